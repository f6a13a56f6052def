// The timeline's thumbnail cells: which cells ask for a thumbnail, in which order, how many
// at a time, and how a late answer is kept from a cell that has moved on.
//
// Cells are classified against two bands around the scrolling screen (core = visible, near =
// grown 300 px up, 1,280 px down, 140 px sideways); only near cells load, visible ones first.
// A load probes the disk cache, then takes a request slot, then joins the shared request of
// its path and size. Every answer is checked against the cell's token and path after each
// await, and against whether the cell is still wanted, before it is painted. The answer of a
// cell off the screen waits, briefly, while visible cells are still on their way.
import { invoke } from '../shell/index.js';
import { normalizePath } from '../common/paths.js';
import { t } from '../i18n/index.js';
import { viewerSettings } from '../app/viewer_prefs.js';
import { controlAnswerKind, gridThumbSize, readReplyHashes, releaseImgObjectUrl, replyToObjectUrl, setImgObjectUrl } from './reply.js';
import { forgetUrgentSent, markUrgentSent, requestUrgentNow } from './urgent_queue.js';
import { isBackfillResumeSuppressed, pauseBackfillForScroll, scheduleBackfillAfterScroll } from './generation.js';
import {
  DAY_FAR_CLASS,
  NEAR_ROOT_MARGIN,
  bandsOf,
  cellRect,
  classifyCells,
  coreFlaggedCells,
  daySectionsNear,
  isSettledCell,
  noteDayFlagged,
  noteEveryDayFlagged,
  measureCells,
  overlaps,
  viewportStats,
} from './timeline_cell_bands.js';
import { acquireSlot, isVideoPath, noteCellsBound, setSlotScrolling, sharedThumbnailBinary, slotKindOf } from './timeline_cell_slots.js';
import { BROKEN_PLACEHOLDER, UNSUPPORTED_PLACEHOLDER, isUnsupportedFailure, noteCellFailure } from './timeline_cell_broken.js';
import {
  beginTimelineScrub,
  endTimelineScrub,
  isScrubSettled,
  isScrubUnsettled,
  isTimelineScrubbing,
  restartScrubSettleTimer,
  setScrubHooks,
} from './timeline_cell_scrub.js';
import { installTraceObjects, isThumbDebug, logViewportStats, setThumbState, switchOn, traceCell } from './timeline_cell_trace.js';

// The scrub rail's flags live with the rail's timer; the timeline calls them from here.
export { beginTimelineScrub, endTimelineScrub, isTimelineScrubbing, restartScrubSettleTimer };
// Slots in use and loads waiting per kind, for the diagnostics and the tests.
export { slotCounts as timelineSlotCounts } from './timeline_cell_slots.js';

const OBSERVER_THRESHOLD = 0.02;
/** The cell images that lie in no day section. */
const CELLS_OUTSIDE_DAYS = 'img.lazy-thumb:not(.timeline-day-anchor img)';
const SCROLL_IDLE_MS = 100;
const VIEWPORT_PASS_MAX_MS = 4000;
/** The longest an answer of an off-screen cell waits for the visible cells to show. */
const NEAR_HOLD_MAX_MS = 400;

/** The screen the cells were last bound to. @type {HTMLElement | null} */
let boundScreen = null;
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

let scrolling = false;
/** @type {ReturnType<typeof setTimeout> | null} */
let scrollIdleTimer = null;
/** @type {AbortController | null} */
let scrollListeners = null;

let nearLoadQueued = false;
let nearLoadCancels = 0;
let tokenCounter = 0;
let viewportPassGeneration = 0;
/** @type {(() => void) | null} */
let afterPrimeHook = null;
let forceRefreshInstalled = false;
/** The wait of off-screen cells' answers for the visible cells. @type {Promise<void> | null} */
let nearHold = null;

// ---------------------------------------------------------------------------------------------
// Small helpers

