// Clicks on timeline cells: the selection (Ctrl and Shift across days), the bulk bar, the
// right-click menu's hooks, the slideshow selection and opening the viewer.
import { t } from '../../i18n/index.js';
import { appState } from '../../app/state.js';
import { navigate } from '../../app/navigation.js';
import { updateSsBadge } from '../../app/bottom_nav.js';
import { normalizePath, parentDirectory, pathIdentityKey, setPathContextMenuHandlers } from '../../common/index.js';
import { updateBulkSelectBar } from '../../common/bulk_bar.js';
import { timeline } from './groups.js';
import { timelineCells } from './cell_index.js';

/** Selected paths by identity key. @type {Map<string, string>} */
const selected = new Map();
/** Index into the flat list that a Shift click extends from; -1 = none. */
let anchorIndex = -1;
/** Identity key of the anchor's path, so the anchor follows its path across redraws. */
let anchorKey = '';
let slideshowSelecting = false;

/** Where the viewer was opened from: scroll offset and path. */
export const returnPoint = { scrollTop: 0, path: '' };

const onTimelineGrid = () => appState.tab === 'timeline' && appState.screen.type === 'nav';

/**
 * What the bulk bar's delete button runs on the selection. The bulk delete (bulk_delete.js)
 * sets it, as that module builds on this one.
 * @type {(paths: string[]) => Promise<unknown>}
 */
let bulkDelete = async () => false;

/** @param {(paths: string[]) => Promise<unknown>} fn */
export function setTimelineBulkDelete(fn) {
  bulkDelete = fn;
}

/** @param {string} path */
function indexInFlat(path) {
  const key = pathIdentityKey(path);
  return timeline.flat.findIndex((p) => pathIdentityKey(p) === key);
}

/** The selected paths, in the order they were selected. */
export function getTimelineSelectedPaths() {
  return [...selected.values()];
}

export function isSlideshowSelecting() {
  return slideshowSelecting;
}

/** @param {string} path */
export function isPathSelected(path) {
  return selected.has(pathIdentityKey(path));
}

/** Puts the `selected` class on exactly the cells of selected paths. */
export function syncSelectedClasses() {
  for (const cell of timelineCells()) {
    const path = cell.getAttribute('data-path') ?? '';
    cell.classList.toggle('selected', selected.has(pathIdentityKey(path)));
  }
}

/**
 * Deletes with undo: the given paths, or the selection for an empty list.
 * @param {string[]} paths
 */
async function deleteTimelinePaths(paths) {
  await bulkDelete(paths);
}

const BULK_BAR_IDS = { bar: 'tl-bulk-select-bar', del: 'btnTlBulkDelete', clear: 'btnTlBulkClear' };
const bulkBarActions = {
  onDelete: () => void deleteTimelinePaths([]),
  onClear: () => clearTimelineBulkSelection(),
};

/** Shows the bulk bar while something is selected on the timeline grid outside slideshow selection. */
export function updateBulkBar() {
  const visible = selected.size > 0 && !slideshowSelecting && onTimelineGrid();
  updateBulkSelectBar(BULK_BAR_IDS, bulkBarActions, selected.size, visible);
}

function selectionChanged() {
  syncSelectedClasses();
  updateBulkBar();
}

/** Empties the selection and the anchor. */
export function clearTimelineBulkSelection() {
  selected.clear();
  anchorIndex = -1;
  anchorKey = '';
  selectionChanged();
}

/**
 * After the groups were replaced: slideshow selection ends; otherwise paths no longer
 * listed leave the selection, and the anchor moves with its path (or goes with it).
 */
export function reconcileSelection() {
  if (slideshowSelecting) {
    endSlideshowSelection();
    return;
  }
  // Nothing selected and no anchor: nothing to check, at any size of library.
  if (selected.size === 0 && !anchorKey) return;
  const listed = new Set(timeline.flat.map((p) => pathIdentityKey(p)));
  for (const key of [...selected.keys()]) if (!listed.has(key)) selected.delete(key);
  if (anchorKey) {
    anchorIndex = listed.has(anchorKey) ? timeline.flat.findIndex((p) => pathIdentityKey(p) === anchorKey) : -1;
    if (anchorIndex < 0) anchorKey = '';
  }
}

/** Paths that left the timeline leave the selection too. @param {Set<string>} keys */
export function forgetSelectedKeys(keys) {
  let changed = false;
  for (const key of keys) changed = selected.delete(key) || changed;
  if (anchorKey && keys.has(anchorKey)) {
    anchorKey = '';
    anchorIndex = -1;
  } else if (anchorKey) {
    anchorIndex = timeline.flat.findIndex((p) => pathIdentityKey(p) === anchorKey);
  }
  if (changed) selectionChanged();
}

/**
 * Ctrl: toggles the path and makes it the anchor. Returns the new state, or null when the
 * path is not listed.
 * @param {string} path
 */
function toggleAt(path) {
  const index = indexInFlat(path);
  if (index < 0) return null;
  const p = timeline.flat[index];
  const key = pathIdentityKey(p);
  const now = !selected.has(key);
  if (now) selected.set(key, p);
  else selected.delete(key);
  anchorIndex = index;
  anchorKey = key;
  selectionChanged();
  return now;
}

