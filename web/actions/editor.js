// The image editor: filters, light, quarter turns, crop and drawing over one image, applied when
// the image is drawn; saving sends the full-size result to the native encoder.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { goBack } from '../app/navigation.js';
import { fileAssetUrl, fileExtension } from '../thumbs/index.js';
import { showAppToast } from '../common/index.js';
import { clampRect, dragFrame, drawCropOverlay, frameToCrop } from './editor_crop.js';
import {
  bindDrawLayer,
  clearAllDraw,
  DRAW_SWATCHES,
  DRAW_TOOLS,
  drawOperation,
  drawState,
  redoDraw,
  repaintDrawLayer,
  resetDrawState,
  undoDraw,
} from './editor_draw.js';

export { drawOperation };

/** Label and CSS filter of each preset. */
export const EDITOR_FILTER_PRESETS = Object.freeze([
  ['オリジナル', 'none'],
  ['Clarendon', 'contrast(1.2) saturate(1.35) brightness(1.05)'],
  ['Lark', 'brightness(1.1) contrast(0.9) saturate(1.2) hue-rotate(5deg)'],
  ['Juno', 'saturate(1.4) contrast(1.1) brightness(1.05) sepia(0.1)'],
  ['Valencia', 'saturate(1.2) brightness(1.08) sepia(0.15) contrast(1.05)'],
  ['Gingham', 'brightness(1.05) hue-rotate(350deg) contrast(0.95) saturate(0.9)'],
  ['Ludwig', 'brightness(1.05) contrast(1.1) saturate(0.85)'],
  ['Aden', 'hue-rotate(20deg) saturate(0.85) brightness(1.15) contrast(0.9)'],
  ['ビビッド', 'saturate(1.8) contrast(1.1)'],
  ['モノクロ', 'grayscale(1)'],
  ['セピア', 'sepia(0.8)'],
  ['クール', 'hue-rotate(200deg) saturate(1.1)'],
  ['ウォーム', 'hue-rotate(340deg) saturate(1.2) brightness(1.05)'],
  ['フェード', 'brightness(1.1) contrast(0.8) saturate(0.9)'],
  ['ハイコントラスト', 'contrast(1.5) brightness(0.95)'],
].map(([label, css]) => Object.freeze({ label, css })));

const FRAME_RESET = { x: 0.05, y: 0.05, w: 0.9, h: 0.9 };

/** The fields a newly opened photo starts with. @param {string} path */
const freshEdit = (path) => ({
  path,
  filter: 0,
  brightness: 100,
  contrast: 100,
  rotation: 0,
  tab: 'filter',
  crop: { x: 0, y: 0, w: 1, h: 1 },
  frame: { ...FRAME_RESET },
  /** @type {{name: string, x: number, y: number, frame: {x: number, y: number, w: number, h: number}} | null} */
  drag: null,
  cropShown: false,
  /** The drawn size of the last render (dw, dh) and its source size. */
  drawn: { dw: 0, dh: 0, sw: 0, sh: 0 },
});

/** The editor's state; openImageEditor resets the fields of freshEdit. */
export const editorState = {
  ...freshEdit(''),
  /** @type {HTMLImageElement | null} */ preview: null,
  /** @type {ImageBitmap | null} */ bitmap: null,
  /** @type {HTMLImageElement | null} */ full: null,
  generation: 0,
};

/** @type {(() => void) | null} */
let unbindDraw = null;
/** @type {((e: KeyboardEvent) => void) | null} */
let keyHandler = null;

/** @param {string} id */
const byId = (id) => document.getElementById(id);

/** The CSS filter of the chosen preset and the two sliders. */
export function editorFilterCss() {
  const parts = [];
  const preset = EDITOR_FILTER_PRESETS[editorState.filter]?.css ?? 'none';
  if (preset !== 'none') parts.push(preset);
  if (editorState.brightness !== 100) parts.push(`brightness(${editorState.brightness}%)`);
  if (editorState.contrast !== 100) parts.push(`contrast(${editorState.contrast}%)`);
  return parts.length ? parts.join(' ') : 'none';
}

