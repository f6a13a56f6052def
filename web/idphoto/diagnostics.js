// The maker's diagnostics: the storage switches, the console channels (every line starts with
// "[idPhoto]"), the Linux bridge of its warnings and errors to the native log (`appLogBridge`),
// and the debug panel `idphoto-debug-hud` with its state.
import { invoke } from '../shell/index.js';
import { isLinux } from '../common/index.js';
import { bridgeLine } from './log_text.js';
import { SWITCH_KEYS, deriveSwitches } from './switches.js';
import { ID_PHOTO_BUILD_STAMP, hudLines } from './hud_text.js';

export { ID_PHOTO_BUILD_STAMP, SWITCH_KEYS, deriveSwitches, hudLines };

/**
 * A storage value; a storage error reads as nothing.
 * @param {string} key
 */
export function readSwitch(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The switches as they stand now. */
export function switches() {
  return deriveSwitches(readSwitch, isLinux());
}

export const isIdPhotoDebug = () => switches().debug;

/**
 * A state record for the logs: what the open screen holds and whether its overlay is there.
 * @type {() => Record<string, unknown>}
 */
let stateRecord = () => ({});

/** @param {() => Record<string, unknown>} fn */
export function setLogStateRecord(fn) {
  stateRecord = fn;
}

function record(extra) {
  let base = {};
  try {
    base = stateRecord();
  } catch {
    /* a log never fails the screen */
  }
  return {
    ...base,
    overlay: !!document.getElementById('idphoto-overlay'),
    bodyClass: document.body?.classList.contains('lx-idphoto-open') ?? false,
    ...(extra ?? {}),
  };
}

/** "[idPhoto][trace]" event lines, in debug mode. */
export function trace(event, extra) {
  if (switches().debug) console.log(`[idPhoto][trace] ${event}`, record(extra));
}

/** "[idPhoto][flow]" event lines, when the flow log is on. */
export function flow(event, extra) {
  if (switches().flow) console.warn(`[idPhoto][flow] ${event}`, extra ?? record());
}

/** "[idPhoto][removeBg]" step lines, in debug mode. */
export function removeBgLog(step, extra) {
  if (switches().debug) console.warn(`[idPhoto][removeBg] ${step}`, extra ?? {});
}

/** "[idPhoto][autoRotate]" step lines, when the tilt log is on. */
export function autoRotateLog(step, extra) {
  if (switches().autoRotate) console.warn(`[idPhoto][autoRotate] ${step}`, extra ?? {});
}

/** "[idPhoto][tf]" lines, in debug mode. */
export function tfLog(label, extra) {
  if (switches().debug) console.warn(`[idPhoto][tf] ${label}`, extra ?? {});
}

/** "[idPhoto]" value lines, in debug mode. */
export function debugValues(...values) {
  if (switches().debug) console.log('[idPhoto]', ...values);
}

let bridgeInstalled = false;

/**
 * `appLogBridge`: on Linux, once per page, console warnings and errors that carry "[idPhoto]"
 * also go to the program's standard error through id_photo_log.
 */
export function appLogBridge() {
  if (bridgeInstalled || !isLinux()) return;
  bridgeInstalled = true;
  for (const level of /** @type {const} */ (['warn', 'error'])) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      original(...args);
      let line = null;
      try {
        line = bridgeLine(args);
      } catch {
        line = null;
      }
      if (line !== null) invoke('id_photo_log', { level, line }).catch(() => {});
    };
  }
  flow('appLogBridge.installed', { linux: true });
}

// ---- the debug panel ----

/** @type {Record<string, unknown>} */
const hudState = {};

/**
 * Merges fields into the debug state and rewrites the panel, in debug mode.
 * @param {Record<string, unknown>} fields
 */
export function updateDebugHud(fields) {
  if (!switches().debug) return;
  Object.assign(hudState, fields, { updatedAt: new Date().toISOString() });
  const hud = document.getElementById('idphoto-debug-hud');
  if (hud) hud.textContent = hudLines(hudState).join('\n');
}

/** Clears the state a closed screen left. */
export function resetDebugHud() {
  for (const key of Object.keys(hudState)) delete hudState[key];
}

/** The panel element, over the top of the overlay and not taking the pointer. */
export function createDebugHud() {
  const hud = document.createElement('div');
  hud.id = 'idphoto-debug-hud';
  hud.style.cssText =
    'position:absolute;top:6px;left:6px;right:6px;max-height:38%;overflow:auto;font:10px monospace;' +
    'color:#9f9;background:rgba(0,0,32,0.92);white-space:pre;pointer-events:none;padding:4px';
  return hud;
}
