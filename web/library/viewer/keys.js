// The viewer's keys: one handler on the window and on the overlay, both in the capture phase,
// so every press arrives twice and the 40 ms rule takes it once. Rules are tried in order;
// the first that matches takes the key and prevents its default.
import { t } from '../../i18n/index.js';
import { undoLastPendingTrashDelete } from '../delete_undo.js';
import {
  handleViewerFolderDialogKey,
  isViewerFolderDialogOpen,
  moveViewerToParentDirectory,
  openViewerFolderNavModal,
} from './folder_nav.js';
import { isViewerOverlayFullscreen, leaveViewerFullscreen, toggleViewerFullscreen } from './fullscreen.js';
import { leaveFastSortModeInViewer } from './fast_mode.js';
import { queueViewerLoadImage } from './load.js';
import { logViewerKey } from './perf.js';
import { currentItemPath, isVideoPath } from '../../media/index.js';
import { viewerSession } from './session.js';
import { SHEET_OVERLAY_ID, closeSheetOverlay } from './sheet_overlay.js';
import { viewerFolderState } from './state.js';
import { showToast } from './toast.js';

/** A second event with the same code within this time is the second delivery of one press. */
const DUPLICATE_MS = 40;
const TYPING_INPUT_EXEMPT = new Set(['range', 'checkbox', 'radio', 'button', 'submit']);

let lastKey = { code: '', at: -Infinity };
/**
 * The event handled last. Its second delivery is dropped by identity too: the work of the
 * first delivery (a load runs its first steps in the microtasks between the two listeners)
 * may take longer than 40 ms on a busy machine.
 * @type {KeyboardEvent | null}
 */
let lastEvent = null;
/** @type {((e: KeyboardEvent) => void) | null} */
let installedHandler = null;
/** @type {HTMLElement | null} */
let installedOverlay = null;
/**
 * What the keys do beyond this module, given by the viewer when it installs them.
 * @typedef {{leave: () => void, playVideo: () => void, deleteCurrent: () => Promise<unknown>,
 *   toggleFavorite: (fastSort: boolean) => Promise<unknown>}} ViewerKeyHooks
 */
/** @type {ViewerKeyHooks | null} */
let hooks = null;

/** @param {KeyboardEvent} e @param {...string} names */
const is = (e, ...names) => names.includes(e.key) || names.includes(e.code);
const isEnter = (e) => is(e, 'Enter', 'NumpadEnter');
const isSpace = (e) => e.key === ' ' || e.code === 'Space';
/** @param {KeyboardEvent} e @param {string} letter lower-case */
const isLetter = (e, letter) => e.key === letter || e.key === letter.toUpperCase();

