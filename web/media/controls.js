// The player's control bar: drawing it from the video element, and its buttons and ranges.
import { t } from '../i18n/index.js';
import { MUTED_GLYPH, PAUSE_GLYPH, PLAY_GLYPH, VOLUME_GLYPH } from './glyphs.js';
import { byId, isVideoShowing } from './elements.js';
import { bindIdleHiding, resetIdleHiding, revealVideoControls, wakeVideoControls } from './idle.js';
import { formatVideoTime } from './time_format.js';

const SPEEDS = [0.5, 1, 1.5, 2];
const REDRAW_EVENTS = ['timeupdate', 'play', 'pause', 'volumechange', 'loadedmetadata', 'durationchange', 'ratechange', 'ended'];

/** Which range the pointer holds. */
const held = { seek: false, volume: false };
/** Ends every listener of the attached bar at once. @type {AbortController | null} */
let attached = null;

/** The speed button's text: "0.5×", "1×", "1.5×", "2×", else the rate itself. @param {number} rate */
function speedLabel(rate) {
  const near = SPEEDS.find((s) => Math.abs(rate - s) < 0.01);
  return `${near ?? rate}×`;
}

/** The speed after `rate`: the next of the list, after 1 when the rate is none of it. @param {number} rate */
function nextSpeed(rate) {
  let i = SPEEDS.findIndex((s) => Math.abs(rate - s) < 0.001);
  if (i < 0) i = SPEEDS.indexOf(1);
  return SPEEDS[(i + 1) % SPEEDS.length];
}

/** @param {HTMLElement | null} el @param {string} glyph */
function setGlyph(el, glyph) {
  if (el && el.dataset.glyph !== glyph) {
    el.dataset.glyph = glyph;
    el.innerHTML = glyph;
  }
}

/** @param {HTMLElement | null} el @param {string} label */
function setLabel(el, label) {
  if (!el) return;
  el.title = label;
  el.setAttribute('aria-label', label);
}

const finiteOr0 = (n) => (Number.isFinite(n) ? n : 0);

/**
 * Redraws the bar from the element: play state, times, seek and volume ranges, mute, loop
 * and speed.
 * @param {HTMLVideoElement | null} video
 */
export function updateVideoControls(video) {
  if (!video) return;
  const play = byId('viewer-v-play');
  setGlyph(play, video.paused ? PLAY_GLYPH : PAUSE_GLYPH);
  setLabel(play, t(video.paused ? 'viewerPlay' : 'viewerPause'));

  const current = finiteOr0(video.currentTime);
  const duration = finiteOr0(video.duration);
  const cur = byId('viewer-v-time-current');
  if (cur) cur.textContent = formatVideoTime(current);
  const dur = byId('viewer-v-time-duration');
  if (dur) dur.textContent = formatVideoTime(duration);
  const seek = /** @type {HTMLInputElement | null} */ (byId('viewer-v-seek'));
  if (seek && !held.seek && duration > 0) seek.value = String(Math.round((current / duration) * 1000));

  const mute = byId('viewer-v-mute');
  setGlyph(mute, video.muted || video.volume === 0 ? MUTED_GLYPH : VOLUME_GLYPH);
  setLabel(mute, t(video.muted ? 'viewerUnmute' : 'viewerMute'));
  const volume = /** @type {HTMLInputElement | null} */ (byId('viewer-v-volume'));
  if (volume && !held.volume && document.activeElement !== volume) volume.value = String(video.volume);

  const loop = byId('viewer-v-loop');
  loop?.classList.toggle('viewer-cc-btn--active', video.loop);
  loop?.setAttribute('aria-pressed', video.loop ? 'true' : 'false');

  const speed = byId('viewer-v-speed');
  const label = speedLabel(video.playbackRate);
  const text = speed?.querySelector('.viewer-cc-speed-label');
  if (text) text.textContent = label;
  setLabel(speed, `${t('viewerPlaybackSpeed')} (${label})`);
}

/** Plays a paused or ended video, pauses a playing one. @param {HTMLVideoElement} video */
export function toggleVideoPlay(video) {
  if (video.paused || video.ended) {
    video.play().catch((err) => console.warn('[viewer] video.play() rejected:', err));
  } else {
    video.pause();
  }
}

/**
 * Wires the bar to `video` (replacing an earlier wiring). Every control acts only while the
 * element is on show.
 * @param {HTMLVideoElement} video
 * @param {{toggleFullscreen: () => unknown}} actions
 */
export function attachVideoControls(video, actions) {
  detachVideoControls();
  const controller = new AbortController();
  attached = controller;
  const { signal } = controller;
  const redraw = () => updateVideoControls(video);
  for (const name of REDRAW_EVENTS) video.addEventListener(name, redraw, { signal });
  video.addEventListener('play', wakeVideoControls, { signal });
  video.addEventListener('pause', revealVideoControls, { signal });
  video.addEventListener('ended', revealVideoControls, { signal });

  /** @param {string} id @param {() => void} act */
  const button = (id, act) => {
    const el = byId(id);
    // The bar's buttons keep the focus where it was, so Space stays the viewer's play key.
    el?.addEventListener('mousedown', (e) => e.preventDefault(), { signal });
    el?.addEventListener(
      'click',
      (e) => {
        e.stopPropagation();
        if (isVideoShowing()) act();
      },
      { signal },
    );
  };
  button('viewer-v-play', () => {
    toggleVideoPlay(video);
    wakeVideoControls();
  });
  button('viewer-v-mute', () => {
    video.muted = !video.muted;
  });
  button('viewer-v-loop', () => {
    video.loop = !video.loop;
    redraw();
  });
  button('viewer-v-speed', () => {
    video.playbackRate = nextSpeed(video.playbackRate);
  });
  button('viewer-v-fs', () => {
    void actions.toggleFullscreen();
    wakeVideoControls();
  });

  const seek = /** @type {HTMLInputElement | null} */ (byId('viewer-v-seek'));
  seek?.addEventListener('pointerdown', () => (held.seek = true), { signal });
  seek?.addEventListener(
    'input',
    () => {
      const duration = video.duration;
      if (!isVideoShowing() || !Number.isFinite(duration) || duration <= 0) return;
      video.currentTime = Math.min(duration, Math.max(0, (Number(seek.value) / 1000) * duration));
    },
    { signal },
  );
  const volume = /** @type {HTMLInputElement | null} */ (byId('viewer-v-volume'));
  volume?.addEventListener('pointerdown', () => (held.volume = true), { signal });
  volume?.addEventListener(
    'input',
    () => {
      if (!isVideoShowing()) return;
      const v = Math.min(1, Math.max(0, Number(volume.value) || 0));
      video.volume = v;
      if (v > 0.001) video.muted = false;
    },
    { signal },
  );
  const release = () => {
    if (!held.seek && !held.volume) return;
    held.seek = false;
    held.volume = false;
    redraw();
    wakeVideoControls();
  };
  window.addEventListener('pointerup', release, { signal });
  window.addEventListener('pointercancel', release, { signal });
  bindIdleHiding(video, () => held.seek || held.volume, signal);
}

/** Removes every listener of the bar and resets its idle state. */
export function detachVideoControls() {
  attached?.abort();
  attached = null;
  held.seek = false;
  held.volume = false;
  resetIdleHiding();
}
