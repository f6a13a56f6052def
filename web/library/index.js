// Library screens: timeline, albums, favorites and the viewer.
//
// This build does not carry these screens yet. Every function the shell calls exists
// and does nothing harmful: tabs show the "not part of this build" notice, and the
// operations that would act on a screen's content find no content to act on.
import { unavailableScreen } from '../app/unavailable.js';

/** False while the screens of this module are not part of the build. */
export const libraryScreensBuilt = false;

/** The viewer preferences with their start values. */
export const viewerSettings = {
  slideshowInterval: 4,
  thumbnailSize: 180,
  gridColumns: 0,
  confirmDelete: true,
  timezone: 'local',
  loopSlideshow: true,
  transitionEffect: 'ken_burns',
};

/** @type {Set<() => void>} */
const viewerSettingsSubscribers = new Set();

/** @param {Partial<typeof viewerSettings>} patch */
export function updateViewerSettings(patch) {
  Object.assign(viewerSettings, patch);
  for (const fn of viewerSettingsSubscribers) {
    try {
      fn();
    } catch {
      /* a subscriber's failure does not stop the others */
    }
  }
}

/** @param {() => void} fn */
export function subscribeViewerSettings(fn) {
  viewerSettingsSubscribers.add(fn);
  return () => viewerSettingsSubscribers.delete(fn);
}

export async function renderTimeline() {
  return unavailableScreen();
}
export function disconnectTimelineObservers() {}
export function bindTimeline(_options) {}
export function teardownTimelineScrubRail() {}
export async function refreshTimeline(_options) {}
export function refreshThumbnails() {}
export function primeViewportThumbnailsIfNeeded() {}
export async function completeTimelineScrollViewportPass() {}
export function restoreScrollPosition() {}
/** @param {string[]} _paths */
export function applyTimelineImageRemovals(_paths) {}
/** @returns {string[]} */
export function getTimelineSelectedPaths() {
  return [];
}
export function clearTimelineBulkSelection() {}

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

export function installAppKeyboardGuards() {}

/** @param {{paths: string[], entries: object[], viewer?: object}} _job */
export function scheduleDeferredTrashDelete(_job) {}
