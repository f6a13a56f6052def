// "① 傾き補正": the face detector and its two models brought up once per page (from the
// program's own models/ folder), the eye line of the one face found, and the rotation that
// levels it.
import { autoRotateLog, flow, trace } from './diagnostics.js';
import { describeGlobalTf, restoreGlobalTf, stashGlobalTf } from './tf_global.js';
import { idPhotoToast } from './toast.js';
import { MIN_SOURCE_SIDE } from './sizes.js';
import { setRotation } from './preview.js';

export const TOO_SMALL_TOAST = '画像が小さすぎます（64px以上の写真を使ってください）';
export const TWO_FACES_TOAST = '顔が複数写っています（1人の写真を使ってください）';

/** A second face at least this share of the first's width counts as another person. */
const SECOND_FACE_SHARE = 0.5;

const MODEL_FILES = [
  'tiny_face_detector_model-weights_manifest.json',
  'tiny_face_detector_model-shard1',
  'face_landmark_68_model-weights_manifest.json',
  'face_landmark_68_model-shard1',
];

/** @type {any} the loaded face detector module */
let faceModule = null;
let modelsLoaded = false;

/**
 * The source is too small to work on.
 * @param {HTMLImageElement} img
 */
export function isTooSmall(img) {
  return img.naturalWidth > 0 && (img.naturalWidth < MIN_SOURCE_SIDE || img.naturalHeight < MIN_SOURCE_SIDE);
}

/** `loadFaceApiModule`: the detector module, loaded once; a failed load is retried next time. */
export async function loadFaceApiModule() {
  if (faceModule) return faceModule;
  autoRotateLog('face-api bundle load begin', { global: describeGlobalTf() });
  stashGlobalTf();
  flow('tf17.stashGlobal.beforeFaceApi', describeGlobalTf());
  try {
    const mod = await import('./face-api.js');
    await mod.ensureIdPhotoFaceApiTfReady();
    mod.logFaceApiTfSingleton();
    const tf = mod.faceapi.tf;
    if (typeof tf?.engine !== 'function') {
      throw new Error(`face-api tf.engine is not a function (typeof=${typeof tf?.engine})`);
    }
    autoRotateLog('face-api bundle load end', {
      backend: tf.getBackend(),
      webgl: !!tf.findBackendFactory('webgl'),
      cpu: !!tf.findBackendFactory('cpu'),
      registered: Object.keys(tf.engine().registryFactory ?? {}),
      engineIsEntry: tf === mod.entryTf || tf.engine === mod.entryTf.engine,
    });
    faceModule = mod;
    return mod;
  } catch (err) {
    restoreGlobalTf();
    flow('tf17.restoreGlobal.afterFaceApiFail', describeGlobalTf());
    throw err;
  }
}

/**
 * `probeModelAsset`: whether base/file answers, without caching.
 * @param {string} base
 * @param {string} file
 * @param {'HEAD' | 'GET'} [method]
 */
export async function probeModelAsset(base, file, method = 'HEAD') {
  const url = `${base}/${file}`;
  try {
    const res = await fetch(url, { method, cache: 'no-store' });
    const ok = res.ok && (method !== 'GET' || res.status === 200);
    return { url, ok, status: res.status, method };
  } catch (err) {
    return { url, ok: false, status: 0, method, error: err instanceof Error ? err.message : String(err) };
  }
}

/** The candidate folders of the models, in order, without a trailing "/" and without repeats. */
export function modelBaseCandidates(loc = window.location) {
  const list = [new URL('./models/', loc.href).href];
  if ((loc.protocol === 'http:' || loc.protocol === 'https:') && loc.origin !== 'null') {
    list.push(`${loc.origin}/models`, new URL('/models', loc.origin).href);
  }
  if (loc.host) list.push(`https://${loc.host}/models`, `http://${loc.host}/models`);
  // The shell's fixed origin for its embedded files is the program's own origin.
  if (loc.origin && loc.origin !== 'null') list.push(`${loc.origin}/models`);
  const seen = new Set();
  return list
    .map((u) => u.replace(/\/+$/, ''))
    .filter((u) => u !== '' && !seen.has(u) && seen.add(u));
}

