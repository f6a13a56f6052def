// The scrub rail: a scroll bar of its own at the right edge, with a year mark per year and
// a popup naming the month the thumb points at. While the pointer drives it, only the
// visible cells load, and only once the pointer rests (the cells module keeps those flags).
// Which marks show and where is ./scrub_marks.js; what a thumb position points at (every year,
// the smallest too, at some position) is ./scrub_map.js.
import {
  beginTimelineScrub,
  completeTimelineScrollViewportPass,
  endTimelineScrub,
  forceViewportThumbnailPromotion,
  isTimelineScrubbing,
  restartScrubSettleTimer,
} from '../../thumbs/timeline_cells.js';
import {
  applyModeForScreen,
  isBackfillResumeSuppressed,
  pauseBackfillForScroll,
  scheduleBackfillAfterScroll,
} from '../../thumbs/generation.js';
import { gridThumbSize } from '../../thumbs/reply.js';
import { timeline } from './groups.js';
import { keepsMark, keptMarksCrowd, layoutYearMarks, railYears } from './scrub_marks.js';
import {
  buildScrubMap,
  dateAtPlace,
  fractionAtPlace,
  placeAtFraction,
  placeForScroll,
  scrollForPlace,
} from './scrub_map.js';

const MIN_THUMB_PX = 44;
const MAX_THUMB_SHARE = 0.92;
const POPUP_GAP_PX = 8;
const POPUP_EDGE_PX = 14;
const DRAG_MARK_MS = 50;
const RAIL_BOTTOM_PX = 64;
/** The least room between two year marks shown. */
const YEAR_GAP_PX = 2;

/**
 * @typedef {object} Rail
 * @property {HTMLElement} screen
 * @property {HTMLElement} rail
 * @property {HTMLElement} thumb
 * @property {HTMLElement} hit
 * @property {HTMLElement} popup
 * @property {HTMLButtonElement[]} marks  one per year, in the order of `years`
 * @property {import('./scrub_marks.js').RailYear[]} years  the years when the rail was built
 * @property {number} total  the photos of all years then
 * @property {import('./scrub_map.js').ScrubMap | null} map  null until read, and again after the rail is placed
 * @property {string} mapKey  the content, scroll and travel the map was read for
 * @property {AbortController} abort
 * @property {ResizeObserver | null} resize
 * @property {boolean} captured
 * @property {boolean} dragMark
 * @property {number} thumbFrame
 * @property {number} popupFrame
 * @property {number} pendingPopupTop     thumb centre the next popup update shows
 * @property {number} pendingPopupPlace  place in the content the next popup update names
 * @property {boolean} popupWanted  shown unless hidden since the last update asked for it
 */

/** @type {Rail | null} */
let current = null;

/** @param {string} cls @param {string} [tag] */
function el(cls, tag = 'div') {
  const node = document.createElement(tag);
  node.className = cls;
  return node;
}

/** Removes the rail, its popup and their listeners. */
export function removeTimelineScrubRail() {
  const r = current;
  current = null;
  if (r) {
    r.abort.abort();
    r.resize?.disconnect();
    cancelAnimationFrame(r.thumbFrame);
    cancelAnimationFrame(r.popupFrame);
  }
  document.getElementById('timeline-scrub-rail')?.remove();
  document.getElementById('timeline-scrub-popup')?.remove();
  document.getElementById('screen')?.classList.remove('timeline-scrub-content-pad');
}

/** The header's bottom edge, else the stylesheet's header height, else 32 px. */
function headerBottom() {
  const header = document.getElementById('app-top-bar');
  if (header) {
    const bottom = header.getBoundingClientRect().bottom;
    if (Number.isFinite(bottom) && bottom > 0) return bottom;
  }
  const app = document.getElementById('app') ?? document.documentElement;
  const fromVar = parseFloat(getComputedStyle(app).getPropertyValue('--app-header-h'));
  return Number.isFinite(fromVar) && fromVar > 0 ? fromVar : 32;
}

/**
 * How far the rail's foot stays above the window's bottom: the stylesheet's 64 px, or more
 * where the bottom navigation is taller (its labels under the icons make it so).
 */
function railBottom() {
  const nav = document.getElementById('bottomNav');
  const top = nav ? nav.getBoundingClientRect().top : NaN;
  const above = Number.isFinite(top) && top > 0 ? window.innerHeight - top : 0;
  return Math.max(RAIL_BOTTOM_PX, Math.ceil(above));
}

