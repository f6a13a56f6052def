// Cells that ended without a picture. A failure answer, a recent failure's refusal among them,
// is final for a grid cell: it shows "?" and asks no more. The file itself changing gives it
// one new chance: the book keeps the size, time and sort time each such file had in the library
// list when its cell ended, and a list read again that shows the file otherwise (the watcher
// dates a file written anew by its new capture date) sends the forced refresh of its thumbnail,
// which every grid answers with one new load. The program's own forced refresh of a path
// reaches the grids the same way.
import { getAllImages } from '../app/image_store.js';
import { normalizePath, pathIdentityKey } from '../common/paths.js';

/** Identity key → the path and the file's stamp when its cell ended. @type {Map<string, {path: string, stamp: string}>} */
const ended = new Map();

/** The list the index was made of, and its length then. */
let indexedList = /** @type {unknown[] | null} */ (null);
let indexedLength = -1;
/** Identity key → stamp of every listed file. @type {Map<string, string>} */
let index = new Map();

/** @param {any} entry */
const stampOfEntry = (entry) => `${Number(entry?.size)}:${Number(entry?.modified)}:${Number(entry?.timeline_sort_ts)}`;

/** The stamps of the library list as it is now. */
function currentStamps() {
  const list = getAllImages();
  if (list !== indexedList || list.length !== indexedLength) {
    index = new Map();
    for (const entry of list) {
      if (entry && typeof entry.path === 'string') index.set(pathIdentityKey(entry.path), stampOfEntry(entry));
    }
    indexedList = list;
    indexedLength = list.length;
  }
  return index;
}

/**
 * The cell of `path` ended without a picture: remembered with the file's stamp, so that a
 * later change of the file reopens it.
 * @param {unknown} path
 */
export function noteThumbEnded(path) {
  const p = normalizePath(path);
  if (!p) return;
  const key = pathIdentityKey(p);
  ended.set(key, { path: p, stamp: currentStamps().get(key) ?? '' });
}

/**
 * After the library list was read again: each ended file listed with another stamp than it had
 * gets the forced refresh of its thumbnail (one new load in every grid that shows it) and is
 * forgotten until its cell ends again. Returns those paths.
 * @returns {string[]}
 */
export function reopenChangedEndedThumbs() {
  if (ended.size === 0) return [];
  const stamps = currentStamps();
  const reopened = [];
  for (const [key, { path, stamp }] of ended) {
    const now = stamps.get(key);
    if (now === undefined || now === stamp) continue;
    ended.delete(key);
    reopened.push(path);
  }
  const ts = Date.now();
  for (const path of reopened) window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path, ts } }));
  return reopened;
}
