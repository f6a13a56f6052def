// Entering and leaving the viewer's fast-sort mode: the flag, the hint bar, the canvas and
// the timeline's fast-delete session behind it.
import { appState } from '../../app/state.js';
import { refreshAppHeader } from '../../app/header.js';
import { normalizePath } from '../../common/index.js';
import { beginTimelineFastDeleteSession, endTimelineFastDeleteSession } from '../timeline/fast_delete.js';
import { fastCanvasOff, fastCanvasOn } from './fast_canvas.js';
import { leaveViewerFullscreen } from './fullscreen.js';
import { queueViewerLoadImage } from './load.js';
import { viewerSession } from './session.js';
import { viewerFolderState } from './state.js';

/**
 * Set on the overlay when the mode ends while the viewer stays: the overlay keeps its
 * fast-delete class, and this one lifts the rules that keep the file faint or hidden.
 */
export const FAST_ENDED_CLASS = 'viewer-overlay--fast-ended';

/** @param {boolean} shown */
export function setFastSortHint(shown) {
  const hint = document.getElementById('fast-delete-hint');
  if (hint) hint.style.display = shown ? 'flex' : 'none';
}

/** The fast-sort parts of a build: canvas, fast-delete session and hint bar. */
export function startFastSortMode() {
  viewerSession.fastSort = true;
  viewerSession.overlay?.classList.remove(FAST_ENDED_CLASS);
  fastCanvasOn();
  beginTimelineFastDeleteSession();
  setFastSortHint(true);
}

/** Ends the mode where the viewer stays or goes: session, canvas, flag and hint bar. */
export function endFastSortMode() {
  void endTimelineFastDeleteSession();
  fastCanvasOff();
  viewerSession.fastSort = false;
  viewerSession.overlay?.classList.add(FAST_ENDED_CLASS);
  setFastSortHint(false);
}

/**
 * Escape in fast-sort mode: the viewer stays on the same item in normal mode, and the screen
 * record loses its fast-sort flag.
 */
export function leaveFastSortModeInViewer() {
  endFastSortMode();
  const screen = appState.screen;
  const images = [...viewerFolderState.images];
  const index = viewerFolderState.index;
  if (screen.type === 'viewer' && screen.fastDeleteMode === true) {
    /** @type {import('../../app/state.js').Screen} */
    const next = { type: 'viewer', images, index, path: normalizePath(images[index]) };
    if (screen.browseRoot !== undefined) next.browseRoot = screen.browseRoot;
    appState.screen = next;
    refreshAppHeader();
  }
  leaveViewerFullscreen();
  if (images.length > 0) queueViewerLoadImage(index);
}