/** The best source loaded so far and its size. */
function editorSource() {
  const { full, bitmap, preview } = editorState;
  if (full && full.naturalWidth > 0) return { src: full, sw: full.naturalWidth, sh: full.naturalHeight };
  if (bitmap && bitmap.width > 0) return { src: bitmap, sw: bitmap.width, sh: bitmap.height };
  if (preview && preview.naturalWidth > 0) return { src: preview, sw: preview.naturalWidth, sh: preview.naturalHeight };
  return null;
}

function releaseSources() {
  editorState.bitmap?.close();
  editorState.bitmap = null;
  for (const img of [editorState.preview, editorState.full]) {
    if (img) {
      img.onload = img.onerror = null;
      img.removeAttribute('src');
    }
  }
  editorState.preview = editorState.full = null;
}

/** Draws the cropped, rotated, filtered source into the preview canvas. */
export function renderEditorCanvas() {
  clampRect(editorState.crop);
  clampRect(editorState.frame);
  const canvas = /** @type {HTMLCanvasElement | null} */ (byId('editor-canvas'));
  const source = editorSource();
  if (!canvas || !source) return;
  const { src, sw, sh } = source;
  const { crop, rotation } = editorState;
  const cx = Math.round(sw * crop.x), cy = Math.round(sh * crop.y);
  const cw = Math.round(sw * crop.w), ch = Math.round(sh * crop.h);
  const wrap = byId('editor-canvas-wrap');
  const areaW = wrap?.clientWidth || 800, areaH = wrap?.clientHeight || 400;
  const turned = rotation === 90 || rotation === 270;
  const fitW = turned ? ch : cw, fitH = turned ? cw : ch;
  const s = Math.min(areaW / fitW, areaH / fitH, 1);
  const dw = Math.max(1, Math.round(cw * s)), dh = Math.max(1, Math.round(ch * s));
  canvas.width = turned ? dh : dw;
  canvas.height = turned ? dw : dh;
  editorState.drawn = { dw, dh, sw, sh };
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  ctx.filter = editorFilterCss();
  if (rotation) {
    ctx.translate(canvas.width / 2, canvas.height / 2);
    ctx.rotate((rotation * Math.PI) / 180);
    ctx.translate(-dw / 2, -dh / 2);
  }
  ctx.drawImage(src, cx, cy, cw, ch, 0, 0, dw, dh);
  if (editorState.tab === 'crop' && editorState.cropShown) requestAnimationFrame(redrawCrop);
  const layer = /** @type {HTMLCanvasElement | null} */ (byId('draw-canvas'));
  if (layer) {
    layer.width = canvas.width;
    layer.height = canvas.height;
    layer.style.width = `${canvas.clientWidth || canvas.width}px`;
    layer.style.height = `${canvas.clientHeight || canvas.height}px`;
    repaintDrawLayer(layer);
  }
}

function redrawCrop() {
  const svg = /** @type {SVGSVGElement | null} */ (/** @type {unknown} */ (byId('crop-svg')));
  const canvas = byId('editor-canvas');
  if (!svg || !canvas) return;
  const show = editorState.tab === 'crop' && editorState.cropShown;
  svg.style.display = show ? 'block' : 'none';
  if (!show) return;
  drawCropOverlay(svg, editorState.frame, canvas.clientWidth, canvas.clientHeight, editorState.drag?.name ?? null);
  const info = byId('crop-info');
  const source = editorSource();
  if (info && source) {
    const W = Math.round(editorState.frame.w * source.sw * editorState.crop.w);
    const H = Math.round(editorState.frame.h * source.sh * editorState.crop.h);
    info.textContent = `${W} × ${H} px`;
  }
}

