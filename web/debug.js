// The page's diagnostics switch: which debug output is on, and the console logger that obeys it.

import { invoke } from './shell/index.js';

/**
 * The native side's diagnostic groups, null until `loadDebugFlags` has run.
 * @type {{debug: boolean, lumvp: boolean, linuxVideo: boolean, window: boolean, thumb: boolean, videoDiag: boolean} | null}
 */
export let debugFlags = null;

/** @param {string} key */
function storageIsOne(key) {
  try {
    return window.localStorage.getItem(key) === '1';
  } catch {
    return false;
  }
}

/** Browser storage `lumora_debug` is exactly "1". */
export function isDebugStorageOn() {
  return storageIsOne('lumora_debug');
}

/** The flags from the storage switches, or else as the native side answers them. */
async function readDebugFlags() {
  const all = (on) => ({ debug: on, lumvp: on, linuxVideo: on, window: on, thumb: on, videoDiag: on });
  if (isDebugStorageOn()) return all(true);
  // The video switch turns the page's whole debug output on as well.
  if (storageIsOne('lumora_video_diag')) return { ...all(false), debug: true, videoDiag: true };
  try {
    return await invoke('lumora_debug_flags');
  } catch {
    return all(false);
  }
}

// Asked for as this module is evaluated, among the page's first modules: the answer travels
// while the rest of the page's modules evaluate, and the start-up's wait for it is short.
const flagsRead = readDebugFlags();

/** Fills `debugFlags` once, before the first screen is drawn. */
export async function loadDebugFlags() {
  debugFlags = await flagsRead;
}

/** Debug output is on: the storage switch, or the native debug flag once loaded. */
export function isDebugOn() {
  return isDebugStorageOn() || Boolean(debugFlags && debugFlags.debug);
}

export const isVideoDebugOn = () => isDebugOn();
export const isThumbDebugOn = () => isDebugOn();
export const isViewerDebugOn = () => isDebugOn();

/**
 * Writes "[tag]" and the values to the console while debug output is on.
 * @param {string} tag
 * @param {...unknown} values
 */
export function debugLog(tag, ...values) {
  if (isDebugOn()) console.log(`[${tag}]`, ...values);
}
