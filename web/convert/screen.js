// The convert tab: the form drawn from the stored settings, every change saved at once, and the
// start of a batch whose progress, files and trace reach the bar and the log through the page's
// permanent listeners.
import { invoke } from '../shell/index.js';
import { escapeHtml, log } from '../common/index.js';
import { t } from '../i18n/index.js';
import { bindDropTarget, installConvertDropHandling } from './drop.js';

/** @typedef {'small' | 'medium' | 'large' | 'custom'} Preset */

const PRESET_QUALITY = /** @type {const} */ ({ small: 70, medium: 85, large: 95 });
const FORMATS = /** @type {const} */ ([
  ['auto', 'formatAuto'],
  ['webp', 'formatWebp'],
  ['jpg', 'formatJpg'],
  ['png', 'formatPng'],
  ['gif', null],
  ['apng', null],
]);

/** @param {string} key @param {Record<string, unknown>} [params] */
const tx = (key, params) => escapeHtml(t(key, params));

/**
 * The preset a stored quality belongs to.
 * @param {number} quality
 * @returns {Preset}
 */
export function presetForQuality(quality) {
  const q = Number(quality);
  if (q <= 70) return 'small';
  if (q <= 85) return 'medium';
  if (q <= 95) return 'large';
  return 'custom';
}

/**
 * The description line of a preset.
 * @param {Preset} preset
 * @param {number} quality
 */
export function presetDescription(preset, quality) {
  if (preset === 'small') return t('presetDescSmall');
  if (preset === 'medium') return t('presetDescMedium');
  if (preset === 'large') return t('presetDescLarge');
  return t('presetDescCustom', { q: quality });
}

/** The settings record as stored now. */
async function loadSettingsRecord() {
  const settings = await invoke('load_settings');
  return settings && typeof settings === 'object' && !Array.isArray(settings) ? /** @type {Record<string, any>} */ (settings) : {};
}

/** @param {Record<string, any>} settings */
async function saveSettingsRecord(settings) {
  await invoke('save_settings', { settings });
}

/** The processor count as the thread maximum: 8 when it is not a finite number of at least 1. */
async function threadMaximum() {
  try {
    const n = Number(await invoke('get_cpu_info'));
    return Number.isFinite(n) && n >= 1 ? Math.floor(n) : 8;
  } catch {
    return 8;
  }
}

/**
 * A number field's value rounded and clamped, or null when it holds no number.
 * @param {string} raw @param {number} lo @param {number} hi
 */
function clampedField(raw, lo, hi) {
  if (String(raw).trim() === '') return null;
  const n = Number(raw);
  if (!Number.isFinite(n)) return null;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

/** @param {string} id */
const field = (id) => /** @type {HTMLInputElement | null} */ (document.getElementById(id));

/** The convert tab's markup. */
export async function renderConvertScreen() {
  const [settings, max] = await Promise.all([loadSettingsRecord(), threadMaximum()]);
  const stored = Number(settings.threads);
  const shown = Number.isFinite(stored) ? Math.min(max, Math.max(1, Math.round(stored))) : 1;
  const formats = FORMATS.map(([value, key]) => `<option value="${value}">${key ? tx(key) : value.toUpperCase()}</option>`).join('');
  const presets = /** @type {const} */ ([
    ['small', 'low'],
    ['medium', 'medium'],
    ['large', 'high'],
    ['custom', 'custom'],
  ])
    .map(([value, key]) => `<option value="${value}">${tx(key)}</option>`)
    .join('');
  return (
    '<div class="container convert-screen">' +
    `<h2>${tx('conversionPageTitle')}</h2>` +
    `<div class="section"><h3>🔄 ${tx('convertSection')}</h3>` +
    `<div id="drop">📁 ${tx('dropFolderHere')}</div>` +
    `<label for="input">${tx('inputFolder')}</label>` +
    `<div class="convert-field-row"><input id="input" type="text" placeholder="${tx('inputFolderPlaceholder')}">` +
    `<button type="button" id="btnIn" class="convert-browse-btn">${tx('browse')}</button></div>` +
    `<label for="output">${tx('outputFolder')}</label>` +
    `<div class="convert-field-row"><input id="output" type="text" placeholder="${tx('outputPlaceholder')}">` +
    `<button type="button" id="btnOut" class="convert-browse-btn">${tx('browse')}</button></div>` +
    `<label for="format">${tx('outputFormat')}</label><select id="format">${formats}</select>` +
    `<label for="threads">${tx('threads')}</label>` +
    `<div class="hint">${tx('threadsHint', { max })} · ${tx('performance')}</div>` +
    `<input id="threads" type="number" min="1" max="${max}" value="${shown}">` +
    `<label for="preset">${tx('preset')}</label><select id="preset">${presets}</select>` +
    `<div id="customQualityWrap" style="display:none"><label for="customQuality">${tx('customQualityLabel')}</label>` +
    '<input id="customQuality" type="number" min="0" max="100"></div>' +
    '<div id="desc" class="hint"></div>' +
    `<button type="button" id="run">▶ ${tx('runConvert')}</button>` +
    '</div>' +
    '<progress id="bar" value="0" max="100"></progress>' +
    '<div id="log"></div>' +
    '</div>'
  );
}

/** @param {Preset} preset @param {number} quality */
function showPreset(preset, quality) {
  const desc = document.getElementById('desc');
  if (desc) desc.textContent = presetDescription(preset, quality);
  const wrap = document.getElementById('customQualityWrap');
  if (wrap) wrap.style.display = preset === 'custom' ? '' : 'none';
}

/** @param {string} text */
function debugOn(text) {
  try {
    return localStorage.getItem(text) === '1';
  } catch {
    return false;
  }
}

/**
 * Brings the bar and the log, which follow the form, into view beside the Run button: the form
 * is taller than a small window, and a run would otherwise go on below the fold.
 */
function showProgress() {
  const pane = document.getElementById('log');
  const bar = document.getElementById('bar');
  if (!pane || !bar) return;
  // The whole pane (bar, then log) is the target: its end brings the newest line into view.
  pane.scrollIntoView({ block: 'nearest' });
  bar.scrollIntoView({ block: 'nearest' });
}

/** The folder the user picked in the dialog, or null. */
async function pickFolder() {
  const picked = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false } });
  const first = Array.isArray(picked) ? picked[0] : picked;
  return first === undefined || first === null || first === '' ? null : String(first);
}

