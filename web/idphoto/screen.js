// `openIdPhotoScreen`: the full-window overlay over the viewer, its toolbar, preview and
// panel, the source loading with its thumbnail fallback, the pointer on the frame, the
// controls and the keys. The steps run from its buttons live in their own modules.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { isLinux, normalizePath, sameThumbnailIdentity } from '../common/index.js';
import { isVideoPath } from '../media/index.js';
import { fileAssetUrl, replyToObjectUrl } from '../thumbs/index.js';
import { syncAppChromeTopSoon } from '../app/chrome_layout.js';
import { BG_COLOR_PRESETS, ID_PHOTO_SIZES, offsetLabel } from './sizes.js';
import { dragCrop, dragCursor, frameFractionAspect, hoverCursor, pointerModeAt } from './crop.js';
import { current, newScreenState, persistedIdPhotoMask } from './state.js';
import { idPhotoToast } from './toast.js';
import {
  ID_PHOTO_BUILD_STAMP,
  appLogBridge,
  createDebugHud,
  flow,
  setLogStateRecord,
  switches,
  trace,
  updateDebugHud,
} from './diagnostics.js';
import { restoreGlobalTf } from './tf_global.js';
import { drawPreview, drawnAspect, placeCropForPreset, scheduleDrawPreview, sizePreview } from './preview.js';
import { closeIdPhotoScreen } from './close.js';
import { publishSession } from './composite.js';
import { runAutoRotate } from './auto_rotate.js';
import { runRemoveBackground } from './remove_bg.js';
import { saveIdPhoto } from './save.js';

const ACCENT = '#5B9BD5';

/**
 * `suspendViewerMedia`: pauses and hides the viewer's video; the returned step puts it back.
 * @returns {() => void} `restoreViewerMedia`
 */
function suspendViewerMedia() {
  const video = /** @type {HTMLVideoElement | null} */ (document.getElementById('viewer-video'));
  if (!video) return () => {};
  const src = video.getAttribute('src');
  const wasPaused = video.paused;
  const muted = video.muted;
  const display = video.style.display;
  video.pause();
  video.removeAttribute('src');
  video.load();
  video.muted = true;
  video.style.display = 'none';
  return () => {
    video.style.display = display;
    video.muted = muted;
    if (src !== null) video.setAttribute('src', src);
    if (!wasPaused) video.play()?.catch(() => {});
  };
}

/**
 * @param {string} tag
 * @param {string} css
 * @param {string} [text]
 */
function el(tag, css, text) {
  const e = document.createElement(tag);
  if (css) e.style.cssText = css;
  if (text !== undefined) e.textContent = text;
  return e;
}

const TOOL_BUTTON = 'padding:8px 12px;border-radius:8px;border:none;color:#fff;font-size:13px;cursor:pointer;background:rgba(255,255,255,0.1)';

/** @param {import('./state.js').IdPhotoScreen} s */
function buildToolbar(s) {
  const bar = el('div', '');
  bar.className = 'idphoto-toolbar';
  const close = el('button', 'width:36px;height:36px;border-radius:8px;border:none;background:rgba(255,255,255,0.1);color:#fff;font-size:16px;cursor:pointer', '✕');
  close.className = 'idphoto-close';
  close.title = '閉じる';
  close.addEventListener('click', () => closeIdPhotoScreen('button'));
  const title = el('div', 'flex:1;color:#fff;font-size:16px;font-weight:600;align-self:center;min-width:120px', '🪪 証明写真');
  const rotate = el('button', TOOL_BUTTON, '① 傾き補正');
  rotate.id = 'idphoto-btn-auto-rotate';
  rotate.title = 'AIで顔の傾きを自動補正';
  rotate.addEventListener('click', () => void runAutoRotate(s));
  const removeBg = el('button', TOOL_BUTTON, '② 背景処理');
  removeBg.id = 'idphoto-btn-remove-bg';
  removeBg.title = 'AIで背景を自動処理（人物切り抜き）';
  removeBg.addEventListener(
    'click',
    (e) => {
      e.stopPropagation();
      void runRemoveBackground(s, 'button');
    },
    true,
  );
  bar.append(close, title, rotate, removeBg);
  if (switches().debug) {
    const stamp = el('div', 'flex-basis:100%;color:#9f9;font:10px monospace', ID_PHOTO_BUILD_STAMP);
    stamp.className = 'idphoto-build-stamp';
    stamp.id = 'idphoto-build-stamp';
    bar.appendChild(stamp);
  }
  Object.assign(s.ui, { close, rotate, removeBg });
  return bar;
}

