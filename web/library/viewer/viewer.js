// The viewer screen: one media file at a time out of an ordered list of paths. This module
// builds the overlay for a screen record and takes it down again; loading, input, keys and
// the fast-sort mode live in the modules beside it.
import { t } from '../../i18n/index.js';
import { escapeHtml, normalizePath, pathText } from '../../common/index.js';
import { appState } from '../../app/state.js';
import { goBack, isAlbumFolderViewerActive } from '../../app/navigation.js';
import { refreshAppHeader } from '../../app/header.js';
import { setViewerOpen } from '../../app/chrome_layout.js';
import { clearDecodedThumbs } from '../../thumbs/index.js';
import { endTimelineFastDeleteSession } from '../timeline/fast_delete.js';
import { deleteViewerImage, toggleViewerFavorite } from './actions.js';
import { openViewerActionSheet } from './sheets.js';
import { closeViewerFolderDialogs } from './folder_nav.js';
import { normalizeBrowseRoot, viewerParentFolder } from './folder_paths.js';
import { raiseViewerEpoch, viewerFolderState, viewerRuntime } from './state.js';
import { showToast } from './toast.js';
import { clampIndex, currentEntry, isLoadStale, viewerEl, viewerSession } from './session.js';
import { applyViewerZoom, updateViewerChrome } from './chrome.js';
import { fastCanvasOff, fastCanvasReset } from './fast_canvas.js';
import { setFastSortHint, startFastSortMode } from './fast_mode.js';
import { leaveViewerFullscreen, toggleViewerFullscreen } from './fullscreen.js';
import { bindViewerInput, resetViewerPointer } from './input.js';
import { installViewerKeys } from './keys.js';
import { cancelPendingFastSortLoad, focusViewerOverlay, queueViewerLoadImage } from './load.js';
import { closeViewerForLastDelete, isViewerFastSortMode, stopViewerSession } from './stop.js';
import {
  FULLSCREEN_GLYPH,
  LOOP_GLYPH,
  PLAY_GLYPH,
  VOLUME_GLYPH,
  pressVideoPlayButton,
  pressVideoPlayKey,
  setVideoPlayerHooks,
} from '../../media/index.js';
import { setPdfViewerHooks } from '../../pdf/index.js';

export { closeViewerForLastDelete, isViewerFastSortMode, queueViewerLoadImage };

// The player reads the viewer's state through these; it imports no screen.
setVideoPlayerHooks({
  viewerEpoch: () => viewerRuntime.epoch,
  viewerLoadSeq: () => viewerSession.loadSeq,
  currentEntry,
  isFastSort: () => viewerSession.fastSort,
  showToast,
  toggleFullscreen: toggleViewerFullscreen,
  refreshViewerChrome: updateViewerChrome,
});

// The PDF pages judge their open by the load that handed the file over.
setPdfViewerHooks({
  isStale: (load) => isLoadStale(/** @type {import('./session.js').ViewerLoad} */ (load)),
  refreshChrome: updateViewerChrome,
  showToast,
});

/** Watches the overlay's parent, so that a removal by the shell (a tab switch) ends the session. */
let removalWatch = /** @type {MutationObserver | null} */ (null);

/** The video controls; the player draws and drives them. */
function videoChromeMarkup() {
  const btn = (id, label, glyph) =>
    `<button type="button" id="${id}" class="viewer-cc-btn" title="${escapeHtml(label)}" aria-label="${escapeHtml(label)}">${glyph}</button>`;
  return `<div class="viewer-video-chrome__inner">
  <div class="viewer-cc-row viewer-cc-row--seek">
    <span id="viewer-v-time-current" class="viewer-cc-time">0:00</span>
    <input type="range" id="viewer-v-seek" min="0" max="1000" step="1" value="0" aria-label="${escapeHtml(t('viewerSeek'))}">
    <span id="viewer-v-time-duration" class="viewer-cc-time viewer-cc-time--dur">0:00</span>
  </div>
  <div class="viewer-cc-row">
    ${btn('viewer-v-play', t('viewerPlay'), PLAY_GLYPH)}
    ${btn('viewer-v-mute', t('viewerMute'), VOLUME_GLYPH)}
    <input type="range" id="viewer-v-volume" min="0" max="1" step="0.05" value="1" aria-label="${escapeHtml(t('viewerVolume'))}">
    ${btn('viewer-v-loop', t('viewerLoop'), LOOP_GLYPH)}
    <button type="button" id="viewer-v-speed" class="viewer-cc-btn" title="${escapeHtml(t('viewerPlaybackSpeed'))}" aria-label="${escapeHtml(t('viewerPlaybackSpeed'))}"><span class="viewer-cc-speed-label">1×</span></button>
    ${btn('viewer-v-fs', t('viewerFullscreen'), FULLSCREEN_GLYPH)}
  </div>
</div>`;
}

