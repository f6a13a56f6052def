// `faceApiTf`, the face detector module (loaded on demand, preloaded by the page): face-api's
// no-bundle build over the program's one TensorFlow.js 4.22.0, and the bring-up of that engine.
// Two copies of TensorFlow.js would share one global engine anyway, so the detector runs on
// the same engine as the optional segmenter; its version is the detector's own 4.22.0.
import * as tf from '@tensorflow/tfjs';
import * as faceapiModule from '@vladmandic/face-api/dist/face-api.esm-nobundle.js';
import { describeGlobalTf, isLinux, isWindows, restoreGlobalTf, setDetectorEngine, stashGlobalTf } from './tf_global.js';
import { platformName } from '../common/index.js';

export { describeGlobalTf, isLinux, isWindows, restoreGlobalTf, stashGlobalTf };

/** The detector's own engine version. */
export const DETECTOR_TF_VERSION = '4.22.0';

/** `entryTf`: the engine the detector runs on. */
export const entryTf = tf;
/** `faceapi`: the face-api namespace. */
export const faceapi = faceapiModule;
setDetectorEngine(entryTf);

function describeEngine(engineTf) {
  /** @type {any} */
  const t = engineTf;
  let backend = null;
  let names = [];
  try {
    backend = t.getBackend?.() ?? null;
    names = Object.keys(t.engine().registryFactory ?? {});
  } catch {
    /* an engine that is not up yet */
  }
  return {
    version: t?.version_core ?? null,
    backend,
    webgl: !!t.findBackendFactory?.('webgl'),
    cpu: !!t.findBackendFactory?.('cpu'),
    registered: names,
    platform: platformName(),
  };
}

function faceApiTfLog(label, extra) {
  console.warn(`[idPhoto][faceApiTf] ${label}`, { ...describeEngine(entryTf), ...(extra ?? {}) });
}

/**
 * `ensureIdPhotoFaceApiTfReady`: the entry engine with a backend chosen, set and probed.
 * @returns {Promise<typeof tf>}
 */
export async function ensureIdPhotoFaceApiTfReady() {
  faceApiTfLog('ensure.enter');
  if (typeof entryTf.engine !== 'function') {
    throw new Error(`tf.engine is not a function (typeof=${typeof entryTf.engine})`);
  }
  const version = entryTf.version_core;
  if (typeof version !== 'string' || !version.startsWith(DETECTOR_TF_VERSION)) {
    faceApiTfLog('ensure.fail.badVersion');
    throw new Error(`face-api tf: expected tfjs ${DETECTOR_TF_VERSION} (version_core=${version})`);
  }
  const hasWebgl = !!entryTf.findBackendFactory('webgl');
  const hasCpu = !!entryTf.findBackendFactory('cpu');
  if (!hasWebgl && !hasCpu) throw new Error('face-api tf: no backend in registry (cpu/webgl not loaded)');
  let active = null;
  try {
    active = entryTf.engine().backendName ?? null;
  } catch {
    active = null;
  }
  if (!active) {
    const name = isLinux() && hasCpu ? 'cpu' : hasWebgl ? 'webgl' : hasCpu ? 'cpu' : 'webgl';
    faceApiTfLog(`setBackend.begin:${name}`);
    await entryTf.setBackend(name);
    await entryTf.ready();
    faceApiTfLog(`setBackend.done:${name}`);
  }
  const a = entryTf.tensor([1]);
  const b = entryTf.tensor([2]);
  let s = null;
  try {
    s = entryTf.stack([a, b]);
  } finally {
    entryTf.dispose([a, b]);
    if (s) s.dispose();
  }
  faceApiTfLog('ensure.ok');
  return entryTf;
}

/** `logFaceApiTfSingleton`: whether face-api's `tf` is the entry engine, with both described. */
export function logFaceApiTfSingleton() {
  const same = /** @type {any} */ (faceapi).tf === entryTf || /** @type {any} */ (faceapi).tf?.engine === entryTf.engine;
  faceApiTfLog('singleton', {
    faceapiTfIsEntry: same,
    faceapiTf: describeEngine(/** @type {any} */ (faceapi).tf ?? {}),
    global: describeGlobalTf(),
  });
}
