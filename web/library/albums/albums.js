// The albums tab. (stub: filled by the albums owner)
import { unavailableScreen } from '../../app/unavailable.js';

export async function renderAlbumsScreen() {
  return unavailableScreen();
}
export function bindAlbumsScreen() {}
export async function refreshAlbumsScreen() {}
/** @returns {string | null} */
export function currentAlbumFolder() {
  return null;
}
export function isAlbumFolderOpen() {
  return currentAlbumFolder() !== null;
}
/**
 * @param {{path: string}[]} images
 * @param {boolean} _recursive
 * @returns {Promise<string[]>}
 */
export async function listScopeImages(images, _recursive) {
  return images.map((e) => e.path);
}
