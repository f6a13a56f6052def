// The folder grid's selection (Ctrl toggles, Shift extends from the anchor), its bulk bar, and
// opening the viewer from the grid.
import { appState } from '../../app/state.js';
import { navigate } from '../../app/navigation.js';
import { getAllImages } from '../../app/image_store.js';
import { applyTimelineBulkTrashDelete } from '../timeline/bulk_delete.js';
import { normalizePath, pathIdentityKey } from '../../common/index.js';
import { updateBulkSelectBar } from '../../common/bulk_bar.js';
import {
  applyModeForScreen,
  forgetSentMode,
  pauseAllThumbWork,
  releaseImgObjectUrl,
  setGenerationMode,
} from '../../thumbs/index.js';
import { viewerSettings } from '../../app/viewer_prefs.js';
import { noFilesMarkup } from './markup.js';

/** Selected paths by identity key, in the order they were selected. @type {Map<string, string>} */
const selected = new Map();
/** Identity key of the anchor's path; "" = no anchor. */
let anchorKey = '';

/** The selected paths. */
export function albumSelectedPaths() {
  return [...selected.values()];
}

/** The grid of the open folder, or null. */
function folderGrid() {
  return /** @type {HTMLElement | null} */ (document.querySelector('#album-screen-root .album-explorer-img-grid'));
}

/** @param {Element} grid @returns {string[]} */
function gridPaths(grid) {
  return [...grid.querySelectorAll('.album-explorer-thumb')]
    .map((el) => normalizePath(/** @type {HTMLElement} */ (el).dataset.albumExplorerImg))
    .filter(Boolean);
}

/** Puts the `selected` class on exactly the cells of selected paths. */
export function syncAlbumSelectedClasses() {
  const grid = folderGrid();
  if (!grid) return;
  for (const el of grid.querySelectorAll('.album-explorer-thumb')) {
    const cell = /** @type {HTMLElement} */ (el);
    cell.classList.toggle('selected', selected.has(pathIdentityKey(cell.dataset.albumExplorerImg)));
  }
}

const BULK_BAR_IDS = {
  bar: 'album-bulk-select-bar',
  count: 'album-bulk-count',
  del: 'btnAlbumBulkDelete',
  clear: 'btnAlbumBulkClear',
};
const bulkBarActions = {
  onDelete: () => void deleteSelected(),
  onClear: () => clearAlbumSelection(),
};

/** Shows the bar while something is selected in the folder grid of the albums tab on show. */
export function updateAlbumBulkBar() {
  const visible =
    selected.size > 0 && appState.tab === 'albums' && appState.screen.type === 'nav' && folderGrid() !== null;
  updateBulkSelectBar(BULK_BAR_IDS, bulkBarActions, selected.size, visible);
}

let barWatchInstalled = false;

/**
 * Hides the bar whenever the page's frame or screen content is replaced (another tab, the
 * viewer), and gives back the object URLs of album images that left the document.
 */
export function watchAlbumFrame() {
  if (barWatchInstalled) return;
  const app = document.getElementById('app');
  if (!app) return;
  barWatchInstalled = true;
  /** @type {HTMLElement | null} */
  let watchedScreen = null;
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.removedNodes) {
        if (!(node instanceof Element)) continue;
        for (const img of node.querySelectorAll('#album-screen-root img[data-obj-url], .album-root-wrap img[data-obj-url]')) {
          releaseImgObjectUrl(/** @type {HTMLImageElement} */ (img));
        }
      }
    }
    const screen = document.getElementById('screen');
    if (screen && screen !== watchedScreen) {
      watchedScreen = screen;
      observer.observe(screen, { childList: true });
    }
    updateAlbumBulkBar();
  });
  observer.observe(app, { childList: true });
  watchedScreen = document.getElementById('screen');
  if (watchedScreen) observer.observe(watchedScreen, { childList: true });
}

/** Empties the selection and the anchor. */
export function clearAlbumSelection() {
  selected.clear();
  anchorKey = '';
  syncAlbumSelectedClasses();
  updateAlbumBulkBar();
}

