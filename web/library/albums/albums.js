// The albums tab: the cards of the album roots, the folder view, and the walk between them.
import { invoke } from '../../shell/index.js';
import { debugLog } from '../../debug.js';
import { appState } from '../../app/state.js';
import { refreshAppHeader } from '../../app/header.js';
import { normalizePath, parentDirectory, pathIdentityKey } from '../../common/index.js';
import { isPendingRemovalPath } from '../../app/image_store.js';
import { subscribeDeleteOutcomes } from '../delete_undo.js';
import { enterScreenThumbWork, gridThumbSize, pauseAllThumbWork, releaseCellsIn, requestUrgentNow } from '../../thumbs/index.js';
import {
  clearStack,
  loadFolderTree,
  openFolderNode,
  openRootFolder,
  popFolder,
  pruneStack,
  pushFolder,
  albumStack,
} from './tree.js';
import { cardsMarkup, folderMarkup, waitingMarkup } from './markup.js';
import {
  installAlbumForceRefresh,
  loadAlbumImages,
  uniquePaths,
  visibleUnfinishedTargets,
  watchAlbumViewport,
} from './album_thumbs.js';
import {
  clearAlbumSelection,
  onFolderGridCell,
  syncAlbumSelectedClasses,
  removeGridCells,
  updateAlbumBulkBar,
  watchAlbumFrame,
} from './selection.js';
import { scopePaths } from './scope.js';

/** @param {unknown} answer @returns {string[]} */
function filePaths(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.map((e) => normalizePath(e && typeof e === 'object' ? e.path : e)).filter(Boolean);
}

/**
 * The tab's markup for a freshly read tree.
 * @param {import('./tree.js').FolderNode[]} roots
 */
async function contentFor(roots) {
  if (roots.length === 0) {
    clearStack();
    return waitingMarkup();
  }
  pruneStack();
  if (albumStack().length === 0) return cardsMarkup(roots);
  const node = openFolderNode();
  if (!node) {
    clearStack();
    return cardsMarkup(roots);
  }
  let files = [];
  try {
    files = filePaths(await invoke('get_images_directly_in_folder', { folder: node.path }));
  } catch (err) {
    debugLog('albums', 'get_images_directly_in_folder failed:', err);
  }
  // A file deleted by the page is still on disk during its undo window; the grid leaves it out.
  return folderMarkup(node, files.filter((p) => !isPendingRemovalPath(p)));
}

/** The albums tab's markup; a failure to read the folder tree is passed on. */
export async function renderAlbumsScreen() {
  return contentFor(await loadFolderTree());
}

let followsDeletes = false;

/**
 * A deleted file that reached the trash leaves the folder grid; files an undo or a failed
 * delete put back return with a redraw of the grid they belong to.
 */
function followDeleteOutcomes() {
  if (followsDeletes) return;
  followsDeletes = true;
  subscribeDeleteOutcomes((outcome) => {
    if (!onAlbumsGrid()) return;
    if (outcome.type === 'trashed') {
      removeGridCells(outcome.paths);
      return;
    }
    const folder = pathIdentityKey(currentAlbumFolder() ?? '');
    if (folder && outcome.paths.some((p) => pathIdentityKey(parentDirectory(p)) === folder)) void refreshAlbumsScreen();
  });
}

/** Binds the tab's content after it was drawn. */
export function bindAlbumsScreen() {
  followDeleteOutcomes();
  const screen = document.getElementById('screen');
  const root = document.getElementById('album-screen-root');
  installAlbumForceRefresh();
  watchAlbumFrame();
  if (screen && root) {
    watchAlbumViewport(screen);
    const visible = uniquePaths(visibleUnfinishedTargets());
    if (visible.length > 0) requestUrgentNow(visible, gridThumbSize());
    loadAlbumImages(new Set(visible.map((p) => pathIdentityKey(p))));
    bindControls(root);
  }
  syncAlbumSelectedClasses();
  updateAlbumBulkBar();
}

