// The bulk rename screen: a naming pattern, a live preview of the open album folder's new
// names and the execution after a confirmation. Loaded on first use; it replaces the page's
// content until the user goes back.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { escapeHtml } from '../common/escape.js';
import { normalizePath } from '../common/paths.js';
import { showAppToast } from '../common/toast.js';
import { goBack } from '../app/navigation.js';

/** @typedef {import('./types.js').RenamePreviewItem} RenamePreviewItem */

const DEFAULT_PATTERN = '{date}_{counter3}';
const PREVIEW_DELAY_MS = 500;
const MAX_ROWS = 100;
const TOKENS = ['{date}', '{datetime}', '{name}', '{counter2}', '{counter3}', '{counter4}', '{ext}', '{folder}'];

/** The screen's state; it lives as long as the module, and every opening starts it afresh. */
const state = {
  /** @type {ReturnType<typeof setTimeout> | null} */
  timer: null,
  /** The rows of the last preview that was shown: the execute button sends exactly these. @type {RenamePreviewItem[]} */
  lastPreview: [],
  /** True while `lastPreview` is what the list shows for the fields as they are: no newer preview is waiting or on its way. */
  previewShown: false,
  /** The normalised folder text of the screen on show. */
  folder: '',
  /** Raised by every preview and every opening: an answer of an older one is dropped. */
  sequence: 0,
  /** The screen element drawn by the last opening; an answer after it left the page is dropped. @type {HTMLElement | null} */
  screen: null,
};

function cancelPendingPreview() {
  if (state.timer !== null) clearTimeout(state.timer);
  state.timer = null;
}

/** The rows on screen no longer answer the fields: execute waits for the next preview. */
function markPreviewStale() {
  state.previewShown = false;
  const exec = /** @type {HTMLButtonElement | null} */ (byId('rename-btn-exec'));
  if (exec) exec.disabled = true;
}

function schedulePreview() {
  cancelPendingPreview();
  markPreviewStale();
  state.timer = setTimeout(() => {
    state.timer = null;
    void runPreview();
  }, PREVIEW_DELAY_MS);
}

/** The last component of a path, split at "/" only (a backslash is a name character here). */
function displayName(path) {
  let text = String(path ?? '');
  while (text.length > 1 && text.endsWith('/')) text = text.slice(0, -1);
  const slash = text.lastIndexOf('/');
  return slash >= 0 ? text.slice(slash + 1) : text;
}

/** @param {string} id */
const byId = (id) => document.getElementById(id);

/** @param {string} folder */
function screenMarkup(folder) {
  const tokens = TOKENS.map(
    (token) => `<button type="button" class="rename-tag-btn" data-token="${escapeHtml(token)}">${escapeHtml(token)}</button>`,
  ).join('');
  const sortOptions = [
    ['name', 'renameSortName'],
    ['modified', 'renameSortModified'],
    ['exif_date', 'renameSortExif'],
  ]
    .map(([value, key]) => `<option value="${value}"${value === 'name' ? ' selected' : ''}>${escapeHtml(t(key))}</option>`)
    .join('');
  return (
    '<div class="rename-screen">' +
    '<div class="rename-header">' +
    `<button type="button" id="rename-btn-back" aria-label="${escapeHtml(t('albumBack'))}" title="${escapeHtml(t('albumBack'))}">←</button>` +
    '<div class="rename-header-titles">' +
    `<div class="rename-title">${escapeHtml(t('renameTitle'))}</div>` +
    `<div class="rename-folder-name" title="${escapeHtml(folder)}">${escapeHtml(displayName(folder))}</div>` +
    '</div></div>' +
    '<div class="rename-body">' +
    `<label class="rename-label" for="rename-pattern">${escapeHtml(t('renamePattern'))}</label>` +
    `<input type="text" id="rename-pattern" class="rename-pattern-input" value="${escapeHtml(DEFAULT_PATTERN)}" autocomplete="off" spellcheck="false">` +
    '<div class="rename-tags-row">' +
    `<span class="rename-tags-hint">${escapeHtml(t('renameTagsHint'))}</span>` +
    `<div class="rename-tag-buttons">${tokens}</div>` +
    '</div>' +
    '<div class="rename-row2">' +
    `<label class="rename-inline">${escapeHtml(t('renameSortBy'))}<select id="rename-sort" class="rename-select">${sortOptions}</select></label>` +
    `<label class="rename-inline">${escapeHtml(t('renameStartIndex'))}<input type="number" id="rename-start" class="rename-num" min="1" step="1" value="1"></label>` +
    '</div>' +
    `<button type="button" id="rename-preview-now" class="rename-preview-btn">${escapeHtml(t('renamePreviewUpdate'))}</button>` +
    `<div class="rename-preview-head">${escapeHtml(t('renamePreview'))}</div>` +
    '<div id="rename-list" class="rename-preview-list"></div>' +
    '</div>' +
    '<div class="rename-footer">' +
    '<div id="rename-summary" class="rename-summary"></div>' +
    '<div class="rename-actions">' +
    `<button type="button" id="rename-btn-cancel" class="rename-cancel">${escapeHtml(t('cancel'))}</button>` +
    `<button type="button" id="rename-btn-exec" class="rename-execute" disabled>${escapeHtml(t('renameExecute'))}</button>` +
    '</div></div>' +
    '</div>'
  );
}

