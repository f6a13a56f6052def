// The viewer's own running state: load counters, the fast-sort flag, zoom and pointer state,
// and the checks every asynchronous step of a load makes before it touches the page.
import { fileExtension } from '../../media/index.js';
import { viewerFolderState, viewerRuntime } from './state.js';

/** The load sequence a left viewer is set to, so that every pending load is stale. */
export const LEFT_VIEWER_SEQ = 99999;
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 8;

export const viewerSession = {
  /** Raised by every load; set to LEFT_VIEWER_SEQ when the viewer is left. */
  loadSeq: 0,
  /** Raised by every fast-sort request and by every load started without a token. */
  loadToken: 0,
  fastSort: false,
  zoom: { scale: 1, x: 0, y: 0 },
  pointer: {
    mouseDown: false,
    dragging: false,
    dragPauseHeld: false,
    pinchActive: false,
    /** The touch gesture under way has had two fingers: its lift is no swipe. */
    gestureHadPinch: false,
    touchActive: false,
    mouseDownX: 0,
    touchStartX: 0,
    lastPinchDistance: 0,
    dragOffsetX: 0,
    dragOffsetY: 0,
  },
  thumbPauseCount: 0,
  /** Serialises the loads of normal mode in request order. */
  loadChain: Promise.resolve(),
  /** @type {number | null} */
  pendingFastIndex: null,
  pendingFastFrame: 0,
  /** The overlay of the current build; a load whose overlay left the page is stale. @type {HTMLElement | null} */
  overlay: null,
};

/**
 * One load's identity.
 * @typedef {{loadToken: number, epochAtEntry: number, mySeq: number, path: string, index: number}} ViewerLoad
 */

/**
 * The load has been overtaken: a newer build or folder move, a newer fast-sort request, a
 * newer load, or the viewer has left the page.
 * @param {ViewerLoad} load
 */
export function isLoadStale(load) {
  if (load.epochAtEntry !== viewerRuntime.epoch) return true;
  if (!viewerSession.overlay?.isConnected) return true;
  if (viewerSession.fastSort) return load.loadToken !== viewerSession.loadToken;
  return load.mySeq !== viewerSession.loadSeq;
}

/** @param {string} id */
export const viewerEl = (id) => /** @type {HTMLElement | null} */ (document.getElementById(id));

/** The image element of the open viewer. */
export function viewerImg() {
  return /** @type {HTMLImageElement | null} */ (document.getElementById('viewer-img'));
}

/** The current entry of the working list, as stored. */
export function currentEntry() {
  return viewerFolderState.images[viewerFolderState.index] ?? '';
}

/** @param {unknown} n @param {number} count */
export function clampIndex(n, count) {
  const v = Math.trunc(Number(n));
  const i = Number.isFinite(v) ? v : 0;
  return Math.min(Math.max(0, i), Math.max(0, count - 1));
}

// The file kinds by extension; the video test and the on-show test are the player's own.
export { fileExtension as extensionOf, isVideoPath, isVideoShowing as isVideoDisplayed } from '../../media/index.js';

/** @param {unknown} path */
export const isPdfPath = (path) => fileExtension(path) === 'pdf';
/** @param {unknown} path */
export const isHeifPath = (path) => ['heic', 'heif'].includes(fileExtension(path));

