// The page's main module: sets up the text table and the stylesheet, registers the native
// event listeners, starts the page and, once its first screen is up, preloads the on-demand
// modules it names.
import { installAppStylesheet } from './styles/app_stylesheet.js';
import { registerEventListeners } from './page/events.js';
import { startApp } from './page/startup.js';
import {
  applyViewerOptimisticRemovalToCaches,
  getAllImages,
  isImageListResyncBusy,
  isScanComplete,
  restorePathsToAllImages,
  revertOptimisticTimelineRemoval,
} from './app/image_store.js';
// The page module registers every screen and its navigation when it is evaluated.
import './page/page.js';
import {
  goBack,
  isAlbumFolderViewerActive,
  isViewerFastDeleteActive,
  navigate,
  render,
  syncViewerImagesAfterRemoval,
} from './app/navigation.js';
import { refreshAppHeader, shouldHideNavHeavyHeaderActions } from './app/header.js';
import { updateSsBadge } from './app/bottom_nav.js';
import { applyTimelineBulkTrashDelete } from './library/index.js';
import { log, showAppToast } from './common/index.js';

// What the on-demand modules and the other screens reach of the shell.
export const mainExports = Object.freeze({
  get allImages() {
    return getAllImages();
  },
  applyTimelineBulkTrashDelete,
  applyViewerOptimisticRemovalToCaches,
  restorePathsToAllImages,
  revertOptimisticTimelineRemoval,
  get scanComplete() {
    return isScanComplete();
  },
  get imageListResyncBusy() {
    return isImageListResyncBusy();
  },
  log,
  showAppToast,
  render,
  navigate,
  goBack,
  refreshAppHeader,
  shouldHideNavHeavyHeaderActions,
  isViewerFastDeleteActive,
  isAlbumFolderViewerActive,
  syncViewerImagesAfterRemoval,
  updateSsBadge,
});

// Module exports, not globals: a second import of this chunk returns the same module
// without running it again, which is how the on-demand modules and browser tests reach it.
export { invoke, listen, once, emit, convertFileSrc } from './shell/index.js';
export { isDebugOn, debugLog } from './debug.js';
export { t, currentLang, i18n } from './i18n/index.js';
export { appState } from './app/state.js';
export {
  normalizePath,
  encodePathComponent,
  decodePathComponent,
  pathIdentityKey,
  samePath,
  parentDirectory,
  escapeHtml,
  setPathContextMenuHandlers,
  showPathContextMenu,
  normalizeScanFolders,
  readScanFolderList,
  saveScanFolders,
  sameThumbnailIdentity,
  log,
  showAppToast,
} from './common/index.js';
export { isOpenableMediaPath, loadOpenableExtensions, stillImagePaths } from './app/image_store.js';
export { setViewerOpen, syncAppChromeTopSoon, syncViewerOverlayInsetsSoon } from './app/chrome_layout.js';
export { render, navigate, goBack, refreshAppHeader };
// The screens' and the thumbnail client's modules, for the on-demand modules and browser tests.
export * as thumbs from './thumbs/index.js';
export * as library from './library/index.js';
export * as media from './media/index.js';
export * as pdf from './pdf/index.js';
export * as actions from './actions/index.js';
export * as map from './map/index.js';
export * as idphoto from './idphoto/index.js';

/**
 * Preloads the on-demand modules the page names in its head (the ID photo maker's face
 * detector): fetched and compiled once the first screen is up, not beside it, and still long
 * before the user can reach the screen that runs them.
 */
function preloadLaterModules() {
  const listed = document.querySelector('meta[name="lumora-later-preloads"]')?.getAttribute('content') ?? '';
  for (const href of listed.split(' ').filter(Boolean)) {
    const link = document.createElement('link');
    link.rel = 'modulepreload';
    link.crossOrigin = '';
    link.href = href;
    document.head.append(link);
  }
}

installAppStylesheet();
registerEventListeners();
void startApp().finally(preloadLaterModules);
