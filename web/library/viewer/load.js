// Loading one item of the viewer's list: the queue (one load after another in normal mode,
// one per animation frame in fast-sort mode), the steps every load takes, and the video and
// PDF branches. Every awaited step checks that its load is still current first.
import { invoke } from '../../shell/index.js';
import { debugLog, isDebugOn } from '../../debug.js';
import { normalizePath, sameThumbnailIdentity } from '../../common/index.js';
import { clearImgSource, replyToObjectUrl } from '../../thumbs/index.js';
import { PLAYBACK_ROUTE, showVideoPoster, showVideoPosterFailure, videoDetectProbe, viewerVideoLog } from '../../media/index.js';
import { openPdfViewer } from '../../pdf/index.js';
import { deletePerfEnd, deletePerfStart } from '../../common/delete_perf.js';
import {
  bindViewerFavoriteButton,
  refreshViewerFavoriteButton,
  viewerFavoriteButtonMarkup,
} from '../favorites/viewer_button.js';
import { viewerFolderState, viewerRuntime } from './state.js';
import { viewerParentFolder } from './folder_paths.js';
import { errorMessageText } from './toast.js';
import {
  clampIndex,
  extensionOf,
  isLoadStale,
  isPdfPath,
  isVideoPath,
  viewerEl,
  viewerImg,
  viewerSession,
} from './session.js';
import {
  resetViewerZoom,
  stopViewerMedia,
  updateViewerChrome,
  updateViewerCounter,
} from './chrome.js';
import { scheduleNeighbourPreloads, startFullResolutionStage } from './full_res.js';
import { finishFastSortStill, loadFastSortVideo, prepareFastSortElement } from './fast_load.js';
import { loadPerfTimer } from './perf.js';

const VIEWER_THUMB_SIZE = 1920;

/** Gives the overlay the focus back, without scrolling. */
export function focusViewerOverlay() {
  viewerSession.overlay?.focus({ preventScroll: true });
}

/**
 * Makes item n the current one of the shared folder state.
 * @param {number} n
 */
function makeCurrent(n) {
  const entry = viewerFolderState.images[n] ?? '';
  viewerFolderState.index = n;
  viewerFolderState.currentFile = entry;
  viewerFolderState.currentImageDirectory = viewerParentFolder(normalizePath(entry));
  viewerFolderState.currentDirectory = viewerFolderState.browseRoot.trim()
    ? viewerFolderState.browseRoot
    : viewerFolderState.currentImageDirectory;
}

/** Places the favorite button at the end of the toolbar once, then refreshes it for the path. */
function placeFavoriteButton(path) {
  const toolbar = viewerEl('viewer-toolbar');
  if (!toolbar) return;
  if (!document.getElementById('btn-viewer-fav')) {
    toolbar.insertAdjacentHTML('beforeend', viewerFavoriteButtonMarkup(path, false));
    bindViewerFavoriteButton();
  }
  Promise.resolve(refreshViewerFavoriteButton(path)).catch((err) => {
    console.warn('[viewer] favorite button refresh failed:', errorMessageText(err));
  });
}

/**
 * The video poster in normal mode, shown with the play button.
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
async function loadVideoPoster(load, img) {
  const stale = () => load.epochAtEntry !== viewerRuntime.epoch || load.mySeq !== viewerSession.loadSeq || isLoadStale(load);
  try {
    const done = loadPerfTimer('get_thumbnail_binary');
    const reply = await invoke('get_thumbnail_binary', {
      path: load.path,
      size: VIEWER_THUMB_SIZE,
      viewerBypassVideoPosterCache: true,
    });
    done();
    if (stale()) return;
    const requestKey = typeof reply?.requestKey === 'string' ? reply.requestKey : '';
    if (requestKey && !(await sameThumbnailIdentity(load.path, requestKey))) {
      console.warn('[viewer] video poster requestKey mismatch (continuing)', { path: load.path, requestKey });
    }
    if (stale() || !img.isConnected) return;
    showVideoPoster(img, load.path, replyToObjectUrl(reply));
    updateViewerChrome();
  } catch (err) {
    console.error('[video-viewer] get_thumbnail_binary failed:', err);
    if (stale()) return;
    delete img.dataset.lumoraVideoSrc;
    img.style.opacity = '0.3';
    showVideoPosterFailure(load.path);
  }
}

/**
 * Loads item n: makes it current, resets the element, then the branch of its kind.
 * @param {number} requested
 * @param {number} loadToken
 */
