// The urgent warm-up queue: batches the paths a screen is about to show into
// request_thumbnails_urgent, each path and size at most once.
//
// Batches reach the native side one after the other through one promise chain; a key counts
// as sent once its call has ended, whether the call succeeded or not, so a failing native
// side is not asked again and again.
import { invoke } from '../shell/index.js';
import { pathIdentityKey, pathText } from '../common/paths.js';
import { clampThumbSize } from './reply.js';

const DEBOUNCE_MS = 32;
const FLUSH_MS = 48;

/** Keys "size NUL identity key" of the paths already handed over. */
const sent = new Set();
/** @type {{paths: string[], size: number} | null} */
let pending = null;
/** @type {{paths: string[], size: number, signature: string} | null} */
let waitingCall = null;
let lastSignature = '';
/** @type {ReturnType<typeof setTimeout> | null} */
let debounceTimer = null;
/** @type {ReturnType<typeof setTimeout> | null} */
let flushTimer = null;
/** @type {Promise<void>} */
let chain = Promise.resolve();
/** Raised by a reset, so that a batch on its way when the queue was reset marks nothing. */
let epoch = 0;

/**
 * @param {unknown} path
 * @param {number} size  already clamped
 */
const sentKey = (path, size) => `${size}\0${pathIdentityKey(String(path ?? ''))}`;

/** @param {unknown} paths */
const asList = (paths) => (Array.isArray(paths) ? paths : typeof paths === 'string' ? [paths] : []);

/**
 * The paths as path texts (`pathText`), without blank ones, duplicates (the first kept) and paths already sent.
 * @param {unknown} paths
 * @param {number} size  already clamped
 * @returns {string[]}
 */
function filterPaths(paths, size) {
  const seen = new Set();
  const out = [];
  for (const raw of asList(paths)) {
    // A listed path as it is: on Linux "a.jpg " and "a.jpg" are two files.
    const p = typeof raw === 'string' ? pathText(raw) : '';
    if (!p.trim()) continue;
    const key = sentKey(p, size);
    if (seen.has(key) || sent.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

/**
 * Adds the paths to the pending batch of the same size, or replaces a batch of another size.
 * @param {string[]} paths
 * @param {number} size
 */
function merge(paths, size) {
  if (pending && pending.size === size) {
    const have = new Set(pending.paths.map((p) => sentKey(p, size)));
    for (const p of paths) {
      const key = sentKey(p, size);
      if (have.has(key)) continue;
      have.add(key);
      pending.paths.push(p);
    }
    return;
  }
  pending = { paths: [...paths], size };
}

function cancelFlushTimer() {
  if (flushTimer !== null) clearTimeout(flushTimer);
  flushTimer = null;
}

function cancelDebounceTimer() {
  if (debounceTimer !== null) clearTimeout(debounceTimer);
  debounceTimer = null;
}

/** Hands the pending batch to the serial chain. */
function flush() {
  flushTimer = null;
  const batch = pending;
  pending = null;
  if (!batch) return;
  const batchEpoch = epoch;
  chain = chain.then(async () => {
    const paths = batch.paths.filter((p) => !sent.has(sentKey(p, batch.size)));
    if (paths.length === 0) return;
    try {
      await invoke('request_thumbnails_urgent', { paths, size: batch.size });
    } catch {
      // A warm-up is a hint; the cells ask for their thumbnails themselves.
    }
    if (batchEpoch !== epoch) return;
    for (const p of paths) sent.add(sentKey(p, batch.size));
  });
}

/**
 * Sends the paths not sent yet at once, together with a batch of the same size still waiting.
 * @param {unknown} paths
 * @param {unknown} size
 */
export function requestUrgentNow(paths, size) {
  const s = clampThumbSize(size);
  const list = filterPaths(paths, s);
  if (list.length === 0) return;
  merge(list, s);
  cancelFlushTimer();
  flush();
}

/**
 * Sends the paths not sent yet after 32 ms of quiet and a 48 ms batching window; a call
 * equal to the last accepted one is ignored, any other replaces the call still waiting.
 * @param {unknown} paths
 * @param {unknown} size
 */
export function requestUrgentDebounced(paths, size) {
  const s = clampThumbSize(size);
  const list = filterPaths(paths, s);
  if (list.length === 0) return;
  const signature = `${s}\0${[...list].sort().join('\0')}`;
  if (signature === lastSignature) return;
  waitingCall = { paths: list, size: s, signature };
  cancelDebounceTimer();
  debounceTimer = setTimeout(() => {
    debounceTimer = null;
    const call = waitingCall;
    waitingCall = null;
    if (!call) return;
    lastSignature = call.signature;
    merge(call.paths, call.size);
    cancelFlushTimer();
    flushTimer = setTimeout(flush, FLUSH_MS);
  }, DEBOUNCE_MS);
}

/**
 * @param {unknown} path
 * @param {unknown} size
 */
export function isUrgentSent(path, size) {
  return sent.has(sentKey(path, clampThumbSize(size)));
}

/**
 * Records the path as served (a cell that shows its thumbnail needs no warm-up).
 * @param {unknown} path
 * @param {unknown} size
 */
export function markUrgentSent(path, size) {
  if (typeof path !== 'string' || !path.trim()) return;
  sent.add(sentKey(path, clampThumbSize(size)));
}

/**
 * Lets the paths be sent again, and the next debounced call through whatever it holds.
 * @param {unknown} paths
 * @param {unknown} size
 */
export function forgetUrgentSent(paths, size) {
  const s = clampThumbSize(size);
  for (const p of asList(paths)) {
    if (typeof p === 'string') sent.delete(sentKey(p, s));
  }
  lastSignature = '';
}

/** Forgets every sent path and drops what waits: the batch, the debounced call and both timers. */
export function resetUrgentQueue() {
  epoch++;
  sent.clear();
  lastSignature = '';
  pending = null;
  waitingCall = null;
  cancelDebounceTimer();
  cancelFlushTimer();
}

/** Resolves once every batch handed over so far has been sent and answered. */
export async function urgentQueueSettled() {
  let seen;
  do {
    seen = chain;
    await seen;
  } while (seen !== chain);
}