/** Shift: adds the range from the anchor (or this cell) to this cell; the anchor stays. @param {string} path */
function extendTo(path) {
  const index = indexInFlat(path);
  if (index < 0) return;
  const from = anchorIndex >= 0 ? anchorIndex : index;
  const lo = Math.min(from, index);
  const hi = Math.max(from, index);
  for (let i = lo; i <= hi; i++) {
    const p = timeline.flat[i];
    selected.set(pathIdentityKey(p), p);
  }
  selectionChanged();
}

/** Opens the viewer on `path` with the whole flat list. @param {string} path */
export async function openViewerAt(path) {
  const p = normalizePath(path);
  const index = timeline.flat.findIndex((q) => normalizePath(q) === p);
  if (index < 0) {
    console.warn('[timeline] viewer open: path not in allPaths', p);
    return;
  }
  returnPoint.scrollTop = document.getElementById('screen')?.scrollTop ?? 0;
  returnPoint.path = p;
  await navigate({ type: 'viewer', images: [...timeline.flat], index, path: p, browseRoot: parentDirectory(p) });
}

/** @param {number} n */
async function setSsBadge(n) {
  // After the code that changed the selection has redrawn the button the badge sits on.
  await null;
  updateSsBadge(n);
}

function updateSlideshowLabel() {
  const label = document.getElementById('ss-select-label');
  if (!label) return;
  label.textContent = selected.size > 0 ? t('selectedCount', { n: selected.size }) : t('tapToSelectImages');
}

/** @param {MouseEvent} event @param {HTMLElement} cell */
function onCellClick(event, cell) {
  if (!onTimelineGrid()) return;
  const path = normalizePath(cell.getAttribute('data-path'));
  if (!path) return;
  if (slideshowSelecting) {
    event.preventDefault();
    const key = pathIdentityKey(path);
    if (selected.has(key)) selected.delete(key);
    else selected.set(key, path);
    syncSelectedClasses();
    void setSsBadge(selected.size);
    updateSlideshowLabel();
    return;
  }
  if (event.ctrlKey || event.metaKey || event.shiftKey) {
    event.preventDefault();
    if (event.shiftKey) extendTo(path);
    else toggleAt(path);
    return;
  }
  void openViewerAt(path);
}

/** Binds the click handler of every cell under `root` that has none yet. @param {ParentNode} root */
export function bindCellClicks(root) {
  for (const cell of root.querySelectorAll('.img-thumb-wrap[data-path]')) {
    const el = /** @type {HTMLElement} */ (cell);
    if (el.dataset.bound === '1') continue;
    el.dataset.bound = '1';
    el.addEventListener('click', (event) => onCellClick(event, el));
  }
}

/** The right-click menu acts on the timeline's selection. */
export function installContextMenuHooks() {
  setPathContextMenuHandlers({
    onOpen: (path) => void openViewerAt(path),
    onToggleSelect: (path) => toggleAt(path) === true,
    isPathSelected: (path) => isPathSelected(path),
    getSelectedCount: () => selected.size,
    onDelete: (paths) => void deleteTimelinePaths(paths),
  });
}

/** @param {string} text @param {() => void} action */
function setNavSlideshowButton(text, action, active) {
  const btn = document.getElementById('btnNavSlideshow');
  if (!btn) return;
  const label = btn.querySelector('.nav-label') ?? btn;
  label.textContent = text;
  btn.classList.toggle('active', active);
  btn.onclick = (event) => {
    event.preventDefault();
    action();
  };
}

function startSlideshowWithSelection() {
  const images = getTimelineSelectedPaths();
  if (images.length === 0) return;
  void navigate({ type: 'slideshow', images });
}

/** Ends slideshow selection: selection, badge and bar go, the button starts the mode again. */
export function endSlideshowSelection() {
  slideshowSelecting = false;
  selected.clear();
  anchorIndex = -1;
  anchorKey = '';
  void setSsBadge(0);
  document.getElementById('ss-select-bar')?.remove();
  for (const cell of document.querySelectorAll('.img-thumb-wrap.selected')) cell.classList.remove('selected');
  setNavSlideshowButton(t('slideshowNav'), () => startSlideshowMode(), false);
  updateBulkBar();
}

/** Turns slideshow selection on; when it is on already, starts the slideshow with the selection. */
export function startSlideshowMode() {
  if (slideshowSelecting) {
    startSlideshowWithSelection();
    return;
  }
  slideshowSelecting = true;
  selected.clear();
  anchorIndex = -1;
  anchorKey = '';
  syncSelectedClasses();
  updateBulkBar();
  void setSsBadge(0);
  setNavSlideshowButton(t('slideshowStart'), startSlideshowWithSelection, true);
  document.getElementById('ss-select-bar')?.remove();
  const bar = document.createElement('div');
  bar.id = 'ss-select-bar';
  const label = document.createElement('span');
  label.id = 'ss-select-label';
  label.textContent = t('tapToSelectImages');
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.id = 'btnCancelSs';
  cancel.textContent = t('cancel');
  cancel.addEventListener('click', () => endSlideshowSelection());
  bar.append(label, cancel);
  const nav = document.getElementById('bottomNav');
  if (nav?.parentNode) nav.parentNode.insertBefore(bar, nav);
  else document.getElementById('app')?.appendChild(bar);
}