async function loadImageInner(requested, loadToken) {
  const epochAtEntry = viewerRuntime.epoch;
  const list = viewerFolderState.images;
  if (list.length === 0 || epochAtEntry !== viewerRuntime.epoch) return;
  const n = clampIndex(requested, list.length);
  const setup = loadPerfTimer('loadImage setup');
  makeCurrent(n);
  const path = normalizePath(list[n]);
  const mySeq = ++viewerSession.loadSeq;
  /** @type {import('./session.js').ViewerLoad} */
  const load = { loadToken, epochAtEntry, mySeq, path, index: n };
  resetViewerZoom();
  updateViewerCounter();
  const img = viewerImg();
  if (!img) return;
  const fast = viewerSession.fastSort;
  img.style.transform = '';
  img.style.transition = fast ? 'none' : 'opacity 0.15s';
  videoDetectProbe(path, 'viewer.loadImageInner');
  img.onload = null;
  img.onerror = null;
  const video = isVideoPath(path);
  if (isDebugOn()) {
    debugLog('viewer-open', { path, ext: extensionOf(path), isVideo: video, isImage: !video && !isPdfPath(path), branch: 'loadImageInner' });
  }
  if (fast) {
    prepareFastSortElement(load, img);
  } else {
    clearImgSource(img);
    stopViewerMedia();
    img.style.opacity = '0';
  }
  setup();
  if (isLoadStale(load)) return;
  placeFavoriteButton(path);

  if (video) {
    viewerVideoLog('open-branch', { path, fastDelete: fast, route: PLAYBACK_ROUTE });
    if (fast) await loadFastSortVideo(load, img);
    else await loadVideoPoster(load, img);
    return;
  }
  if (isPdfPath(path)) {
    await openPdfViewer(path, load);
    return;
  }
  delete img.dataset.viewerStage;
  if (fast) {
    await finishFastSortStill(load, img);
    return;
  }
  updateViewerChrome();
  void startFullResolutionStage(load);
  scheduleNeighbourPreloads(n);
  focusViewerOverlay();
}

/**
 * Runs one load with the timers of the diagnostics switches around it.
 * @param {number} n
 * @param {number} token
 */
export async function runViewerLoad(n, token) {
  const total = loadPerfTimer('loadImage total');
  deletePerfStart('viewer loadImage');
  try {
    await loadImageInner(n, token);
  } finally {
    deletePerfEnd('viewer loadImage');
    total();
  }
}

/**
 * Fast-sort mode: any number of requests within one animation frame make one load, of the
 * last index asked for; every request outdates the loads of older ones.
 * @param {number} n
 */
function queueFastSortLoad(n) {
  const token = ++viewerSession.loadToken;
  viewerSession.pendingFastIndex = n;
  if (viewerSession.pendingFastFrame) cancelAnimationFrame(viewerSession.pendingFastFrame);
  viewerSession.pendingFastFrame = requestAnimationFrame(() => {
    viewerSession.pendingFastFrame = 0;
    const index = viewerSession.pendingFastIndex;
    viewerSession.pendingFastIndex = null;
    if (index === null || viewerFolderState.images.length === 0 || token !== viewerSession.loadToken) return;
    runViewerLoad(index, token).catch((err) => console.error('[viewer] loadImage pipeline:', err));
  });
}

/** Forgets a fast-sort request that waits for its frame. */
export function cancelPendingFastSortLoad() {
  if (viewerSession.pendingFastFrame) cancelAnimationFrame(viewerSession.pendingFastFrame);
  viewerSession.pendingFastFrame = 0;
  viewerSession.pendingFastIndex = null;
}

/**
 * Shows item n of the viewer's list (clamped to it).
 * @param {number} n
 */
export function queueViewerLoadImage(n) {
  const done = loadPerfTimer('queueViewerLoadImage');
  const index = clampIndex(n, viewerFolderState.images.length);
  if (viewerSession.fastSort) {
    queueFastSortLoad(index);
    done();
    return;
  }
  const epoch = viewerRuntime.epoch;
  viewerSession.loadChain = viewerSession.loadChain
    .then(async () => {
      if (epoch !== viewerRuntime.epoch) return;
      await runViewerLoad(index, ++viewerSession.loadToken);
    })
    .catch((err) => console.error('[viewer] loadImage pipeline:', err));
  done();
}
