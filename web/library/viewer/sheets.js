// The viewer's "⋯" action sheet and its share sheet.
//
// Entries whose screens or native actions are not part of this build stay out, each behind
// one switch of VIEWER_SHEET_FEATURES; on Linux the wallpaper, image search and print entries
// never show.
import { inNativeWindow, invoke } from '../../shell/index.js';
import { navigate } from '../../app/navigation.js';
import { t } from '../../i18n/index.js';
import { installOpenWithChooser, isLinux } from '../../common/index.js';
import { fileExtension, isVideoPath } from '../../media/index.js';
import { viewerFolderState } from './state.js';
import { errorMessageText, showToast } from './toast.js';
import { confirmViewerDelete } from './actions.js';
import { copyPathWithToast, heldViewerPath, openSheetOverlay, sheetItem, toastFailure } from './sheet_overlay.js';
import { openImageDetailPanel } from './detail_panel.js';
import { openExifEditDialog, stripExifWithConfirm, stripGpsWithConfirm } from './exif_dialog.js';
import { openIdPhotoScreen } from '../../idphoto/index.js';

/** Which entries whose parts are built elsewhere the sheets offer. */
export const VIEWER_SHEET_FEATURES = Object.freeze({
  /** si-edit: the image editor */
  editor: true,
  /** si-open, sh-mail and sh-explorer: the shell's file actions */
  fileActions: true,
  /** si-idphoto: the ID photo tool */
  idPhoto: true,
});

/**
 * A desktop action that failed while the page is shown in a browser (no window of Lumora's
 * own): the system's text says little there, so the toast says why in the page's language.
 * True when it did.
 * @param {string} what
 * @param {unknown} err
 */
function toastBrowserModeFailure(what, err) {
  // Only what a browser cannot do gets the page's own text; a real reason (no application for the
  // type, a missing file) is shown as the program gives it.
  if (inNativeWindow() || !/not supported/i.test(errorMessageText(err))) return false;
  console.warn(`[viewer] ${what} failed in browser mode:`, errorMessageText(err));
  showToast(t('toastDesktopActionBrowserMode'));
  return true;
}

/**
 * Runs a native action on the path; a failure toasts its bare error text.
 * @param {string} cmd
 * @param {string} path
 */
async function runFileAction(cmd, path) {
  try {
    await invoke(cmd, { path });
  } catch (err) {
    if (!toastBrowserModeFailure(cmd, err)) showToast(errorMessageText(err));
  }
}

/**
 * @param {string} path the current path as the viewer's list holds it
 * @returns {import('./sheet_overlay.js').SheetEntry[]}
 */
function actionEntries(path) {
  const linux = isLinux();
  const video = isVideoPath(path);
  const ext = fileExtension(path);
  const jpeg = !video && (ext === 'jpg' || ext === 'jpeg');
  /** @type {(import('./sheet_overlay.js').SheetEntry | false)[]} */
  const entries = [
    { id: 'si-detail', icon: 'ℹ️', label: t('sheetDetailView'), run: () => openImageDetailPanel() },
    VIEWER_SHEET_FEATURES.editor && {
      id: 'si-edit',
      icon: '✏️',
      label: t('sheetEdit'),
      run: () => void navigate({ type: 'editor', path }),
    },
    !linux && {
      id: 'si-wallpaper',
      icon: '🖼️',
      label: t('sheetWallpaper'),
      run: async () => {
        try {
          await invoke('set_wallpaper', { path });
          showToast(t('toastWallpaperSet'));
        } catch {
          showToast(t('toastActionFailed'));
        }
      },
    },
    !linux && {
      id: 'si-lens',
      icon: '🔍',
      label: t('sheetLens'),
      run: async () => {
        try {
          await invoke('search_google_lens', { path });
        } catch (err) {
          console.error('[viewer] search_google_lens failed:', err);
          toastFailure(t('toastLensClipboardFailed'), err);
        }
      },
    },
    !linux && { id: 'si-print', icon: '🖨️', label: t('sheetPrint'), run: () => runFileAction('print_image', path) },
    VIEWER_SHEET_FEATURES.fileActions && {
      id: 'si-open',
      icon: '↗️',
      label: t('sheetOpenWith'),
      run: async () => {
        // Without a native window the page lists the applications itself: it listens first.
        try {
          await installOpenWithChooser();
        } catch (err) {
          showToast(errorMessageText(err));
          return;
        }
        await runFileAction('open_with_default', path);
      },
    },
    { id: 'si-share', icon: '📤', label: t('shareTitle'), run: () => openShareSheet() },
    VIEWER_SHEET_FEATURES.idPhoto && path !== '' && !video && {
        id: 'si-idphoto',
        icon: '🪪',
        label: t('sheetIdPhoto'),
        run: () => openIdPhotoScreen(path),
      },
    !video &&
      (jpeg || ext === 'png') && { id: 'si-strip-exif', icon: '🔒', label: t('sheetStripExif'), run: () => stripExifWithConfirm(path) },
    jpeg && { id: 'si-exif-edit', icon: '📝', label: t('sheetExifEdit'), run: () => openExifEditDialog(path) },
    jpeg && { id: 'si-strip-gps', icon: '📍', label: t('sheetStripGps'), run: () => stripGpsWithConfirm(path) },
    linux &&
      video && {
        id: 'si-external-video',
        icon: '🎬',
        label: t('sheetOpenExternalVideo'),
        run: async () => {
          try {
            await invoke('open_video_external', { path });
            showToast(t('toastExternalVideoOpened'));
          } catch (err) {
            console.error('[linux-video] open_video_external failed:', err);
            if (!toastBrowserModeFailure('open_video_external', err)) toastFailure(t('toastExternalVideoFailed'), err);
          }
        },
      },
    { id: 'si-delete', icon: '🗑️', label: t('sheetDelete'), color: '#f66', run: () => confirmViewerDelete() },
  ];
  return /** @type {import('./sheet_overlay.js').SheetEntry[]} */ (entries.filter(Boolean));
}

/** The "⋯" button: the actions for the image on screen. Nothing while the list is empty. */
export function openViewerActionSheet() {
  if (viewerFolderState.images.length === 0) return;
  const path = heldViewerPath();
  const sheet = openSheetOverlay();
  for (const entry of actionEntries(path)) sheet.appendChild(sheetItem(entry));
}

/** The share sheet: mail and the file manager (when the file actions are built) and Copy path. */
export function openShareSheet() {
  const path = heldViewerPath();
  const sheet = openSheetOverlay();
  const title = document.createElement('div');
  title.className = 'sheet-title';
  title.style.cssText = 'padding:4px 20px 10px;font-size:14px;color:#999';
  title.textContent = t('shareTitle');
  sheet.appendChild(title);
  /** @type {(import('./sheet_overlay.js').SheetEntry | false)[]} */
  const entries = [
    VIEWER_SHEET_FEATURES.fileActions && {
      id: 'sh-mail',
      icon: '📧',
      label: t('shareMail'),
      run: () => runFileAction('share_via_mail', path),
    },
    VIEWER_SHEET_FEATURES.fileActions && {
      id: 'sh-explorer',
      icon: '📁',
      label: t('shareExplorer'),
      run: () => runFileAction('reveal_in_explorer', path),
    },
    { id: 'sh-copy', icon: '📋', label: t('shareCopyPath'), run: () => copyPathWithToast(path) },
  ];
  for (const entry of entries) if (entry) sheet.appendChild(sheetItem(entry));
}