/** The size cell loads ask for: the thumbnailSize preference. */
function cellSize() {
  const n = Number(viewerSettings.thumbnailSize);
  return Number.isInteger(n) && n > 0 ? n : gridThumbSize();
}

function currentScreen() {
  if (boundScreen && boundScreen.isConnected) return boundScreen;
  return document.getElementById('screen');
}

/** @param {HTMLImageElement} img */
function wrapOf(img) {
  const wrap = img.parentElement;
  return wrap && wrap.classList.contains('img-thumb-wrap') ? wrap : null;
}

/** @param {HTMLImageElement} img */
function cellPath(img) {
  return normalizePath(img.dataset.src);
}

/** @param {HTMLElement | null} wrap */
function showHint(wrap) {
  if (!wrap || wrap.querySelector(':scope > .thumb-gen-hint')) return;
  const hint = document.createElement('span');
  hint.className = 'thumb-gen-hint';
  hint.setAttribute('role', 'status');
  hint.setAttribute('aria-live', 'polite');
  hint.textContent = t('thumbCacheGenerating');
  wrap.appendChild(hint);
}

/** Removes `thumb-loading` and the hint. @param {HTMLElement | null} wrap */
function clearLoadingMarks(wrap) {
  if (!wrap) return;
  wrap.classList.remove('thumb-loading');
  wrap.querySelector(':scope > .thumb-gen-hint')?.remove();
}

/** The element the observers watch for a cell: its wrapper, or the image without one. @param {HTMLImageElement} img */
function observeTarget(img) {
  return wrapOf(img) ?? img;
}

/** The cell image of an observed element. @param {Element} target @returns {HTMLImageElement | null} */
function cellImageOf(target) {
  return target instanceof HTMLImageElement ? target : target.querySelector(':scope > img.lazy-thumb');
}

/** @param {HTMLImageElement} img */
function unobserve(img) {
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
function observe(img) {
  const target = observeTarget(img);
  const day = dayObserver ? target.closest('.timeline-day-anchor') : null;
  if (day) {
    watchDay(day);
    if (!nearDays.has(day)) return;
  }
  coreObserver?.observe(target);
  nearObserver?.observe(target);
}

/** @param {string} path @param {number} size */
function cancelPending(path, size) {
  invoke('cancel_pending_thumbnail', { path, size }).catch(() => {});
}

/** @param {unknown} err */
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err) return String(/** @type {any} */ (err).message);
  return String(err ?? '');
}

function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
}

/** The timeline's cell images. */
function allCellImages() {
  return /** @type {NodeListOf<HTMLImageElement>} */ (document.querySelectorAll('#timeline-body img.lazy-thumb'));
}

// ---------------------------------------------------------------------------------------------
// Marking cells

/**
 * Shows the placeholder of a failed load and makes the cell final; ignored when `token` no
 * longer owns the cell.
 * @param {HTMLImageElement} img
 * @param {string} token
 * @param {string} reason
 */
function markBroken(img, token, reason) {
  if (img.dataset.thumbReqId !== token) return;
  const path = cellPath(img);
  const wrap = wrapOf(img);
  clearLoadingMarks(wrap);
  wrap?.classList.add('thumb-broken');
  setThumbState(img, 'error', reason);
  unobserve(img);
  img.onerror = null;
  releaseImgObjectUrl(img);
  img.src = isUnsupportedFailure(path, reason) ? UNSUPPORTED_PLACEHOLDER : BROKEN_PLACEHOLDER;
  noteCellFailure(path, reason);
}

/** Waits before the loads again of a cell answered "paused for ui"; one wait per try. */
const PAUSED_RETRY_DELAYS_MS = [250, 500, 1000, 2000];

/**
 * Loads a cell again a while after its request found the pipeline paused, while the cell
 * still waits with the same token; after the last wait it is left for the next pass.
 * @param {HTMLImageElement} img
 * @param {string} token
 */
