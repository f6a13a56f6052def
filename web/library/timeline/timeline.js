// The timeline tab: drawing the day groups, binding them, redrawing only the days that
// changed, putting back files an undo restored, and returning to where the viewer was opened.
import { invoke } from '../../shell/index.js';
import { appState } from '../../app/state.js';
import { getAllImages, imageListChangeCount } from '../../app/image_store.js';
import { pathIdentityKey } from '../../common/index.js';
import { deletePerfEnd, deletePerfStart } from '../../common/delete_perf.js';
import {
  applyThumbLayoutExperimentFlags,
  bindTimelineCells,
  completeTimelineScrollViewportPass,
  forceViewportThumbnailPromotion,
  markAppendedDaysFar,
  observeTimelineCell,
  primeTimelineViewportThumbnails,
  primeViewportThumbnailsIfNeeded,
  releaseCellsIn,
  setAfterPrimeHook,
} from '../../thumbs/timeline_cells.js';
import { applyModeForScreen, forgetSentMode, setGenerationMode, suppressBackfillResume } from '../../thumbs/generation.js';
import { gridThumbSize } from '../../thumbs/reply.js';
import { subscribeViewerSettings } from '../../app/viewer_prefs.js';
import {
  bodyHtml,
  dayHeaderText,
  errorViewHtml,
  groupsHoldingCells,
  groupsHtml,
  moreTileText,
  normalizeGroups,
  recomputeDerived,
  scanningViewHtml,
  sectionHtml,
  sectionInnerHtml,
  setGroups,
  shownKeysOf,
  timeline,
  walkWithHeaders,
  wantedKeysOf,
} from './groups.js';
import { rebuildCellIndex, lookupCell, indexAppendedCells } from './cell_index.js';
import {
  bindCellClicks,
  installContextMenuHooks,
  reconcileSelection,
  returnPoint,
  syncSelectedClasses,
  updateBulkBar,
} from './selection.js';
import { observeVideoCellsIn, fillDurationBadges, raiseProbeGeneration } from './video_durations.js';
import { buildTimelineScrubRail, placeTimelineScrubRail, removeTimelineScrubRail } from './scrub_rail.js';

const RESTORE_QUIET_MS = 12_000;

const onTimelineGrid = () => appState.tab === 'timeline' && appState.screen.type === 'nav';
const screenElement = () => document.getElementById('screen');

/** Raised by every refresh; an older refresh stops after its await. */
let refreshSeq = 0;

/**
 * A timeline drawn where none was (the page's first screen, the first one after the scan)
 * holds the days of about this many cells, enough for several screens; the other days follow
 * in idle time, so the first screen's thumbnails are not asked for behind thousands of cells
 * to parse, style and observe.
 */
const LEAD_CELLS = 240;
/** Cells appended per idle step after such a draw. */
const TAIL_STEP_CELLS = 320;
/** True when the markup last made holds only the leading days. */
let tailPending = false;
/**
 * The running append of the remaining days, or null. Every redraw drops it.
 * @type {{body: Element, screen: HTMLElement, idle: number} | null}
 */
let tail = null;

/**
 * @param {unknown} raw
 */
function takeGroups(raw) {
  setGroups(normalizeGroups(raw));
  reconcileSelection();
}

/**
 * A read of the day groups asked for ahead of the one redraw that is to take it, with the grid
 * size it was asked for and the count of the files' changes at that moment.
 * @typedef {{thumbSize: number, changes: number, reply: Promise<unknown>}} GroupsAhead
 */

/**
 * Asks for the day groups now, for the redraw that follows to take instead of asking itself:
 * after a scan or a hydration the page asks for the list and, right behind it, for the groups,
 * so the program builds them and their answer travels while the page takes the list in. Only
 * the refresh handed this read (`refreshTimeline` with `groupsAhead`) takes it; any other
 * redraw asks for its own, and so does that refresh when the files changed after the read was
 * asked for (a file deleted or gone meanwhile would come back with the older days).
 * @returns {GroupsAhead}
 */
export function readDateGroupsAhead() {
  const thumbSize = gridThumbSize();
  const changes = imageListChangeCount();
  const reply = invoke('get_date_groups', { query: { thumbSize } });
  reply.catch(() => {});
  return { thumbSize, changes, reply };
}

