// Fast-sort loads: each item painted at once from the decoded thumbnail cache onto the fast
// canvas, with no full-resolution stage and no fade; the neighbours two ahead and behind are
// fetched into that cache meanwhile.
import { t } from '../../i18n/index.js';
import {
  fileAssetUrl,
  loadDecodedThumb,
  loadVideoPosterThumb,
  peekDecodedThumb,
  preloadNeighbourThumbs,
  releaseImgObjectUrl,
} from '../../thumbs/index.js';
import { fastCanvasShow, paintFastCanvas } from './fast_canvas.js';
import { showVideoPlayButton } from '../../media/index.js';
import { stopViewerMedia, updateViewerChrome } from './chrome.js';
import { loadPerfTimer } from './perf.js';
import { isLoadStale, isPdfPath, isVideoPath, viewerSession } from './session.js';
import { viewerFolderState } from './state.js';
import { showToast } from './toast.js';
import { normalizePath } from '../../common/index.js';

/**
 * The element before the preview: fully opaque without transition; a still image gets the
 * file itself, which the stylesheet keeps faint until the canvas is painted.
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
export function prepareFastSortElement(load, img) {
  img.style.opacity = '1';
  img.style.transition = 'none';
  if (isVideoPath(load.path)) return;
  stopViewerMedia();
  if (isPdfPath(load.path)) return;
  releaseImgObjectUrl(img);
  try {
    img.src = fileAssetUrl(load.path);
  } catch (err) {
    console.error('[image-viewer] convertFileSrc failed:', err);
  }
}

/** The load's item is still the current entry. @param {import('./session.js').ViewerLoad} load */
function stillCurrent(load) {
  return !isLoadStale(load) && normalizePath(viewerFolderState.images[viewerFolderState.index]) === load.path;
}

/** @param {import('./session.js').ViewerLoad} load */
function preloadAround(load) {
  if (viewerFolderState.isLoadingFolder || load.loadToken !== viewerSession.loadToken) return;
  preloadNeighbourThumbs(load.index, viewerFolderState.images);
}

/**
 * A video in fast-sort mode: its poster bitmap on the canvas, with the play button.
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
export async function loadFastSortVideo(load, img) {
  stopViewerMedia();
  let bitmap = peekDecodedThumb(load.path);
  if (!bitmap) {
    try {
      bitmap = await loadVideoPosterThumb(load.path);
    } catch (err) {
      console.error('[viewer] get_thumbnail_binary failed (video):', err);
      if (!isLoadStale(load)) showToast(t('toastImageLoadFailed'));
      return;
    }
  }
  if (isLoadStale(load)) return;
  if (!bitmap) {
    showToast(t('toastImageLoadFailed'));
    return;
  }
  img.onload = null;
  img.onerror = null;
  img.dataset.lumoraVideoSrc = load.path;
  paintFastCanvas(bitmap);
  fastCanvasShow();
  showVideoPlayButton();
  updateViewerChrome();
  preloadAround(load);
}

/**
 * A still image in fast-sort mode: the cached bitmap at once, else as soon as it is fetched.
 * @param {import('./session.js').ViewerLoad} load
 * @param {HTMLImageElement} img
 */
export async function finishFastSortStill(load, img) {
  const cached = peekDecodedThumb(load.path);
  if (cached) {
    paintFastCanvas(cached);
    img.dataset.viewerStage = 'preview';
  } else {
    const done = loadPerfTimer('paintThumb createImageBitmap');
    const bitmap = await loadDecodedThumb(load.path);
    done();
    if (bitmap && stillCurrent(load)) {
      paintFastCanvas(bitmap);
      img.dataset.viewerStage = 'preview';
    }
  }
  if (isLoadStale(load)) return;
  const overlay = viewerSession.overlay;
  if (overlay && !overlay.classList.contains('viewer-fast-canvas-painted')) {
    const again = await loadDecodedThumb(load.path);
    if (again && !isLoadStale(load) && img.dataset.viewerStage !== 'preview') {
      paintFastCanvas(again);
      img.dataset.viewerStage = 'preview';
    }
  }
  if (isLoadStale(load)) return;
  updateViewerChrome();
  preloadAround(load);
}