/**
 * Shows and places the year marks (see ./scrub_marks.js). The marks are measured together: one
 * mark's height does not depend on the others, and the page is laid out once instead of per mark.
 * @param {Rail} r
 */
function placeYearMarks(r) {
  for (const button of r.marks) button.hidden = false;
  r.rail.classList.remove('timeline-scrub-rail--dense');
  const railH = r.rail.getBoundingClientRect().height;
  const kept = r.years.filter((y) => keepsMark(y.count, r.total)).length;
  let markH = r.marks[0]?.getBoundingClientRect().height ?? 0;
  if (keptMarksCrowd(kept, railH, markH, YEAR_GAP_PX)) {
    // Too many years of their own for the rail at the marks' size: the smaller marks first.
    r.rail.classList.add('timeline-scrub-rail--dense');
    markH = r.marks[0]?.getBoundingClientRect().height ?? markH;
  }
  const layout = layoutYearMarks(r.years, r.total, railH, markH, YEAR_GAP_PX);
  layout.forEach(({ shown, centre }, i) => {
    const button = r.marks[i];
    button.hidden = !shown;
    if (shown) button.style.top = railH > 0 ? `${(centre / railH) * 100}%` : '0%';
  });
}

/** Puts the rail's top beside the first row of cells, never above the header, and its foot above the navigation. */
export function placeTimelineScrubRail() {
  const r = current;
  if (!r || !r.rail.isConnected) return;
  const first = r.screen.querySelector('#timeline-body .img-thumb-wrap') ?? r.screen.querySelector('#timeline-body .img-grid');
  let top = headerBottom();
  if (first) top = Math.max(top, first.getBoundingClientRect().top + r.screen.scrollTop);
  r.rail.style.top = `${Math.round(top)}px`;
  r.rail.style.bottom = `${railBottom()}px`;
  placeYearMarks(r);
  r.map = null;
  moveThumbToScroll(r);
}

/** @param {Rail} r */
function geometry(r) {
  const railH = r.rail.getBoundingClientRect().height;
  const visible = r.screen.clientHeight;
  const content = r.screen.scrollHeight;
  const share = content > 0 ? Math.min(1, visible / content) : 1;
  const thumbH = Math.min(Math.max(MIN_THUMB_PX, railH * share), railH * MAX_THUMB_SHARE);
  const travel = Math.max(0, railH - thumbH);
  const maxScroll = Math.max(0, content - visible);
  return { railH, thumbH, travel, maxScroll, content, map: scrubMap(r, content, maxScroll, travel) };
}

/**
 * The map of thumb positions to places in the content (./scrub_map.js), read from the day
 * sections again only when the content, the visible height or the travel changed.
 * @param {Rail} r @param {number} content @param {number} maxScroll @param {number} travel
 */
function scrubMap(r, content, maxScroll, travel) {
  const key = `${content}/${maxScroll}/${travel}`;
  if (r.map && r.mapKey === key) return r.map;
  const sections = r.screen.querySelectorAll('#timeline-body > .timeline-day-anchor');
  const base = r.screen.getBoundingClientRect().top - r.screen.scrollTop;
  const tops = [];
  const dates = [];
  for (const section of sections) {
    tops.push(section.getBoundingClientRect().top - base);
    dates.push(section.getAttribute('data-date') ?? '');
  }
  r.map = buildScrubMap({ tops, dates, content, maxScroll, travel });
  r.mapKey = key;
  return r.map;
}

/** @param {Rail} r */
function moveThumbToScroll(r) {
  const { thumbH, travel, map } = geometry(r);
  r.thumb.style.height = `${thumbH}px`;
  r.thumb.style.top = `${travel * fractionAtPlace(map, placeForScroll(map, r.screen.scrollTop))}px`;
}

/**
 * Where a pointer at `clientY` puts the thumb, the place in the content it points at and the
 * scroll that shows it. @param {Rail} r @param {number} clientY
 */
function pointerTarget(r, clientY) {
  const { railH, thumbH, travel, map } = geometry(r);
  const railTop = r.rail.getBoundingClientRect().top;
  const dist = Math.min(Math.max(clientY - railTop, 0), railH);
  const thumbTop = Math.min(Math.max(dist - thumbH / 2, 0), travel);
  const place = placeAtFraction(map, travel > 0 ? thumbTop / travel : 0);
  return { thumbTop, thumbH, place, scroll: scrollForPlace(map, place) };
}

