// The timeline behind the viewer's fast-delete mode: frozen while the user deletes, its
// removals held back (in the deferring freeze modes) and applied when the session ends.
import { appState } from '../../app/state.js';
import { normalizePath, pathIdentityKey } from '../../common/index.js';
import {
  forceViewportThumbnailPromotion,
  primeViewportThumbnailsIfNeeded,
  reconcileStuckTimelineThumbs,
  setTimelineFastDeleteIoSuppressed,
} from '../../thumbs/timeline_cells.js';
import { beginFastDeleteThumbnailThrottle, endFastDeleteThumbnailThrottle } from '../../thumbs/generation.js';
import { resetUrgentQueue } from '../../thumbs/urgent_queue.js';
import { rebuildCellIndex } from './cell_index.js';
import { applyTimelineImageRemovals, flushTimelineRemovals } from './removals.js';

const FROZEN_CLASS = 'screen--timeline-frozen';
const FROZEN_DISPLAY_CLASS = 'screen--timeline-frozen-display';
const KNOWN_MODES = new Set(['none', 'visibility', 'display', 'suspend-dom', 'auto']);

const session = {
  active: false,
  /** Slash-form paths whose removal waits for the end. @type {string[]} */
  deferred: [],
};

/** The freeze mode of the storage switch; anything unknown counts as "auto". */
export function timelineFreezeMode() {
  let value = '';
  try {
    value = globalThis.localStorage?.getItem('lumora_timeline_freeze_mode') ?? '';
  } catch {
    value = '';
  }
  return KNOWN_MODES.has(value) ? value : 'auto';
}

const modeDefers = (mode) => mode === 'auto' || mode === 'suspend-dom';

/** True while a session runs whose freeze mode holds removals back. */
export function isTimelineRemovalDeferring() {
  return session.active && modeDefers(timelineFreezeMode());
}

export function isTimelineFastDeleteActive() {
  return session.active;
}

/** Freezes the timeline behind the viewer; a second call while active does nothing. */
export function beginTimelineFastDeleteSession() {
  if (session.active) return;
  session.active = true;
  session.deferred = [];
  setTimelineFastDeleteIoSuppressed(true);
  const mode = timelineFreezeMode();
  const cls = mode === 'display' ? FROZEN_DISPLAY_CLASS : mode === 'visibility' || mode === 'auto' ? FROZEN_CLASS : '';
  const screenEl = document.getElementById('screen');
  if (screenEl && cls) {
    screenEl.classList.add(cls);
    screenEl.inert = true;
  }
  beginFastDeleteThumbnailThrottle();
}

/**
 * Removes the path's cell (on the next frame), or holds it for the session's end.
 * @param {string} path
 */
export function deferTimelineRemoval(path) {
  const p = normalizePath(path);
  if (!p) return;
  if (isTimelineRemovalDeferring()) session.deferred.push(p);
  else applyTimelineImageRemovals([p]);
}

/** An undone delete: the path no longer waits for removal. @param {string} path */
export function cancelDeferredTimelineRemoval(path) {
  const key = pathIdentityKey(path);
  session.deferred = session.deferred.filter((p) => pathIdentityKey(p) !== key);
}

function endNow() {
  session.active = false;
  setTimelineFastDeleteIoSuppressed(false);
  const screenEl = document.getElementById('screen');
  if (screenEl) {
    screenEl.classList.remove(FROZEN_CLASS, FROZEN_DISPLAY_CLASS);
    screenEl.inert = false;
  }
  resetUrgentQueue();
  const seen = new Set();
  const unique = [];
  for (const p of session.deferred) {
    const key = pathIdentityKey(p);
    if (seen.has(key)) continue;
    seen.add(key);
    unique.push(p);
  }
  session.deferred = [];
  if (unique.length > 0) {
    applyTimelineImageRemovals(unique);
    // Applied now, so the promotion below sees the grid as it will stay.
    flushTimelineRemovals();
  }
  endFastDeleteThumbnailThrottle(appState.tab, appState.screen);
  rebuildCellIndex();
  forceViewportThumbnailPromotion('fast-delete-end');
  const reset = reconcileStuckTimelineThumbs('fast-delete-end');
  if (reset > 0) console.info('[timeline] fast-delete-end: reset stuck cells', reset);
  requestAnimationFrame(() => primeViewportThumbnailsIfNeeded());
}

/**
 * Unfreezes the timeline and applies the held removals. The end runs in one go on the
 * script thread and marks the session inactive first, so a second call finds nothing to end.
 */
export async function endTimelineFastDeleteSession() {
  if (!session.active) return;
  try {
    endNow();
  } catch (err) {
    console.error('[timeline] endTimelineFastDeleteSession failed:', err);
  }
}
