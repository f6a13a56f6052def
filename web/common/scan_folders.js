// The scan-folder list of the settings screen: reading it, cleaning it and saving it.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { decodePathComponent, pathText, scanFolderKey, separatorsToSlash } from './paths.js';
import { showAppToast } from './toast.js';

/**
 * The folders listed in `#scan-folder-list`, each `li`'s `data-enc` decoded by
 * `decodePathComponent`; an empty list when the list is not shown.
 * @returns {string[]}
 */
export function readScanFolderList() {
  const list = document.getElementById('scan-folder-list');
  if (!list) return [];
  const folders = [];
  for (const item of list.querySelectorAll('li')) {
    const enc = item.getAttribute('data-enc');
    if (enc === null) continue;
    folders.push(decodePathComponent(enc));
  }
  return folders;
}

/**
 * Each folder as its `pathText` with separators as "/" (on Linux blanks stay: the native side
 * keeps a folder that exists as given and trims only one that does not), entries of nothing
 * but blanks dropped, the first form of each folder kept, in order.
 * @param {unknown} folders
 * @returns {string[]}
 */
export function normalizeScanFolders(folders) {
  if (!Array.isArray(folders)) return [];
  const seen = new Set();
  const out = [];
  for (const folder of folders) {
    const text = separatorsToSlash(pathText(folder));
    if (!text.trim()) continue;
    const key = scanFolderKey(text);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(text);
  }
  return out;
}

/**
 * Saves `folders` as the settings' scan folders (every other setting as read), rescans the
 * library and confirms with a toast. A settings file that could not be written still leaves
 * the folders in effect for this run: the library is rescanned and the toast shows the save's
 * error text in place of the confirmation, and the operation rejects with it. Any other
 * failing call rejects at that point; what was saved stays saved.
 * @param {unknown} folders
 */
export async function saveScanFolders(folders) {
  const settings = await invoke('load_settings');
  const record = settings && typeof settings === 'object' ? settings : {};
  const saved = await invoke('save_settings', { settings: { ...record, scan_folders: normalizeScanFolders(folders) } }).then(
    () => null,
    (error) => ({ error }),
  );
  await invoke('scan_all_images');
  if (saved) {
    showAppToast(saved.error);
    throw saved.error;
  }
  showAppToast(t('toastSettingsSaved'));
}