/** @param {import('./state.js').IdPhotoScreen} s */
function styleSizeButtons(s) {
  for (const b of /** @type {HTMLElement[]} */ ([...s.ui.sizes.children])) {
    const on = ID_PHOTO_SIZES[Number(b.dataset.index)] === s.size;
    b.style.border = on ? `2px solid ${ACCENT}` : '2px solid rgba(255,255,255,0.15)';
    b.style.background = on ? 'rgba(91,155,213,0.18)' : 'rgba(255,255,255,0.05)';
    b.setAttribute('aria-pressed', String(on));
  }
}

/**
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {string | null} preset the preset colour to ring, or none
 */
function ringColors(s, preset) {
  for (const b of /** @type {HTMLElement[]} */ ([...s.ui.colors.querySelectorAll('.idphoto-color')])) {
    b.style.border = b.dataset.color === preset ? `3px solid ${ACCENT}` : '2px solid rgba(255,255,255,0.3)';
  }
}

/** @param {import('./state.js').IdPhotoScreen} s */
function buildPanel(s) {
  const panel = el('div', 'background:#1a1a1a;height:260px;flex-shrink:0;overflow-y:auto;padding:10px 14px;color:#ddd;font-size:13px;box-sizing:border-box');
  panel.className = 'idphoto-panel';
  panel.appendChild(el('div', 'font-weight:600;margin-bottom:6px', 'サイズ選択'));
  const sizes = el('div', 'display:flex;gap:8px;overflow-x:auto;padding-bottom:6px');
  sizes.className = 'idphoto-sizes';
  ID_PHOTO_SIZES.forEach((size, index) => {
    const b = el('button', 'flex-shrink:0;padding:6px 10px;border-radius:8px;color:#fff;cursor:pointer;font-size:12px;text-align:center');
    b.className = 'idphoto-size';
    b.dataset.index = String(index);
    b.append(el('div', '', size.label), el('div', 'font-size:11px;color:#aaa', `${size.wMm}×${size.hMm}mm`));
    b.addEventListener('click', () => {
      s.size = size;
      styleSizeButtons(s);
      placeCropForPreset(s);
      trace('size', { size: size.label });
    });
    sizes.appendChild(b);
  });
  s.ui.sizes = sizes;
  panel.appendChild(sizes);
  styleSizeButtons(s);

  const row = 'display:flex;align-items:center;gap:8px;margin-top:8px';
  const skinRow = el('div', row);
  const skinValue = el('span', 'min-width:40px', '0%');
  skinValue.id = 'idphoto-skin-value';
  const skin = /** @type {HTMLInputElement} */ (el('input', 'flex:1'));
  Object.assign(skin, { type: 'range', min: '0', max: '100', step: '1', value: '0', id: 'idphoto-skin' });
  skin.addEventListener('input', () => {
    s.skin = Number(skin.value);
    skinValue.textContent = `${s.skin}%`;
    scheduleDrawPreview();
  });
  skinRow.append(el('span', '', '✨ 美肌'), skinValue, skin);

  const padRow = el('div', row);
  const padValue = el('span', 'min-width:70px', '0mm');
  padValue.id = 'idphoto-pad-value';
  const pad = /** @type {HTMLInputElement} */ (el('input', 'flex:1'));
  Object.assign(pad, { type: 'range', min: '-10', max: '10', step: '0.5', value: '0', id: 'idphoto-pad' });
  pad.addEventListener('input', () => {
    s.offsetMm = Number(pad.value);
    padValue.textContent = offsetLabel(s.offsetMm);
    scheduleDrawPreview();
  });
  padRow.append(el('span', '', '↕️ 上下位置'), padValue, pad);

  const colorRow = el('div', row);
  colorRow.appendChild(el('span', '', '背景色'));
  const input = /** @type {HTMLInputElement} */ (el('input', 'width:36px;height:28px;border:none;background:none'));
  Object.assign(input, { type: 'color', value: '#ffffff', id: 'idphoto-color-input' });
  for (const preset of BG_COLOR_PRESETS) {
    const b = el('button', `width:28px;height:28px;border-radius:50%;cursor:pointer;background:${preset.color}`);
    b.className = 'idphoto-color';
    b.dataset.color = preset.color;
    b.title = preset.label;
    b.addEventListener('click', () => {
      s.selectedBackgroundColor = preset.color;
      ringColors(s, preset.color);
      input.value = preset.color;
      scheduleDrawPreview();
    });
    colorRow.appendChild(b);
  }
  const fromInput = () => {
    s.selectedBackgroundColor = input.value;
    ringColors(s, null);
    scheduleDrawPreview();
  };
  input.addEventListener('input', fromInput);
  input.addEventListener('change', fromInput);
  colorRow.appendChild(input);
  s.ui.colors = colorRow;
  ringColors(s, BG_COLOR_PRESETS[0].color);

  const save = el('button', `margin-top:12px;width:100%;padding:12px;border-radius:10px;border:none;background:${ACCENT};color:#fff;font-size:15px;font-weight:600;cursor:pointer`, '💾 証明写真を保存');
  save.id = 'idphoto-btn-save';
  save.addEventListener(
    'click',
    (e) => {
      e.stopPropagation();
      void saveIdPhoto('button');
    },
    true,
  );
  s.ui.save = save;
  panel.append(skinRow, padRow, colorRow, save);
  return panel;
}

