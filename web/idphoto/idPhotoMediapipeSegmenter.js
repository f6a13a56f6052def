// `createMediapipeSelfieSegmenter` (chunk idPhotoMediapipeSegmenter): the person segmenter over
// the MediaPipe selfie segmentation solution served from the program's mediapipe-selfie/.
// The solution is a classic script that publishes `SelfieSegmentation` on the window.

const ASSET_TEXT = 'MediaPipe モデルを読み込めません。ビルド時に public/mediapipe-selfie/ へコピーされているか確認してください。';

/** @type {Promise<any> | null} */
let scriptLoad = null;

/** @param {string} folder */
function loadSolutionScript(folder) {
  const w = /** @type {any} */ (window);
  if (w.SelfieSegmentation) return Promise.resolve(w.SelfieSegmentation);
  if (!scriptLoad) {
    scriptLoad = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = `${folder}/selfie_segmentation.js`;
      script.crossOrigin = 'anonymous';
      script.onload = () => (w.SelfieSegmentation ? resolve(w.SelfieSegmentation) : reject(new Error('SelfieSegmentation missing')));
      script.onerror = () => reject(new Error(`script failed: ${script.src}`));
      document.head.appendChild(script);
    }).catch((err) => {
      scriptLoad = null;
      throw err;
    });
  }
  return scriptLoad;
}

/**
 * Any image input as what the solution takes: canvases and images as they are, the rest drawn.
 * @param {any} input
 */
function asSendable(input) {
  if (input instanceof HTMLCanvasElement || input instanceof HTMLImageElement) return input;
  const w = input.width ?? input.videoWidth ?? 0;
  const h = input.height ?? input.videoHeight ?? 0;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('canvas 2d unavailable');
  if (input instanceof ImageData) ctx.putImageData(input, 0, 0);
  else ctx.drawImage(input, 0, 0);
  return canvas;
}

/** The mask wrapper: `toImageData` reads the mask image's pixels. */
function wrapMask(image) {
  return {
    toImageData() {
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      if (!ctx) throw new Error('canvas 2d unavailable');
      ctx.drawImage(image, 0, 0);
      return ctx.getImageData(0, 0, canvas.width, canvas.height);
    },
  };
}

/** `createMediapipeSelfieSegmenter`: the adapter, initialised. */
export async function createMediapipeSelfieSegmenter() {
  const folder = new URL('./mediapipe-selfie/', location.href).href.replace(/\/$/, '');
  const probeUrl = `${folder}/selfie_segmentation_solution_wasm_bin.wasm`;
  let detail = '';
  try {
    const res = await fetch(probeUrl, { method: 'HEAD', cache: 'no-store' });
    if (!res.ok) detail = `MediaPipe assets not found (${res.status}): ${probeUrl}`;
  } catch (err) {
    detail = err instanceof Error ? err.message : String(err);
  }
  if (detail) throw new Error(`${ASSET_TEXT}\n${detail}`);

  const SelfieSegmentation = await loadSolutionScript(folder);
  const solution = new SelfieSegmentation({ locateFile: (/** @type {string} */ file) => `${folder}/${file}` });
  let selfieMode = false;
  solution.setOptions({ modelSelection: 0, selfieMode });
  /** @type {any[]} */
  let results = [];
  let count = 0;
  solution.onResults((/** @type {any} */ r) => {
    count++;
    results = [{ maskValueToLabel: () => 'person', mask: wrapMask(r.segmentationMask) }];
  });
  try {
    await solution.initialize();
  } catch (err) {
    throw new Error(`MediaPipe 初期化に失敗しました: ${err instanceof Error ? err.message : String(err)}`);
  }
  return {
    async segmentPeople(/** @type {any} */ input, /** @type {any} */ options) {
      const flip = !!options?.flipHorizontal;
      if (flip !== selfieMode) {
        selfieMode = flip;
        solution.setOptions({ modelSelection: 0, selfieMode });
      }
      results = [];
      count = 0;
      try {
        await solution.send({ image: asSendable(input) });
      } catch (err) {
        throw new Error(`MediaPipe 推論に失敗しました: ${err instanceof Error ? err.message : String(err)}`);
      }
      if (results.length === 0) throw new Error('MediaPipe がマスクを返しませんでした（onResults 未呼び出し）');
      return results;
    },
    get resultCount() {
      return count;
    },
    dispose() {
      return solution.close();
    },
    reset() {
      solution.reset();
      results = [];
      count = 0;
      selfieMode = false;
    },
  };
}
