// The scrub rail: a scroll bar of its own at the right edge, with a year mark per year and
// a popup naming the month the thumb points at. While the pointer drives it, only the
// visible cells load, and only once the pointer rests (the cells module keeps those flags).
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
 * @property {AbortController} abort
 * @property {ResizeObserver | null} resize
 * @property {boolean} captured
 * @property {boolean} dragMark
 * @property {number} thumbFrame
 * @property {number} popupFrame
 * @property {number} pendingPopupTop     thumb centre the next popup update shows
 * @property {number} pendingPopupScroll  target scroll the next popup update names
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
 * Year marks sit at their share of the photos, so the marks of years with few photos fall
 * on top of each other; a mark that would overlap the one shown above it is hidden (its
 * year is still reached by the rail itself).
 * @param {Rail} r
 */
function hideCrowdedYears(r) {
  const marks = /** @type {HTMLElement[]} */ ([...r.rail.querySelectorAll('.timeline-scrub-year')]);
  // All shown first and measured together: the marks are placed on their own, so one mark's
  // height does not depend on the others, and the page is laid out once instead of per mark.
  for (const button of marks) button.hidden = false;
  const railH = r.rail.getBoundingClientRect().height;
  const heights = marks.map((button) => button.getBoundingClientRect().height);
  let lastBottom = -Infinity;
  marks.forEach((button, i) => {
    const h = heights[i];
    const centre = (parseFloat(button.style.top) / 100) * railH;
    const top = centre - h / 2;
    if (top < lastBottom + YEAR_GAP_PX) {
      button.hidden = true;
      return;
    }
    lastBottom = top + h;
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
  hideCrowdedYears(r);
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
  return { railH, thumbH, travel, maxScroll };
}

/** @param {Rail} r */
function moveThumbToScroll(r) {
  const { thumbH, travel, maxScroll } = geometry(r);
  r.thumb.style.height = `${thumbH}px`;
  const top = maxScroll > 0 ? (travel * r.screen.scrollTop) / maxScroll : 0;
  r.thumb.style.top = `${top}px`;
}

/** Where a pointer at `clientY` puts the thumb and the scroll. @param {Rail} r @param {number} clientY */
function pointerTarget(r, clientY) {
  const { railH, thumbH, travel, maxScroll } = geometry(r);
  const railTop = r.rail.getBoundingClientRect().top;
  const dist = Math.min(Math.max(clientY - railTop, 0), railH);
  const thumbTop = Math.min(Math.max(dist - thumbH / 2, 0), travel);
  const fraction = travel > 0 ? thumbTop / travel : 0;
  return { thumbTop, thumbH, scroll: fraction * maxScroll };
}

/** The year and month of the last day section at or above `scroll` + 1 px. @param {Rail} r @param {number} scroll */
function monthAt(r, scroll) {
  const sections = r.screen.querySelectorAll('#timeline-body > .timeline-day-anchor');
  const base = r.screen.getBoundingClientRect().top - r.screen.scrollTop;
  let found = null;
  for (const section of sections) {
    const top = section.getBoundingClientRect().top - base;
    if (top <= scroll + 1) found = section;
    else break;
  }
  const date = (found ?? sections[0])?.getAttribute('data-date') ?? '';
  const [y, m] = date.split('/');
  if (!y || !m) return '';
  return `${y}年${Number(m)}月`;
}

/** Shows the popup at the thumb's centre, once per frame. @param {Rail} r @param {number} scroll @param {number} thumbTop @param {number} thumbH */
function updatePopup(r, scroll, thumbTop, thumbH) {
  // Several updates within one frame: the last one's target and place are shown.
  r.pendingPopupTop = thumbTop + thumbH / 2;
  r.pendingPopupScroll = scroll;
  r.popupWanted = true;
  if (r.popupFrame) return;
  r.popupFrame = requestAnimationFrame(() => {
    r.popupFrame = 0;
    // Hidden since it was asked for (the pointer left the rail in between): it stays hidden.
    if (current !== r || !r.popupWanted) return;
    const text = monthAt(r, r.pendingPopupScroll);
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
  const { thumbTop, thumbH, scroll } = pointerTarget(r, clientY);
  updatePopup(r, scroll, thumbTop, thumbH);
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

/** @param {Rail} r @param {string} year */
function yearButton(r, year, sectionDate, offset) {
  const button = /** @type {HTMLButtonElement} */ (el('timeline-scrub-year', 'button'));
  button.type = 'button';
  button.textContent = year;
  button.dataset.year = year;
  const share = timeline.overallTotal > 0 ? (offset / timeline.overallTotal) * 100 : 0;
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
            const { thumbTop, thumbH, scroll } = pointerTarget(r, event.clientY);
            updatePopup(r, scroll, thumbTop, thumbH);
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
      const { thumbTop, thumbH, scroll } = pointerTarget(r, event.clientY);
      updatePopup(r, scroll, thumbTop, thumbH);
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
    abort: new AbortController(),
    resize: null,
    captured: false,
    dragMark: false,
    thumbFrame: 0,
    popupFrame: 0,
    pendingPopupTop: 0,
    pendingPopupScroll: 0,
    popupWanted: false,
  };
  let lastYear = null;
  timeline.groups.forEach((group, i) => {
    const year = group.date.split('/')[0];
    if (year === lastYear) return;
    lastYear = year;
    rail.append(yearButton(r, year, group.date, timeline.offsets[i] ?? 0));
  });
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
