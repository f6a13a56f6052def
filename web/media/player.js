// The viewer's video player: preparing a playback URL, starting it in the video element,
// keeping the token it uses in step with the native session table, and disposing of it
// when the viewer moves on. Every awaited step checks that its start is still current.
import { invoke } from '../shell/index.js';
import { normalizePath } from '../common/index.js';
import { t } from '../i18n/index.js';
import { setImgObjectUrl } from '../thumbs/index.js';
import { byId, isVideoShowing, videoEl } from './elements.js';
import { attachVideoControls, detachVideoControls, toggleVideoPlay, updateVideoControls } from './controls.js';
import { PLAYBACK_ROUTE, isVideoDiagOn, viewerVideoLog } from './diag.js';
import { wakeVideoControls } from './idle.js';
import { hideLoadingOverlay, isPreparing, showLoadingOverlay } from './loading_overlay.js';
import { hideVideoErrorBox, showVideoErrorBox } from './error_box.js';
import { undecodableVideoCodec } from './codec_probe.js';
import { isVideoPath, playbackToken, redactPlaybackUrl } from './paths.js';

const URL_LOGGED = 200;
const HAVE_FUTURE_DATA = 3;

/**
 * What the player needs of the viewer screen, given once when the viewer is built.
 * @typedef {object} VideoPlayerHooks
 * @property {() => number} viewerEpoch     raised by every build of the viewer and folder move
 * @property {() => number} viewerLoadSeq   the item-load sequence number
 * @property {() => string} currentEntry    the current entry of the viewer's list
 * @property {() => boolean} isFastSort     the viewer runs in fast-sort mode
 * @property {(text: string) => void} showToast
 * @property {() => unknown} toggleFullscreen
 * @property {() => void} refreshViewerChrome  redraws the zoom pill, corner and video classes
 */

/** @type {VideoPlayerHooks} */
let hooks = {
  viewerEpoch: () => 0,
  viewerLoadSeq: () => 0,
  currentEntry: () => '',
  isFastSort: () => false,
  showToast: () => {},
  toggleFullscreen: () => {},
  refreshViewerChrome: () => {},
};

const state = {
  /** The preparation in flight: "SEQ:PATH" and its promise. @type {{key: string, promise: Promise<any>} | null} */
  pendingPrepare: null,
  /** The token of the URL set as the element's source now. @type {string | null} */
  currentPlaybackToken: null,
  /** Raised by every start and every disposal; a start whose number is not current is stale. */
  playbackGeneration: 0,
  /** The start in flight; a second request receives it. @type {Promise<void> | null} */
  start: null,
  /** Ends the diagnostics listeners of the element's current source. @type {AbortController | null} */
  elementListeners: null,
  /** The element a start gave a source, kept so that it is released even once out of the page. @type {HTMLVideoElement | null} */
  video: null,
};

/** @param {Partial<VideoPlayerHooks>} given */
export function setVideoPlayerHooks(given) {
  hooks = { ...hooks, ...given };
}

/** A readable text of a thrown or answered value. @param {unknown} err */
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof (/** @type {any} */ (err).message) === 'string') return /** @type {any} */ (err).message;
  return String(err);
}

/** @param {string} path */
const viewerPathForm = (path) => normalizePath(path);

/** The current item's path: the video the poster stands for, else the list entry. */
export function currentItemPath() {
  const marked = /** @type {HTMLImageElement | null} */ (byId('viewer-img'))?.dataset.lumoraVideoSrc;
  return viewerPathForm(marked || hooks.currentEntry());
}

/** Withdraws one token; the answer does not matter. @param {string} token */
function revokeToken(token) {
  if (token) invoke('revoke_lumvp_playback_token', { token }).catch(() => {});
}

export function showVideoPlayButton() {
  const play = byId('viewer-video-play');
  if (!play) return;
  play.style.display = 'flex';
  play.style.pointerEvents = 'auto';
  play.setAttribute('aria-label', t('viewerVideoPlay'));
}

function hideVideoPlayButton() {
  const play = byId('viewer-video-play');
  if (play) play.style.display = 'none';
}

/**
 * The poster of `path` from the image URL `url`, fading in when loaded, with the play button.
 * @param {HTMLImageElement} img
 * @param {string} path
 * @param {string} url
 */
export function showVideoPoster(img, path, url) {
  img.dataset.lumoraVideoSrc = path;
  img.onload = () => {
    img.style.opacity = '1';
  };
  img.onerror = () => {
    img.style.opacity = '0.3';
    hooks.showToast(t('toastImageLoadFailed'));
  };
  setImgObjectUrl(img, url);
  showVideoPlayButton();
}

/**
 * The poster of the video at `path` could not be made: the file cannot be shown, and the box
 * says so (the toast of the failure goes with it).
 * @param {string} path
 */
