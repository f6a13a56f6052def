// `loadSegmenter`: the person segmenter of the page, made once. MediaPipe's selfie
// segmentation everywhere; with `LUMORA_IDPHOTO_TFJS_SEGMENTER` "1" on Linux the TensorFlow.js
// bring-up runs and is reported first, and MediaPipe then segments (no copy of the runtime's
// "general" model ships with the program, and nothing is fetched from elsewhere).
import { isLinux } from '../common/index.js';
import { flow, switches } from './diagnostics.js';
import { restoreGlobalTf } from './tf_global.js';

/** @type {Promise<any> | null} */
let cached = null;

/** The runtime line for logs and error texts. */
export function mediapipeRuntimeLine() {
  return `runtime=mediapipe (${isLinux() ? 'linux' : 'windows'}, segmenter)`;
}

async function createMediapipe() {
  const mod = await import('./idPhotoMediapipeSegmenter.js');
  return mod.createMediapipeSelfieSegmenter();
}

async function create() {
  const useTf = switches().tfjsSegmenter;
  flow('segmenter.choice', { runtime: useTf ? 'tfjs' : 'mediapipe', line: useTf ? 'tfjs bring-up' : mediapipeRuntimeLine() });
  restoreGlobalTf();
  if (!useTf) return createMediapipe();
  restoreGlobalTf();
  const tfMod = await import('./idPhotoTf.js');
  flow('idPhotoTf.imported', { model: tfMod.TF_SEGMENTER_MODEL });
  const report = await tfMod.ensureIdPhotoTfBackend();
  const line = tfMod.formatTfInitReportLine(report);
  try {
    const segmenter = await createMediapipe();
    flow('segmenter.tfjs.bringUpThenMediapipe', { report: line });
    return segmenter;
  } catch (err) {
    tfMod.resetIdPhotoTfInit();
    if (!report.probeOk) {
      throw new Error(`TensorFlow backend: ${line}; MediaPipe fallback: ${err instanceof Error ? err.message : String(err)}`);
    }
    throw err;
  }
}

/** The segmenter, created on first use; a failed creation is forgotten. */
export function loadSegmenter() {
  if (!cached) {
    cached = create().catch((err) => {
      cached = null;
      throw err;
    });
  }
  return cached;
}
