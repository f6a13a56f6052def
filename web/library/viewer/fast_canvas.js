// The fast-sort canvas: each item's decoded thumbnail painted letterboxed into the media slot,
// repainted when the slot changes size, the backing store kept while the size stays.
import { countViewerAlloc } from '../../thumbs/index.js';
import { isFastCanvasDebugOn, loadPerfTimer } from './perf.js';
import { viewerEl } from './session.js';

const PAINTED_CLASS = 'viewer-fast-canvas-painted';
const MIN_BOX = 4;
/** A failed paint is tried again on the next frame and once on the frame after. */
const PAINT_RETRIES = 2;

const canvasState = {
  /** @type {ResizeObserver | null} */
  observer: null,
  /** @type {ImageBitmap | null} */
  bitmap: null,
  width: 0,
  height: 0,
  repaintFrame: 0,
  retryFrame: 0,
};

/** @param {...unknown} values */
function debug(...values) {
  if (isFastCanvasDebugOn()) console.log('[fast-canvas]', ...values);
}

function canvasEl() {
  return /** @type {HTMLCanvasElement | null} */ (document.getElementById('viewer-fast-canvas'));
}

/** The box to paint into: the media slot, or viewer-main when the slot is smaller than 4 x 4. */
function paintBox() {
  for (const id of ['viewer-media-slot', 'viewer-main']) {
    const r = viewerEl(id)?.getBoundingClientRect();
    if (r && r.width >= MIN_BOX && r.height >= MIN_BOX) return { width: r.width, height: r.height };
  }
  return null;
}

/**
 * One draw of the bitmap; false when it could not be made.
 * @param {ImageBitmap} bitmap
 */
function drawOnce(bitmap) {
  const canvas = canvasEl();
  if (!canvas) return false;
  const box = paintBox();
  if (!box) {
    debug('skipped: no box to size the canvas by');
    return false;
  }
  const dpr = Math.min(2, Math.max(1, Number(window.devicePixelRatio) || 1));
  const w = Math.max(1, Math.floor(box.width * dpr));
  const h = Math.max(1, Math.floor(box.height * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    countViewerAlloc('canvases');
    debug('resized', { w, h, dpr });
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return false;
  const done = loadPerfTimer('fastDelete canvas drawImage');
  try {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.clearRect(0, 0, box.width, box.height);
    const bw = bitmap.width;
    const bh = bitmap.height;
    if (bw < 1 || bh < 1 || box.width < 1 || box.height < 1) return false;
    const scale = Math.min(box.width / bw, box.height / bh);
    const dw = bw * scale;
    const dh = bh * scale;
    ctx.drawImage(bitmap, (box.width - dw) / 2, (box.height - dh) / 2, dw, dh);
  } catch (err) {
    console.warn('[fast-canvas] drawImage failed:', err);
    return false;
  } finally {
    done();
  }
  canvasState.bitmap = bitmap;
  canvasState.width = bitmap.width;
  canvasState.height = bitmap.height;
  document.getElementById('viewer-overlay')?.classList.add(PAINTED_CLASS);
  debug('painted', { w: bitmap.width, h: bitmap.height });
  return true;
}

/**
 * Paints the bitmap letterboxed; a failed paint is retried on the next two frames.
 * @param {ImageBitmap} bitmap
 */
export function paintFastCanvas(bitmap) {
  if (canvasState.retryFrame) cancelAnimationFrame(canvasState.retryFrame);
  canvasState.retryFrame = 0;
  const attempt = (left) => {
    if (drawOnce(bitmap)) return;
    debug('paint failed', { retriesLeft: left });
    if (left <= 0) return;
    canvasState.retryFrame = requestAnimationFrame(() => {
      canvasState.retryFrame = 0;
      attempt(left - 1);
    });
  };
  attempt(PAINT_RETRIES);
}

function scheduleRepaint() {
  if (canvasState.repaintFrame || !canvasState.bitmap) return;
  canvasState.repaintFrame = requestAnimationFrame(() => {
    canvasState.repaintFrame = 0;
    if (canvasState.bitmap) drawOnce(canvasState.bitmap);
  });
}

/** Shows the canvas (after the media of an item was stopped). */
export function fastCanvasShow() {
  const canvas = canvasEl();
  if (canvas) canvas.style.display = 'block';
}

/** Shows the canvas and repaints the last bitmap whenever the slot or the main area resizes. */
export function fastCanvasOn() {
  fastCanvasShow();
  canvasState.observer?.disconnect();
  canvasState.observer = null;
  if (typeof ResizeObserver !== 'function') return;
  const observer = new ResizeObserver(() => scheduleRepaint());
  for (const id of ['viewer-media-slot', 'viewer-main']) {
    const el = viewerEl(id);
    if (el) observer.observe(el);
  }
  canvasState.observer = observer;
}

/** Hides and clears the canvas and forgets its bitmap. */
export function fastCanvasOff() {
  const canvas = canvasEl();
  if (canvas) {
    canvas.style.display = 'none';
    canvas.getContext('2d')?.clearRect(0, 0, canvas.width, canvas.height);
  }
  document.getElementById('viewer-overlay')?.classList.remove(PAINTED_CLASS);
  canvasState.bitmap = null;
  canvasState.width = 0;
  canvasState.height = 0;
}

/** Before every build of the viewer: no frame pending, no observer, no bitmap. */
export function fastCanvasReset() {
  if (canvasState.repaintFrame) cancelAnimationFrame(canvasState.repaintFrame);
  if (canvasState.retryFrame) cancelAnimationFrame(canvasState.retryFrame);
  canvasState.repaintFrame = 0;
  canvasState.retryFrame = 0;
  canvasState.observer?.disconnect();
  canvasState.observer = null;
  canvasState.bitmap = null;
  canvasState.width = 0;
  canvasState.height = 0;
}