/** The year and month of the last day section at or above `place` + 1 px. @param {Rail} r @param {number} place */
function monthAt(r, place) {
  const { map } = geometry(r);
  const [y, m] = dateAtPlace(map, place).split('/');
  if (!y || !m) return '';
  return `${y}年${Number(m)}月`;
}

/** Shows the popup at the thumb's centre, once per frame. @param {Rail} r @param {number} place @param {number} thumbTop @param {number} thumbH */
function updatePopup(r, place, thumbTop, thumbH) {
  // Several updates within one frame: the last one's target and place are shown.
  r.pendingPopupTop = thumbTop + thumbH / 2;
  r.pendingPopupPlace = place;
  r.popupWanted = true;
  if (r.popupFrame) return;
  r.popupFrame = requestAnimationFrame(() => {
    r.popupFrame = 0;
    // Hidden since it was asked for (the pointer left the rail in between): it stays hidden.
    if (current !== r || !r.popupWanted) return;
    const text = monthAt(r, r.pendingPopupPlace);
    const railRect = r.rail.getBoundingClientRect();
    r.popup.textContent = text;
    r.popup.style.right = `${Math.max(POPUP_GAP_PX, window.innerWidth - railRect.left + POPUP_GAP_PX)}px`;
    const y = railRect.top + r.pendingPopupTop;
    r.popup.style.top = `${Math.min(Math.max(y, POPUP_EDGE_PX), window.innerHeight - POPUP_EDGE_PX)}px`;
    r.popup.classList.toggle('timeline-scrub-popup--visible', text !== '');
  });
}

/** @param {Rail} r */
function hidePopup(r) {
  r.popupWanted = false;
  r.popup.classList.remove('timeline-scrub-popup--visible');
}

/** Scrolls to where the pointer points, at once. @param {Rail} r @param {number} clientY */
function jump(r, clientY) {
  restartScrubSettleTimer();
  const { thumbTop, thumbH, place, scroll } = pointerTarget(r, clientY);
  updatePopup(r, place, thumbTop, thumbH);
  r.screen.scrollTop = scroll;
  r.thumb.style.top = `${thumbTop}px`;
}

const promoteNextFrame = (reason) =>
  requestAnimationFrame(() => {
    forceViewportThumbnailPromotion(reason);
  });

/** @param {Rail} r */
function stopAndResumeBackfill(r) {
  endTimelineScrub();
  applyModeForScreen();
  pauseBackfillForScroll();
  completeTimelineScrollViewportPass()
    .catch((err) => console.error('[timeline] completeTimelineScrollViewportPass failed:', err))
    .finally(() => {
      if (!isBackfillResumeSuppressed()) scheduleBackfillAfterScroll(gridThumbSize());
    });
  hidePopup(r);
}

/** @param {Rail} r @param {import('./scrub_marks.js').RailYear} year */
function yearButton(r, { year, date: sectionDate, offset }) {
  const button = /** @type {HTMLButtonElement} */ (el('timeline-scrub-year', 'button'));
  button.type = 'button';
  button.textContent = year;
  button.dataset.year = year;
  const share = r.total > 0 ? (offset / r.total) * 100 : 0;
  button.style.top = `${share}%`;
  button.addEventListener(
    'click',
    (event) => {
      event.stopPropagation();
      if (r.dragMark) return;
      endTimelineScrub();
      const section = [...r.screen.querySelectorAll('#timeline-body > .timeline-day-anchor')].find(
        (s) => s.getAttribute('data-date') === sectionDate,
      );
      section?.scrollIntoView({ block: 'start', behavior: 'instant' });
      applyModeForScreen();
      promoteNextFrame('scrub-year');
    },
    { signal: r.abort.signal },
  );
  return button;
}

