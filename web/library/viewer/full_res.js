// The full-resolution stage of a still image: decoded off-screen through a small cache of
// recently used pictures, then swapped into the image element and faded in. HEIC and HEIF
// come as the native side's 1920-pixel rendering instead. Also the idle-time preload of the
// neighbours and the dimmed failure display.
import { invoke } from '../../shell/index.js';
import { t } from '../../i18n/index.js';
import { sameThumbnailIdentity } from '../../common/index.js';
import {
  fileAssetUrl,
  isHeifRuntimeFailure,
  releaseImgObjectUrl,
  replyToObjectUrl,
  setImgObjectUrl,
} from '../../thumbs/index.js';
import { loadPerfTimer } from './perf.js';
import { isHeifPath, isLoadStale, isPdfPath, isVideoPath, viewerImg } from './session.js';
import { viewerFolderState } from './state.js';
import { errorMessageText, showToast } from './toast.js';

const PRELOAD_CACHE_SIZE = 6;
const NEIGHBOUR_IDLE_TIMEOUT_MS = 250;

/** Image URL -> a decoded picture of it. @type {Map<string, {url: string, image: HTMLImageElement, decoded: boolean, lastUsed: number}>} */
const viewerPreloadCache = new Map();

function evictPreloads() {
  while (viewerPreloadCache.size > PRELOAD_CACHE_SIZE) {
    let oldest = null;
    for (const entry of viewerPreloadCache.values()) {
      if (!oldest || entry.lastUsed < oldest.lastUsed) oldest = entry;
    }
    if (!oldest) return;
    viewerPreloadCache.delete(oldest.url);
  }
}

/**
 * Loads and decodes the URL off-screen and keeps it among the six most recently used.
 * Rejects with "image preload failed" when the picture does not load.
 * @param {string} url
 */
export async function viewerPreloadUrlDecoded(url) {
  const hit = viewerPreloadCache.get(url);
  if (hit?.decoded) {
    hit.lastUsed = Date.now();
    return;
  }
  const done = loadPerfTimer('viewerPreloadUrlDecoded');
  try {
    const image = hit?.image ?? new Image();
    image.decoding = 'async';
    image.loading = 'eager';
    await new Promise((resolve, reject) => {
      image.onload = () => resolve(undefined);
      image.onerror = () => reject(new Error('image preload failed'));
      image.src = url;
    });
    const decoded = loadPerfTimer('image decode');
    try {
      await image.decode();
    } catch {
      // Loaded but not decodable ahead of time: the element decodes it when shown.
    }
    decoded();
    viewerPreloadCache.set(url, { url, image, decoded: true, lastUsed: Date.now() });
    evictPreloads();
  } finally {
    done();
  }
}

/**
 * Tells whoever waits on the viewer (the page's start-up hand-over) that an item is on screen,
 * drawn or failed: the window event "viewer-item-shown" with {path, ok}.
 * @param {string} path @param {boolean} ok
 */
function announceItemShown(path, ok) {
  window.dispatchEvent(new CustomEvent('viewer-item-shown', { detail: { path, ok } }));
}

/**
 * Dims the picture of a failed load (when it is still the current one and not yet shown at
 * full resolution); a reason gives a toast, a HEIF decoder failure the HEIF hint.
 * @param {import('./session.js').ViewerLoad} load
 * @param {string} [reason]
 */
export function showViewerLoadFailure(load, reason = '') {
  const img = viewerImg();
  if (isLoadStale(load) || !img || img.dataset.viewerStage === 'full') return;
  img.onload = null;
  img.onerror = null;
  img.style.opacity = '0.3';
  const path = load.path;
  announceItemShown(path, false);
  if (isHeifRuntimeFailure(path, reason)) {
    invoke('log_heif_ui_toast', { path, reason, source: 'viewer' }).catch((err) => {
      console.warn('[heif] ui-toast', { path, reason, source: 'viewer', error: errorMessageText(err) });
    });
    showToast(t('toastHeifRuntimeHint'));
  } else if (reason) {
    showToast(t('toastImageLoadFailed'));
  }
}

