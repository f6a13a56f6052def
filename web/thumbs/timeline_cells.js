// The timeline's thumbnail cells: which cells ask for a thumbnail, in which order, how many
// at a time, and how a late answer is kept from a cell that has moved on.
//
// Cells are classified against two bands around the scrolling screen (core = visible, near =
// grown 300 px up, 1,280 px down, 140 px sideways); only near cells load, visible ones first.
// The parts, each in its own module:
// - timeline_cell_observers.js: the viewport observers that flag the cells;
// - timeline_cell_passes.js: the load passes, the promotion of the visible cells and the pass
//   after a scroll;
// - timeline_cell_load.js: one cell's load (disk probe, request slot, shared request) and what
//   it shows for each answer;
// - timeline_cell_slots.js: the request slots and the shared requests;
// - timeline_cell_hold.js: the wait of off-screen answers for the visible cells.
// This module binds them to a drawn timeline: the scroll handling, the stuck cells, the forced
// refresh and the release of cells that leave the grid.
import { normalizePath } from '../common/paths.js';
import { gridThumbSize, releaseImgObjectUrl } from './reply.js';
import { isBackfillResumeSuppressed, pauseBackfillForScroll, scheduleBackfillAfterScroll } from './generation.js';
import { DAY_FAR_CLASS, daySectionsNear, measureCells } from './timeline_cell_bands.js';
import { noteCellsBound, setSlotScrolling } from './timeline_cell_slots.js';
import { installTraceObjects, setThumbState, switchOn } from './timeline_cell_trace.js';
import {
  allCellImages,
  boundScreenElement,
  cancelPending,
  cellPath,
  clearLoadingMarks,
  currentScreen,
  setBoundScreen,
  wrapOf,
} from './timeline_cell_dom.js';
import { buildObservers, dayObserverBuilt, observe, observersBuilt, unobserve } from './timeline_cell_observers.js';
import { loadTimelineThumb } from './timeline_cell_load.js';
import { completeTimelineScrollViewportPass, forceViewportThumbnailPromotion, loadNearCells } from './timeline_cell_passes.js';
import { cancelPendingNearLoads, requestLoadNearCells } from './timeline_cell_wake.js';

// The scrub rail's flags live with the rail's timer; the timeline calls them from here.
export { beginTimelineScrub, endTimelineScrub, isTimelineScrubbing, restartScrubSettleTimer } from './timeline_cell_scrub.js';
// Slots in use and loads waiting per kind, for the diagnostics and the tests.
export { slotCounts as timelineSlotCounts } from './timeline_cell_slots.js';
export { loadTimelineThumb } from './timeline_cell_load.js';
export {
  disconnectTimelineObservers,
  markAppendedDaysFar,
  observeTimelineCell,
  refreshThumbnails,
  setTimelineFastDeleteIoSuppressed,
} from './timeline_cell_observers.js';
export {
  completeTimelineScrollViewportPass,
  forceViewportThumbnailPromotion,
  loadCoreCells,
  primeTimelineViewportThumbnails,
  primeViewportThumbnailsIfNeeded,
  setAfterPrimeHook,
} from './timeline_cell_passes.js';
export { requestLoadNearCells } from './timeline_cell_wake.js';

const SCROLL_IDLE_MS = 100;

let scrolling = false;
/** @type {ReturnType<typeof setTimeout> | null} */
let scrollIdleTimer = null;
/** @type {AbortController | null} */
let scrollListeners = null;
let forceRefreshInstalled = false;

// ---------------------------------------------------------------------------------------------
// Releasing cells

/**
 * A cell leaves the grid: no longer watched, its pending native job cancelled, its object
 * URL released.
 * @param {HTMLImageElement} img
 * @param {string} path
 */
export function releaseTimelineCell(img, path) {
  if (!img) return;
  unobserve(img);
  const p = normalizePath(path ?? img.dataset.src);
  if (p) cancelPending(p, gridThumbSize());
  releaseImgObjectUrl(img);
}

/** Releases the object URLs of every cell image under `rootEl`. @param {Element | null} rootEl */
export function releaseCellsIn(rootEl) {
  if (!rootEl) return;
  for (const img of /** @type {NodeListOf<HTMLImageElement>} */ (rootEl.querySelectorAll('img.lazy-thumb'))) {
    releaseImgObjectUrl(img);
  }
}

// ---------------------------------------------------------------------------------------------
// Scroll handling

function clearScrollIdleTimer() {
  if (scrollIdleTimer !== null) clearTimeout(scrollIdleTimer);
  scrollIdleTimer = null;
}

/**
 * Lets the days now near the screen draw their cells in this very frame: a scroll runs its
 * handlers before the frame is painted, while the day observer reports only after it, so a
 * jump would otherwise show a frame of empty cells. The observer hands the cells over as usual.
 */
function revealNearDays() {
  const screen = currentScreen();
  if (!dayObserverBuilt() || !screen) return;
  for (const day of daySectionsNear(screen)) day.classList.remove(DAY_FAR_CLASS);
}

function onScreenScroll() {
  revealNearDays();
  scrolling = true;
  setSlotScrolling(true);
  pauseBackfillForScroll();
  clearScrollIdleTimer();
  scrollIdleTimer = setTimeout(onScrollIdle, SCROLL_IDLE_MS);
}

