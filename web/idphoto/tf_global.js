// The page's global `tf` beside the detector's engine: a global tensor engine that some other
// script published is set aside while the detector loads and put back afterwards.
import { isLinux, isWindows } from '../common/index.js';

export { isLinux, isWindows };

/** @type {unknown} the engine the detector runs on, once its module is loaded */
let detectorEngine = null;
/** @type {unknown} the set-aside global, at most one */
let stashed = null;

/** @param {unknown} tf */
export function setDetectorEngine(tf) {
  detectorEngine = tf;
}

/** @returns {any} */
const globalTf = () => /** @type {any} */ (window).tf;

/** `describeGlobalTf`: {hasGlobalTf, version_core, stashed}, for the logs. */
export function describeGlobalTf() {
  const g = globalTf();
  return {
    hasGlobalTf: g !== undefined && g !== null,
    version_core: g && typeof g.version_core === 'string' ? g.version_core : null,
    stashed: stashed !== null,
  };
}

/** `stashGlobalTf`: sets aside a global `tf` that is not the detector's own engine. */
export function stashGlobalTf() {
  const g = globalTf();
  if (g === undefined || g === null || g === detectorEngine || stashed !== null) return;
  stashed = g;
  delete (/** @type {any} */ (window).tf);
}

/** `restoreGlobalTf`: puts a set-aside global back. */
export function restoreGlobalTf() {
  if (stashed === null) return;
  /** @type {any} */ (window).tf = stashed;
  stashed = null;
}