/**
 * A client position as a fraction of the drawn image.
 * @param {import('./state.js').IdPhotoScreen} s
 * @param {PointerEvent} e
 */
function toFraction(s, e) {
  const canvas = /** @type {HTMLCanvasElement} */ (s.canvas);
  const rect = canvas.getBoundingClientRect();
  const x = ((e.clientX - rect.left) * canvas.width) / (rect.width || 1);
  const y = ((e.clientY - rect.top) * canvas.height) / (rect.height || 1);
  return { nx: (x - s.dx) / (s.dw > 1e-6 ? s.dw : 1), ny: (y - s.dy) / (s.dh > 1e-6 ? s.dh : 1) };
}

/** @param {import('./state.js').IdPhotoScreen} s */
function bindPointer(s) {
  const canvas = /** @type {HTMLCanvasElement} */ (s.canvas);
  /** @type {null | {mode: import('./crop.js').PointerMode, nx: number, ny: number, rect: import('./crop.js').CropRect, id: number}} */
  let drag = null;
  canvas.addEventListener('pointerdown', (e) => {
    const { nx, ny } = toFraction(s, e);
    const mode = pointerModeAt(s, nx, ny);
    drag = { mode, nx, ny, rect: { cropX: s.cropX, cropY: s.cropY, cropW: s.cropW, cropH: s.cropH }, id: e.pointerId };
    try {
      canvas.setPointerCapture(e.pointerId);
    } catch {
      /* a synthetic pointer cannot be captured */
    }
    canvas.style.cursor = dragCursor(mode);
    e.preventDefault();
  });
  canvas.addEventListener('pointermove', (e) => {
    const { nx, ny } = toFraction(s, e);
    if (!drag) {
      canvas.style.cursor = hoverCursor(s, nx, ny);
      return;
    }
    const k = frameFractionAspect(s.size.wMm / s.size.hMm, drawnAspect(s));
    Object.assign(s, dragCrop(drag.mode, drag.rect, nx - drag.nx, ny - drag.ny, k));
    drawPreview();
  });
  const end = (/** @type {PointerEvent} */ e) => {
    if (!drag) return;
    drag = null;
    canvas.style.cursor = 'default';
    try {
      canvas.releasePointerCapture(e.pointerId);
    } catch {
      /* already released */
    }
  };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
  canvas.addEventListener('pointerleave', () => {
    if (!drag) canvas.style.cursor = 'default';
  });
}

/**
 * Loads the source: its file URL, else once the 1920 thumbnail; a failure closes the screen.
 * @param {import('./state.js').IdPhotoScreen} s
 */
function loadSource(s) {
  const img = s.img;
  img.crossOrigin = 'anonymous';
  let fellBack = false;
  const fail = (/** @type {unknown} */ err, withDetail) => {
    if (s.closed) return;
    console.error('[idPhoto] load failed:', err);
    const detail = withDetail ? `\n${err instanceof Error ? err.message : String(err)}` : '';
    idPhotoToast(t('toastImageLoadFailed') + detail);
    closeIdPhotoScreen('loadFailed');
  };
  const fallback = async (/** @type {unknown} */ cause, urlFailed) => {
    if (fellBack || s.closed) return fail(cause, urlFailed);
    fellBack = true;
    console.warn('[idPhoto] convertFileSrc failed, trying thumbnail fallback', { path: s.path });
    try {
      const reply = /** @type {any} */ (await invoke('get_thumbnail_binary', { path: s.path, size: 1920 }));
      const key = typeof reply?.requestKey === 'string' ? reply.requestKey : '';
      if (key !== '' && !(await sameThumbnailIdentity(s.path, key))) throw new Error('requestKey mismatch');
      if (s.closed) return;
      const url = replyToObjectUrl(reply);
      if (s.fallbackUrl) URL.revokeObjectURL(s.fallbackUrl);
      s.fallbackUrl = url;
      flow('source.fallback', { path: s.path, width: reply?.width, height: reply?.height });
      img.src = url;
    } catch (err) {
      fail(err, urlFailed);
    }
  };
  img.addEventListener('load', () => {
    if (s.closed) return;
    flow('source.loaded', { w: img.naturalWidth, h: img.naturalHeight, fallback: fellBack });
    sizePreview(s);
  });
  img.addEventListener('error', () => {
    if (fellBack) fail(new Error('thumbnail image failed to load'), false);
    else void fallback(new Error('image failed to load'), false);
  });
  try {
    img.src = fileAssetUrl(s.path);
  } catch (err) {
    void fallback(err, true);
  }
}

