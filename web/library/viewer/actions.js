// The viewer's delete and favorite actions and the delete confirmation.
//
// A delete leaves the viewer's list and the page's lists at once; the file itself goes to
// the trash only after the undo window (see ../delete_undo.js).
import { invoke } from '../../shell/index.js';
import { t } from '../../i18n/index.js';
import { normalizePath } from '../../common/index.js';
import { deletePerfEnd, deletePerfStart } from '../../common/delete_perf.js';
import { applyViewerOptimisticRemovalToCaches } from '../../app/image_store.js';
import { goBack, syncViewerImagesAfterRemoval } from '../../app/navigation.js';
import { viewerSettings } from '../../app/viewer_prefs.js';
import { copyImageEntryForUndo, scheduleDeferredTrashDeleteNextFrame } from '../delete_undo.js';
import { refreshViewerFavoriteButton, setTimelineFavoriteBadge } from '../favorites/viewer_button.js';
import { viewerFolderState } from './state.js';
import { showToast } from './toast.js';
import { queueViewerLoadImage } from './load.js';
import { closeViewerForLastDelete, isViewerFastSortMode } from './stop.js';

const CONFIRM_ID = 'viewer-delete-confirm';
const CONFIRM_BACKDROP_STYLE =
  'position:fixed;inset:0;z-index:10060;background:rgba(0,0,0,0.6);display:flex;align-items:center;' +
  'justify-content:center';
const CONFIRM_BOX_STYLE =
  'background:#1e1e1e;color:#eee;border-radius:12px;padding:20px 22px;width:min(340px,88vw);' +
  'box-shadow:0 12px 36px rgba(0,0,0,0.5);text-align:center';
const CONFIRM_BUTTON_STYLE =
  'border:none;border-radius:8px;padding:8px 18px;font-size:14px;cursor:pointer;color:#fff;';

/** The slash form of the viewer's current item, "" when there is none. */
export function currentViewerPath() {
  const { images, index } = viewerFolderState;
  return normalizePath(images[index]);
}

/**
 * Deletes the current item: out of the viewer's list and the page's lists now, into the
 * trash after the undo window. The fast-sort keys and the sheet's delete call it.
 */
export async function deleteViewerImage() {
  deletePerfStart('delete click');
  try {
    const i = viewerFolderState.index;
    const p = currentViewerPath();
    if (!p) return;
    const imagesBefore = [...viewerFolderState.images];
    const entry = copyImageEntryForUndo(p);
    deletePerfStart('splice');
    const images = viewerFolderState.images;
    images.splice(i, 1);
    deletePerfEnd('splice');
    applyViewerOptimisticRemovalToCaches(p);
    const job = { paths: [p], entries: entry ? [entry] : [], viewer: { imagesBefore, removedIndex: i } };
    if (images.length === 0) {
      closeViewerForLastDelete();
      viewerFolderState.index = 0;
      goBack();
    } else {
      const next = i < images.length ? i : images.length - 1;
      viewerFolderState.index = next;
      syncViewerImagesAfterRemoval([...images], next);
      queueViewerLoadImage(next);
    }
    scheduleDeferredTrashDeleteNextFrame(job);
  } catch (err) {
    console.error('[viewer] delete failed:', err);
    showToast(t('toastDeleteFailed'));
  } finally {
    deletePerfEnd('delete click');
  }
}

/**
 * Toggles the current item's favorite mark; with `advance` in fast-sort mode, moves on to
 * the next item (staying on the last one).
 * @param {boolean} advance
 */
export async function toggleViewerFavorite(advance) {
  const p = currentViewerPath();
  if (!p) return;
  const at = viewerFolderState.index;
  try {
    const now = await invoke('toggle_favorite', { path: p });
    await refreshViewerFavoriteButton(p);
    setTimelineFavoriteBadge(p, now === true);
  } catch (err) {
    console.error('[viewer] toggle_favorite failed:', err);
  }
  // Moves on from the item it marked, not from wherever the user went meanwhile.
  if (!advance || !isViewerFastSortMode() || viewerFolderState.index !== at) return;
  const count = viewerFolderState.images.length;
  if (count === 0) return;
  queueViewerLoadImage(Math.min(at + 1, count - 1));
}

/**
 * Asks before the delete when the preference says so, then deletes the item it was asked for
 * (a viewer that moved on meanwhile is left alone).
 */
export function confirmViewerDelete() {
  const path = currentViewerPath();
  const run = () => {
    if (currentViewerPath() !== path) return;
    void deleteViewerImage();
  };
  if (!viewerSettings.confirmDelete) {
    run();
    return;
  }
  showDeleteQuestion(run);
}

/**
 * The delete question: Cancel closes it, Delete closes it and runs `onConfirm`.
 * @param {() => void} onConfirm
 */
function showDeleteQuestion(onConfirm) {
  document.getElementById(CONFIRM_ID)?.remove();
  const backdrop = document.createElement('div');
  backdrop.id = CONFIRM_ID;
  backdrop.style.cssText = CONFIRM_BACKDROP_STYLE;
  const box = document.createElement('div');
  box.style.cssText = CONFIRM_BOX_STYLE;
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  const title = document.createElement('div');
  title.style.cssText = 'font-size:16px;font-weight:600;margin-bottom:8px';
  title.textContent = t('viewerDeleteConfirmTitle');
  const hint = document.createElement('div');
  hint.style.cssText = 'font-size:13px;color:#aaa;margin-bottom:18px';
  hint.textContent = t('viewerDeleteConfirmHint');
  const row = document.createElement('div');
  row.style.cssText = 'display:flex;gap:12px;justify-content:center';
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.id = 'btnCancelDel';
  cancel.style.cssText = `${CONFIRM_BUTTON_STYLE}background:#444`;
  cancel.textContent = t('viewerCancel');
  const ok = document.createElement('button');
  ok.type = 'button';
  ok.id = 'btnConfirmDel';
  ok.style.cssText = `${CONFIRM_BUTTON_STYLE}background:#c62828`;
  ok.textContent = t('viewerDelete');
  cancel.addEventListener('click', () => backdrop.remove());
  ok.addEventListener('click', () => {
    backdrop.remove();
    onConfirm();
  });
  // Keys typed while the question is open belong to it, not to the viewer's shortcuts.
  backdrop.addEventListener('keydown', (event) => {
    event.stopPropagation();
    if (event.key === 'Escape') backdrop.remove();
  });
  row.append(cancel, ok);
  box.append(title, hint, row);
  backdrop.appendChild(box);
  document.body.appendChild(backdrop);
  ok.focus();
}
