// Thumbnail replies as image sources: bytes to object URLs and back, file URLs with refresh
// stamps, and the classification of thumbnail failures.
//
// Every object URL an image element shows is kept in its `data-obj-url` so that the element
// can release it when it gets a new one or is cleared; a URL never outlives its element's use.
import { viewerSettings } from '../app/viewer_prefs.js';
import { convertFileSrc } from '../shell/index.js';
import { encodePathComponent, normalizePath } from '../common/paths.js';

const DEFAULT_GRID_SIZE = 180;

/** Object URLs made and released through this module (read by the allocation counters). */
export const objectUrlStats = { created: 0, revoked: 0 };

/**
 * A thumbnail size as the native side takes it: rounded, then clamped to 64..4096; a value
 * that is not a number at all gives the default grid size.
 * @param {unknown} n
 * @returns {number}
 */
export function clampThumbSize(n) {
  const v = Math.round(Number(n));
  if (Number.isNaN(v)) return DEFAULT_GRID_SIZE;
  return Math.min(4096, Math.max(64, v));
}

/** The grid thumbnail size: the thumbnailSize preference, clamped; 180 when it is not finite. */
export function gridThumbSize() {
  const n = Number(viewerSettings.thumbnailSize);
  return Number.isFinite(n) ? clampThumbSize(n) : DEFAULT_GRID_SIZE;
}

/**
 * @param {unknown} value
 * @returns {string}
 */
const text = (value) => (typeof value === 'string' ? value : '');

/**
 * The bytes of a base64 text; throws on a text that is not base64.
 * @param {string} b64
 * @returns {Uint8Array}
 */
