// Loading one timeline cell: disk probe, request slot, shared request, painting; and what a
// cell shows when its answer is a picture, a failure or a control answer.
//
// Every answer is checked against the cell's token and path after each await, and against
// whether the cell is still wanted, before it is painted.
import { invoke } from '../shell/index.js';
import { normalizePath } from '../common/paths.js';
import { controlAnswerKind, readReplyHashes, releaseImgObjectUrl, replyToObjectUrl, setImgObjectUrl } from './reply.js';
import { markUrgentSent } from './urgent_queue.js';
import { bandsOf, cellRect, overlaps } from './timeline_cell_bands.js';
import { acquireSlot, isVideoPath, sharedThumbnailBinary, slotKindOf } from './timeline_cell_slots.js';
import { BROKEN_PLACEHOLDER, UNSUPPORTED_PLACEHOLDER, isUnsupportedFailure, noteCellFailure } from './timeline_cell_broken.js';
import { isScrubUnsettled, isTimelineScrubbing } from './timeline_cell_scrub.js';
import { isThumbDebug, setThumbState, traceCell } from './timeline_cell_trace.js';
import { cancelPending, cellPath, cellSize, clearLoadingMarks, currentScreen, errorText, showHint, wrapOf } from './timeline_cell_dom.js';
import { holdForVisibleCells } from './timeline_cell_hold.js';
import { noteThumbEnded } from './cell_endings.js';
import { unobserve } from './timeline_cell_observers.js';
import { requestLoadNearCells } from './timeline_cell_wake.js';
import { appState } from '../app/state.js';

let tokenCounter = 0;

// ---------------------------------------------------------------------------------------------
// Marking cells

/**
 * Shows the placeholder of a failed load and makes the cell final; ignored when `token` no
 * longer owns the cell.
 * @param {HTMLImageElement} img
 * @param {string} token
 * @param {string} reason
 */
function markBroken(img, token, reason) {
  if (img.dataset.thumbReqId !== token) return;
  const path = cellPath(img);
  const wrap = wrapOf(img);
  clearLoadingMarks(wrap);
  wrap?.classList.add('thumb-broken');
  setThumbState(img, 'error', reason);
  unobserve(img);
  img.onerror = null;
  releaseImgObjectUrl(img);
  img.src = isUnsupportedFailure(path, reason) ? UNSUPPORTED_PLACEHOLDER : BROKEN_PLACEHOLDER;
  noteCellFailure(path, reason);
  noteThumbEnded(path);
}

/** Waits before the loads again of a cell whose request was paused or replaced; one wait per try. */
const RETRY_DELAYS_MS = [250, 500, 1000, 2000];

/**
 * Loads a cell again a while after its request found the pipeline paused ("paused for ui") or
 * was replaced or given up ("superseded", "abandoned": a warm-up of the same file took its
 * place), while the cell still waits with the same token; after the last wait it is left for the
 * next pass. Without this a visible cell whose request a warm-up replaced after the viewport
 * pass had ended stayed empty until the grid scrolled. Each kind counts its own tries; a painted
 * cell starts again from none. While the viewer, the editor or the slideshow is over the grid
 * nothing loads again: the pass of the return to the grid loads what is still empty.
 * @param {HTMLImageElement} img
 * @param {string} token
 * @param {'paused' | 'superseded'} kind
 */
function retryLater(img, token, kind) {
  const key = kind === 'paused' ? 'thumbPausedRetries' : 'thumbSupersededRetries';
  const tries = Number(img.dataset[key] ?? 0) || 0;
  if (tries >= RETRY_DELAYS_MS.length) return;
  img.dataset[key] = String(tries + 1);
  setTimeout(() => {
    if (!img.isConnected || img.dataset.thumbReqId !== token || (img.dataset.thumbState ?? '') !== '') return;
    if (appState.screen?.type !== 'nav') return;
    requestLoadNearCells();
  }, RETRY_DELAYS_MS[tries]);
}

/**
 * Puts an accepted answer on the cell and makes it ready.
 * @param {HTMLImageElement} img
 * @param {string} path
 * @param {number} size
 * @param {string} token
 * @param {any} reply
 */
function applyReadyBinary(img, path, size, token, reply) {
  if (img.dataset.thumbReqId !== token) {
    traceCell(path, 'discarded', token, 'applyReadyBinary:reqId-mismatch');
    return;
  }
  if (cellPath(img) !== path) {
    traceCell(path, 'discarded', token, 'applyReadyBinary:path-mismatch');
    return;
  }
  traceCell(path, 'generated', token);
  delete img.dataset.thumbPausedRetries;
  delete img.dataset.thumbSupersededRetries;
  let url = '';
  try {
    url = replyToObjectUrl(reply);
  } catch (err) {
    markBroken(img, token, errorText(err) || 'img decode error');
    return;
  }
  if (!url) {
    markBroken(img, token, 'img decode error');
    return;
  }
  setImgObjectUrl(img, url);
  traceCell(path, 'decoded', token);
  const { pathHash, contentHash } = readReplyHashes(reply);
  if (pathHash) img.dataset.thumbPathHash = pathHash;
  if (contentHash) img.dataset.thumbContentHash = contentHash;
  if (isThumbDebug()) img.title = `${path}\npath_hash=${pathHash}\ncontent_hash=${contentHash}`;
  setThumbState(img, 'ready', 'painted');
  markUrgentSent(path, size);
  clearLoadingMarks(wrapOf(img));
  unobserve(img);
  traceCell(path, 'committed', token);
}

