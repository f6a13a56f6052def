// The native events the page listens to, registered once, in a fixed order, before start-up.
// Part of start-up: it hands the events to the store, the thumbnail client and the screens.
import { emit, invoke, listen } from '../shell/index.js';
import { debugLog, isDebugOn } from '../debug.js';
import { t } from '../i18n/index.js';
import { appState } from '../app/state.js';
import { navigate, render } from '../app/navigation.js';
import { log, normalizePath, showAppToast } from '../common/index.js';
import {
  handleImagesUpdated,
  isOpenableMediaPath,
  loadOpenableExtensions,
  replaceAllImagesAfterHydrate,
  replaceAllImagesAfterScan,
} from '../app/image_store.js';
import {
  primeViewportThumbnailsIfNeeded,
  readDateGroupsAhead,
  refreshThumbnails,
  refreshTimeline,
} from '../library/index.js';
import { viewerSettings } from '../app/viewer_prefs.js';
import { isBackfillResumeSuppressed, scheduleInitialBackgroundThumbnailsAfterScan } from '../thumbs/index.js';
import { convertOutputPathFor, openFilesInConvert } from '../convert/index.js';

const isContentOf = (tab) => appState.tab === tab && appState.screen.type === 'nav';

const timelineRefreshOptions = () => ({ preserveThumbnails: document.getElementById('timeline-body') !== null });

/** Hides the thumbnail progress strip of the top bar. */
export function hideThumbProgressBar() {
  const strip = document.getElementById('thumb-progress-bar');
  if (!strip) return;
  strip.style.display = 'none';
  const bar = strip.querySelector('progress');
  if (bar) bar.style.display = '';
  const text = document.getElementById('thumb-progress-text');
  if (text) text.textContent = '';
}

/** @param {unknown} payload */
export function onThumbBackfillProgress(payload) {
  if (isBackfillResumeSuppressed()) {
    hideThumbProgressBar();
    return;
  }
  const strip = document.getElementById('thumb-progress-bar');
  const bar = /** @type {HTMLProgressElement | null} */ (strip?.querySelector('progress') ?? null);
  const text = document.getElementById('thumb-progress-text');
  if (!strip || !bar || !text) return;
  const rec = payload && typeof payload === 'object' ? /** @type {Record<string, unknown>} */ (payload) : {};
  const done = Number(rec.done);
  const total = Number(rec.total);
  if (!Number.isFinite(done) || !Number.isFinite(total)) return;
  if (!isContentOf('timeline')) {
    hideThumbProgressBar();
    return;
  }
  if (rec.phase === 'complete' || (total > 0 && done >= total)) {
    hideThumbProgressBar();
    return;
  }
  if (rec.phase === 'preparing') {
    strip.style.display = 'flex';
    bar.style.display = 'none';
    text.textContent = t('thumbBackfillPreparing');
    return;
  }
  if (total <= 0) {
    hideThumbProgressBar();
    return;
  }
  strip.style.display = 'flex';
  bar.style.display = '';
  bar.max = total;
  bar.value = done;
  text.textContent = t('thumbBackfillProgress', { done, total });
}

/**
 * Reads the list through `replace` and, on the timeline, the day groups right behind it for the
 * redraw that follows: the program builds them while the page takes the list in. Whether the
 * list was replaced, and that read for the handler's own refresh of the timeline.
 * @param {() => Promise<boolean>} replace
 */
async function replaceListReadingGroupsAhead(replace) {
  const listed = replace();
  const groupsAhead = isContentOf('timeline') ? readDateGroupsAhead() : null;
  return { replaced: await listed, groupsAhead };
}

async function onScanComplete() {
  const { replaced, groupsAhead } = await replaceListReadingGroupsAhead(replaceAllImagesAfterScan);
  if (!replaced) return;
  invoke('hydrate_timeline_sort_timestamps').catch(() => {});
  if (isContentOf('albums')) {
    render().catch((err) => debugLog('main', 'render albums after scan_complete failed:', err));
  }
  if (isContentOf('timeline')) {
    await refreshTimeline({ ...timelineRefreshOptions(), groupsAhead });
    primeViewportThumbnailsIfNeeded();
  }
  scheduleInitialBackgroundThumbnailsAfterScan(() => isContentOf('timeline'), viewerSettings.thumbnailSize);
}

