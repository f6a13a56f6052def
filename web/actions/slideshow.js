// The slideshow: a full-window black overlay that shows the slides one after another, each
// slowly moving (a Ken Burns motion or the motion the settings pick) and fading in over the
// previous one. Two image elements take turns; each slide is loaded when it is due.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { normalizePath } from '../common/index.js';
import { goBack } from '../app/navigation.js';
import { coverAppChrome } from '../app/chrome_layout.js';
import { viewerSettings } from '../app/viewer_prefs.js';
import { fileAssetUrl, replyToObjectUrl } from '../thumbs/index.js';
import { errorMessageText, showToast } from '../library/viewer/toast.js';

const FADE_S = 0.8;
const CONTROLS_AFTER_INPUT_MS = 3000;
const CONTROLS_AT_START_MS = 5000;
const THUMB_SIZE = 1920;
const KEN_BURNS = ['kb1', 'kb2', 'kb3', 'kb4'];
/** The motion each transition setting uses; ken_burns cycles through the four. */
const MOTIONS = { ken_burns: KEN_BURNS, zoom_in: ['kb-zoom-in'], zoom_out: ['kb-zoom-out'], pan_right: ['kb-pan-right'], none: [] };
const VIDEO_EXTENSIONS = new Set(['mp4', 'mov', 'webm', 'm4v']);

const STYLE = `
@keyframes kb1 { from { transform: scale(1) translate(0%, 0%); } to { transform: scale(1.12) translate(-2%, -1%); } }
@keyframes kb2 { from { transform: scale(1.08) translate(1%, 1%); } to { transform: scale(1) translate(-1%, 0%); } }
@keyframes kb3 { from { transform: scale(1) translate(-1%, 0%); } to { transform: scale(1.1) translate(2%, -2%); } }
@keyframes kb4 { from { transform: scale(1.1) translate(0%, -1%); } to { transform: scale(1) translate(1%, 1%); } }
@keyframes kb-zoom-in { from { transform: scale(1); } to { transform: scale(1.12); } }
@keyframes kb-zoom-out { from { transform: scale(1.12); } to { transform: scale(1); } }
@keyframes kb-pan-right { from { transform: scale(1.1) translate(-3%, 0%); } to { transform: scale(1.1) translate(3%, 0%); } }
#slideshow-overlay .kb-img { position:absolute; inset:0; width:100%; height:100%; object-fit:contain;
  transform-origin:center center; user-select:none; -webkit-user-drag:none; }
#slideshow-overlay .kb-active { opacity:1; z-index:2; transition:opacity ${FADE_S}s ease; }
#slideshow-overlay .kb-inactive { opacity:0; z-index:1; transition:none; pointer-events:none; }
#slideshow-ui { position:absolute; inset:0; z-index:5; opacity:0; pointer-events:none; transition:opacity 0.3s; }
#slideshow-ui.ss-visible { opacity:1; pointer-events:auto; }
#slideshow-ui button { position:absolute; border:none; color:#fff; background:rgba(0,0,0,0.5); cursor:pointer; }
#slideshow-ui .ss-round { border-radius:50%; font-size:22px; line-height:1; }
`;

/** @type {null | (() => void)} */
let endCurrent = null;

/** @param {string} path */
function isVideo(path) {
  const name = path.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot >= 0 && VIDEO_EXTENSIONS.has(name.slice(dot + 1).toLowerCase());
}

/**
 * Waits until the element has decoded its source.
 * @param {HTMLImageElement} img
 */
function decoded(img) {
  return new Promise((resolve, reject) => {
    if (img.complete && img.naturalWidth > 0) return resolve(undefined);
    img.onload = () => (img.naturalWidth > 0 ? resolve(undefined) : reject(new Error('image-decode')));
    img.onerror = () => reject(new Error('image-decode'));
  });
}

/** The settings the slideshow honours: interval, loop, motion. */
function slideshowPrefs() {
  const seconds = Number(viewerSettings.slideshowInterval);
  const interval = [2, 3, 4, 5, 8, 10].includes(seconds) ? seconds * 1000 : 5000;
  const effect = typeof viewerSettings.transitionEffect === 'string' ? viewerSettings.transitionEffect : 'ken_burns';
  return {
    interval,
    loop: viewerSettings.loopSlideshow !== false,
    motions: MOTIONS[/** @type {keyof typeof MOTIONS} */ (effect)] ?? KEN_BURNS,
  };
}

/**
 * Starts the slideshow over `images` (in their order). An empty list goes back at once.
 * @param {unknown[]} images
 */