function retryAfterPause(img, token) {
  const tries = Number(img.dataset.thumbPausedRetries ?? 0) || 0;
  if (tries >= PAUSED_RETRY_DELAYS_MS.length) return;
  img.dataset.thumbPausedRetries = String(tries + 1);
  setTimeout(() => {
    if (!img.isConnected || img.dataset.thumbReqId !== token || (img.dataset.thumbState ?? '') !== '') return;
    requestLoadNearCells();
  }, PAUSED_RETRY_DELAYS_MS[tries]);
}

/**
 * Puts an accepted answer on the cell and makes it ready.
 * @param {HTMLImageElement} img
 * @param {string} path
 * @param {number} size
 * @param {string} token
 * @param {any} reply
 */
function applyReadyBinary(img, path, size, token, reply) {
  if (img.dataset.thumbReqId !== token) {
    traceCell(path, 'discarded', token, 'applyReadyBinary:reqId-mismatch');
    return;
  }
  if (cellPath(img) !== path) {
    traceCell(path, 'discarded', token, 'applyReadyBinary:path-mismatch');
    return;
  }
  traceCell(path, 'generated', token);
  let url = '';
  try {
    url = replyToObjectUrl(reply);
  } catch (err) {
    markBroken(img, token, errorText(err) || 'img decode error');
    return;
  }
  if (!url) {
    markBroken(img, token, 'img decode error');
    return;
  }
  setImgObjectUrl(img, url);
  traceCell(path, 'decoded', token);
  const { pathHash, contentHash } = readReplyHashes(reply);
  if (pathHash) img.dataset.thumbPathHash = pathHash;
  if (contentHash) img.dataset.thumbContentHash = contentHash;
  if (isThumbDebug()) img.title = `${path}\npath_hash=${pathHash}\ncontent_hash=${contentHash}`;
  setThumbState(img, 'ready', 'painted');
  markUrgentSent(path, size);
  clearLoadingMarks(wrapOf(img));
  unobserve(img);
  traceCell(path, 'committed', token);
}

/** The cells whose answers wait in `nearHold`. @type {Set<HTMLImageElement>} */
const heldCells = new Set();

/**
 * True while a visible cell's thumbnail is on its way: loading, or set and not yet complete. A
 * cell whose own answer waits does not count: scrolled into view, it is what is to be shown.
 * @param {Element} screen
 */
function visibleCellsComing(screen) {
  for (const img of coreFlaggedCells(screen)) {
    if (heldCells.has(img)) continue;
    const state = img.dataset.thumbState;
    if (state === 'loading' || (state === 'ready' && !img.complete)) return true;
  }
  return false;
}

/** True when a cell whose answer waits has come onto the screen meanwhile. */
function heldCellOnScreen() {
  for (const img of heldCells) if (img.dataset.thumbVpCore === '1') return true;
  return false;
}

/**
 * The wait of an off-screen cell's answer while visible cells are still on their way, or null
 * when it may be painted at once. Turning an answer into a picture costs the page a few
 * milliseconds, so the frame that shows the visible cells is not held back by the cells
 * below them; the wait ends on the frame after the visible ones are shown, and after
 * NEAR_HOLD_MAX_MS in any case.
 * @param {HTMLImageElement} img
 * @returns {Promise<void> | null}
 */
function holdForVisibleCells(img) {
  if (img.dataset.thumbVpCore === '1') return null;
  const screen = currentScreen();
  if (!screen || !visibleCellsComing(screen)) return null;
  if (!nearHold) {
    const started = performance.now();
    nearHold = new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        nearHold = null;
        heldCells.clear();
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(finish, NEAR_HOLD_MAX_MS);
      const check = () => {
        if (done) return;
        const now = currentScreen();
        if (heldCellOnScreen()) {
          finish();
        } else if (!now || !visibleCellsComing(now) || performance.now() - started >= NEAR_HOLD_MAX_MS) {
          requestAnimationFrame(finish);
        } else {
          requestAnimationFrame(check);
        }
      };
      requestAnimationFrame(check);
    });
  }
  heldCells.add(img);
  return nearHold;
}

