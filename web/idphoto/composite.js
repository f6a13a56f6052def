// The picture the preview and the output cut from: the source rotated by `rotationDeg`, with
// the person kept and everything else in the background colour once a mask exists, and the
// skin filter over the whole. Also the mask record: `setBgSegmentMask`, `getEffectiveSegmentMask`.
//
// The mask is made from the unrotated source, so it is rotated by exactly the photo's
// rotation, on a canvas of exactly the photo's grown size, whenever the two differ at all:
// a mask merely stretched onto the grown canvas misses the outline.
import { current, persistedIdPhotoMask } from './state.js';
import { rotatedSize } from './crop.js';
import { MaskStats, PERSON_ALPHA, parseColor, round1, skinFilter } from './pixels.js';
import { debugValues, trace, updateDebugHud } from './diagnostics.js';

/** Rotations closer than this to the mask's count as the same. */
const SAME_ROTATION_DEG = 0.0001;

/**
 * @param {number} w
 * @param {number} h
 */
function newCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = Math.max(0, Math.round(w));
  c.height = Math.max(0, Math.round(h));
  return c;
}

/** @param {HTMLCanvasElement} c */
function context2d(c) {
  const ctx = c.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('canvas 2d unavailable');
  return ctx;
}

/**
 * Draws `source` (w × h) rotated by `deg` about the centre of a canvas of the rotated size.
 * @param {CanvasImageSource} source
 * @param {number} w
 * @param {number} h
 * @param {number} deg
 * @param {boolean} smooth
 */
function drawRotated(source, w, h, deg, smooth) {
  const size = rotatedSize(w, h, deg);
  const out = newCanvas(size.w, size.h);
  const ctx = context2d(out);
  ctx.imageSmoothingEnabled = smooth;
  if (smooth) ctx.imageSmoothingQuality = 'high';
  ctx.clearRect(0, 0, out.width, out.height);
  ctx.translate(out.width / 2, out.height / 2);
  ctx.rotate((deg * Math.PI) / 180);
  ctx.drawImage(source, -w / 2, -h / 2, w, h);
  return out;
}

/**
 * `rotateSourceCanvas`: the source at its natural size rotated by `deg`; corners outside the
 * photo stay transparent. At 0 the canvas is the source's own size.
 * @param {HTMLImageElement} img
 * @param {number} deg
 */
export function rotateSourceCanvas(img, deg) {
  return drawRotated(img, img.naturalWidth, img.naturalHeight, deg, true);
}

/**
 * ImageData as a canvas of its size.
 * @param {ImageData} data
 */
function imageDataCanvas(data) {
  const c = newCanvas(data.width, data.height);
  context2d(c).putImageData(data, 0, 0);
  return c;
}

/**
 * Nearest-neighbour scale of mask pixels to a size.
 * @param {ImageData} mask
 * @param {number} w
 * @param {number} h
 */
function scaleMask(mask, w, h) {
  if (mask.width === w && mask.height === h) return mask;
  const out = newCanvas(w, h);
  const ctx = context2d(out);
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(imageDataCanvas(mask), 0, 0, w, h);
  return ctx.getImageData(0, 0, w, h);
}

/**
 * `resolveMaskForCurrentRotation`: the mask laid over the rotated photo. The mask is first
 * brought to the source's natural size, then rotated by d = rotation − mask rotation exactly
 * as the photo is (same canvas size, same centre), smoothing off, so its edges stay hard.
 * @param {ImageData} mask
 * @param {number} maskRotationDeg
 * @param {number} rotationDeg
 * @param {number} naturalW
 * @param {number} naturalH
 * @returns {{mask: ImageData, path: string}}
 */
export function resolveMaskForCurrentRotation(mask, maskRotationDeg, rotationDeg, naturalW, naturalH) {
  const d = rotationDeg - maskRotationDeg;
  const base = scaleMask(mask, naturalW, naturalH);
  if (Math.abs(d) < SAME_ROTATION_DEG) return { mask: base, path: 'mask:direct' };
  const rotated = drawRotated(imageDataCanvas(base), naturalW, naturalH, d, false);
  return { mask: context2d(rotated).getImageData(0, 0, rotated.width, rotated.height), path: `mask:rotated(${d.toFixed(2)}deg)` };
}

/**
 * `compositePersonOnBackground`: person pixels (mask alpha ≥ 128) copied, the rest the colour.
 * @param {HTMLCanvasElement} photo
 * @param {ImageData} mask
 * @param {string} color
 */
export function compositePersonOnBackground(photo, mask, color) {
  const w = photo.width;
  const h = photo.height;
  const m = scaleMask(mask, w, h);
  const pixels = context2d(photo).getImageData(0, 0, w, h);
  const bg = parseColor(color);
  const p = pixels.data;
  const md = m.data;
  let person = 0;
  for (let i = 0; i < p.length; i += 4) {
    if (md[i + 3] >= PERSON_ALPHA) {
      person++;
      continue;
    }
    p[i] = bg.r;
    p[i + 1] = bg.g;
    p[i + 2] = bg.b;
    p[i + 3] = 255;
  }
  const out = newCanvas(w, h);
  context2d(out).putImageData(pixels, 0, 0);
  const total = w * h;
  const personPct = total > 0 ? round1((person / total) * 100) : 0;
  debugValues('composite', { person, background: total - person, personPct });
  return { canvas: out, personPct };
}

