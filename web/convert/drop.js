// Dropped paths of the convert tab: the folder a drop names, and the window's and the drop
// target's drag-and-drop handling.
import { invoke, listen, onWindowDragDrop } from '../shell/index.js';
import { decodePathComponent, pathText, showAppToast } from '../common/index.js';
import { t } from '../i18n/index.js';
import { appState } from '../app/state.js';

const FILE_URL = /^file:\/\//i;
const LOOKS_LIKE_FILE = /\.[A-Za-z0-9]+$/;

/**
 * A dropped path without a leading "file://". Its blanks stay on Linux (`pathText`): a drop
 * names a file exactly, and "a.jpg " is not "a.jpg".
 * @param {string} text
 */
function withoutFileUrl(text) {
  return pathText(text).replace(FILE_URL, '');
}

/**
 * Components rebuilt in the style of `like`: a drive once, a network prefix, a leading "/".
 * @param {string} like
 * @param {string[]} parts
 */
function rebuild(like, parts) {
  const sep = like.includes('\\') ? '\\' : '/';
  if (/^[A-Za-z]:[\\/]/.test(like)) return parts[0] + sep + parts.slice(1).join(sep);
  if (like.startsWith('\\\\') || like.startsWith('//')) return like.slice(0, 2) + parts.join(sep);
  if (like.startsWith('/')) return '/' + parts.join('/');
  return parts.join(sep);
}

/** @param {string} text */
const componentsOf = (text) => text.split(/[\\/]+/).filter((c) => c !== '');

/**
 * The folder a dropped path names: the path itself, or its parent when the last component looks
 * like a file name (a dot followed by letters or digits).
 * @param {string} path
 */
export function folderOfDroppedPath(path) {
  const text = withoutFileUrl(String(path ?? ''));
  const parts = componentsOf(text);
  if (parts.length > 0 && LOOKS_LIKE_FILE.test(parts[parts.length - 1])) parts.pop();
  if (parts.length === 0) return text;
  return rebuild(text, parts);
}

/**
 * The leading components common to every path (compared as they are: Linux names are
 * case-sensitive), in the style of the first path; empty when they share none.
 * @param {string[]} paths
 */
export function commonFolder(paths) {
  if (paths.length === 0) return '';
  const split = paths.map(componentsOf);
  const common = [];
  for (let i = 0; i < split[0].length; i++) {
    const part = split[0][i];
    if (!split.every((p) => p[i] === part)) break;
    common.push(part);
  }
  return common.length === 0 ? '' : rebuild(paths[0], common);
}

/**
 * The one folder of a drop.
 * @param {string[]} paths
 * @param {(path: string) => string} [folderOf]
 */
export function folderFromDroppedPaths(paths, folderOf = folderOfDroppedPath) {
  const folders = paths
    .map((p) => pathText(p))
    .filter((p) => p.trim() !== '')
    .map((p) => folderOf(p));
  if (folders.length === 0) return '';
  const distinct = [...new Set(folders)];
  if (distinct.length === 1) return distinct[0];
  return commonFolder(distinct) || folders[0];
}

/**
 * The paths a DOM drop carries: native file paths where the engine gives them, else the lines
 * of its "text/uri-list" (or "text/plain") data, "file://" removed and percent-decoded; a line
 * that is no "file://" address keeps its blanks on Linux.
 * @param {DataTransfer | null} transfer
 * @returns {string[]}
 */
export function collectDroppedPaths(transfer) {
  if (!transfer) return [];
  /** @param {unknown} f */
  const nativePath = (f) => (f && typeof (/** @type {any} */ (f).path) === 'string' ? /** @type {any} */ (f).path : '');
  const fromItems = [...(transfer.items ?? [])]
    .filter((item) => item.kind === 'file')
    .map((item) => nativePath(item.getAsFile()))
    .filter(Boolean);
  if (fromItems.length > 0) return fromItems;
  const fromFiles = [...(transfer.files ?? [])].map(nativePath).filter(Boolean);
  if (fromFiles.length > 0) return fromFiles;
  const text = transfer.getData('text/uri-list') || transfer.getData('text/plain') || '';
  return text
    .split(/\r?\n/)
    .filter((line) => line.trim() !== '' && !line.trim().startsWith('#'))
    .map((line) => {
      // An address holds no bare blank: its line is trimmed, and its escapes decoded. A plain
      // path keeps its blanks and its "%" (a file may be named "100%41.jpg").
      if (FILE_URL.test(line.trim())) return decodePathComponent(line.trim().replace(FILE_URL, ''));
      return pathText(line);
    });
}

