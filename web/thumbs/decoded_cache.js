// The viewer's decoded thumbnail cache: up to 48 bitmaps ready to paint, by identity key,
// the least recently used one closed and dropped first.
//
// A bitmap comes from the file itself for the formats the web view decodes, else from the
// native thumbnail at 1920 pixels. A reply that names another file than the one asked for is
// dropped, so the viewer never paints one picture under another's name.
import { invoke } from '../shell/index.js';
import { appState } from '../app/state.js';
import { identityKeyOfNormalized, matchesNativeKey, normalizePath, pathIdentityKey } from '../common/paths.js';
import { base64ToBytes, fileAssetUrl, fileExtension, objectUrlStats } from './reply.js';

const CAPACITY = 48;
const VIEWER_SIZE = 1920;
/** A disk-cache reply smaller than this on its long side is not good enough for the viewer. */
const MIN_DISK_LONG_SIDE = 1280;
const DIRECT_DECODE_EXTS = new Set(['jpg', 'jpeg', 'png', 'webp', 'bmp', 'gif', 'avif', 'tif', 'tiff']);
const VIDEO_EXTS = new Set(['mp4', 'mov', 'webm', 'm4v']);
const ALLOC_REPORT_MS = 2000;

/** @type {Map<string, {bitmap: ImageBitmap, lastUsed: number}>} */
const decodedThumbCache = new Map();
/** Loads on their way, by identity key: a second caller of the same file shares the first's. */
const loading = new Map();

// --- Allocation counters (storage switch lumora_viewer_alloc_perf) ---

const allocCounts = { bitmaps: 0, bitmapsClosed: 0, canvases: 0, hits: 0, misses: 0, evictions: 0, collected: 0 };
/** @type {FinalizationRegistry<string> | null} */
let collectedRegistry = null;
/** @type {ReturnType<typeof setInterval> | null} */
let allocReportTimer = null;

function allocPerfOn() {
  try {
    return window.localStorage.getItem('lumora_viewer_alloc_perf') === '1';
  } catch {
    return false;
  }
}

/** Starts the 2-second report once, when the switch is on; it prints only while the viewer is open. */
function ensureAllocReport() {
  if (allocReportTimer !== null || !allocPerfOn()) return;
  if (typeof FinalizationRegistry === 'function') {
    collectedRegistry = new FinalizationRegistry(() => {
      allocCounts.collected++;
    });
  }
  allocReportTimer = setInterval(() => {
    if (appState.screen?.type !== 'viewer') return;
    console.info('[viewer-alloc-perf]', {
      objectUrls: objectUrlStats.created,
      objectUrlsRevoked: objectUrlStats.revoked,
      ...allocCounts,
      cached: decodedThumbCache.size,
    });
  }, ALLOC_REPORT_MS);
}

/**
 * Counts an allocation the viewer makes itself (a canvas), for the allocation report.
 * @param {'canvases' | 'bitmaps'} kind
 * @param {object} [value]  the allocated object, watched for its collection
 */
export function countViewerAlloc(kind, value) {
  ensureAllocReport();
  allocCounts[kind]++;
  if (value && collectedRegistry) collectedRegistry.register(value, kind);
}

/** @param {ImageBitmap} bitmap */
function madeBitmap(bitmap) {
  countViewerAlloc('bitmaps', bitmap);
  return bitmap;
}

/** @param {ImageBitmap} bitmap */
function closeBitmap(bitmap) {
  try {
    bitmap.close();
  } catch {
    // Already closed or detached: nothing to release.
  }
  allocCounts.bitmapsClosed++;
}

// --- The cache ---

/**
 * @param {string} key  the identity key of the path
 * @param {boolean} countMiss
 * @returns {ImageBitmap | null}
 */
function lookup(key, countMiss) {
  const entry = decodedThumbCache.get(key);
  if (!entry) {
    if (countMiss) allocCounts.misses++;
    return null;
  }
  entry.lastUsed = Date.now();
  // Moved to the end, so that among entries used within the same millisecond the map's order
  // still tells the least recently used one.
  decodedThumbCache.delete(key);
  decodedThumbCache.set(key, entry);
  allocCounts.hits++;
  return entry.bitmap;
}

/**
 * @param {string} key
 * @param {ImageBitmap} bitmap
 */
function insert(key, bitmap) {
  const old = decodedThumbCache.get(key);
  if (old && old.bitmap !== bitmap) closeBitmap(old.bitmap);
  decodedThumbCache.delete(key);
  decodedThumbCache.set(key, { bitmap, lastUsed: Date.now() });
  while (decodedThumbCache.size > CAPACITY) {
    let oldestKey = null;
    let oldest = Infinity;
    // Ties go to the entry used longest ago: the map keeps the order of use.
    for (const [k, e] of decodedThumbCache) {
      if (e.lastUsed < oldest) {
        oldest = e.lastUsed;
        oldestKey = k;
      }
    }
    if (oldestKey === null) break;
    const evicted = decodedThumbCache.get(oldestKey);
    decodedThumbCache.delete(oldestKey);
    if (evicted) closeBitmap(evicted.bitmap);
    allocCounts.evictions++;
  }
}

/**
 * The cached bitmap of the path, or null; a hit counts as a use.
 * @param {unknown} path
 * @returns {ImageBitmap | null}
 */
export function peekDecodedThumb(path) {
  ensureAllocReport();
  return lookup(pathIdentityKey(path), false);
}

