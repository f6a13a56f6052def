// Deleting many files at once with undo: the timeline's bulk bar and the album grid's selection.
import { t } from '../../i18n/index.js';
import { appState } from '../../app/state.js';
import { removeImagesPendingTrash } from '../../app/image_store.js';
import { viewerSettings } from '../../app/viewer_prefs.js';
import { uniqueNormalizedPaths } from '../../common/index.js';
import { scheduleDeferredTrashDelete } from '../delete_undo.js';
import { applyTimelineImageRemovals } from './removals.js';
import { clearTimelineBulkSelection, getTimelineSelectedPaths, setTimelineBulkDelete } from './selection.js';

const isTimelineContent = () => appState.tab === 'timeline' && appState.screen.type === 'nav';

/**
 * Deletes files from the timeline with undo: the given paths, or the timeline's selection
 * for an empty list; asks first when the viewer preference says so. True when the delete
 * went ahead, false when there was nothing to delete or the user said no.
 * @param {unknown} paths
 * @returns {Promise<boolean>}
 */
export async function applyTimelineBulkTrashDelete(paths) {
  const given = Array.isArray(paths) ? paths : [];
  const list = uniqueNormalizedPaths(given.length > 0 ? given : getTimelineSelectedPaths());
  if (list.length === 0) return false;
  if (viewerSettings.confirmDelete && !window.confirm(t('timelineBulkDeleteConfirm', { n: list.length }))) {
    return false;
  }
  const entries = removeImagesPendingTrash(list);
  if (isTimelineContent()) applyTimelineImageRemovals(list);
  scheduleDeferredTrashDelete({ paths: list, entries });
  clearTimelineBulkSelection();
  return true;
}

setTimelineBulkDelete(applyTimelineBulkTrashDelete);
