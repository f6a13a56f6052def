// The page: draws and leaves screens (render, navigate, goBack, the bottom navigation) and is
// the one module that knows every screen. It registers each tab's screen and its own
// navigation with web/app/navigation.js, and gives the top bar and the thumbnail client the
// screens' functions they call through their hooks.
//
// Every change of screen takes a new generation number. Work that awaits (pausing the
// thumbnail pipeline, a screen's markup) checks it afterwards and stops when a newer
// change has begun, so a slow render never puts a stale screen on show.
import { invoke } from '../shell/index.js';
import { appState } from '../app/state.js';
import { subscribeImageStore } from '../app/image_store.js';
import { renderBottomNav } from '../app/bottom_nav.js';
import { bindAppHeader, refreshAppHeader, renderAppHeader, setHeaderHooks } from '../app/header.js';
import { registerScreenKind, registerTabScreen, setNavigationHandlers, tabScreen } from '../app/navigation.js';
import { setViewerOpen } from '../app/chrome_layout.js';
import {
  bindAlbumsScreen,
  bindFavoritesScreen,
  bindTimeline,
  collectScopePaths,
  completeTimelineScrollViewportPass,
  currentAlbumFolder,
  disconnectTimelineObservers,
  endTimelineFastDeleteSession,
  followImageStore,
  refreshAlbumsScreen,
  refreshTimeline,
  reloadViewerThumbnailsForPaths,
  renderAlbumsScreen,
  renderFavoritesScreen,
  renderTimeline,
  renderViewer,
  restoreScrollPosition,
  teardownTimelineScrubRail,
  viewerSettings,
} from '../library/index.js';
import {
  enterScreenThumbWork,
  loadThumbRebuild,
  pauseAllThumbWork,
  releaseCellsIn,
  pauseBackfillForScroll,
  resetUrgentQueue,
  scheduleBackfillAfterScroll,
  setViewerThumbnailReload,
} from '../thumbs/index.js';
import { deletePerfEnd, deletePerfStart } from '../common/delete_perf.js';
import { editorBuilt, renderEditor, renderSlideshow, slideshowBuilt } from '../actions/index.js';
import { bindConvertScreen, renderConvertScreen } from '../convert/index.js';
import { bulkRenameBuilt, loadBulkRename } from '../rename/index.js';
import { buildMapTabRoot } from '../map/index.js';
import { bindSettingsScreen, openSupportPage, renderSettingsScreen, supportPageBuilt } from '../settings/index.js';
import { openSimilarSearch, similarSearchBuilt } from '../similar/index.js';

const MAP_TAB_MARKUP =
  '<div id="gps-tab-root" style="position:absolute;left:0;right:0;top:0;bottom:0;overflow:hidden"></div>';

/** Generation of the latest render; an older pass stops at its next await. */
let renderGeneration = 0;
/** Generation of the latest change of screen (navigate, goBack, a tab click). */
let screenChangeGeneration = 0;

const isNav = () => appState.screen.type === 'nav';

function mapContainer() {
  return document.getElementById('gps-map-container');
}

function hideMapContainer() {
  const map = mapContainer();
  if (map) map.style.display = 'none';
}

function syncMapContainer() {
  const map = mapContainer();
  if (map) map.style.display = appState.tab === 'map' && isNav() ? 'flex' : 'none';
}

function revokePlaybackSessions() {
  invoke('revoke_lumvp_playback_sessions').catch(() => {});
}

/** Replaces the element with id `id`, when present, by the markup `html`. */
function replaceInPlace(id, html) {
  const el = document.getElementById(id);
  if (!el) return false;
  el.outerHTML = html;
  return true;
}

/** The whole layout: top bar, content and bottom navigation. */
function buildLayout(app, content) {
  app.classList.remove('app-bulk-rename-layout');
  app.innerHTML = `${renderAppHeader()}<div id="screen">${content}</div>${renderBottomNav(appState.tab)}`;
}

