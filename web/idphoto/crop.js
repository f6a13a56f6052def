// The crop frame as fractions of the drawn (rotated) image: its placement, the pointer
// modes with their hit test and cursors, moving, resizing with a locked aspect, and the refit
// after a rotation change. Pure: every function takes and returns plain numbers.
//
// The frame's aspect is kept in pixels of the drawn image, whose aspect changes when the
// photo is rotated (the rotated bounding box grows). So k, the frame's width over its height
// in fractions, is the preset's aspect over the drawn image's aspect; with the preview
// canvas's aspect instead, a tilted photo would be saved stretched.

/** @typedef {{cropX: number, cropY: number, cropW: number, cropH: number}} CropRect */
/** @typedef {'resize-tl' | 'resize-tr' | 'resize-bl' | 'resize-br' | 'move'} PointerMode */

export const HIT_TOLERANCE = 0.06;
export const MIN_FRACTION = 0.05;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * The size of the canvas a rotation by `deg` needs for a w × h picture.
 * @param {number} w
 * @param {number} h
 * @param {number} deg
 */
export function rotatedSize(w, h, deg) {
  const th = (deg * Math.PI) / 180;
  const c = Math.abs(Math.cos(th));
  const s = Math.abs(Math.sin(th));
  return { w: Math.ceil(w * c + h * s), h: Math.ceil(w * s + h * c) };
}

/**
 * k: the frame's width over its height in fractions for a preset on a drawn image.
 * @param {number} sizeAspect wMm / hMm
 * @param {number} drawnAspect the drawn image's width / height
 */
export function frameFractionAspect(sizeAspect, drawnAspect) {
  return sizeAspect / (drawnAspect > 1e-9 ? drawnAspect : 1);
}

/**
 * The frame placed for a preset: 0.75 of the limiting side, centred.
 * @param {number} sizeAspect wMm / hMm
 * @param {number} drawnAspect the drawn image's width / height
 * @returns {CropRect}
 */
export function placeCrop(sizeAspect, drawnAspect) {
  const r = frameFractionAspect(sizeAspect, drawnAspect);
  const cropW = r >= 1 ? 0.75 : 0.75 * r;
  const cropH = r >= 1 ? 0.75 / r : 0.75;
  return { cropX: (1 - cropW) / 2, cropY: (1 - cropH) / 2, cropW, cropH };
}

/**
 * After a rotation change: the same centre and width, the height refitted to the new drawn
 * aspect; a frame that no longer fits is shrunk to fit and moved inside, aspect kept.
 * @param {CropRect} rect
 * @param {number} sizeAspect
 * @param {number} drawnAspect the rotated image's width / height
 * @returns {CropRect}
 */
export function refitCrop(rect, sizeAspect, drawnAspect) {
  const k = frameFractionAspect(sizeAspect, drawnAspect);
  const cx = rect.cropX + rect.cropW / 2;
  const cy = rect.cropY + rect.cropH / 2;
  let w = rect.cropW;
  let h = w / k;
  if (h > 1) {
    h = 1;
    w = h * k;
  }
  if (w > 1) {
    w = 1;
    h = w / k;
  }
  return { cropX: clamp(cx - w / 2, 0, 1 - w), cropY: clamp(cy - h / 2, 0, 1 - h), cropW: w, cropH: h };
}

/**
 * The mode a press at (nx, ny) starts: a corner within the tolerance, else moving.
 * @param {CropRect} r
 * @param {number} nx
 * @param {number} ny
 * @returns {PointerMode}
 */
export function pointerModeAt(r, nx, ny) {
  const left = Math.abs(nx - r.cropX) < HIT_TOLERANCE;
  const right = Math.abs(nx - (r.cropX + r.cropW)) < HIT_TOLERANCE;
  const top = Math.abs(ny - r.cropY) < HIT_TOLERANCE;
  const bottom = Math.abs(ny - (r.cropY + r.cropH)) < HIT_TOLERANCE;
  if (left && top) return 'resize-tl';
  if (right && top) return 'resize-tr';
  if (left && bottom) return 'resize-bl';
  if (right && bottom) return 'resize-br';
  return 'move';
}

/**
 * The cursor while dragging in a mode.
 * @param {PointerMode} mode
 */
export function dragCursor(mode) {
  if (mode === 'move') return 'grabbing';
  return mode === 'resize-tl' || mode === 'resize-br' ? 'nwse-resize' : 'nesw-resize';
}

/**
 * The cursor when hovering without a drag.
 * @param {CropRect} r
 * @param {number} nx
 * @param {number} ny
 */
export function hoverCursor(r, nx, ny) {
  const mode = pointerModeAt(r, nx, ny);
  if (mode !== 'move') return dragCursor(mode);
  const inside = nx > r.cropX && nx < r.cropX + r.cropW && ny > r.cropY && ny < r.cropY + r.cropH;
  return inside ? 'move' : 'default';
}

/**
 * The frame after a drag of (dnx, dny) from the start rectangle.
 * @param {PointerMode} mode
 * @param {CropRect} start
 * @param {number} dnx
 * @param {number} dny
 * @param {number} k frame width over height in fractions (frameFractionAspect)
 * @returns {CropRect}
 */
export function dragCrop(mode, start, dnx, dny, k) {
  if (mode === 'move') {
    return {
      cropX: clamp(start.cropX + dnx, 0, 1 - start.cropW),
      cropY: clamp(start.cropY + dny, 0, 1 - start.cropH),
      cropW: start.cropW,
      cropH: start.cropH,
    };
  }
  // Only the horizontal movement counts; the opposite corner stays.
  const e = mode === 'resize-br' || mode === 'resize-tr' ? dnx : -dnx;
  let w = Math.max(MIN_FRACTION, start.cropW + e);
  let h = w / k;
  const keepsRight = mode === 'resize-bl' || mode === 'resize-tl';
  const keepsBottom = mode === 'resize-tr' || mode === 'resize-tl';
  let x = keepsRight ? start.cropX + start.cropW - w : start.cropX;
  let y = keepsBottom ? start.cropY + start.cropH - h : start.cropY;
  if (x < 0) {
    w += x;
    h = w / k;
    if (keepsBottom) y = start.cropY + start.cropH - h;
    x = 0;
  }
  if (y < 0) {
    h += y;
    w = h * k;
    if (keepsRight) x = start.cropX + start.cropW - w;
    y = 0;
  }
  if (x + w > 1) {
    w = 1 - x;
    h = w / k;
    if (keepsBottom) y = start.cropY + start.cropH - h;
  }
  if (y + h > 1) {
    h = 1 - y;
    w = h * k;
    if (keepsRight) x = start.cropX + start.cropW - w;
  }
  return { cropX: x, cropY: y, cropW: Math.max(MIN_FRACTION, w), cropH: Math.max(MIN_FRACTION, h) };
}
