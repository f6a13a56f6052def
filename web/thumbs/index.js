// The thumbnail client: what the screens and the shell use of the thumbnail pipeline.
export {
  answerTextBesidesPath,
  clampThumbSize,
  clearImgSource,
  controlAnswerKind,
  fileAssetUrl,
  fileExtension,
  gridThumbSize,
  isDecoderErrorText,
  isHeifRuntimeFailure,
  readReplyHashes,
  releaseImgObjectUrl,
  replyToObjectUrl,
  setImgObjectUrl,
} from './reply.js';
export {
  forgetUrgentSent,
  isUrgentSent,
  markUrgentSent,
  requestUrgentDebounced,
  requestUrgentNow,
  resetUrgentQueue,
  urgentQueueSettled,
} from './urgent_queue.js';
export {
  applyModeForScreen,
  beginFastDeleteThumbnailThrottle,
  endFastDeleteThumbnailThrottle,
  enterScreenThumbWork,
  forgetSentMode,
  isBackfillResumeSuppressed,
  isOnTimelineGrid,
  kickTimelineBackfillNow,
  modeForScreen,
  pauseAllThumbWork,
  pauseBackfillForScroll,
  scheduleBackfillAfterScroll,
  scheduleDebouncedBackgroundThumbnails,
  scheduleInitialBackgroundThumbnailsAfterScan,
  setGenerationMode,
  suppressBackfillResume,
} from './generation.js';
export {
  clearDecodedThumbs,
  countViewerAlloc,
  loadDecodedThumb,
  loadVideoPosterThumb,
  peekDecodedThumb,
  preloadNeighbourThumbs,
} from './decoded_cache.js';
export * from './timeline_cells.js';
export { isVideoPath } from './timeline_cell_slots.js';
export { noteThumbEnded, reopenChangedEndedThumbs } from './cell_endings.js';
export { setViewerThumbnailReload } from './viewer_reload.js';

/** Loads the on-demand module that rebuilds the visible thumbnails. */
export function loadThumbRebuild() {
  return import('./rebuild.js');
}
