// Deferred deletes with undo. A delete takes the files out of the page's lists at once and
// sends them to the trash only when the undo window has passed; until then the toast's
// button (or Ctrl+Z in the viewer) puts everything back.
//
// A batch is pending from its scheduling until its timer fires or it is undone; either
// way it is "committed" exactly once. A delete_to_trash that fails when the batch commits
// puts that file back into the lists and says so. When the page goes away or the window
// closes, every pending batch is committed on the spot, so no delete is left behind undone;
// a page that is only hidden keeps its undo window.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { appState } from '../app/state.js';
import { getAllImages, restorePathsToAllImages, revertOptimisticTimelineRemoval } from '../app/image_store.js';
import { syncViewerImagesAfterRemoval } from '../app/navigation.js';
import { normalizePath, pathIdentityKey, showAppToast } from '../common/index.js';
import { suppressBackfillResume } from '../thumbs/index.js';
import { restoreTimelineThumbsAfterUndo } from './timeline/timeline.js';
import { timeline } from './timeline/groups.js';
import { applyTimelineImageRemovals } from './timeline/removals.js';
import { deferTimelineRemoval, isTimelineRemovalDeferring } from './timeline/fast_delete.js';
import { viewerFolderState } from './viewer/state.js';
import { queueViewerLoadImage } from './viewer/load.js';
import { showToast } from './viewer/toast.js';

export const DELETE_UNDO_WINDOW_MS = 5000;
/** How long an undo keeps the background backfill from resuming. */
const UNDO_BACKFILL_QUIET_MS = 12_000;
const TOAST_ID = 'delete-undo-toast';
const TOAST_STYLE =
  'position:fixed;bottom:24px;left:16px;z-index:10050;display:flex;flex-direction:row;align-items:center;' +
  'gap:12px;background:rgba(28,32,40,0.94);color:#eee;font-size:13px;padding:10px 14px;border-radius:10px;' +
  'box-shadow:0 8px 28px rgba(0,0,0,0.45);max-width:min(420px,92vw)';
const UNDO_BUTTON_STYLE =
  'background:#2d5a8e;color:#fff;border:none;border-radius:6px;padding:6px 12px;font-size:12px;cursor:pointer';

/**
 * @typedef {{path: string, name?: string, modified?: number, size?: number, timeline_sort_ts?: number}} ImageEntry
 * @typedef {{imagesBefore: string[], removedIndex: number}} ViewerUndo
 * @typedef {object} DeleteBatch
 * @property {number} id
 * @property {string[]} paths      slash form, in the order they go to the trash
 * @property {ImageEntry[]} entries copies, for putting them back
 * @property {ViewerUndo | null} viewer
 * @property {ReturnType<typeof setTimeout> | null} timer
 * @property {HTMLElement | null} toast
 * @property {boolean} committed
 * @property {string[]} unsent     paths whose delete_to_trash has not been sent yet
 * @property {Promise<void>[]} sends
 * @property {string[]} failed
 * @property {Promise<void> | null} done  set once the batch commits to the trash
 */

/** Pending batches in creation order. @type {DeleteBatch[]} */
const pending = [];
/** Batches whose delete_to_trash calls are on their way. @type {Set<DeleteBatch>} */
const committing = new Set();
/** Deletes asked for, to be scheduled on the next animation frame. @type {Set<() => void>} */
const queuedJobs = new Set();
let nextBatchId = 1;
/** @type {Set<(outcome: DeleteOutcome) => void>} */
const outcomeListeners = new Set();
let keyGuardsInstalled = false;
let pageExitHooksInstalled = false;

/**
 * What became of deleted files once their undo window is over: "trashed" for a file now in the
 * trash, "restored" for files an undo or a failed delete put back into the lists.
 * @typedef {{type: 'trashed' | 'restored', paths: string[]}} DeleteOutcome
 */

/**
 * Calls `fn` with every outcome, for screens that list files on their own (the album grid);
 * the returned function stops that.
 * @param {(outcome: DeleteOutcome) => void} fn
 */
export function subscribeDeleteOutcomes(fn) {
  if (typeof fn !== 'function') return () => {};
  outcomeListeners.add(fn);
  return () => {
    outcomeListeners.delete(fn);
  };
}

/** @param {DeleteOutcome} outcome */
function tellOutcome(outcome) {
  if (outcome.paths.length === 0) return;
  for (const fn of [...outcomeListeners]) {
    try {
      fn(outcome);
    } catch (err) {
      console.error('[deleteUndo] outcome listener failed:', err);
    }
  }
}

/** @param {DeleteBatch} batch */
function dropFromPending(batch) {
  const i = pending.indexOf(batch);
  if (i >= 0) pending.splice(i, 1);
}

/** @param {DeleteBatch} batch */
function removeToast(batch) {
  batch.toast?.remove();
  batch.toast = null;
}