async function onScrollIdle() {
  scrollIdleTimer = null;
  scrolling = false;
  setSlotScrolling(false);
  pauseBackfillForScroll();
  try {
    await completeTimelineScrollViewportPass();
  } catch (err) {
    console.error('[timeline] completeTimelineScrollViewportPass failed:', err);
  }
  // A scroll that began during the pass resumes the backfill when it ends itself.
  if (scrolling || isBackfillResumeSuppressed()) return;
  scheduleBackfillAfterScroll(gridThumbSize());
}

/** @param {HTMLElement} screen */
function installScrollHandling(screen) {
  scrollListeners?.abort();
  scrollListeners = new AbortController();
  const opts = { passive: true, signal: scrollListeners.signal };
  screen.addEventListener('scroll', onScreenScroll, opts);
  screen.addEventListener('scrollend', onScreenScroll, opts);
}

// ---------------------------------------------------------------------------------------------
// Stuck cells and forced refresh

/**
 * Clears a cell so that it loads again.
 * @param {HTMLImageElement} img
 * @param {string} why
 */
function resetCell(img, why) {
  setThumbState(img, '', why);
  clearLoadingMarks(wrapOf(img));
}

/**
 * Resets the cells left in "loading" without a load behind them, and the visible ones in
 * "loading" that still show no thumbnail; loads them again. Returns how many were reset.
 * @param {string} reason
 */
export function reconcileStuckTimelineThumbs(reason) {
  forceViewportThumbnailPromotion(`${reason}-pre`);
  let count = 0;
  for (const img of allCellImages()) {
    if (img.dataset.thumbState !== 'loading') continue;
    const inFlight = wrapOf(img)?.classList.contains('thumb-loading') === true;
    const flagged = img.dataset.thumbVpCore === '1' || img.dataset.thumbVpNear === '1';
    const showsThumb = (img.getAttribute('src') ?? '').startsWith('blob:');
    if (inFlight && (showsThumb || !flagged)) continue;
    resetCell(img, `reconcile ${reason}`);
    observe(img);
    count += 1;
    if (flagged) void loadTimelineThumb(img, cellPath(img), 0, { scrollViewportBypass: true });
  }
  if (count > 0) loadNearCells();
  return count;
}

/** @param {Event} event */
function onForceRefresh(event) {
  const detail = /** @type {CustomEvent} */ (event).detail;
  const path = normalizePath(detail && typeof detail === 'object' ? detail.path : '');
  if (!path) return;
  for (const img of allCellImages()) {
    if (cellPath(img) !== path) continue;
    releaseImgObjectUrl(img);
    wrapOf(img)?.classList.remove('thumb-broken');
    resetCell(img, 'forced refresh');
    observe(img);
    void loadTimelineThumb(img, path, 0, { scrollViewportBypass: true });
  }
}

function installForceRefreshListener() {
  if (forceRefreshInstalled) return;
  forceRefreshInstalled = true;
  window.addEventListener('thumb-force-refresh', onForceRefresh);
}

// ---------------------------------------------------------------------------------------------
// Binding and the layout switches

/** The visible cells with their flags, for `__thumbVpTrace.dumpVisibleLoading`. */
function visibleRows() {
  const screen = currentScreen();
  if (!screen) return [];
  return measureCells(screen)
    .cells.filter((c) => c.core)
    .map(({ img }) => ({
      path: img.dataset.src ?? '',
      state: img.dataset.thumbState ?? '',
      core: img.dataset.thumbVpCore ?? '',
      near: img.dataset.thumbVpNear ?? '',
      loading: wrapOf(img)?.classList.contains('thumb-loading') === true,
      objectUrl: (img.getAttribute('src') ?? '').startsWith('blob:'),
    }));
}

/**
 * Binds the cells of a freshly drawn timeline: the slot clock, both observers, the scroll
 * handling (the previous binding's listeners, coalesced loads and idle timer dropped) and,
 * once, the forced-refresh listener. With `keepObservers` (a grid changed in place, whose new
 * cells the caller has given to `observeTimelineCell`) the observers keep watching what they
 * watch: building them again would report every open cell of a large grid anew. The near
 * cells' load that a new build would have asked for is asked for instead.
 * @param {HTMLElement} screenEl
 * @param {{keepObservers?: boolean}} [options]
 */
export function bindTimelineCells(screenEl, options = {}) {
  setBoundScreen(screenEl ?? document.getElementById('screen'));
  const boundScreen = boundScreenElement();
  noteCellsBound();
  cancelPendingNearLoads();
  clearScrollIdleTimer();
  scrolling = false;
  setSlotScrolling(false);
  installTraceObjects(visibleRows);
  if (!boundScreen) return;
  if (options.keepObservers && observersBuilt()) requestLoadNearCells();
  else buildObservers();
  installScrollHandling(boundScreen);
  installForceRefreshListener();
}

/** Turns the cells' content-visibility and containment off on request (`#app` classes). */
export function applyThumbLayoutExperimentFlags() {
  const app = document.getElementById('app');
  if (!app) return;
  app.classList.toggle('thumb-exp-no-cv', switchOn('lumora_thumb_no_content_visibility'));
  app.classList.toggle('thumb-exp-no-contain', switchOn('lumora_thumb_no_contain'));
}