/**
 * The day groups: the answer of `ahead` when it was asked for the grid size of now and the
 * files have not changed since, else a read of their own.
 * @param {string} logLine
 * @param {GroupsAhead | null} [ahead]
 * @returns {Promise<unknown>}
 */
async function readDateGroups(logLine, ahead = null) {
  try {
    const thumbSize = gridThumbSize();
    const current = () => ahead !== null && ahead.changes === imageListChangeCount();
    if (ahead && ahead.thumbSize === thumbSize && current()) {
      const value = await ahead.reply;
      if (current()) return value;
    }
    return await invoke('get_date_groups', { query: { thumbSize } });
  } catch (err) {
    console.error(logLine, err);
    return [];
  }
}

/**
 * The tab's markup: the day groups, the scanning view or the error view. Never rejects.
 * @param {GroupsAhead | null} [groupsAhead] a read of the groups asked for ahead for this drawing
 */
export async function renderTimeline(groupsAhead = null) {
  try {
    setGenerationMode('paused');
    const raw = await readDateGroups('[timeline] get_date_groups invoke failed:', groupsAhead);
    forgetSentMode();
    applyModeForScreen();
    takeGroups(raw);
    dropTail();
    if (timeline.groups.length === 0) return scanningViewHtml();
    if (document.getElementById('timeline-body')) return bodyHtml();
    const count = groupsHoldingCells(timeline.groups, 0, LEAD_CELLS);
    tailPending = count < timeline.groups.length;
    return bodyHtml(count);
  } catch (err) {
    console.error('[timeline] renderTimeline failed:', err);
    forgetSentMode();
    applyModeForScreen();
    return errorViewHtml(err);
  }
}

/**
 * Binds the markup now in `#screen`: cells, observers, scroll handling, menu, rail. With
 * keepObservers the viewport observers go on watching the cells they watch (the caller has
 * bound the cells it drew).
 * @param {{suppressBackfillResume?: boolean, skipViewportPrime?: boolean, keepObservers?: boolean}} [options]
 */
export function bindTimeline(options = {}) {
  const screenEl = screenElement();
  if (!screenEl) return;
  if (options.suppressBackfillResume) suppressBackfillResume(RESTORE_QUIET_MS);
  applyThumbLayoutExperimentFlags();
  bindTimelineCells(screenEl, { keepObservers: options.keepObservers === true });
  bindCellClicks(screenEl);
  installContextMenuHooks();
  rebuildCellIndex();
  syncSelectedClasses();
  updateBulkBar();
  fillDurationBadges(screenEl);
  buildTimelineScrubRail(screenEl);
  if (!options.skipViewportPrime) {
    primeTimelineViewportThumbnails();
    completeTimelineScrollViewportPass().catch((err) =>
      console.error('[timeline] completeTimelineScrollViewportPass failed:', err),
    );
  }
  if (tailPending) {
    tailPending = false;
    appendRemainingDays(screenEl);
  }
}

function dropTail() {
  tailPending = false;
  if (!tail) return;
  if (typeof cancelIdleCallback === 'function') cancelIdleCallback(tail.idle);
  else clearTimeout(tail.idle);
  tail = null;
}

/** @param {() => void} fn @returns {number} */
const whenIdle = (fn) =>
  typeof requestIdleCallback === 'function' ? requestIdleCallback(fn, { timeout: 400 }) : setTimeout(fn, 0);

/**
 * Appends the next few hundred cells' days behind the last drawn one, bound as they come in;
 * null when nothing was left, else the sections added. The days come from the current groups,
 * so files removed meanwhile never come back.
 * @param {Element} body
 * @param {number} cells
 * @returns {Element[] | null}
 */
function appendNextDays(body, cells) {
  let last = body.lastElementChild;
  while (last && !last.classList.contains('timeline-day-anchor')) last = last.previousElementSibling;
  const lastDate = last?.getAttribute('data-date') ?? null;
  const groups = timeline.groups;
  let from = lastDate === null ? 0 : groups.findIndex((g) => g.date === lastDate) + 1;
  // The last drawn day left the groups (its files were removed): go on after its date.
  if (from === 0 && lastDate !== null) from = groups.findIndex((g) => g.date < lastDate);
  if (from < 0 || from >= groups.length) return null;
  const to = from + groupsHoldingCells(groups, from, cells);
  const added = elementsOf(groupsHtml(groups, from, to));
  const sections = [...added.querySelectorAll('section.timeline-day-anchor')];
  markAppendedDaysFar(sections);
  body.append(added);
  for (const section of sections) {
    bindCellClicks(section);
    for (const img of section.querySelectorAll('img.lazy-thumb')) observeTimelineCell(img);
    observeVideoCellsIn(section);
  }
  return sections;
}

