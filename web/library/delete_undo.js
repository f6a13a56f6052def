// Deferred deletes with undo. (stub: filled by the delete owner)

export const DELETE_UNDO_WINDOW_MS = 5000;
/** @param {{paths: string[], entries: object[], viewer?: {imagesBefore: string[], removedIndex: number}}} _job */
export function scheduleDeferredTrashDelete(_job) {}
/** @param {number} [_id] */
export function undoPendingTrashBatch(_id) {
  return false;
}
export function undoLastPendingTrashDelete() {
  return false;
}
/** @param {string} _path @returns {object | null} */
export function copyImageEntryForUndo(_path) {
  return null;
}
export function isKeyboardShortcutTargetIgnored() {
  return false;
}
export function installAppKeyboardGuards() {}
/** Commits every pending batch now (the page is going away). @returns {Promise<void>} */
export async function commitAllPendingTrashDeletes() {}
