// Library screens: timeline, albums, favorites and the viewer.
//
// The albums, favorites and viewer screens are not part of this build yet: their tabs show
// the "not part of this build" notice, and the operations that would act on their content
// find no content to act on.
import { unavailableScreen } from '../app/unavailable.js';

export { loadViewerPrefs, subscribeViewerSettings, updateViewerSettings, viewerSettings } from './viewer_prefs.js';
export {
  applyThumbLayoutExperimentFlags,
  completeTimelineScrollViewportPass,
  disconnectTimelineObservers,
  primeViewportThumbnailsIfNeeded,
  refreshThumbnails,
} from '../thumbs/timeline_cells.js';

/** False while the fast-sort mode of the viewer is not part of the build. */
export const fastSortBuilt = false;

// --- The timeline ---
export {
  bindTimeline,
  refreshTimeline,
  renderTimeline,
  restoreScrollPosition,
  restoreTimelineThumbsAfterUndo,
  teardownTimelineScrubRail,
} from './timeline/timeline.js';
export { applyTimelineImageRemovals } from './timeline/removals.js';
export {
  clearTimelineBulkSelection,
  getTimelineSelectedPaths,
  startSlideshowMode,
} from './timeline/selection.js';
export {
  beginTimelineFastDeleteSession,
  cancelDeferredTimelineRemoval,
  deferTimelineRemoval,
  endTimelineFastDeleteSession,
  isTimelineRemovalDeferring,
} from './timeline/fast_delete.js';
// For diagnostics and the browser tests: what the timeline holds, and the badge format.
export { timeline as timelineGroups } from './timeline/groups.js';
export { formatVideoDuration } from './timeline/video_durations.js';

// --- Albums, favorites and the viewer: placeholders ---
export async function renderAlbumsScreen() {
  return unavailableScreen();
}
export function bindAlbumsScreen() {}
export async function refreshAlbumsScreen() {}
/** @returns {string | null} */
export function currentAlbumFolder() {
  return null;
}
/**
 * @param {{path: string}[]} images
 * @param {boolean} _includeSubfolders
 * @returns {Promise<string[]>}
 */
export async function collectScopePaths(images, _includeSubfolders) {
  return images.map((e) => e.path);
}

export async function renderFavoritesScreen() {
  return unavailableScreen();
}
export function bindFavoritesScreen() {}

/**
 * @param {string[]} _images
 * @param {number} _index
 * @param {string | undefined} _path
 * @param {string | undefined} _browseRoot
 * @param {boolean} _fastDelete
 */
export function renderViewer(_images, _index, _path, _browseRoot, _fastDelete) {}
/** @param {string[]} _paths */
export function reloadViewerThumbnailsForPaths(_paths) {}

export function installAppKeyboardGuards() {}

/** @param {{paths: string[], entries: object[], viewer?: object}} _job */
export function scheduleDeferredTrashDelete(_job) {}
