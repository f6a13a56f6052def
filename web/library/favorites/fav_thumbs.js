// Thumbnails of the favorites grid: 200-pixel thumbnails through five workers that take the
// cells in document order; a paused or superseded request is tried again with growing waits, a
// dropped one a few times before the cell shows its broken style. Any other failure, a refusal
// for a recent failure among them, ends the cell at once. A video goes to the binary route, whose
// video branch makes its poster frame, never to the still generator.
import { invoke } from '../../shell/index.js';
import {
  answerTextBesidesPath,
  controlAnswerKind,
  isVideoPath,
  markUrgentSent,
  noteThumbEnded,
  requestUrgentDebounced,
  requestUrgentNow,
} from '../../thumbs/index.js';
import { normalizePath } from '../../common/index.js';
import { BROKEN_PLACEHOLDER } from '../../thumbs/timeline_cell_broken.js';
import { errorMessageText } from '../viewer/toast.js';

export const FAV_THUMB_SIZE = 200;
export const FAV_WORKERS = 5;
/** Waits before the retries of a paused or dropped request; one retry per entry. */
export const FAV_RETRY_DELAYS_MS = Object.freeze([250, 500, 1000, 2000]);
const RETRYABLE = /paused|abandoned|dropped|timeout/i;

/** @param {HTMLElement} cell */
export const cellPath = (cell) => normalizePath(cell.dataset.path ?? '');

/** @param {HTMLElement} cell */
const cellImg = (cell) => /** @type {HTMLImageElement | null} */ (cell.querySelector('img.lazy-thumb'));

/** @returns {HTMLElement[]} */
export function favCells() {
  const grid = document.getElementById('fav-grid');
  return grid ? /** @type {HTMLElement[]} */ ([...grid.querySelectorAll('.img-thumb-wrap[data-path]')]) : [];
}

/** Cells overlapping the screen area vertically whose image is neither ready nor failed. */
export function visibleUnfinishedCells() {
  const screen = document.getElementById('screen');
  if (!screen) return [];
  const area = screen.getBoundingClientRect();
  return favCells().filter((cell) => {
    const state = cellImg(cell)?.dataset.thumbState;
    if (state === 'ready' || state === 'error') return false;
    const r = cell.getBoundingClientRect();
    return r.height > 0 && r.bottom > area.top && r.top < area.bottom;
  });
}

/** @param {HTMLElement} cell @param {HTMLImageElement} img @param {string} src @param {string} path */
function showThumb(cell, img, src, path) {
  img.src = src;
  img.dataset.thumbState = 'ready';
  img.style.opacity = '1';
  cell.classList.remove('thumb-loading', 'thumb-broken');
  markUrgentSent(path, FAV_THUMB_SIZE);
}

/** @param {HTMLElement} cell @param {HTMLImageElement} img */
function showBroken(cell, img) {
  // The "?" the other grids draw: an image without a picture would be an empty dark tile.
  img.src = BROKEN_PLACEHOLDER;
  img.dataset.thumbState = 'error';
  cell.classList.remove('thumb-loading');
  cell.classList.add('thumb-broken');
  noteThumbEnded(cellPath(cell));
}

/**
 * One cell's load. Resolves with the wait before a retry, or null when the cell is done.
 * @param {HTMLElement} cell
 * @param {boolean} urgent  the cell was on screen when the loading began
 * @param {() => boolean} alive  the grid of this loading is still shown
 * @returns {Promise<number | null>}
 */
async function loadCell(cell, urgent, alive) {
  const img = cellImg(cell);
  const path = cellPath(cell);
  if (!img || !path) return null;
  const here = () => alive() && cell.isConnected;
  img.dataset.thumbState = 'loading';
  if (urgent) requestUrgentNow([path], FAV_THUMB_SIZE);
  if (urgent && !isVideoPath(path)) {
    try {
      const url = await invoke('generate_immediate_thumbnail', { path, size: FAV_THUMB_SIZE, priority: 0 });
      if (!here()) return null;
      if (typeof url === 'string' && url.startsWith('data:')) {
        showThumb(cell, img, url, path);
        return null;
      }
    } catch {
      // Falls through to the binary thumbnail.
    }
    if (!here()) return null;
  }
  try {
    const reply = await invoke('get_thumbnail_binary', { path, size: FAV_THUMB_SIZE });
    if (!here()) return null;
    const b64 = reply && typeof reply === 'object' && typeof reply.base64 === 'string' ? reply.base64 : '';
    if (!b64) {
      showBroken(cell, img);
      return null;
    }
    const mime = typeof reply.mime === 'string' && reply.mime ? reply.mime : 'image/jpeg';
    showThumb(cell, img, `data:${mime};base64,${b64}`, path);
    return null;
  } catch (err) {
    if (!here()) return null;
    const tries = Number(img.dataset.thumbRetries ?? 0) || 0;
    const reason = errorMessageText(err);
    // A control answer (paused, superseded) says nothing of the file: tried again while the cell
    // stays, the wait growing to its longest. Other retryable texts have a limit. A refusal for
    // a recent failure is the file's answer: the cell ends on it.
    const kind = controlAnswerKind(reason, path);
    const control = kind !== null && kind !== 'cooldown';
    if (control || (RETRYABLE.test(answerTextBesidesPath(reason, path)) && tries < FAV_RETRY_DELAYS_MS.length)) {
      img.dataset.thumbState = 'retrying';
      img.dataset.thumbRetries = String(tries + 1);
      return FAV_RETRY_DELAYS_MS[Math.min(tries, FAV_RETRY_DELAYS_MS.length - 1)];
    }
    showBroken(cell, img);
    return null;
  }
}

/** Numbers the loadings; a loading stops once a newer one began. */
let loadingGen = 0;
/** @type {AbortController | null} */
let scrollAbort = null;

/**
 * Replaces the scroll listener of the screen area: the cells coming on screen are warmed.
 * @param {HTMLElement} screen
 */
export function watchFavoritesScroll(screen) {
  scrollAbort?.abort();
  scrollAbort = new AbortController();
  screen.addEventListener(
    'scroll',
    () => {
      const paths = visibleUnfinishedCells().map(cellPath).filter(Boolean);
      if (paths.length > 0) requestUrgentDebounced(paths, FAV_THUMB_SIZE);
    },
    { passive: true, signal: scrollAbort.signal },
  );
}

/**
 * Loads the grid's thumbnails: the visible cells are warmed first, then five workers take the
 * cells in document order until none is left or the grid is gone. A retried cell joins the
 * end of the line after its wait.
 */
export function loadFavoriteThumbs() {
  const gen = ++loadingGen;
  const grid = document.getElementById('fav-grid');
  if (!grid) return;
  const alive = () => gen === loadingGen && grid.isConnected;
  const visible = new Set(visibleUnfinishedCells());
  const warm = [...visible].map(cellPath).filter(Boolean);
  if (warm.length > 0) requestUrgentNow(warm, FAV_THUMB_SIZE);

  /** @type {HTMLElement[]} */
  const line = favCells();
  let running = 0;
  const worker = async () => {
    running += 1;
    try {
      while (alive() && line.length > 0) {
        const cell = /** @type {HTMLElement} */ (line.shift());
        const wait = await loadCell(cell, visible.has(cell), alive);
        if (wait === null) continue;
        setTimeout(() => {
          if (!alive() || !cell.isConnected) return;
          line.push(cell);
          if (running < FAV_WORKERS) void worker();
        }, wait);
      }
    } finally {
      running -= 1;
    }
  };
  for (let i = 0; i < Math.min(FAV_WORKERS, line.length); i++) void worker();
}