/**
 * Shows the element at opacity 1 once its picture has loaded, if the load is still current.
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
function fadeInWhenLoaded(load, img) {
  const fadeDone = loadPerfTimer('fade transition');
  const show = () => {
    if (isLoadStale(load)) return;
    img.style.opacity = '1';
    fadeDone();
    announceItemShown(load.path, true);
  };
  img.onload = show;
  return () => {
    if (img.complete && img.naturalWidth > 0) show();
  };
}

/**
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
async function showHeifRendering(load, img) {
  let reply;
  const done = loadPerfTimer('get_thumbnail_binary');
  try {
    reply = await invoke('get_thumbnail_binary', { path: load.path, size: 1920 });
  } catch (err) {
    console.error('[viewer] HEIC full via get_thumbnail_binary failed:', err);
    showViewerLoadFailure(load, errorMessageText(err));
    return;
  } finally {
    done();
  }
  if (isLoadStale(load) || !img.isConnected) return;
  const requestKey = typeof reply?.requestKey === 'string' ? reply.requestKey : '';
  if (requestKey && !(await sameThumbnailIdentity(load.path, requestKey))) {
    console.warn('[viewer] HEIC full requestKey mismatch', { path: load.path, requestKey });
    showViewerLoadFailure(load);
    return;
  }
  if (isLoadStale(load) || !img.isConnected) return;
  const madeUrl = loadPerfTimer('createObjectURL');
  let url;
  try {
    url = replyToObjectUrl(reply);
  } catch (err) {
    console.error('[viewer] HEIC full via get_thumbnail_binary failed:', err);
    showViewerLoadFailure(load, errorMessageText(err));
    return;
  } finally {
    madeUrl();
  }
  releaseImgObjectUrl(img);
  img.onerror = () => {
    if (isLoadStale(load)) return;
    img.onload = null;
    img.onerror = null;
    delete img.dataset.viewerStage;
    showViewerLoadFailure(load, 'img decode error');
  };
  img.dataset.viewerStage = 'full';
  const runIfComplete = fadeInWhenLoaded(load, img);
  setImgObjectUrl(img, url);
  runIfComplete();
}

/**
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
async function showFileAtFullResolution(load, img) {
  let url;
  try {
    url = fileAssetUrl(load.path);
  } catch (err) {
    console.error('[image-viewer] convertFileSrc failed:', err);
    showViewerLoadFailure(load, errorMessageText(err));
    return;
  }
  try {
    await viewerPreloadUrlDecoded(url);
  } catch (err) {
    if (!isLoadStale(load)) {
      console.error('[viewer] full res preload failed:', err);
      showViewerLoadFailure(load);
    }
    return;
  }
  if (isLoadStale(load) || !img.isConnected) return;
  const released = loadPerfTimer('revokeObjectURL');
  releaseImgObjectUrl(img);
  released();
  img.onerror = () => {
    if (isLoadStale(load)) return;
    console.error('[viewer] full res decode failed:', load.path);
    img.onload = null;
    img.onerror = null;
    delete img.dataset.viewerStage;
    showViewerLoadFailure(load);
  };
  img.dataset.viewerStage = 'full';
  const runIfComplete = fadeInWhenLoaded(load, img);
  img.src = url;
  runIfComplete();
}

/**
 * The full-resolution stage of a still image in normal mode; it checks by itself that its
 * load is still current before each change of the page.
 * @param {import('./session.js').ViewerLoad} load
 */
export async function startFullResolutionStage(load) {
  if (isVideoPath(load.path) || isPdfPath(load.path)) return;
  const img = viewerImg();
  if (!img) return;
  const done = loadPerfTimer('viewerLoadFullRes');
  try {
    if (isHeifPath(load.path)) await showHeifRendering(load, img);
    else await showFileAtFullResolution(load, img);
  } finally {
    done();
  }
}

/** @param {() => void} fn */
function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(fn, { timeout: NEIGHBOUR_IDLE_TIMEOUT_MS });
  else setTimeout(fn, 0);
}

/**
 * In idle time, decodes the items before and after n so that stepping to them is immediate.
 * @param {number} n
 */
export function scheduleNeighbourPreloads(n) {
  if (viewerFolderState.isLoadingFolder) return;
  const list = viewerFolderState.images;
  const paths = [list[n - 1], list[n + 1]].filter((p) => typeof p === 'string' && p.trim() !== '');
  if (paths.length === 0) return;
  whenIdle(() => {
    if (viewerFolderState.isLoadingFolder) return;
    for (const raw of paths) {
      const path = raw;
      if (isVideoPath(path) || isHeifPath(path) || isPdfPath(path)) continue;
      try {
        viewerPreloadUrlDecoded(fileAssetUrl(path)).catch(() => {});
      } catch {
        /* a neighbour that has no URL is simply not preloaded */
      }
    }
  });
}