/** @param {boolean} fast */
function overlayMarkup(fast) {
  const fs = escapeHtml(t('viewerFullscreen'));
  return `<div id="viewer-toolbar">
  <button type="button" id="btnBack" class="viewer-toolbar-btn">←</button>
  <div class="viewer-toolbar-center">
    <div id="viewer-counter"></div>
    <div id="viewer-folder-path"></div>
  </div>
  <button type="button" id="btnMenu" class="viewer-toolbar-btn">⋯</button>
</div>
<div id="viewer-main">
  <div id="viewer-still-corner-tl"><button type="button" id="viewer-btn-fs-still" class="viewer-corner-icon-btn" title="${fs}" aria-label="${fs}">⛶</button></div>
  <div id="viewer-zoom-pill">100%</div>
  <div id="viewer-media-slot">
    <canvas id="viewer-fast-canvas"${fast ? '' : ' style="display:none"'}></canvas>
    <img id="viewer-img" alt="" draggable="true" style="transition:opacity 0.15s;contain:layout paint style">
    <video id="viewer-video" playsinline preload="none" tabindex="-1"></video>
  </div>
  <button type="button" id="viewer-video-play" aria-label="${escapeHtml(t('viewerVideoPlay'))}">${PLAY_GLYPH}</button>
  <div id="viewer-prev" class="viewer-arrow">❮</div>
  <div id="viewer-next" class="viewer-arrow">❯</div>
</div>
<div id="viewer-video-chrome">${videoChromeMarkup()}</div>`;
}

/** The main area of an empty list: a folder icon and the message. */
function showEmptyFolder() {
  const main = viewerEl('viewer-main');
  if (main) {
    main.innerHTML = `<div class="viewer-empty-folder"><div class="viewer-empty-folder-icon">📁</div><div class="viewer-empty-folder-text">${escapeHtml(
      t('viewerEmptyFolderMainMessage'),
    )}</div></div>`;
  }
  const counter = viewerEl('viewer-counter');
  if (counter) counter.textContent = '';
  const folder = viewerEl('viewer-folder-path');
  if (folder) {
    folder.textContent = viewerFolderState.currentDirectory;
    folder.title = viewerFolderState.currentDirectory;
  }
}

/** Escape in normal mode: leave the viewer for the tab. */
function leaveByEscape() {
  stopViewerSession();
  goBack();
}

/** The Back button. */
function leaveByBack() {
  closeViewerFolderDialogs();
  stopViewerSession();
  leaveViewerFullscreen();
  setViewerOpen(false);
  goBack();
}

/** @param {number} step */
function stepBy(step) {
  const next = viewerFolderState.index + step;
  if (next >= 0 && next < viewerFolderState.images.length) queueViewerLoadImage(next);
}

/** @param {HTMLElement} overlay @param {boolean} empty */
function bindOverlay(overlay, empty) {
  viewerEl('btnBack')?.addEventListener('click', leaveByBack);
  viewerEl('btnMenu')?.addEventListener('click', () => {
    if (viewerFolderState.images.length > 0) openViewerActionSheet();
  });
  installViewerKeys(overlay, {
    leave: leaveByEscape,
    playVideo: pressVideoPlayKey,
    deleteCurrent: deleteViewerImage,
    toggleFavorite: toggleViewerFavorite,
  });
  if (empty) return;
  viewerEl('viewer-btn-fs-still')?.addEventListener('click', () => void toggleViewerFullscreen());
  viewerEl('viewer-prev')?.addEventListener('click', () => stepBy(-1));
  viewerEl('viewer-next')?.addEventListener('click', () => stepBy(1));
  viewerEl('viewer-video-play')?.addEventListener('click', (e) => {
    e.stopPropagation();
    pressVideoPlayButton();
  });
  bindViewerInput();
}

