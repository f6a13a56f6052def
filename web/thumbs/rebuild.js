// Rebuilding the thumbnails on screen (the header's rebuild button), and the forced refresh of
// thumbnails by path. Loaded on first use.
import { invoke } from '../shell/index.js';
import { appState } from '../app/state.js';
import { t } from '../i18n/index.js';
import { normalizePath, pathIdentityKey, uniqueNormalizedPaths } from '../common/paths.js';
import { showAppToast } from '../common/toast.js';
import { reloadViewerThumbnails } from './viewer_reload.js';
import { refreshThumbnails } from './timeline_cells.js';
import { gridThumbSize, readReplyHashes, replyToObjectUrl, setImgObjectUrl } from './reply.js';
import { isOnTimelineGrid } from './generation.js';

const REBUILD_TABS = new Set(['timeline', 'albums', 'favorites']);
const MAX_WORKERS = 4;
const FAVORITES_SIZE = 200;

/** The rectangle of the scrolling screen area, the window's when there is none. */
function screenArea() {
  const el = document.getElementById('screen');
  if (el) return el.getBoundingClientRect();
  return { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
}

/**
 * @param {Element} el
 * @param {{top: number, left: number, bottom: number, right: number}} area
 */
function overlaps(el, area) {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return false;
  return r.bottom > area.top && r.top < area.bottom && r.right > area.left && r.left < area.right;
}

/**
 * The raw paths of the visible elements of the current grid.
 * @param {{top: number, left: number, bottom: number, right: number}} area
 * @returns {string[]}
 */
function gridPaths(area) {
  const out = [];
  /** @param {string} selector @param {(el: HTMLElement) => string | undefined} pick */
  const collect = (selector, pick) => {
    for (const el of document.querySelectorAll(selector)) {
      const h = /** @type {HTMLElement} */ (el);
      if (!overlaps(h, area)) continue;
      const p = pick(h);
      if (p) out.push(p);
    }
  };
  if (appState.tab === 'timeline') {
    // One query for images and cells, so the paths come in the order of the grid.
    collect('#screen .img-thumb-wrap img.lazy-thumb, #screen .img-thumb-wrap[data-path]', (el) => {
      if (el.tagName !== 'IMG') return el.dataset.path;
      const d = el.dataset;
      return d.thumbVpCore === '1' || d.thumbVpNear === '1' || d.thumbState === 'ready' ? d.src : undefined;
    });
  } else if (appState.tab === 'favorites') {
    collect('#fav-grid .img-thumb-wrap[data-path]', (cell) => cell.dataset.path);
  } else if (appState.tab === 'albums') {
    collect(
      '#album-screen-root img[data-src], #album-screen-root [data-album-explorer-img], #album-screen-root .album-card[data-path]',
      (el) => el.dataset.albumExplorerImg ?? (el.tagName === 'IMG' ? el.dataset.src : el.dataset.path),
    );
  }
  return out;
}

/**
 * The paths on screen now: the viewer's picture, or the visible cells of the grid; slash form,
 * each file once.
 * @returns {string[]}
 */
export function getVisibleImagePaths() {
  const screen = /** @type {{type: string, path?: string, images?: string[], index?: number}} */ (appState.screen);
  let raw;
  if (screen.type === 'viewer') {
    raw = [screen.path || (Array.isArray(screen.images) ? screen.images[screen.index ?? 0] : '') || ''];
  } else if (screen.type === 'nav') {
    raw = gridPaths(screenArea());
  } else {
    raw = [];
  }
  return uniqueNormalizedPaths(raw);
}

/**
 * Tells every screen that the thumbnails of `paths` changed, then reloads what is on show.
 * @param {readonly string[]} paths
 */
export function refreshThumbnailsForPaths(paths) {
  const list = Array.isArray(paths) ? paths : [];
  const ts = Date.now();
  for (const p of list) {
    const path = normalizePath(p);
    if (path) window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path, ts } }));
  }
  if (isOnTimelineGrid()) refreshThumbnails();
  else if (appState.screen.type === 'viewer') reloadViewerThumbnails(list);
}

/**
 * Asks for each path's thumbnail with at most four requests at a time.
 * @param {string[]} paths
 * @param {number} size
 * @returns {Promise<number>} how many failed
 */
async function regenerate(paths, size) {
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < paths.length) {
      const path = paths[next++];
      try {
        await invoke('get_thumbnail_binary', { path, size });
      } catch {
        failed++;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(MAX_WORKERS, paths.length) }, worker));
  return failed;
}

/** The header's rebuild button: deletes and remakes the thumbnails on screen, then shows them again. */
export async function rebuildVisibleThumbnails() {
  if (!REBUILD_TABS.has(appState.tab)) {
    showAppToast(t('thumbRebuildNavOnly'));
    return;
  }
  const paths = getVisibleImagePaths();
  if (paths.length === 0) {
    showAppToast(t('thumbRebuildNone'));
    return;
  }
  const size = appState.tab === 'favorites' ? FAVORITES_SIZE : gridThumbSize();
  try {
    await invoke('rebuild_thumbnails', { paths, size });
  } catch (err) {
    console.error('[thumb] rebuild_thumbnails failed:', err);
    return;
  }
  const failed = await regenerate(paths, size);
  refreshThumbnailsForPaths(paths);
  const n = paths.length;
  showAppToast(failed === 0 ? t('thumbRebuildDone', { n }) : t('thumbRebuildPartial', { n, failed }));
}

let favoritesListenerInstalled = false;
let favoritesToken = 0;

/**
 * Reloads one favorites cell's thumbnail.
 * @param {HTMLElement} cell
 * @param {string} path
 */
async function reloadFavoriteCell(cell, path) {
  const img = /** @type {HTMLImageElement | null} */ (cell.querySelector('img.lazy-thumb'));
  if (!img) return;
  const token = String(++favoritesToken);
  img.dataset.thumbReqId = token;
  cell.classList.add('thumb-loading');
  cell.classList.remove('thumb-broken');
  img.style.opacity = '0';
  const current = () => img.isConnected && img.dataset.thumbReqId === token;
  try {
    const reply = await invoke('get_thumbnail_binary', { path, size: FAVORITES_SIZE });
    if (!current()) return;
    setImgObjectUrl(img, replyToObjectUrl(reply));
    const { pathHash } = readReplyHashes(reply);
    if (pathHash) img.dataset.thumbPathHash = pathHash;
    img.style.opacity = '1';
    cell.classList.remove('thumb-loading');
  } catch {
    if (!current()) return;
    cell.classList.remove('thumb-loading');
    cell.classList.add('thumb-broken');
  }
}

/** Installs, once, the favorites grid's reload of the cells a forced refresh names. */
export function bindFavoritesThumbForceRefresh() {
  if (favoritesListenerInstalled) return;
  favoritesListenerInstalled = true;
  window.addEventListener('thumb-force-refresh', (ev) => {
    const detail = /** @type {CustomEvent} */ (ev).detail;
    const path = normalizePath(detail && typeof detail.path === 'string' ? detail.path : '');
    if (!path) return;
    const key = pathIdentityKey(path);
    for (const el of document.querySelectorAll('#fav-grid .img-thumb-wrap[data-path]')) {
      const cell = /** @type {HTMLElement} */ (el);
      if (pathIdentityKey(cell.dataset.path ?? '') === key) void reloadFavoriteCell(cell, path);
    }
  });
}