/** Binds the bottom navigation and the top bar that were just built. */
export function bindFrame() {
  bindBottomNav();
  bindAppHeader();
}

/** @param {number} gen */
const stale = (gen) => gen !== renderGeneration;

/** The markup of the current tab's content; none for a tab without a registered screen. */
async function tabContent() {
  const screen = tabScreen(appState.tab);
  return screen ? screen.render() : '';
}

function bindTabContent() {
  tabScreen(appState.tab)?.bind();
}

function bindMapTab() {
  const root = document.getElementById('gps-tab-root');
  if (!root) return;
  root.replaceChildren(buildMapTabRoot());
}

/** Draws the current state. Resolves when the screen is drawn and bound. */
export async function render() {
  const gen = ++renderGeneration;
  deletePerfStart('render');
  try {
    await renderPass(gen);
  } finally {
    deletePerfEnd('render');
  }
}

/** @param {number} gen */
async function renderPass(gen) {
  const app = document.getElementById('app');
  if (!app) return;
  const { tab, screen } = appState;
  if (!(tab === 'map' && screen.type === 'nav')) hideMapContainer();
  if (!(tab === 'timeline' && screen.type === 'nav')) teardownTimelineScrubRail();

  if (screen.type === 'viewer') {
    if (!document.getElementById('bottomNav') || !document.getElementById('screen')) {
      buildLayout(app, '');
    } else {
      replaceInPlace('bottomNav', renderBottomNav(tab));
      replaceInPlace('app-top-bar', renderAppHeader());
    }
    bindFrame();
    renderViewer(screen.images, screen.index, screen.path, screen.browseRoot, screen.fastDeleteMode === true);
    await enterScreenThumbWork(tab, screen);
    if (!stale(gen)) syncMapContainer();
    return;
  }
  if (screen.type === 'editor' || screen.type === 'slideshow') {
    if (screen.type === 'editor') renderEditor(screen.path);
    else renderSlideshow(screen.images);
    await enterScreenThumbWork(tab, screen);
    if (!stale(gen)) syncMapContainer();
    return;
  }

  const content = await tabContent();
  if (stale(gen)) return;
  const screenEl = document.getElementById('screen');
  // The thumbnails of the content about to be replaced give back their object URLs.
  if (screenEl) releaseCellsIn(screenEl);
  if (tab === 'timeline' && screenEl) {
    screenEl.innerHTML = content;
    replaceInPlace('bottomNav', renderBottomNav(tab));
    if (!replaceInPlace('app-top-bar', renderAppHeader())) screenEl.insertAdjacentHTML('beforebegin', renderAppHeader());
  } else {
    buildLayout(app, content);
  }
  bindFrame();
  const drawn = document.getElementById('screen');
  drawn?.classList.toggle('screen--settings', tab === 'settings');
  drawn?.classList.toggle('screen--convert', tab === 'convert');

  await enterScreenThumbWork(tab, screen);
  if (stale(gen)) return;
  bindTabContent();
  syncMapContainer();
}

/**
 * Shows another screen; the tab stays.
 * @param {import('../app/state.js').Screen} screen
 */
export async function navigate(screen) {
  const gen = ++screenChangeGeneration;
  await pauseAllThumbWork();
  if (gen !== screenChangeGeneration) return;
  if (appState.screen.type === 'viewer' && screen.type !== 'viewer') {
    await endTimelineFastDeleteSession();
    revokePlaybackSessions();
  }
  appState.screen = screen;
  await render();
}

/** Leaves the current screen for the tab's content. Returns at once. */
export function goBack() {
  if (document.body.classList.contains('lx-idphoto-open')) {
    console.warn(
      '[idPhoto][nav] goBack suppressed (id-photo open)',
      { screen: appState.screen, tab: appState.tab },
      new Error().stack,
    );
    return;
  }
  void goBackAsync();
}

