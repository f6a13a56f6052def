// The convert tab and bulk rename; not part of this build yet.
import { unavailableScreen } from '../app/unavailable.js';

export const convertTabBuilt = false;
export const bulkRenameBuilt = false;

export async function renderConvertScreen() {
  return unavailableScreen();
}
export function bindConvertScreen() {}

/**
 * @param {string[]} _paths
 * @param {(input: string) => string} _namer
 */
export async function openFilesInConvert(_paths, _namer) {}

const pad2 = (n) => String(n).padStart(2, '0');

/** The output folder offered for an input folder: the input followed by "_out_" and the local date and time. */
export function convertOutputPathFor(input) {
  const d = new Date();
  return `${input}_out_${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}_${pad2(d.getHours())}${pad2(d.getMinutes())}`;
}

/** @param {(input: string) => string} _namer */
export function installConvertDropHandling(_namer) {}

/** Loads the bulk rename screen on demand; none in this build. */
export async function loadBulkRename() {
  return null;
}
