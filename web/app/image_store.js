// The front end's copy of the library list and the edits made to it before the native side
// confirms them (optimistic deletes, undo), plus the shell's two extension filters (the one of
// "open-files" is the library's own table, read from the native side).
//
// `allImages` is replaced whole after a scan, after hydration and after a resync that
// found a change; removals put a new list in its place, while a restore changes the
// current list in place. Every path is compared by its identity key.
//
// The store knows no screen: it announces its changes to subscribers (the timeline follows
// them), in the order they happen.
import { invoke } from '../shell/index.js';
import { normalizePath, pathIdentityKey, uniqueNormalizedPaths } from '../common/index.js';
import { deletePerfEnd, deletePerfStart } from '../common/delete_perf.js';

/**
 * @typedef {{path: string, name: string, modified: number, size: number, timeline_sort_ts?: number}} ImageEntry
 */

/**
 * A change of the list, as announced to subscribers:
 * - "gone": the native side reported `paths` gone, and the page had not removed them itself;
 * - "resynced": the list was read again; `gone` were listed before and are not now, and
 *   `replaced` tells whether the list was taken (false when it equals the page's, entry for entry);
 * - "removed-in-viewer": the viewer deleted `path`, its undo window still open;
 * - "removed": a grid deleted `paths` (its bulk bar, its menu), their undo window still open;
 * - "removal-undone": the delete of `path` was undone (or failed), the file is back.
 * @typedef {{type: 'gone', paths: string[]}
 *   | {type: 'resynced', gone: string[], replaced: boolean}
 *   | {type: 'removed-in-viewer', path: string}
 *   | {type: 'removed', paths: string[]}
 *   | {type: 'removal-undone', path: string}} ImageStoreChange
 */

/** @type {Set<(change: ImageStoreChange) => void | Promise<void>>} */
const subscribers = new Set();

/**
 * Calls `fn` with every change of the list; the returned function stops that. A subscriber
 * that returns a promise is awaited where the store awaits the change (a resync).
 * @param {(change: ImageStoreChange) => void | Promise<void>} fn
 * @returns {() => void}
 */
export function subscribeImageStore(fn) {
  if (typeof fn !== 'function') return () => {};
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

/**
 * Tells every subscriber, in the order they subscribed. A subscriber's error reaches the
 * store's caller, as a call of its own would.
 * @param {ImageStoreChange} change
 */
function announce(change) {
  noteChange();
  const pending = [];
  for (const fn of [...subscribers]) {
    const result = fn(change);
    if (result instanceof Promise) pending.push(result);
  }
  return Promise.all(pending);
}

/**
 * The extensions accepted from "open-files": the library's own table (get_media_extensions),
 * read once; a failed read is tried again at the next call.
 * @type {Promise<Set<string>> | null}
 */
let openableLoad = null;

/** @returns {Promise<Set<string>>} the lower-case media extensions of the library */
export function loadOpenableExtensions() {
  openableLoad ??= invoke('get_media_extensions').then(
    (list) => new Set(Array.isArray(list) ? list.map((e) => String(e).toLowerCase()) : []),
    (err) => {
      openableLoad = null;
      throw err;
    },
  );
  return openableLoad;
}

/** The still images offered to the similar-image search (again no "tif"). */
const stillImagePattern = /\.(jpg|jpeg|png|webp|bmp|tiff|heic|heif|avif|svg|gif)$/i;

/** The quiet time after the last images_updated before the list is read again. */
export const resyncDebounceMs = 64;

/** @type {ImageEntry[]} */
let allImages = [];
/**
 * Raised by every change of the files other than a replacement of the whole list: files gone,
 * deleted, restored, a re-read, an images_updated on its way. A read of anything derived from
 * the list (the day groups) asked for before a change no longer stands for the files of now.
 */
let changeCount = 0;
const noteChange = () => {
  changeCount += 1;
};

/** The count of changes of the files so far, other than replacements of the whole list. */
export function imageListChangeCount() {
  return changeCount;
}
let scanComplete = false;
/** Paths the front end removed before the native side confirmed it. @type {Set<string>} */
const pendingRemovalKeys = new Set();
/**
 * True while `path` was removed by the page and the native side has not confirmed it: a
 * re-read of the list or of the timeline's days leaves such files out.
 * @param {unknown} path
 */
export function isPendingRemovalPath(path) {
  return pendingRemovalKeys.size > 0 && pendingRemovalKeys.has(pathIdentityKey(path));
}

/**
 * The native list without the files waiting out their undo window, which the native side
 * still lists until their move to the trash.
 * @param {ImageEntry[]} list
 */
function withoutPendingRemovals(list) {
  return pendingRemovalKeys.size > 0 ? list.filter((entry) => !pendingRemovalKeys.has(entryKey(entry))) : list;
}

/** @type {ReturnType<typeof setTimeout> | null} */
let resyncTimer = null;
let resyncWanted = false;
let resyncRunning = false;

/** The current list; a later replacement or removal puts a new list in its place. */
export function getAllImages() {
  return allImages;
}

/** Whether a re-read of the list is running, waiting out its debounce, or due to follow one. */
export function isImageListResyncBusy() {
  return resyncRunning || resyncWanted || resyncTimer !== null;
}

/** True once the first scan_complete has replaced the list. */
export function isScanComplete() {
  return scanComplete;
}

/** @param {unknown} entry */
const entryKey = (entry) => pathIdentityKey(entry && typeof entry === 'object' ? entry.path : '');

/** The fields that tell one listed file from another, and its place in the order. */
const ENTRY_FIELDS = ['path', 'name', 'modified', 'size', 'timeline_sort_ts'];

/**
 * True when `a` and `b` list the same files, in the same order, with the same times and sizes.
 * @param {ImageEntry[]} a
 * @param {ImageEntry[]} b
 */
function sameList(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (!x || !y || typeof x !== 'object' || typeof y !== 'object') return false;
    for (const field of ENTRY_FIELDS) if (x[field] !== y[field]) return false;
  }
  return true;
}

