// The top bar: action buttons by tab and screen, and the thumbnail progress strip.
//
// The bar knows no screen: what it shows and does for the albums, the thumbnails, the
// similar-image search, bulk rename and the support page comes through hooks the page sets.
import { t } from '../i18n/index.js';
import { invoke } from '../shell/index.js';
import { appState } from './state.js';
import { getAllImages, stillImagePaths } from './image_store.js';
import { normalizePath, showAppToast } from '../common/index.js';
import { syncViewerOverlayInsetsSoon } from './chrome_layout.js';
import { navigate } from './navigation.js';

/** True whenever the viewer is shown: the heavy header actions then stay away. */
export function shouldHideNavHeavyHeaderActions() {
  return appState.screen.type === 'viewer';
}

/**
 * What the top bar needs of the screens, set once by the page module. Until then the bar
 * shows only the buttons that need none of them.
 */
const hooks = {
  /** The album folder open on the albums tab, null or '' when none. @type {() => string | null} */
  currentAlbumFolder: () => '',
  /**
   * The images of the tab's scope (the open album folder, else the whole library).
   * @type {(images: readonly object[], includeSubfolders: boolean) => Promise<string[]>}
   */
  collectScopePaths: async () => [],
  /** Loads the module that rebuilds the visible thumbnails. @type {() => Promise<{rebuildVisibleThumbnails: () => Promise<void>} | null>} */
  loadThumbRebuild: async () => null,
  similarSearchBuilt: false,
  /** @type {(paths: string[], options?: object) => Promise<void>} */
  openSimilarSearch: async () => {},
  bulkRenameBuilt: false,
  /** @type {() => Promise<{renderRenameScreen: (folder: string) => void} | null>} */
  loadBulkRename: async () => null,
  supportPageBuilt: false,
  /** @type {() => Promise<void>} */
  openSupportPage: async () => {},
};

/** @param {Partial<typeof hooks>} h */
export function setHeaderHooks(h) {
  Object.assign(hooks, h);
}

const PROGRESS_STRIP =
  '<div id="thumb-progress-bar" style="display:none;flex-basis:100%;align-items:center;gap:8px;' +
  'background:#1a2535;border-bottom:1px solid #2a3a4a;font-size:11px;color:#5b9bd5;padding:4px 12px">' +
  '<progress value="0" max="100" style="height:4px;flex:1;width:100%"></progress>' +
  '<span id="thumb-progress-text"></span></div>';

/** @param {string} id @param {string} cls @param {string} text */
const button = (id, cls, text) => `<button type="button" id="${id}" class="${cls}">${text}</button>`;

/** The top bar's markup for the current state. */
export function renderAppHeader() {
  const { tab } = appState;
  const inViewer = shouldHideNavHeavyHeaderActions();
  const buttons = [];
  if ((tab === 'timeline' || tab === 'albums') && !inViewer) {
    buttons.push(button('btnHeaderFastDelete', 'btn-header-fast-delete', '⚡ 高速整理'));
  }
  if (hooks.bulkRenameBuilt && tab === 'albums' && hooks.currentAlbumFolder() && !inViewer) {
    buttons.push(button('btnHeaderBulkRename', 'btn-header-bulk-rename', t('renameTitle')));
  }
  if (hooks.similarSearchBuilt && !inViewer) {
    buttons.push(button('btnHeaderSimilar', 'btn-header-similar', t('headerSimilarSearch')));
  }
  if ((tab === 'timeline' || tab === 'albums' || tab === 'favorites') && !inViewer) {
    buttons.push(button('btnHeaderThumbRebuild', 'btn-header-thumb-rebuild', t('headerThumbRebuild')));
  }
  if (hooks.supportPageBuilt) {
    buttons.push(button('btnHeaderSupport', 'btn-header-support', '☕ 開発者を応援する'));
  }
  return (
    '<header id="app-top-bar"><div class="app-top-bar-spacer"></div>' +
    `<div class="app-top-bar-actions">${buttons.join('')}</div>${PROGRESS_STRIP}</header>`
  );
}

