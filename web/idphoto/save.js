// `saveIdPhoto`: the framed part at 350 dpi with the offset band, saved beside the source, then
// the L-size sheet of as many copies as fit. Neither file ever replaces an existing one: a
// taken name moves the shared time stamp on by 1 ms until both names are free.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { current } from './state.js';
import { SHEET_GAP, SHEET_H, SHEET_W, mmToPx, outputNames, photoPixels, sheetLayout } from './sizes.js';
import { buildIdPhotoCompositeSource, getEffectiveSegmentMask } from './composite.js';
import { cornerSamples } from './pixels.js';
import { flow, switches, trace, updateDebugHud } from './diagnostics.js';
import { idPhotoToast } from './toast.js';
import { closeIdPhotoScreen } from './close.js';
import { TOO_SMALL_TOAST, isTooSmall } from './auto_rotate.js';

/** Tries at most this many stamps before giving up on finding free names. */
const MAX_NAME_TRIES = 1000;

/** @param {string} path */
async function isTaken(path) {
  return (await invoke('path_entry_kind', { path })) !== 'missing';
}

/**
 * Both output names for the first stamp from `start` on at which neither file exists.
 * @param {string} path
 * @param {number} start
 */
export async function freeOutputNames(path, start) {
  for (let i = 0; i < MAX_NAME_TRIES; i++) {
    const names = outputNames(path, start + i);
    if (!(await isTaken(names.photo)) && !(await isTaken(names.sheet))) return names;
  }
  throw new Error('no free output name');
}

/**
 * @param {number} w
 * @param {number} h
 */
function newCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('canvas 2d unavailable');
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  return { canvas: c, ctx };
}

/**
 * In debug mode, the corner samples of a canvas for the logs and the panel.
 * @param {CanvasRenderingContext2D} ctx
 * @param {string} color
 * @param {string} step
 */
function sampleCorners(ctx, color, step) {
  if (!switches().debug) return null;
  try {
    const { width, height } = ctx.canvas;
    const samples = cornerSamples(ctx.getImageData(0, 0, width, height), color);
    trace(`saveIdPhoto.${step}`, { corners: samples.text, share: samples.share });
    return samples;
  } catch (err) {
    console.log('[idPhoto] corner sample failed', err);
    return null;
  }
}

/**
 * Runs the save of the open screen.
 * @param {string} trigger for the logs
 */
export async function saveIdPhoto(trigger) {
  const s = current.screen;
  if (!s) return;
  if (s.removeBgInFlight) {
    trace('saveIdPhoto.skipped', { reason: 'removeBgInFlight', trigger });
    return;
  }
  const { w: W, h: H } = photoPixels(s.size);
  const o = mmToPx(s.offsetMm);
  if (!(s.img.naturalWidth > 0)) {
    idPhotoToast(t('toastImageLoadFailed'));
    return;
  }
  if (isTooSmall(s.img)) {
    idPhotoToast(TOO_SMALL_TOAST);
    return;
  }
  const color = s.selectedBackgroundColor;
  if (!getEffectiveSegmentMask()) {
    idPhotoToast('先に「② 背景処理」を実行してください');
    return;
  }
  flow('saveIdPhoto.begin', { trigger, W, H, o, color });
  try {
    const q = buildIdPhotoCompositeSource('saveIdPhoto');
    trace('saveIdPhoto.composite', { w: q.width, h: q.height });
    const sx = s.cropX * q.width;
    const sy = s.cropY * q.height;
    const sw = s.cropW * q.width;
    const sh = s.cropH * q.height;
    const photo = newCanvas(W, H);
    photo.ctx.fillStyle = color;
    photo.ctx.fillRect(0, 0, W, H);
    sampleCorners(photo.ctx, color, 'filled');
    const visible = H - Math.abs(o);
    const top = o > 0 ? o : 0;
    const skipped = o < 0 ? Math.abs(o) / H : 0;
    if (visible < 2) {
      idPhotoToast('上下位置のオフセットが大きすぎます');
      closeIdPhotoScreen('offsetTooLarge');
      return;
    }
    photo.ctx.drawImage(q, sx, sy + sh * skipped, sw, (sh * visible) / H, 0, top, W, visible);
    const corners = sampleCorners(photo.ctx, color, 'drawn');
    if (corners) {
      updateDebugHud({
        lastEvent: 'saveIdPhoto',
        cornerShare: `${corners.share}%`,
        cornerText: corners.text,
        ...(corners.share < 25 ? { note: 'WARN: export corners do not match bgColor' } : {}),
      });
    }
    const photoUrl = photo.canvas.toDataURL('image/png');
    trace('saveIdPhoto.encoded', { length: photoUrl.length, head: photoUrl.slice(0, 32) });
    const names = await freeOutputNames(s.path, Date.now());
    await invoke('save_image_from_base64', { path: names.photo, base64Data: photoUrl });
    flow('saveIdPhoto.photoSaved', { path: names.photo });

    const layout = sheetLayout(W, H);
    if (layout.cols === 0 || layout.rows === 0) {
      idPhotoToast('証明写真が用紙より大きいためレイアウトを作成できません');
      closeIdPhotoScreen('sheetTooSmall');
      return;
    }
    const sheet = newCanvas(SHEET_W, SHEET_H);
    sheet.ctx.fillStyle = '#fff';
    sheet.ctx.fillRect(0, 0, SHEET_W, SHEET_H);
    for (let row = 0; row < layout.rows; row++) {
      for (let col = 0; col < layout.cols; col++) {
        sheet.ctx.drawImage(photo.canvas, SHEET_GAP + col * (W + SHEET_GAP), SHEET_GAP + row * (H + SHEET_GAP), W, H);
      }
    }
    const sheetUrl = sheet.canvas.toDataURL('image/png');
    trace('saveIdPhoto.sheetEncoded', { length: sheetUrl.length, head: sheetUrl.slice(0, 32) });
    await invoke('save_image_from_base64', { path: names.sheet, base64Data: sheetUrl });
    flow('saveIdPhoto.sheetSaved', { path: names.sheet });
    closeIdPhotoScreen('saved');
    idPhotoToast(`証明写真＋L判レイアウト（${layout.cols}×${layout.rows}枚）を保存しました`, 2800);
  } catch (err) {
    console.error('[idPhoto] save failed:', err);
    idPhotoToast(`保存に失敗しました\n${err instanceof Error ? err.message : String(err)}`);
  }
}
