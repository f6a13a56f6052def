// The helpers nearly every screen uses: paths, platform, toast, context menu, log pane,
// escaping and the scan-folder list.
export {
  decodePathComponent,
  encodePathComponent,
  identityKeyOfNormalized,
  matchesNativeKey,
  normalizePath,
  parentDirectory,
  isWindowsUserAgent,
  pathIdentityKey,
  pathText,
  samePath,
  sameThumbnailIdentity,
  scanFolderKey,
  uniqueNormalizedPaths,
} from './paths.js';
export { isLinux, isWindows, platformName } from './platform.js';
export { showAppToast } from './toast.js';
export { copyTextToClipboard } from './clipboard.js';
export { openExternalUrl } from './opener.js';
export { installOpenWithChooser } from './open_with.js';
export {
  setPathContextMenuHandlers,
  installPathContextMenu,
  showPathContextMenu,
  closePathContextMenu,
  openContainingFolderFromMenu,
  logFolderOpen,
} from './context_menu.js';
export { log } from './log_pane.js';
export { escapeHtml } from './escape.js';
export { readScanFolderList, normalizeScanFolders, saveScanFolders } from './scan_folders.js';
