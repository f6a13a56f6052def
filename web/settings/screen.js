// The settings tab: scan folders and thumbnail workers (stored in settings.json through the
// native side), the viewer and slideshow preferences (stored by the page), the Linux panel and
// the About section with the update check.
//
// Every control stores its value as soon as it changes; Save stores them all again and
// confirms. A settings file that cannot be written is shown: the toast carries the save's
// error text. Any other failing native call or dialog stops its handler silently: what was
// stored before stays stored, and nothing confirms a store that did not happen.
import { t } from '../i18n/index.js';
import { invoke } from '../shell/index.js';
import {
  encodePathComponent,
  escapeHtml,
  isLinux,
  normalizeScanFolders,
  readScanFolderList,
  saveScanFolders,
  showAppToast,
} from '../common/index.js';
import { separatorsToSlash } from '../common/paths.js';
import { updateViewerSettings, viewerSettings } from '../app/viewer_prefs.js';
import { fillLinuxCompatSection, renderLinuxCompatPlaceholder } from './linux_compat.js';
import { getAppVersion, openReleasePage, runUpdateCheck } from './update_check.js';

const BACKFILL_CHOICES = ['auto', '1', '2', '4', '8'];
const SAVED_MS = 1500;

const byId = (id) => document.getElementById(id);
/** The escaped text of a table key. */
const tx = (key, params) => escapeHtml(t(key, params));

/**
 * The thumbnail-worker choice a value stands for: one of "auto", "1", "2", "4", "8" (a text,
 * trimmed); anything else is "auto".
 * @param {unknown} value
 */
export function backfillThreadsChoice(value) {
  const text = typeof value === 'string' ? value.trim() : '';
  return BACKFILL_CHOICES.includes(text) ? text : 'auto';
}

/**
 * The seven viewer preferences as the controls show them; an empty record when any control
 * is missing, so a half-drawn screen never stores half a record.
 */
export function readViewerPrefControls() {
  const ids = ['thumbSize', 'confirmDelete', 'gridColumns', 'dateTimezone', 'ssInterval', 'ssTransition', 'ssLoop'];
  const els = ids.map((id) => /** @type {HTMLInputElement | null} */ (byId(id)));
  if (els.some((el) => !el)) return {};
  const [size, confirm, columns, zone, interval, transition, loop] = /** @type {HTMLInputElement[]} */ (els);
  return {
    thumbnailSize: Number(size.value),
    confirmDelete: confirm.checked,
    gridColumns: Number(columns.value),
    timezone: zone.value,
    slideshowInterval: Number(interval.value),
    transitionEffect: transition.value,
    loopSlideshow: loop.checked,
  };
}

const REMOVE_BUTTON_STYLE = 'flex-shrink:0;padding:6px 12px;font-size:13px';

const removeButton = () =>
  `<button type="button" class="btn-remove-scan-folder secondary" style="${REMOVE_BUTTON_STYLE}">` +
  `${tx('removeFolder')}</button>`;

/** @param {string} folder */
function scanFolderEntry(folder) {
  return (
    `<li class="settings-scan-folder-row" data-enc="${escapeHtml(encodePathComponent(folder))}">` +
    `<span class="scan-path settings-scan-path">${escapeHtml(separatorsToSlash(folder))}</span>${removeButton()}</li>`
  );
}

/**
 * A select whose option equal to `shown` is selected; none selected shows the first.
 * @param {string} id
 * @param {string} cls
 * @param {[string | number, string][]} options value and label
 * @param {unknown} shown
 */
function select(id, cls, options, shown) {
  const opts = options.map(
    ([value, label]) =>
      `<option value="${escapeHtml(value)}"${value === shown ? ' selected' : ''}>${escapeHtml(label)}</option>`,
  );
  return `<select id="${id}"${cls ? ` class="${cls}"` : ''}>${opts.join('')}</select>`;
}

/** @param {string} id @param {unknown} on */
const checkbox = (id, on) => `<input type="checkbox" id="${id}"${on === true ? ' checked' : ''}>`;

/** A row: label (with its hint when given) and control. */
function row(id, labelKey, control, hintKey) {
  const label = `<label for="${id}">${tx(labelKey)}</label>`;
  const left = hintKey ? `<div class="settings-row-left">${label}<div class="hint">${tx(hintKey)}</div></div>` : label;
  return `<div class="settings-row">${left}${control}</div>`;
}

/** @param {string} emoji @param {string} titleKey @param {string} body */
const section = (emoji, titleKey, body) =>
  `<div class="settings-section"><div class="settings-section-title">${emoji} ${tx(titleKey)}</div>${body}</div>`;

