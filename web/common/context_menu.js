// The right-click menu on media paths: open, select, delete and show in the folder.
//
// At most one menu exists at a time. The screen that owns the selection installs the
// handler record; until then the menu offers only "open in folder".
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { normalizePath } from './paths.js';
import { isLinux } from './platform.js';
import { showAppToast } from './toast.js';

/**
 * @typedef {object} PathContextMenuHandlers
 * @property {(path: string) => unknown} [onOpen]
 * @property {(path: string) => unknown} [onToggleSelect]
 * @property {(path: string) => boolean} [isPathSelected]
 * @property {() => number} [getSelectedCount]
 * @property {(paths: string[]) => unknown} [onDelete]  an empty list means the whole selection
 */

const MENU_MARGIN_PX = 8;
/** On Linux a menu still open this long after "open in folder" is released. */
const menuSafetyReleaseMs = 8000;
const MENU_STYLE =
  'position:fixed;z-index:600;min-width:168px;padding:6px 0;background:#2a2a2a;border:1px solid #444;' +
  'border-radius:8px;box-shadow:0 8px 24px rgba(0,0,0,0.45);';
const ENTRY_STYLE =
  'display:block;width:100%;text-align:left;padding:10px 14px;background:none;border:none;color:#eee;' +
  'font-size:14px;cursor:pointer;';
const MEDIA_SELECTOR = '.img-thumb-wrap[data-path], .album-card[data-path], [data-album-explorer-img]';

/** @type {PathContextMenuHandlers} */
let handlers = {};
/** @type {HTMLDivElement | null} */
let openMenu = null;
/** @type {ReturnType<typeof setTimeout> | null} */
let safetyTimer = null;
let dismissInstalled = false;
/** @type {WeakSet<EventTarget>} */
const installedTargets = new WeakSet();

/** Replaces the whole handler record. @param {PathContextMenuHandlers} record */
export function setPathContextMenuHandlers(record) {
  handlers = record && typeof record === 'object' ? record : {};
}

/**
 * Writes one step of the folder-open road: on Linux to the native log, elsewhere to the
 * console.
 * @param {string} phase
 * @param {object} [detail]
 */
export function logFolderOpen(phase, detail) {
  const detailText = detail === undefined ? '' : JSON.stringify(detail);
  if (isLinux()) {
    invoke('log_folder_open_client', { phase, detail: detailText }).catch(() => {
      console.warn('[linux-folder-open]', phase, detail);
    });
  } else {
    console.log('[folder-open]', phase, detail);
  }
}

function cancelSafetyTimer() {
  if (safetyTimer !== null) {
    clearTimeout(safetyTimer);
    safetyTimer = null;
  }
}

/** Removes the open menu, if any. */
export function closePathContextMenu() {
  cancelSafetyTimer();
  if (!openMenu) return;
  logFolderOpen('overlay-hide', { hadMenu: true });
  openMenu.remove();
  openMenu = null;
}

function installDismissListeners() {
  if (dismissInstalled) return;
  dismissInstalled = true;
  window.addEventListener('click', () => closePathContextMenu(), true);
  window.addEventListener('scroll', () => closePathContextMenu(), true);
  window.addEventListener(
    'keydown',
    (event) => {
      if (event.key === 'Escape') closePathContextMenu();
    },
    true,
  );
}

/**
 * Shows the file at `path` in its folder; a failure is shown as a toast with the native
 * side's text.
 * @param {string} path
 */
export async function openContainingFolderFromMenu(path) {
  logFolderOpen('request-start', { path });
  closePathContextMenu();
  if (isLinux()) {
    safetyTimer = setTimeout(() => {
      safetyTimer = null;
      if (openMenu) {
        logFolderOpen('safety-release', { reason: 'timeout' });
        closePathContextMenu();
      }
    }, menuSafetyReleaseMs);
  }
  try {
    await invoke('open_containing_folder', { path });
    logFolderOpen('invoke-resolve', { path, ok: true });
  } catch (err) {
    const reason = err && typeof err === 'object' && typeof err.message === 'string' ? err.message : String(err);
    logFolderOpen('invoke-reject', { path, reason });
    showAppToast(reason);
  } finally {
    closePathContextMenu();
    logFolderOpen('finally', { path });
  }
}