/** The tail is drawn: the index, the selection marks and the rail take the whole grid. */
function tailDone(screenEl) {
  rebuildCellIndex();
  syncSelectedClasses();
  buildTimelineScrubRail(screenEl);
  placeTimelineScrubRail();
}

/**
 * Appends the days a lead draw left out, one step per idle period, until all are drawn or the
 * timeline is redrawn or left.
 * @param {HTMLElement} screenEl
 */
function appendRemainingDays(screenEl) {
  const body = document.getElementById('timeline-body');
  if (!body) return;
  const run = { body, screen: screenEl, idle: 0 };
  const step = () => {
    if (tail !== run) return;
    if (!body.isConnected || !onTimelineGrid()) {
      tail = null;
      return;
    }
    const added = appendNextDays(body, TAIL_STEP_CELLS);
    if (added) {
      // Only the new days' cells join the index: a rebuild would read every drawn cell again
      // at each step, the whole grid's worth many times over at 100,000 photos.
      for (const section of added) indexAppendedCells(section);
      run.idle = whenIdle(step);
      return;
    }
    tail = null;
    tailDone(screenEl);
  };
  tail = run;
  run.idle = whenIdle(step);
}

/** Draws whatever a lead draw still left out, now: for callers that need the whole grid. */
export function finishTimelineDays() {
  const run = tail;
  if (!run) return;
  dropTail();
  if (!run.body.isConnected) return;
  while (appendNextDays(run.body, Infinity));
  tailDone(run.screen);
}

function placeRailNowAndNextFrame() {
  placeTimelineScrubRail();
  requestAnimationFrame(() => placeTimelineScrubRail());
}

/** @param {HTMLElement} screenEl @param {string} html */
function replaceScreenContent(screenEl, html) {
  releaseCellsIn(screenEl);
  screenEl.innerHTML = html;
}

function bindAfterError() {
  try {
    bindTimeline();
  } catch (err) {
    console.error('[timeline] bindTimeline after error failed:', err);
  }
}

/**
 * @param {number} seq
 * @param {GroupsAhead | null} [groupsAhead]
 */
async function fullRefresh(seq, groupsAhead = null) {
  raiseProbeGeneration();
  try {
    const html = await renderTimeline(groupsAhead);
    // Overtaken by a newer refresh, or the user left the tab while the groups were read: the
    // screen now belongs to someone else.
    if (seq !== refreshSeq || !onTimelineGrid()) return;
    const screenEl = screenElement();
    if (!screenEl) return;
    replaceScreenContent(screenEl, html);
    bindTimeline();
    placeRailNowAndNextFrame();
  } catch (err) {
    console.error('[timeline] refreshTimeline failed:', err);
    const screenEl = screenElement();
    if (screenEl) screenEl.innerHTML = errorViewHtml(err);
    bindAfterError();
  }
}

/** The element of one markup text. @param {string} html */
function elementsOf(html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  return tpl.content;
}

/**
 * A kept section whose cells are the wanted ones still gets its day count and "+N" tile
 * from the new group, so those never lag behind the list.
 * @param {Element} section
 * @param {import('./groups.js').DayGroup} group
 */
function refreshSectionCounts(section, group) {
  const header = section.querySelector(':scope > .date-group');
  const text = dayHeaderText(group);
  if (header && header.textContent !== text) header.textContent = text;
  const grid = section.querySelector(':scope > .img-grid');
  const more = moreTileText(group);
  let tile = grid?.querySelector(':scope > .timeline-more-tile') ?? null;
  if (!more) {
    tile?.remove();
    return;
  }
  if (!tile && grid) {
    tile = document.createElement('div');
    tile.className = 'timeline-more-tile';
    tile.setAttribute('aria-hidden', 'true');
    grid.appendChild(tile);
  }
  if (tile && tile.textContent !== more) tile.textContent = more;
}

