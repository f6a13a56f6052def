// Browsing past the viewer's list: the parent folder, the end-of-folder dialog and the
// subfolder picker. (stub: filled by the folder-browsing owner)

/** @param {string} _folder */
export async function viewerScanFolderAndNavigate(_folder) {}
export async function moveViewerToParentDirectory() {}
export async function openViewerFolderNavModal() {}
/** @param {string} _folder */
export async function openViewerSubfolderPick(_folder) {}
export function closeViewerFolderDialogs() {}
export function isViewerFolderDialogOpen() {
  return false;
}
/**
 * The keys of an open dialog. True when a dialog is open (the key then belongs to it, even
 * when it does nothing with it); false when none is.
 * @param {KeyboardEvent} _event
 */
export function handleViewerFolderDialogKey(_event) {
  return false;
}
