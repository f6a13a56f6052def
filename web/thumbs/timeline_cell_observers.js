// The viewport observers of the timeline cells: a core observer (the screen), a near observer
// (the near band) and a day observer that hands a day's open cells to both when the day comes
// near. They only write the cells' flags and ask for a pass over the near cells; a cell that
// leaves the near band has its pending job cancelled.
import {
  DAY_FAR_CLASS,
  NEAR_ROOT_MARGIN,
  daySectionsNear,
  isSettledCell,
  noteDayFlagged,
  noteEveryDayFlagged,
} from './timeline_cell_bands.js';
import { isTimelineScrubbing } from './timeline_cell_scrub.js';
import { setThumbState } from './timeline_cell_trace.js';
import { cancelPending, cellImageOf, cellPath, cellSize, clearLoadingMarks, currentScreen, observeTarget, wrapOf } from './timeline_cell_dom.js';
import { requestLoadNearCells } from './timeline_cell_wake.js';

const OBSERVER_THRESHOLD = 0.02;
/** The cell images that lie in no day section. */
const CELLS_OUTSIDE_DAYS = 'img.lazy-thumb:not(.timeline-day-anchor img)';

/** @type {IntersectionObserver | null} */
let coreObserver = null;
/** @type {IntersectionObserver | null} */
let nearObserver = null;
/** Watches the day sections against the near band. @type {IntersectionObserver | null} */
let dayObserver = null;
/** Day sections the day observer watches. @type {WeakSet<Element>} */
let watchedDays = new WeakSet();
/** Day sections inside the near band, whose open cells both observers watch. @type {WeakSet<Element>} */
let nearDays = new WeakSet();
/** The cell size when the observers were built (their leave-cancels use it). */
let observerSize = 180;
let ioSuppressed = false;

/** The observers are built. */
export function observersBuilt() {
  return coreObserver !== null && nearObserver !== null;
}

/** The day observer is built (the days' far marks are kept). */
export function dayObserverBuilt() {
  return dayObserver !== null;
}

/** @param {HTMLImageElement} img */
export function unobserve(img) {
  const target = observeTarget(img);
  coreObserver?.unobserve(target);
  nearObserver?.unobserve(target);
}

/**
 * Watches a cell with both observers. A cell of a day section waits for its day: while the
 * day lies outside the near band its cells could only be reported outside, and a large grid
 * would have every frame measure thousands of them for nothing. The day observer hands the
 * day's open cells to both observers when the day comes near (`onDayEntries`).
 * @param {HTMLImageElement} img
 */
export function observe(img) {
  const target = observeTarget(img);
  const day = dayObserver ? target.closest('.timeline-day-anchor') : null;
  if (day) {
    watchDay(day);
    if (!nearDays.has(day)) return;
  }
  coreObserver?.observe(target);
  nearObserver?.observe(target);
}


/** @param {IntersectionObserverEntry[]} entries */
function onCoreEntries(entries) {
  if (ioSuppressed) return;
  for (const entry of entries) {
    const img = cellImageOf(entry.target);
    if (!img) continue;
    if (entry.isIntersecting) {
      img.dataset.thumbVpCore = '1';
      img.dataset.thumbVpNear = '1';
      noteDayFlagged(entry.target.closest('.timeline-day-anchor'));
    } else {
      img.dataset.thumbVpCore = '0';
    }
  }
  requestLoadNearCells();
}

/** @param {IntersectionObserverEntry[]} entries */
/**
 * The cells the near observer last reported inside its band. Kept apart from the near flag,
 * which the classifying passes also write: a pass that ran first after a jump must not hide
 * a departure from the observer.
 * @type {WeakSet<Element>}
 */
let reportedNear = new WeakSet();

function onNearEntries(entries) {
  if (ioSuppressed) return;
  for (const entry of entries) {
    const img = cellImageOf(entry.target);
    if (!img) continue;
    if (entry.isIntersecting) {
      reportedNear.add(entry.target);
      if (!isTimelineScrubbing()) {
        img.dataset.thumbVpNear = '1';
        noteDayFlagged(entry.target.closest('.timeline-day-anchor'));
      }
      continue;
    }
    leaveNear(entry.target, img);
  }
  requestLoadNearCells();
}

/**
 * A cell reported outside the near band: its flag goes to "0" and, when it had been near or
 * was loading, its pending job is cancelled and its state cleared.
 * @param {Element} target
 * @param {HTMLImageElement} img
 */
function leaveNear(target, img) {
  const wasNear = img.dataset.thumbVpNear === '1' || reportedNear.has(target);
  reportedNear.delete(target);
  img.dataset.thumbVpNear = '0';
  if (isSettledCell(img)) return;
  // The first report of a cell that was never near is not a departure.
  if (!wasNear && img.dataset.thumbState !== 'loading') return;
  const path = cellPath(img);
  if (path) cancelPending(path, observerSize);
  setThumbState(img, '', 'left near band');
  clearLoadingMarks(wrapOf(img));
}