/** @param {string} path */
async function entryKind(path) {
  try {
    return String(await invoke('path_entry_kind', { path }));
  } catch {
    return null;
  }
}

/**
 * Puts the folder of a drop into the input field and its default output into the output field.
 * A dropped path that is a folder is that folder, whatever its name looks like.
 * @param {string[]} paths
 * @param {(input: string) => string} namer
 */
export async function applyDroppedFolder(paths, namer) {
  const cleaned = paths.map((p) => withoutFileUrl(String(p ?? ''))).filter((p) => p !== '');
  const kinds = new Map(await Promise.all(cleaned.map(async (p) => /** @type {const} */ ([p, await entryKind(p)]))));
  const folder = folderFromDroppedPaths(cleaned, (p) => (kinds.get(p) === 'directory' ? p : folderOfDroppedPath(p)));
  if (folder === '') {
    showAppToast(t('convertDropNoPath'));
    return;
  }
  const kind = await entryKind(folder);
  if (kind === 'file') {
    showAppToast(t('convertDropNeedFolder'));
    return;
  }
  if (kind !== null && kind !== 'directory') {
    showAppToast(t('convertDropPathNotFound'));
    return;
  }
  const input = /** @type {HTMLInputElement | null} */ (document.getElementById('input'));
  const output = /** @type {HTMLInputElement | null} */ (document.getElementById('output'));
  if (input) {
    input.value = folder;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }
  if (output) output.value = namer(folder);
  document.getElementById('drop')?.classList.remove('over');
}

/** @type {(() => void) | null} */
let windowUnlisten = null;
let windowInstalling = false;
let readyHooked = false;
/** @type {(input: string) => string} */
let currentNamer = (input) => input;

const dropTarget = () => (appState.tab === 'convert' ? document.getElementById('drop') : null);

/** @param {import('../shell/window_drag.js').WindowDragEvent} event */
function onWindowDrag(event) {
  const drop = dropTarget();
  if (!drop) return;
  if (event.type === 'enter' || event.type === 'over') drop.classList.add('over');
  else if (event.type === 'leave') drop.classList.remove('over');
  else if (event.type === 'drop') {
    drop.classList.remove('over');
    if (event.paths.length > 0) void applyDroppedFolder(event.paths, currentNamer);
  }
}

async function installWindowListener() {
  if (windowUnlisten || windowInstalling) return;
  windowInstalling = true;
  try {
    windowUnlisten = await onWindowDragDrop(onWindowDrag);
  } catch (err) {
    console.warn('[convert] onDragDropEvent unavailable:', err);
  } finally {
    windowInstalling = false;
  }
}

/**
 * Binds the window's drag-and-drop events to the convert tab, once for the page, and again after
 * every "webview-ready".
 * @param {(input: string) => string} namer
 */
export function installConvertDropHandling(namer) {
  currentNamer = namer;
  void installWindowListener();
  if (!readyHooked) {
    readyHooked = true;
    window.addEventListener('dragend', () => document.getElementById('drop')?.classList.remove('over'));
    listen('webview-ready', () => {
      const old = windowUnlisten;
      windowUnlisten = null;
      if (old) old();
      void installWindowListener();
    }).catch((err) => console.warn('[convert] webview-ready listener unavailable:', err));
  }
}

/** @type {WeakSet<HTMLElement>} */
const boundTargets = new WeakSet();

/**
 * Drops on the drop target itself (bound once per element).
 * @param {HTMLElement} drop
 * @param {(input: string) => string} namer
 */
export function bindDropTarget(drop, namer) {
  if (boundTargets.has(drop)) return;
  boundTargets.add(drop);
  /** @param {DragEvent} e */
  const over = (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    drop.classList.add('over');
  };
  drop.addEventListener('dragenter', over);
  drop.addEventListener('dragover', over);
  drop.addEventListener('dragleave', (e) => {
    const into = /** @type {Node | null} */ (e.relatedTarget);
    if (into && drop.contains(into)) return;
    drop.classList.remove('over');
  });
  drop.addEventListener('drop', (e) => {
    drop.classList.remove('over');
    const paths = collectDroppedPaths(e.dataTransfer);
    if (paths.length === 0) return;
    e.preventDefault();
    void applyDroppedFolder(paths, namer);
  });
}
