// The preview: sizing the canvas to the area, `drawPreview` (the composite fitted, the frame,
// the offset line, the corner marks), `scheduleDrawPreview` on animation frames, and on Linux
// `linuxPreviewMirror`, an image of the canvas shown under the transparent canvas.
import { isLinux } from '../common/index.js';
import { current } from './state.js';
import { PX_PER_MM } from './sizes.js';
import { placeCrop, refitCrop, rotatedSize } from './crop.js';
import { buildIdPhotoCompositeSource } from './composite.js';
import { trace, updateDebugHud } from './diagnostics.js';

const FRAME_COLOR = '#5B9BD5';

/**
 * The drawn image's aspect for the current rotation (the rotated bounding box's).
 * @param {import('./state.js').IdPhotoScreen} s
 */
export function drawnAspect(s) {
  const w = s.img.naturalWidth;
  const h = s.img.naturalHeight;
  if (!(w > 0 && h > 0)) return s.canvas && s.canvas.height > 0 ? s.canvas.width / s.canvas.height : 1;
  const r = rotatedSize(w, h, s.rotationDeg);
  return r.w / r.h;
}

/**
 * Places the frame for the selected preset and schedules a draw.
 * @param {import('./state.js').IdPhotoScreen} s
 */
export function placeCropForPreset(s) {
  Object.assign(s, placeCrop(s.size.wMm / s.size.hMm, drawnAspect(s)));
  scheduleDrawPreview();
}

/**
 * Sizes the canvas to the preview area (never above the natural size) and places the frame.
 * @param {import('./state.js').IdPhotoScreen} s
 */
export function sizePreview(s) {
  const wrap = s.ui.wrap;
  const canvas = s.canvas;
  if (!wrap || !canvas || !(s.img.naturalWidth > 0)) return;
  const aw = wrap.clientWidth || 600;
  const ah = wrap.clientHeight || 400;
  const scale = Math.min(aw / s.img.naturalWidth, ah / s.img.naturalHeight, 1);
  canvas.width = Math.round(s.img.naturalWidth * scale);
  canvas.height = Math.round(s.img.naturalHeight * scale);
  if (s.mirror) {
    s.mirror.width = canvas.width;
    s.mirror.height = canvas.height;
  }
  placeCropForPreset(s);
}

/**
 * `scheduleDrawPreview`: one draw on the next animation frame (on Linux the one after).
 */
export function scheduleDrawPreview() {
  const s = current.screen;
  if (!s || s.drawScheduled) return;
  s.drawScheduled = true;
  updateDebugHud({ redrawScheduled: true });
  const run = () => {
    s.drawScheduled = false;
    if (current.screen === s && !s.closed) drawPreview();
  };
  requestAnimationFrame(isLinux() ? () => requestAnimationFrame(run) : run);
}

/**
 * `linuxPreviewMirror`: the canvas as a PNG in the image under it; a newer draw wins.
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {number} token
 */
export function linuxPreviewMirror(s, token) {
  const canvas = s.canvas;
  const mirror = s.mirror;
  if (!canvas || !mirror) return;
  mirror.width = canvas.width;
  mirror.height = canvas.height;
  const show = (url, isObject) => {
    if (token !== s.renderToken || s.closed) {
      if (isObject) URL.revokeObjectURL(url);
      return;
    }
    if (s.mirrorUrl) URL.revokeObjectURL(s.mirrorUrl);
    s.mirrorUrl = isObject ? url : null;
    mirror.src = url;
  };
  try {
    canvas.toBlob((blob) => {
      if (blob) show(URL.createObjectURL(blob), true);
      else show(canvas.toDataURL('image/png'), false);
    }, 'image/png');
  } catch {
    show(canvas.toDataURL('image/png'), false);
  }
}