/** Takes the frame as the new crop, inside the current one. */
export function applyCropFrame() {
  const source = editorSource();
  if (!source) return;
  const { dw, dh } = editorState.drawn;
  editorState.crop = frameToCrop(editorState.frame, editorState.crop, editorState.rotation, { sw: source.sw, sh: source.sh, dw, dh });
  editorState.cropShown = false;
  editorState.drag = null;
  const svg = byId('crop-svg');
  if (svg) {
    svg.replaceChildren();
    svg.style.display = 'none';
  }
  renderEditorCanvas();
  editorState.frame = { ...FRAME_RESET };
  const note = document.createElement('div');
  note.className = 'editor-crop-toast';
  note.textContent = 'トリミングを適用しました';
  note.style.cssText =
    'position:fixed;left:50%;bottom:160px;transform:translateX(-50%);background:rgba(0,0,0,0.8);color:#fff;' +
    'padding:8px 16px;border-radius:10px;font-size:13px;z-index:400;pointer-events:none';
  document.body.appendChild(note);
  setTimeout(() => note.remove(), 2000);
}

function resetCrop() {
  editorState.crop = { x: 0, y: 0, w: 1, h: 1 };
  editorState.frame = { ...FRAME_RESET };
  editorState.cropShown = true;
  renderEditorCanvas();
  redrawCrop();
}

let previewsScheduled = false;
function scheduleFilterPreviews() {
  if (previewsScheduled) return;
  previewsScheduled = true;
  const run = () =>
    requestAnimationFrame(() => {
      previewsScheduled = false;
      const source = editorSource();
      if (!source) return;
      EDITOR_FILTER_PRESETS.forEach((preset, i) => {
        const c = /** @type {HTMLCanvasElement | null} */ (byId(`filter-preview-${i}`));
        const ctx = c?.getContext('2d');
        if (!c || !ctx) return;
        ctx.filter = 'none';
        ctx.fillStyle = '#111';
        ctx.fillRect(0, 0, 64, 64);
        ctx.filter = preset.css;
        const s = Math.min(64 / source.sw, 64 / source.sh);
        const w = source.sw * s, h = source.sh * s;
        ctx.drawImage(source.src, (64 - w) / 2, (64 - h) / 2, w, h);
      });
    });
  if ('requestIdleCallback' in window) window.requestIdleCallback(run, { timeout: 480 });
  else setTimeout(run, 120);
}

/** The controls of the active tab. */
function buildPanel() {
  const panel = byId('editor-panel');
  if (!panel) return;
  unbindDraw?.();
  unbindDraw = null;
  const tab = editorState.tab;
  if (tab === 'filter') {
    panel.innerHTML =
      '<div class="editor-filters" style="display:flex;gap:8px;overflow-x:auto;padding:8px">' +
      EDITOR_FILTER_PRESETS.map(
        (p, i) =>
          `<button type="button" class="editor-filter${i === editorState.filter ? ' active' : ''}" data-filter="${i}" ` +
          `style="flex:0 0 auto;background:none;border:2px solid ${i === editorState.filter ? '#5B9BD5' : 'transparent'};color:#ddd;border-radius:8px;padding:2px">` +
          `<canvas id="filter-preview-${i}" width="64" height="64"></canvas><div style="font-size:11px"></div></button>`,
      ).join('') +
      '</div>';
    panel.querySelectorAll('.editor-filter').forEach((b, i) => {
      /** @type {HTMLElement} */ (b.lastElementChild).textContent = EDITOR_FILTER_PRESETS[i].label;
      b.addEventListener('click', () => {
        editorState.filter = i;
        renderEditorCanvas();
        buildPanel();
      });
    });
    scheduleFilterPreviews();
  } else if (tab === 'brightness') {
    const slider = (/** @type {string} */ id, /** @type {string} */ label, /** @type {number} */ v) =>
      `<label style="display:flex;gap:8px;align-items:center;padding:6px 16px"><span style="width:96px">${label}</span>` +
      `<input type="range" id="${id}" min="0" max="200" value="${v}" style="flex:1"><span id="${id}-value">${v}%</span></label>`;
    panel.innerHTML = slider('slBrightness', t('editorBrightness'), editorState.brightness) + slider('slContrast', t('editorContrast'), editorState.contrast);
    for (const [id, key] of /** @type {const} */ ([['slBrightness', 'brightness'], ['slContrast', 'contrast']])) {
      const input = /** @type {HTMLInputElement} */ (byId(id));
      input.addEventListener('input', () => {
        editorState[key] = Number(input.value);
        /** @type {HTMLElement} */ (byId(`${id}-value`)).textContent = `${input.value}%`;
        renderEditorCanvas();
      });
    }
  } else if (tab === 'rotate') {
    panel.innerHTML =
      `<div style="display:flex;gap:12px;justify-content:center;padding:12px"><button type="button" id="btnRotL"></button><button type="button" id="btnRotR"></button></div>`;
    const l = /** @type {HTMLElement} */ (byId('btnRotL')), r = /** @type {HTMLElement} */ (byId('btnRotR'));
    l.textContent = t('editorRotLeft');
    r.textContent = t('editorRotRight');
    l.addEventListener('click', () => {
      editorState.rotation = (editorState.rotation - 90 + 360) % 360;
      renderEditorCanvas();
    });
    r.addEventListener('click', () => {
      editorState.rotation = (editorState.rotation + 90) % 360;
      renderEditorCanvas();
    });
  } else if (tab === 'crop') {
    panel.innerHTML =
      '<div style="padding:8px 16px;display:flex;flex-wrap:wrap;gap:10px;align-items:center"><span class="editor-crop-hint"></span>' +
      '<span id="crop-info">--</span><button type="button" id="btnCropReset"></button><button type="button" id="btnCropApply"></button></div>';
    /** @type {HTMLElement} */ (panel.querySelector('.editor-crop-hint')).textContent = t('editorCropHint');
    /** @type {HTMLElement} */ (byId('btnCropReset')).textContent = t('editorCropReset');
    /** @type {HTMLElement} */ (byId('btnCropApply')).textContent = t('editorCropApply');
    byId('btnCropReset')?.addEventListener('click', resetCrop);
    byId('btnCropApply')?.addEventListener('click', applyCropFrame);
  } else {
    buildDrawPanel(panel);
  }
}

