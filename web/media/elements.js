// The viewer's elements the player drives; the viewer screen builds them.

/** @param {string} id */
export const byId = (id) => /** @type {HTMLElement | null} */ (document.getElementById(id));

/** The viewer's video element, when the viewer is open. */
export const videoEl = () => /** @type {HTMLVideoElement | null} */ (document.getElementById('viewer-video'));

/** The video element is on show: a playback owns it. */
export function isVideoShowing() {
  const video = videoEl();
  return !!video && video.isConnected && getComputedStyle(video).display !== 'none';
}
