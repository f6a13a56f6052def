// The timeline's day groups as the page holds them, the flat list of their paths, the
// offsets the scrub rail places years by, and the markup drawn from them.
import { t } from '../../i18n/index.js';
import { escapeHtml, normalizePath, pathIdentityKey } from '../../common/index.js';
import { viewerSettings } from '../../app/viewer_prefs.js';
import { isPendingRemovalPath } from '../../app/image_store.js';

/** At most this many cells of a day go into the document. */
export const MAX_CELLS_PER_DAY = 40;

const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'webm', 'm4v']);
const BLANK_GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
const PLAY_ICON =
  '<svg class="timeline-video-play-icon" viewBox="0 0 12 12" aria-hidden="true">' +
  '<path fill="currentColor" d="M3 1.8v8.4a.6.6 0 0 0 .9.5l6.6-4.2a.6.6 0 0 0 0-1L3.9 1.3a.6.6 0 0 0-.9.5z"/></svg>';

/**
 * @typedef {{date: string, paths: string[], total: number}} DayGroup
 */

/** What the timeline currently shows. */
export const timeline = {
  /** @type {DayGroup[]} */
  groups: [],
  /** Every path of every group, in order (beyond the 40 shown per day too). @type {string[]} */
  flat: [],
  /** For each group the sum of the totals before it. @type {number[]} */
  offsets: [],
  overallTotal: 0,
};

/**
 * One received day group in the page's form, or null when it cannot be shown.
 * @param {unknown} raw
 * @returns {DayGroup | null}
 */
function normalizeGroup(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const rec = /** @type {Record<string, unknown>} */ (raw);
  const date = typeof rec.date === 'string' ? rec.date.trim() : '';
  if (!date) return null;
  const [year, month] = date.split('/');
  // Headers are cut by year and month: a date without both cannot be placed.
  if (!year || !month) return null;
  const paths = [];
  let heldBack = 0;
  if (Array.isArray(rec.paths)) {
    for (const p of rec.paths) {
      if (typeof p !== 'string') continue;
      const path = normalizePath(p);
      if (!path) continue;
      // Files deleted in the page whose move to the trash still waits are held back.
      if (isPendingRemovalPath(path)) heldBack += 1;
      else paths.push(path);
    }
  }
  const received = Number(rec.total);
  const total = Number.isFinite(received) ? Math.floor(received) - heldBack : paths.length;
  if (heldBack > 0 && total <= 0 && paths.length === 0) return null;
  return { date, paths, total: Math.max(total, paths.length) };
}

/**
 * The received answer of get_date_groups as the page's groups, in received order.
 * @param {unknown} raw
 * @returns {DayGroup[]}
 */
export function normalizeGroups(raw) {
  if (!Array.isArray(raw)) return [];
  const out = [];
  for (const entry of raw) {
    const group = normalizeGroup(entry);
    if (group) out.push(group);
  }
  return out;
}

/** Recomputes the flat list and the offsets from the groups. */
export function recomputeDerived() {
  const flat = [];
  const offsets = [];
  let sum = 0;
  for (const g of timeline.groups) {
    offsets.push(sum);
    sum += g.total;
    for (const p of g.paths) flat.push(p);
  }
  timeline.flat = flat;
  timeline.offsets = offsets;
  timeline.overallTotal = sum;
}

/** @param {DayGroup[]} groups */
export function setGroups(groups) {
  timeline.groups = groups;
  recomputeDerived();
}