/** @param {HTMLElement} panel */
function buildDrawPanel(panel) {
  const s = drawState;
  const shapeFill = s.tool === 'rect' || s.tool === 'circle';
  panel.innerHTML =
    `<div style="padding:6px 12px;display:flex;flex-direction:column;gap:6px;font-size:13px">` +
    `<div class="draw-tools" style="display:flex;gap:6px;flex-wrap:wrap">${DRAW_TOOLS.map(
      ([id, label]) => `<button type="button" class="draw-tool${id === s.tool ? ' active' : ''}" data-tool="${id}" style="border:1px solid ${id === s.tool ? '#5B9BD5' : '#444'}">${label}</button>`,
    ).join('')}</div>` +
    (s.tool === 'eraser'
      ? ''
      : `<div class="draw-color-row" style="display:flex;gap:6px;align-items:center">色: <input type="color" id="draw-color" value="${s.color.toLowerCase()}">` +
        DRAW_SWATCHES.map(
          ([c, name]) =>
            `<button type="button" class="draw-swatch${c === s.color ? ' active' : ''}" data-color="${c}" title="${name}" style="width:22px;height:22px;border-radius:50%;background:${c};border:2px solid ${c === s.color ? '#5B9BD5' : '#555'}"></button>`,
        ).join('') +
        '</div>') +
    `<label>サイズ: <input type="range" id="draw-size" min="1" max="48" value="${s.size}"> <span id="draw-size-value">${s.size}px</span></label>` +
    (s.tool === 'eraser'
      ? ''
      : `<label class="draw-opacity-row">不透明度: <input type="range" id="draw-opacity" min="1" max="100" value="${Math.round(s.opacity * 100)}"> <span id="draw-opacity-value">${Math.round(s.opacity * 100)}%</span></label>`) +
    (shapeFill ? `<label><input type="checkbox" id="draw-fill"${s.filled ? ' checked' : ''}> 塗りつぶし（四角・円）</label>` : '') +
    `<div style="display:flex;gap:8px"><button type="button" id="btnDrawUndo">↩ Undo</button><button type="button" id="btnDrawRedo">↪ Redo</button><button type="button" id="btnDrawClear">🗑 全消去</button></div></div>`;
  const layer = /** @type {HTMLCanvasElement} */ (byId('draw-canvas'));
  const repaint = () => repaintDrawLayer(layer);
  panel.querySelectorAll('.draw-tool').forEach((b) =>
    b.addEventListener('click', () => {
      s.tool = /** @type {HTMLElement} */ (b).dataset.tool ?? 'pen';
      buildPanel();
    }),
  );
  panel.querySelectorAll('.draw-swatch').forEach((b) =>
    b.addEventListener('click', () => {
      s.color = /** @type {HTMLElement} */ (b).dataset.color ?? '#FF0000';
      buildPanel();
    }),
  );
  const color = /** @type {HTMLInputElement | null} */ (byId('draw-color'));
  color?.addEventListener('input', () => {
    s.color = color.value.toUpperCase();
    panel.querySelectorAll('.draw-swatch').forEach((b) => {
      b.classList.remove('active');
      /** @type {HTMLElement} */ (b).style.borderColor = '#555';
    });
  });
  const size = /** @type {HTMLInputElement} */ (byId('draw-size'));
  size.addEventListener('input', () => {
    s.size = Number(size.value);
    /** @type {HTMLElement} */ (byId('draw-size-value')).textContent = `${size.value}px`;
  });
  const opacity = /** @type {HTMLInputElement | null} */ (byId('draw-opacity'));
  opacity?.addEventListener('input', () => {
    s.opacity = Number(opacity.value) / 100;
    /** @type {HTMLElement} */ (byId('draw-opacity-value')).textContent = `${opacity.value}%`;
    if (s.inProgress) s.inProgress.opacity = s.opacity;
    repaint();
  });
  const fill = /** @type {HTMLInputElement | null} */ (byId('draw-fill'));
  fill?.addEventListener('change', () => {
    s.filled = fill.checked;
    if (s.inProgress?.type === 'shape') s.inProgress.filled = s.filled;
    repaint();
  });
  byId('btnDrawUndo')?.addEventListener('click', () => (undoDraw(), repaint()));
  byId('btnDrawRedo')?.addEventListener('click', () => (redoDraw(), repaint()));
  byId('btnDrawClear')?.addEventListener('click', () => {
    if (window.confirm('描画内容をすべて消去しますか？')) {
      clearAllDraw();
      repaint();
    }
  });
  unbindDraw = bindDrawLayer(layer, repaint);
}

