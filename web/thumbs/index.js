// The thumbnail client's controls that the shell calls around every change of screen.
//
// This build does not carry the thumbnail pipeline yet: the controls do nothing, so
// navigation never waits on them.

/** False while the thumbnail client is not part of the build. */
export const thumbnailClientBuilt = false;

export async function pauseAllThumbnailWork() {}
/**
 * @param {string} _tab
 * @param {{type: string}} _screen
 */
export async function applyThumbnailModeForScreen(_tab, _screen) {}
export function pauseDebouncedBackfill() {}
/** @param {number} _size */
export function scheduleDebouncedBackfill(_size) {}
/**
 * @param {() => boolean} _condition
 * @param {number} _size
 */
export function scheduleInitialBackfillAfterScan(_condition, _size) {}
export function isUiQuietWindowActive() {
  return false;
}
export function clearUrgentThumbRequests() {}
export async function endFastSortSession() {}
export function isFastSortFreezeDeferring() {
  const mode = readStorage('lumora_timeline_freeze_mode');
  return !['none', 'visibility', 'display'].includes(mode ?? '');
}
/** @param {string} _path */
export function queueTimelineRemoval(_path) {}
/** @param {string} _path */
export function withdrawQueuedTimelineRemoval(_path) {}

/** Loads the on-demand module that rebuilds the visible thumbnails; none in this build. */
export async function loadThumbRebuild() {
  return null;
}

/** @param {string} key */
function readStorage(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

const DELETE_PERF_PREFIX = '[delete-perf] ';

function deletePerfOn() {
  return readStorage('lumora_delete_perf') === '1';
}

/** Starts the console timer `label` of the delete timing switch. */
export function deletePerfStart(label) {
  if (deletePerfOn()) console.time(DELETE_PERF_PREFIX + label);
}

/** Ends the console timer `label` of the delete timing switch. */
export function deletePerfEnd(label) {
  if (deletePerfOn()) console.timeEnd(DELETE_PERF_PREFIX + label);
}