/** @param {DeleteBatch} batch */
function showUndoToast(batch) {
  document.getElementById(TOAST_ID)?.remove();
  for (const other of pending) if (other !== batch) other.toast = null;
  const toast = document.createElement('div');
  toast.id = TOAST_ID;
  toast.setAttribute('role', 'status');
  toast.style.cssText = TOAST_STYLE;
  const text = document.createElement('span');
  const n = batch.paths.length;
  text.textContent = n === 1 ? t('toastDeletedUndoOne') : t('toastDeletedUndoMany', { n });
  const button = document.createElement('button');
  button.type = 'button';
  button.style.cssText = UNDO_BUTTON_STYLE;
  button.textContent = t('undo');
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    undoPendingTrashBatch(batch.id);
  });
  toast.append(text, button);
  document.body.appendChild(toast);
  batch.toast = toast;
}

/** The toast of a failed delete: the viewer's own while the viewer is open. */
function showDeleteFailedToast() {
  if (document.getElementById('viewer-overlay')) showToast(t('toastDeleteFailed'));
  else showAppToast(t('toastDeleteFailed'));
}

/**
 * Puts the files back into the page's lists whose delete was undone or failed.
 * @param {string[]} paths
 * @param {ImageEntry[]} entries
 */
function putBackIntoLists(paths, entries) {
  restorePathsToAllImages(entries);
  for (const path of paths) revertOptimisticTimelineRemoval(path);
}

/**
 * A file now in the trash that a redraw of the timeline brought back (the native list still
 * held it during the undo window) leaves the timeline again.
 * @param {string} path
 */
function dropFromTimelineIfListed(path) {
  const key = pathIdentityKey(path);
  if (!timeline.flat.some((p) => pathIdentityKey(p) === key)) return;
  if (isTimelineRemovalDeferring()) deferTimelineRemoval(path);
  else applyTimelineImageRemovals([path]);
}

/** @param {DeleteBatch} batch @param {string} path */
function sendToTrash(batch, path) {
  const sent = invoke('delete_to_trash', { path }).then(
    () => {
      dropFromTimelineIfListed(path);
      tellOutcome({ type: 'trashed', paths: [path] });
    },
    (err) => {
      console.warn('[deleteUndo] delete_to_trash failed:', path, err);
      batch.failed.push(path);
    },
  );
  batch.sends.push(sent);
  return sent;
}

/** Sends every path of a committing batch that is still waiting for its turn. @param {DeleteBatch} batch */
function rushBatch(batch) {
  while (batch.unsent.length > 0) void sendToTrash(batch, /** @type {string} */ (batch.unsent.shift()));
}

/** The files of a batch whose delete failed come back, with one toast for the batch. @param {DeleteBatch} batch */
function restoreFailedDeletes(batch) {
  const failedKeys = new Set(batch.failed.map((p) => pathIdentityKey(p)));
  const paths = batch.paths.filter((p) => failedKeys.has(pathIdentityKey(p)));
  const entries = batch.entries.filter((e) => failedKeys.has(pathIdentityKey(e?.path)));
  try {
    putBackIntoLists(paths, entries);
    if (appState.tab === 'timeline') restoreTimelineThumbsAfterUndo(paths);
  } catch (err) {
    console.error('[deleteUndo] restoring after a failed delete failed:', err);
  }
  tellOutcome({ type: 'restored', paths });
  showDeleteFailedToast();
}

/** @param {DeleteBatch} batch */
async function runCommit(batch) {
  // One path after the other; a rush (the page is going away) sends the rest at once.
  while (batch.unsent.length > 0) await sendToTrash(batch, /** @type {string} */ (batch.unsent.shift()));
  await Promise.all(batch.sends);
  committing.delete(batch);
  if (batch.failed.length > 0) restoreFailedDeletes(batch);
}

/** The undo window of `batch` has closed: its files go to the trash. @param {DeleteBatch} batch */
function commitBatch(batch) {
  if (batch.committed) return batch.done ?? Promise.resolve();
  batch.committed = true;
  if (batch.timer !== null) clearTimeout(batch.timer);
  batch.timer = null;
  removeToast(batch);
  dropFromPending(batch);
  committing.add(batch);
  batch.done = runCommit(batch);
  return batch.done;
}

/**
 * Takes files out of reach for the undo window, then sends them to the trash.
 * @param {{paths: unknown[], entries?: ImageEntry[], viewer?: ViewerUndo}} job
 * @returns {number} the batch id, 0 when there was nothing to delete
 */
export function scheduleDeferredTrashDelete(job) {
  const paths = (Array.isArray(job?.paths) ? job.paths : []).map((p) => normalizePath(p)).filter((p) => p !== '');
  if (paths.length === 0) return 0;
  const entries = Array.isArray(job.entries) ? job.entries.filter((e) => e && typeof e === 'object').map((e) => ({ ...e })) : [];
  const viewer = job.viewer && Array.isArray(job.viewer.imagesBefore)
    ? { imagesBefore: [...job.viewer.imagesBefore], removedIndex: Math.max(0, Math.trunc(Number(job.viewer.removedIndex) || 0)) }
    : null;
  /** @type {DeleteBatch} */
  const batch = {
    id: nextBatchId++,
    paths,
    entries,
    viewer,
    timer: null,
    toast: null,
    committed: false,
    unsent: [...paths],
    sends: [],
    failed: [],
    done: null,
  };
  batch.timer = setTimeout(() => {
    batch.timer = null;
    void commitBatch(batch);
  }, DELETE_UNDO_WINDOW_MS);
  pending.push(batch);
  showUndoToast(batch);
  return batch.id;
}

