// The timeline's cells by identity key, rebuilt from the document after every redraw.
import { pathIdentityKey } from '../../common/index.js';

/** @type {Map<string, HTMLElement>} */
const cellsByKey = new Map();

/** Reads every cell of `timeline-body` into the index. */
export function rebuildCellIndex() {
  cellsByKey.clear();
  const body = document.getElementById('timeline-body');
  if (!body) return;
  for (const cell of body.querySelectorAll('.img-thumb-wrap[data-path]')) {
    const key = pathIdentityKey(cell.getAttribute('data-path'));
    if (key && !cellsByKey.has(key)) cellsByKey.set(key, /** @type {HTMLElement} */ (cell));
  }
}

/**
 * Adds the cells of days appended behind the indexed ones (`root` holds them), as a rebuild
 * would: the first cell of a key in document order wins, and one whose indexed cell has left the
 * document takes its place.
 * @param {ParentNode} root
 */
export function indexAppendedCells(root) {
  for (const cell of root.querySelectorAll('.img-thumb-wrap[data-path]')) {
    const key = pathIdentityKey(cell.getAttribute('data-path'));
    if (!key) continue;
    const indexed = cellsByKey.get(key);
    if (indexed?.isConnected) continue;
    if (indexed) cellsByKey.delete(key);
    cellsByKey.set(key, /** @type {HTMLElement} */ (cell));
  }
}

/** The cell of `path`, or null; a cell no longer in the document leaves the index. @param {string} path */
export function lookupCell(path) {
  const key = pathIdentityKey(path);
  const cell = cellsByKey.get(key);
  if (!cell) return null;
  if (!cell.isConnected) {
    cellsByKey.delete(key);
    return null;
  }
  return cell;
}

/** @param {string} path */
export function forgetCell(path) {
  cellsByKey.delete(pathIdentityKey(path));
}

/** The indexed cells still in the document. */
export function timelineCells() {
  const out = [];
  for (const [key, cell] of cellsByKey) {
    if (cell.isConnected) out.push(cell);
    else cellsByKey.delete(key);
  }
  return out;
}