/** @param {string[]} paths */
function removePathsFromAllImages(paths) {
  if (paths.length === 0) return;
  noteChange();
  const keys = new Set(paths.map((p) => pathIdentityKey(p)));
  allImages = allImages.filter((entry) => !keys.has(entryKey(entry)));
}

/** @param {unknown} reply */
const asList = (reply) => (Array.isArray(reply) ? reply : []);

/**
 * Replaces the list with the native one after scan_complete. False when the read failed
 * (the store is then left as it was).
 * @returns {Promise<boolean>}
 */
export async function replaceAllImagesAfterScan() {
  let reply;
  try {
    reply = await invoke('get_all_images');
  } catch {
    return false;
  }
  allImages = withoutPendingRemovals(asList(reply));
  scanComplete = true;
  return true;
}

/**
 * Replaces the list with the native one after timeline_hydrated; `scanComplete` stays.
 * @returns {Promise<boolean>}
 */
export async function replaceAllImagesAfterHydrate() {
  deletePerfStart('hydrate');
  try {
    const reply = await invoke('get_all_images');
    allImages = withoutPendingRemovals(asList(reply));
    return true;
  } catch {
    return false;
  } finally {
    deletePerfEnd('hydrate');
  }
}

/**
 * Files the native side reports as gone: dropped from the list, and announced unless the
 * front end had already removed them itself.
 * @param {unknown} paths
 */
export function applyRemovedPaths(paths) {
  const unique = uniqueNormalizedPaths(paths);
  if (unique.length === 0) return;
  removePathsFromAllImages(unique);
  const collected = [];
  for (const path of unique) {
    const key = pathIdentityKey(path);
    if (pendingRemovalKeys.has(key)) pendingRemovalKeys.delete(key);
    else collected.push(path);
  }
  if (collected.length > 0) announce({ type: 'gone', paths: collected });
}

async function resyncAllImages() {
  deletePerfStart('get_all_images');
  let reply;
  try {
    reply = asList(await invoke('get_all_images'));
  } finally {
    deletePerfEnd('get_all_images');
  }
  reply = withoutPendingRemovals(reply);
  if (sameList(allImages, reply)) {
    // Entry for entry what the page holds: the list is not touched, and nothing is gone.
    await announce({ type: 'resynced', gone: [], replaced: false });
    return;
  }
  const replyKeys = new Set(reply.map(entryKey));
  const gone = uniqueNormalizedPaths(
    allImages.filter((entry) => !replyKeys.has(entryKey(entry))).map((entry) => entry.path),
  );
  allImages = reply;
  await announce({ type: 'resynced', gone, replaced: true });
}

