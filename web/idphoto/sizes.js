// The ID photo sizes, the background colours and the millimetre arithmetic of the output:
// 350 dots per inch, the offset band, the L-size sheet and the two output names. Pure.

/** @typedef {{label: string, wMm: number, hMm: number}} IdPhotoSize */

/** The five presets in button order; the first is the default. @type {readonly IdPhotoSize[]} */
export const ID_PHOTO_SIZES = Object.freeze([
  Object.freeze({ label: '履歴書・資格試験用', wMm: 30, hMm: 40 }),
  Object.freeze({ label: 'パスポート・マイナンバー', wMm: 35, hMm: 45 }),
  Object.freeze({ label: '運転免許・英検', wMm: 24, hMm: 30 }),
  Object.freeze({ label: 'パスポート（US）', wMm: 51, hMm: 51 }),
  Object.freeze({ label: 'ビザ（中国）', wMm: 33, hMm: 48 }),
]);

/** The background colour presets in order; the first is selected at start. */
export const BG_COLOR_PRESETS = Object.freeze([
  Object.freeze({ label: '白', color: '#ffffff' }),
  Object.freeze({ label: '青', color: '#4a90d9' }),
  Object.freeze({ label: '水色', color: '#87ceeb' }),
  Object.freeze({ label: 'グレー', color: '#cccccc' }),
]);

/** Output pixels per millimetre: 350 dots per inch. */
export const PX_PER_MM = 350 / 25.4;

/** L-size sheet (89 × 127 mm) in pixels, and its margin and gap (3 mm). */
export const SHEET_W = 1226;
export const SHEET_H = 1750;
export const SHEET_GAP = 41;

/** Smallest source side the maker works on, in pixels. */
export const MIN_SOURCE_SIDE = 64;

/**
 * A length in millimetres as output pixels, rounded to the nearest integer, halves upward
 * (so a negative offset rounds toward zero on a half, as Math.round does).
 * @param {number} mm
 */
export function mmToPx(mm) {
  return Math.round(mm * PX_PER_MM);
}

/**
 * The photo's pixel size for a preset.
 * @param {IdPhotoSize} size
 * @returns {{w: number, h: number}}
 */
export function photoPixels(size) {
  return { w: mmToPx(size.wMm), h: mmToPx(size.hMm) };
}

/**
 * How many photos fit on the sheet, placed from the margin with equal gaps.
 * @param {number} w photo width in pixels
 * @param {number} h photo height in pixels
 * @returns {{cols: number, rows: number, right: number, bottom: number}} right and bottom: the tiles' extent
 */
export function sheetLayout(w, h) {
  const cols = Math.max(0, Math.floor(SHEET_W / (w + SHEET_GAP)));
  const rows = Math.max(0, Math.floor(SHEET_H / (h + SHEET_GAP)));
  return { cols, rows, right: SHEET_GAP + cols * (w + SHEET_GAP) - SHEET_GAP, bottom: SHEET_GAP + rows * (h + SHEET_GAP) - SHEET_GAP };
}

/**
 * The photo and sheet names beside the source: the path without its extension (a final "."
 * and characters none of which is ".", "/" or "\"), then the suffix, the time and ".png".
 * @param {string} path the screen's path
 * @param {number} stamp Unix milliseconds, shared by both names
 */
export function outputNames(path, stamp) {
  const base = path.replace(/\.[^./\\]+$/, '');
  return { photo: `${base}_idphoto_${stamp}.png`, sheet: `${base}_layout_L_${stamp}.png` };
}

/**
 * The offset slider's label.
 * @param {number} v millimetres
 */
export function offsetLabel(v) {
  if (v > 0) return `上 +${v}mm`;
  if (v < 0) return `下 ${v}mm`;
  return '0mm';
}
