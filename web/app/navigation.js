// Navigation that knows no screen: screens ask it to change the screen, and the page, which
// knows every screen, registers with it what drawing a tab or changing the screen does.
//
// The page registers its handlers and every tab's screen while its module is evaluated, so
// they are in place before anything can be clicked.
import { appState } from './state.js';
import { normalizePath } from '../common/index.js';
import { deletePerfEnd, deletePerfStart } from '../common/delete_perf.js';

/**
 * A tab's content: `render` gives its markup, `bind` binds it once it is in the document.
 * @typedef {{render: () => string | Promise<string>, bind: () => void}} TabScreen
 */

/** @type {Map<string, TabScreen>} */
const tabScreens = new Map();

/** The kinds of screen besides the tabs' content that the page shows ("viewer", "slideshow", ...). */
const screenKinds = new Set();

const notSetUp = (what) => () => {
  throw new Error(`navigation: ${what} was called before the page set it up`);
};

/** What changing the screen does; the page sets these once. */
const handlers = {
  /** @type {() => Promise<void>} */
  render: notSetUp('render'),
  /** @type {(screen: import('./state.js').Screen) => Promise<void>} */
  navigate: notSetUp('navigate'),
  /** @type {() => void} */
  goBack: notSetUp('goBack'),
};

/**
 * Sets what `render`, `navigate` and `goBack` do.
 * @param {Partial<typeof handlers>} h
 */
export function setNavigationHandlers(h) {
  Object.assign(handlers, h);
}

/**
 * Registers the content shown for `tab`.
 * @param {string} tab
 * @param {TabScreen} screen
 */
export function registerTabScreen(tab, screen) {
  tabScreens.set(tab, screen);
}

/**
 * The content registered for `tab`, if any.
 * @param {string} tab
 * @returns {TabScreen | undefined}
 */
export function tabScreen(tab) {
  return tabScreens.get(tab);
}

/**
 * Tells that the page shows screens of `type` ({type, ...} records for `navigate`).
 * @param {import('./state.js').Screen['type']} type
 */
export function registerScreenKind(type) {
  screenKinds.add(type);
}

/**
 * True when the page shows screens of `type`: a screen offers a way there only then.
 * @param {import('./state.js').Screen['type']} type
 */
export function canShowScreen(type) {
  return screenKinds.has(type);
}

/** Draws the current state. Resolves when the screen is drawn and bound. */
export function render() {
  return handlers.render();
}

/**
 * Shows another screen; the tab stays.
 * @param {import('./state.js').Screen} screen
 */
export function navigate(screen) {
  return handlers.navigate(screen);
}

/** Leaves the current screen for the tab's content. Returns at once. */
export function goBack() {
  handlers.goBack();
}

/** True while the screen is the viewer in fast-sort mode. */
export function isViewerFastDeleteActive() {
  const s = appState.screen;
  return s.type === 'viewer' && s.fastDeleteMode === true;
}

/** True while the viewer browses an album folder. */
export function isAlbumFolderViewerActive() {
  const s = appState.screen;
  return s.type === 'viewer' && appState.tab === 'albums' && String(s.browseRoot ?? '').trim() !== '';
}

/**
 * After files left the viewer's list: the viewer record with the remaining images.
 * @param {string[]} images
 * @param {number} index
 */
export function syncViewerImagesAfterRemoval(images, index) {
  const old = appState.screen;
  if (old.type !== 'viewer' || !Array.isArray(images) || images.length === 0) return;
  deletePerfStart('state更新');
  const i = Math.min(Math.max(0, Math.trunc(Number(index) || 0)), images.length - 1);
  /** @type {import('./state.js').Screen} */
  const next = { type: 'viewer', images, index: i, path: normalizePath(images[i]) };
  if (old.browseRoot !== undefined) next.browseRoot = old.browseRoot;
  if (old.fastDeleteMode === true) next.fastDeleteMode = true;
  appState.screen = next;
  deletePerfEnd('state更新');
}
