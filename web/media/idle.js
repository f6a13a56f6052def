// Idle hiding of the control bar: while a video plays, the bar fades 2.5 s after the last
// pointer movement over the viewer; small movements do not count as movement.
import { byId, isVideoShowing } from './elements.js';

const IDLE_MS = 2500;
/** A movement counts once it has gone this far, in either direction, from the last counted point. */
const MOVE_PX = 10;
const HIDDEN = 'viewer-video-chrome--idle-hidden';

const idle = {
  timer: 0,
  /** @type {{x: number, y: number} | null} */
  last: null,
  overBar: false,
  /** @type {HTMLVideoElement | null} */
  video: null,
  /** A range of the bar is held. @type {() => boolean} */
  dragging: () => false,
};

const bar = () => byId('viewer-video-chrome');

function clearTimer() {
  if (idle.timer) clearTimeout(idle.timer);
  idle.timer = 0;
}

/** The bar may go: the video plays, nothing of the bar is held or under the pointer. */
function mayHide() {
  const v = idle.video;
  return !!v && isVideoShowing() && !v.paused && !v.ended && !idle.dragging() && !idle.overBar;
}

/** Shows the bar and stops the countdown. */
export function revealVideoControls() {
  clearTimer();
  bar()?.classList.remove(HIDDEN);
}

/** Shows the bar and starts the countdown again, when the bar may go at all. */
export function wakeVideoControls() {
  revealVideoControls();
  if (!mayHide()) return;
  idle.timer = setTimeout(() => {
    idle.timer = 0;
    if (mayHide()) bar()?.classList.add(HIDDEN);
  }, IDLE_MS);
}

/** @param {PointerEvent} e */
function onMove(e) {
  const last = idle.last;
  if (last && Math.abs(e.clientX - last.x) < MOVE_PX && Math.abs(e.clientY - last.y) < MOVE_PX) return;
  idle.last = { x: e.clientX, y: e.clientY };
  wakeVideoControls();
}

/**
 * Watches the pointer over the overlay and the bar for `video` until `signal` aborts.
 * @param {HTMLVideoElement} video
 * @param {() => boolean} dragging
 * @param {AbortSignal} signal
 */
export function bindIdleHiding(video, dragging, signal) {
  resetIdleHiding();
  idle.video = video;
  idle.dragging = dragging;
  document.getElementById('viewer-overlay')?.addEventListener('pointermove', onMove, { signal });
  const el = bar();
  el?.addEventListener(
    'pointerenter',
    () => {
      idle.overBar = true;
      revealVideoControls();
    },
    { signal },
  );
  el?.addEventListener(
    'pointerleave',
    () => {
      idle.overBar = false;
      wakeVideoControls();
    },
    { signal },
  );
}

/** Forgets the video, the pointer and the countdown; the bar is shown. */
export function resetIdleHiding() {
  revealVideoControls();
  idle.last = null;
  idle.overBar = false;
  idle.video = null;
  idle.dragging = () => false;
}