// ---------------------------------------------------------------------------------------------
// Loading one cell

/**
 * Loads the thumbnail of one cell: disk probe, request slot, shared request, painting.
 * @param {HTMLImageElement} img
 * @param {string} rawPath
 * @param {0 | 1} [priority]
 * @param {{scrollViewportBypass?: boolean}} [options]
 */
export async function loadTimelineThumb(img, rawPath, priority = 0, options = {}) {
  const path = normalizePath(rawPath);
  if (!img || !path) return;
  const wrap = wrapOf(img);
  const state = img.dataset.thumbState ?? '';
  if (state === 'ready' || state === 'error') return;
  if (state === 'loading') {
    if (wrap?.classList.contains('thumb-loading')) return;
    setThumbState(img, '', 'stale loading');
  }
  if (img.dataset.objUrl && img.getAttribute('src') === img.dataset.objUrl) {
    setThumbState(img, 'ready', 'already shown');
    unobserve(img);
    return;
  }
  const bypass = options.scrollViewportBypass === true;
  if (isTimelineScrubbing()) {
    const core = img.dataset.thumbVpCore === '1';
    if (priority !== 0 || !core) return;
    if (isScrubUnsettled() && !bypass) return;
  }

  const token = String(++tokenCounter);
  const size = cellSize();
  const video = isVideoPath(path);
  img.dataset.thumbReqId = token;
  setThumbState(img, 'loading', 'load start');
  wrap?.classList.remove('thumb-broken');
  wrap?.classList.add('thumb-loading');
  img.onerror = () => markBroken(img, token, video ? 'video thumb blob decode failed' : 'img decode error');
  traceCell(path, 'requested', token);

  const owns = () => img.dataset.thumbReqId === token;
  const wanted = () => {
    if (img.dataset.thumbVpNear === '1') return true;
    if (bypass && img.dataset.thumbVpCore === '1') return true;
    const screen = currentScreen();
    return screen ? overlaps(cellRect(img), bandsOf(screen).near) : false;
  };
  /** The reason an answer cannot go on the cell, or '' when it can. @param {string} stage */
  const rejection = (stage) => {
    if (!img.isConnected) return `${stage}:not-connected`;
    if (!owns()) return `${stage}:reqId-mismatch`;
    if (cellPath(img) !== path) return `${stage}:path-mismatch`;
    if (!wanted()) return `${stage}:leftNear`;
    return '';
  };
  const giveUp = (why) => {
    setThumbState(img, '', why);
    cancelPending(path, size);
  };

  try {
    if (!wanted()) {
      giveUp('not wanted');
      return;
    }

    let probe = null;
    try {
      probe = await invoke('get_thumbnail_binary_disk_cache_only', { path, size });
    } catch {
      probe = null;
    }
    const hit = probe && typeof probe.base64 === 'string' && probe.base64 !== '';
    const hold = hit && rejection('disk') === '' ? holdForVisibleCells(img) : null;
    if (hold) await hold;
    const afterProbe = rejection('disk');
    if (afterProbe) {
      if (hit) traceCell(path, 'discarded', token, afterProbe);
      if (afterProbe === 'disk:leftNear') giveUp('left near band');
      return;
    }
    if (hit) {
      applyReadyBinary(img, path, size, token, probe);
      return;
    }

    showHint(wrap);
    const release = await acquireSlot(slotKindOf(path));
    try {
      const afterSlot = rejection('inner');
      if (afterSlot) {
        if (afterSlot === 'inner:leftNear') {
          traceCell(path, 'discarded', token, afterSlot);
          giveUp('left near band');
        }
        return;
      }
      const reply = await sharedThumbnailBinary(path, size);
      // The slot is the native side's: given back before any wait of the page's own.
      release();
      const hold = rejection('gen') === '' ? holdForVisibleCells(img) : null;
      if (hold) await hold;
      const afterGen = rejection('gen');
      if (afterGen) {
        traceCell(path, 'discarded', token, afterGen);
        if (afterGen === 'gen:leftNear') setThumbState(img, '', 'left near band');
        return;
      }
      applyReadyBinary(img, path, size, token, reply);
    } finally {
      release();
    }
  } catch (err) {
    const text = errorText(err);
    const control = controlAnswerKind(text, path);
    if (control) {
      // Not the cell's failure: it stays empty and loads again, a paused one after a wait.
      if (owns()) {
        traceCell(path, 'discarded', token, `catch:${control}`);
        setThumbState(img, '', text);
        if (control === 'paused') retryAfterPause(img, token);
      }
    } else {
      markBroken(img, token, text);
    }
  } finally {
    if (owns()) clearLoadingMarks(wrap);
  }
}

