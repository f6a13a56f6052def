// Browsing past the viewer's list: a folder's own files, the parent folder, the end-of-folder
// dialog and the subfolder picker. Every move ends in a new viewer screen record whose
// browseRoot is the folder being browsed.
import { normalizePath } from '../../common/index.js';
import { t } from '../../i18n/index.js';
import { invoke } from '../../shell/index.js';
import { appState } from '../../app/state.js';
import { navigate } from '../../app/navigation.js';
import { applyFolderDialogKey, buildFolderDialog } from './folder_dialogs.js';
import { folderLabel, isDirectChildOf, normalizeBrowseRoot, viewerFolderKey, viewerParentFolder } from './folder_paths.js';
import { raiseViewerEpoch, viewerFolderState, viewerRuntime } from './state.js';
import { errorMessageText, showToast } from './toast.js';

const NAV_OVERLAY_ID = 'viewer-folder-nav-overlay';
const PICK_OVERLAY_ID = 'viewer-subfolder-pick-overlay';
/** The violations a log line lists at most. */
const LOG_HEAD = 12;

/** @type {import('./folder_dialogs.js').FolderDialog | null} */
let navDialog = null;
/** @type {import('./folder_dialogs.js').FolderDialog | null} */
let pickDialog = null;
/** Set while the end-of-folder dialog is being built. */
let navOpening = false;
/** Set while a dialog row is being opened. */
let rowOpening = false;
/** Raised by every close of both dialogs: a dialog whose answer comes later is not shown. */
let closeGeneration = 0;

/**
 * @typedef {{path?: unknown, modified?: unknown, timeline_sort_ts?: unknown}} ScanEntry
 * @typedef {{entries?: ScanEntry[], normalizedFolder?: unknown, resolvedFolder?: unknown,
 *   shallowPathViolations?: unknown}} ScanPack
 */

/** @param {...unknown} texts the first that is not blank, else "" */
function firstNonBlank(...texts) {
  for (const text of texts) {
    if (typeof text === 'string' && text.trim() !== '') return text;
  }
  return '';
}

/** @param {ScanEntry} entry */
function sortTime(entry) {
  const ts = entry?.timeline_sort_ts;
  if (typeof ts === 'number' && !Number.isNaN(ts)) return ts;
  const modified = Number(entry?.modified);
  return Number.isNaN(modified) ? 0 : modified;
}

/**
 * The entries' paths in slash form, newest first (equal times keep their order), empty ones dropped.
 * @param {ScanPack | null | undefined} pack
 */
function newestFirstPaths(pack) {
  const entries = Array.isArray(pack?.entries) ? [...pack.entries] : [];
  entries.sort((a, b) => sortTime(b) - sortTime(a));
  return entries.map((e) => normalizePath(e?.path)).filter((p) => p !== '');
}

/** @param {string} folder */
function scanFolder(folder) {
  return /** @type {Promise<ScanPack>} */ (invoke('scan_folder_media_for_viewer', { folder, recurse: false }));
}

/** @param {string} browseRoot */
const emptyViewer = (browseRoot) => ({ type: 'viewer', images: [], index: 0, browseRoot });

/**
 * Opens a folder's own media files in the viewer (an empty viewer when it has none).
 * @param {string} folder
 */
export async function viewerScanFolderAndNavigate(folder) {
  const folderText = String(folder ?? '');
  /** @type {ScanPack} */
  let pack;
  try {
    pack = await scanFolder(folderText);
  } catch (error) {
    console.error('[viewer] scan_folder_media_for_viewer failed:', {
      folderPath: folderText,
      message: errorMessageText(error),
      error,
    });
    showToast(t('toastImageLoadFailed'));
    return;
  }
  const paths = newestFirstPaths(pack);
  const root = normalizeBrowseRoot(firstNonBlank(pack?.resolvedFolder, pack?.normalizedFolder) || folderText);
  const shallow = paths.filter((p) => isDirectChildOf(p, root));
  if (shallow.length === 0) {
    console.log('[viewer] viewerScanFolderAndNavigate: no shallow paths', { folderPathRaw: folderText, scanPack: pack });
    await navigate(emptyViewer(root));
    return;
  }
  await navigate({ type: 'viewer', images: shallow, index: 0, path: shallow[0], browseRoot: root });
}