async function onTimelineHydrated() {
  const { replaced, groupsAhead } = await replaceListReadingGroupsAhead(replaceAllImagesAfterHydrate);
  if (!replaced) return;
  if (isContentOf('timeline')) await refreshTimeline({ ...timelineRefreshOptions(), groupsAhead });
}

/** @param {unknown} payload */
function onThumbForceRefresh(payload) {
  const rec = payload && typeof payload === 'object' ? /** @type {Record<string, unknown>} */ (payload) : {};
  const path = typeof rec.path === 'string' ? normalizePath(rec.path) : '';
  const ts = typeof rec.ts === 'number' ? rec.ts : Date.now();
  window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path, ts } }));
  if (isContentOf('timeline')) refreshThumbnails();
  else if (isContentOf('albums') || isContentOf('favorites')) void render();
}

/** How long the viewer's fade-in of a photo takes (its stylesheet's opacity transition). */
const VIEWER_FADE_MS = 150;
let openFilesAnswered = false;

/**
 * Tells the native side, once per page, that the files handed over have been dealt with: the
 * viewer's first item is on screen (after its fade-in and a painted frame), or no viewer opened.
 * The window draws the start-up photo itself until then.
 * @param {boolean} viaViewer
 */
function answerOpenFilesShown(viaViewer) {
  if (openFilesAnswered) return;
  openFilesAnswered = true;
  const send = () => emit('open-files-shown').catch(() => {});
  if (!viaViewer) return void send();
  window.addEventListener(
    'viewer-item-shown',
    () => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(send)), VIEWER_FADE_MS),
    { once: true },
  );
}

/** @param {unknown} payload */
async function onOpenFiles(payload) {
  if (!Array.isArray(payload) || payload.length === 0) return;
  if (appState.tab === 'convert') {
    answerOpenFilesShown(false);
    void openFilesInConvert(payload, convertOutputPathFor);
    return;
  }
  const extensions = await loadOpenableExtensions();
  const images = payload
    .filter((p) => typeof p === 'string' && isOpenableMediaPath(p, extensions))
    .map(normalizePath);
  if (images.length === 0) return answerOpenFilesShown(false);
  if (appState.tab === 'map') appState.tab = 'timeline';
  answerOpenFilesShown(true);
  void navigate({ type: 'viewer', images, index: 0, path: images[0] });
}

/** @param {unknown} payload */
function setProgressValue(payload) {
  const bar = /** @type {HTMLProgressElement | null} */ (document.getElementById('bar'));
  if (bar) bar.value = Number(payload);
}

/** @param {unknown} payload */
function setScanMessage(payload) {
  const msg = document.getElementById('scan-msg');
  if (msg) msg.textContent = String(payload ?? '');
}

/** @type {[string, (payload: unknown) => unknown][]} */
const EVENT_TABLE = [
  ['progress', setProgressValue],
  ['file', (payload) => log(String(payload ?? ''))],
  ['convert_trace', (payload) => log(`[convert] ${String(payload ?? '')}`)],
  ['scan_progress', setScanMessage],
  ['scan_complete', () => onScanComplete()],
  ['timeline_hydrated', () => onTimelineHydrated()],
  ['images_updated', (payload) => handleImagesUpdated(payload)],
  ['thumbnails_ready', () => hideThumbProgressBar()],
  ['thumb_backfill_classify', (payload) => isDebugOn() && console.info('[thumb-backfill classify]', payload)],
  ['thumb_backfill_classify_done', (payload) => isDebugOn() && console.info('[thumb-backfill done]', payload)],
  ['thumb_backfill_progress', onThumbBackfillProgress],
  ['lens_clipboard_ready', () => showAppToast(t('toastLensFileCopied'))],
  ['thumb_force_refresh', onThumbForceRefresh],
  ['open-files', onOpenFiles],
];

/** Registers every listener of the table, in the table's order. */
export function registerEventListeners() {
  for (const [name, handler] of EVENT_TABLE) {
    const registered = listen(name, (event) => {
      try {
        const result = handler(event.payload);
        if (result instanceof Promise) result.catch((err) => console.error(`[main] ${name} handler failed:`, err));
      } catch (err) {
        console.error(`[main] ${name} handler failed:`, err);
      }
    });
    if (name === 'open-files') registered.catch((err) => console.error('[main] listen open-files failed:', err));
    else registered.catch(() => {});
  }
}
