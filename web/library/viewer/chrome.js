// What the viewer shows around the picture: the zoom transform and pill, the still-image
// corner, the video classes, the counter line, and the media reset between items.
import { t } from '../../i18n/index.js';
import { disposeViewerVideo } from '../../media/index.js';
import { disconnectPdfPageObserver } from '../../pdf/index.js';
import { fastCanvasShow } from './fast_canvas.js';
import { MAX_SCALE, MIN_SCALE, isVideoDisplayed, viewerEl, viewerImg, viewerSession } from './session.js';
import { viewerFolderState } from './state.js';

/** @param {number} s */
export const clampScale = (s) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

/** Zoom and pill, the corner, and the video classes for what is on show now. */
export function updateViewerChrome() {
  const videoShown = isVideoDisplayed();
  viewerEl('viewer-main')?.classList.toggle('viewer-main--video-active', videoShown);
  viewerEl('viewer-video-chrome')?.classList.toggle('viewer-video-chrome--active', videoShown);
  const pill = viewerEl('viewer-zoom-pill');
  if (pill) {
    pill.textContent = `${Math.round(viewerSession.zoom.scale * 100)}%`;
    pill.style.display = videoShown ? 'none' : 'block';
  }
  const corner = viewerEl('viewer-still-corner-tl');
  if (corner) corner.style.display = videoShown ? 'none' : 'block';
  const fs = viewerEl('viewer-btn-fs-still');
  if (fs) {
    fs.title = t('viewerFullscreen');
    fs.setAttribute('aria-label', t('viewerFullscreen'));
  }
}

/** Puts the scale and translation on the media slot and the pill. */
export function applyViewerZoom() {
  const slot = viewerEl('viewer-media-slot');
  const { scale, x, y } = viewerSession.zoom;
  if (slot) {
    if (isVideoDisplayed()) {
      slot.style.transform = '';
    } else {
      slot.style.transform = `scale(${scale}) translate(${x / scale}px, ${y / scale}px)`;
    }
    slot.style.willChange = scale > 1 || viewerSession.pointer.dragging ? 'transform' : 'auto';
  }
  const pill = viewerEl('viewer-zoom-pill');
  if (pill) pill.textContent = `${Math.round(scale * 100)}%`;
}

/** Scale 1, no translation. */
export function resetViewerZoom() {
  viewerSession.zoom = { scale: 1, x: 0, y: 0 };
  applyViewerZoom();
}

/** The position line: "3 / 120", the folder, and the arrows dimmed at the ends. */
export function updateViewerCounter() {
  const count = viewerFolderState.images.length;
  const i = viewerFolderState.index;
  const counter = viewerEl('viewer-counter');
  if (counter) counter.textContent = count > 0 ? `${i + 1} / ${count}` : '';
  const folder = viewerEl('viewer-folder-path');
  if (folder) {
    folder.textContent = viewerFolderState.currentDirectory;
    folder.title = viewerFolderState.currentDirectory;
  }
  const prev = viewerEl('viewer-prev');
  if (prev) prev.style.opacity = i <= 0 ? '0.2' : '1';
  const next = viewerEl('viewer-next');
  if (next) next.style.opacity = i >= count - 1 ? '0.2' : '1';
}

/** Stops the PDF pages' observer, empties the PDF area and takes the page back from it. */
function disposeViewerPdf() {
  disconnectPdfPageObserver();
  const root = viewerEl('viewer-pdf-root');
  if (root) {
    root.replaceChildren();
    root.style.removeProperty('display');
  }
  viewerEl('viewer-main')?.classList.remove('viewer-main--pdf');
}

/**
 * Stops whatever media the last item left: the player's video and the PDF view. The image
 * element is shown again for the next item and forgets the video it stood for; in
 * fast-sort mode the canvas comes back.
 */
export function stopViewerMedia() {
  disposeViewerVideo();
  disposeViewerPdf();
  const img = viewerImg();
  if (img) {
    img.style.removeProperty('display');
    delete img.dataset.lumoraVideoSrc;
  }
  if (viewerSession.fastSort) fastCanvasShow();
}
