// The viewer's shared state: the folder record the viewer, folder browsing and the delete
// actions all read, and the epoch that outdates every load of an earlier build.

/**
 * The viewer's position and folder. `images` is the viewer's working list (a copy of the
 * screen record's list) and `index` its current position.
 */
export const viewerFolderState = {
  browseRoot: '',
  currentDirectory: '',
  currentImageDirectory: '',
  currentFile: '',
  /** @type {string[]} */
  images: [],
  index: 0,
  folderMoveSeq: 0,
  isLoadingFolder: false,
};

/** Counters shared across the viewer's modules. */
export const viewerRuntime = {
  /** Raised by every build of the viewer and every folder move; older loads are stale. */
  epoch: 0,
};

/** Raises the viewer epoch and gives the new value. */
export function raiseViewerEpoch() {
  viewerRuntime.epoch += 1;
  return viewerRuntime.epoch;
}