// ---------------------------------------------------------------------------------------------
// Loading one cell

/**
 * Loads the thumbnail of one cell: disk probe, request slot, shared request, painting.
 * @param {HTMLImageElement} img
 * @param {string} rawPath
 * @param {0 | 1} [priority]
 * @param {{scrollViewportBypass?: boolean}} [options]
 */
export async function loadTimelineThumb(img, rawPath, priority = 0, options = {}) {
  const path = normalizePath(rawPath);
  if (!img || !path) return;
  const wrap = wrapOf(img);
  const state = img.dataset.thumbState ?? '';
  if (state === 'ready' || state === 'error') return;
  if (state === 'loading') {
    if (wrap?.classList.contains('thumb-loading')) return;
    setThumbState(img, '', 'stale loading');
  }
  if (img.dataset.objUrl && img.getAttribute('src') === img.dataset.objUrl) {
    setThumbState(img, 'ready', 'already shown');
    unobserve(img);
    return;
  }
  const bypass = options.scrollViewportBypass === true;
  if (isTimelineScrubbing()) {
    const core = img.dataset.thumbVpCore === '1';
    if (priority !== 0 || !core) return;
    if (isScrubUnsettled() && !bypass) return;
  }

  const token = String(++tokenCounter);
  const size = cellSize();
  const video = isVideoPath(path);
  img.dataset.thumbReqId = token;
  setThumbState(img, 'loading', 'load start');
  wrap?.classList.remove('thumb-broken');
  wrap?.classList.add('thumb-loading');
  img.onerror = () => markBroken(img, token, video ? 'video thumb blob decode failed' : 'img decode error');
  traceCell(path, 'requested', token);

  const owns = () => img.dataset.thumbReqId === token;
  const wanted = () => {
    if (img.dataset.thumbVpNear === '1') return true;
    if (bypass && img.dataset.thumbVpCore === '1') return true;
    const screen = currentScreen();
    return screen ? overlaps(cellRect(img), bandsOf(screen).near) : false;
  };
  /** The reason an answer cannot go on the cell, or '' when it can. @param {string} stage */
  const rejection = (stage) => {
    if (!img.isConnected) return `${stage}:not-connected`;
    if (!owns()) return `${stage}:reqId-mismatch`;
    if (cellPath(img) !== path) return `${stage}:path-mismatch`;
    if (!wanted()) return `${stage}:leftNear`;
    return '';
  };
  const giveUp = (why) => {
    setThumbState(img, '', why);
    cancelPending(path, size);
  };

  try {
    if (!wanted()) {
      giveUp('not wanted');
      return;
    }

    let probe = null;
    try {
      probe = await invoke('get_thumbnail_binary_disk_cache_only', { path, size });
    } catch {
      probe = null;
    }
    const hit = probe && typeof probe.base64 === 'string' && probe.base64 !== '';
    const hold = hit && rejection('disk') === '' ? holdForVisibleCells(img) : null;
    if (hold) await hold;
    const afterProbe = rejection('disk');
    if (afterProbe) {
      if (hit) traceCell(path, 'discarded', token, afterProbe);
      if (afterProbe === 'disk:leftNear') giveUp('left near band');
      return;
    }
    if (hit) {
      applyReadyBinary(img, path, size, token, probe);
      return;
    }

    showHint(wrap);
    const release = await acquireSlot(slotKindOf(path));
    try {
      const afterSlot = rejection('inner');
      if (afterSlot) {
        if (afterSlot === 'inner:leftNear') {
          traceCell(path, 'discarded', token, afterSlot);
          giveUp('left near band');
        }
        return;
      }
      const reply = await sharedThumbnailBinary(path, size);
      // The slot is the native side's: given back before any wait of the page's own.
      release();
      const hold = rejection('gen') === '' ? holdForVisibleCells(img) : null;
      if (hold) await hold;
      const afterGen = rejection('gen');
      if (afterGen) {
        traceCell(path, 'discarded', token, afterGen);
        if (afterGen === 'gen:leftNear') setThumbState(img, '', 'left near band');
        return;
      }
      applyReadyBinary(img, path, size, token, reply);
    } finally {
      release();
    }
  } catch (err) {
    const text = errorText(err);
    const control = controlAnswerKind(text, path);
    // A recent failure's refusal is the file's answer like the failure itself: the cell ends.
    if (control && control !== 'cooldown') {
      // Not the cell's failure: it stays empty and loads again, a paused one after a wait.
      if (owns()) {
        traceCell(path, 'discarded', token, `catch:${control}`);
        setThumbState(img, '', text);
        if (control === 'paused' || control === 'superseded') retryLater(img, token, control);
      }
    } else {
      markBroken(img, token, text);
    }
  } finally {
    if (owns()) clearLoadingMarks(wrap);
  }
}