/** The user is typing: the key belongs to the text field. */
function isTyping() {
  const a = document.activeElement;
  if (!(a instanceof HTMLElement) || a === document.body) return false;
  if (a.isContentEditable || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT') return true;
  if (a.tagName !== 'INPUT') return false;
  const inside = !!installedOverlay && installedOverlay.contains(a);
  if (!inside) return true;
  return !TYPING_INPUT_EXEMPT.has(String(/** @type {HTMLInputElement} */ (a).type || 'text').toLowerCase());
}

/** @param {number} step */
function stepBy(step) {
  const next = viewerFolderState.index + step;
  if (next >= 0 && next < viewerFolderState.images.length) queueViewerLoadImage(next);
}

/**
 * The key is meant for a modal dialog that lies outside the viewer (the delete question, for
 * one): the handler sits on the window in the capture phase, so it sees such keys before the
 * dialog can keep them to itself.
 * @param {KeyboardEvent} e
 */
function isForOutsideDialog(e) {
  // The folder dialogs get their keys through the viewer's own rules.
  if (isViewerFolderDialogOpen()) return false;
  const target = e.target instanceof Element ? e.target : null;
  const dialog = target?.closest('[aria-modal="true"]');
  return !!dialog && !installedOverlay?.contains(dialog);
}

/** @param {Promise<unknown> | unknown} work @param {string} what */
function run(work, what) {
  Promise.resolve(work).catch((err) => console.error(`[viewer] ${what} failed:`, err));
}

/**
 * The fast-sort keys: every key is taken, listed or not.
 * @param {KeyboardEvent} e
 */
function fastSortKey(e) {
  if (is(e, 'Escape')) leaveFastSortModeInViewer();
  else if (isLetter(e, 'z')) undoLastPendingTrashDelete();
  else if (isLetter(e, 'd') || is(e, 'Delete', 'Backspace')) run(hooks?.deleteCurrent(), 'delete');
  else if (isLetter(e, 'k')) {
    /* keep: nothing to do */
  } else if (is(e, 'ArrowRight', 'ArrowDown')) stepBy(1);
  else if (is(e, 'ArrowLeft', 'ArrowUp')) stepBy(-1);
  else if (isSpace(e)) run(hooks?.toggleFavorite(true), 'favorite');
}

/** The current item is a video: the one the image element stands for, else the entry. */
function currentIsVideo() {
  return isVideoPath(currentItemPath());
}

/**
 * Applies the rules to one event; true when a rule took it.
 * @param {KeyboardEvent} e
 */
function takeKey(e) {
  if (isViewerOverlayFullscreen() && is(e, 'Escape')) {
    leaveViewerFullscreen();
    return true;
  }
  if (is(e, 'F11')) {
    void toggleViewerFullscreen();
    return true;
  }
  const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
  if (plain && isLetter(e, 'f') && viewerFolderState.images.length > 0) {
    run(hooks?.toggleFavorite(false), 'favorite');
    return true;
  }
  if ((e.ctrlKey || e.metaKey) && isLetter(e, 'z')) {
    if (!undoLastPendingTrashDelete()) showToast(t('toastDeleteFailed'));
    return true;
  }
  if (handleViewerFolderDialogKey(e)) return true;
  if (viewerSession.fastSort) {
    fastSortKey(e);
    return true;
  }
  const arrow = is(e, 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown');
  if (viewerFolderState.isLoadingFolder && (arrow || is(e, 'Backspace'))) return true;
  const last = viewerFolderState.images.length - 1;
  if (is(e, 'Backspace', 'ArrowUp')) {
    run(moveViewerToParentDirectory(), 'parent folder');
    return true;
  }
  if (is(e, 'ArrowLeft')) {
    if (viewerFolderState.index > 0) queueViewerLoadImage(viewerFolderState.index - 1);
    else run(openViewerFolderNavModal(), 'folder dialog');
    return true;
  }
  if (is(e, 'ArrowRight', 'ArrowDown')) {
    if (viewerFolderState.index < last) queueViewerLoadImage(viewerFolderState.index + 1);
    else run(openViewerFolderNavModal(), 'folder dialog');
    return true;
  }
  if ((isSpace(e) || isEnter(e)) && currentIsVideo()) {
    hooks?.playVideo();
    return true;
  }
  if (is(e, 'Escape')) {
    hooks?.leave();
    return true;
  }
  return false;
}

/** @param {KeyboardEvent} e */
function onViewerKey(e) {
  if (!installedOverlay?.isConnected) {
    removeViewerKeys();
    return;
  }
  if (e === lastEvent) return;
  const code = e.code || e.key;
  const now = performance.now();
  if (code === lastKey.code && now - lastKey.at < DUPLICATE_MS) return;
  lastKey = { code, at: now };
  lastEvent = e;
  if (document.body.classList.contains('lx-idphoto-open') || isTyping() || isForOutsideDialog(e)) {
    logViewerKey(e);
    return;
  }
  // A sheet (actions, share, details) lies over the viewer: the keys are the sheet's. Escape
  // closes only the sheet; the viewer behind it acts on none of them.
  if (document.getElementById(SHEET_OVERLAY_ID)) {
    if (is(e, 'Escape')) {
      closeSheetOverlay();
      e.preventDefault();
    }
    logViewerKey(e);
    return;
  }
  if (takeKey(e)) e.preventDefault();
  logViewerKey(e);
}

/**
 * Installs the handler on the window and on the overlay (replacing an earlier one).
 * @param {HTMLElement} overlay
 * @param {ViewerKeyHooks} keyHooks  Escape's leave, the video play, deleting and the favourite
 */
export function installViewerKeys(overlay, keyHooks) {
  removeViewerKeys();
  hooks = keyHooks;
  installedOverlay = overlay;
  installedHandler = onViewerKey;
  window.addEventListener('keydown', onViewerKey, true);
  overlay.addEventListener('keydown', onViewerKey, true);
}

/** Removes the handler from both targets. */
export function removeViewerKeys() {
  if (installedHandler) {
    window.removeEventListener('keydown', installedHandler, true);
    installedOverlay?.removeEventListener('keydown', installedHandler, true);
  }
  installedHandler = null;
  installedOverlay = null;
}
