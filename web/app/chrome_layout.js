// Keeps the chrome's CSS variables and the open-viewer body class in step with the window
// and the layout: title-bar floor, caption room, top inset and the viewer overlay insets.
import { invoke } from '../shell/index.js';
import { isWindows } from '../common/index.js';

const bottomNavFallbackHeight = 64;
/** The first top-bar button is kept at least this far below the top edge. */
const BUTTON_TOP_MIN_PX = 10;
const TITLE_BAR_FALLBACK_PX = 32;
const WINDOWS_CAPTION_RIGHT = '138px';
const OBSERVED_IDS = ['app-top-bar', 'bottomNav', 'idphoto-overlay'];

let installed = false;

/** @param {string} name @param {number | string} value */
function setVar(name, value) {
  document.documentElement.style.setProperty(name, typeof value === 'number' ? `${value}px` : value);
}

/** @param {Element | null} el */
const rectOf = (el) => (el ? el.getBoundingClientRect() : null);

/**
 * How far the first button of the measured chrome would poke above the 10 px line. The
 * button is measured with this inset's own contribution taken out (the variable set to 0
 * on the chrome element for the read): the inset pushes the button down, so measuring
 * it in place would undo the correction on the next pass and make the bar jump.
 */
function measureOvershoot(idPhotoOpen) {
  const host = idPhotoOpen ? document.getElementById('idphoto-overlay') : document.getElementById('app-top-bar');
  const region = idPhotoOpen
    ? document.querySelector('#idphoto-overlay .idphoto-toolbar')
    : (host?.querySelector('.app-top-bar-actions') ?? host);
  const button = region?.querySelector('button');
  if (!button) return 0;
  let top;
  if (host instanceof HTMLElement) {
    const prior = host.style.getPropertyValue('--lx-app-chrome-top');
    const priority = host.style.getPropertyPriority('--lx-app-chrome-top');
    host.style.setProperty('--lx-app-chrome-top', '0px');
    top = button.getBoundingClientRect().top;
    if (prior) host.style.setProperty('--lx-app-chrome-top', prior, priority);
    else host.style.removeProperty('--lx-app-chrome-top');
  } else {
    top = button.getBoundingClientRect().top;
  }
  return top < BUTTON_TOP_MIN_PX ? Math.ceil(BUTTON_TOP_MIN_PX - top) : 0;
}

/** `--lx-app-chrome-top`: the larger of the buttons' overshoot and the title-bar floor. */
export function syncAppChromeTop() {
  const idPhotoOpen = document.body?.classList.contains('lx-idphoto-open') ?? false;
  const overshoot = measureOvershoot(idPhotoOpen);
  const floorValue = parseFloat(
    getComputedStyle(document.documentElement).getPropertyValue('--lx-app-chrome-top-floor').trim(),
  );
  const floor = floorValue > 0 ? floorValue : 0;
  setVar('--lx-app-chrome-top', Math.max(overshoot, floor, 0));
}

/** Now and on each of the next two animation frames, after the layout settled. */
function nowAndNextTwoFrames(fn) {
  fn();
  requestAnimationFrame(() => {
    fn();
    requestAnimationFrame(fn);
  });
}

/** After the ID photo tool set or cleared `lx-idphoto-open`. */
export function syncAppChromeTopSoon() {
  nowAndNextTwoFrames(syncAppChromeTop);
}

/** The top inset, then the viewer overlay's top (top bar's bottom) and bottom (navigation). */
export function syncViewerOverlayInsets() {
  syncAppChromeTop();
  const body = document.body;
  const idPhotoOpen = body?.classList.contains('lx-idphoto-open') ?? false;
  const bar = rectOf(document.getElementById('app-top-bar'));
  setVar('--lx-viewer-overlay-top', bar && !idPhotoOpen ? Math.ceil(bar.bottom) : 0);
  let bottom = 0;
  if (body?.classList.contains('lx-viewer-open')) {
    const nav = rectOf(document.getElementById('bottomNav'));
    if (nav) bottom = Math.ceil(nav.height) || bottomNavFallbackHeight;
  }
  setVar('--lx-viewer-overlay-bottom', bottom);
}