/** Binds the top bar that was just built. */
export function bindAppHeader() {
  syncViewerOverlayInsetsSoon();
  const byId = (id) => document.getElementById(id);

  byId('btnHeaderFastDelete')?.addEventListener('click', () => {
    if (shouldHideNavHeavyHeaderActions()) return;
    void startFastSortFromHeader();
  });
  byId('btnHeaderBulkRename')?.addEventListener('click', async () => {
    if (shouldHideNavHeavyHeaderActions()) return;
    const folder = hooks.currentAlbumFolder();
    if (!folder) return;
    const rename = await hooks.loadBulkRename();
    rename?.renderRenameScreen(folder);
  });
  byId('btnHeaderSimilar')?.addEventListener('click', () => {
    if (shouldHideNavHeavyHeaderActions()) return;
    startSimilarFromHeader().catch((err) => console.error('[header] similar search:', err));
  });
  const rebuild = /** @type {HTMLButtonElement | null} */ (byId('btnHeaderThumbRebuild'));
  rebuild?.addEventListener('click', async () => {
    if (shouldHideNavHeavyHeaderActions() || rebuild.disabled) return;
    rebuild.disabled = true;
    try {
      const chunk = await hooks.loadThumbRebuild();
      await chunk?.rebuildVisibleThumbnails();
    } catch (err) {
      console.error('[header] thumb rebuild:', err);
    } finally {
      rebuild.disabled = false;
    }
  });
  const support = byId('btnHeaderSupport');
  if (support) {
    support.onclick = (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      hooks.openSupportPage().catch((err) => console.error('[header] open support site:', err));
    };
  }

  const similar = byId('btnHeaderSimilar');
  if (similar) {
    const hidden = appState.tab === 'convert' || appState.tab === 'map' || appState.tab === 'settings';
    similar.style.display = hidden ? 'none' : '';
  }
  const rail = byId('timeline-scrub-rail');
  if (rail) rail.style.display = appState.tab === 'timeline' || appState.tab === 'albums' ? '' : 'none';
}

/** Rebuilds the top bar in place and binds it; nothing when there is none. */
export function refreshAppHeader() {
  const bar = document.getElementById('app-top-bar');
  if (!bar) return;
  bar.outerHTML = renderAppHeader();
  bindAppHeader();
}

/** Opens the viewer in fast-sort mode on the tab's images. */
export async function startFastSortFromHeader() {
  if (appState.screen.type !== 'nav') return;
  const { tab } = appState;
  if (tab !== 'timeline' && tab !== 'albums') return;
  const allPaths = () => getAllImages().map((e) => normalizePath(e.path));
  let images = [];
  if (tab === 'timeline') {
    images = allPaths();
  } else {
    if (hooks.currentAlbumFolder()) {
      try {
        images = (await hooks.collectScopePaths(getAllImages(), false)).map(normalizePath);
      } catch {
        images = [];
      }
    }
    if (images.length === 0) images = allPaths();
  }
  images = images.filter(Boolean);
  if (images.length === 0) {
    showAppToast('整理できる画像がありません');
    return;
  }
  await navigate({ type: 'viewer', images, index: 0, path: images[0], fastDeleteMode: true });
}

/** Opens the similar-image search on the images of the tab's scope. */
export async function startSimilarFromHeader() {
  const { tab } = appState;
  if (appState.screen.type !== 'nav' || !['timeline', 'albums', 'favorites'].includes(tab)) {
    showAppToast(t('similarSearchNavOnly'));
    return;
  }
  if (tab === 'favorites') {
    let favorites = [];
    try {
      const reply = await invoke('get_favorites');
      favorites = Array.isArray(reply) ? reply : [];
    } catch {
      favorites = [];
    }
    const paths = stillImagePaths(favorites);
    if (paths.length < 2) {
      showAppToast(t('similarSearchNeedImages'));
      return;
    }
    await hooks.openSimilarSearch(paths);
    return;
  }
  /** @param {boolean} includeSubfolders */
  const getPaths = async (includeSubfolders) =>
    stillImagePaths(await hooks.collectScopePaths(getAllImages(), includeSubfolders));
  const withSubfolders = await getPaths(true);
  if (withSubfolders.length >= 2) {
    await hooks.openSimilarSearch(withSubfolders, { subfolderScope: { getPaths, defaultIncludeSubfolders: true } });
    return;
  }
  if (tab === 'albums' && hooks.currentAlbumFolder()) {
    const direct = await getPaths(false);
    if (direct.length >= 2) {
      await hooks.openSimilarSearch(direct, { subfolderScope: { getPaths, defaultIncludeSubfolders: false } });
      return;
    }
  }
  showAppToast(t('similarSearchNeedImages'));
}