/**
 * Redraws a section's inside when its cells are not the group's first 40; true when it did.
 * A cell whose file is still among them is moved into the new grid as it is, with the
 * thumbnail it shows (and its bindings); only the cells of files that left are released.
 * @param {Element} section
 * @param {import('./groups.js').DayGroup} group
 */
function redrawSectionIfChanged(section, group) {
  if (shownKeysOf(section) === wantedKeysOf(group)) {
    refreshSectionCounts(section, group);
    return false;
  }
  /** @type {Map<string, HTMLElement>} */
  const shown = new Map();
  for (const wrap of section.querySelectorAll('.img-thumb-wrap[data-path]')) {
    const path = wrap.getAttribute('data-path') ?? '';
    if (!shown.has(path)) shown.set(path, /** @type {HTMLElement} */ (wrap));
  }
  const inner = elementsOf(sectionInnerHtml(group));
  for (const wrap of [...inner.querySelectorAll('.img-thumb-wrap[data-path]')]) {
    const path = wrap.getAttribute('data-path') ?? '';
    const kept = shown.get(path);
    if (!kept) continue;
    shown.delete(path);
    kept.dataset.groupDate = wrap.getAttribute('data-group-date') ?? '';
    kept.dataset.groupIdx = wrap.getAttribute('data-group-idx') ?? '';
    wrap.replaceWith(kept);
  }
  for (const gone of shown.values()) releaseCellsIn(gone);
  section.replaceChildren(inner);
  return true;
}

/**
 * True when `body` already holds exactly what `groups` would draw: the same year and month
 * headers, and the same days in the same order, each with the cells it should show.
 * @param {Element} body
 * @param {import('./groups.js').DayGroup[]} groups
 */
function bodyShowsGroups(body, groups) {
  const children = body.children;
  let i = 0;
  let same = true;
  walkWithHeaders(groups, (headers, group) => {
    if (!same) return;
    let shownHeaders = '';
    while (i < children.length && !children[i].classList.contains('timeline-day-anchor')) {
      shownHeaders += children[i].outerHTML;
      i += 1;
    }
    const section = children[i];
    i += 1;
    same =
      shownHeaders === headers &&
      section !== undefined &&
      section.getAttribute('data-date') === group.date &&
      shownKeysOf(section) === wantedKeysOf(group);
  });
  return same && i === children.length;
}

/**
 * @param {number} seq
 * @param {{suppressBackfillResume?: boolean, groupsAhead?: GroupsAhead | null}} options
 */
