// One card per similar group: a head row with the summary and the inline preview of the
// recommended image, the tiles, and moving images to the trash after a confirmation.

import { invoke } from '../shell/index.js';
import { escapeHtml } from '../common/index.js';
import { fileName, openSimilarPreview } from './preview.js';

/** @typedef {import('./types.js').SimilarGroup} SimilarGroup */

const KIND_LABELS = Object.freeze({ exact: '完全一致', similar: 'dHash 類似', loose: 'pHash 類似（補完）' });

/** @param {unknown} kind */
export function similarKindLabel(kind) {
  return Object.hasOwn(KIND_LABELS, String(kind)) ? KIND_LABELS[/** @type {keyof KIND_LABELS} */ (String(kind))] : '類似';
}

/** @param {number} n */
function trashQuestion(n) {
  return `${n}枚をゴミ箱に移動しますか？\n\n元に戻せません（ゴミ箱からは復元可能）`;
}

/**
 * Loads the 180 thumbnail of `path` into `img` as a data URL; a failure leaves it empty.
 * @param {HTMLImageElement} img
 * @param {string} path
 */
function loadTile(img, path) {
  invoke('get_thumbnail_binary', { path, size: 180 })
    .then((/** @type {any} */ reply) => {
      if (reply?.base64) img.src = `data:${reply.mime || 'image/jpeg'};base64,${reply.base64}`;
    })
    .catch(() => {});
}

/** The buttons that open and close every card of the results area. @param {HTMLElement} results */
function ensureToolbar(results) {
  if (results.querySelector('.similar-toolbar')) return;
  const bar = document.createElement('div');
  bar.className = 'similar-toolbar';
  bar.innerHTML = '<button type="button" data-all="expand">すべて展開</button><button type="button" data-all="collapse">すべて折りたたむ</button>';
  bar.addEventListener('click', (event) => {
    const button = /** @type {HTMLElement} */ (event.target).closest('button[data-all]');
    if (!button) return;
    const expanded = button.getAttribute('data-all') === 'expand';
    results.querySelectorAll('.similar-group').forEach((card) => setExpanded(/** @type {HTMLElement} */ (card), expanded));
  });
  results.prepend(bar);
}

/** @param {HTMLElement} card @param {boolean} expanded */
function setExpanded(card, expanded) {
  card.setAttribute('data-expanded', expanded ? 'true' : 'false');
  const toggle = card.querySelector('.similar-group-toggle');
  if (toggle) {
    toggle.textContent = expanded ? '▼' : '▶';
    toggle.setAttribute('aria-expanded', expanded ? 'true' : 'false');
  }
}

/**
 * Draws the card of one group at the end of the results area.
 * @param {HTMLElement} results
 * @param {SimilarGroup} group
 */
export function renderSimilarGroup(results, group) {
  ensureToolbar(results);
  const best = String(group.bestImage ?? '');
  const reason = String(group.bestReason ?? '');
  const label = similarKindLabel(group.similarityType);
  const card = document.createElement('div');
  card.className = 'similar-group';
  card.setAttribute('data-expanded', 'false');
  card.innerHTML = `<div class="similar-group-head">
  <button type="button" class="similar-group-toggle" aria-label="グループを展開または折りたたむ" aria-expanded="false">▶</button>
  <span class="similar-summary"></span>
  <div class="similar-inline-best"><img alt=""><span class="similar-badge">推奨</span><button type="button" class="similar-trash" aria-label="ゴミ箱へ移動">🗑️</button></div>
</div>
<div class="similar-expanded-block"><div class="similar-tiles"></div><button type="button" class="similar-delete-others">🗑️ 推奨以外を削除</button></div>`;
  const tiles = /** @type {HTMLElement} */ (card.querySelector('.similar-tiles'));
  const inline = /** @type {HTMLElement} */ (card.querySelector('.similar-inline-best'));
  const inlineImg = /** @type {HTMLImageElement} */ (inline.querySelector('img'));
  const deleteOthers = /** @type {HTMLButtonElement} */ (card.querySelector('.similar-delete-others'));
  /** The thumbnails by path, loaded once and shared by the tile and the inline preview. */
  /** @type {Map<string, HTMLImageElement>} */
  const images = new Map();

  for (const path of Array.isArray(group.paths) ? group.paths : []) {
    const tile = document.createElement('div');
    tile.className = 'similar-tile';
    tile.setAttribute('data-path', path);
    if (path === best) tile.classList.add('is-best');
    tile.innerHTML = `<img alt="">${path === best ? '<span class="similar-badge">推奨</span>' : ''}<span class="similar-tile-name">${escapeHtml(
      fileName(path),
    )}</span><button type="button" class="similar-trash" aria-label="ゴミ箱へ移動">🗑️</button>`;
    const img = /** @type {HTMLImageElement} */ (tile.querySelector('img'));
    images.set(path, img);
    loadTile(img, path);
    tiles.appendChild(tile);
  }

  const tilePaths = () => [...tiles.querySelectorAll('.similar-tile')].map((el) => el.getAttribute('data-path') ?? '');
  const inlinePath = () => {
    const paths = tilePaths();
    return paths.includes(best) ? best : paths[0] ?? null;
  };

  const refresh = () => {
    const count = tilePaths().length;
    /** @type {HTMLElement} */ (card.querySelector('.similar-summary')).textContent = `${label} · ${count}枚 · 推奨: ${reason}`;
    const path = inlinePath();
    inline.hidden = path === null;
    inline.setAttribute('data-path', path ?? '');
    inline.classList.toggle('is-best', path === best);
    /** @type {HTMLElement} */ (inline.querySelector('.similar-badge')).hidden = path !== best;
    const src = path ? images.get(path)?.src : '';
    if (src) inlineImg.src = src;
    else inlineImg.removeAttribute('src');
    const others = tilePaths().filter((p) => p && p !== best);
    deleteOthers.disabled = others.length === 0;
  };
  // The inline preview follows its tile's thumbnail when that arrives.
  for (const [path, img] of images) {
    img.addEventListener('load', () => {
      if (inlinePath() === path) inlineImg.src = img.src;
    });
  }

  /** @param {string[]} paths */
  const trash = async (paths) => {
    if (paths.length === 0 || !window.confirm(trashQuestion(paths.length))) return;
    try {
      await invoke('move_to_trash', { paths });
    } catch (err) {
      window.alert(`ゴミ箱へ移動できませんでした: ${err instanceof Error ? err.message : String(err)}`);
      return;
    }
    const gone = new Set(paths);
    tiles.querySelectorAll('.similar-tile').forEach((el) => {
      if (gone.has(el.getAttribute('data-path') ?? '')) el.remove();
    });
    if (tilePaths().length === 0) card.remove();
    else refresh();
  };

  card.addEventListener('click', (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    if (target.closest('.similar-group-toggle')) {
      setExpanded(card, card.getAttribute('data-expanded') !== 'true');
      return;
    }
    if (target.closest('.similar-delete-others')) {
      trash(tilePaths().filter((p) => p && p !== best));
      return;
    }
    const holder = /** @type {HTMLElement | null} */ (target.closest('.similar-tile, .similar-inline-best'));
    if (!holder) return;
    const path = holder.getAttribute('data-path') ?? '';
    if (!path) return;
    if (target.closest('.similar-trash')) trash([path]);
    else openSimilarPreview(path);
  });

  refresh();
  results.appendChild(card);
  return card;
}