export function base64ToBytes(b64) {
  let bin;
  try {
    bin = atob(b64);
  } catch {
    throw new Error('thumbnail reply is not valid base64');
  }
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

/**
 * The picture type the first bytes announce, or the empty text when they announce none.
 * @param {Uint8Array} b
 * @returns {string}
 */
export function sniffImageType(b) {
  const at = (i, ...values) => values.every((v, k) => b[i + k] === v);
  if (at(0, 0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (at(0, 0x89, 0x50, 0x4e, 0x47)) return 'image/png';
  if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return 'image/webp';
  if (at(0, 0x47, 0x49, 0x46)) return 'image/gif';
  if (at(0, 0x42, 0x4d)) return 'image/bmp';
  if (at(0, 0x49, 0x49, 0x2a, 0x00) || at(0, 0x4d, 0x4d, 0x00, 0x2a)) return 'image/tiff';
  return '';
}

/**
 * A thumbnail reply as an object URL. The type the bytes announce wins over the reply's
 * "mime"; with neither the blob is "application/octet-stream". Throws when the reply holds
 * no base64 text that decodes.
 * @param {unknown} reply
 * @returns {string}
 */
export function replyToObjectUrl(reply) {
  const rec = reply && typeof reply === 'object' ? /** @type {Record<string, unknown>} */ (reply) : {};
  const bytes = base64ToBytes(text(rec.base64));
  const type = sniffImageType(bytes) || text(rec.mime).trim() || 'application/octet-stream';
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  objectUrlStats.created++;
  return url;
}

/**
 * The two hashes of a reply, under either spelling of their keys; absent ones are empty.
 * @param {unknown} reply
 * @returns {{pathHash: string, contentHash: string}}
 */
export function readReplyHashes(reply) {
  const rec = reply && typeof reply === 'object' ? /** @type {Record<string, unknown>} */ (reply) : {};
  return {
    pathHash: text(rec.pathHash) || text(rec.path_hash),
    contentHash: text(rec.contentHash) || text(rec.content_hash),
  };
}

/**
 * Shows `url` in the element, releasing the object URL it showed before.
 * @param {HTMLImageElement} img
 * @param {string} url
 */
export function setImgObjectUrl(img, url) {
  const old = img.dataset.objUrl;
  if (old && old !== url) revoke(old);
  img.dataset.objUrl = url;
  img.src = url;
}

/** @param {string} url */
function revoke(url) {
  URL.revokeObjectURL(url);
  objectUrlStats.revoked++;
}

/**
 * Releases the object URL the element holds and forgets it; the element keeps its source.
 * @param {HTMLImageElement} img
 */
export function releaseImgObjectUrl(img) {
  const url = img.dataset.objUrl;
  if (url) revoke(url);
  delete img.dataset.objUrl;
}

/**
 * Releases the element's object URL and removes its source.
 * @param {HTMLImageElement} img
 */
export function clearImgSource(img) {
  releaseImgObjectUrl(img);
  img.removeAttribute('src');
}

/** Slash-form path -> time (ms) of its last forced refresh. Entries are never removed. */
const refreshStamps = new Map();
let stampListenerInstalled = false;

function installStampListener() {
  if (stampListenerInstalled) return;
  stampListenerInstalled = true;
  window.addEventListener('thumb-force-refresh', (ev) => {
    const detail = /** @type {CustomEvent} */ (ev).detail;
    const path = normalizePath(detail && typeof detail.path === 'string' ? detail.path : '');
    if (!path) return;
    const ts = detail && typeof detail.ts === 'number' && Number.isFinite(detail.ts) ? detail.ts : Date.now();
    refreshStamps.set(path, ts);
  });
}

/** Pictures the page's engine cannot decode; the program hands them over as JPEG or PNG. */
const CONVERTED_PICTURE_EXTS = new Set(['tif', 'tiff']);

/**
 * The URL the page loads the file at `path` from: the shell's file URL, or for a TIFF the
 * program's `lumimg` scheme, which answers it as JPEG or PNG. A file that was refreshed by force
 * gets its refresh time as parameter "t", so the web view does not show an older copy it keeps.
 * @param {unknown} path
 * @returns {string}
 */
export function fileAssetUrl(path) {
  installStampListener();
  const slash = normalizePath(path);
  const url = CONVERTED_PICTURE_EXTS.has(fileExtension(slash))
    ? `${location.origin}/lumimg/?path=${encodePathComponent(slash)}`
    : convertFileSrc(slash);
  const stamp = refreshStamps.get(slash);
  if (stamp === undefined) return url;
  return `${url}${url.includes('?') ? '&' : '?'}t=${encodeURIComponent(String(stamp))}`;
}

const DECODER_WORDS = ['heic', 'heif', 'libheif', 'hevc', 'h265', 'h.265', 'unsupported', 'not supported', 'no decoder', 'invalid data found'];

/**
 * The failure text says a decoder or codec is missing, rather than that the file is broken.
 * @param {unknown} reason
 */
export function isDecoderErrorText(reason) {
  const s = String(reason ?? '').toLowerCase();
  if (DECODER_WORDS.some((w) => s.includes(w))) return true;
  if (s.includes('codec') && ['missing', 'not found', 'unsupported'].some((w) => s.includes(w))) return true;
  return s.includes('ffmpeg') && (s.includes('heif') || s.includes('heic'));
}

/**
 * The lower-cased extension of the path's file name, without the dot; empty when none.
 * @param {unknown} path
 */
export function fileExtension(path) {
  const p = normalizePath(path);
  const name = p.slice(p.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/**
 * A HEIC or HEIF file failed because this machine cannot decode it (not because the request
 * was overtaken or the page could not paint the answer).
 * @param {unknown} path
 * @param {unknown} reason
 */
export function isHeifRuntimeFailure(path, reason) {
  const ext = fileExtension(path);
  if (ext !== 'heic' && ext !== 'heif') return false;
  const r = String(reason ?? '').trim();
  if (!r) return false;
  const lower = r.toLowerCase();
  if (['superseded', 'abandoned', 'requestkey mismatch'].some((w) => lower.includes(w))) return false;
  if (lower === 'img decode error') return false;
  if (lower.includes('blob decode failed') && !lower.includes('ffmpeg')) return false;
  return isDecoderErrorText(r);
}

/**
 * A failure text without the file's own path in it: failure texts name the file, and a word of
 * its folder or name ("Abandoned places/") says nothing of what happened.
 * @param {unknown} reason
 * @param {unknown} [path]
 */
export function answerTextBesidesPath(reason, path) {
  const text = String(reason ?? '');
  const p = typeof path === 'string' ? path : '';
  return p ? text.split(p).join(' ') : text;
}

/**
 * The thumbnail pipeline's control answers: the request was replaced by a newer one of the
 * same file and size or given up (any text naming either), paused for the user interface, or
 * refused for a recent failure without a new try (each bare, not followed by a failed ffmpeg
 * fallback). The first two say nothing of the file: the load is tried again, or left for the
 * next pass. A refusal for a recent failure is that failure's answer again: a grid cell ends
 * on it as on the failure (until the file changes; see cell_endings.js). Null for any other
 * text (a real failure). The file's path, where given, is not read as part of the text.
 * @param {unknown} reason
 * @param {unknown} [path]
 * @returns {'superseded' | 'paused' | 'cooldown' | null}
 */
export function controlAnswerKind(reason, path) {
  const lower = answerTextBesidesPath(reason, path).toLowerCase();
  if (lower.includes('superseded') || lower.includes('abandoned')) return 'superseded';
  if (lower.includes('ffmpeg fallback failed')) return null;
  if (lower.includes('thumbnail paused for ui')) return 'paused';
  if (lower.includes('previously failed (cooldown)')) return 'cooldown';
  return null;
}
