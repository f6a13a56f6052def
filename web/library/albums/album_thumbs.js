// Thumbnails of the albums tab: card covers and the folder grid.
//
// Each image owns its load through a token in `thumbReqId`; an answer for an older token, or
// for an image that left the document or changed its `data-src`, is dropped. At most
// MAX_ALBUM_REQUESTS loads talk to the native side at once; the others wait in line, the
// ones on screen ahead of the rest. A load that fails because the pipeline was paused, gave the
// job up or replaced it (a control answer, not a broken file) is tried again with growing
// waits; a dropped request a few times, then "?". Any other failure, a refusal for a recent
// failure among them, shows "?" at once and asks no more. A video goes to the binary route,
// whose video branch makes its poster frame, never to the still generator.
import { invoke } from '../../shell/index.js';
import { debugLog } from '../../debug.js';
import { normalizePath, pathIdentityKey } from '../../common/index.js';
import {
  answerTextBesidesPath,
  controlAnswerKind,
  gridThumbSize,
  isVideoPath,
  markUrgentSent,
  noteThumbEnded,
  readReplyHashes,
  releaseImgObjectUrl,
  replyToObjectUrl,
  requestUrgentDebounced,
  requestUrgentNow,
  setImgObjectUrl,
} from '../../thumbs/index.js';
import { BROKEN_PLACEHOLDER } from '../../thumbs/timeline_cell_broken.js';
import { errorMessageText } from '../viewer/toast.js';

/** Loads of the albums tab that may wait on the native side at once. */
export const MAX_ALBUM_REQUESTS = 12;
/** Waits before the retries of a paused or dropped load; one retry per entry. */
export const RETRY_DELAYS_MS = Object.freeze([250, 500, 1000, 2000]);
const RETRYABLE = /paused|abandoned|dropped|timeout/i;

// ---------------------------------------------------------------------------------------------
// Request slots

/** @typedef {{img: HTMLImageElement, current: () => boolean, grant: (release: (() => void) | null) => void}} Waiter */

/** @type {Waiter[]} */
let urgentLine = [];
/** @type {Waiter[]} */
let restLine = [];
let active = 0;

function pump() {
  while (active < MAX_ALBUM_REQUESTS) {
    const next = urgentLine.shift() ?? restLine.shift();
    if (!next) return;
    if (!next.current()) {
      next.grant(null);
      continue;
    }
    active += 1;
    let done = false;
    next.grant(() => {
      if (done) return;
      done = true;
      active -= 1;
      pump();
    });
  }
}

/**
 * Waits for a slot; resolves with the function that gives it back, or null when the load
 * stopped being current while it waited.
 * @param {HTMLImageElement} img
 * @param {boolean} urgent
 * @param {() => boolean} current
 * @returns {Promise<(() => void) | null>}
 */
function acquireSlot(img, urgent, current) {
  return new Promise((grant) => {
    (urgent ? urgentLine : restLine).push({ img, current, grant });
    pump();
  });
}

/**
 * Moves the waiting loads of these images to the head of the line: what is on screen now
 * comes before what was on screen earlier.
 * @param {Iterable<HTMLImageElement>} imgs
 */
export function promoteAlbumLoads(imgs) {
  const wanted = new Set(imgs);
  if (wanted.size === 0) return;
  const moved = [...urgentLine, ...restLine].filter((w) => wanted.has(w.img));
  if (moved.length === 0) return;
  urgentLine = [...moved, ...urgentLine.filter((w) => !wanted.has(w.img))];
  restLine = restLine.filter((w) => !wanted.has(w.img));
}

// ---------------------------------------------------------------------------------------------
// Targets on screen

/**
 * @typedef {object} AlbumTarget
 * @property {HTMLElement} el   the element whose rectangle counts (the image, or the grid cell)
 * @property {HTMLImageElement} img
 * @property {string} path      slash form
 */

/** The card covers and folder-grid cells of the tab, in document order. @returns {AlbumTarget[]} */
export function albumTargets() {
  const root = document.getElementById('album-screen-root');
  if (!root) return [];
  /** @type {AlbumTarget[]} */
  const out = [];
  for (const node of root.querySelectorAll('.album-card img[data-src], .album-explorer-thumb')) {
    const el = /** @type {HTMLElement} */ (node);
    const img = /** @type {HTMLImageElement | null} */ (el.tagName === 'IMG' ? el : el.querySelector('img'));
    const path = normalizePath(el.dataset.albumExplorerImg ?? el.dataset.src);
    if (img && path) out.push({ el, img, path });
  }
  return out;
}

