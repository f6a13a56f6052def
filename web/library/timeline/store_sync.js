// How the timeline follows the image store (web/app/image_store.js): files the native side
// reports gone, a list read again (which reopens the ended thumbnails of files that changed),
// and the viewer's deletes and their undo.
import { appState } from '../../app/state.js';
import { deletePerfEnd, deletePerfStart } from '../../common/delete_perf.js';
import { primeViewportThumbnailsIfNeeded } from '../../thumbs/timeline_cells.js';
import { reopenChangedEndedThumbs } from '../../thumbs/cell_endings.js';
import { refreshTimeline } from './timeline.js';
import { applyTimelineImageRemovals } from './removals.js';
import { cancelDeferredTimelineRemoval, deferTimelineRemoval, isTimelineRemovalDeferring } from './fast_delete.js';

const isTimelineContent = () => appState.tab === 'timeline' && appState.screen.type === 'nav';

/**
 * Files that left the list leave the timeline, or wait for the end of fast sorting.
 * @param {string[]} paths
 */
function removeFromTimeline(paths) {
  deletePerfStart('thumbnail update');
  try {
    if (isTimelineRemovalDeferring()) {
      for (const path of paths) deferTimelineRemoval(path);
    } else {
      applyTimelineImageRemovals(paths);
    }
  } finally {
    deletePerfEnd('thumbnail update');
  }
}

/** A re-read list that changed is drawn again when the timeline is on show. */
async function redrawAfterResync() {
  await refreshTimeline({ preserveThumbnails: document.getElementById('timeline-body') !== null });
  requestAnimationFrame(() => {
    try {
      primeViewportThumbnailsIfNeeded();
    } catch (err) {
      console.error('[main] primeViewportThumbnailsIfNeeded failed:', err);
    }
  });
}

/**
 * The timeline's subscriber of the image store (web/app/image_store.js), subscribed by the page.
 * @param {import('../../app/image_store.js').ImageStoreChange} change
 * @returns {void | Promise<void>}
 */
export function followImageStore(change) {
  switch (change.type) {
    case 'gone':
      if (appState.tab === 'timeline') removeFromTimeline(change.paths);
      return undefined;
    case 'resynced':
      // A file whose thumbnail had ended and that changed since gets one new try, in whichever
      // grid shows it (the file watcher's changes arrive as such a re-read).
      if (change.replaced) reopenChangedEndedThumbs();
      // Files gone while the viewer is open over the timeline; the grid itself is drawn
      // again when the list changed.
      if (change.gone.length > 0 && appState.tab === 'timeline' && appState.screen.type === 'viewer') {
        removeFromTimeline(change.gone);
      }
      return change.replaced && isTimelineContent() ? redrawAfterResync() : undefined;
    case 'removed-in-viewer':
      if (appState.tab === 'timeline') deferTimelineRemoval(change.path);
      return undefined;
    case 'removal-undone':
      cancelDeferredTimelineRemoval(change.path);
      return undefined;
    default:
      return undefined;
  }
}