/** @param {string} path */
export function isVideoPath(path) {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot >= 0 && VIDEO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/** The inline column template of every day grid. */
export function gridTemplate() {
  const columns = Number(viewerSettings.gridColumns);
  if (Number.isFinite(columns) && columns > 0) return `repeat(${Math.floor(columns)}, 1fr)`;
  const size = Number(viewerSettings.thumbnailSize);
  const min = Math.max(96, Number.isFinite(size) ? size : 180);
  return `repeat(auto-fill, minmax(${min}px, 1fr))`;
}

/**
 * @param {string} path
 * @param {string} date
 * @param {number} idx
 */
function cellHtml(path, date, idx) {
  const p = escapeHtml(path);
  const video = isVideoPath(path);
  const badge = video
    ? `<span class="timeline-video-corner-badge"><span class="timeline-video-play">${PLAY_ICON}</span>` +
      '<span class="timeline-video-dur"></span></span>'
    : '';
  return (
    `<div class="img-thumb-wrap" data-path="${p}" data-group-date="${escapeHtml(date)}" data-group-idx="${idx}"` +
    `${video ? ' data-video="1"' : ''}>` +
    `<img class="lazy-thumb" data-src="${p}" src="${BLANK_GIF}" alt="" decoding="async" draggable="false">` +
    `${badge}</div>`
  );
}

/** The day line's text of a group. @param {DayGroup} group */
export function dayHeaderText(group) {
  return t('dayGroupHeader', { d: group.date || '—', n: group.total });
}

/** The "+N" tile's text, or the empty text when every item is shown. @param {DayGroup} group */
export function moreTileText(group) {
  const shown = Math.min(group.paths.length, MAX_CELLS_PER_DAY);
  return group.total > shown ? `+${group.total - shown}` : '';
}

/** The inside of a day section: its day line and its grid. @param {DayGroup} group */
export function sectionInnerHtml(group) {
  const cells = group.paths.slice(0, MAX_CELLS_PER_DAY).map((p, i) => cellHtml(p, group.date, i));
  const more = moreTileText(group);
  if (more) cells.push(`<div class="timeline-more-tile" aria-hidden="true">${more}</div>`);
  return (
    `<div class="date-group">${escapeHtml(dayHeaderText(group))}</div>` +
    `<div class="img-grid" data-group-date="${escapeHtml(group.date)}" style="grid-template-columns:${gridTemplate()}">` +
    `${cells.join('')}</div>`
  );
}

/** @param {DayGroup} group */
export function sectionHtml(group) {
  return `<section class="timeline-day-anchor" data-date="${escapeHtml(group.date)}">${sectionInnerHtml(group)}</section>`;
}

/**
 * Walks the groups with the year and month headers each needs before it.
 * @param {DayGroup[]} groups
 * @param {(headersHtml: string, group: DayGroup) => void} visit
 */
export function walkWithHeaders(groups, visit) {
  let year = null;
  let month = null;
  for (const group of groups) {
    const [y, m] = group.date.split('/');
    let headers = '';
    if (y !== year) {
      headers += `<div class="year-header">${escapeHtml(t('yearHeader', { y }))}</div>`;
      year = y;
      month = null;
    }
    if (m !== month) {
      const n = Number(m);
      headers += `<div class="month-header">${escapeHtml(t('monthHeader', { m: Number.isFinite(n) ? n : m }))}</div>`;
      month = m;
    }
    visit(headers, group);
  }
}

/**
 * The markup of `groups[from]` up to `groups[to - 1]`, each with the year and month headers it
 * needs after `groups[from - 1]`: appended behind that group, it reads as one walk.
 * @param {DayGroup[]} groups
 * @param {number} from
 * @param {number} to
 */
export function groupsHtml(groups, from, to) {
  const start = Math.max(0, from - 1);
  const parts = [];
  let index = start;
  walkWithHeaders(groups.slice(start, to), (headers, group) => {
    if (index >= from) parts.push(headers, sectionHtml(group));
    index += 1;
  });
  return parts.join('');
}

/**
 * How many groups from `from` on hold at least `cells` drawn cells together (at least one
 * group, at most all that are left).
 * @param {DayGroup[]} groups
 * @param {number} from
 * @param {number} cells
 */
export function groupsHoldingCells(groups, from, cells) {
  let drawn = 0;
  let n = 0;
  while (from + n < groups.length && (n === 0 || drawn < cells)) {
    drawn += Math.min(groups[from + n].paths.length, MAX_CELLS_PER_DAY);
    n += 1;
  }
  return n;
}

/**
 * The `timeline-body` for the current groups, or for their first `count` when given.
 * @param {number} [count]
 */
export function bodyHtml(count = timeline.groups.length) {
  return `<div id="timeline-body">${groupsHtml(timeline.groups, 0, count)}</div>`;
}

/** Shown while there is nothing to show yet: the first scan runs or found nothing. */
export function scanningViewHtml() {
  return (
    `<div id="scan-banner"><div class="spinner"></div><span id="scan-msg">${escapeHtml(t('scanning'))}</span></div>` +
    '<div class="timeline-empty" style="text-align:center;padding:60px 20px;color:#888">' +
    '<div style="font-size:48px;margin-bottom:12px" aria-hidden="true">🔍</div>' +
    `<div style="font-size:15px">${escapeHtml(t('searchingImages'))}</div>` +
    `<div style="font-size:12px;margin-top:8px;color:#666">${escapeHtml(t('firstScanWait'))}</div></div>`
  );
}

/** @param {unknown} err */
export function errorViewHtml(err) {
  const message = err instanceof Error ? err.message : String(err);
  const stack = err instanceof Error && err.stack ? err.stack : '';
  return (
    '<div class="timeline-error" style="padding:24px;color:#e88">' +
    '<div style="font-size:16px;font-weight:600">Timeline could not be loaded.</div>' +
    '<div style="font-size:12px;margin-top:6px;color:#aaa">Open the WebView developer console (DevTools) for the stack trace.</div>' +
    `<pre style="white-space:pre-wrap;font-size:11px;margin-top:12px;color:#ccc">${escapeHtml(message)}\n${escapeHtml(stack)}</pre></div>`
  );
}

/** The identity keys of the cells a section shows, in order, as one text. @param {Element} section */
export function shownKeysOf(section) {
  const keys = [];
  for (const cell of section.querySelectorAll('.img-thumb-wrap[data-path]')) {
    keys.push(pathIdentityKey(cell.getAttribute('data-path')));
  }
  return keys.join('\0');
}

/** The identity keys a group's section should show, as one text. @param {DayGroup} group */
export function wantedKeysOf(group) {
  return group.paths
    .slice(0, MAX_CELLS_PER_DAY)
    .map((p) => pathIdentityKey(p))
    .join('\0');
}