async function runImageListResync() {
  if (resyncRunning || !resyncWanted) return;
  resyncWanted = false;
  resyncRunning = true;
  try {
    await resyncAllImages();
  } catch (err) {
    console.error('[main] images_updated full resync failed:', err);
  } finally {
    resyncRunning = false;
  }
  // Requests during the run fold into one follow-up run.
  if (resyncWanted) await runImageListResync();
}

/** Asks for a full re-read of the list, 64 ms after the last such request. */
export function scheduleImageListResync() {
  resyncWanted = true;
  if (resyncTimer !== null) clearTimeout(resyncTimer);
  resyncTimer = setTimeout(() => {
    resyncTimer = null;
    void runImageListResync();
  }, resyncDebounceMs);
}

/**
 * images_updated: named removals are applied at once; no list, or an empty or malformed
 * one, asks for a debounced full re-read.
 * @param {unknown} payload
 */
export function handleImagesUpdated(payload) {
  noteChange();
  const removed = payload && typeof payload === 'object' ? payload.removed_paths : undefined;
  if (Array.isArray(removed) && removed.length > 0) applyRemovedPaths(removed);
  else scheduleImageListResync();
}

/**
 * One file deleted from the viewer: gone from the list at once, and announced.
 * @param {unknown} path
 */
export function applyViewerOptimisticRemovalToCaches(path) {
  const p = normalizePath(path);
  if (!p) return;
  removePathsFromAllImages([p]);
  pendingRemovalKeys.add(pathIdentityKey(p));
  announce({ type: 'removed-in-viewer', path: p });
}

/**
 * Forgets one optimistic removal (its delete was undone).
 * @param {unknown} path
 */
export function revertOptimisticTimelineRemoval(path) {
  const p = normalizePath(path);
  if (!p) return;
  pendingRemovalKeys.delete(pathIdentityKey(p));
  announce({ type: 'removal-undone', path: p });
}

/** @param {ImageEntry} entry */
function sortTime(entry) {
  const ts = entry.timeline_sort_ts;
  const value = ts !== undefined && ts !== null ? Number(ts) : Number(entry.modified);
  return Number.isFinite(value) ? value : 0;
}

/**
 * Puts entries back after an undo: each missing one appended once as a copy, then the list
 * sorted newest first (equal times keep their order).
 * @param {unknown} entries
 */
export function restorePathsToAllImages(entries) {
  if (!Array.isArray(entries) || entries.length === 0) return;
  noteChange();
  const keys = new Set(allImages.map(entryKey));
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const key = entryKey(entry);
    if (!key || keys.has(key)) continue;
    keys.add(key);
    allImages.push({ ...entry });
  }
  allImages.sort((a, b) => sortTime(b) - sortTime(a));
}

/**
 * Takes `paths` (normalised, one per identity key) out of the list as deleted by the page:
 * until the native side confirms, a re-read leaves them out. Returns copies of the entries
 * that were listed, in the order of `paths`, for an undo to put back. Announced as "removed"
 * for the screens that list files of their own (the favorites).
 * @param {string[]} paths
 * @returns {ImageEntry[]}
 */
export function removeImagesPendingTrash(paths) {
  const byKey = new Map(allImages.map((entry) => [entryKey(entry), entry]));
  const entries = [];
  for (const path of paths) {
    const entry = byKey.get(pathIdentityKey(path));
    if (entry) entries.push({ ...entry });
  }
  removePathsFromAllImages(paths);
  for (const path of paths) pendingRemovalKeys.add(pathIdentityKey(path));
  if (paths.length > 0) announce({ type: 'removed', paths: [...paths] });
  return entries;
}

/**
 * A file the program opens when handed it: an extension of `extensions` (the library's table,
 * `loadOpenableExtensions`) in any letter case.
 * @param {unknown} path
 * @param {Set<string>} extensions
 */
export function isOpenableMediaPath(path, extensions) {
  const text = String(path ?? '').replaceAll('\\', '/');
  const name = text.slice(text.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1) return false;
  return extensions.has(name.slice(dot + 1).toLowerCase());
}

/**
 * The still images among `paths`, normalised, one per identity key, in order.
 * @param {unknown} paths
 * @returns {string[]}
 */
export function stillImagePaths(paths) {
  if (!Array.isArray(paths)) return [];
  return uniqueNormalizedPaths(paths.filter((p) => stillImagePattern.test(normalizePath(p))));
}
