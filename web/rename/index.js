// Bulk rename: what the page wires into the top bar. The screen itself is loaded on first use.

export const bulkRenameBuilt = true;

/** Loads the bulk rename screen's module (`renderRenameScreen`). */
export function loadBulkRename() {
  return import('./screen.js');
}