/** Backspace or ArrowUp in the viewer: the parent folder's own files, else its subfolders. */
export async function moveViewerToParentDirectory() {
  const state = viewerFolderState;
  if (state.isLoadingFolder) return;
  const currentDir = state.currentDirectory;
  const currentKey = viewerFolderKey(currentDir);
  if (!currentKey) return;
  const parent = viewerParentFolder(currentDir);
  const parentKey = viewerFolderKey(parent);
  if (!parentKey || parentKey === currentKey) return;

  state.isLoadingFolder = true;
  const seq = ++state.folderMoveSeq;
  raiseViewerEpoch();
  try {
    const pack = await scanFolder(parent);
    const violations = Array.isArray(pack?.shallowPathViolations) ? pack.shallowPathViolations : [];
    if (violations.length > 0) console.warn('[viewer] folderNav shallowPathViolations:', violations);
    const paths = newestFirstPaths(pack);
    if (state.folderMoveSeq !== seq) return;
    // The user left the viewer while the folder was read: the move must not bring it back.
    if (appState.screen.type !== 'viewer') return;

    const resolved = firstNonBlank(pack?.resolvedFolder, pack?.normalizedFolder) || parent;
    if (paths.length === 0) {
      const folder = normalizePath(resolved) || normalizePath(parent);
      await navigate(emptyViewer(normalizeBrowseRoot(folder)));
      await openViewerSubfolderPick(folder);
      return;
    }

    const root = normalizeBrowseRoot(resolved);
    const shallow = paths.filter((p) => isDirectChildOf(p, root));
    const dropped = paths.filter((p) => !isDirectChildOf(p, root));
    console.log('[viewer] folderNav shallow dirname violations (filtered out)', {
      browseRootResolved: root,
      count: dropped.length,
      head: dropped.slice(0, LOG_HEAD),
    });
    if (shallow.length !== paths.length) {
      console.log('[viewer] folderNav shallow trimmed', { beforeCt: paths.length, after: shallow.length });
    }
    if (shallow.length === 0) {
      console.log('[viewer] folderNav shallow: zero paths after JS filter — check browseRoot vs path dirname', {
        browseRootResolved: root,
        parentDirComputed: parent,
      });
      await navigate(emptyViewer(root));
      await openViewerSubfolderPick(root);
      return;
    }
    await navigate({ type: 'viewer', images: shallow, index: 0, path: shallow[0], browseRoot: root });
  } catch (error) {
    console.error('[viewer] moveViewerToParentDirectory failed:', { curDir: currentDir, parentDir: parent, error });
    showToast(t('toastImageLoadFailed'));
  } finally {
    if (state.folderMoveSeq === seq) state.isLoadingFolder = false;
  }
}

/**
 * @typedef {{rowKind?: unknown, label?: unknown, path?: unknown, imageCount?: unknown}} NavRow
 */

/** @param {NavRow} row */
function navRowLabel(row) {
  if (row.rowKind === 'current') return t('viewerFolderNavRowDot');
  if (row.rowKind === 'parent') return t('viewerFolderNavRowDotDot');
  return String(row.label ?? '');
}

/** @param {NavRow[]} rows the first parent row, else the first subfolder row, else 0 */
function initialNavSelection(rows) {
  const parent = rows.findIndex((r) => r.rowKind === 'parent');
  if (parent >= 0) return parent;
  const sub = rows.findIndex((r) => r.rowKind === 'subfolder');
  return sub >= 0 ? sub : 0;
}

/**
 * Opens a row's folder; a second open while one runs is ignored.
 * @param {string} path
 * @param {{before?: () => void, after?: () => void}} steps
 */
async function openRowFolder(path, { before, after }) {
  if (rowOpening) return;
  rowOpening = true;
  try {
    before?.();
    await viewerScanFolderAndNavigate(path);
    after?.();
  } finally {
    rowOpening = false;
  }
}

