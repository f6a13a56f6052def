// The convert tab and bulk rename: what the page and the shell call.
import { applyDroppedFolder } from './drop.js';
import { bindConvertTab, renderConvertScreen } from './screen.js';

export { renderConvertScreen, presetForQuality, presetDescription } from './screen.js';
export {
  applyDroppedFolder,
  collectDroppedPaths,
  commonFolder,
  folderFromDroppedPaths,
  folderOfDroppedPath,
  installConvertDropHandling,
} from './drop.js';

export const convertTabBuilt = true;
export const bulkRenameBuilt = false;

const pad2 = (n) => String(n).padStart(2, '0');

/** The output folder offered for an input folder: the input followed by "_out_" and the local date and time. */
export function convertOutputPathFor(input) {
  const d = new Date();
  return `${input}_out_${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}_${pad2(d.getHours())}${pad2(d.getMinutes())}`;
}

/** Wires the drawn convert tab (called by the page after drawing it). */
export function bindConvertScreen() {
  void bindConvertTab(convertOutputPathFor);
}

/**
 * Files opened while the convert tab is shown choose its input folder.
 * @param {string[]} paths
 * @param {(input: string) => string} namer
 */
export async function openFilesInConvert(paths, namer) {
  await applyDroppedFolder(paths, namer);
}

/** Loads the bulk rename screen on demand; none in this build. */
export async function loadBulkRename() {
  return null;
}