/** When the shell takes the overlay away itself, the session ends with it. @param {HTMLElement} overlay */
function watchRemoval(overlay) {
  removalWatch?.disconnect();
  removalWatch = null;
  const parent = overlay.parentNode;
  if (!parent || typeof MutationObserver !== 'function') return;
  removalWatch = new MutationObserver(() => {
    if (overlay.isConnected || viewerSession.overlay !== overlay) return;
    removalWatch?.disconnect();
    removalWatch = null;
    // A dialog left open over the tab would have no keys and no viewer behind it.
    closeViewerFolderDialogs();
    stopViewerSession();
  });
  removalWatch.observe(parent, { childList: true });
}

/**
 * Builds the viewer for a screen record.
 * @param {string[]} images
 * @param {number} index
 * @param {string | undefined} path
 * @param {string | undefined} browseRoot
 * @param {boolean} fastDeleteMode
 */
export function renderViewer(images, index, path, browseRoot, fastDeleteMode) {
  resetViewerPointer();
  closeViewerFolderDialogs();
  raiseViewerEpoch();
  viewerFolderState.folderMoveSeq = 0;
  viewerFolderState.isLoadingFolder = false;

  const fast = fastDeleteMode === true;
  viewerSession.fastSort = fast;
  if (!fast) setFastSortHint(false);
  if (fast || isAlbumFolderViewerActive()) refreshAppHeader();

  const list = Array.isArray(images) ? images.map((p) => String(p ?? '')) : [];
  viewerFolderState.images = list;
  const clamped = clampIndex(index, list.length);
  const wanted = normalizePath(path) || normalizePath(list[clamped]);
  const found = list.findIndex((p) => normalizePath(p) === wanted);
  const current = found >= 0 ? found : clamped;
  const entry = list[current] ?? '';
  viewerFolderState.index = current;
  viewerFolderState.currentFile = entry;
  viewerFolderState.currentImageDirectory = viewerParentFolder(normalizePath(entry));
  const root = pathText(browseRoot);
  viewerFolderState.browseRoot = root.trim() ? normalizeBrowseRoot(root) : '';
  viewerFolderState.currentDirectory = viewerFolderState.browseRoot || viewerFolderState.currentImageDirectory;

  viewerSession.loadSeq = 0;
  viewerSession.loadToken = 0;
  cancelPendingFastSortLoad();
  clearDecodedThumbs();
  viewerSession.loadChain = Promise.resolve();
  viewerSession.zoom = { scale: 1, x: 0, y: 0 };
  fastCanvasReset();

  removalWatch?.disconnect();
  removalWatch = null;
  document.getElementById('viewer-overlay')?.remove();
  const overlay = document.createElement('div');
  overlay.id = 'viewer-overlay';
  overlay.tabIndex = -1;
  if (fast) overlay.className = 'viewer-overlay--fast-delete';
  overlay.innerHTML = overlayMarkup(fast);
  (document.getElementById('app') ?? document.body).appendChild(overlay);
  viewerSession.overlay = overlay;
  setViewerOpen(true);
  focusViewerOverlay();
  watchRemoval(overlay);

  if (list.length === 0) {
    showEmptyFolder();
    bindOverlay(overlay, true);
  } else {
    queueViewerLoadImage(current);
    bindOverlay(overlay, false);
    const video = /** @type {HTMLVideoElement | null} */ (viewerEl('viewer-video'));
    if (video) {
      video.preload = 'none';
      video.autoplay = false;
      video.playsInline = true;
      video.tabIndex = -1;
    }
    applyViewerZoom();
    updateViewerChrome();
  }

  if (fast) {
    startFastSortMode();
  } else {
    void endTimelineFastDeleteSession();
    fastCanvasOff();
  }
}

/**
 * Reloads the item on show when its path is among `paths` (its thumbnail was rebuilt).
 * @param {string[]} paths
 */
export function reloadViewerThumbnailsForPaths(paths) {
  const screen = appState.screen;
  if (screen.type !== 'viewer' || !Array.isArray(paths)) return;
  const recorded = normalizePath(screen.path) || normalizePath(screen.images?.[screen.index]);
  // The record keeps the item it was opened on; the item on show now counts as well.
  const onShow = normalizePath(viewerFolderState.images[viewerFolderState.index]);
  const wanted = new Set([recorded, onShow].filter(Boolean));
  if (wanted.size === 0) return;
  if (paths.some((p) => wanted.has(normalizePath(p)))) queueViewerLoadImage(viewerFolderState.index);
}