/** Closes and drops every cached bitmap. */
export function clearDecodedThumbs() {
  for (const { bitmap } of decodedThumbCache.values()) closeBitmap(bitmap);
  decodedThumbCache.clear();
}

// --- Getting bitmaps ---

/**
 * The file itself, decoded by the web view.
 * @param {string} path
 * @returns {Promise<ImageBitmap | null>}
 */
async function decodeFileDirectly(path) {
  try {
    const img = new Image();
    img.decoding = 'async';
    await new Promise((resolve, reject) => {
      img.onload = resolve;
      img.onerror = () => reject(new Error('image load failed'));
      img.src = fileAssetUrl(path);
    });
    try {
      await img.decode();
    } catch {
      // The image has loaded; createImageBitmap decodes it itself.
    }
    return madeBitmap(await createImageBitmap(img));
  } catch {
    return null;
  }
}

/**
 * A thumbnail reply as a bitmap, or null when it names another file or does not decode.
 * @param {unknown} reply
 * @param {string} path  the normalised path that was asked for
 * @param {string} key  its identity key
 * @returns {Promise<ImageBitmap | null>}
 */
async function decodeReply(reply, path, key) {
  if (!reply || typeof reply !== 'object') return null;
  const rec = /** @type {Record<string, unknown>} */ (reply);
  const requestKey = typeof rec.requestKey === 'string' ? rec.requestKey : '';
  // The native key resolves links and may differ from the page's: it is asked before dropping.
  if (requestKey && !(await matchesNativeKey(path, key, requestKey))) return null;
  const b64 = typeof rec.base64 === 'string' ? rec.base64 : '';
  if (!b64) return null;
  try {
    const type = typeof rec.mime === 'string' && rec.mime ? rec.mime : 'image/jpeg';
    const blob = new Blob([base64ToBytes(b64)], { type });
    return madeBitmap(await createImageBitmap(blob));
  } catch {
    return null;
  }
}

/**
 * @param {string} cmd
 * @param {Record<string, unknown>} args
 * @param {string} path
 * @param {string} key
 * @returns {Promise<ImageBitmap | null>}
 */
async function fetchBitmap(cmd, args, path, key) {
  try {
    return await decodeReply(await invoke(cmd, args), path, key);
  } catch {
    return null;
  }
}

/**
 * @param {string} path
 * @param {string} key
 * @param {boolean} video
 * @returns {Promise<ImageBitmap | null>}
 */
async function obtain(path, key, video) {
  if (!video && DIRECT_DECODE_EXTS.has(fileExtension(path))) {
    const direct = await decodeFileDirectly(path);
    if (direct) return direct;
  }
  const disk = await fetchBitmap('get_thumbnail_binary_disk_cache_only', { path, size: VIEWER_SIZE }, path, key);
  if (disk) {
    if (video || Math.max(disk.width, disk.height) >= MIN_DISK_LONG_SIDE) return disk;
    closeBitmap(disk);
  }
  return fetchBitmap('get_thumbnail_binary', { path, size: VIEWER_SIZE, viewerBypassVideoPosterCache: video }, path, key);
}

/**
 * The path is normalised here, where it enters, and only its key travels on.
 * @param {unknown} rawPath
 * @param {boolean} video
 * @returns {Promise<ImageBitmap | null>}
 */
function load(rawPath, video) {
  const path = normalizePath(rawPath);
  if (!path) return Promise.resolve(null);
  return loadNormalized(path, identityKeyOfNormalized(path), video);
}

/**
 * @param {string} path  a `normalizePath` text, not empty
 * @param {string} key  its identity key
 * @param {boolean} video
 * @returns {Promise<ImageBitmap | null>}
 */
function loadNormalized(path, key, video) {
  ensureAllocReport();
  const hit = lookup(key, true);
  if (hit) return Promise.resolve(hit);
  const running = loading.get(key);
  if (running) return running;
  const promise = obtain(path, key, video)
    .then((bitmap) => {
      if (bitmap) insert(key, bitmap);
      return bitmap;
    })
    .finally(() => loading.delete(key));
  loading.set(key, promise);
  return promise;
}

/**
 * The bitmap of a picture for the viewer, from the cache, the file or the thumbnail pipeline;
 * null when none could be had (then nothing is cached).
 * @param {unknown} path
 * @returns {Promise<ImageBitmap | null>}
 */
export function loadDecodedThumb(path) {
  return load(path, false);
}

/**
 * The poster frame of a video as a bitmap; a cached poster is taken as it is, a new one is
 * made without the native poster cache.
 * @param {unknown} path
 * @returns {Promise<ImageBitmap | null>}
 */
export function loadVideoPosterThumb(path) {
  return load(path, true);
}

/**
 * Starts loading, without waiting, the neighbours of `index` not cached yet, nearest first:
 * index, +1, -1, +2, -2.
 * @param {number} index
 * @param {readonly (string | {path?: string})[]} list
 */
export function preloadNeighbourThumbs(index, list) {
  if (!Array.isArray(list)) return;
  const at = Math.trunc(Number(index));
  if (!Number.isFinite(at)) return;
  for (const offset of [0, 1, -1, 2, -2]) {
    const item = list[at + offset];
    const path = normalizePath(typeof item === 'string' ? item : item?.path);
    if (!path) continue;
    const key = identityKeyOfNormalized(path);
    if (decodedThumbCache.has(key)) continue;
    loadNormalized(path, key, VIDEO_EXTS.has(fileExtension(path))).catch(() => {});
  }
}
