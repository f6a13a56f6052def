// The bulk-selection bar of a grid: the count, delete and clear, made once in the page body.
import { t } from '../i18n/index.js';

/**
 * @typedef {object} BulkBarIds
 * @property {string} bar
 * @property {string} [count]   id of the count element, when it needs one
 * @property {string} del
 * @property {string} clear
 */

/**
 * The bar with the ids given, made on first use with its two actions.
 * @param {BulkBarIds} ids
 * @param {{onDelete: () => void, onClear: () => void}} actions
 */
function bulkBar(ids, actions) {
  let bar = document.getElementById(ids.bar);
  if (bar) return bar;
  bar = document.createElement('div');
  bar.id = ids.bar;
  bar.className = 'tl-bulk-select-bar';
  const count = document.createElement('span');
  if (ids.count) count.id = ids.count;
  count.className = 'tl-bulk-count';
  const del = document.createElement('button');
  del.type = 'button';
  del.id = ids.del;
  del.addEventListener('click', () => actions.onDelete());
  const clear = document.createElement('button');
  clear.type = 'button';
  clear.id = ids.clear;
  clear.addEventListener('click', () => actions.onClear());
  bar.append(count, del, clear);
  document.body.appendChild(bar);
  return bar;
}

/**
 * Shows or hides the bar and writes its texts for `n` selected files. No bar is made while it
 * would stay hidden.
 * @param {BulkBarIds} ids
 * @param {{onDelete: () => void, onClear: () => void}} actions
 * @param {number} n
 * @param {boolean} visible
 */
export function updateBulkSelectBar(ids, actions, n, visible) {
  if (!visible && !document.getElementById(ids.bar)) return;
  const bar = bulkBar(ids, actions);
  const count = bar.querySelector('.tl-bulk-count');
  if (count) count.textContent = t('timelineBulkSelecting', { n });
  const del = bar.querySelector(`#${ids.del}`);
  if (del) del.textContent = t('timelineBulkDelete', { n });
  const clear = bar.querySelector(`#${ids.clear}`);
  if (clear) clear.textContent = t('timelineBulkClearSelection');
  bar.classList.toggle('is-visible', visible);
}