/**
 * @param {string} label
 * @param {() => void} action
 */
function menuEntry(label, action) {
  const button = document.createElement('button');
  button.type = 'button';
  button.style.cssText = ENTRY_STYLE;
  button.textContent = label;
  button.addEventListener('mouseenter', () => {
    button.style.background = '#3a3a3a';
  });
  button.addEventListener('mouseleave', () => {
    button.style.background = 'none';
  });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    action();
  });
  return button;
}

/** @param {string} path */
function menuEntries(path) {
  const h = handlers;
  const entries = [];
  if (typeof h.onOpen === 'function') {
    entries.push(
      menuEntry(t('contextMenuOpen'), () => {
        closePathContextMenu();
        h.onOpen(path);
      }),
    );
  }
  if (typeof h.onToggleSelect === 'function') {
    const selected = typeof h.isPathSelected === 'function' && h.isPathSelected(path) === true;
    entries.push(
      menuEntry(selected ? t('contextMenuDeselect') : t('contextMenuSelect'), () => {
        closePathContextMenu();
        h.onToggleSelect(path);
      }),
    );
  }
  if (typeof h.onDelete === 'function') {
    entries.push(
      menuEntry(t('contextMenuDelete'), () => {
        closePathContextMenu();
        const count = typeof h.getSelectedCount === 'function' ? Number(h.getSelectedCount()) : 0;
        const selected = typeof h.isPathSelected === 'function' && h.isPathSelected(path) === true;
        h.onDelete(count > 0 && selected ? [] : [path]);
      }),
    );
  }
  entries.push(menuEntry(t('contextMenuOpenInFolder'), () => void openContainingFolderFromMenu(path)));
  return entries;
}

/**
 * Shows the menu for `path` at the client point (x, y), kept wholly inside the window.
 * @param {number} x
 * @param {number} y
 * @param {string} path
 */
export function showPathContextMenu(x, y, path) {
  closePathContextMenu();
  installDismissListeners();
  const menu = document.createElement('div');
  menu.className = 'path-context-menu';
  menu.style.cssText = MENU_STYLE;
  for (const entry of menuEntries(path)) menu.appendChild(entry);
  document.body.appendChild(menu);
  openMenu = menu;
  logFolderOpen('overlay-show', { path });

  const { width, height } = menu.getBoundingClientRect();
  let left = Number(x) || 0;
  let top = Number(y) || 0;
  if (left + width > window.innerWidth - MENU_MARGIN_PX) left = window.innerWidth - width - MENU_MARGIN_PX;
  if (top + height > window.innerHeight - MENU_MARGIN_PX) top = window.innerHeight - height - MENU_MARGIN_PX;
  menu.style.left = `${Math.max(MENU_MARGIN_PX, left)}px`;
  menu.style.top = `${Math.max(MENU_MARGIN_PX, top)}px`;
}

/**
 * The media path of the clicked element: a thumbnail, album card or folder-explorer image (each
 * holds its path as it came: a "%41" in it is part of the name), else the viewer's image; the
 * empty text for anything else.
 * @param {EventTarget | null} target
 * @returns {string}
 */
export function pathFromContextTarget(target) {
  if (!(target instanceof Element)) return '';
  const media = target.closest(MEDIA_SELECTOR);
  if (media) {
    const value = media.getAttribute('data-path') || media.getAttribute('data-album-explorer-img') || '';
    if (value) {
      const path = normalizePath(value);
      if (path) return path;
    }
  }
  const viewerImg = target.closest('#viewer-img');
  if (viewerImg) {
    const src = viewerImg.getAttribute('data-src');
    if (src) return normalizePath(src);
  }
  return '';
}

/**
 * Installs the right-click listener on `target` (the document when none), once per target.
 * A right click on anything that is not a media path keeps the web view's own behaviour.
 * @param {EventTarget} [target]
 */
export function installPathContextMenu(target = document) {
  if (installedTargets.has(target)) return;
  installedTargets.add(target);
  target.addEventListener(
    'contextmenu',
    (event) => {
      const path = pathFromContextTarget(event.target);
      if (!path) return;
      event.preventDefault();
      const pointer = /** @type {MouseEvent} */ (event);
      showPathContextMenu(pointer.clientX, pointer.clientY, path);
    },
    true,
  );
}
