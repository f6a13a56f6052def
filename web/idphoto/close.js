// Closing the screen: every way out (the close button, Escape, the ends of a save or of a
// failed load) runs these steps once.
import { syncAppChromeTopSoon } from '../app/chrome_layout.js';
import { current, persistedIdPhotoMask } from './state.js';
import { flow, resetDebugHud } from './diagnostics.js';

/**
 * Closes the open screen. With a mask it had, the window hears "thumb-force-refresh" for the
 * source path so grids and asset URLs of that path reload.
 * @param {string} [reason]
 */
export function closeIdPhotoScreen(reason = 'close') {
  const s = current.screen;
  if (!s || s.closed) return;
  flow('close', { reason, path: s.path });
  s.closed = true;
  document.getElementById('idphoto-debug-hud')?.remove();
  resetDebugHud();
  for (const cleanup of s.cleanups.splice(0)) {
    try {
      cleanup();
    } catch (err) {
      console.warn('[idPhoto][flow] close.cleanupFailed', err);
    }
  }
  const hadMask = !!s.segmentMask || (persistedIdPhotoMask.value?.path === s.path);
  s.segmentMask = null;
  s.maskStats = null;
  s.maskRotationDeg = 0;
  persistedIdPhotoMask.value = null;
  if (s.fallbackUrl) URL.revokeObjectURL(s.fallbackUrl);
  if (s.mirrorUrl) URL.revokeObjectURL(s.mirrorUrl);
  s.fallbackUrl = null;
  s.mirrorUrl = null;
  s.renderToken++;
  document.body.classList.remove('lx-idphoto-open');
  s.overlay?.remove();
  current.screen = null;
  syncAppChromeTopSoon();
  if (hadMask) {
    window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path: s.path, ts: Date.now() } }));
  }
}
