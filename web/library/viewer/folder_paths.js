// Folder forms of the viewer: keys, parents and browse roots of slash-form paths.
//
// A drive root ("D:/") and "/" are roots: they keep their trailing slash and have no parent.
import { isWindowsUserAgent, pathText, separatorsToSlash } from '../../common/paths.js';

const DRIVE_ROOT = /^[A-Za-z]:\/$/;
const BARE_DRIVE = /^[A-Za-z]:$/;

/**
 * Slash form with runs of "/" collapsed; blanks kept on Linux, where "/a/b " and "/a/b" are two
 * folders (`pathText`).
 * @param {unknown} path
 */
function collapsed(path) {
  return separatorsToSlash(pathText(path)).replace(/\/{2,}/g, '/');
}

/** @param {string} text */
const isRoot = (text) => text === '/' || DRIVE_ROOT.test(text);

/**
 * The key folders are compared by: collapsed slashes, no trailing "/" except on a root,
 * lower-cased only under a Windows user agent.
 * @param {unknown} path
 */
export function viewerFolderKey(path) {
  let key = collapsed(path);
  if (!key) return '';
  if (!isRoot(key)) key = key.replace(/\/+$/, '');
  return isWindowsUserAgent() ? key.toLowerCase() : key;
}

/**
 * The parent folder of a path: "/" and drive roots are their own parents' end (they give
 * themselves), a bare drive gives its root, a name without "/" gives "".
 * @param {unknown} path
 */
export function viewerParentFolder(path) {
  const text = collapsed(path);
  if (!text) return '';
  if (isRoot(text)) return text;
  if (BARE_DRIVE.test(text)) return `${text}/`;
  const trimmed = text.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return '';
  if (cut === 0) return '/';
  const parent = trimmed.slice(0, cut);
  return BARE_DRIVE.test(parent) ? `${parent}/` : parent;
}

/**
 * A folder as the viewer stores it for browsing: collapsed slashes, trailing "/" removed
 * unless the folder is a root.
 * @param {unknown} path
 */
export function normalizeBrowseRoot(path) {
  let text = collapsed(path);
  while (text.length > 1 && text.endsWith('/') && !isRoot(text)) text = text.slice(0, -1);
  return text;
}

/**
 * The path lies directly in the folder.
 * @param {unknown} path
 * @param {unknown} folder
 */
export function isDirectChildOf(path, folder) {
  const key = viewerFolderKey(folder);
  return key !== '' && key === viewerFolderKey(viewerParentFolder(path));
}

/** The last name of a path (the whole text when it has no "/"). @param {unknown} path */
export function folderLabel(path) {
  const text = separatorsToSlash(pathText(path)).replace(/\/+$/, '');
  const cut = text.lastIndexOf('/');
  return cut < 0 ? text : text.slice(cut + 1);
}
