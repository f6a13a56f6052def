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

/** Fills `debugFlags` once, before the first screen is drawn. */
export async function loadDebugFlags() {
  const all = (on) => ({ debug: on, lumvp: on, linuxVideo: on, window: on, thumb: on, videoDiag: on });
  if (isDebugStorageOn()) {
    debugFlags = all(true);
    return;
  }
  if (storageIsOne('lumora_video_diag')) {
    // The video switch turns the page's whole debug output on as well.
    debugFlags = { ...all(false), debug: true, videoDiag: true };
    return;
  }
  try {
    debugFlags = await invoke('lumora_debug_flags');
  } catch {
    debugFlags = all(false);
  }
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