/**
 * `buildRotatedExportCanvas`: the rotated photo and, with a mask, the background replaced.
 * @param {import('./state.js').IdPhotoScreen} s
 */
export function buildRotatedExportCanvas(s) {
  const rotated = rotateSourceCanvas(s.img, s.rotationDeg);
  const mask = getEffectiveSegmentMask();
  if (!mask) return { canvas: rotated, path: 'skip:noMask', personPct: undefined };
  const resolved = resolveMaskForCurrentRotation(mask, s.maskRotationDeg, s.rotationDeg, s.img.naturalWidth, s.img.naturalHeight);
  const done = compositePersonOnBackground(rotated, resolved.mask, s.selectedBackgroundColor);
  return { canvas: done.canvas, path: resolved.path, personPct: done.personPct };
}

/**
 * `buildIdPhotoCompositeSource`: what the preview and the save cut from.
 * @param {string} caller for the logs
 * @returns {HTMLCanvasElement}
 */
export function buildIdPhotoCompositeSource(caller) {
  const s = current.screen;
  if (!s) throw new Error('no ID photo screen');
  const built = buildRotatedExportCanvas(s);
  let canvas = built.canvas;
  const filter = skinFilter(s.skin);
  if (filter) {
    const out = newCanvas(canvas.width, canvas.height);
    const ctx = context2d(out);
    ctx.filter = filter;
    ctx.drawImage(canvas, 0, 0);
    canvas = out;
  }
  const note = built.path === 'skip:noMask' ? '② 背景処理が必要' : undefined;
  trace('buildIdPhotoCompositeSource', { caller, path: built.path, w: canvas.width, h: canvas.height, filter });
  updateDebugHud({
    lastFn: 'buildIdPhotoCompositeSource',
    compositePath: built.path,
    compositeSize: `${canvas.width}×${canvas.height}`,
    compositePersonPct: built.personPct,
    ...(note ? { note } : {}),
  });
  return canvas;
}

/**
 * `setBgSegmentMask`: stores a private copy of the mask pixels (made from the unrotated
 * source) with its statistics, and the persisted copy; nothing clears both.
 * @param {ImageData | null} [pixels]
 * @param {import('./pixels.js').MaskStats} [stats]
 * @param {number} [op] the background run that made it
 */
export function setBgSegmentMask(pixels, stats, op = 0) {
  const s = current.screen;
  if (!pixels) {
    if (s) {
      s.segmentMask = null;
      s.maskStats = null;
      s.maskRotationDeg = 0;
      s.maskStoredAt = 0;
    }
    persistedIdPhotoMask.value = null;
    return;
  }
  if (!s) return;
  const copy = new ImageData(new Uint8ClampedArray(pixels.data), pixels.width, pixels.height);
  const now = Date.now();
  s.segmentMask = copy;
  s.maskRotationDeg = 0;
  s.maskStats = stats ?? MaskStats(copy);
  s.maskStoredAt = now;
  persistedIdPhotoMask.value = { path: s.path, mask: copy, stats: s.maskStats, storedAt: now, removeBgOpId: op };
  publishSession();
}

/**
 * `getEffectiveSegmentMask`: the screen's mask, else the persisted copy for the same path.
 * @returns {ImageData | null}
 */
export function getEffectiveSegmentMask() {
  const s = current.screen;
  if (!s) return null;
  if (s.segmentMask && s.segmentMask.width > 0 && s.segmentMask.height > 0) return s.segmentMask;
  const kept = persistedIdPhotoMask.value;
  if (kept && kept.path === s.path && kept.mask.width > 0) {
    s.segmentMask = kept.mask;
    s.maskStats = kept.stats;
    s.maskStoredAt = kept.storedAt;
    s.maskRotationDeg = 0;
    return kept.mask;
  }
  return null;
}

/** In debug mode, `__idPhotoSession` is the screen's mask record. */
export function publishSession() {
  const s = current.screen;
  if (!s || !('__idPhotoSession' in window)) return;
  /** @type {any} */ (window).__idPhotoSession = {
    segmentMask: s.segmentMask,
    maskRotationDeg: s.maskRotationDeg,
    maskStats: s.maskStats,
    maskStoredAt: s.maskStoredAt,
  };
}

/**
 * `canvasToHtmlImage`: an image element of a canvas (PNG blob, else a data URL).
 * @param {HTMLCanvasElement} canvas
 * @returns {Promise<HTMLImageElement>}
 */
export function canvasToHtmlImage(canvas) {
  return new Promise((resolve, reject) => {
    const load = (url, revoke) => {
      const img = new Image();
      img.onload = () => {
        if (revoke) URL.revokeObjectURL(url);
        resolve(img);
      };
      img.onerror = () => {
        if (revoke) URL.revokeObjectURL(url);
        reject(new Error('canvasToHtmlImage load failed'));
      };
      img.src = url;
    };
    canvas.toBlob((blob) => {
      if (blob) load(URL.createObjectURL(blob), true);
      else load(canvas.toDataURL('image/png'), false);
    }, 'image/png');
  });
}
