// Pointer input of the viewer: wheel and pinch zoom, double-click zoom, panning a zoomed
// picture, mouse and touch swipes to the neighbours, and dragging the file out.
import { setGenerationMode } from '../../thumbs/index.js';
import { applyViewerZoom, clampScale } from './chrome.js';
import { queueViewerLoadImage } from './load.js';
import { currentEntry, isVideoDisplayed, viewerEl, viewerSession } from './session.js';
import { viewerFolderState } from './state.js';

/** A swipe must travel more than this many pixels sideways. */
const SWIPE_PX = 60;
const DOUBLE_CLICK_SCALE = 2.5;

let windowListenersInstalled = false;

/** Thumbnail work pauses while a pinch or a drag runs (not in fast-sort mode). */
function takeThumbPause() {
  viewerSession.thumbPauseCount += 1;
  if (viewerSession.thumbPauseCount === 1 && !viewerSession.fastSort) void setGenerationMode('paused');
}

function releaseThumbPause() {
  if (viewerSession.thumbPauseCount <= 0) return;
  viewerSession.thumbPauseCount -= 1;
  if (viewerSession.thumbPauseCount === 0 && !viewerSession.fastSort) void setGenerationMode('interactive');
}

/** @param {EventTarget | null} target @param {string} id */
function within(target, id) {
  const el = viewerEl(id);
  return !!el && target instanceof Node && el.contains(target);
}

/** Inside the PDF pages while the main area shows a PDF. @param {EventTarget | null} target */
function inPdfRoot(target) {
  return !!viewerEl('viewer-main')?.classList.contains('viewer-main--pdf') && within(target, 'viewer-pdf-root');
}

/** Zoom and pan leave these alone: a displayed video, its controls, the PDF pages. */
function outsideZoom(target) {
  return isVideoDisplayed() || within(target, 'viewer-video-chrome') || inPdfRoot(target);
}

/** On the displayed video, its controls or the PDF pages: no swipe ends there. */
function onMediaControls(target) {
  return (isVideoDisplayed() && within(target, 'viewer-video')) || within(target, 'viewer-video-chrome') || inPdfRoot(target);
}

/** One step along the list, when there is an item there. @param {number} step */
function stepBy(step) {
  const next = viewerFolderState.index + step;
  if (next >= 0 && next < viewerFolderState.images.length) queueViewerLoadImage(next);
}

/** @param {WheelEvent} e */
function onWheel(e) {
  if (outsideZoom(e.target)) return;
  e.preventDefault();
  const z = viewerSession.zoom;
  z.scale = clampScale(z.scale * (e.deltaY > 0 ? 0.9 : 1.1));
  applyViewerZoom();
}

/** @param {MouseEvent} e */
function onDoubleClick(e) {
  if (outsideZoom(e.target)) return;
  const z = viewerSession.zoom;
  if (z.scale > 1) viewerSession.zoom = { scale: 1, x: 0, y: 0 };
  else z.scale = DOUBLE_CLICK_SCALE;
  applyViewerZoom();
}

/** @param {MouseEvent} e */
function onMouseDown(e) {
  if (e.button !== 0) return;
  const target = e.target;
  if (within(target, 'viewer-video') || within(target, 'viewer-video-play') || within(target, 'viewer-video-chrome') || inPdfRoot(target)) {
    return;
  }
  const p = viewerSession.pointer;
  p.mouseDown = true;
  p.mouseDownX = e.clientX;
  if (viewerSession.zoom.scale > 1) {
    // A pan, not the drag of the file out of the window.
    e.preventDefault();
    p.dragging = true;
    if (!p.dragPauseHeld) {
      p.dragPauseHeld = true;
      takeThumbPause();
    }
    p.dragOffsetX = e.clientX - viewerSession.zoom.x;
    p.dragOffsetY = e.clientY - viewerSession.zoom.y;
    const slot = viewerEl('viewer-media-slot');
    if (slot) slot.style.cursor = 'grabbing';
    applyViewerZoom();
  }
}

/** @param {MouseEvent} e */
function onWindowMouseMove(e) {
  const p = viewerSession.pointer;
  if (!p.dragging || !viewerSession.overlay?.isConnected) return;
  viewerSession.zoom.x = e.clientX - p.dragOffsetX;
  viewerSession.zoom.y = e.clientY - p.dragOffsetY;
  applyViewerZoom();
}