/**
 * Schedules the delete on the next animation frame (so the viewer's next item is queued
 * first); a page that goes away before that frame still gets it scheduled and committed.
 * @param {{paths: unknown[], entries?: ImageEntry[], viewer?: ViewerUndo}} job
 */
export function scheduleDeferredTrashDeleteNextFrame(job) {
  const run = () => {
    if (!queuedJobs.delete(run)) return;
    scheduleDeferredTrashDelete(job);
  };
  queuedJobs.add(run);
  requestAnimationFrame(run);
}

/** @param {string[]} imagesBefore @param {number} removedIndex @param {string[]} paths */
function restoreViewerList(imagesBefore, removedIndex, paths) {
  const list = [...imagesBefore];
  const r = Math.min(removedIndex, list.length);
  const listed = new Set(list.map((p) => pathIdentityKey(p)));
  const missing = paths.filter((p) => !listed.has(pathIdentityKey(p)));
  list.splice(r, 0, ...missing);
  if (list.length === 0) return;
  const index = Math.min(r, list.length - 1);
  viewerFolderState.images = list;
  viewerFolderState.index = index;
  syncViewerImagesAfterRemoval([...list], index);
  queueViewerLoadImage(index);
}

/**
 * Undoes the pending batch `id`, or the newest pending batch without one.
 * @param {number} [id]
 * @returns {boolean} true when a batch was undone
 */
export function undoPendingTrashBatch(id) {
  const batch = id === undefined || id === null ? pending.at(-1) : pending.find((b) => b.id === id);
  if (!batch || batch.committed) return false;
  if (batch.timer !== null) clearTimeout(batch.timer);
  batch.timer = null;
  batch.committed = true;
  removeToast(batch);
  dropFromPending(batch);
  suppressBackfillResume(UNDO_BACKFILL_QUIET_MS);
  putBackIntoLists(batch.paths, batch.entries);
  if (batch.viewer && appState.screen.type === 'viewer') {
    restoreViewerList(batch.viewer.imagesBefore, batch.viewer.removedIndex, batch.paths);
  }
  if (appState.tab === 'timeline') restoreTimelineThumbsAfterUndo(batch.paths);
  tellOutcome({ type: 'restored', paths: [...batch.paths] });
  return true;
}

/** Undoes the newest pending batch. */
export function undoLastPendingTrashDelete() {
  return undoPendingTrashBatch();
}

/**
 * Commits every pending batch now: timers cancelled, toast gone, every delete_to_trash sent
 * at once. Resolves when all of them (and those of batches already committing) answered.
 * @returns {Promise<void>}
 */
export async function commitAllPendingTrashDeletes() {
  for (const run of [...queuedJobs]) run();
  // Oldest first: the batches already on their way, then the pending ones in creation order.
  for (const batch of committing) rushBatch(batch);
  for (const batch of [...pending]) {
    void commitBatch(batch);
    rushBatch(batch);
  }
  await Promise.all([...committing].map((b) => b.done));
}

/**
 * A copy of the page's image-list entry of `path`, or null.
 * @param {unknown} path
 * @returns {ImageEntry | null}
 */
export function copyImageEntryForUndo(path) {
  const key = pathIdentityKey(path);
  if (!key) return null;
  const entry = getAllImages().find((e) => e && typeof e === 'object' && pathIdentityKey(e.path) === key);
  return entry ? { ...entry } : null;
}

/** True while a text field (input, text area, select or editable element) has the focus. */
export function isKeyboardShortcutTargetIgnored() {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable;
}

/** @param {KeyboardEvent} event */
function guardKey(event) {
  if (document.getElementById('viewer-overlay')) return;
  if (isKeyboardShortcutTargetIgnored()) return;
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key !== 'f' && event.key !== 'F' && event.code !== 'KeyF') return;
  // Outside the viewer the favorite key does nothing at all.
  event.preventDefault();
  event.stopImmediatePropagation();
}

/**
 * Pending deletes are committed when the page goes away (the window's close asks the page
 * first, see the start-up's before-close hook). A hidden page (a minimised window, another
 * workspace) keeps the undo window's time.
 */
function installPageExitHooks() {
  if (pageExitHooksInstalled) return;
  pageExitHooksInstalled = true;
  window.addEventListener('pagehide', () => {
    void commitAllPendingTrashDeletes();
  });
}

/** The page-wide key guard and the page-exit commit; installed once at start-up. */
export function installAppKeyboardGuards() {
  installPageExitHooks();
  if (keyGuardsInstalled) return;
  keyGuardsInstalled = true;
  document.addEventListener('keydown', guardKey, true);
}