// ---------------------------------------------------------------------------------------------
// Load passes

/** Position class against the screen: 0 on it, 1 below, 2 above, 3 elsewhere. */
function positionClass(rect, core) {
  if (overlaps(rect, core)) return 0;
  if (rect.top >= core.bottom - 0.5) return 1;
  if (rect.bottom <= core.top) return 2;
  return 3;
}

/** Loads every near cell that is not done, visible ones first. */
function loadNearCells() {
  if (isScrubUnsettled()) {
    loadCoreCells();
    return;
  }
  const screen = currentScreen();
  if (!screen) return;
  const { core, cells } = classifyCells(screen);
  const centre = (core.top + core.bottom) / 2;
  const todo = [];
  for (const cell of cells) {
    if (!cell.near || isSettledCell(cell.img)) continue;
    const path = cellPath(cell.img);
    if (!path) continue;
    todo.push({
      ...cell,
      path,
      cls: positionClass(cell.rect, core),
      dist: Math.abs((cell.rect.top + cell.rect.bottom) / 2 - centre),
      video: isVideoPath(path) ? 1 : 0,
    });
  }
  todo.sort((a, b) => a.cls - b.cls || a.dist - b.dist || a.video - b.video);
  for (const cell of todo) {
    if (isScrubSettled() && !cell.core) continue;
    void loadTimelineThumb(cell.img, cell.path, cell.cls <= 1 ? 0 : 1, {});
  }
}

/**
 * Loads the visible cells at once (used while the rail is scrubbed). Before the pointer has
 * rested on the rail nothing loads: the settle timer calls this again when it has.
 */
export function loadCoreCells() {
  if (isScrubUnsettled()) return;
  const screen = currentScreen();
  if (!screen) return;
  const { cells } = classifyCells(screen);
  for (const cell of cells) {
    if (!cell.core || isSettledCell(cell.img)) continue;
    if (cell.img.dataset.thumbVpNear !== '1') continue;
    const path = cellPath(cell.img);
    if (path) void loadTimelineThumb(cell.img, path, 0, {});
  }
}

/** Asks for one run of the near-cell loads after the current task's microtasks. */
export function requestLoadNearCells() {
  if (nearLoadQueued) return;
  nearLoadQueued = true;
  const ticket = nearLoadCancels;
  queueMicrotask(() => {
    if (ticket !== nearLoadCancels) return;
    nearLoadQueued = false;
    loadNearCells();
  });
}

function cancelPendingNearLoads() {
  nearLoadCancels += 1;
  nearLoadQueued = false;
}

setScrubHooks({ onSettled: loadCoreCells, cancelPendingLoads: cancelPendingNearLoads });

// ---------------------------------------------------------------------------------------------
// Observers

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