/** @param {MouseEvent} e */
function onWindowMouseUp(e) {
  const p = viewerSession.pointer;
  if (!p.mouseDown) return;
  p.mouseDown = false;
  const dragged = p.dragging;
  p.dragging = false;
  if (p.dragPauseHeld) {
    p.dragPauseHeld = false;
    releaseThumbPause();
  }
  const slot = viewerEl('viewer-media-slot');
  if (slot) slot.style.cursor = '';
  if (!viewerSession.overlay?.isConnected) return;
  if (dragged) applyViewerZoom();
  if (onMediaControls(e.target)) return;
  if (dragged || viewerSession.zoom.scale > 1 || !within(e.target, 'viewer-media-slot')) return;
  const dx = e.clientX - p.mouseDownX;
  if (dx < -SWIPE_PX) stepBy(1);
  else if (dx > SWIPE_PX) stepBy(-1);
}

/** @param {TouchList} touches */
function distance(touches) {
  const a = touches[0];
  const b = touches[1];
  return Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
}

/** @param {TouchEvent} e */
function onTouchStart(e) {
  const p = viewerSession.pointer;
  if (!p.touchActive) p.gestureHadPinch = false;
  p.touchActive = true;
  if (e.touches.length === 2) {
    p.lastPinchDistance = distance(e.touches);
    p.gestureHadPinch = true;
  } else if (e.touches.length > 0) {
    p.touchStartX = e.touches[0].clientX;
  }
}

/** @param {TouchEvent} e */
function onTouchMove(e) {
  if (e.touches.length !== 2 || isVideoDisplayed()) return;
  const p = viewerSession.pointer;
  if (!p.pinchActive) {
    p.pinchActive = true;
    takeThumbPause();
  }
  const d = distance(e.touches);
  if (p.lastPinchDistance > 0) {
    viewerSession.zoom.scale = clampScale(viewerSession.zoom.scale * (d / p.lastPinchDistance));
  }
  p.lastPinchDistance = d;
  applyViewerZoom();
}

/** @param {TouchEvent} e */
function onTouchEnd(e) {
  const p = viewerSession.pointer;
  if (e.touches.length > 0) return;
  p.touchActive = false;
  if (p.pinchActive) {
    p.pinchActive = false;
    releaseThumbPause();
  }
  if (p.gestureHadPinch || e.changedTouches.length !== 1) return;
  if (onMediaControls(e.target) || viewerSession.zoom.scale > 1) return;
  const dx = e.changedTouches[0].clientX - p.touchStartX;
  if (dx < -SWIPE_PX) stepBy(1);
  else if (dx > SWIPE_PX) stepBy(-1);
}

/** @param {DragEvent} e */
function onDragStart(e) {
  if (!e.dataTransfer) return;
  e.dataTransfer.setData('text/plain', currentEntry());
  e.dataTransfer.effectAllowed = 'copy';
}

/** Takes the focus back to the overlay unless a text field has it. */
function onPointerDownCapture() {
  const a = document.activeElement;
  if (a instanceof HTMLElement && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable)) return;
  viewerSession.overlay?.focus({ preventScroll: true });
}

/** Wires the pointer input of a freshly built overlay. */
export function bindViewerInput() {
  const main = viewerEl('viewer-main');
  const slot = viewerEl('viewer-media-slot');
  if (main) {
    main.addEventListener('wheel', onWheel, { passive: false });
    main.addEventListener('touchstart', onTouchStart, { passive: true });
    main.addEventListener('touchmove', onTouchMove, { passive: true });
    main.addEventListener('touchend', onTouchEnd, { passive: true });
    main.addEventListener('touchcancel', onTouchEnd, { passive: true });
    main.addEventListener('pointerdown', onPointerDownCapture, true);
  }
  if (slot) {
    slot.addEventListener('dblclick', onDoubleClick);
    slot.addEventListener('mousedown', onMouseDown);
  }
  viewerEl('viewer-img')?.addEventListener('dragstart', onDragStart);
  if (!windowListenersInstalled) {
    windowListenersInstalled = true;
    window.addEventListener('mousemove', onWindowMouseMove);
    window.addEventListener('mouseup', onWindowMouseUp);
  }
}

/** Gestures and pauses of an earlier build are forgotten. */
export function resetViewerPointer() {
  viewerSession.thumbPauseCount = 0;
  const p = viewerSession.pointer;
  p.mouseDown = false;
  p.dragging = false;
  p.dragPauseHeld = false;
  p.pinchActive = false;
  p.gestureHadPinch = false;
  p.touchActive = false;
  p.lastPinchDistance = 0;
}
