// The viewer screen: one media file at a time out of an ordered list.
// (stub: filled by the viewer's owner)

/**
 * @param {string[]} _images
 * @param {number} _index
 * @param {string | undefined} _path
 * @param {string | undefined} _browseRoot
 * @param {boolean} _fastDeleteMode
 */
export function renderViewer(_images, _index, _path, _browseRoot, _fastDeleteMode) {}
/** @param {number} _n */
export function queueViewerLoadImage(_n) {}
/** @param {string[]} _paths */
export function reloadViewerThumbnailsForPaths(_paths) {}
/** True while the viewer runs in fast-sort mode. */
export function isViewerFastSortMode() {
  return false;
}
/** Before the viewer is left because its list became empty: keys off, fast sort off, fullscreen off, loads stale. */
export function closeViewerForLastDelete() {}
