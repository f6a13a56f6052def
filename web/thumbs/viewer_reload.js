// How the thumbnail client has the viewer show a rebuilt thumbnail again: the viewer belongs
// to a screen above this layer, so the page hands its reload function in at start-up.

/** @type {(paths: readonly string[]) => void} */
let reloadViewer = () => {};

/**
 * Sets what reloads the viewer's picture when thumbnails of `paths` changed.
 * @param {(paths: readonly string[]) => void} fn
 */
export function setViewerThumbnailReload(fn) {
  reloadViewer = typeof fn === 'function' ? fn : () => {};
}

/**
 * Has the viewer reload its picture if it shows one of `paths`.
 * @param {readonly string[]} paths
 */
export function reloadViewerThumbnails(paths) {
  reloadViewer(paths);
}