/** `resolveFaceModelBase`: the first candidate where the detector's manifest and shard load. */
export async function resolveFaceModelBase() {
  const candidates = modelBaseCandidates();
  const probes = [];
  for (const base of candidates) {
    const manifest = await probeModelAsset(base, MODEL_FILES[0], 'GET');
    const shard = await probeModelAsset(base, MODEL_FILES[1], 'GET');
    probes.push(manifest, shard);
    if (manifest.ok && shard.ok) return { base, candidates, probes };
  }
  const err = new Error(
    `face-api models not reachable (tried ${candidates.length} bases). See [idPhoto][autoRotate] modelAsset.probe`,
  );
  Object.assign(err, { probes, candidates });
  autoRotateLog('modelAsset.probe', { probes, candidates });
  throw err;
}

/**
 * `loadNetFromFetchedWeights`: a net's weights from its manifest and shards under a folder.
 * @param {any} net
 * @param {string} folder
 * @param {string} modelName
 */
export async function loadNetFromFetchedWeights(net, folder, modelName) {
  const mod = faceModule;
  let manifest;
  try {
    const url = `${folder}/${modelName}-weights_manifest.json`;
    autoRotateLog('faceApi.load.manifest.begin', { url });
    const res = await fetch(url, { cache: 'no-store' });
    autoRotateLog('faceApi.load.manifest.done', { status: res.status, type: res.headers.get('content-type') });
    if (!res.ok) throw new Error(`manifest HTTP ${res.status}`);
    manifest = await res.json();
    autoRotateLog('faceApi.load.manifest.parse', { groups: Array.isArray(manifest) ? manifest.length : 0 });
  } catch (err) {
    throw new Error(`face-api manifest: ${err instanceof Error ? err.message : String(err)}`);
  }
  try {
    const tf = mod.entryTf;
    const io = tf.default?.io ?? tf.io;
    if (typeof io?.weightsLoaderFactory !== 'function') throw new Error('tfjs: io.weightsLoaderFactory missing');
    const loader = io.weightsLoaderFactory(async (/** @type {string[]} */ paths) => {
      const urls = paths.map((p) => (/^https?:\/\//i.test(p) ? p : `${folder}/${p.replace(/^\/+/, '')}`));
      const buffers = await Promise.all(
        urls.map(async (url, i) => {
          const res = await fetch(url, { cache: 'no-store' });
          if (!res.ok) throw new Error(`${paths[i]} HTTP ${res.status} ${url}`);
          return res.arrayBuffer();
        }),
      );
      autoRotateLog('faceApi.load.shards', { count: buffers.length, bytes: buffers.map((b) => b.byteLength) });
      return buffers;
    });
    const weightMap = await loader(manifest, '');
    const names = Object.keys(weightMap);
    autoRotateLog('faceApi.load.weightMap', { tensors: names.length, first: names.slice(0, 6) });
    net.loadFromWeightMap(weightMap);
  } catch (err) {
    throw new Error(`face-api weights: ${err instanceof Error ? err.message : String(err)}`);
  }
}

/** `ensureFaceModelsLoaded`: both models, once per page. */
export async function ensureFaceModelsLoaded() {
  if (modelsLoaded) return;
  const mod = await loadFaceApiModule();
  const resolved = await resolveFaceModelBase();
  autoRotateLog('models.resolve', {
    base: resolved.base,
    href: location.href,
    origin: location.origin,
    protocol: location.protocol,
    candidates: resolved.candidates,
    probes: resolved.probes,
  });
  const probes = [];
  for (const file of MODEL_FILES) probes.push(await probeModelAsset(resolved.base, file, 'GET'));
  autoRotateLog('modelAsset.probe', { probes });
  const bad = probes.find((p) => !p.ok);
  if (bad) throw new Error(`model asset missing: ${bad.url} (${bad.status || bad.error || 'fetch failed'})`);
  try {
    await loadNetFromFetchedWeights(mod.faceapi.nets.tinyFaceDetector, resolved.base, 'tiny_face_detector_model');
    await loadNetFromFetchedWeights(mod.faceapi.nets.faceLandmark68Net, resolved.base, 'face_landmark_68_model');
    modelsLoaded = true;
  } catch (err) {
    modelsLoaded = false;
    autoRotateLog('models.loadFetched.fail', { error: err instanceof Error ? err.message : String(err) });
    throw err;
  }
}

/**
 * The eye line's angle in degrees from the two eyes' points (positive when the right-hand
 * eye lies lower on screen). Pure.
 * @param {{x: number, y: number}[]} left
 * @param {{x: number, y: number}[]} right
 */
export function eyeLineAngle(left, right) {
  const mean = (pts, k) => pts.reduce((sum, p) => sum + p[k], 0) / pts.length;
  const L = { x: mean(left, 'x'), y: mean(left, 'y') };
  const R = { x: mean(right, 'x'), y: mean(right, 'y') };
  return (Math.atan2(R.y - L.y, R.x - L.x) * 180) / Math.PI;
}

/** @param {import('./state.js').IdPhotoScreen} s */
function setButtonsAfterRotate(s) {
  s.ui.rotate.textContent = '① 傾き補正';
  /** @type {HTMLButtonElement} */ (s.ui.rotate).disabled = s.removeBgInFlight;
  if (!s.removeBgInFlight) {
    /** @type {HTMLButtonElement} */ (s.ui.removeBg).disabled = false;
    /** @type {HTMLButtonElement} */ (s.ui.save).disabled = false;
  }
}

/**
 * The tilt run of "① 傾き補正".
 * @param {import('./state.js').IdPhotoScreen} s
 */
export async function runAutoRotate(s) {
  const started = performance.now();
  const log = (step, extra) => autoRotateLog(step, { elapsedMs: Math.round(performance.now() - started), ...(extra ?? {}) });
  if (s.autoRotateInFlight) {
    log('skip duplicate click');
    return;
  }
  if (isTooSmall(s.img)) {
    idPhotoToast(TOO_SMALL_TOAST);
    return;
  }
  s.autoRotateInFlight = true;
  s.ui.rotate.textContent = '検出中...';
  /** @type {HTMLButtonElement} */ (s.ui.rotate).disabled = true;
  /** @type {HTMLButtonElement} */ (s.ui.removeBg).disabled = true;
  log('start', { path: s.path });
  try {
    await ensureFaceModelsLoaded();
    const mod = faceModule;
    if (!mod) throw new Error('face-api not loaded');
    const faceapi = mod.faceapi;
    log('detect.begin', { w: s.img.naturalWidth, h: s.img.naturalHeight });
    const found = await faceapi.detectAllFaces(s.img, new faceapi.TinyFaceDetectorOptions()).withFaceLandmarks();
    const faces = [...found].sort((a, b) => b.detection.score - a.detection.score);
    log('detect.done', { faces: faces.length, widths: faces.map((f) => Math.round(f.detection.box.width)) });
    if (faces.length === 0) {
      idPhotoToast('顔を検出できませんでした');
      return;
    }
    const first = faces[0];
    const firstWidth = first.detection.box.width;
    if (faces.slice(1).some((f) => f.detection.box.width >= firstWidth * SECOND_FACE_SHARE)) {
      idPhotoToast(TWO_FACES_TOAST);
      return;
    }
    const a = eyeLineAngle(first.landmarks.getLeftEye(), first.landmarks.getRightEye());
    if (!s.closed) setRotation(s, -a);
    log('rotate', { angle: a, rotationDeg: s.rotationDeg });
    trace('autoRotate.done', { angle: a });
    idPhotoToast(`傾きを ${a.toFixed(1)}° 補正しました`);
  } catch (err) {
    console.error('[idPhoto] auto rotate:', err);
    const message = err instanceof Error ? err.message : String(err ?? '');
    idPhotoToast(message ? `傾き補正に失敗しました\n${message}` : '傾き補正に失敗しました');
  } finally {
    s.autoRotateInFlight = false;
    setButtonsAfterRotate(s);
    restoreGlobalTf();
    log('end');
  }
}
