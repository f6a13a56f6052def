// Video diagnostics of the page: console records and their copies on the native standard
// error while the switch is on, and the detection probe of a path.
import { invoke } from '../shell/index.js';
import { isDebugOn } from '../debug.js';
import { platformName } from '../common/index.js';
import { VIDEO_EXTENSIONS, isVideoPath, mimeGuess, fileExtension } from './paths.js';

/** The only playback route of this program; the diagnostics records name it. */
export const PLAYBACK_ROUTE = 'windows-advanced';

/** Browser storage `lumora_video_diag` is "1", or the page's debug output is on. */
export function isVideoDiagOn() {
  let stored = false;
  try {
    stored = window.localStorage.getItem('lumora_video_diag') === '1';
  } catch {
    stored = false;
  }
  return stored || isDebugOn();
}

/**
 * One diagnostics record while the switch is on: a console line "[tag] {...} (platform=…)"
 * and the same record, with its platform, written to the native standard error.
 * @param {string} tag
 * @param {Record<string, unknown>} payload
 */
export function videoDiagLog(tag, payload) {
  if (!isVideoDiagOn()) return;
  const platform = platformName();
  let text = '';
  try {
    text = JSON.stringify(payload);
  } catch {
    text = String(payload);
  }
  console.log(`[${tag}] ${text} (platform=${platform})`);
  let message = '';
  try {
    message = JSON.stringify({ ...payload, platform });
  } catch {
    message = text;
  }
  invoke('video_diag_client_log', { tag, message }).catch(() => {});
}

/**
 * What the page makes of a path as a video ("video-detect"), then the native probe of the
 * same path, which runs whether or not the page's switch is on.
 * @param {string} path
 * @param {string} ctx  where the probe was made
 * @param {Record<string, unknown>} [extra]
 */
export function videoDetectProbe(path, ctx, extra = {}) {
  const ext = fileExtension(path);
  const video = isVideoPath(path);
  videoDiagLog('video-detect', {
    ctx,
    path,
    ext: ext ? `.${ext}` : '',
    isVideoTilePath: video,
    isPlayableVideoPath: video,
    mimeGuess: mimeGuess(ext),
    videoExts: [...VIDEO_EXTENSIONS],
    timelineBadge: video,
    ...extra,
  });
  invoke('video_diag_probe_path', { path }).catch(() => {});
}

/** The viewer's record of one playback step. @param {string} event @param {Record<string, unknown>} [fields] */
export function viewerVideoLog(event, fields = {}) {
  videoDiagLog('video-viewer', { event, ...fields });
}
