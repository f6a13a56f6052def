// The duration badges of video cells, asked of the native side when a cell comes into view,
// in the time form of the player's control bar.
import { invoke } from '../../shell/index.js';
import { formatVideoTime, videoDetectProbe } from '../../media/index.js';

/** Known durations in seconds by path, for the page's life. @type {Map<string, number>} */
const durations = new Map();
/** Requests on their way, shared by concurrent asks. @type {Map<string, Promise<number | null>>} */
const pending = new Map();
/** Raised by every redraw; an answer from before a redraw is not written. */
let probeGeneration = 0;
/** @type {IntersectionObserver | null} */
let observer = null;

export function raiseProbeGeneration() {
  probeGeneration++;
}

/** @param {string} path @returns {Promise<number | null>} */
function askDuration(path) {
  const known = durations.get(path);
  if (known !== undefined) return Promise.resolve(known);
  let request = pending.get(path);
  if (request) return request;
  request = invoke('get_video_duration_secs', { path })
    .then((value) => {
      if (typeof value === 'number' && Number.isFinite(value) && value >= 0) {
        durations.set(path, value);
        return value;
      }
      return null;
    })
    .catch((err) => {
      console.warn('[timeline] get_video_duration_secs failed:', err);
      return null;
    })
    .finally(() => pending.delete(path));
  pending.set(path, request);
  return request;
}

/** @param {HTMLElement} cell @param {number} secs */
function writeDuration(cell, secs) {
  const slot = cell.querySelector('.timeline-video-dur');
  if (slot) slot.textContent = formatVideoTime(secs);
}

/** @param {IntersectionObserverEntry[]} entries */
function onEntries(entries) {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    const cell = /** @type {HTMLElement} */ (entry.target);
    const path = cell.getAttribute('data-path') ?? '';
    if (!path) continue;
    videoDetectProbe(path, 'timeline.badge.duration');
    const known = durations.get(path);
    if (known !== undefined) {
      writeDuration(cell, known);
      observer?.unobserve(cell);
      continue;
    }
    if (cell.dataset.durProbe === '1') continue;
    cell.dataset.durProbe = '1';
    const gen = probeGeneration;
    void askDuration(path).then((secs) => {
      if (gen !== probeGeneration || !cell.isConnected) return;
      if (secs !== null) writeDuration(cell, secs);
      observer?.unobserve(cell);
    });
  }
}

/** Watches the video cells under `screenEl` (a new observer for every binding). @param {HTMLElement} screenEl */
export function fillDurationBadges(screenEl) {
  observer?.disconnect();
  observer = new IntersectionObserver(onEntries, { root: screenEl, rootMargin: '80px', threshold: [0, 0.02] });
  for (const cell of screenEl.querySelectorAll('.img-thumb-wrap[data-video="1"]')) observer.observe(cell);
}

/** Watches video cells added after the binding (undo restore). @param {ParentNode} root */
export function observeVideoCellsIn(root) {
  if (!observer) return;
  for (const cell of root.querySelectorAll('.img-thumb-wrap[data-video="1"]')) observer.observe(cell);
}