/** @param {string} tab */
function selectTab(tab) {
  if (editorState.tab === 'draw' && tab !== 'draw') drawState.inProgress = null;
  editorState.tab = tab;
  editorState.cropShown = tab === 'crop';
  document.querySelectorAll('#editor-tool-tabs .editor-tab').forEach((b) => {
    const on = /** @type {HTMLElement} */ (b).dataset.tab === tab;
    b.classList.toggle('active', on);
    /** @type {HTMLElement} */ (b).style.color = on ? '#5B9BD5' : '#666';
  });
  const layer = byId('draw-canvas');
  if (layer) {
    layer.style.display = tab === 'draw' ? 'block' : 'none';
    layer.style.pointerEvents = tab === 'draw' ? 'auto' : 'none';
  }
  buildPanel();
  renderEditorCanvas();
  requestAnimationFrame(redrawCrop);
}

let cropWindowBound = false;

function bindCropDrag() {
  const svg = byId('crop-svg');
  if (!svg) return;
  /** @param {MouseEvent | Touch} p @param {Element | null} target */
  const start = (p, target) => {
    const name = target instanceof Element ? target.getAttribute('data-handle') : null;
    if (!name) return false;
    editorState.drag = { name, x: p.clientX, y: p.clientY, frame: { ...editorState.frame } };
    return true;
  };
  /** @param {MouseEvent | Touch} p */
  const move = (p) => {
    const d = editorState.drag;
    const canvas = byId('editor-canvas');
    if (!d || !canvas) return;
    const dx = (p.clientX - d.x) / (canvas.clientWidth || 1);
    const dy = (p.clientY - d.y) / (canvas.clientHeight || 1);
    editorState.frame = dragFrame(d.name, d.frame, dx, dy);
    redrawCrop();
  };
  const end = () => {
    if (!editorState.drag) return;
    editorState.drag = null;
    redrawCrop();
  };
  svg.addEventListener('mousedown', (e) => {
    if (start(e, /** @type {Element} */ (e.target))) e.preventDefault();
  });
  svg.addEventListener('touchstart', (e) => {
    if (start(e.touches[0], /** @type {Element} */ (e.target))) e.preventDefault();
  });
  if (cropWindowBound) return;
  cropWindowBound = true;
  window.addEventListener('mousemove', move);
  window.addEventListener('touchmove', (e) => move(e.touches[0]));
  window.addEventListener('mouseup', end);
  window.addEventListener('touchend', end);
}