/** `drawPreview`: draws the screen now. */
export function drawPreview() {
  const s = current.screen;
  if (!s || !s.canvas) return;
  s.drawSeq++;
  const token = ++s.renderToken;
  const canvas = s.canvas;
  const linux = isLinux();
  if (linux) canvas.width = canvas.width; // resets the bitmap, which WebKitGTK otherwise keeps stale
  const ctx = canvas.getContext('2d');
  if (!ctx) {
    console.warn('[idPhoto][flow] drawPreview.noContext', { seq: s.drawSeq });
    return;
  }
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.fillStyle = '#111';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (!(s.img.naturalWidth > 0)) {
    Object.assign(s, { dx: 0, dy: 0, dw: canvas.width, dh: canvas.height });
    if (linux) linuxPreviewMirror(s, token);
    return;
  }
  let source;
  try {
    source = buildIdPhotoCompositeSource('drawPreview');
  } catch (err) {
    console.error('[idPhoto] drawPreview:', err);
    return;
  }
  const fit = Math.min(canvas.width / source.width, canvas.height / source.height);
  const dw = source.width * fit;
  const dh = source.height * fit;
  const dx = (canvas.width - dw) / 2;
  const dy = (canvas.height - dh) / 2;
  ctx.drawImage(source, dx, dy, dw, dh);
  Object.assign(s, { dx, dy, dw, dh });

  const left = dx + s.cropX * dw;
  const top = dy + s.cropY * dh;
  const width = s.cropW * dw;
  const height = s.cropH * dh;
  ctx.fillStyle = 'rgba(0,0,0,0.52)';
  ctx.fillRect(0, 0, canvas.width, top);
  ctx.fillRect(0, top + height, canvas.width, canvas.height - top - height);
  ctx.fillRect(0, top, left, height);
  ctx.fillRect(left + width, top, canvas.width - left - width, height);
  ctx.strokeStyle = FRAME_COLOR;
  ctx.lineWidth = 2;
  ctx.strokeRect(left + 1, top + 1, width - 2, height - 2);

  if (s.offsetMm !== 0) {
    const photoH = Math.round(s.size.hMm * PX_PER_MM);
    const a = (s.offsetMm * PX_PER_MM) / photoH;
    const y = a > 0 ? top + height * a : top + height * (1 + a);
    ctx.save();
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = 'rgba(91,155,213,0.7)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(left, y);
    ctx.lineTo(left + width, y);
    ctx.stroke();
    ctx.restore();
  }

  const leg = 16;
  ctx.strokeStyle = FRAME_COLOR;
  ctx.lineWidth = 3;
  for (const [cx, cy, sx, sy] of [
    [left, top, 1, 1],
    [left + width, top, -1, 1],
    [left, top + height, 1, -1],
    [left + width, top + height, -1, -1],
  ]) {
    ctx.beginPath();
    ctx.moveTo(cx + sx * leg, cy);
    ctx.lineTo(cx, cy);
    ctx.lineTo(cx, cy + sy * leg);
    ctx.stroke();
  }
  trace('drawPreview', { seq: s.drawSeq, dw, dh });
  updateDebugHud({
    lastEvent: 'drawPreview',
    redrawScheduled: false,
    rotationDeg: s.rotationDeg,
    maskRotationDeg: s.maskRotationDeg,
    bgColor: s.selectedBackgroundColor,
    hasMask: !!s.segmentMask,
    maskStats: s.maskStats,
    note: s.segmentMask ? `mask ok op=${s.removeBgOp || '?'}` : 'no mask — run ②',
  });
  if (linux) linuxPreviewMirror(s, token);
}

/**
 * Sets the rotation and refits the frame's height to the rotated image (centre and width
 * kept), so the frame stays the preset's shape in pixels of what is drawn and saved.
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {number} deg
 */
export function setRotation(s, deg) {
  s.rotationDeg = deg;
  Object.assign(s, refitCrop(s, s.size.wMm / s.size.hMm, drawnAspect(s)));
  scheduleDrawPreview();
}
