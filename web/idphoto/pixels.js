// Pixel arithmetic of the person mask and the background: the mask statistics, the colour
// parse, the person threshold, the skin filter text and the corner samples. Pure.

/** Alpha at or above this (0.5 of full, halves upward) counts as person. */
export const PERSON_ALPHA = Math.round(255 * 0.5 + 1e-9);

/**
 * One decimal: the value times 10 rounded, halves upward, divided by 10.
 * @param {number} v
 */
export function round1(v) {
  return Math.floor(v * 10 + 0.5) / 10;
}

/**
 * @typedef {object} MaskStats
 * @property {number} width
 * @property {number} height
 * @property {number} alphaMin lowest alpha (255 when empty)
 * @property {number} alphaMax highest alpha (0 when empty)
 * @property {number} alphaAvg mean alpha, one decimal
 * @property {number} personPixelCount pixels with alpha of at least 128
 * @property {number} totalPixels
 * @property {number} personPct person share in percent, one decimal (0 when empty)
 */

/**
 * The statistics of RGBA mask pixels.
 * @param {{data: ArrayLike<number>, width: number, height: number}} mask
 * @returns {MaskStats}
 */
export function MaskStats(mask) {
  const width = mask?.width ?? 0;
  const height = mask?.height ?? 0;
  const n = width * height;
  let min = 255;
  let max = 0;
  let sum = 0;
  let person = 0;
  const data = mask?.data ?? [];
  for (let i = 0; i < n; i++) {
    const a = data[i * 4 + 3];
    if (a < min) min = a;
    if (a > max) max = a;
    sum += a;
    if (a >= PERSON_ALPHA) person++;
  }
  return {
    width,
    height,
    alphaMin: min,
    alphaMax: max,
    alphaAvg: n > 0 ? round1(sum / n) : 0,
    personPixelCount: person,
    totalPixels: n,
    personPct: n > 0 ? round1((person / n) * 100) : 0,
  };
}

/**
 * "#abc" (each digit doubled) or the first six hexadecimal digits after "#"; anything else is white.
 * @param {unknown} text
 * @returns {{r: number, g: number, b: number}}
 */
export function parseColor(text) {
  const s = typeof text === 'string' ? text.trim() : '';
  let hex = '';
  const short = /^#([0-9a-f]{3})$/i.exec(s);
  if (short) hex = [...short[1]].map((d) => d + d).join('');
  else {
    const long = /^#([0-9a-f]{6})/i.exec(s);
    if (long) hex = long[1];
  }
  if (!hex) return { r: 255, g: 255, b: 255 };
  return { r: parseInt(hex.slice(0, 2), 16), g: parseInt(hex.slice(2, 4), 16), b: parseInt(hex.slice(4, 6), 16) };
}

/**
 * The canvas filter for skin smoothing p (0..100); "" when nothing is to be done.
 * @param {number} p
 */
export function skinFilter(p) {
  const radius = (p / 100) * 2.5;
  if (!(radius > 0)) return '';
  const brightness = 1 + (p / 100) * 0.08;
  return `blur(${radius.toFixed(2)}px) brightness(${brightness.toFixed(3)})`;
}

/** The six sampled places: label and position as fractions of the last pixel. */
const CORNERS = [
  ['TL', 0, 0],
  ['TR', 1, 0],
  ['BL', 0, 1],
  ['BR', 1, 1],
  ['TC', 0.5, 0],
  ['ML', 0, 0.5],
];

/**
 * The corner samples of RGBA pixels against a background colour.
 * @param {{data: ArrayLike<number>, width: number, height: number}} image
 * @param {string} color
 * @returns {{share: number, text: string}} share in percent with one decimal
 */
export function cornerSamples(image, color) {
  if (!image || !(image.width > 0) || !(image.height > 0)) return { share: 0, text: '(empty canvas)' };
  const bg = parseColor(color);
  let matches = 0;
  const parts = CORNERS.map(([label, fx, fy]) => {
    const x = Math.round(Number(fx) * (image.width - 1));
    const y = Math.round(Number(fy) * (image.height - 1));
    const i = (y * image.width + x) * 4;
    const [r, g, b, a] = [image.data[i], image.data[i + 1], image.data[i + 2], image.data[i + 3]];
    if (Math.abs(r - bg.r) <= 14 && Math.abs(g - bg.g) <= 14 && Math.abs(b - bg.b) <= 14 && a >= 200) matches++;
    return `${label}(${r},${g},${b},${a})`;
  });
  return { share: round1((matches / CORNERS.length) * 100), text: parts.join(' ') };
}