/** @param {Rail} r */
function bindPointer(r) {
  const { signal } = r.abort;
  r.hit.addEventListener(
    'pointerdown',
    (event) => {
      if (!event.isPrimary || event.button !== 0) return;
      event.preventDefault();
      try {
        r.hit.setPointerCapture(event.pointerId);
      } catch {
        /* a synthetic pointer cannot be captured; the drag still works while over the rail */
      }
      r.captured = true;
      beginTimelineScrub();
      jump(r, event.clientY);
    },
    { signal },
  );
  r.hit.addEventListener(
    'pointermove',
    (event) => {
      if (!r.captured) return;
      r.dragMark = true;
      jump(r, event.clientY);
    },
    { signal },
  );
  r.hit.addEventListener(
    'pointerup',
    (event) => {
      if (!r.captured) return;
      r.captured = false;
      try {
        r.hit.releasePointerCapture(event.pointerId);
      } catch {
        /* not captured */
      }
      jump(r, event.clientY);
      endTimelineScrub();
      applyModeForScreen();
      requestAnimationFrame(() => {
        forceViewportThumbnailPromotion('scrub-end');
        requestAnimationFrame(() => {
          if (current !== r) return;
          if (r.rail.matches(':hover')) {
            if (!isTimelineScrubbing()) beginTimelineScrub();
            const { thumbTop, thumbH, place } = pointerTarget(r, event.clientY);
            updatePopup(r, place, thumbTop, thumbH);
          } else {
            hidePopup(r);
          }
        });
      });
      setTimeout(() => {
        r.dragMark = false;
      }, DRAG_MARK_MS);
    },
    { signal },
  );
  r.hit.addEventListener(
    'pointercancel',
    () => {
      r.captured = false;
      stopAndResumeBackfill(r);
    },
    { signal },
  );
  r.rail.addEventListener(
    'mouseleave',
    () => {
      if (r.captured) return;
      stopAndResumeBackfill(r);
    },
    { signal },
  );
  r.rail.addEventListener(
    'mousemove',
    (event) => {
      if (r.captured) return;
      if (!isTimelineScrubbing()) beginTimelineScrub();
      restartScrubSettleTimer();
      const { thumbTop, thumbH, place } = pointerTarget(r, event.clientY);
      updatePopup(r, place, thumbTop, thumbH);
    },
    { signal },
  );
}

/**
 * Builds the rail for the groups on show (none without groups). The previous rail goes first.
 * @param {HTMLElement} screenEl
 */
export function buildTimelineScrubRail(screenEl) {
  removeTimelineScrubRail();
  const app = document.getElementById('app');
  if (!app || timeline.groups.length === 0 || !(timeline.overallTotal > 0)) return;

  const rail = document.createElement('div');
  rail.id = 'timeline-scrub-rail';
  const thumb = el('timeline-scrub-thumb');
  const grip = el('timeline-scrub-thumb-grip');
  grip.append(el('timeline-scrub-grip-line'), el('timeline-scrub-grip-line'));
  thumb.append(grip);
  const hit = el('timeline-scrub-hit');
  rail.append(el('timeline-scrub-track'), thumb, hit);
  const popup = document.createElement('div');
  popup.id = 'timeline-scrub-popup';
  popup.setAttribute('aria-hidden', 'true');

  /** @type {Rail} */
  const r = {
    screen: screenEl,
    rail,
    thumb,
    hit,
    popup,
    marks: [],
    years: railYears(timeline.groups, timeline.offsets),
    total: timeline.overallTotal,
    map: null,
    mapKey: '',
    abort: new AbortController(),
    resize: null,
    captured: false,
    dragMark: false,
    thumbFrame: 0,
    popupFrame: 0,
    pendingPopupTop: 0,
    pendingPopupPlace: 0,
    popupWanted: false,
  };
  r.marks = r.years.map((year) => yearButton(r, year));
  rail.append(...r.marks);
  app.append(rail, popup);
  screenEl.classList.add('timeline-scrub-content-pad');
  current = r;

  bindPointer(r);
  const { signal } = r.abort;
  screenEl.addEventListener(
    'scroll',
    () => {
      if (r.thumbFrame || r.captured) return;
      r.thumbFrame = requestAnimationFrame(() => {
        r.thumbFrame = 0;
        if (current === r) moveThumbToScroll(r);
      });
    },
    { signal, passive: true },
  );
  window.addEventListener('resize', () => placeTimelineScrubRail(), { signal });
  if (typeof ResizeObserver === 'function') {
    r.resize = new ResizeObserver(() => placeTimelineScrubRail());
    r.resize.observe(screenEl);
    const body = document.getElementById('timeline-body');
    if (body) r.resize.observe(body);
  }
  placeTimelineScrubRail();
}