/**
 * The target's export type: png, webp, else JPEG.
 * @param {string} target
 */
function exportType(target) {
  const dot = target.lastIndexOf('.');
  const ext = dot >= 0 ? target.slice(dot + 1).toLowerCase() : '';
  return ext === 'png' ? 'image/png' : ext === 'webp' ? 'image/webp' : 'image/jpeg';
}

/** The full-size result: crop, rotation and filter of the full image, the drawing on top. */
export function buildEditorExportCanvas() {
  const full = editorState.full;
  if (!full || full.naturalWidth === 0) throw new Error('full-res decode failed');
  const nw = full.naturalWidth, nh = full.naturalHeight;
  const { crop, rotation } = editorState;
  const x = Math.round(nw * crop.x), y = Math.round(nh * crop.y);
  const r = Math.max(1, Math.round(nw * crop.w)), s = Math.max(1, Math.round(nh * crop.h));
  const turned = rotation === 90 || rotation === 270;
  const out = document.createElement('canvas');
  out.width = turned ? s : r;
  out.height = turned ? r : s;
  const ctx = /** @type {CanvasRenderingContext2D} */ (out.getContext('2d'));
  ctx.filter = editorFilterCss();
  if (rotation) {
    ctx.translate(out.width / 2, out.height / 2);
    ctx.rotate((rotation * Math.PI) / 180);
    ctx.translate(-r / 2, -s / 2);
  }
  ctx.drawImage(full, x, y, r, s, 0, 0, r, s);
  if (drawState.ops.length > 0) {
    const layer = document.createElement('canvas');
    layer.width = out.width;
    layer.height = out.height;
    const lctx = /** @type {CanvasRenderingContext2D} */ (layer.getContext('2d'));
    for (const op of drawState.ops) drawOperation(lctx, op, layer.width, layer.height);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.filter = 'none';
    ctx.drawImage(layer, 0, 0);
  }
  return out;
}

/** @param {string} src */
function loadFullImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('full-res decode failed'));
    img.src = src;
  });
}

/**
 * The extensions the save writes (the native save picks its encoder by the extension; none
 * means JPEG). A file of another kind (GIF, BMP, TIFF, ...) can only be saved under a new name.
 */
const WRITABLE_EXTENSIONS = new Set(['', 'png', 'jpg', 'jpeg', 'webp']);
const SAVE_AS_EXTENSIONS = ['jpg', 'jpeg', 'png', 'webp'];
const OVERWRITE_REFUSED_TITLE = 'この形式には上書き保存できません（「名前を付けて保存」で PNG・JPEG・WebP に保存してください）';

/** @param {string} path */
export function canSaveTo(path) {
  return WRITABLE_EXTENSIONS.has(fileExtension(path));
}

/**
 * The save dialog's proposal: the source itself, or for a file the save cannot write the
 * same name as PNG (lossless, and it keeps a transparent background).
 * @param {string} path
 */
function saveAsDefaultPath(path) {
  if (canSaveTo(path)) return path;
  const ext = fileExtension(path);
  return `${path.slice(0, path.length - ext.length)}png`;
}

/** @param {string} label @param {number} ms */
function flashSaveButton(label, ms) {
  const btn = byId('btnEditorSave');
  if (!btn) return;
  btn.textContent = label;
  setTimeout(() => {
    const again = byId('btnEditorSave');
    if (again) again.textContent = t('editorOverwrite');
  }, ms);
}

/**
 * Saves the edited image to `target`; the status shows on the overwrite button.
 * @param {string} target
 */