/** @param {Element} day */
function watchDay(day) {
  if (watchedDays.has(day)) return;
  watchedDays.add(day);
  dayObserver?.observe(day);
}

/** The open cells of a day section. @param {Element} day @returns {HTMLImageElement[]} */
function openCellsOf(day) {
  const cells = [];
  for (const img of /** @type {NodeListOf<HTMLImageElement>} */ (day.querySelectorAll('img.lazy-thumb'))) {
    if (!isSettledCell(img)) cells.push(img);
  }
  return cells;
}

/**
 * A day came near: both observers watch its open cells, whose first reports follow. A day
 * that left: its cells are no longer watched, and each is handled as the observers would
 * have reported it outside both bands.
 *
 * A day outside the near band also carries `DAY_FAR_CLASS`, which holds its cells' content
 * back (content-visibility hidden instead of auto). The browser would not draw them anyway,
 * so far from the screen; but it measures every cell whose content-visibility is auto on
 * every frame, thousands of them in a large grid.
 * @param {IntersectionObserverEntry[]} entries
 */
function onDayEntries(entries) {
  let left = false;
  for (const entry of entries) {
    const day = entry.target;
    day.classList.toggle(DAY_FAR_CLASS, !entry.isIntersecting);
    if (entry.isIntersecting) {
      if (nearDays.has(day)) continue;
      nearDays.add(day);
      for (const img of openCellsOf(day)) observe(img);
      continue;
    }
    if (!nearDays.has(day)) continue;
    nearDays.delete(day);
    for (const img of openCellsOf(day)) {
      unobserve(img);
      if (ioSuppressed) continue;
      img.dataset.thumbVpCore = '0';
      leaveNear(observeTarget(img), img);
      left = true;
    }
  }
  if (left) requestLoadNearCells();
}

export function buildObservers() {
  disconnectTimelineObservers();
  noteEveryDayFlagged();
  const screen = currentScreen();
  if (!screen) return;
  observerSize = cellSize();
  reportedNear = new WeakSet();
  watchedDays = new WeakSet();
  nearDays = new WeakSet();
  coreObserver = new IntersectionObserver(onCoreEntries, { root: screen, threshold: OBSERVER_THRESHOLD });
  nearObserver = new IntersectionObserver(onNearEntries, {
    root: screen,
    threshold: OBSERVER_THRESHOLD,
    rootMargin: NEAR_ROOT_MARGIN,
  });
  dayObserver = new IntersectionObserver(onDayEntries, { root: screen, threshold: 0, rootMargin: NEAR_ROOT_MARGIN });
  // The days near the band now are known at once, so their cells are watched from this frame
  // on, as every cell was before the day observer's first report.
  const near = daySectionsNear(screen);
  for (const day of near) {
    nearDays.add(day);
    day.classList.remove(DAY_FAR_CLASS);
  }
  for (const day of screen.querySelectorAll('.timeline-day-anchor')) watchDay(day);
  // The cells of the far days wait for their day; only the near days' and any cell outside a
  // day are watched now.
  for (const day of near) for (const img of openCellsOf(day)) observe(img);
  for (const img of /** @type {NodeListOf<HTMLImageElement>} */ (screen.querySelectorAll(CELLS_OUTSIDE_DAYS))) {
    if (!isSettledCell(img)) observe(img);
  }
}

/** Stops the viewport observers. */
export function disconnectTimelineObservers() {
  coreObserver?.disconnect();
  nearObserver?.disconnect();
  dayObserver?.disconnect();
  coreObserver = null;
  nearObserver = null;
  dayObserver = null;
}

/** Watches a cell added after binding. @param {HTMLImageElement} img */
export function observeTimelineCell(img) {
  if (!img) return;
  // A new cell has no flags yet: the next pass gives it its "0"s if its day is far.
  noteDayFlagged(img.closest('.timeline-day-anchor'));
  if (!isSettledCell(img)) observe(img);
}

/**
 * Days about to be appended behind the drawn ones start out far: their cells' content is held
 * back from the first frame, not from the day observer's first report, which clears the mark
 * of a day that turns out near.
 * @param {Iterable<Element>} days
 */
export function markAppendedDaysFar(days) {
  for (const day of days) day.classList.add(DAY_FAR_CLASS);
}

/** Rebuilds both observers over the cells now in the document. */
export function refreshThumbnails() {
  buildObservers();
}

/** While set, both observers ignore their entries. @param {boolean} flag */
export function setTimelineFastDeleteIoSuppressed(flag) {
  ioSuppressed = Boolean(flag);
}