/**
 * Removes the cells of these files from the folder grid; an emptied grid gives way to the
 * no-files text.
 * @param {string[]} paths
 */
export function removeGridCells(paths) {
  const grid = folderGrid();
  if (!grid) return;
  const keys = new Set(paths.map((p) => pathIdentityKey(p)));
  for (const el of grid.querySelectorAll('.album-explorer-thumb')) {
    const cell = /** @type {HTMLElement} */ (el);
    if (!keys.has(pathIdentityKey(cell.dataset.albumExplorerImg))) continue;
    const img = cell.querySelector('img');
    if (img) releaseImgObjectUrl(img);
    cell.remove();
  }
  if (keys.has(anchorKey)) anchorKey = '';
  if (!grid.querySelector('.album-explorer-thumb')) grid.outerHTML = noFilesMarkup();
}

/**
 * Whether the bulk delete went ahead: the answer of the delete when it gives one; otherwise
 * the listed files having left the page's list (or, with none of them listed, the
 * confirmation being off).
 * @param {unknown} answer
 * @param {string[]} paths
 * @param {Set<string>} listedBefore
 */
function deleteWentAhead(answer, paths, listedBefore) {
  if (typeof answer === 'boolean') return answer;
  const listed = paths.filter((p) => listedBefore.has(pathIdentityKey(p)));
  if (listed.length === 0) return !viewerSettings.confirmDelete;
  const now = new Set(getAllImages().map((e) => pathIdentityKey(e.path)));
  return listed.every((p) => !now.has(pathIdentityKey(p)));
}

/** The bar's delete: the selected files go the way of the timeline's bulk delete. */
async function deleteSelected() {
  const paths = albumSelectedPaths();
  if (paths.length === 0) return;
  clearAlbumSelection();
  const listedBefore = new Set(getAllImages().map((e) => pathIdentityKey(e.path)));
  const answer = await applyTimelineBulkTrashDelete(paths);
  if (deleteWentAhead(answer, paths, listedBefore)) removeGridCells(paths);
}

/**
 * Ctrl toggles the path and makes it the anchor; Shift adds the range from the anchor (this
 * index when there is none, which then becomes the anchor) to this index.
 * @param {string[]} list
 * @param {number} index
 * @param {boolean} shift
 */
function select(list, index, shift) {
  const key = pathIdentityKey(list[index]);
  if (shift) {
    let from = anchorKey ? list.findIndex((p) => pathIdentityKey(p) === anchorKey) : -1;
    if (from < 0) {
      from = index;
      anchorKey = key;
    }
    for (let i = Math.min(from, index); i <= Math.max(from, index); i++) selected.set(pathIdentityKey(list[i]), list[i]);
  } else {
    if (selected.has(key)) selected.delete(key);
    else selected.set(key, list[index]);
    anchorKey = key;
  }
  syncAlbumSelectedClasses();
  updateAlbumBulkBar();
}

/**
 * A folder-grid cell was clicked (or activated from the keyboard): select with a modifier,
 * else open the viewer on the grid's files with the folder as browse root.
 * @param {HTMLElement} cell
 * @param {{ctrlKey?: boolean, metaKey?: boolean, shiftKey?: boolean, preventDefault?: () => void}} ev
 */
export async function onFolderGridCell(cell, ev) {
  const path = normalizePath(cell.dataset.albumExplorerImg);
  const grid = cell.closest('.album-explorer-img-grid');
  const browseRoot = normalizePath(/** @type {HTMLElement | null} */ (grid)?.dataset.albumExplorerBrowseRoot);
  if (!grid || !browseRoot || !path) return;
  const list = gridPaths(grid);
  if (list.length === 0) return;
  const index = list.findIndex((p) => pathIdentityKey(p) === pathIdentityKey(path));
  if (ev.ctrlKey || ev.metaKey || ev.shiftKey) {
    ev.preventDefault?.();
    if (index < 0) return;
    select(list, index, Boolean(ev.shiftKey));
    return;
  }
  await pauseAllThumbWork();
  setGenerationMode('paused');
  forgetSentMode();
  applyModeForScreen();
  await navigate({ type: 'viewer', images: list, index: Math.max(0, index), path, browseRoot });
}