async function refreshKeepingThumbnails(seq, options) {
  if (!screenElement()) return;
  const suppress = options.suppressBackfillResume === true;
  if (suppress) suppressBackfillResume(RESTORE_QUIET_MS);
  else setGenerationMode('paused');
  const raw = await readDateGroups('[timeline] refreshTimelineDiff get_date_groups failed:', options.groupsAhead);
  if (!suppress) {
    forgetSentMode();
    applyModeForScreen();
  }
  if (seq !== refreshSeq) return;
  const body = document.getElementById('timeline-body');
  const screenNow = screenElement();
  if (!body || !screenNow) {
    await fullRefresh(seq);
    return;
  }
  const groups = normalizeGroups(raw);
  if (groups.length === 0) {
    takeGroups([]);
    replaceScreenContent(screenNow, scanningViewHtml());
    bindTimeline();
    return;
  }

  // While the first render's remaining days are still being appended, the days drawn so far
  // are compared; the appending goes on from the new groups.
  const sections = body.querySelectorAll(':scope > .timeline-day-anchor');
  const drawn = tail ? Math.min(sections.length, groups.length) : groups.length;
  if (bodyShowsGroups(body, groups.slice(0, drawn))) {
    // The usual case after a scan or a hydration that found the files already shown: the
    // cells stay bound as they are, only the day counts and "+N" tiles follow the list.
    setGroups(groups);
    reconcileSelection();
    for (let i = 0; i < drawn; i += 1) refreshSectionCounts(sections[i], timeline.groups[i]);
    syncSelectedClasses();
    updateBulkBar();
    buildTimelineScrubRail(screenNow);
    if (suppress) forceViewportThumbnailPromotion('refresh-diff-suppress-backfill');
    else primeViewportThumbnailsIfNeeded();
    placeTimelineScrubRail();
    return;
  }

  // The diff below draws every missing day itself, in place: only the days that changed are
  // drawn and bound anew, so a change of a few files costs the page a few days' work at any size
  // of library, and the cells kept stay bound to the viewport observers as they are.
  dropTail();
  const wanted = new Set(groups.map((g) => g.date));
  /** @type {Map<string, Element>} */
  const kept = new Map();
  /** The year and month headers drawn now, by kind and text, to be taken again where they stay. @type {Map<string, Element[]>} */
  const headersShown = new Map();
  /** @param {Element} header */
  const headerKey = (header) => `${header.className}\n${header.textContent}`;
  for (const child of [...body.children]) {
    if (!child.classList.contains('timeline-day-anchor')) {
      const list = headersShown.get(headerKey(child));
      if (list) list.push(child);
      else headersShown.set(headerKey(child), [child]);
      continue;
    }
    const date = child.getAttribute('data-date') ?? '';
    if (!wanted.has(date) || kept.has(date)) {
      releaseCellsIn(child);
      child.remove();
    } else {
      kept.set(date, child);
    }
  }
  setGroups(groups);
  reconcileSelection();

  /** The grid's children in their order from now on. @type {Element[]} */
  const order = [];
  /** Days drawn anew, to be bound. @type {Element[]} */
  const drawnNow = [];
  walkWithHeaders(timeline.groups, (headers, group) => {
    if (headers) {
      for (const header of [...elementsOf(headers).children]) {
        order.push(headersShown.get(headerKey(header))?.shift() ?? header);
      }
    }
    const section = kept.get(group.date);
    if (section) {
      if (redrawSectionIfChanged(section, group)) drawnNow.push(section);
      order.push(section);
    } else {
      const added = /** @type {Element} */ (elementsOf(sectionHtml(group)).firstElementChild);
      drawnNow.push(added);
      order.push(added);
    }
  });
  for (const unused of headersShown.values()) for (const header of unused) header.remove();
  // The offset is taken after the read: the user may have scrolled while it ran, and the
  // position at the moment of the change is the one to keep.
  const scrollTop = screenNow.scrollTop;
  let cursor = body.firstElementChild;
  for (const el of order) {
    if (el === cursor) cursor = cursor.nextElementSibling;
    else body.insertBefore(el, cursor);
  }
  while (cursor) {
    const next = cursor.nextElementSibling;
    cursor.remove();
    cursor = next;
  }
  screenNow.scrollTop = scrollTop;
  for (const section of drawnNow) {
    for (const img of section.querySelectorAll('img.lazy-thumb')) observeTimelineCell(img);
  }
  bindTimeline({ skipViewportPrime: true, keepObservers: true });
  if (suppress) forceViewportThumbnailPromotion('refresh-diff-suppress-backfill');
  else primeViewportThumbnailsIfNeeded();
  placeTimelineScrubRail();
}

/**
 * Redraws the tab: in place, keeping loaded thumbnails, with preserveThumbnails and an
 * existing `timeline-body`; in full otherwise. Resolves when done; failures show in `#screen`.
 * With `groupsAhead` it takes that read of the day groups (`readDateGroupsAhead`).
 * @param {{preserveThumbnails?: boolean, suppressBackfillResume?: boolean, groupsAhead?: GroupsAhead | null}} [options]
 */
export async function refreshTimeline(options = {}) {
  const seq = ++refreshSeq;
  deletePerfStart('refreshTimeline');
  try {
    if (options.preserveThumbnails && document.getElementById('timeline-body')) {
      try {
        await refreshKeepingThumbnails(seq, options);
      } catch (err) {
        console.error('[timeline] refreshTimeline failed:', err);
        const screenEl = screenElement();
        if (screenEl) screenEl.innerHTML = errorViewHtml(err);
        bindAfterError();
      }
    } else {
      await fullRefresh(seq, options.groupsAhead ?? null);
    }
  } finally {
    deletePerfEnd('refreshTimeline');
  }
}