/** The end-of-folder dialog: the current folder, its parent and its subfolders. */
export async function openViewerFolderNavModal() {
  if (isViewerFolderDialogOpen() || navOpening) return;
  navOpening = true;
  try {
    const folder = viewerFolderState.currentDirectory;
    if (String(folder ?? '').trim() === '') {
      showToast(t('viewerFolderNavEmptyFolder'));
      return;
    }
    const generation = closeGeneration;
    const epoch = viewerRuntime.epoch;
    /** @type {{currentFolder?: unknown, rows?: NavRow[]}} */
    let nav;
    try {
      nav = await invoke('get_viewer_folder_nav_modal', { folder });
    } catch (error) {
      console.error('[viewer] get_viewer_folder_nav_modal failed:', {
        derivedFolderArg: folder,
        currentImagePath: viewerFolderState.currentFile,
        message: errorMessageText(error),
        error,
      });
      showToast(t('toastImageLoadFailed'));
      return;
    }
    // Closed or rebuilt meanwhile: the answer belongs to a viewer that is gone.
    if (generation !== closeGeneration || epoch !== viewerRuntime.epoch || isViewerFolderDialogOpen()) return;

    const rows = (Array.isArray(nav?.rows) ? nav.rows : []).filter((r) => r && typeof r === 'object');
    const dialog = buildFolderDialog(
      {
        overlayId: NAV_OVERLAY_ID,
        title: t('viewerFolderNavTitle'),
        message: t('viewerFolderNavMessage'),
        path: String(nav?.currentFolder ?? ''),
        columns: t('viewerFolderNavColumns'),
        rows: rows.map((row) => ({
          label: navRowLabel(row),
          count: t('viewerFolderNavImagesSuffix', { n: Number(row.imageCount) || 0 }),
        })),
        selected: initialNavSelection(rows),
        onOpen: (i) =>
          void openRowFolder(String(rows[i]?.path ?? ''), {
            after: () => dialog.close(),
          }),
      },
      () => {
        if (navDialog === dialog) navDialog = null;
      },
    );
    navDialog = dialog;
  } finally {
    navOpening = false;
  }
}

/**
 * The subfolder picker of a folder without media files of its own: ".. (Up)" when the
 * folder has a parent, then the child folders by name.
 * @param {string} folder
 */
export async function openViewerSubfolderPick(folder) {
  const folderText = normalizePath(folder);
  if (!folderText) {
    showToast(t('viewerFolderNavEmptyFolder'));
    return;
  }
  const generation = closeGeneration;
  /** @type {unknown} */
  let answer;
  try {
    answer = await invoke('get_subfolders', { folder: folderText });
  } catch (error) {
    console.error('[viewer] get_subfolders failed:', { folderArg: folderText, error });
    showToast(t('toastImageLoadFailed'));
    return;
  }
  const subfolders = (Array.isArray(answer) ? answer : []).map((p) => normalizePath(p)).filter((p) => p !== '');
  subfolders.sort((a, b) => folderLabel(a).localeCompare(folderLabel(b), undefined, { sensitivity: 'base' }));
  if (subfolders.length === 0) {
    showToast(t('viewerFolderNavEmptyFolder'));
    return;
  }

  /** @type {{path: string, label: string}[]} */
  const rows = [];
  const parent = viewerParentFolder(folderText);
  const parentKey = viewerFolderKey(parent);
  if (parentKey && parentKey !== viewerFolderKey(folderText)) {
    rows.push({ path: normalizeBrowseRoot(parent), label: t('viewerSubfolderPickParentUp') });
  }
  for (const path of subfolders) rows.push({ path, label: folderLabel(path) });

  if (pickDialog || generation !== closeGeneration) return;
  const dialog = buildFolderDialog(
    {
      overlayId: PICK_OVERLAY_ID,
      title: t('viewerSubfolderPickTitle'),
      message: t('viewerSubfolderPickMessage'),
      path: folderText,
      columns: t('viewerSubfolderPickColumns'),
      rows: rows.map((row) => ({ label: row.label, count: '', fullPath: row.path })),
      selected: 0,
      onOpen: (i) =>
        void openRowFolder(rows[i]?.path ?? '', {
          before: () => dialog.close(),
        }),
    },
    () => {
      if (pickDialog === dialog) pickDialog = null;
    },
  );
  pickDialog = dialog;
}

/** Closes both dialogs (the viewer's build and its Back button). */
export function closeViewerFolderDialogs() {
  closeGeneration += 1;
  pickDialog?.close();
  navDialog?.close();
  pickDialog = null;
  navDialog = null;
}

/** Either dialog is open. */
export function isViewerFolderDialogOpen() {
  return pickDialog !== null || navDialog !== null;
}

/**
 * The keys of an open dialog (the subfolder picker first when both are open). True when a
 * dialog is open: the key then belongs to it, even when it does nothing with it; false when none is.
 * @param {KeyboardEvent} event
 */
export function handleViewerFolderDialogKey(event) {
  if (pickDialog) {
    applyFolderDialogKey(pickDialog, event, () => pickDialog?.close());
    return true;
  }
  if (navDialog) {
    const dialog = navDialog;
    applyFolderDialogKey(dialog, event, () => {
      dialog.close();
      void moveViewerToParentDirectory().catch((err) => console.error('[viewer] parent folder failed:', err));
    });
    return true;
  }
  return false;
}
