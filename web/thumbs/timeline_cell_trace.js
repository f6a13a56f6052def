// Diagnostics of the timeline cells: the storage switches, the per-path cell trace and the
// state-change log. Everything here only records and prints; nothing decides a load.
import { pathIdentityKey } from '../common/paths.js';

/** @param {string} key */
function storageValue(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The browser-storage switch `key` holds "1". */
export function switchOn(key) {
  return storageValue(key) === '1';
}

/** The trimmed text of a storage key, or the empty text. */
export function switchText(key) {
  return String(storageValue(key) ?? '').trim();
}

// Read once when the page loads: tooltips and state-change logging of every cell.
const thumbDebugAtLoad = switchOn('lumora_thumb_debug');

/** `lumora_thumb_debug` as it stood when the page loaded. */
export function isThumbDebug() {
  return thumbDebugAtLoad;
}

/**
 * Writes the cell's new state into `data-thumb-state`, logging the change as
 * "[thumbState change]" while the debug or the trace switch is on.
 * @param {HTMLImageElement} img
 * @param {'' | 'loading' | 'ready' | 'error'} next
 * @param {string} why
 */
export function setThumbState(img, next, why) {
  const prev = img.dataset.thumbState ?? '';
  if (next === '') delete img.dataset.thumbState;
  else img.dataset.thumbState = next;
  if (prev !== next && (thumbDebugAtLoad || switchOn('lumora_thumb_trace'))) {
    console.log('[thumbState change]', { path: img.dataset.src ?? '', from: prev, to: next, why });
  }
}

/**
 * @typedef {object} CellRecord
 * @property {number} requested
 * @property {number} generated
 * @property {number} decoded
 * @property {number} committed
 * @property {number} discarded
 * @property {string} lastToken
 * @property {string} lastReason
 * @property {string} lastPhase
 */

const PHASES = /** @type {const} */ (['requested', 'generated', 'decoded', 'committed', 'discarded']);

/** Identity key → record. @type {Map<string, CellRecord>} */
const records = new Map();
const totals = { requested: 0, generated: 0, decoded: 0, committed: 0, discarded: 0 };

/**
 * Records one step of a cell load. `phase` is one of requested, generated, decoded,
 * committed or discarded; `reason` says why an answer was discarded ("gen:path-mismatch", ...).
 * @param {string} path
 * @param {typeof PHASES[number]} phase
 * @param {string | number} token
 * @param {string} [reason]
 */
export function traceCell(path, phase, token, reason = '') {
  const only = switchText('lumora_thumb_cell_trace_path');
  const key = pathIdentityKey(path);
  if (only && pathIdentityKey(only) !== key) return;
  let rec = records.get(key);
  if (!rec) {
    rec = { requested: 0, generated: 0, decoded: 0, committed: 0, discarded: 0, lastToken: '', lastReason: '', lastPhase: '' };
    records.set(key, rec);
  }
  rec[phase] += 1;
  totals[phase] += 1;
  rec.lastToken = String(token);
  rec.lastPhase = phase;
  if (reason) rec.lastReason = reason;
  if (switchOn('lumora_thumb_cell_trace')) {
    console.log('[thumb-cell]', { path, phase, token: String(token), reason, ...rec });
  }
}

/** The timeline's cell images in the document. */
function timelineImages() {
  return document.querySelectorAll('#timeline-body img.lazy-thumb');
}

/** Page-wide totals, cells tracked and cells in "loading" (stuck: without a load in flight). */
export function cellTraceStats() {
  let loading = 0;
  let stuckLoading = 0;
  for (const img of timelineImages()) {
    if (img.dataset.thumbState !== 'loading') continue;
    loading += 1;
    if (!img.parentElement?.classList.contains('thumb-loading')) stuckLoading += 1;
  }
  return { ...totals, tracked: records.size, loading, stuckLoading };
}

/** The record of one path (a copy), or null. @param {string} path */
export function dumpCellTrace(path) {
  const rec = records.get(pathIdentityKey(path));
  return rec ? { ...rec } : null;
}

/**
 * Puts `__thumbCellTrace` {dump, stats} and `__thumbVpTrace` {dumpVisibleLoading} on the
 * window, once.
 * @param {() => object[]} visibleRows  the visible cells with their flags
 */
export function installTraceObjects(visibleRows) {
  const w = /** @type {any} */ (globalThis.window);
  if (!w || w.__thumbCellTrace) return;
  w.__thumbCellTrace = Object.freeze({ dump: dumpCellTrace, stats: cellTraceStats });
  w.__thumbVpTrace = Object.freeze({
    dumpVisibleLoading() {
      const rows = visibleRows();
      console.table(rows);
      return rows;
    },
  });
}

/**
 * Logs the viewport statistics as "[thumb-vp]" while `lumora_thumb_vp_trace` is on; with
 * `lumora_thumb_vp_trace_path` set, only while that path has a cell, whose flags are added.
 * @param {string} reason
 * @param {object} stats
 */
export function logViewportStats(reason, stats) {
  if (!switchOn('lumora_thumb_vp_trace')) return;
  const only = switchText('lumora_thumb_vp_trace_path');
  if (!only) {
    console.log('[thumb-vp]', reason, stats);
    return;
  }
  const key = pathIdentityKey(only);
  const img = [...timelineImages()].find((el) => pathIdentityKey(el.dataset.src) === key);
  if (!img) return;
  const cell = { path: only, state: img.dataset.thumbState ?? '', core: img.dataset.thumbVpCore ?? '', near: img.dataset.thumbVpNear ?? '' };
  console.log('[thumb-vp]', reason, stats, cell);
}