/** The calendar day of a sort time (seconds) in the machine's zone, as the groups write it. @param {number} secs */
function localDayText(secs) {
  const d = new Date(secs * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const two = (v) => String(v).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}/${two(d.getMonth() + 1)}/${two(d.getDate())}`;
}

/** @param {{timeline_sort_ts?: number, modified?: number}} entry */
function sortSecondsOf(entry) {
  const ts = Number(entry.timeline_sort_ts);
  if (Number.isFinite(ts) && ts > 0) return ts;
  const m = Number(entry.modified);
  return Number.isFinite(m) ? m : 0;
}

/**
 * Puts files an undo brought back into their days: only the days they join are redrawn; a
 * day not in the document yet redraws the tab, keeping loaded thumbnails.
 * @param {string[]} paths
 */
export function restoreTimelineThumbsAfterUndo(paths) {
  suppressBackfillResume(RESTORE_QUIET_MS);
  if (!Array.isArray(paths) || paths.length === 0) return;
  /** @type {Map<string, {timeline_sort_ts?: number, modified?: number, path: string}>} */
  const entries = new Map();
  for (const entry of getAllImages()) {
    if (entry && typeof entry === 'object') entries.set(pathIdentityKey(entry.path), entry);
  }
  const sortTimeOf = (p) => {
    const e = entries.get(pathIdentityKey(p));
    return e ? sortSecondsOf(e) : 0;
  };
  let needFull = false;
  /** @type {Set<string>} */
  const touchedDays = new Set();
  for (const path of paths) {
    if (typeof path !== 'string' || !path.trim()) continue;
    if (lookupCell(path)) continue;
    const entry = entries.get(pathIdentityKey(path));
    if (!entry) {
      needFull = true;
      continue;
    }
    const day = localDayText(sortSecondsOf(entry));
    if (!day) {
      needFull = true;
      continue;
    }
    let group = timeline.groups.find((g) => g.date === day);
    if (!group) {
      group = { date: day, paths: [], total: 0 };
      timeline.groups.push(group);
      timeline.groups.sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
    }
    const key = pathIdentityKey(path);
    if (!group.paths.some((p) => pathIdentityKey(p) === key)) group.paths.push(entry.path);
    group.paths.sort((a, b) => sortTimeOf(b) - sortTimeOf(a));
    group.total = Math.max(group.total, group.paths.length);
    touchedDays.add(day);
  }
  recomputeDerived();

  const body = document.getElementById('timeline-body');
  /** @type {Element[]} */
  const redrawn = [];
  for (const day of touchedDays) {
    const section = body ? [...body.querySelectorAll(':scope > .timeline-day-anchor')].find((s) => s.getAttribute('data-date') === day) : undefined;
    if (!section) {
      needFull = true;
      continue;
    }
    const group = timeline.groups.find((g) => g.date === day);
    if (group && redrawSectionIfChanged(section, group)) redrawn.push(section);
  }
  if (needFull) {
    void refreshTimeline({ preserveThumbnails: true, suppressBackfillResume: true });
    return;
  }
  for (const section of redrawn) {
    bindCellClicks(section);
    for (const img of section.querySelectorAll('img.lazy-thumb')) observeTimelineCell(img);
    observeVideoCellsIn(section);
  }
  rebuildCellIndex();
  syncSelectedClasses();
  forceViewportThumbnailPromotion('undo-restore');
}

/**
 * The timeline's content is not on show (another tab or screen is drawn): its rail goes,
 * and its bulk bar hides until the grid is bound again.
 */
export function teardownTimelineScrubRail() {
  removeTimelineScrubRail();
  updateBulkBar();
}

/** Back from the viewer: the saved scroll offset, then the opened cell brought into view. */
export function restoreScrollPosition() {
  const screenEl = screenElement();
  if (!screenEl) return;
  finishTimelineDays();
  screenEl.scrollTop = returnPoint.scrollTop;
  const path = returnPoint.path;
  requestAnimationFrame(() => {
    if (!path) return;
    lookupCell(path)?.scrollIntoView({ block: 'nearest' });
  });
}

// A change of the preferences (size, columns) redraws the grid in full.
subscribeViewerSettings(() => {
  if (onTimelineGrid() && screenElement()) void refreshTimeline();
});

// After the cells' priming pass the rail follows the (maybe changed) layout.
setAfterPrimeHook(() => placeTimelineScrubRail());

