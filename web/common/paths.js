// Path texts from the native side, dialogs and the page in one comparable form.
//
// Two forms: the normalised path (stored, shown and sent back to the native side) and the
// identity key (compared, never shown). Under a Windows user agent backslashes are
// separators and letter case does not tell files apart; on Linux a backslash is an
// ordinary file-name character and "A.jpg" and "a.jpg" are two files, so both stay.
import { invoke } from '../shell/index.js';

// A path inside a URL or an encoded attribute keeps the bytes of a name that is no UTF-8.
export { encodePathComponent, decodePathComponent } from '../shell/index.js';

/** @type {boolean | undefined} */
let windowsUserAgent;

/** The user agent contains "Windows" in any letter case; false without a navigator. */
export function isWindowsUserAgent() {
  // Asked for every path the page compares; the user agent is fixed for the page's life.
  if (windowsUserAgent === undefined) {
    const nav = globalThis.navigator;
    windowsUserAgent = Boolean(nav) && /windows/i.test(String(nav.userAgent ?? ''));
  }
  return windowsUserAgent;
}

/** Backslashes become slashes where they separate folders (a Windows user agent). */
export function separatorsToSlash(text) {
  return isWindowsUserAgent() ? text.replaceAll('\\', '/') : text;
}

/**
 * Any value as a path text, blanks kept: on Linux "a.jpg " and "a.jpg" are two files and the
 * page cannot tell which one a text means, so the native side decides (it trims only a path
 * that does not exist as given). Under a Windows user agent, where names never end in a
 * blank, it is trimmed. Absent and null give the empty text.
 * @param {unknown} value
 * @returns {string}
 */
export function pathText(value) {
  const text = String(value ?? '');
  return isWindowsUserAgent() ? text.trim() : text;
}

/**
 * Any value as a path text (`pathText`) with the platform's separators as "/"; absent, null,
 * false, 0 and the empty text give the empty text.
 * @param {unknown} value
 * @returns {string}
 */
export function normalizePath(value) {
  if (!value) return '';
  return separatorsToSlash(pathText(value));
}

/** @param {string} text */
function stripTrailingSlashes(text) {
  let end = text.length;
  while (end > 0 && text[end - 1] === '/') end--;
  return text.slice(0, end);
}

/**
 * The folder that holds `path`: the empty text for a bare name, "/" for a path whose
 * only slash is its first character.
 * @param {unknown} path
 * @returns {string}
 */
export function parentDirectory(path) {
  const p = stripTrailingSlashes(normalizePath(path));
  const last = p.lastIndexOf('/');
  if (p === '' || last < 0) return '';
  if (last === 0) return '/';
  return p.slice(0, last);
}

/**
 * The key two paths are compared by: a verbatim "//?/" and the slash of "/C:" removed,
 * lower-cased under a Windows user agent, trailing slashes removed (a lone "/" gives "").
 * @param {unknown} path
 * @returns {string}
 */
export function pathIdentityKey(path) {
  return identityKeyOfNormalized(normalizePath(path));
}

/**
 * `pathIdentityKey` of a text that `normalizePath` already gave: where a path enters once and
 * its key travels on, it is not normalised again.
 * @param {string} path
 * @returns {string}
 */
export function identityKeyOfNormalized(path) {
  let key = path;
  if (key.startsWith('//?/')) key = key.slice(4);
  if (/^\/[A-Za-z]:/.test(key)) key = key.slice(1);
  if (isWindowsUserAgent()) key = key.toLowerCase();
  return stripTrailingSlashes(key);
}

/** Both paths name the same file. */
export function samePath(a, b) {
  return pathIdentityKey(a) === pathIdentityKey(b);
}

/**
 * Both paths share one thumbnail: the same identity key here, or the native side's key of
 * the first (which resolves links) equals the second's. A failed call answers false.
 * @returns {Promise<boolean>}
 */
export async function sameThumbnailIdentity(a, b) {
  const path = normalizePath(a);
  return matchesNativeKey(path, identityKeyOfNormalized(path), b);
}

/**
 * `sameThumbnailIdentity` of a normalised path whose identity key is known, against a key the
 * native side answered (a reply's requestKey). A failed call answers false.
 * @param {string} path  a `normalizePath` text
 * @param {string} key  its `identityKeyOfNormalized`
 * @param {unknown} nativeKey
 * @returns {Promise<boolean>}
 */
export async function matchesNativeKey(path, key, nativeKey) {
  const other = pathIdentityKey(nativeKey);
  if (key === other) return true;
  try {
    const resolved = await invoke('thumb_identity_key', { path });
    return pathIdentityKey(resolved) === other;
  } catch {
    return false;
  }
}

/**
 * The key a scan folder is told apart by: its `pathText` (blanks kept on Linux), separators as
 * "/", trailing slashes removed; lower-cased only under a Windows user agent, since on Linux
 * letter case names different folders.
 * @param {unknown} folder
 * @returns {string}
 */
export function scanFolderKey(folder) {
  const key = stripTrailingSlashes(separatorsToSlash(pathText(folder)));
  return isWindowsUserAgent() ? key.toLowerCase() : key;
}

/**
 * Normalised, non-empty, one per identity key, in the given order.
 * @param {unknown} paths
 * @returns {string[]}
 */
export function uniqueNormalizedPaths(paths) {
  if (!Array.isArray(paths)) return [];
  const seen = new Set();
  const out = [];
  for (const raw of paths) {
    const path = normalizePath(raw);
    if (!path) continue;
    const key = pathIdentityKey(path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(path);
  }
  return out;
}