/** @param {HTMLImageElement} img */
const isFinished = (img) => img.dataset.thumbState === 'ready' || img.dataset.thumbState === 'error';

/**
 * The targets overlapping the screen area whose image is neither ready nor failed.
 * @returns {AlbumTarget[]}
 */
export function visibleUnfinishedTargets() {
  const screen = document.getElementById('screen');
  if (!screen) return [];
  const area = screen.getBoundingClientRect();
  return albumTargets().filter(({ el, img }) => {
    if (isFinished(img)) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > area.top && r.top < area.bottom && r.right > area.left && r.left < area.right;
  });
}

/** Slash-form paths of targets, each file once. @param {AlbumTarget[]} targets */
export function uniquePaths(targets) {
  const seen = new Set();
  const out = [];
  for (const { path } of targets) {
    const key = pathIdentityKey(path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Loading

/** @param {HTMLImageElement} img */
function showBroken(img) {
  img.onerror = null;
  releaseImgObjectUrl(img);
  img.src = BROKEN_PLACEHOLDER;
  img.dataset.thumbState = 'error';
  noteThumbEnded(img.dataset.src);
}

/** @param {HTMLImageElement} img @param {string} path @param {number} size */
function markReady(img, path, size) {
  img.dataset.thumbState = 'ready';
  delete img.dataset.thumbRetries;
  markUrgentSent(path, size);
}

const newToken = () => `${Date.now()}-${Math.random()}`;

/**
 * Loads one image's thumbnail. `urgentKeys` holds the identity keys that were on screen when
 * the tab was bound: those go to the urgent queue and are made at once.
 * @param {HTMLImageElement} img
 * @param {Set<string>} urgentKeys
 */
export async function loadAlbumImage(img, urgentKeys) {
  const src = img.dataset.src ?? '';
  const path = normalizePath(src);
  if (!path) return;
  const token = newToken();
  img.dataset.thumbReqId = token;
  img.dataset.thumbState = 'loading';
  const current = () => img.isConnected && img.dataset.thumbReqId === token && img.dataset.src === src;
  const size = gridThumbSize();
  const urgent = urgentKeys.has(pathIdentityKey(path));

  const release = await acquireSlot(img, urgent, current);
  if (!release) return;
  let failure = null;
  try {
    if (urgent) requestUrgentNow([path], size);
    if (urgent && !isVideoPath(path)) {
      try {
        const url = await invoke('generate_immediate_thumbnail', { path, size, priority: 0 });
        if (!current()) return;
        if (typeof url === 'string' && url.startsWith('data:')) {
          releaseImgObjectUrl(img);
          img.onerror = null;
          img.src = url;
          markReady(img, path, size);
          return;
        }
      } catch {
        // Falls through to the cached or generated binary thumbnail.
      }
      if (!current()) return;
    }
    const reply = await invoke('get_thumbnail_binary', { path, size });
    if (!current()) return;
    const mime = reply && typeof reply === 'object' ? reply.mime : undefined;
    img.onerror = () => {
      if (img.dataset.thumbReqId !== token) return;
      debugLog('albums', 'thumbnail decode failed:', { path, size, mime });
      showBroken(img);
    };
    setImgObjectUrl(img, replyToObjectUrl(reply));
    const { pathHash } = readReplyHashes(reply);
    if (pathHash) img.dataset.thumbPathHash = pathHash;
    markReady(img, path, size);
  } catch (err) {
    failure = errorMessageText(err);
  } finally {
    release();
  }
  if (failure !== null) onLoadFailure(img, path, size, token, failure, urgentKeys);
}

/**
 * @param {HTMLImageElement} img
 * @param {string} path
 * @param {number} size
 * @param {string} token
 * @param {string} reason
 * @param {Set<string>} urgentKeys
 */
function onLoadFailure(img, path, size, token, reason, urgentKeys) {
  debugLog('albums', 'get_thumbnail failed:', { path, size, error: reason });
  if (!img.isConnected || img.dataset.thumbReqId !== token) return;
  const tries = Number(img.dataset.thumbRetries ?? 0) || 0;
  // A control answer (paused, superseded) says nothing of the file: it is tried again while the
  // image stays, the wait growing to its longest. Other retryable texts have a limit. A refusal
  // for a recent failure is the file's answer: the image ends on it.
  const kind = controlAnswerKind(reason, path);
  if (kind === 'cooldown') {
    showBroken(img);
    return;
  }
  const control = kind !== null;
  if (!(RETRYABLE.test(answerTextBesidesPath(reason, path)) || control) || (!control && tries >= RETRY_DELAYS_MS.length)) {
    showBroken(img);
    return;
  }
  img.dataset.thumbState = 'retrying';
  img.dataset.thumbRetries = String(tries + 1);
  setTimeout(() => {
    if (!img.isConnected || img.dataset.thumbReqId !== token) return;
    delete img.dataset.thumbState;
    void loadAlbumImage(img, urgentKeys);
  }, RETRY_DELAYS_MS[Math.min(tries, RETRY_DELAYS_MS.length - 1)]);
}

/**
 * Loads every image of the tab that is neither loading nor ready, the ones on screen first.
 * @param {Set<string>} urgentKeys
 */
export function loadAlbumImages(urgentKeys) {
  const root = document.getElementById('album-screen-root');
  if (!root) return;
  const imgs = /** @type {HTMLImageElement[]} */ ([...root.querySelectorAll('img[data-src]')]);
  const open = imgs.filter((img) => img.dataset.thumbState !== 'loading' && img.dataset.thumbState !== 'ready');
  const first = open.filter((img) => urgentKeys.has(pathIdentityKey(img.dataset.src)));
  const rest = open.filter((img) => !urgentKeys.has(pathIdentityKey(img.dataset.src)));
  for (const img of [...first, ...rest]) void loadAlbumImage(img, urgentKeys);
}

// ---------------------------------------------------------------------------------------------
// Forced refresh

let forceRefreshInstalled = false;

/**
 * Installs, once, the reload of the tab's images whose file got a new thumbnail.
 */
export function installAlbumForceRefresh() {
  if (forceRefreshInstalled) return;
  forceRefreshInstalled = true;
  window.addEventListener('thumb-force-refresh', (ev) => {
    const detail = /** @type {CustomEvent} */ (ev).detail;
    const path = normalizePath(detail && typeof detail.path === 'string' ? detail.path : '');
    if (!path) return;
    const key = pathIdentityKey(path);
    const root = document.getElementById('album-screen-root');
    if (!root) return;
    for (const node of root.querySelectorAll('img[data-src]')) {
      const img = /** @type {HTMLImageElement} */ (node);
      if (pathIdentityKey(img.dataset.src) === key) void refreshAlbumImage(img, path);
    }
  });
}

/** @param {HTMLImageElement} img @param {string} path */
async function refreshAlbumImage(img, path) {
  const src = img.dataset.src;
  const token = newToken();
  img.dataset.thumbReqId = token;
  const current = () => img.isConnected && img.dataset.thumbReqId === token && img.dataset.src === src;
  const release = await acquireSlot(img, true, current);
  if (!release) return;
  try {
    const reply = await invoke('get_thumbnail_binary', { path, size: gridThumbSize() });
    if (!current()) return;
    img.onerror = null;
    setImgObjectUrl(img, replyToObjectUrl(reply));
    const { pathHash } = readReplyHashes(reply);
    if (pathHash) img.dataset.thumbPathHash = pathHash;
    img.dataset.thumbState = 'ready';
  } catch {
    if (current()) showBroken(img);
  } finally {
    release();
  }
}

// ---------------------------------------------------------------------------------------------
// Warming the cells on screen

/** @type {AbortController | null} */
let scrollAbort = null;
/** @type {IntersectionObserver | null} */
let viewportObserver = null;

/**
 * Replaces the scroll listener and the viewport observer of the tab: what comes on screen
 * goes to the urgent queue and ahead in the line of loads.
 * @param {HTMLElement} screen
 */
export function watchAlbumViewport(screen) {
  scrollAbort?.abort();
  scrollAbort = new AbortController();
  screen.addEventListener(
    'scroll',
    () => {
      const targets = visibleUnfinishedTargets();
      if (targets.length === 0) return;
      promoteAlbumLoads(targets.map((t) => t.img));
      requestUrgentDebounced(uniquePaths(targets), gridThumbSize());
    },
    { passive: true, signal: scrollAbort.signal },
  );

  viewportObserver?.disconnect();
  const byEl = new Map(albumTargets().map((t) => [t.el, t]));
  viewportObserver = new IntersectionObserver(
    (entries) => {
      const hits = entries
        .filter((e) => e.isIntersecting)
        .map((e) => byEl.get(/** @type {HTMLElement} */ (e.target)))
        .filter((t) => t !== undefined && !isFinished(t.img));
      if (hits.length === 0) return;
      const targets = /** @type {AlbumTarget[]} */ (hits);
      promoteAlbumLoads(targets.map((t) => t.img));
      requestUrgentDebounced(uniquePaths(targets), gridThumbSize());
    },
    { root: screen, rootMargin: '96px', threshold: 0.02 },
  );
  for (const el of byEl.keys()) viewportObserver.observe(el);
}
