// The favorites tab: one grid of the stored favorites whose files are there, with a remove
// button per cell. A file deleted or gone while the grid is drawn (under the viewer too)
// leaves it at once, and an undone delete draws the tab again.
import { invoke } from '../../shell/index.js';
import { appState } from '../../app/state.js';
import { isPendingRemovalPath, subscribeImageStore } from '../../app/image_store.js';
import { canShowScreen, navigate, render } from '../../app/navigation.js';
import { escapeHtml, normalizePath, pathIdentityKey } from '../../common/index.js';
import { loadThumbRebuild, releaseImgObjectUrl } from '../../thumbs/index.js';
import { cellPath, favCells, loadFavoriteThumbs, watchFavoritesScroll } from './fav_thumbs.js';
import { favoritesChange, favoritesOnDisk } from './fav_files.js';

/**
 * The view without favorites; the hint line only when the tab draws it.
 * @param {boolean} withHint
 */
function emptyMarkup(withHint) {
  return (
    '<div class="fav-empty"><div class="fav-empty-icon">❤️</div>' +
    '<div class="fav-empty-text">お気に入りがまだありません</div>' +
    (withHint ? '<div class="fav-empty-hint">ビューアの ❤ ボタンで追加できます</div>' : '') +
    '</div>'
  );
}

/** @param {number} n */
const countText = (n) => `${n}件`;

/**
 * A cell holds its path as it came, as the timeline's and the albums' cells do, so the shared
 * right-click menu reads every grid alike.
 * @param {string} path @param {number} index
 */
function cellMarkup(path, index) {
  const escaped = escapeHtml(path);
  return (
    `<div class="img-thumb-wrap thumb-loading" data-path="${escaped}" data-index="${index}">` +
    '<img class="lazy-thumb" alt="" decoding="async" draggable="false" style="opacity:0">' +
    `<button type="button" class="btn-fav-remove" data-path="${escaped}" title="削除">✕</button></div>`
  );
}

/**
 * The favorites tab's markup from get_favorites, for the favorites whose files are there; a
 * failure of the call is passed on.
 */
export async function renderFavoritesScreen() {
  const answer = await invoke('get_favorites');
  const stored = (Array.isArray(answer) ? answer : []).map((p) => String(p ?? '')).filter((p) => p.trim() !== '');
  const list = await favoritesOnDisk(stored);
  if (list.length === 0) return emptyMarkup(true);
  const slideshow = canShowScreen('slideshow') ? '<button type="button" id="btn-fav-slideshow">▶ スライドショー</button>' : '';
  return (
    '<div id="fav-root" class="fav-root">' +
    `<div id="fav-toolbar" class="fav-toolbar"><span class="fav-count">${countText(list.length)}</span>${slideshow}</div>` +
    `<div id="fav-grid" class="img-grid fav-grid">${list.map(cellMarkup).join('')}</div></div>`
  );
}

/** Binds the grid after the tab was drawn. */
export function bindFavoritesScreen() {
  followFileRemovals();
  const screen = document.getElementById('screen');
  if (screen) watchFavoritesScroll(screen);
  void loadThumbRebuild()
    .then((m) => m.bindFavoritesThumbForceRefresh())
    .catch((err) => console.error('[fav] refresh listener:', err));
  const grid = document.getElementById('fav-grid');
  if (!grid) return;
  loadFavoriteThumbs();

  grid.addEventListener('click', (ev) => {
    const target = /** @type {HTMLElement} */ (ev.target);
    const remove = /** @type {HTMLButtonElement | null} */ (target.closest('.btn-fav-remove'));
    if (remove) {
      ev.stopPropagation();
      void removeFavorite(remove);
      return;
    }
    const cell = /** @type {HTMLElement | null} */ (target.closest('.img-thumb-wrap[data-path]'));
    if (cell) void openViewerAt(cell);
  });
  for (const cell of favCells()) {
    const btn = /** @type {HTMLElement | null} */ (cell.querySelector('.btn-fav-remove'));
    if (!btn) continue;
    cell.addEventListener('mouseenter', () => btn.classList.add('is-shown'));
    cell.addEventListener('mouseleave', () => btn.classList.remove('is-shown'));
  }
  document.getElementById('btn-fav-slideshow')?.addEventListener('click', () => {
    const images = favCells()
      .map(cellPath)
      .filter((p) => p && !isPendingRemovalPath(p));
    if (images.length > 0) void navigate({ type: 'slideshow', images });
  });
}

/** @param {HTMLElement} cell */
async function openViewerAt(cell) {
  const cells = favCells();
  const images = cells.map(cellPath);
  const index = cells.indexOf(cell);
  if (index < 0 || !images[index]) return;
  await navigate({ type: 'viewer', images, index, path: images[index] });
}

/** @param {HTMLButtonElement} btn */
async function removeFavorite(btn) {
  if (btn.disabled) return;
  btn.disabled = true;
  const path = normalizePath(btn.dataset.path ?? '');
  try {
    await invoke('remove_favorite', { path });
  } catch (err) {
    console.error('[fav] remove_favorite failed:', err);
  }
  const cell = btn.closest('.img-thumb-wrap');
  if (cell instanceof HTMLElement) dropCells([cell]);
}

/**
 * Takes cells out of the grid and counts the rest; the empty view (without its hint) when
 * none is left.
 * @param {HTMLElement[]} cells
 */
function dropCells(cells) {
  for (const cell of cells) {
    const img = cell.querySelector('img');
    if (img) releaseImgObjectUrl(img);
    cell.remove();
  }
  const left = favCells().length;
  const count = document.querySelector('#fav-toolbar .fav-count');
  if (count) count.textContent = countText(left);
  if (left === 0) {
    const root = document.getElementById('fav-root');
    if (root) root.innerHTML = emptyMarkup(false);
  }
}

let followsRemovals = false;
let redrawQueued = false;

/**
 * From the first binding on, the grid follows the image store: the cells of files deleted in
 * the page or gone from disk leave it, and a file whose delete was undone brings the tab back
 * in full when it is on show (under the viewer, going back draws it anyway).
 */
function followFileRemovals() {
  if (followsRemovals) return;
  followsRemovals = true;
  subscribeImageStore((change) => {
    const { gone, back } = favoritesChange(change);
    if (gone.length > 0) {
      const keys = new Set(gone.map((p) => pathIdentityKey(p)));
      const cells = favCells().filter((cell) => keys.has(pathIdentityKey(cellPath(cell))));
      if (cells.length > 0) dropCells(cells);
    }
    if (back && !redrawQueued) {
      // An undo of many files announces each: one redraw after the last.
      redrawQueued = true;
      queueMicrotask(() => {
        redrawQueued = false;
        if (appState.tab === 'favorites' && appState.screen.type === 'nav') {
          render().catch((err) => console.error('[fav] redraw after an undo failed:', err));
        }
      });
    }
  });
}