function scanFoldersSection(folders) {
  const entries = Array.isArray(folders) ? folders.map((f) => scanFolderEntry(String(f ?? ''))) : [];
  return section(
    '📂',
    'scanFoldersSection',
    '<div class="settings-section-body">' +
      `<p class="hint" style="margin-bottom:8px">${tx('scanFoldersHint')}</p>` +
      `<ul id="scan-folder-list" class="settings-scan-folder-list">${entries.join('')}</ul>` +
      `<button type="button" id="btnAddScanFolder" class="secondary" style="width:100%;padding:10px 14px">` +
      `${tx('addFolder')}</button></div>`,
  );
}

function viewerSection(prefs, backfill) {
  const sizes = [
    [120, t('thumbSmall')],
    [180, t('thumbMedium')],
    [240, t('thumbLarge')],
  ];
  const workers = BACKFILL_CHOICES.map((v) => [v, t(v === 'auto' ? 'thumbBackfillOptAuto' : `thumbBackfillOpt${v}`)]);
  const columns = [
    [0, t('auto')],
    [2, t('col2')],
    [3, t('col3')],
    [4, t('col4')],
    [5, t('col5')],
  ];
  const zones = [
    ['local', t('localTime')],
    ['utc', t('utcTime')],
  ];
  return section(
    '🖼️',
    'viewerSection',
    row('thumbSize', 'thumbnailSize', select('thumbSize', '', sizes, prefs.thumbnailSize)) +
      row(
        'thumbBackfillThreads',
        'thumbBackfillThreads',
        select('thumbBackfillThreads', 'settings-select-wide', workers, backfill),
        'thumbBackfillThreadsHint',
      ) +
      row('confirmDelete', 'confirmDelete', checkbox('confirmDelete', prefs.confirmDelete)) +
      row('gridColumns', 'columns', select('gridColumns', 'settings-select-medium', columns, prefs.gridColumns), 'columnsHint') +
      row('dateTimezone', 'dateDisplay', select('dateTimezone', 'settings-select-medium', zones, prefs.timezone), 'dateDisplayHint'),
  );
}

function slideshowSection(prefs) {
  const intervals = [2, 3, 4, 5, 8, 10].map((n) => [n, t('ssSeconds', { n })]);
  const effects = [
    ['ken_burns', t('effectKenBurnsRec')],
    ['zoom_in', t('effectZoomIn')],
    ['zoom_out', t('effectZoomOut')],
    ['pan_right', t('effectPanRight')],
    ['none', t('effectNone')],
  ];
  return section(
    '▶',
    'slideshowSection',
    row('ssInterval', 'ssIntervalLabel', select('ssInterval', '', intervals, prefs.slideshowInterval)) +
      row('ssTransition', 'ssEffectLabel', select('ssTransition', '', effects, prefs.transitionEffect)) +
      row('ssLoop', 'ssLoopLabel', checkbox('ssLoop', prefs.loopSlideshow)),
  );
}

function aboutSection() {
  return section(
    'ℹ️',
    'aboutSection',
    '<div class="settings-row"><div class="settings-row-left">' +
      `<label>${tx('appVersionLabel')}</label><div class="hint" id="app-version-label">—</div></div></div>` +
      '<div class="settings-row settings-row--stacked"><div class="settings-about-actions">' +
      '<button type="button" id="btnCheckUpdates" class="secondary" style="flex-shrink:0;padding:8px 14px">' +
      `${tx('checkForUpdates')}</button>` +
      '<div id="update-check-status" class="hint settings-about-status"></div></div>' +
      '<button type="button" id="btnOpenReleasePage" class="secondary" ' +
      `style="display:none;align-self:flex-start;padding:8px 14px">${tx('updateOpenReleases')}</button>` +
      `<div class="hint settings-about-source-hint">${tx('updateCheckSourceHint')}</div></div>`,
  );
}

/** The settings tab's markup, from the stored settings and the current preferences. */
export async function renderSettingsScreen() {
  const settings = await invoke('load_settings');
  // The Linux panel comes in when its probe answers (see bindSettingsScreen): the screen
  // shows at once, even on the first visit, when the probe still has to run.
  const linuxPanel = isLinux() ? renderLinuxCompatPlaceholder() : '';
  const stored = settings && typeof settings === 'object' ? settings : {};
  const prefs = viewerSettings;
  const backfill = backfillThreadsChoice(stored.thumbnail_backfill_threads);
  return (
    '<div class="container settings-screen">' +
    `<h2>${tx('settings')}</h2>` +
    scanFoldersSection(stored.scan_folders) +
    viewerSection(prefs, backfill) +
    slideshowSection(prefs) +
    linuxPanel +
    aboutSection() +
    `<button type="button" id="save">${tx('save')}</button>` +
    `<div class="ffmpeg-credit">${tx('poweredByFfmpeg')}</div>` +
    '</div>'
  );
}

