// The files in scope of the albums tab: the open folder (with or without its subfolders), or
// without one the scan roots. The similar-image search and fast sort use the same scope.
import { invoke } from '../../shell/index.js';
import { debugLog } from '../../debug.js';
import { normalizePath, parentDirectory, pathIdentityKey, uniqueNormalizedPaths } from '../../common/index.js';

/** @param {unknown} answer @returns {string[]} paths of an answer list of image entries */
function entryPaths(answer) {
  if (!Array.isArray(answer)) return [];
  return answer
    .map((e) => normalizePath(e && typeof e === 'object' ? e.path : e))
    .filter(Boolean);
}

/**
 * The paths of a listing command, none when it fails.
 * @param {string} cmd
 * @param {string} folder
 * @param {string} [failText] logged under the albums tag when given
 */
async function listFolder(cmd, folder, failText) {
  try {
    return entryPaths(await invoke(cmd, { folder }));
  } catch (err) {
    if (failText) debugLog('albums', failText, err);
    return [];
  }
}

/**
 * The page's list entries at or under `folder` (recursive) or directly in it.
 * @param {{path?: unknown}[]} images
 * @param {string} folder
 * @param {boolean} recursive
 */
function localInFolder(images, folder, recursive) {
  const key = pathIdentityKey(folder);
  const out = [];
  for (const entry of Array.isArray(images) ? images : []) {
    const path = normalizePath(entry?.path);
    if (!path) continue;
    const own = pathIdentityKey(path);
    const hit = recursive ? own === key || own.startsWith(`${key}/`) : pathIdentityKey(parentDirectory(path)) === key;
    if (hit) out.push(path);
  }
  return out;
}

/**
 * The files in scope, slash form.
 * @param {{path?: unknown}[]} images the page's image list
 * @param {boolean} recursive include subfolders
 * @param {string | null} folder the open album folder, if any
 * @returns {Promise<string[]>}
 */
export async function scopePaths(images, recursive, folder) {
  if (folder) {
    const native = await listFolder(recursive ? 'get_images_in_folder' : 'get_images_directly_in_folder', folder);
    return uniqueNormalizedPaths([...native, ...localInFolder(images, folder, recursive)]);
  }
  if (recursive) {
    let roots = [];
    try {
      const answer = await invoke('get_effective_scan_roots');
      roots = Array.isArray(answer) ? answer.map(normalizePath).filter(Boolean) : [];
    } catch {
      roots = [];
    }
    const found = [];
    for (const root of roots) found.push(...(await listFolder('get_images_in_folder', root)));
    const unique = uniqueNormalizedPaths(found);
    if (unique.length > 0) return unique;
    return (Array.isArray(images) ? images : []).map((e) => normalizePath(e?.path)).filter(Boolean);
  }
  let tree = [];
  try {
    const answer = await invoke('get_folder_tree');
    tree = Array.isArray(answer) ? answer : [];
  } catch (err) {
    debugLog('albums', 'get_folder_tree (similar) failed:', err);
  }
  const out = [];
  for (const root of tree) {
    const path = normalizePath(root?.path);
    if (!path) continue;
    out.push(...(await listFolder('get_images_directly_in_folder', path, 'get_images_directly_in_folder (scan root) failed:')));
  }
  return out;
}