export function showVideoPosterFailure(path) {
  hooks.showToast(t('toastImageLoadFailed'));
  showVideoErrorBox([t('toastImageLoadFailed')], path, hooks.showToast);
}

/**
 * The playback record of `path`; a second ask for the same load and path shares the first.
 * @param {string} path
 * @param {number} loadSeq
 * @returns {Promise<any>}
 */
export function preparePlayback(path, loadSeq) {
  const key = `${loadSeq}:${path}`;
  if (state.pendingPrepare?.key === key) return state.pendingPrepare.promise;
  const promise = invoke('prepare_viewer_video_playback', { path });
  const entry = { key, promise };
  state.pendingPrepare = entry;
  const settle = () => {
    if (state.pendingPrepare === entry) state.pendingPrepare = null;
  };
  promise.then(settle, settle);
  return promise;
}

/**
 * Sets `url` as the element's source; the token it replaces is withdrawn.
 * @param {HTMLVideoElement} video
 * @param {string} url
 */
export function setVideoSource(video, url) {
  const token = playbackToken(url);
  if (state.currentPlaybackToken && state.currentPlaybackToken !== token) revokeToken(state.currentPlaybackToken);
  state.currentPlaybackToken = token || null;
  video.src = url;
}

/** Hides the poster image and the fast canvas for the element. */
function hidePosters() {
  const img = byId('viewer-img');
  if (img) img.style.display = 'none';
  const canvas = byId('viewer-fast-canvas');
  if (canvas) canvas.style.display = 'none';
}

/**
 * The element without handlers, controls, loop or inline layout, at rate 1, shown or hidden,
 * with the given preload and no child nodes.
 * @param {HTMLVideoElement} video
 * @param {boolean} shown
 */
function resetElement(video, shown) {
  video.onerror = null;
  video.onloadedmetadata = null;
  video.oncanplay = null;
  video.controls = false;
  video.loop = false;
  video.playbackRate = 1;
  video.removeAttribute('style');
  video.style.display = shown ? 'block' : 'none';
  video.preload = shown ? 'auto' : 'none';
  video.replaceChildren();
}

/** The element as a fresh, unmuted, visible player of nothing yet. @param {HTMLVideoElement} video */
function resetElementForPlayback(video) {
  resetElement(video, true);
  video.removeAttribute('muted');
  video.defaultMuted = false;
  video.muted = false;
  video.volume = 1;
}

/** @param {HTMLVideoElement} video @param {AbortSignal} signal */
function listenForDiagnostics(video, signal) {
  video.addEventListener(
    'error',
    () => {
      viewerVideoLog('media-error', {
        code: video.error?.code ?? null,
        message: video.error?.message ?? '',
        src: redactPlaybackUrl(video.currentSrc || video.src).slice(0, URL_LOGGED),
        networkState: video.networkState,
        readyState: video.readyState,
      });
    },
    { signal },
  );
  video.addEventListener(
    'loadedmetadata',
    () => {
      viewerVideoLog('loadedmetadata', {
        duration: video.duration,
        videoWidth: video.videoWidth,
        videoHeight: video.videoHeight,
        src: redactPlaybackUrl(video.currentSrc || video.src).slice(0, URL_LOGGED),
      });
    },
    { signal },
  );
}