/** The settings as the native side holds them now, as a record to send back changed. */
async function loadSettingsRecord() {
  const settings = await invoke('load_settings');
  return settings && typeof settings === 'object' && !Array.isArray(settings) ? settings : {};
}

/** @param {HTMLSelectElement} sel */
async function storeBackfillChoice(sel) {
  const settings = await loadSettingsRecord();
  const choice = backfillThreadsChoice(sel.value);
  sel.value = choice;
  await saveShowingError({ ...settings, thumbnail_backfill_threads: choice });
}

/**
 * Stores the settings record; a failed write shows its error text in a toast and rejects.
 * @param {object} settings
 */
async function saveShowingError(settings) {
  try {
    await invoke('save_settings', { settings });
  } catch (error) {
    showAppToast(error);
    throw error;
  }
}

/** @type {ReturnType<typeof setTimeout> | null} */
let savedTimer = null;

/** @param {HTMLButtonElement} btn */
async function saveAll(btn) {
  const settings = await loadSettingsRecord();
  const folders = normalizeScanFolders(readScanFolderList());
  const sel = /** @type {HTMLSelectElement | null} */ (byId('thumbBackfillThreads'));
  const choice = backfillThreadsChoice(sel ? sel.value : settings.thumbnail_backfill_threads);
  await saveShowingError({ ...settings, scan_folders: folders, thumbnail_backfill_threads: choice });
  updateViewerSettings(readViewerPrefControls());
  btn.textContent = `✅ ${t('saved')}`;
  // A second confirmation within the time keeps its own full time on show.
  if (savedTimer !== null) clearTimeout(savedTimer);
  savedTimer = setTimeout(() => {
    savedTimer = null;
    btn.textContent = t('save');
  }, SAVED_MS);
}

/** The folder the user picked in the dialog, or null when nothing was picked. */
async function pickFolder() {
  const picked = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false } });
  const first = Array.isArray(picked) ? picked[0] : picked;
  if (first === undefined || first === null || first === '') return null;
  return separatorsToSlash(String(first));
}

async function addScanFolder() {
  const chosen = await pickFolder();
  if (chosen === null) return;
  const list = byId('scan-folder-list');
  if (!list) return;
  if (readScanFolderList().some((f) => separatorsToSlash(f) === chosen)) return;
  const li = document.createElement('li');
  li.setAttribute('data-enc', encodePathComponent(chosen));
  li.setAttribute(
    'style',
    'display:flex;align-items:center;justify-content:space-between;gap:10px;padding:10px 0;border-bottom:1px solid #2a2a2a',
  );
  li.innerHTML =
    `<span class="scan-path" style="word-break:break-all;font-size:13px">${escapeHtml(chosen)}</span>` + removeButton();
  list.append(li);
  await saveScanFolders(readScanFolderList());
}

/** @param {Event} ev */
async function removeScanFolder(ev) {
  const target = ev.target;
  if (!(target instanceof Element) || !target.classList.contains('btn-remove-scan-folder')) return;
  const li = target.closest('li');
  if (!li) return;
  li.remove();
  await saveScanFolders(readScanFolderList());
}

/** A handler whose failure ends it quietly: the screen shows no error of its own. */
const quietly = (fn) => (...args) => {
  fn(...args).catch(() => {});
};

/** Binds the handlers of the markup that was just put in place. */
export function bindSettingsScreen() {
  if (isLinux()) void fillLinuxCompatSection();

  const storePrefs = () => updateViewerSettings(readViewerPrefControls());
  for (const id of ['thumbSize', 'gridColumns', 'dateTimezone', 'ssInterval', 'ssTransition', 'confirmDelete', 'ssLoop']) {
    byId(id)?.addEventListener('change', storePrefs);
  }

  const backfill = /** @type {HTMLSelectElement | null} */ (byId('thumbBackfillThreads'));
  backfill?.addEventListener('change', quietly(() => storeBackfillChoice(backfill)));

  getAppVersion().then(
    (version) => {
      const label = byId('app-version-label');
      if (label) label.textContent = `v${version}`;
    },
    () => {},
  );

  byId('btnCheckUpdates')?.addEventListener('click', () => void runUpdateCheck());
  byId('btnOpenReleasePage')?.addEventListener('click', () => void openReleasePage());

  const save = /** @type {HTMLButtonElement | null} */ (byId('save'));
  save?.addEventListener('click', quietly(() => saveAll(save)));

  byId('btnAddScanFolder')?.addEventListener('click', quietly(addScanFolder));
  byId('scan-folder-list')?.addEventListener('click', quietly(removeScanFolder));
}