export async function saveEditedImage(target) {
  // Refused before any work: the edit stays on screen for a save under a name that works.
  if (!canSaveTo(target)) {
    showAppToast(`この拡張子には保存できません: .${fileExtension(target)}（png・jpg・jpeg・webp を選んでください）`);
    return;
  }
  const btn = byId('btnEditorSave');
  if (btn) btn.textContent = '保存中...';
  try {
    if (!editorState.full || editorState.full.naturalWidth === 0) {
      editorState.full = /** @type {HTMLImageElement} */ (await loadFullImage(fileAssetUrl(editorState.path)));
    }
    const canvas = buildEditorExportCanvas();
    const type = exportType(target);
    const data = type === 'image/jpeg' ? canvas.toDataURL(type, 0.95) : canvas.toDataURL(type);
    // Past the platform's canvas limit the export is empty: nothing must reach the file.
    if (!data || data === 'data:,' || !data.includes(',') || data.length <= data.indexOf(',') + 1)
      throw new Error(`画像を書き出せませんでした (${canvas.width} × ${canvas.height} px はこのブラウザーの上限を超えています)`);
    // The edited photo is named: the saved picture takes its metadata, not that of a file it replaces.
    await invoke('save_image_from_base64', { path: target, base64Data: data, sourcePath: editorState.path });
    await invoke('clear_thumb_cache_for', { path: target });
    flashSaveButton('✅ 完了', 1500);
  } catch (err) {
    console.error('保存エラー:', err);
    flashSaveButton('❌ エラー', 1500);
  }
}

async function saveAs() {
  const picked = await invoke('plugin:dialog|save', {
    options: { defaultPath: saveAsDefaultPath(editorState.path), filters: [{ name: '画像', extensions: SAVE_AS_EXTENSIONS }] },
  });
  if (typeof picked === 'string' && picked !== '') await saveEditedImage(picked);
}

function closeEditor() {
  if (keyHandler) document.removeEventListener('keydown', keyHandler, true);
  keyHandler = null;
  unbindDraw?.();
  unbindDraw = null;
  releaseSources();
  resetDrawState();
  goBack();
}

/** @param {string} path */
function buildScreen(path) {
  const app = byId('app');
  if (!app) return;
  const tabs = [
    ['filter', '✨', 'editorTabFilter'],
    ['brightness', '☀️', 'editorTabBrightness'],
    ['rotate', '🔄', 'editorTabRotate'],
    ['crop', '✂️', 'editorTabCrop'],
    ['draw', '✏️', 'editorTabDraw'],
  ];
  app.innerHTML =
    '<div id="editor-overlay" style="position:fixed;inset:0;background:#121212;z-index:150;display:flex;flex-direction:column;color:#ddd">' +
    '<div id="editor-toolbar" style="display:flex;align-items:center;gap:10px;padding:8px 12px">' +
    '<button type="button" id="btnEditorBack">×</button><span class="editor-title" style="flex:1;font-weight:bold"></span>' +
    '<button type="button" id="btnEditorSaveAs"></button><button type="button" id="btnEditorSave" style="background:#5B9BD5;color:#fff;font-weight:bold"></button></div>' +
    '<div id="editor-canvas-wrap" style="flex:1;min-height:0;background:#000;display:flex;align-items:center;justify-content:center;position:relative;overflow:hidden">' +
    '<div style="position:relative;line-height:0"><canvas id="editor-canvas"></canvas>' +
    '<canvas id="draw-canvas" style="position:absolute;left:0;top:0;display:none;cursor:crosshair"></canvas>' +
    '<svg id="crop-svg" style="position:absolute;left:0;top:0;display:none"></svg></div></div>' +
    '<div id="editor-tool-tabs" style="display:flex">' +
    tabs
      .map(
        ([id, icon]) =>
          `<button type="button" class="editor-tab" data-tab="${id}" style="flex:1;background:none;border:none;color:#666;padding:6px 0"><div>${icon}</div><div class="editor-tab-label"></div></button>`,
      )
      .join('') +
    '</div><div id="editor-panel" style="min-height:96px"></div></div>';
  /** @type {HTMLElement} */ (app.querySelector('.editor-title')).textContent = t('editorTitle');
  /** @type {HTMLElement} */ (byId('btnEditorSaveAs')).textContent = t('editorSaveAs');
  /** @type {HTMLElement} */ (byId('btnEditorSave')).textContent = t('editorOverwrite');
  app.querySelectorAll('.editor-tab-label').forEach((el, i) => (el.textContent = t(tabs[i][2])));
  byId('btnEditorBack')?.addEventListener('click', closeEditor);
  const overwrite = /** @type {HTMLButtonElement | null} */ (byId('btnEditorSave'));
  if (overwrite && !canSaveTo(path)) {
    // Offered before any edit: only "save as" can keep the work of such a file.
    overwrite.disabled = true;
    overwrite.title = OVERWRITE_REFUSED_TITLE;
    overwrite.style.opacity = '0.5';
    overwrite.style.cursor = 'not-allowed';
  }
  overwrite?.addEventListener('click', () => void saveEditedImage(path));
  byId('btnEditorSaveAs')?.addEventListener('click', () => void saveAs());
  app.querySelectorAll('.editor-tab').forEach((b) => b.addEventListener('click', () => selectTab(/** @type {HTMLElement} */ (b).dataset.tab ?? 'filter')));
}

