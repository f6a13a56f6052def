// What every part of the timeline cells uses: the screen the cells were bound to, a cell's
// wrapper, path and size, its loading marks, and a few small helpers.
import { invoke } from '../shell/index.js';
import { normalizePath } from '../common/paths.js';
import { t } from '../i18n/index.js';
import { viewerSettings } from '../app/viewer_prefs.js';
import { gridThumbSize } from './reply.js';

/** The screen the cells were last bound to. @type {HTMLElement | null} */
let boundScreen = null;

/** The cells are bound to `screen` from now on. @param {HTMLElement | null} screen */
export function setBoundScreen(screen) {
  boundScreen = screen;
}

/** The screen the cells were bound to, or none. */
export function boundScreenElement() {
  return boundScreen;
}

/** The size cell loads ask for: the thumbnailSize preference. */
export function cellSize() {
  const n = Number(viewerSettings.thumbnailSize);
  return Number.isInteger(n) && n > 0 ? n : gridThumbSize();
}

export function currentScreen() {
  if (boundScreen && boundScreen.isConnected) return boundScreen;
  return document.getElementById('screen');
}

/** @param {HTMLImageElement} img */
export function wrapOf(img) {
  const wrap = img.parentElement;
  return wrap && wrap.classList.contains('img-thumb-wrap') ? wrap : null;
}

/** @param {HTMLImageElement} img */
export function cellPath(img) {
  return normalizePath(img.dataset.src);
}

/** @param {HTMLElement | null} wrap */
export function showHint(wrap) {
  if (!wrap || wrap.querySelector(':scope > .thumb-gen-hint')) return;
  const hint = document.createElement('span');
  hint.className = 'thumb-gen-hint';
  hint.setAttribute('role', 'status');
  hint.setAttribute('aria-live', 'polite');
  hint.textContent = t('thumbCacheGenerating');
  wrap.appendChild(hint);
}

/** Removes `thumb-loading` and the hint. @param {HTMLElement | null} wrap */
export function clearLoadingMarks(wrap) {
  if (!wrap) return;
  wrap.classList.remove('thumb-loading');
  wrap.querySelector(':scope > .thumb-gen-hint')?.remove();
}


/** The element the observers watch for a cell: its wrapper, or the image without one. @param {HTMLImageElement} img */
export function observeTarget(img) {
  return wrapOf(img) ?? img;
}

/** The cell image of an observed element. @param {Element} target @returns {HTMLImageElement | null} */
export function cellImageOf(target) {
  return target instanceof HTMLImageElement ? target : target.querySelector(':scope > img.lazy-thumb');
}


/** @param {string} path @param {number} size */
export function cancelPending(path, size) {
  invoke('cancel_pending_thumbnail', { path, size }).catch(() => {});
}

/** @param {unknown} err */
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err) return String(/** @type {any} */ (err).message);
  return String(err ?? '');
}

export function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve(undefined)));
}

/** The timeline's cell images. */
export function allCellImages() {
  return /** @type {NodeListOf<HTMLImageElement>} */ (document.querySelectorAll('#timeline-body img.lazy-thumb'));
}