/** @param {HTMLElement} root */
function bindControls(root) {
  root.addEventListener('click', (ev) => {
    const target = /** @type {HTMLElement} */ (ev.target);
    if (target.closest('[data-album-back]')) {
      popFolder();
      void refreshAlbumsScreen();
      return;
    }
    const tile = /** @type {HTMLElement | null} */ (target.closest('[data-album-subfolder]'));
    if (tile) {
      pushFolder(tile.dataset.albumSubfolder ?? '');
      void refreshAlbumsScreen();
      return;
    }
    const card = /** @type {HTMLElement | null} */ (target.closest('.album-card[data-path]'));
    if (card) {
      openRootFolder(card.dataset.path ?? '');
      void refreshAlbumsScreen();
      return;
    }
    const cell = /** @type {HTMLElement | null} */ (target.closest('.album-explorer-thumb'));
    if (cell) void onFolderGridCell(cell, ev);
  });
  root.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    const cell = /** @type {HTMLElement | null} */ (/** @type {HTMLElement} */ (ev.target).closest?.('.album-explorer-thumb'));
    if (!cell || cell !== ev.target) return;
    ev.preventDefault();
    void onFolderGridCell(cell, ev);
  });
}

/** Generation of the latest redraw; an older one stops before it draws. */
let redrawGeneration = 0;

const onAlbumsGrid = () => appState.tab === 'albums' && appState.screen.type === 'nav';

/**
 * Redraws the tab in place after a move within it, or after the viewer closed: the selection
 * is cleared, the tree read again and the content bound. Never rejects.
 */
export async function refreshAlbumsScreen() {
  const gen = ++redrawGeneration;
  const before = currentAlbumFolder();
  clearAlbumSelection();
  await pauseAllThumbWork();
  let drawn = false;
  try {
    const html = await contentFor(await loadFolderTree());
    const screen = document.getElementById('screen');
    if (gen !== redrawGeneration || !screen || !onAlbumsGrid()) return;
    // The same folder drawn again (after the viewer closed) keeps its scroll position.
    const top = screen.scrollTop;
    releaseCellsIn(screen);
    screen.innerHTML = html;
    screen.scrollTop = pathIdentityKey(before ?? '') === pathIdentityKey(currentAlbumFolder() ?? '') ? top : 0;
    drawn = true;
    bindAlbumsScreen();
    refreshAppHeader();
  } catch (err) {
    console.error('[albums] redraw failed:', err);
  } finally {
    // The work paused above resumes, unless a newer redraw or another screen took over.
    if (drawn || (gen === redrawGeneration && onAlbumsGrid())) await enterScreenThumbWork();
  }
}

/**
 * The album folder open in the tab: the last folder on the stack, else the browse root of
 * the folder grid in the document; null for none.
 * @returns {string | null}
 */
export function currentAlbumFolder() {
  const node = openFolderNode();
  if (node) return normalizePath(node.path);
  const grid = /** @type {HTMLElement | null} */ (document.querySelector('[data-album-explorer-browse-root]'));
  const root = normalizePath(grid?.dataset.albumExplorerBrowseRoot);
  return root || null;
}

export function isAlbumFolderOpen() {
  return currentAlbumFolder() !== null;
}

/**
 * The files in scope of the current tab, slash form: on the albums tab with a folder open, that
 * folder's files (its subfolders too when `recursive`); on any other tab, or with no folder
 * open, those under the scan roots (recursive) or directly in each album root. The albums tab
 * keeps its folder while another tab shows, so only the albums tab asks for it.
 * @param {{path?: unknown}[]} images the page's image list
 * @param {boolean} recursive
 * @returns {Promise<string[]>}
 */
export function listScopeImages(images, recursive) {
  const folder = appState.tab === 'albums' ? currentAlbumFolder() : null;
  return scopePaths(images, Boolean(recursive), folder);
}