export function runSlideshow(images) {
  endCurrent?.();
  document.getElementById('slideshow-overlay')?.remove();
  const paths = (Array.isArray(images) ? images : []).map((p) => normalizePath(p));
  if (paths.length === 0) {
    goBack();
    return;
  }
  const prefs = slideshowPrefs();
  const motionMs = prefs.interval + 500;
  let index = 0;
  let paused = false;
  let firstShow = true;
  let motionCounter = 0;
  /** Raised by every show: a load that finishes under an older one is dropped. */
  let showGeneration = 0;
  let ended = false;
  /** @type {ReturnType<typeof setTimeout> | null} */
  let advanceTimer = null;
  /** @type {ReturnType<typeof setTimeout> | null} */
  let controlsTimer = null;

  const overlay = document.createElement('div');
  overlay.id = 'slideshow-overlay';
  overlay.style.cssText = 'position:fixed;inset:0;background:#000;z-index:300;overflow:hidden';
  const style = document.createElement('style');
  style.textContent = STYLE;
  document.head.appendChild(style);
  const imgA = document.createElement('img');
  const imgB = document.createElement('img');
  for (const img of [imgA, imgB]) {
    img.className = 'kb-img kb-inactive';
    img.draggable = false;
    img.alt = '';
    overlay.appendChild(img);
  }
  imgA.className = 'kb-img kb-active';
  let current = imgA;
  /** @type {Map<HTMLImageElement, string>} */
  const objectUrls = new Map();

  const counter = document.createElement('div');
  counter.className = 'slideshow-counter';
  counter.style.cssText =
    'position:absolute;top:16px;left:50%;transform:translateX(-50%);background:rgba(0,0,0,0.5);color:#fff;' +
    'font-size:13px;padding:4px 12px;border-radius:12px;z-index:4;pointer-events:none';
  overlay.appendChild(counter);

  const ui = document.createElement('div');
  ui.id = 'slideshow-ui';
  const button = (/** @type {string} */ id, /** @type {string} */ text, /** @type {string} */ css, round = true) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.textContent = text;
    b.style.cssText = css;
    if (round) b.className = 'ss-round';
    ui.appendChild(b);
    return b;
  };
  const close = button('ss-close', '✕', 'top:16px;right:16px;width:40px;height:40px');
  const prevBottom = button('ss-prev', '‹', 'bottom:40px;left:calc(50% - 140px);width:48px;height:48px');
  const pauseBtn = button('ss-pause', '⏸ 一時停止', 'bottom:44px;left:50%;transform:translateX(-50%);height:40px;padding:0 18px;border-radius:20px;font-size:14px', false);
  const nextBottom = button('ss-next', '›', 'bottom:40px;left:calc(50% + 92px);width:48px;height:48px');
  const prevSide = button('ss-prev-side', '‹', 'left:12px;top:calc(50% - 26px);width:52px;height:52px');
  const nextSide = button('ss-next-side', '›', 'right:12px;top:calc(50% - 26px);width:52px;height:52px');
  overlay.appendChild(ui);
  document.body.appendChild(overlay);
  // The top bar would stack above the overlay, over its close button and counter.
  const releaseChrome = coverAppChrome();

  /** @param {HTMLImageElement} img */
  const releaseElement = (img) => {
    const url = objectUrls.get(img);
    if (url) URL.revokeObjectURL(url);
    objectUrls.delete(img);
    img.removeAttribute('src');
    img.style.animation = 'none';
  };

  /** @param {HTMLImageElement} img @param {string} path */
  const showThumbnail = async (img, path) => {
    const reply = await invoke('get_thumbnail_binary', { path, size: THUMB_SIZE });
    if (ended) throw new Error('ended');
    const url = replyToObjectUrl(reply);
    objectUrls.set(img, url);
    img.src = url;
    await decoded(img);
  };

  /** Loads `path` into `img`; resolves true when it shows. @param {HTMLImageElement} img @param {string} path */
  const load = async (img, path) => {
    releaseElement(img);
    if (isVideo(path)) {
      try {
        await showThumbnail(img, path);
        return true;
      } catch {
        return false;
      }
    }
    try {
      img.src = fileAssetUrl(path);
      await decoded(img);
      return true;
    } catch (err) {
      if (err instanceof Error && err.message !== 'image-decode') console.warn('[slideshow] convertFileSrc threw:', errorMessageText(err));
    }
    if (ended) return false;
    try {
      releaseElement(img);
      await showThumbnail(img, path);
      return true;
    } catch (err) {
      if (ended) return false;
      console.error('[slideshow] get_thumbnail_binary failed:', errorMessageText(err));
      showToast(`${t('toastImageLoadFailed')}\n${errorMessageText(err)}`);
      return false;
    }
  };

  /** @param {HTMLImageElement} img */
  const startMotion = (img) => {
    img.style.animation = 'none';
    void img.offsetWidth;
    if (prefs.motions.length === 0) return;
    const name = prefs.motions[motionCounter % prefs.motions.length];
    motionCounter++;
    img.style.animation = `${name} ${motionMs}ms ease-in-out forwards`;
    img.style.animationPlayState = paused ? 'paused' : 'running';
  };

  const show = async () => {
    const gen = ++showGeneration;
    counter.textContent = `${index + 1} / ${paths.length}`;
    const path = paths[index];
    if (!path) return;
    if (firstShow) {
      firstShow = false;
      const ok = await load(current, path);
      if (ended || gen !== showGeneration || !ok) return;
      startMotion(current);
      return;
    }
    const next = current === imgA ? imgB : imgA;
    const ok = await load(next, path);
    // A newer step took over while this one loaded: its picture and number stand.
    if (ended || gen !== showGeneration || !ok) return;
    next.className = 'kb-img kb-active';
    current.className = 'kb-img kb-inactive';
    current = next;
    startMotion(current);
  };

  const armTimer = () => {
    if (advanceTimer) clearTimeout(advanceTimer);
    advanceTimer = null;
    if (paused) return;
    if (!prefs.loop && index >= paths.length - 1) return;
    advanceTimer = setTimeout(() => {
      index = prefs.loop ? (index + 1) % paths.length : Math.min(index + 1, paths.length - 1);
      void show();
      armTimer();
    }, prefs.interval);
  };

  const revealControls = (ms = CONTROLS_AFTER_INPUT_MS) => {
    ui.classList.add('ss-visible');
    if (controlsTimer) clearTimeout(controlsTimer);
    controlsTimer = setTimeout(() => ui.classList.remove('ss-visible'), ms);
  };

  /** @param {number} delta */
  const step = (delta) => {
    const target = index + delta;
    if (!prefs.loop && (target < 0 || target >= paths.length)) {
      revealControls();
      return;
    }
    index = (target + paths.length) % paths.length;
    void show();
    armTimer();
    revealControls();
  };

  const togglePause = () => {
    paused = !paused;
    for (const img of [imgA, imgB]) img.style.animationPlayState = paused ? 'paused' : 'running';
    pauseBtn.textContent = paused ? '▶ 再生' : '⏸ 一時停止';
    if (paused) {
      if (advanceTimer) clearTimeout(advanceTimer);
      advanceTimer = null;
    } else {
      armTimer();
    }
    revealControls();
  };

  const end = () => {
    if (ended) return;
    ended = true;
    endCurrent = null;
    document.removeEventListener('keydown', onKey, true);
    if (advanceTimer) clearTimeout(advanceTimer);
    if (controlsTimer) clearTimeout(controlsTimer);
    releaseElement(imgA);
    releaseElement(imgB);
    style.remove();
    overlay.remove();
    releaseChrome();
  };
  const endAndBack = () => {
    end();
    goBack();
  };

  /** @param {KeyboardEvent} e */
  function onKey(e) {
    const actions = {
      ArrowLeft: () => step(-1),
      ArrowRight: () => step(1),
      ' ': () => step(1),
      Escape: () => endAndBack(),
    };
    const action = actions[/** @type {keyof typeof actions} */ (e.key)];
    if (!action) return;
    // Space and the arrows must never press or scroll whatever lies under the overlay.
    e.preventDefault();
    e.stopPropagation();
    action();
  }
  document.addEventListener('keydown', onKey, true);

  for (const b of [prevBottom, prevSide]) b.addEventListener('click', () => step(-1));
  for (const b of [nextBottom, nextSide]) b.addEventListener('click', () => step(1));
  pauseBtn.addEventListener('click', togglePause);
  close.addEventListener('click', endAndBack);
  overlay.addEventListener('click', (e) => {
    if (!(e.target instanceof HTMLButtonElement)) revealControls();
  });
  // Buttons keep no focus, so a later Space reaches only the slideshow's key handler.
  ui.addEventListener('mousedown', (e) => e.preventDefault());

  endCurrent = end;
  void show();
  armTimer();
  revealControls(CONTROLS_AT_START_MS);
}