/** After the viewer or one of its sheets changed the layout. */
export function syncViewerOverlayInsetsSoon() {
  nowAndNextTwoFrames(syncViewerOverlayInsets);
}

/**
 * Opens or closes the viewer's chrome; closing clears both overlay insets at once.
 * @param {boolean} open
 */
export function setViewerOpen(open) {
  document.body.classList.toggle('lx-viewer-open', Boolean(open));
  if (open) {
    syncViewerOverlayInsetsSoon();
  } else {
    setVar('--lx-viewer-overlay-top', '0px');
    setVar('--lx-viewer-overlay-bottom', '0px');
  }
}

/**
 * Windows only: the native title bar's height from the window's outer and inner size,
 * "32px" when a query fails or the difference is 0; then the top inset again.
 */
export async function measureTitleBarFloor() {
  if (!isWindows()) return;
  let floor = TITLE_BAR_FALLBACK_PX;
  try {
    const [outer, inner, scale] = await Promise.all([
      invoke('plugin:window|outer_size'),
      invoke('plugin:window|inner_size'),
      invoke('plugin:window|scale_factor'),
    ]);
    const factor = Number(scale) > 0 ? Number(scale) : 1;
    const height = Math.max(0, Math.ceil((Number(outer?.height) - Number(inner?.height)) / factor));
    if (Number.isFinite(height) && height > 0) floor = height;
  } catch {
    floor = TITLE_BAR_FALLBACK_PX;
  }
  setVar('--lx-app-chrome-top-floor', floor);
  syncAppChromeTop();
}

/** The start values: on Windows caption room and a 32 px floor until it is measured. */
export function initAppChromeVars() {
  if (isWindows()) {
    setVar('--lx-caption-right', WINDOWS_CAPTION_RIGHT);
    setVar('--lx-app-chrome-top-floor', TITLE_BAR_FALLBACK_PX);
    void measureTitleBarFloor();
  } else {
    setVar('--lx-caption-right', '0px');
    setVar('--lx-app-chrome-top-floor', '0px');
  }
}

/** Watches the three chrome elements, re-attached as screens replace them. */
function installObservers() {
  if (typeof ResizeObserver !== 'function') return;
  const resizes = new ResizeObserver(() => syncViewerOverlayInsetsSoon());
  /** @type {Set<Element>} */
  const observed = new Set();
  const attach = () => {
    for (const el of observed) {
      if (!el.isConnected) {
        resizes.unobserve(el);
        observed.delete(el);
      }
    }
    for (const id of OBSERVED_IDS) {
      const el = document.getElementById(id);
      if (el && !observed.has(el)) {
        observed.add(el);
        resizes.observe(el);
      }
    }
  };
  attach();
  const root = document.getElementById('app') ?? document.body;
  if (root && typeof MutationObserver === 'function') {
    new MutationObserver(attach).observe(root, { childList: true, subtree: true });
  }
}

/** The full-window layers of the page now open over the frame (slideshow, similar search). */
let coveringLayers = 0;

/**
 * A full-window layer of the page opens over the frame: until the returned release runs, the
 * top bar (which otherwise stacks above every layer but the ID photo maker's) is hidden and
 * takes no pointer input, so the layer's own controls at the top are the ones clicked.
 * The release may run more than once; only its first run counts.
 * @returns {() => void}
 */
export function coverAppChrome() {
  coveringLayers++;
  document.body.classList.add('lx-chrome-covered');
  let released = false;
  return () => {
    if (released) return;
    released = true;
    coveringLayers = Math.max(0, coveringLayers - 1);
    if (coveringLayers === 0) document.body.classList.remove('lx-chrome-covered');
  };
}

/** Once at start-up: start values, a first sync, and the window and element hooks. */
export function installLayoutHooks() {
  initAppChromeVars();
  syncViewerOverlayInsetsSoon();
  if (installed) return;
  installed = true;
  window.addEventListener('resize', () => {
    void measureTitleBarFloor();
    syncViewerOverlayInsetsSoon();
  });
  installObservers();
}
