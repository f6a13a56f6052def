// The editor's crop frame: an SVG over the canvas with eight handles, the drag rules, and the
// mapping of the frame back into the source through the rotation (applyCropFrame).

const SVG_NS = 'http://www.w3.org/2000/svg';
export const MIN_FRAME = 0.03;
const HANDLES = [
  ['tl', 0, 0, 'nw'],
  ['tc', 0.5, 0, 'n'],
  ['tr', 1, 0, 'ne'],
  ['ml', 0, 0.5, 'w'],
  ['mr', 1, 0.5, 'e'],
  ['bl', 0, 1, 'sw'],
  ['bc', 0.5, 1, 's'],
  ['br', 1, 1, 'se'],
];

/** @typedef {{x: number, y: number, w: number, h: number}} Rect */

/** @param {number} v @param {number} lo @param {number} hi */
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** Clamps a fractional rectangle into the unit square, as every render does. @param {Rect} r */
export function clampRect(r) {
  r.x = clamp(r.x, 0, 1 - 0.000001);
  r.y = clamp(r.y, 0, 1 - 0.000001);
  r.w = clamp(r.w, 0.000001, 1 - r.x);
  r.h = clamp(r.h, 0.000001, 1 - r.y);
  return r;
}

/**
 * The frame after a drag of `handle` ("move" or a handle name) by (dx, dy) from `start`.
 * @param {string} handle @param {Rect} start @param {number} dx @param {number} dy
 * @returns {Rect}
 */
export function dragFrame(handle, start, dx, dy) {
  let { x, y, w, h } = start;
  if (handle === 'move') {
    x = clamp(start.x + dx, 0, 1 - w);
    y = clamp(start.y + dy, 0, 1 - h);
  } else {
    if (handle.includes('l')) {
      x = Math.min(start.x + start.w - MIN_FRAME, start.x + dx);
      w = start.x + start.w - x;
    }
    if (handle.includes('r')) w = Math.max(MIN_FRAME, start.w + dx);
    if (handle.startsWith('t')) {
      y = Math.min(start.y + start.h - MIN_FRAME, start.y + dy);
      h = start.y + start.h - y;
    }
    if (handle.startsWith('b')) h = Math.max(MIN_FRAME, start.h + dy);
  }
  x = Math.max(0, x);
  y = Math.max(0, y);
  w = Math.min(1 - x, Math.max(MIN_FRAME, w));
  h = Math.min(1 - y, Math.max(MIN_FRAME, h));
  return { x, y, w, h };
}

/**
 * The applied crop after taking `frame` (fractions of the displayed canvas) inside the current
 * crop: the frame's corners go back through the rotation into source pixels.
 * @param {Rect} frame @param {Rect} crop @param {number} rotation
 * @param {{sw: number, sh: number, dw: number, dh: number}} size source size and drawn size
 * @returns {Rect}
 */
export function frameToCrop(frame, crop, rotation, size) {
  const { sw, sh, dw, dh } = size;
  const turned = rotation === 90 || rotation === 270;
  const cw = Math.round(sw * crop.w), ch = Math.round(sh * crop.h);
  const ox = Math.round(sw * crop.x), oy = Math.round(sh * crop.y);
  const canvasW = turned ? dh : dw, canvasH = turned ? dw : dh;
  const rad = (-rotation * Math.PI) / 180;
  const corners = [
    [frame.x, frame.y],
    [frame.x + frame.w, frame.y],
    [frame.x, frame.y + frame.h],
    [frame.x + frame.w, frame.y + frame.h],
  ].map(([fx, fy]) => {
    const px = fx * canvasW - canvasW / 2, py = fy * canvasH - canvasH / 2;
    const rx = px * Math.cos(rad) - py * Math.sin(rad) + dw / 2;
    const ry = px * Math.sin(rad) + py * Math.cos(rad) + dh / 2;
    return [(rx / dw) * cw + ox, (ry / dh) * ch + oy];
  });
  const xs = corners.map((c) => c[0]), ys = corners.map((c) => c[1]);
  const x0 = clamp(Math.min(...xs), ox, ox + cw), x1 = clamp(Math.max(...xs), ox, ox + cw);
  const y0 = clamp(Math.min(...ys), oy, oy + ch), y1 = clamp(Math.max(...ys), oy, oy + ch);
  return clampRect({ x: x0 / sw, y: y0 / sh, w: (x1 - x0) / sw, h: (y1 - y0) / sh });
}

/** @param {string} tag @param {Record<string, string | number>} attrs */
function svgEl(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

/**
 * Draws the frame on the overlay sized to the canvas's displayed size.
 * @param {SVGSVGElement} svg @param {Rect} frame @param {number} width @param {number} height
 * @param {string | null} activeHandle
 */
export function drawCropOverlay(svg, frame, width, height, activeHandle) {
  svg.replaceChildren();
  svg.setAttribute('width', String(width));
  svg.setAttribute('height', String(height));
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  const fx = frame.x * width, fy = frame.y * height, fw = frame.w * width, fh = frame.h * height;
  svg.appendChild(
    svgEl('path', {
      d: `M0 0H${width}V${height}H0Z M${fx} ${fy}H${fx + fw}V${fy + fh}H${fx}Z`,
      fill: 'rgba(0,0,0,0.55)',
      'fill-rule': 'evenodd',
    }),
  );
  svg.appendChild(svgEl('rect', { x: fx, y: fy, width: fw, height: fh, fill: 'none', stroke: '#fff', 'stroke-width': 2 }));
  for (const t of [1 / 3, 2 / 3]) {
    const grid = { stroke: 'rgba(255,255,255,0.35)', 'stroke-width': 1 };
    svg.appendChild(svgEl('line', { x1: fx + fw * t, y1: fy, x2: fx + fw * t, y2: fy + fh, ...grid }));
    svg.appendChild(svgEl('line', { x1: fx, y1: fy + fh * t, x2: fx + fw, y2: fy + fh * t, ...grid }));
  }
  const inner = svgEl('rect', { x: fx, y: fy, width: fw, height: fh, fill: 'transparent', 'data-handle': 'move' });
  inner.setAttribute('style', 'cursor:grab');
  svg.appendChild(inner);
  for (const [name, hx, hy, cursor] of HANDLES) {
    const handle = svgEl('rect', {
      x: fx + fw * Number(hx) - 5,
      y: fy + fh * Number(hy) - 5,
      width: 10,
      height: 10,
      fill: activeHandle === name ? '#5B9BD5' : '#fff',
      stroke: '#333',
      'data-handle': String(name),
      class: `crop-handle crop-handle-${name}`,
    });
    handle.setAttribute('style', `cursor:${cursor}-resize`);
    svg.appendChild(handle);
  }
}