/**
 * `openIdPhotoScreen` (`openIdPhotoTool`): opens the maker for a photo.
 * @param {unknown} rawPath
 */
export function openIdPhotoScreen(rawPath) {
  const path = normalizePath(rawPath);
  if (path === '') return;
  if (isVideoPath(path)) {
    idPhotoToast('この形式では証明写真を作成できません');
    return;
  }
  if (current.screen) closeIdPhotoScreen('reopen');
  document.getElementById('idphoto-overlay')?.remove();
  persistedIdPhotoMask.value = null;
  const restoreMedia = suspendViewerMedia();

  appLogBridge();
  restoreGlobalTf();
  const s = newScreenState(path);
  current.screen = s;
  s.cleanups.push(restoreMedia);
  setLogStateRecord(() => {
    const cur = current.screen;
    if (!cur) return { open: false };
    return {
      path: cur.path,
      removeBgInFlight: cur.removeBgInFlight,
      autoRotateInFlight: cur.autoRotateInFlight,
      natural: `${cur.img.naturalWidth}x${cur.img.naturalHeight}`,
      canvas: cur.canvas ? `${cur.canvas.width}x${cur.canvas.height}` : null,
      rotationDeg: cur.rotationDeg,
      maskRotationDeg: cur.maskRotationDeg,
      color: cur.selectedBackgroundColor,
    };
  });
  flow('open', { path });

  document.body.classList.add('lx-idphoto-open');
  syncAppChromeTopSoon();

  const overlay = el('div', '');
  overlay.id = 'idphoto-overlay';
  overlay.tabIndex = -1;
  s.overlay = overlay;
  const wrap = el('div', 'flex:1;min-height:0;background:#000;display:flex;align-items:center;justify-content:center;overflow:hidden');
  wrap.className = 'idphoto-canvas-wrap';
  s.ui.wrap = wrap;
  const canvas = document.createElement('canvas');
  canvas.id = 'idphoto-canvas';
  canvas.style.cssText = 'max-width:100%;max-height:100%;touch-action:none';
  s.canvas = canvas;
  if (isLinux()) {
    // The web view shows the image; the canvas above it stays transparent and takes the pointer.
    const stack = el('div', 'position:relative;display:inline-block;line-height:0');
    const mirror = new Image();
    mirror.id = 'idphoto-mirror';
    mirror.alt = '';
    mirror.style.cssText = 'display:block;max-width:100%;pointer-events:none';
    canvas.style.cssText += ';position:absolute;inset:0;width:100%;height:100%;opacity:0';
    stack.append(mirror, canvas);
    s.mirror = mirror;
    wrap.appendChild(stack);
  } else {
    wrap.appendChild(canvas);
  }
  overlay.append(buildToolbar(s), wrap, buildPanel(s));
  if (switches().debug) {
    overlay.appendChild(createDebugHud());
    const w = /** @type {any} */ (window);
    w.__idPhotoBuildStamp = ID_PHOTO_BUILD_STAMP;
    w.__idPhotoSession = {};
    w.__idPhotoTestRemoveBg = () => runRemoveBackground(s, 'devtools');
    publishSession();
    updateDebugHud({ lastEvent: 'open', bgColor: s.selectedBackgroundColor, hasMask: false });
  }

  // The screen covers the window, so Escape is its own wherever the focus is: a step that
  // disables the button the user pressed (tilt correction, the background) drops the focus
  // out of the overlay onto the page's body.
  /** @param {KeyboardEvent} e */
  const onEscape = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeIdPhotoScreen('escape');
  };
  document.addEventListener('keydown', onEscape, true);
  s.cleanups.push(() => document.removeEventListener('keydown', onEscape, true));
  overlay.addEventListener(
    'click',
    (e) => {
      if (!s.removeBgInFlight) return;
      const target = /** @type {Node} */ (e.target);
      if (s.ui.removeBg.contains(target)) return;
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );
  bindPointer(s);
  (document.getElementById('app') ?? document.body).appendChild(overlay);

  const observer = new ResizeObserver(() => {
    if (s.img.naturalWidth > 0) sizePreview(s);
  });
  observer.observe(wrap);
  s.cleanups.push(() => observer.disconnect());

  requestAnimationFrame(() => {
    syncAppChromeTopSoon();
    overlay.focus({ preventScroll: true });
  });
  loadSource(s);
}

export { openIdPhotoScreen as openIdPhotoTool };
