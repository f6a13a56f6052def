// Fullscreen of the viewer: the overlay element itself, else the window through the shell.
import { invoke } from '../../shell/index.js';

function overlayEl() {
  return document.getElementById('viewer-overlay');
}

/** The overlay is the page's fullscreen element. */
export function isViewerOverlayFullscreen() {
  const overlay = overlayEl();
  return !!overlay && document.fullscreenElement === overlay;
}

/** Leaves fullscreen when the overlay holds it. */
export function leaveViewerFullscreen() {
  if (!isViewerOverlayFullscreen()) return;
  document.exitFullscreen().catch((err) => console.warn('[viewer] exit fullscreen failed:', err));
}

/** Turns the window's own fullscreen over, for when the page may not go fullscreen. */
async function toggleWindowFullscreen() {
  try {
    const on = await invoke('plugin:window|is_fullscreen');
    await invoke('plugin:window|set_fullscreen', { value: on !== true });
  } catch (err) {
    console.warn('[viewer] window fullscreen failed:', err);
  }
}

/** Leaves fullscreen when the overlay has it, else asks for it (the window as fallback). */
export async function toggleViewerFullscreen() {
  const overlay = overlayEl();
  if (!overlay) return;
  if (document.fullscreenElement === overlay) {
    leaveViewerFullscreen();
    return;
  }
  try {
    if (typeof overlay.requestFullscreen !== 'function') throw new Error('fullscreen is not available');
    await overlay.requestFullscreen();
  } catch (err) {
    console.warn('[viewer] overlay fullscreen failed:', err);
    await toggleWindowFullscreen();
  }
}