/**
 * Wires the drawn tab.
 * @param {(input: string) => string} namer  the default output folder of an input folder
 */
export async function bindConvertTab(namer) {
  const drop = document.getElementById('drop');
  if (!drop) return;
  installConvertDropHandling(namer);
  bindDropTarget(drop, namer);

  const preset = /** @type {HTMLSelectElement} */ (document.getElementById('preset'));
  const format = /** @type {HTMLSelectElement} */ (document.getElementById('format'));
  const custom = /** @type {HTMLInputElement} */ (field('customQuality'));
  const threads = /** @type {HTMLInputElement} */ (field('threads'));

  const settings = await loadSettingsRecord();
  const quality = Number(settings.quality ?? 85);
  const chosen = presetForQuality(quality);
  preset.value = chosen;
  format.value = typeof settings.format === 'string' && settings.format !== '' ? settings.format : 'auto';
  if (chosen === 'custom') custom.value = String(quality);
  showPreset(chosen, quality);

  preset.addEventListener('change', async () => {
    const current = await loadSettingsRecord();
    const p = /** @type {Preset} */ (preset.value);
    const q = p === 'custom' ? (clampedField(custom.value, 0, 100) ?? Number(current.quality)) : PRESET_QUALITY[p];
    await saveSettingsRecord({ ...current, quality: q });
    showPreset(p, q);
  });
  custom.addEventListener('change', async () => {
    if (preset.value !== 'custom') return;
    const current = await loadSettingsRecord();
    const q = clampedField(custom.value, 0, 100) ?? Number(current.quality);
    await saveSettingsRecord({ ...current, quality: q });
    showPreset('custom', q);
  });
  format.addEventListener('change', async () => {
    const current = await loadSettingsRecord();
    await saveSettingsRecord({ ...current, format: format.value });
  });
  threads.addEventListener('change', async () => {
    const current = await loadSettingsRecord();
    const maxValue = Number(threads.max);
    const hi = Number.isFinite(maxValue) && threads.max !== '' ? maxValue : 1;
    const n = clampedField(threads.value, 1, hi) ?? Number(current.threads);
    threads.value = String(n);
    await saveSettingsRecord({ ...current, threads: n });
  });

  document.getElementById('btnIn')?.addEventListener('click', async () => {
    const folder = await pickFolder();
    if (folder === null) return;
    /** @type {HTMLInputElement} */ (field('input')).value = folder;
    /** @type {HTMLInputElement} */ (field('output')).value = namer(folder);
  });
  document.getElementById('btnOut')?.addEventListener('click', async () => {
    const folder = await pickFolder();
    if (folder !== null) /** @type {HTMLInputElement} */ (field('output')).value = folder;
  });

  document.getElementById('run')?.addEventListener('click', async () => {
    const debug = debugOn('LUMORA_CONVERT_DEBUG') || debugOn('LUMORA_DEBUG');
    const before = await loadSettingsRecord();
    if (debug) console.warn('[convert][ui] before save_settings', format.value, before.format);
    try {
      await saveSettingsRecord({ ...before, format: format.value });
    } catch (err) {
      // The record is in force for this run even when the file could not be written: say so and go on.
      log(String(err));
    }
    if (debug) console.warn('[convert][ui] after save_settings', (await loadSettingsRecord()).format);
    log(t('logBatchStart'));
    showProgress();
    try {
      const result = /** @type {Record<string, number>} */ (
        await invoke('run_batch_v2', { input: field('input')?.value ?? '', output: field('output')?.value ?? '' })
      );
      log(t('logBatchResult', { success: result.success, failed: result.failed, skipped: result.skipped }));
    } catch {
      // The batch's own trace line "run_batch_v2 error=" has reached the log already.
    }
  });
}
