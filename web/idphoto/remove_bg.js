// "② 背景処理": the person mask of the unrotated source, with its time limits and retries, and
// the button states around it. Once stored, every draw and the save replace the background.
import { idPhotoToast } from './toast.js';
import { removeBgLog, updateDebugHud } from './diagnostics.js';
import { restoreGlobalTf } from './tf_global.js';
import { loadSegmenter } from './segmenter.js';
import { MaskStats } from './pixels.js';
import { canvasToHtmlImage, getEffectiveSegmentMask, setBgSegmentMask } from './composite.js';
import { drawPreview, scheduleDrawPreview } from './preview.js';
import { TOO_SMALL_TOAST, isTooSmall } from './auto_rotate.js';
import { withTimeLimit } from './time_limit.js';

const STEP_LIMIT_MS = 120_000;
const DEBOUNCE_MS = 350;
const IDLE_BG = 'rgba(255,255,255,0.1)';
const DONE_BG = 'rgba(91,155,213,0.3)';

/** @param {HTMLImageElement} img */
function whenLoaded(img) {
  if (img.complete && img.naturalWidth > 0) return Promise.resolve(true);
  return new Promise((resolve) => {
    img.addEventListener('load', () => resolve(img.naturalWidth > 0), { once: true });
    img.addEventListener('error', () => resolve(false), { once: true });
  });
}

/**
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {boolean} busy
 */
function setBusy(s, busy) {
  s.removeBgInFlight = busy;
  /** @type {HTMLButtonElement} */ (s.ui.removeBg).disabled = busy;
  /** @type {HTMLButtonElement} */ (s.ui.save).disabled = busy;
  /** @type {HTMLButtonElement} */ (s.ui.rotate).disabled = busy || s.autoRotateInFlight;
}

/**
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {string} text
 * @param {string} background
 */
function setLabel(s, text, background) {
  s.ui.removeBg.textContent = text;
  s.ui.removeBg.style.background = background;
}

/**
 * The steps of one run; answers what the HUD shows of it.
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {number} op
 */
async function runSteps(s, op) {
  const log = (step, extra) => removeBgLog(step, { op, ...(extra ?? {}) });
  if (!(await whenLoaded(s.img))) {
    idPhotoToast('画像の読み込みが完了していません');
    return;
  }
  log('②.loadSegmenter.start');
  const segmenter = await withTimeLimit(loadSegmenter(), 'segmenter init', STEP_LIMIT_MS);
  log('②.loadSegmenter.ok');
  const input = document.createElement('canvas');
  input.width = s.img.naturalWidth;
  input.height = s.img.naturalHeight;
  const ictx = input.getContext('2d');
  if (!ictx) throw new Error('canvas 2d unavailable');
  ictx.imageSmoothingEnabled = true;
  ictx.imageSmoothingQuality = 'high';
  ictx.drawImage(s.img, 0, 0);
  const options = { flipHorizontal: false, multiSegmentation: false, segmentBodyParts: false };
  const inputs = [() => input, () => s.img, () => canvasToHtmlImage(input)];
  let segs = [];
  for (let i = 0; i < inputs.length && segs.length === 0; i++) {
    if (i > 0) log('②.segmentPeople.retry', { attempt: i + 1 });
    const source = await inputs[i]();
    segs = (await withTimeLimit(segmenter.segmentPeople(source, options), 'segmentPeople', STEP_LIMIT_MS)) ?? [];
  }
  log('②.segmentPeople.done', { segs: segs.length });
  if (segs.length === 0) {
    idPhotoToast('人物を検出できませんでした');
    setLabel(s, '② 背景処理', IDLE_BG);
    updateDebugHud({ note: `op=${op} segs=0 segment=FAIL` });
    return;
  }
  let pixels = null;
  try {
    pixels = await segs[0].mask.toImageData();
  } catch (err) {
    log('②.toImageData.fail', { error: String(err) });
    pixels = null;
  }
  if (!pixels || !(pixels.width > 0) || !(pixels.height > 0)) {
    idPhotoToast('マスクの取得に失敗しました');
    updateDebugHud({ note: `op=${op} segs=${segs.length} segment=OK toImageData=FAIL` });
    return;
  }
  log('②.toImageData.ok', { w: pixels.width, h: pixels.height });
  const stats = MaskStats(pixels);
  if (s.closed) {
    // A run that ends after its screen closed only says how it ended.
    idPhotoToast(`背景を除去しました（人物 ${stats.personPct}%）`);
    return;
  }
  setBgSegmentMask(pixels, stats, op);
  if (!getEffectiveSegmentMask()) {
    idPhotoToast('マスクの保存に失敗しました');
    return;
  }
  log('②.maskStored', { stats });
  setLabel(s, '② 背景処理済み', DONE_BG);
  idPhotoToast(`背景を除去しました（人物 ${stats.personPct}%）`);
  drawPreview();
  scheduleDrawPreview();
  updateDebugHud({
    removeBgState: 'done',
    maskStats: stats,
    hasMask: true,
    note: `op=${op} segs=${segs.length} segment=OK toImageData=OK drawPreview=Y`,
  });
}

/**
 * The background run of "② 背景処理".
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {string} trigger "button" or "devtools"
 */
export async function runRemoveBackground(s, trigger) {
  removeBgLog('②.handler.called', { trigger, inFlight: s.removeBgInFlight });
  if (s.removeBgInFlight) {
    removeBgLog('②.handler.inFlight');
    return;
  }
  const now = performance.now();
  if (now - s.lastRemoveBgStart < DEBOUNCE_MS) {
    removeBgLog('②.handler.debounced');
    return;
  }
  if (isTooSmall(s.img)) {
    idPhotoToast(TOO_SMALL_TOAST);
    return;
  }
  s.lastRemoveBgStart = now;
  const op = ++s.removeBgOp;
  try {
    setBusy(s, true);
    setLabel(s, '処理中...', IDLE_BG);
    restoreGlobalTf();
    idPhotoToast('② 背景処理を開始…', 1500);
    updateDebugHud({ removeBgState: 'running', note: `② 処理中 (op ${op})…` });
    try {
      await runSteps(s, op);
    } catch (err) {
      console.error('[idPhoto] removeBackground:', err);
      idPhotoToast(`背景処理に失敗しました\n${err instanceof Error ? err.message : String(err)}`);
      setLabel(s, '② 背景処理', IDLE_BG);
      updateDebugHud({ removeBgState: 'failed', note: `op=${op} err=${err instanceof Error ? err.message : String(err)}` });
    } finally {
      if (s.ui.removeBg.textContent === '処理中...') {
        const has = !!getEffectiveSegmentMask();
        setLabel(s, has ? '② 背景処理済み' : '② 背景処理', has ? DONE_BG : IDLE_BG);
        if (has) scheduleDrawPreview();
      }
      setBusy(s, false);
    }
  } catch (err) {
    console.error('[idPhoto] removeBackground unhandled:', err);
    s.removeBgInFlight = false;
    setLabel(s, '② 背景処理', IDLE_BG);
    idPhotoToast(`背景処理に失敗しました\n${err instanceof Error ? err.message : String(err)}`);
  }
}