/** @param {number} gen */
const current = (gen) => gen === editorState.generation;

/**
 * The three loads of one opening; each renders when it arrives under the current opening.
 * @param {string} path @param {number} gen
 */
function startLoads(path, gen) {
  const arrived = () => {
    if (!current(gen)) return;
    renderEditorCanvas();
    scheduleFilterPreviews();
  };
  const preview = new Image();
  editorState.preview = preview;
  preview.onload = arrived;
  invoke('get_thumbnail', { path, size: 960 })
    .then((url) => {
      if (current(gen) && typeof url === 'string') preview.src = url;
    })
    .catch(() => {
      if (current(gen)) preview.removeAttribute('src');
    });

  const wrap = byId('editor-canvas-wrap');
  const A = wrap?.clientWidth || 1280, B = wrap?.clientHeight || 720;
  const boxW = Math.max(1280, 2 * A), boxH = Math.max(720, 2 * B);
  fetch(fileAssetUrl(path))
    .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(String(r.status)))))
    .then(async (blob) => {
      // The reduced decode keeps the picture's proportions inside the box, never stretched to it.
      const probe = await createImageBitmap(blob);
      const s = Math.min(boxW / probe.width, boxH / probe.height, 1);
      const w = Math.max(1, Math.round(probe.width * s)), h = Math.max(1, Math.round(probe.height * s));
      if (s === 1) return probe;
      probe.close();
      return createImageBitmap(blob, { resizeWidth: w, resizeHeight: h, resizeQuality: 'high' });
    })
    .then((bitmap) => {
      if (!current(gen)) return bitmap.close();
      editorState.bitmap = bitmap;
      arrived();
    })
    .catch(() => {});

  const full = new Image();
  full.crossOrigin = 'anonymous';
  full.onload = () => {
    if (!current(gen)) return;
    editorState.full = full;
    arrived();
  };
  full.onerror = () => {};
  full.src = fileAssetUrl(path);
}

/**
 * Opens the editor on `path`.
 * @param {string} path
 */
export function openImageEditor(path) {
  editorState.generation += 1;
  const gen = editorState.generation;
  releaseSources();
  resetDrawState();
  unbindDraw?.();
  unbindDraw = null;
  Object.assign(editorState, freshEdit(path));
  buildScreen(path);
  buildPanel();
  selectTab('filter');
  startLoads(path, gen);
  bindCropDrag();
  if (keyHandler) document.removeEventListener('keydown', keyHandler, true);
  keyHandler = (e) => {
    if (editorState.tab !== 'draw' || !e.ctrlKey) return;
    const k = e.key.toLowerCase();
    if (k === 'z' && !e.shiftKey) undoDraw();
    else if ((k === 'z' && e.shiftKey) || k === 'y') redoDraw();
    else return;
    e.preventDefault();
    const layer = /** @type {HTMLCanvasElement | null} */ (byId('draw-canvas'));
    if (layer) repaintDrawLayer(layer);
  };
  document.addEventListener('keydown', keyHandler, true);
}
