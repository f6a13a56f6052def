// The bottom-sheet overlay the action sheet, the share sheet and the detail panel share, its
// entries, and what every metadata change does afterwards.
import { invoke } from '../../shell/index.js';
import { copyTextToClipboard } from '../../common/index.js';
import { t } from '../../i18n/index.js';
import { syncViewerOverlayInsets } from '../../app/chrome_layout.js';
import { viewerFolderState } from './state.js';
import { errorMessageText, showToast } from './toast.js';
import { queueViewerLoadImage } from './load.js';

export const SHEET_OVERLAY_ID = 'bottom-sheet-overlay';

/** The viewer's current item as its list holds it, "" when there is none. */
export function heldViewerPath() {
  const { images, index } = viewerFolderState;
  return typeof images[index] === 'string' ? images[index] : '';
}

export function closeSheetOverlay() {
  document.getElementById(SHEET_OVERLAY_ID)?.remove();
}

/**
 * Opens a new overlay with an empty sheet (closing the one before); a click beside the sheet
 * closes it.
 * @returns {HTMLDivElement} the sheet
 */
export function openSheetOverlay() {
  syncViewerOverlayInsets();
  closeSheetOverlay();
  const overlay = document.createElement('div');
  overlay.id = SHEET_OVERLAY_ID;
  const sheet = document.createElement('div');
  sheet.id = 'bottom-sheet';
  const handle = document.createElement('div');
  handle.className = 'sheet-handle';
  sheet.appendChild(handle);
  overlay.appendChild(sheet);
  overlay.addEventListener('click', (event) => {
    if (event.target === overlay) closeSheetOverlay();
  });
  document.body.appendChild(overlay);
  return sheet;
}

/**
 * @typedef {{id: string, icon: string, label: string, color?: string, run: () => unknown}} SheetEntry
 */

/**
 * One entry: it closes the sheet first, then runs its action; a failure it throws ends as a
 * console line, never further.
 * @param {SheetEntry} entry
 */
export function sheetItem(entry) {
  const item = document.createElement('div');
  item.className = 'sheet-item';
  item.id = entry.id;
  item.setAttribute('role', 'button');
  if (entry.color) item.style.color = entry.color;
  const icon = document.createElement('span');
  icon.className = 'sheet-icon';
  icon.textContent = entry.icon;
  const label = document.createElement('span');
  label.textContent = entry.label;
  item.append(icon, label);
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    closeSheetOverlay();
    Promise.resolve()
      .then(() => entry.run())
      .catch((err) => console.error(`[viewer] ${entry.id} failed:`, err));
  });
  return item;
}

/**
 * Copies a path and says so.
 * @param {string} path
 */
export async function copyPathWithToast(path) {
  try {
    await copyTextToClipboard(path);
    showToast(t('toastPathCopied'));
  } catch (err) {
    console.warn('[viewer] copy path failed:', err);
    showToast(t('copyFail'));
  }
}

/**
 * The toast of a failure: the text, a line break and the error's text.
 * @param {string} text
 * @param {unknown} err
 */
export function toastFailure(text, err) {
  showToast(`${text}\n${errorMessageText(err)}`);
}

/**
 * After a file's metadata changed: its cached thumbnails go, every thumbnail view reloads it,
 * and the viewer shows the current item again.
 * @param {string} path the normalised path
 */
export async function refreshAfterMetadataChange(path) {
  try {
    await invoke('clear_thumb_cache_for', { path });
  } catch (err) {
    console.warn('[viewer] clear_thumb_cache_for failed:', err);
  }
  window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path, ts: Date.now() } }));
  queueViewerLoadImage(viewerFolderState.index);
}
