// Where the timeline's cells stand against the visible area: the core band (the scrolling
// screen's rectangle) and the near band (that rectangle grown 300 px up, 1,280 px down and
// 140 px sideways), and the viewport statistics built on them.

export const NEAR_TOP_PX = 300;
export const NEAR_BOTTOM_PX = 1280;
export const NEAR_SIDE_PX = 140;
/** The near observer's margin: top, right, bottom, left. */
export const NEAR_ROOT_MARGIN = `${NEAR_TOP_PX}px ${NEAR_SIDE_PX}px ${NEAR_BOTTOM_PX}px ${NEAR_SIDE_PX}px`;

/** @typedef {{top: number, bottom: number, left: number, right: number}} Band */

/**
 * @typedef {object} CellPlace
 * @property {HTMLImageElement} img
 * @property {DOMRect} rect
 * @property {boolean} core
 * @property {boolean} near
 */

/** @param {Element} screen @returns {{core: Band, near: Band}} */
export function bandsOf(screen) {
  const r = screen.getBoundingClientRect();
  const core = { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  const near = {
    top: r.top - NEAR_TOP_PX,
    bottom: r.bottom + NEAR_BOTTOM_PX,
    left: r.left - NEAR_SIDE_PX,
    right: r.right + NEAR_SIDE_PX,
  };
  return { core, near };
}

/**
 * The rectangle a cell image covers. The image fills its wrapper, whose box is laid out
 * even while the wrapper's content is skipped, so measuring the wrapper never forces the
 * layout of off-screen cells.
 * @param {HTMLImageElement} img
 */
export function cellRect(img) {
  const wrap = img.parentElement;
  return wrap && wrap.classList.contains('img-thumb-wrap') ? wrap.getBoundingClientRect() : img.getBoundingClientRect();
}

/** The rectangle overlaps the band; under 0.5 px wide or high it overlaps nothing. @param {DOMRect} r @param {Band} b */
export function overlaps(r, b) {
  if (r.width < 0.5 || r.height < 0.5) return false;
  return r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
}

/** @param {HTMLImageElement} img @param {string} core @param {string} near */
function setFlags(img, core, near) {
  if (img.dataset.thumbVpCore !== core) img.dataset.thumbVpCore = core;
  if (img.dataset.thumbVpNear !== near) img.dataset.thumbVpNear = near;
}

/** The day sections of the timeline under `screen`. @param {Element} screen */
function daySections(screen) {
  const body = screen.querySelector('#timeline-body') ?? document.getElementById('timeline-body');
  return body ? body.querySelectorAll('.timeline-day-anchor') : [];
}

/**
 * Classifies every cell against both bands and writes the flags `data-thumb-vp-core` and
 * `data-thumb-vp-near`. A day section outside the near band vertically puts all its cells
 * in neither without measuring them. Returns the bands and the measured cells of the
 * sections that were looked at.
 *
 * All rectangles are read before any flag is written: a write between two reads would make
 * the browser lay the page out again for every cell.
 * @param {Element} screen
 * @returns {{core: Band, near: Band, cells: CellPlace[]}}
 */
export function classifyCells(screen) {
  const { core, near } = bandsOf(screen);
  /** @type {CellPlace[]} */
  const cells = [];
  /** @type {HTMLImageElement[]} */
  const far = [];
  for (const section of daySections(screen)) {
    const sr = section.getBoundingClientRect();
    const imgs = /** @type {NodeListOf<HTMLImageElement>} */ (section.querySelectorAll('img.lazy-thumb'));
    if (!(sr.bottom > near.top && sr.top < near.bottom)) {
      for (const img of imgs) far.push(img);
      continue;
    }
    for (const img of imgs) {
      const rect = cellRect(img);
      cells.push({ img, rect, core: overlaps(rect, core), near: overlaps(rect, near) });
    }
  }
  for (const img of far) setFlags(img, '0', '0');
  for (const cell of cells) setFlags(cell.img, cell.core ? '1' : '0', cell.near ? '1' : '0');
  return { core, near, cells };
}

/** Every cell image under `screen` with its place, without touching the flags. @param {Element} screen */
export function measureCells(screen) {
  const { core, near } = bandsOf(screen);
  /** @type {CellPlace[]} */
  const cells = [];
  for (const section of daySections(screen)) {
    const sr = section.getBoundingClientRect();
    const far = !(sr.bottom > near.top && sr.top < near.bottom);
    for (const img of /** @type {NodeListOf<HTMLImageElement>} */ (section.querySelectorAll('img.lazy-thumb'))) {
      if (far) {
        cells.push({ img, rect: new DOMRect(), core: false, near: false });
        continue;
      }
      const rect = cellRect(img);
      cells.push({ img, rect, core: overlaps(rect, core), near: overlaps(rect, near) });
    }
  }
  return { core, near, cells };
}

/** Ready or failed: a cell that is done until a refresh. @param {HTMLImageElement} img */
export function isSettledCell(img) {
  const s = img.dataset.thumbState;
  return s === 'ready' || s === 'error';
}

/**
 * Counts of cells in the core and near bands by geometry and by flag, cells whose flags
 * disagree with the geometry, and core cells still loading.
 * @param {Element | null} screen
 */
export function viewportStats(screen) {
  const stats = { coreByGeometry: 0, nearByGeometry: 0, coreByFlag: 0, nearByFlag: 0, flagMismatch: 0, coreLoading: 0, cells: 0 };
  if (!screen) return stats;
  for (const { img, core, near } of measureCells(screen).cells) {
    stats.cells += 1;
    const coreFlag = img.dataset.thumbVpCore === '1';
    const nearFlag = img.dataset.thumbVpNear === '1';
    if (core) stats.coreByGeometry += 1;
    if (near) stats.nearByGeometry += 1;
    if (coreFlag) stats.coreByFlag += 1;
    if (nearFlag) stats.nearByFlag += 1;
    if (coreFlag !== core || nearFlag !== near) stats.flagMismatch += 1;
    if (core && !isSettledCell(img)) stats.coreLoading += 1;
  }
  return stats;
}
