// The large preview of one image over the similar-search overlay; Escape closes only it.

import { invoke } from '../shell/index.js';

/** The part after the last "/" or "\". @param {string} path */
export function fileName(path) {
  return path.split(/[\\/]/).pop() ?? path;
}

/**
 * Opens the preview of `path` at size 1920. An answer that arrives after closing is dropped.
 * @param {string} path
 */
export function openSimilarPreview(path) {
  const layer = document.createElement('div');
  layer.className = 'similar-preview';
  layer.setAttribute('role', 'dialog');
  layer.setAttribute('aria-modal', 'true');
  layer.tabIndex = -1;
  layer.innerHTML = `<button type="button" class="similar-preview-close" aria-label="閉じる">✕</button>
<div class="similar-preview-body"><div class="similar-preview-status">読み込み中…</div><img class="similar-preview-img" alt="" hidden><div class="similar-preview-name"></div></div>`;
  /** @type {HTMLElement} */ (layer.querySelector('.similar-preview-name')).textContent = fileName(path);
  const status = /** @type {HTMLElement} */ (layer.querySelector('.similar-preview-status'));
  const img = /** @type {HTMLImageElement} */ (layer.querySelector('.similar-preview-img'));
  let open = true;

  const close = () => {
    if (!open) return;
    open = false;
    window.removeEventListener('keydown', onKey, true);
    layer.remove();
  };
  /** Caught before every other handler, so the overlay below stays open. @param {KeyboardEvent} event */
  function onKey(event) {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopImmediatePropagation();
    close();
  }
  window.addEventListener('keydown', onKey, true);
  layer.addEventListener('click', (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    if (target === layer || target.closest('.similar-preview-close')) close();
  });
  document.body.appendChild(layer);
  layer.focus();

  invoke('get_thumbnail_binary', { path, size: 1920 })
    .then((/** @type {any} */ reply) => {
      if (!open) return;
      img.src = `data:${reply?.mime || 'image/jpeg'};base64,${reply?.base64 ?? ''}`;
      img.hidden = false;
      status.remove();
    })
    .catch((err) => {
      if (!open) return;
      status.textContent = `画像を読み込めませんでした: ${err instanceof Error ? err.message : String(err)}`;
    });
  return close;
}
