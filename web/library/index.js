// Library screens: timeline, albums, favorites, the viewer and the deferred deletes.

export { loadViewerPrefs, subscribeViewerSettings, updateViewerSettings, viewerSettings } from '../app/viewer_prefs.js';
export {
  applyThumbLayoutExperimentFlags,
  completeTimelineScrollViewportPass,
  disconnectTimelineObservers,
  primeViewportThumbnailsIfNeeded,
  refreshThumbnails,
} from '../thumbs/timeline_cells.js';

// --- The timeline ---
export {
  bindTimeline,
  readDateGroupsAhead,
  refreshTimeline,
  renderTimeline,
  restoreScrollPosition,
  restoreTimelineThumbsAfterUndo,
  teardownTimelineScrubRail,
} from './timeline/timeline.js';
export { applyTimelineImageRemovals } from './timeline/removals.js';
export { applyTimelineBulkTrashDelete } from './timeline/bulk_delete.js';
export { followImageStore } from './timeline/store_sync.js';
export {
  clearTimelineBulkSelection,
  getTimelineSelectedPaths,
  startSlideshowMode,
} from './timeline/selection.js';
export {
  beginTimelineFastDeleteSession,
  cancelDeferredTimelineRemoval,
  deferTimelineRemoval,
  endTimelineFastDeleteSession,
  isTimelineRemovalDeferring,
} from './timeline/fast_delete.js';
// For diagnostics and the browser tests: what the timeline holds.
export { timeline as timelineGroups } from './timeline/groups.js';

// --- Albums and favorites ---
export {
  bindAlbumsScreen,
  currentAlbumFolder,
  isAlbumFolderOpen,
  listScopeImages,
  listScopeImages as collectScopePaths,
  refreshAlbumsScreen,
  renderAlbumsScreen,
} from './albums/albums.js';
export { bindFavoritesScreen, renderFavoritesScreen } from './favorites/favorites.js';
export {
  bindViewerFavoriteButton,
  refreshViewerFavoriteButton,
  setTimelineFavoriteBadge,
  viewerFavoriteButtonMarkup,
} from './favorites/viewer_button.js';

// --- The viewer ---
export {
  closeViewerForLastDelete,
  isViewerFastSortMode,
  queueViewerLoadImage,
  reloadViewerThumbnailsForPaths,
  renderViewer,
} from './viewer/viewer.js';
export { viewerFolderState, viewerRuntime } from './viewer/state.js';
export {
  folderLabel,
  isDirectChildOf,
  normalizeBrowseRoot,
  viewerFolderKey,
  viewerParentFolder,
} from './viewer/folder_paths.js';
export { errorMessageText, showToast } from './viewer/toast.js';
export {
  closeViewerFolderDialogs,
  isViewerFolderDialogOpen,
  moveViewerToParentDirectory,
  openViewerFolderNavModal,
  openViewerSubfolderPick,
  viewerScanFolderAndNavigate,
} from './viewer/folder_nav.js';
export { confirmViewerDelete, deleteViewerImage, toggleViewerFavorite } from './viewer/actions.js';
export { openShareSheet, openViewerActionSheet, VIEWER_SHEET_FEATURES } from './viewer/sheets.js';
export { DETAIL_TOP_EXIF_KEYS, EXTRA_EXIF_FIELDS, openImageDetailPanel } from './viewer/detail_panel.js';
export { openExifEditDialog, storedExifText, stripExifWithConfirm, stripGpsWithConfirm } from './viewer/exif_dialog.js';

// --- Deferred deletes ---
export {
  DELETE_UNDO_WINDOW_MS,
  commitAllPendingTrashDeletes,
  copyImageEntryForUndo,
  installAppKeyboardGuards,
  isKeyboardShortcutTargetIgnored,
  scheduleDeferredTrashDelete,
  undoLastPendingTrashDelete,
  undoPendingTrashBatch,
} from './delete_undo.js';
