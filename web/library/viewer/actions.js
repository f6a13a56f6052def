// The viewer's delete and favorite actions and its "⋯" sheet. (stub: filled by the delete owner)

export async function deleteCurrentViewerImage() {}
/** @param {boolean} _advance */
export async function toggleCurrentFavorite(_advance) {}
/** The "⋯" button: the sheet of actions for the current item. */
export function openViewerActionSheet() {}
