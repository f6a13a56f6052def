// The native generation mode by screen, and when the background backfill runs: paused while
// the user scrolls or deletes quickly, resumed shortly after the screen has been served.
//
// Every command sent here is a hint to the native side: its failure is swallowed and the
// state below is kept as if it had succeeded.
import { invoke } from '../shell/index.js';
import { appState } from '../app/state.js';
import { clampThumbSize } from './reply.js';

const INITIAL_RUN_MS = 15_000;
const AFTER_SCROLL_MS = 64;

/** @typedef {'idle' | 'interactive' | 'paused'} GenerationMode */

/** @type {string | null} */
let lastSentMode = null;
/** @type {ReturnType<typeof setTimeout> | null} */
let debounceTimer = null;
/** @type {ReturnType<typeof setTimeout> | null} */
let initialTimer = null;
let pausedForScroll = false;
/** Milliseconds since the epoch before which the backfill is not resumed. */
let suppressUntil = 0;
let lastSize = 180;
let kickPending = false;
let throttleActive = false;
/** @type {string | null} */
let modeBeforeThrottle = null;

/** @param {string} key */
function storageIsOne(key) {
  try {
    return window.localStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

/**
 * Sends a control command and forgets about it.
 * @param {string} cmd
 * @param {Record<string, unknown>} [args]
 */
function fire(cmd, args) {
  invoke(cmd, args).catch(() => {});
}

/** @param {unknown} fn */
const holds = (fn) => (typeof fn === 'function' ? Boolean(fn()) : isOnTimelineGrid());

/** The timeline's grid is on show (not the viewer or another screen over it). */
export function isOnTimelineGrid() {
  return appState.tab === 'timeline' && appState.screen?.type === 'nav';
}

/**
 * "interactive" off the tab's grid and on the albums and map tabs, where what the user looks
 * at must come first; "idle" on the other grids, which leaves room for the backfill.
 * @param {string} tab
 * @param {{type?: string} | null | undefined} screen
 * @returns {GenerationMode}
 */
export function modeForScreen(tab, screen) {
  if (screen?.type !== 'nav' || tab === 'albums' || tab === 'map') return 'interactive';
  return 'idle';
}

/**
 * Sends the mode unless it is the one sent last.
 * @param {string} mode
 */
export function setGenerationMode(mode) {
  if (mode === lastSentMode) return;
  lastSentMode = mode;
  fire('set_thumbnail_generation_mode', { mode });
}

export function applyModeForScreen(tab = appState.tab, screen = appState.screen) {
  setGenerationMode(modeForScreen(tab, screen));
}

/** The next `setGenerationMode` sends whatever mode it gets. */
export function forgetSentMode() {
  lastSentMode = null;
}

/** Stops all native thumbnail work before a screen change; resolves once the native side has answered. */
export async function pauseAllThumbWork() {
  forgetSentMode();
  try {
    await invoke('pause_all_thumbnail_work');
  } catch {
    // Ignored: the next screen resumes the work in any case.
  }
}

/**
 * Resumes native thumbnail work with the mode of the screen just drawn, and on the timeline's
 * grid sends the backfill kick a fast-delete session left pending.
 * @param {string} [tab]
 * @param {{type?: string}} [screen]
 */
export async function enterScreenThumbWork(tab = appState.tab, screen = appState.screen) {
  // The socket keeps the order of calls, so the mode arrives after the resume without waiting for it.
  fire('resume_thumbnail_work');
  applyModeForScreen(tab, screen);
  if (tab === 'timeline' && screen?.type === 'nav' && kickPending) {
    kickPending = false;
    kickTimelineBackfillNow();
  }
}

function cancelDebounce() {
  if (debounceTimer !== null) clearTimeout(debounceTimer);
  debounceTimer = null;
}

/**
 * Resumes the timeline backfill `delay` ms after the last call, when `predicate` still holds
 * then, the resume is not suppressed and no scroll has paused the backfill since.
 * @param {number} delay
 * @param {() => boolean} predicate
 * @param {unknown} size
 */
export function scheduleDebouncedBackgroundThumbnails(delay, predicate, size) {
  lastSize = clampThumbSize(size);
  const s = lastSize;
  cancelDebounce();
  debounceTimer = setTimeout(() => {
    debounceTimer = null;
    if (!holds(predicate) || isBackfillResumeSuppressed() || pausedForScroll) return;
    fire('resume_timeline_backfill', { size: s, caller: 'scheduleDebouncedBackgroundThumbnails' });
  }, Math.max(0, Number(delay) || 0));
}

/** Pauses the backfill while the user scrolls; a resume waiting in the debounce is dropped. */
export function pauseBackfillForScroll() {
  cancelDebounce();
  pausedForScroll = true;
  fire('pause_backfill');
}

/**
 * Resumes the backfill 64 ms after the scrolling has been served, unless resumes are suppressed.
 * @param {unknown} size
 */
export function scheduleBackfillAfterScroll(size) {
  if (isBackfillResumeSuppressed()) return;
  pausedForScroll = false;
  scheduleDebouncedBackgroundThumbnails(AFTER_SCROLL_MS, isOnTimelineGrid, size);
}

/**
 * Resumes the timeline backfill now, on the timeline's grid only, and not while resumes are
 * suppressed or a scroll holds the backfill.
 * @param {string} [caller]
 */
export function kickTimelineBackfillNow(caller = 'kickTimelineBackfillNow') {
  if (!isOnTimelineGrid() || isBackfillResumeSuppressed() || pausedForScroll) return;
  cancelDebounce();
  fire('resume_timeline_backfill', { size: lastSize, caller });
}

/**
 * The first backfill run after a scan: 15,000 ms later, when `predicate` holds and resumes
 * are not suppressed. A later call replaces an earlier one still waiting.
 * @param {() => boolean} predicate
 * @param {unknown} size
 */
export function scheduleInitialBackgroundThumbnailsAfterScan(predicate, size) {
  lastSize = clampThumbSize(size);
  const s = lastSize;
  if (initialTimer !== null) clearTimeout(initialTimer);
  initialTimer = setTimeout(() => {
    initialTimer = null;
    if (!holds(predicate) || isBackfillResumeSuppressed()) return;
    fire('resume_timeline_backfill', { size: s, caller: 'scheduleInitialBackgroundThumbnailsAfterScan' });
  }, INITIAL_RUN_MS);
}

/**
 * Keeps the backfill from resuming for `ms` from now; an already later deadline stays.
 * @param {number} [ms]
 */
export function suppressBackfillResume(ms = 10_000) {
  const until = Date.now() + (Number.isFinite(Number(ms)) ? Number(ms) : 10_000);
  if (until > suppressUntil) suppressUntil = until;
}

export function isBackfillResumeSuppressed() {
  return Date.now() < suppressUntil;
}

/** @param {string} label */
async function logPipeline(label) {
  if (!storageIsOne('lumora_thumb_pipeline_debug')) return;
  const record = {
    label,
    lastSentMode,
    throttleActive,
    modeBeforeThrottle,
    noThumbPause: storageIsOne('lumora_fast_delete_no_thumb_pause'),
    backfillImmediate: storageIsOne('lumora_thumb_backfill_immediate'),
    pausedForScroll,
    kickPending,
    debounceTimer: debounceTimer !== null,
    initialTimer: initialTimer !== null,
    tab: appState.tab,
    screen: appState.screen?.type,
    stats: null,
  };
  try {
    record.stats = await invoke('get_thumbnail_pipeline_stats');
  } catch (err) {
    record.stats = { error: String(err) };
  }
  console.info('[thumb-pipeline]', record);
}

/** Holds the backfill back while the viewer deletes quickly. */
export function beginFastDeleteThumbnailThrottle() {
  if (storageIsOne('lumora_fast_delete_no_thumb_pause') || throttleActive) return;
  throttleActive = true;
  modeBeforeThrottle = lastSentMode;
  fire('pause_backfill');
  void logPipeline('fast-delete-begin');
}

/**
 * Ends the fast-delete throttle: resumes the native work with the mode of the screen in force
 * when the session ended, and on the timeline gets the backfill going again.
 * @param {string} [tab]
 * @param {{type?: string}} [screen]
 */
export function endFastDeleteThumbnailThrottle(tab = appState.tab, screen = appState.screen) {
  const remembered = modeBeforeThrottle;
  throttleActive = false;
  modeBeforeThrottle = null;
  forgetSentMode();
  fire('resume_backfill');
  fire('resume_thumbnail_work');
  let mode;
  if (tab === 'timeline') mode = 'idle';
  else if (screen?.type === 'nav' && remembered) mode = remembered;
  else mode = modeForScreen(tab, screen);
  setGenerationMode(mode);
  if (tab === 'timeline') {
    kickPending = true;
    if (screen?.type === 'nav' || storageIsOne('lumora_thumb_backfill_immediate')) {
      kickTimelineBackfillNow('endFastDeleteThumbnailThrottle-immediate');
    } else {
      scheduleDebouncedBackgroundThumbnails(0, isOnTimelineGrid, lastSize);
    }
  }
  void logPipeline('fast-delete-end');
}