/** @param {RenamePreviewItem} row */
function rowMarkup(row) {
  const mark = row.conflict
    ? '<span class="rename-conflict-ico" aria-hidden="true">⚠</span>'
    : '<span class="rename-conflict-ico">✓</span>';
  return (
    `<div class="rename-preview-row${row.conflict ? ' rename-preview-row--conflict' : ''}">${mark}` +
    `<span class="rename-preview-from">${escapeHtml(displayName(row.original))}</span>` +
    '<span class="rename-preview-arrow">→</span>' +
    `<span class="rename-preview-to">${escapeHtml(row.newName)}</span></div>`
  );
}

/** @param {RenamePreviewItem[]} rows */
function listMarkup(rows) {
  if (rows.length === 0) return `<div class="rename-preview-empty">${escapeHtml(t('renameNoFiles'))}</div>`;
  let html = '<div class="rename-preview-scroll">' + rows.slice(0, MAX_ROWS).map(rowMarkup).join('');
  if (rows.length > MAX_ROWS) {
    html += `<div class="rename-preview-more">${escapeHtml(t('renameOtherMore', { n: rows.length - MAX_ROWS }))}</div>`;
  }
  return html + '</div>';
}

/** Makes the screen fill the height left and scroll vertically only. */
function fitScreen() {
  const el = state.screen;
  if (!el || !el.isConnected) return;
  Object.assign(el.style, {
    flex: '1 1 0%',
    minHeight: '0',
    height: '0',
    width: '100%',
    overflowX: 'hidden',
    overflowY: 'auto',
  });
}

/** The start number: the field rounded down; empty, not a number or below 1 is 1, written back. */
function readStartIndex() {
  const field = /** @type {HTMLInputElement | null} */ (byId('rename-start'));
  const value = Math.floor(Number(field?.value));
  if (!field || field.value.trim() === '' || !Number.isFinite(value) || value < 1) {
    if (field) field.value = '1';
    return 1;
  }
  return value;
}

/** True while the answer of preview `sequence` may still be shown. */
function stillCurrent(sequence) {
  return sequence === state.sequence && state.screen !== null && state.screen.isConnected;
}

