// The video player of the viewer and the video helpers of the timeline: what the screens may
// use of web/media/. The viewer builds the elements and hands its state over as hooks
// (setVideoPlayerHooks); nothing here imports a screen.
export { fileExtension, isVideoPath } from './paths.js';
export { formatVideoTime } from './time_format.js';
export { PLAYBACK_ROUTE, videoDetectProbe, videoDiagLog, viewerVideoLog } from './diag.js';
export { isVideoShowing } from './elements.js';
export { FULLSCREEN_GLYPH, LOOP_GLYPH, PLAY_GLYPH, VOLUME_GLYPH } from './glyphs.js';
export { updateVideoControls } from './controls.js';
export {
  currentItemPath,
  disposeViewerVideo,
  preparePlayback,
  pressVideoPlayButton,
  pressVideoPlayKey,
  setVideoPlayerHooks,
  setVideoSource,
  showVideoPlayButton,
  showVideoPoster,
  showVideoPosterFailure,
  startVideoPlayback,
} from './player.js';
