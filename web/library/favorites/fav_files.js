// Which favorites the tab shows: a favorite stays stored when its file goes (the list may name
// files that no longer exist, and the undo of a delete brings the file back to its favorite),
// but the tab shows only files that are there, as the other grids do. A file deleted in the
// page whose undo window is open is not there for the screens either.
import { invoke } from '../../shell/index.js';
import { isPendingRemovalPath } from '../../app/image_store.js';

/**
 * The favorites of `paths` whose file is there, in their order: those the page deleted (undo
 * window open) and those the program finds missing leave. A failed look-up keeps the favorite.
 * @param {string[]} paths
 * @returns {Promise<string[]>}
 */
export async function favoritesOnDisk(paths) {
  const candidates = paths.filter((p) => !isPendingRemovalPath(p));
  const kinds = await Promise.all(
    candidates.map((path) => invoke('path_entry_kind', { path }).then((kind) => String(kind), () => 'unknown')),
  );
  return candidates.filter((_, i) => kinds[i] !== 'missing');
}

/**
 * What a change of the image store means for the favorites on show: the files that went, and
 * whether one came back (an undone or failed delete).
 * @param {import('../../app/image_store.js').ImageStoreChange} change
 * @returns {{gone: string[], back: boolean}}
 */
export function favoritesChange(change) {
  switch (change.type) {
    case 'gone':
    case 'removed':
      return { gone: change.paths, back: false };
    case 'resynced':
      return { gone: change.gone, back: false };
    case 'removed-in-viewer':
      return { gone: [change.path], back: false };
    case 'removal-undone':
      return { gone: [], back: true };
    default:
      return { gone: [], back: false };
  }
}
