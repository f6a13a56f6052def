// The two folder dialogs of the viewer (the end-of-folder dialog and the subfolder picker):
// their DOM, the row selection, the buttons and the keys. What a row opens is the caller's.
import { t } from '../../i18n/index.js';

/**
 * @typedef {object} FolderDialogRow
 * @property {string} label
 * @property {string} count      the count column ("" for none)
 * @property {string} [fullPath] kept in the row's data-full-path
 */

/**
 * @typedef {object} FolderDialogSpec
 * @property {string} overlayId
 * @property {string} title
 * @property {string} message
 * @property {string} path        the text of the path box
 * @property {string} columns     the column label
 * @property {FolderDialogRow[]} rows
 * @property {number} selected    the row selected at first
 * @property {(index: number) => void} onOpen  opens row `index`
 */

/**
 * @typedef {object} FolderDialog
 * @property {HTMLElement} overlay
 * @property {HTMLElement} list
 * @property {number} rowCount
 * @property {() => number} selectedIndex
 * @property {(index: number, scroll?: boolean) => void} select
 * @property {(step: number) => void} move
 * @property {() => void} openSelected
 * @property {() => void} close
 */

/**
 * @param {string} tag
 * @param {string} className
 * @param {string} [text]
 */
function el(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

/**
 * Builds a dialog in its overlay, appends it to the body and focuses the list.
 * `onClosed` runs once when the dialog goes, however it goes.
 * @param {FolderDialogSpec} spec
 * @param {() => void} onClosed
 * @returns {FolderDialog}
 */
export function buildFolderDialog(spec, onClosed) {
  document.getElementById(spec.overlayId)?.remove();
  const overlay = document.createElement('div');
  overlay.id = spec.overlayId;

  const dialog = el('div', 'viewer-fn-dialog');
  dialog.setAttribute('role', 'dialog');
  const title = el('div', 'viewer-fn-dialog-title', spec.title);
  title.id = `${spec.overlayId}-title`;
  dialog.setAttribute('aria-labelledby', title.id);
  const list = el('div', 'viewer-fn-list');
  list.tabIndex = 0;
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-labelledby', title.id);

  const rowEls = spec.rows.map((row, i) => {
    const rowEl = el('div', 'viewer-fn-row');
    rowEl.setAttribute('role', 'option');
    rowEl.dataset.rowIndex = String(i);
    if (row.fullPath !== undefined) rowEl.dataset.fullPath = row.fullPath;
    rowEl.append(el('span', 'viewer-fn-row-label', row.label), el('span', 'viewer-fn-row-count', row.count));
    list.appendChild(rowEl);
    return rowEl;
  });

  const actions = el('div', 'viewer-fn-actions');
  const browse = el('button', 'viewer-fn-btn viewer-fn-btn--primary', t('viewerFolderNavBrowse'));
  const cancel = el('button', 'viewer-fn-btn', t('cancel'));
  browse.type = 'button';
  cancel.type = 'button';
  actions.append(browse, cancel);

  dialog.append(
    title,
    el('div', 'viewer-fn-dialog-msg', spec.message),
    el('div', 'viewer-fn-dialog-path', spec.path),
    el('div', 'viewer-fn-col-label', spec.columns),
    list,
    actions,
  );
  overlay.appendChild(dialog);

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    overlay.remove();
    onClosed();
  };

  const selectedIndex = () => Number(list.dataset.selectedIndex ?? 0) || 0;
  /** @param {number} index @param {boolean} [scroll] */
  const select = (index, scroll = false) => {
    if (rowEls.length === 0) return;
    const at = Math.min(Math.max(Math.trunc(Number(index) || 0), 0), rowEls.length - 1);
    rowEls.forEach((rowEl, i) => {
      rowEl.classList.toggle('viewer-fn-row--selected', i === at);
      rowEl.setAttribute('aria-selected', i === at ? 'true' : 'false');
    });
    list.dataset.selectedIndex = String(at);
    if (scroll) rowEls[at].scrollIntoView({ block: 'nearest' });
  };
  const openSelected = () => {
    if (closed || rowEls.length === 0) return;
    spec.onOpen(selectedIndex());
  };

  list.addEventListener('click', (e) => {
    const rowEl = e.target instanceof Element ? e.target.closest('.viewer-fn-row') : null;
    if (rowEl instanceof HTMLElement) select(Number(rowEl.dataset.rowIndex));
  });
  list.addEventListener('dblclick', (e) => {
    const rowEl = e.target instanceof Element ? e.target.closest('.viewer-fn-row') : null;
    if (!(rowEl instanceof HTMLElement)) return;
    select(Number(rowEl.dataset.rowIndex));
    openSelected();
  });
  browse.addEventListener('click', openSelected);
  cancel.addEventListener('click', close);
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) close();
  });

  select(spec.selected);
  document.body.appendChild(overlay);
  list.focus({ preventScroll: true });

  return {
    overlay,
    list,
    rowCount: rowEls.length,
    selectedIndex,
    select,
    move: (step) => select(selectedIndex() + step, true),
    openSelected,
    close,
  };
}

/** @param {KeyboardEvent} e @param {...string} names */
const is = (e, ...names) => names.includes(e.key) || names.includes(e.code);

/**
 * One key for an open dialog: Escape closes, Backspace runs `onBackspace`, Enter opens the
 * selected row, the arrows move the selection, Space is swallowed. Any other key is left alone.
 * @param {FolderDialog} dialog
 * @param {KeyboardEvent} e
 * @param {() => void} onBackspace
 */
export function applyFolderDialogKey(dialog, e, onBackspace) {
  let handled = true;
  if (is(e, 'Escape')) dialog.close();
  else if (is(e, 'Backspace')) onBackspace();
  else if (is(e, 'Enter', 'NumpadEnter')) dialog.openSelected();
  else if (is(e, 'ArrowLeft', 'ArrowUp')) dialog.move(-1);
  else if (is(e, 'ArrowRight', 'ArrowDown')) dialog.move(1);
  else if (e.key === ' ' || e.code === 'Space') {
    /* swallowed: it must neither scroll the page nor press a button behind the dialog */
  } else handled = false;
  if (handled) e.preventDefault();
}