async function goBackAsync() {
  const gen = ++screenChangeGeneration;
  await pauseAllThumbWork();
  if (gen !== screenChangeGeneration) return;
  const wasViewer = appState.screen.type === 'viewer';
  appState.screen = { type: 'nav' };
  if (wasViewer) {
    resetUrgentQueue();
    revokePlaybackSessions();
    refreshAppHeader();
  }
  await returnToTab();
  if (appState.tab !== 'map') hideMapContainer();
  await enterScreenThumbWork(appState.tab, appState.screen);
  if (appState.tab === 'timeline' && isNav()) {
    const size = viewerSettings.thumbnailSize;
    void (async () => {
      pauseBackfillForScroll();
      try {
        await completeTimelineScrollViewportPass();
      } catch {
        /* the pass only warms thumbnails */
      }
      scheduleBackfillAfterScroll(size);
    })();
  }
}

function closeViewerOverlay() {
  document.getElementById('viewer-overlay')?.remove();
  setViewerOpen(false);
}

async function returnToTab() {
  switch (appState.tab) {
    case 'albums':
      closeViewerOverlay();
      if (!document.getElementById('screen')) await render();
      void refreshAlbumsScreen();
      return;
    case 'favorites':
      closeViewerOverlay();
      document.getElementById('slideshow-overlay')?.remove();
      await render();
      return;
    case 'timeline':
      closeViewerOverlay();
      document.getElementById('slideshow-overlay')?.remove();
      if (!document.getElementById('screen')) await render();
      else await refreshTimeline();
      restoreScrollPosition();
      return;
    default:
      closeViewerOverlay();
      await render();
  }
}

/** Binds every entry of the bottom navigation that was just built. */
function bindBottomNav() {
  for (const item of document.querySelectorAll('#bottomNav .navItem')) {
    item.addEventListener('click', () => {
      onNavClick(/** @type {HTMLElement} */ (item).dataset.tab ?? 'timeline').catch((err) => {
        console.error('[main] render after a tab switch failed:', err);
      });
    });
  }
}

/** @param {string} tab */
async function onNavClick(tab) {
  const gen = ++screenChangeGeneration;
  await pauseAllThumbWork();
  resetUrgentQueue();
  if (gen !== screenChangeGeneration) return;
  if (appState.screen.type === 'viewer') {
    closeViewerOverlay();
    await endTimelineFastDeleteSession();
    revokePlaybackSessions();
    appState.screen = { type: 'nav' };
  }
  appState.tab = /** @type {import('../app/state.js').Tab} */ (tab);
  await render();
}

// Every tab's screen, in the order of the bottom navigation.
registerTabScreen('timeline', {
  render: () => {
    disconnectTimelineObservers();
    return renderTimeline();
  },
  bind: bindTimeline,
});
registerTabScreen('albums', { render: renderAlbumsScreen, bind: bindAlbumsScreen });
registerTabScreen('favorites', { render: renderFavoritesScreen, bind: bindFavoritesScreen });
registerTabScreen('convert', { render: renderConvertScreen, bind: bindConvertScreen });
registerTabScreen('map', { render: () => MAP_TAB_MARKUP, bind: bindMapTab });
registerTabScreen('settings', { render: renderSettingsScreen, bind: bindSettingsScreen });

setNavigationHandlers({ render, navigate, goBack });
// The screens drawn over a tab that renderPass knows.
registerScreenKind('viewer');
if (editorBuilt) registerScreenKind('editor');
if (slideshowBuilt) registerScreenKind('slideshow');

setHeaderHooks({
  currentAlbumFolder,
  collectScopePaths,
  loadThumbRebuild,
  similarSearchBuilt,
  openSimilarSearch,
  bulkRenameBuilt,
  loadBulkRename,
  supportPageBuilt,
  openSupportPage,
});

setViewerThumbnailReload(reloadViewerThumbnailsForPaths);

subscribeImageStore(followImageStore);
