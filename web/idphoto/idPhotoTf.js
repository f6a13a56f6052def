// Chunk idPhotoTf: the bring-up of TensorFlow.js 4.22.0 for the optional person segmenter on
// Linux: backends tried in order (cpu, webgl, wasm from the program's tfjs-wasm/ folder), each
// within a time limit and probed, with a report of every attempt.
import * as tf from '@tensorflow/tfjs';
import { setWasmPaths } from '@tensorflow/tfjs-backend-wasm';
import { SupportedModels } from '@tensorflow-models/body-segmentation';
import { formatTfInitReportLine } from './tf_report.js';
import { tfLog } from './diagnostics.js';
import { withTimeLimit } from './time_limit.js';

export { formatTfInitReportLine };

/** The segmentation model the runtime would use (no copy of its "general" weights ships). */
export const TF_SEGMENTER_MODEL = SupportedModels.MediaPipeSelfieSegmentation;

const ATTEMPT_LIMIT_MS = 25_000;
const WASM_NAMES = ['tfjs-backend-wasm.wasm', 'tfjs-backend-wasm-simd.wasm', 'tfjs-backend-wasm-threaded-simd.wasm'];

// A CPU backend at priority 1 when none is registered (the package registers its own).
if (!tf.findBackendFactory('cpu')) {
  tf.registerBackend('cpu', () => new (/** @type {any} */ (tf).MathBackendCPU)(), 1);
}

/** The registered backends as a record for the report. */
export function tfRegistryRecord() {
  let keys = [];
  let before = null;
  try {
    keys = Object.keys(tf.engine().registryFactory ?? {});
    before = tf.getBackend() ?? null;
  } catch {
    /* not up yet */
  }
  return {
    registryFactoryKeys: keys,
    findBackendFactory: { cpu: !!tf.findBackendFactory('cpu'), webgl: !!tf.findBackendFactory('webgl'), wasm: !!tf.findBackendFactory('wasm') },
    getBackendBefore: before,
  };
}

/** `probeTfBackend`: an 8 × 8 grey canvas through relu; true when its data comes back. */
export async function probeTfBackend() {
  const canvas = document.createElement('canvas');
  canvas.width = 8;
  canvas.height = 8;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.fillStyle = '#808080';
    ctx.fillRect(0, 0, 8, 8);
  }
  let a = null;
  let b = null;
  try {
    a = tf.browser.fromPixels(canvas);
    b = tf.relu(a);
    await b.data();
    return true;
  } catch (err) {
    tfLog('probe failed', { error: err instanceof Error ? err.message : String(err) });
    throw err;
  } finally {
    a?.dispose();
    b?.dispose();
  }
}

/** @type {import('./tf_report.js').TfInitReport | null} */
let lastReport = null;
/** @type {Promise<import('./tf_report.js').TfInitReport> | null} */
let bringUp = null;

export const getLastTfInitReport = () => lastReport;

/** `resetIdPhotoTfInit`: forgets the bring-up so the next call starts over. */
export function resetIdPhotoTfInit() {
  bringUp = null;
}

/**
 * One backend attempt through its phases.
 * @param {string} name
 * @param {() => void} setup
 */
async function attempt(name, setup) {
  /** @type {import('./tf_report.js').TfAttempt} */
  const rec = { name, phase: 'setup', setBackendReturn: null, getBackendAfterReady: null, probeOk: false, error: null };
  const run = async () => {
    try {
      setup();
    } catch (err) {
      return Object.assign(rec, { phase: 'setupThrow', error: String(err?.message ?? err) });
    }
    if (!tf.findBackendFactory(name)) return Object.assign(rec, { phase: 'noFactory', error: `findBackendFactory("${name}") is null` });
    rec.phase = 'setBackend';
    let answer;
    try {
      answer = await tf.setBackend(name);
    } catch (err) {
      return Object.assign(rec, { phase: 'setBackendThrow', error: String(err?.message ?? err) });
    }
    rec.setBackendReturn = answer;
    rec.phase = 'ready';
    try {
      await tf.ready();
    } catch (err) {
      return Object.assign(rec, { phase: 'readyThrow', error: String(err?.message ?? err) });
    }
    rec.getBackendAfterReady = tf.getBackend() ?? null;
    if (answer !== true || rec.getBackendAfterReady !== name) {
      return Object.assign(rec, { phase: 'setBackendRejected', error: `setBackend=${answer} getBackend=${rec.getBackendAfterReady}` });
    }
    rec.phase = 'probe';
    try {
      rec.probeOk = await probeTfBackend();
    } catch (err) {
      return Object.assign(rec, { phase: 'probeThrow', error: String(err?.message ?? err) });
    }
    if (!rec.probeOk) return Object.assign(rec, { phase: 'probeFalse', error: 'probeTfBackend returned false' });
    rec.phase = 'ok';
    return rec;
  };
  try {
    return await withTimeLimit(run(), `tf.setBackend(${name})`, ATTEMPT_LIMIT_MS);
  } catch (err) {
    return Object.assign(rec, { phase: 'timeoutOrOuter', error: String(err?.message ?? err) });
  }
}

async function bringUpOnce() {
  const wasmUrl = new URL('./tfjs-wasm/tfjs-backend-wasm.wasm', location.href).href;
  const wasmFiles = Object.fromEntries(WASM_NAMES.map((n) => [n, wasmUrl]));
  /** @type {import('./tf_report.js').TfInitReport} */
  const report = {
    tfVersion: tf.version_core,
    attempted: [],
    activeBackend: null,
    wasmBaseUrl: new URL('./tfjs-wasm/', location.href).href,
    wasmFiles,
    wasmFetch: [],
    registryAfterSetup: tfRegistryRecord(),
    registryAfterAttempts: null,
    segmenterRuntime: 'tfjs',
    probeOk: false,
    setBackendResults: [],
    error: null,
  };
  try {
    const res = await fetch(wasmUrl, { method: 'HEAD', cache: 'no-store' });
    report.wasmFetch.push({ url: wasmUrl, ok: res.ok, status: res.status });
  } catch {
    report.wasmFetch.push({ url: wasmUrl, ok: false, status: 0 });
  }
  for (const name of ['cpu', 'webgl', 'wasm']) {
    report.attempted.push(name);
    const rec = await attempt(name, name === 'wasm' ? () => setWasmPaths(wasmFiles) : () => {});
    report.setBackendResults.push(rec);
    tfLog('attempt', rec);
    if (rec.phase === 'ok') {
      report.activeBackend = tf.getBackend() ?? null;
      report.probeOk = true;
      break;
    }
  }
  report.registryAfterAttempts = tfRegistryRecord();
  if (!report.probeOk) {
    const last = report.setBackendResults[report.setBackendResults.length - 1];
    report.error =
      `no working backend (last=${tf.getBackend() ?? null}) registry=[${report.registryAfterAttempts.registryFactoryKeys.join(',')}] attempts=` +
      report.setBackendResults.map((r) => `${r.name}:${r.phase}${r.error ? `(${r.error})` : ''}`).join('; ') +
      ` last=${last?.name}/${last?.phase}`;
    bringUp = null;
  }
  lastReport = report;
  return report;
}

/** `ensureIdPhotoTfBackend`: one bring-up shared by every caller until reset. */
export function ensureIdPhotoTfBackend() {
  if (bringUp) {
    tfLog('bringUp.reuse');
    return bringUp;
  }
  bringUp = bringUpOnce().catch((err) => {
    bringUp = null;
    throw err;
  });
  return bringUp;
}