function buildObservers() {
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
// Viewport promotion and the pass after a scroll

/** The paths of visible cells that are not done. */
function visibleOpenPaths() {
  const screen = currentScreen();
  if (!screen) return [];
  const paths = [];
  for (const cell of classifyCells(screen).cells) {
    if (!cell.core || isSettledCell(cell.img)) continue;
    const path = cellPath(cell.img);
    if (path) paths.push(path);
  }
  return paths;
}

/**
 * Puts the visible cells that are not done at the head of the native queue and loads the
 * near cells. Returns the viewport statistics.
 * @param {string} reason
 */
export function forceViewportThumbnailPromotion(reason) {
  const paths = visibleOpenPaths();
  const size = gridThumbSize();
  forgetUrgentSent(paths, size);
  if (paths.length > 0) requestUrgentNow(paths, size);
  loadNearCells();
  const screen = currentScreen();
  const text = String(reason ?? '');
  if (switchOn('lumora_thumb_vp_trace')) {
    const stats = viewportStats(screen);
    logViewportStats(text, stats);
    return stats;
  }
  return statsWhenRead(screen);
}

/**
 * The viewport statistics, counted when first read: a large grid's count is not free, and
 * the callers seldom read it.
 * @param {Element | null} screen
 * @returns {ReturnType<typeof viewportStats>}
 */
function statsWhenRead(screen) {
  /** @type {ReturnType<typeof viewportStats> | null} */
  let counted = null;
  const stats = /** @type {ReturnType<typeof viewportStats>} */ ({});
  for (const key of Object.keys(viewportStats(null))) {
    Object.defineProperty(stats, key, { enumerable: true, get: () => (counted ??= viewportStats(screen))[key] });
  }
  return stats;
}

export function primeTimelineViewportThumbnails() {
  return forceViewportThumbnailPromotion('primeTimelineViewportThumbnails');
}

/** On the next frame: promotes the visible cells, then runs the timeline's hook (its rail). */
export function primeViewportThumbnailsIfNeeded() {
  requestAnimationFrame(() => {
    forceViewportThumbnailPromotion('primeViewportThumbnailsIfNeeded');
    afterPrimeHook?.();
  });
}

/** @param {(() => void) | null} fn */
export function setAfterPrimeHook(fn) {
  afterPrimeHook = typeof fn === 'function' ? fn : null;
}

/** Every cell of `paths` that is still visible is done. @param {Set<string>} paths */
function visibleCellsDone(paths) {
  const screen = currentScreen();
  if (!screen) return true;
  for (const img of coreFlaggedCells(screen)) {
    if (isSettledCell(img)) continue;
    if (paths.has(cellPath(img))) return false;
  }
  return true;
}

/**
 * Serves the visible cells after a scroll: warms those the native side still has to make,
 * then keeps loading near cells on every frame until they are all done (4 s at most, or
 * until a newer pass starts).
 */
export async function completeTimelineScrollViewportPass() {
  const generation = ++viewportPassGeneration;
  const paths = visibleOpenPaths();
  loadNearCells();
  if (paths.length === 0) return;
  const size = gridThumbSize();
  let needing = paths;
  try {
    const answer = await invoke('paths_needing_urgent_thumbnail_warm', { paths, size });
    if (Array.isArray(answer)) needing = answer.filter((p) => typeof p === 'string');
  } catch {
    needing = paths;
  }
  if (generation !== viewportPassGeneration) return;
  if (needing.length > 0) requestUrgentNow(needing, size);
  loadNearCells();
  const wanted = new Set(paths);
  const deadline = performance.now() + VIEWPORT_PASS_MAX_MS;
  while (performance.now() < deadline) {
    await nextFrame();
    if (generation !== viewportPassGeneration) return;
    if (visibleCellsDone(wanted)) return;
    loadNearCells();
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
  if (!dayObserver || !screen) return;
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
  boundScreen = screenEl ?? document.getElementById('screen');
  noteCellsBound();
  cancelPendingNearLoads();
  clearScrollIdleTimer();
  scrolling = false;
  setSlotScrolling(false);
  installTraceObjects(visibleRows);
  if (!boundScreen) return;
  if (options.keepObservers && coreObserver && nearObserver) requestLoadNearCells();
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
