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

/** The class of a day section. */
const DAY_CLASS = 'timeline-day-anchor';
/** The class of a day section outside the near band, whose cells hold their content back. */
export const DAY_FAR_CLASS = 'timeline-day-far';

/** The cell images whose flags are not both "0". */
const FLAGGED_CELLS = 'img.lazy-thumb:not([data-thumb-vp-core="0"][data-thumb-vp-near="0"])';

/** The timeline's body under `screen`. @param {Element} screen */
function timelineBody(screen) {
  return screen.querySelector('#timeline-body') ?? document.getElementById('timeline-body');
}

/**
 * The day sections that overlap the near band vertically. The sections lie one below the
 * other in their order, so the first of them is found by halving and the rest follow it:
 * a pass measures a few dozen sections, not every day of a large library.
 * @param {Element | null} body
 * @param {Band} near
 * @returns {Element[]}
 */
function sectionsNear(body, near) {
  // A body that is not laid out (the screen hidden) has every day at 0: none of them is near.
  if (!body || body.getBoundingClientRect().height < 0.5) return [];
  // The body's own children: the days and, between them, the sticky year and month headers,
  // whose place follows the scroll and is skipped. (A collection by class would be walked
  // again after every change of a cell's classes.)
  const children = body.children;
  const isDay = (i) => children[i].classList.contains(DAY_CLASS);
  /** The first day at or after `i`, or the end. */
  const dayFrom = (i) => {
    while (i < children.length && !isDay(i)) i += 1;
    return i;
  };
  let lo = 0;
  let hi = children.length;
  while (lo < hi) {
    const mid = dayFrom((lo + hi) >> 1);
    if (mid >= hi) {
      hi = (lo + hi) >> 1;
      continue;
    }
    if (children[mid].getBoundingClientRect().bottom > near.top) hi = mid;
    else lo = mid + 1;
  }
  const found = [];
  for (let i = dayFrom(lo); i < children.length; i = dayFrom(i + 1)) {
    if (!(children[i].getBoundingClientRect().top < near.bottom)) break;
    found.push(children[i]);
  }
  return found;
}

/** The day sections under `screen` that overlap the near band vertically. @param {Element} screen */
export function daySectionsNear(screen) {
  return sectionsNear(timelineBody(screen), bandsOf(screen).near);
}

/**
 * The days that may hold a cell whose flags are not both "0": those near the band at the last
 * classifying pass, those whose cells an observer flagged or that got new cells since. Every
 * other day's cells all carry "0" and "0", so a pass looks at these days only. After a new
 * grid every day is such a day until the next pass.
 * @type {Set<Element>}
 */
let flaggedDays = new Set();
let everyDayFlagged = true;

/** A cell of `day` was flagged or drawn. @param {Element | null} day */
export function noteDayFlagged(day) {
  if (day) flaggedDays.add(day);
}

/** A new grid: every day may hold flagged cells. */
export function noteEveryDayFlagged() {
  everyDayFlagged = true;
  flaggedDays = new Set();
}

/**
 * The cells of the sections outside the near band whose flags are not both "0" yet:
 * usually none, found among the days that may hold any.
 * @param {Element | null} body
 * @param {Set<Element>} nearSections
 * @returns {HTMLImageElement[]}
 */
function flaggedFarCells(body, nearSections) {
  if (!body) return [];
  const found = [];
  const look = (root) => {
    for (const img of root.querySelectorAll(FLAGGED_CELLS)) {
      const day = img.closest('.timeline-day-anchor');
      if (day && !nearSections.has(day)) found.push(/** @type {HTMLImageElement} */ (img));
    }
  };
  if (everyDayFlagged) look(body);
  else for (const day of flaggedDays) if (day.isConnected && !nearSections.has(day)) look(day);
  return found;
}

/** The cells of the near sections with their places. @param {Element[]} sections @param {Band} core @param {Band} near */
function placesIn(sections, core, near) {
  /** @type {CellPlace[]} */
  const cells = [];
  for (const section of sections) {
    for (const img of /** @type {NodeListOf<HTMLImageElement>} */ (section.querySelectorAll('img.lazy-thumb'))) {
      const rect = cellRect(img);
      cells.push({ img, rect, core: overlaps(rect, core), near: overlaps(rect, near) });
    }
  }
  return cells;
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
  const body = timelineBody(screen);
  const sections = sectionsNear(body, near);
  const cells = placesIn(sections, core, near);
  const far = flaggedFarCells(body, new Set(sections));
  for (const img of far) setFlags(img, '0', '0');
  for (const cell of cells) setFlags(cell.img, cell.core ? '1' : '0', cell.near ? '1' : '0');
  // The far days are all "0" now; the near ones may hold flagged cells.
  everyDayFlagged = false;
  flaggedDays = new Set(sections);
  // A day the layout brought near without a scroll (cells removed above it, a redraw) draws its
  // cells in this frame, before the day observer would report it after the paint.
  for (const section of sections) section.classList.remove(DAY_FAR_CLASS);
  return { core, near, cells };
}

/**
 * The cell images whose core flag is "1": they lie among the days that may hold flagged cells.
 * @param {Element} screen
 * @returns {HTMLImageElement[]}
 */
export function coreFlaggedCells(screen) {
  const body = timelineBody(screen);
  if (!body) return [];
  const selector = 'img.lazy-thumb[data-thumb-vp-core="1"]';
  const roots = everyDayFlagged ? [body] : [...flaggedDays].filter((day) => day.isConnected);
  return roots.flatMap((root) => /** @type {HTMLImageElement[]} */ ([...root.querySelectorAll(selector)]));
}

/**
 * The cells of the sections near the screen with their places, and of the others those whose
 * flags are not both "0" (in neither band, with an empty rectangle), without touching the
 * flags; `total` counts every cell.
 * @param {Element} screen
 */
export function measureCells(screen) {
  const { core, near } = bandsOf(screen);
  const body = timelineBody(screen);
  const sections = sectionsNear(body, near);
  const cells = placesIn(sections, core, near);
  for (const img of flaggedFarCells(body, new Set(sections))) cells.push({ img, rect: new DOMRect(), core: false, near: false });
  // Every cell image lies in a day section; the live collection counts without a list.
  const total = body ? body.getElementsByClassName('lazy-thumb').length : 0;
  return { core, near, cells, total };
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
  const measured = measureCells(screen);
  // The cells left out of the measure are outside both bands with both flags "0".
  stats.cells = measured.total;
  for (const { img, core, near } of measured.cells) {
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