/** The body of one start. */
async function runStart() {
  const generation = ++state.playbackGeneration;
  const epoch = hooks.viewerEpoch();
  const seq = hooks.viewerLoadSeq();
  const path = currentItemPath();
  const stale = () =>
    generation !== state.playbackGeneration ||
    epoch !== hooks.viewerEpoch() ||
    seq !== hooks.viewerLoadSeq() ||
    currentItemPath() !== path;
  if (!isVideoPath(path)) return;

  viewerVideoLog('startPlayback-begin', { path, route: PLAYBACK_ROUTE, generation });
  hideVideoPlayButton();
  showLoadingOverlay(t('viewerVideoLoading'));

  let info;
  try {
    info = await preparePlayback(path, seq);
  } catch (err) {
    const text = errorText(err);
    viewerVideoLog('prepare-fail', { path, error: text });
    console.error('[video-viewer] prepare_viewer_video_playback failed:', text);
    hideLoadingOverlay();
    if (!stale()) showVideoPlayButton();
    hooks.showToast(t('toastImageLoadFailed'));
    return;
  }
  const url = typeof info?.playbackUrl === 'string' ? info.playbackUrl : '';
  const shown = redactPlaybackUrl(url);
  viewerVideoLog('prepare-ok', { path, url: shown.slice(0, URL_LOGGED), playbackSource: info?.playbackSource ?? null });

  const dropUnused = () => {
    hideLoadingOverlay();
    const token = playbackToken(url);
    if (token !== state.currentPlaybackToken) revokeToken(token);
  };
  if (stale() || !videoEl()) {
    dropUnused();
    return;
  }
  // An engine without the video's codec would play the sound over a black picture.
  const codec = await undecodableVideoCodec(url, info?.mp4Layout);
  const video = videoEl();
  if (stale() || !video) {
    dropUnused();
    return;
  }
  if (codec) {
    dropUnused();
    viewerVideoLog('codec-unsupported', { path, codec });
    showVideoErrorBox([t('viewerVideoCodecUnsupported', { codec })], path, hooks.showToast);
    return;
  }

  hidePosters();
  state.video = video;
  resetElementForPlayback(video);
  setVideoSource(video, url);
  state.elementListeners?.abort();
  state.elementListeners = new AbortController();
  if (isVideoDiagOn()) listenForDiagnostics(video, state.elementListeners.signal);
  viewerVideoLog('src-set', { path, src: shown.slice(0, URL_LOGGED) });
  attachVideoControls(video, { toggleFullscreen: () => hooks.toggleFullscreen() });
  byId('viewer-main')?.classList.add('viewer-main--video-active');
  hooks.refreshViewerChrome();
  updateVideoControls(video);

  video.onerror = () => {
    hideLoadingOverlay();
    viewerVideoLog('video-onerror', { code: video.error?.code ?? null, message: video.error?.message ?? '' });
    console.error('[viewer] video element error:', shown);
    hooks.showToast(t('toastImageLoadFailed'));
    if (!stale()) showVideoErrorBox([t('toastImageLoadFailed')], path, hooks.showToast);
  };
  video.addEventListener(
    'playing',
    () => {
      hideLoadingOverlay();
      video.muted = false;
      updateVideoControls(video);
    },
    { once: true, signal: state.elementListeners.signal },
  );
  const playStep = () => {
    if (stale()) {
      hideLoadingOverlay();
      return;
    }
    video.muted = false;
    video.play().catch((reason) => {
      hideLoadingOverlay();
      // A disposal interrupts the play it left behind; that is no failure to report.
      if (stale()) return;
      console.error('[viewer] video.play() rejected:', errorText(reason));
      hooks.showToast(t('toastImageLoadFailed'));
    });
  };
  if (video.readyState >= HAVE_FUTURE_DATA) {
    playStep();
  } else {
    video.oncanplay = () => {
      video.oncanplay = null;
      playStep();
    };
  }
  video.load();
}

/** Plays the current item, when it is a video; a start already running is returned. */
export function startVideoPlayback() {
  if (state.start) return state.start;
  const run = runStart().finally(() => {
    if (state.start === run) state.start = null;
  });
  state.start = run;
  return run;
}

/**
 * Stops and hides the video and forgets the player state. The token of the source is
 * forgotten, not withdrawn: leaving the viewer withdraws them all.
 */
export function disposeViewerVideo() {
  state.playbackGeneration += 1;
  hideLoadingOverlay();
  hideVideoErrorBox();
  state.pendingPrepare = null;
  state.currentPlaybackToken = null;
  state.elementListeners?.abort();
  state.elementListeners = null;
  detachVideoControls();
  byId('viewer-main')?.classList.remove('viewer-main--video-active');
  byId('viewer-video-chrome')?.classList.remove('viewer-video-chrome--active');
  const video = state.video ?? videoEl();
  state.video = null;
  if (video) {
    try {
      video.pause();
    } catch {
      /* an empty element has nothing to pause */
    }
    video.onerror = null;
    // Without a source and after a load the web view lets the stream go.
    video.removeAttribute('src');
    video.replaceChildren();
    video.load();
    resetElement(video, false);
    video.autoplay = false;
  }
  hideVideoPlayButton();
  const img = /** @type {HTMLImageElement | null} */ (byId('viewer-img'));
  if (img) {
    if (hooks.isFastSort()) {
      const canvas = byId('viewer-fast-canvas');
      if (canvas) canvas.style.display = 'block';
    } else {
      img.style.removeProperty('display');
    }
    delete img.dataset.lumoraVideoSrc;
  }
  updateVideoControls(videoEl());
  hooks.refreshViewerChrome();
}

/** Plays or pauses the video when one is on show; false when none is. */
function toggleShownVideo() {
  const video = videoEl();
  if (!video || !isVideoShowing()) return false;
  toggleVideoPlay(video);
  wakeVideoControls();
  return true;
}

/** The large play button: play or pause a video on show, else start unless one is prepared. */
export function pressVideoPlayButton() {
  if (!toggleShownVideo() && !isPreparing()) void startVideoPlayback();
}

/** Space and Enter on a video item: play or pause a video on show, else start from the button. */
export function pressVideoPlayKey() {
  if (toggleShownVideo()) return;
  const play = byId('viewer-video-play');
  const visible = !!play && getComputedStyle(play).display !== 'none';
  if (visible && !isPreparing() && !state.start) void startVideoPlayback();
}