async function runPreview() {
  const list = byId('rename-list');
  const summary = byId('rename-summary');
  const exec = /** @type {HTMLButtonElement | null} */ (byId('rename-btn-exec'));
  if (!list || !summary || !exec) return;
  const pattern = /** @type {HTMLInputElement} */ (byId('rename-pattern')).value;
  const sortBy = /** @type {HTMLSelectElement} */ (byId('rename-sort')).value;
  const startIndex = readStartIndex();
  const sequence = ++state.sequence;
  markPreviewStale();
  list.innerHTML = `<div class="rename-preview-loading">${escapeHtml(t('renamePreview'))}…</div>`;
  try {
    /** @type {RenamePreviewItem[]} */
    const rows = await invoke('preview_bulk_rename', { folder: state.folder, pattern, startIndex, sortBy });
    if (!stillCurrent(sequence)) return;
    state.lastPreview = Array.isArray(rows) ? rows : [];
    const conflicts = state.lastPreview.filter((row) => row.conflict).length;
    list.innerHTML = listMarkup(state.lastPreview);
    summary.textContent = t('renameTargetSummary', { total: state.lastPreview.length, c: conflicts });
    exec.textContent = conflicts > 0 ? t('renameExecuteWithSkip', { n: conflicts }) : t('renameExecute');
    exec.disabled = conflicts === state.lastPreview.length;
    state.previewShown = true;
  } catch (err) {
    if (!stillCurrent(sequence)) return;
    state.lastPreview = [];
    list.innerHTML = `<div class="rename-preview-error">${escapeHtml(err)}</div>`;
    summary.textContent = '';
    exec.disabled = true;
  }
  requestAnimationFrame(fitScreen);
}

async function runExecute() {
  const exec = /** @type {HTMLButtonElement | null} */ (byId('rename-btn-exec'));
  // Only the preview on screen, once it has arrived, is carried out.
  if (!state.previewShown || state.timer !== null) return;
  const items = state.lastPreview;
  const free = items.filter((row) => !row.conflict).length;
  if (!exec || free === 0) return;
  if (!window.confirm(t('renameConfirm', { n: free }))) return;
  if (!state.previewShown) return;
  exec.disabled = true;
  try {
    const count = await invoke('execute_bulk_rename', { items });
    cancelPendingPreview();
    showAppToast(t('renameSuccess', { n: count }));
    goBack();
  } catch (err) {
    exec.disabled = !state.previewShown;
    window.alert(String(err));
  }
}

function leave() {
  cancelPendingPreview();
  goBack();
}

function bindScreen() {
  const pattern = /** @type {HTMLInputElement} */ (byId('rename-pattern'));
  pattern.addEventListener('input', schedulePreview);
  byId('rename-sort')?.addEventListener('change', schedulePreview);
  byId('rename-start')?.addEventListener('input', schedulePreview);
  state.screen?.querySelector('.rename-tag-buttons')?.addEventListener('click', (event) => {
    const button = /** @type {HTMLElement} */ (event.target).closest('.rename-tag-btn');
    if (!(button instanceof HTMLElement)) return;
    const token = button.dataset.token ?? '';
    const start = pattern.selectionStart ?? pattern.value.length;
    const end = pattern.selectionEnd ?? start;
    pattern.setRangeText(token, start, end, 'end');
    pattern.focus();
    schedulePreview();
  });
  byId('rename-preview-now')?.addEventListener('click', () => {
    cancelPendingPreview();
    void runPreview();
  });
  byId('rename-btn-back')?.addEventListener('click', leave);
  byId('rename-btn-cancel')?.addEventListener('click', leave);
  byId('rename-btn-exec')?.addEventListener('click', () => void runExecute());
}

/**
 * Draws the bulk rename screen for `folder` into `#app` and previews at once.
 * @param {string} folder
 */
export function renderRenameScreen(folder) {
  cancelPendingPreview();
  state.sequence++;
  state.folder = normalizePath(folder);
  state.lastPreview = [];
  state.previewShown = false;
  const app = byId('app');
  if (!app) return;
  app.classList.add('app-bulk-rename-layout');
  app.innerHTML = screenMarkup(state.folder);
  state.screen = /** @type {HTMLElement} */ (app.querySelector('.rename-screen'));
  bindScreen();
  requestAnimationFrame(() => {
    fitScreen();
    void runPreview();
  });
}
