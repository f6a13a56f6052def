// Stopping the viewer's session when the viewer is left, whoever leaves it (its own buttons
// and keys, or a delete that emptied its list).
import { disposeViewerVideo } from '../../media/index.js';
import { removeViewerKeys } from './keys.js';
import { cancelPendingFastSortLoad } from './load.js';
import { endFastSortMode } from './fast_mode.js';
import { leaveViewerFullscreen } from './fullscreen.js';
import { LEFT_VIEWER_SEQ, viewerSession } from './session.js';

/** Everything a left viewer must stop: keys, loads, the video and its stream, fast-sort mode. */
export function stopViewerSession() {
  removeViewerKeys();
  viewerSession.loadSeq = LEFT_VIEWER_SEQ;
  disposeViewerVideo();
  cancelPendingFastSortLoad();
  endFastSortMode();
}

/** True while the viewer runs in fast-sort mode. */
export function isViewerFastSortMode() {
  return viewerSession.fastSort;
}

/** Before the viewer is left because its list became empty: keys off, fast sort off, fullscreen off, loads stale. */
export function closeViewerForLastDelete() {
  stopViewerSession();
  leaveViewerFullscreen();
}
