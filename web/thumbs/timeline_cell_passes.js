// The load passes over the timeline cells: every near cell that is not done, visible ones
// first; the visible cells alone while the rail is scrubbed; the promotion of the visible
// cells to the head of the native queue; and the pass after a scroll, which keeps loading on
// every frame until the visible cells are done.
import { invoke } from '../shell/index.js';
import { gridThumbSize } from './reply.js';
import { forgetUrgentSent, requestUrgentNow } from './urgent_queue.js';
import { classifyCells, coreFlaggedCells, isSettledCell, overlaps, viewportStats } from './timeline_cell_bands.js';
import { isVideoPath } from './timeline_cell_slots.js';
import { isScrubSettled, isScrubUnsettled, setScrubHooks } from './timeline_cell_scrub.js';
import { logViewportStats, switchOn } from './timeline_cell_trace.js';
import { cellPath, currentScreen, nextFrame } from './timeline_cell_dom.js';
import { loadTimelineThumb } from './timeline_cell_load.js';
import { cancelPendingNearLoads, setNearLoadRunner } from './timeline_cell_wake.js';

const VIEWPORT_PASS_MAX_MS = 4000;

let viewportPassGeneration = 0;
/** @type {(() => void) | null} */
let afterPrimeHook = null;

// ---------------------------------------------------------------------------------------------
// Load passes

/** Position class against the screen: 0 on it, 1 below, 2 above, 3 elsewhere. */
function positionClass(rect, core) {
  if (overlaps(rect, core)) return 0;
  if (rect.top >= core.bottom - 0.5) return 1;
  if (rect.bottom <= core.top) return 2;
  return 3;
}

/** Loads every near cell that is not done, visible ones first. */
export function loadNearCells() {
  if (isScrubUnsettled()) {
    loadCoreCells();
    return;
  }
  const screen = currentScreen();
  if (!screen) return;
  const { core, cells } = classifyCells(screen);
  const centre = (core.top + core.bottom) / 2;
  const todo = [];
  for (const cell of cells) {
    if (!cell.near || isSettledCell(cell.img)) continue;
    const path = cellPath(cell.img);
    if (!path) continue;
    todo.push({
      ...cell,
      path,
      cls: positionClass(cell.rect, core),
      dist: Math.abs((cell.rect.top + cell.rect.bottom) / 2 - centre),
      video: isVideoPath(path) ? 1 : 0,
    });
  }
  todo.sort((a, b) => a.cls - b.cls || a.dist - b.dist || a.video - b.video);
  for (const cell of todo) {
    if (isScrubSettled() && !cell.core) continue;
    void loadTimelineThumb(cell.img, cell.path, cell.cls <= 1 ? 0 : 1, {});
  }
}

/**
 * Loads the visible cells at once (used while the rail is scrubbed). Before the pointer has
 * rested on the rail nothing loads: the settle timer calls this again when it has.
 */
export function loadCoreCells() {
  if (isScrubUnsettled()) return;
  const screen = currentScreen();
  if (!screen) return;
  const { cells } = classifyCells(screen);
  for (const cell of cells) {
    if (!cell.core || isSettledCell(cell.img)) continue;
    if (cell.img.dataset.thumbVpNear !== '1') continue;
    const path = cellPath(cell.img);
    if (path) void loadTimelineThumb(cell.img, path, 0, {});
  }
}

setNearLoadRunner(loadNearCells);
setScrubHooks({ onSettled: loadCoreCells, cancelPendingLoads: cancelPendingNearLoads });

// ---------------------------------------------------------------------------------------------
// Viewport promotion and the pass after a scroll

/** The paths of visible cells that are not done. */
function visibleOpenPaths() {
  const screen = currentScreen();
  if (!screen) return [];
  const paths = [];
  for (const cell of classifyCells(screen).cells) {
    if (!cell.core || isSettledCell(cell.img)) continue;
    const path = cellPath(cell.img);
    if (path) paths.push(path);
  }
  return paths;
}

/**
 * Puts the visible cells that are not done at the head of the native queue and loads the
 * near cells. Returns the viewport statistics.
 * @param {string} reason
 */
export function forceViewportThumbnailPromotion(reason) {
  const paths = visibleOpenPaths();
  const size = gridThumbSize();
  forgetUrgentSent(paths, size);
  if (paths.length > 0) requestUrgentNow(paths, size);
  loadNearCells();
  const screen = currentScreen();
  const text = String(reason ?? '');
  if (switchOn('lumora_thumb_vp_trace')) {
    const stats = viewportStats(screen);
    logViewportStats(text, stats);
    return stats;
  }
  return statsWhenRead(screen);
}

/**
 * The viewport statistics, counted when first read: a large grid's count is not free, and
 * the callers seldom read it.
 * @param {Element | null} screen
 * @returns {ReturnType<typeof viewportStats>}
 */
function statsWhenRead(screen) {
  /** @type {ReturnType<typeof viewportStats> | null} */
  let counted = null;
  const stats = /** @type {ReturnType<typeof viewportStats>} */ ({});
  for (const key of Object.keys(viewportStats(null))) {
    Object.defineProperty(stats, key, { enumerable: true, get: () => (counted ??= viewportStats(screen))[key] });
  }
  return stats;
}

export function primeTimelineViewportThumbnails() {
  return forceViewportThumbnailPromotion('primeTimelineViewportThumbnails');
}

/** On the next frame: promotes the visible cells, then runs the timeline's hook (its rail). */
export function primeViewportThumbnailsIfNeeded() {
  requestAnimationFrame(() => {
    forceViewportThumbnailPromotion('primeViewportThumbnailsIfNeeded');
    afterPrimeHook?.();
  });
}

/** @param {(() => void) | null} fn */
export function setAfterPrimeHook(fn) {
  afterPrimeHook = typeof fn === 'function' ? fn : null;
}

/** Every cell of `paths` that is still visible is done. @param {Set<string>} paths */
function visibleCellsDone(paths) {
  const screen = currentScreen();
  if (!screen) return true;
  for (const img of coreFlaggedCells(screen)) {
    if (isSettledCell(img)) continue;
    if (paths.has(cellPath(img))) return false;
  }
  return true;
}

/**
 * Serves the visible cells after a scroll: warms those the native side still has to make,
 * then keeps loading near cells on every frame until they are all done (4 s at most, or
 * until a newer pass starts).
 */
export async function completeTimelineScrollViewportPass() {
  const generation = ++viewportPassGeneration;
  const paths = visibleOpenPaths();
  loadNearCells();
  if (paths.length === 0) return;
  const size = gridThumbSize();
  let needing = paths;
  try {
    const answer = await invoke('paths_needing_urgent_thumbnail_warm', { paths, size });
    if (Array.isArray(answer)) needing = answer.filter((p) => typeof p === 'string');
  } catch {
    needing = paths;
  }
  if (generation !== viewportPassGeneration) return;
  if (needing.length > 0) requestUrgentNow(needing, size);
  loadNearCells();
  const wanted = new Set(paths);
  const deadline = performance.now() + VIEWPORT_PASS_MAX_MS;
  while (performance.now() < deadline) {
    await nextFrame();
    if (generation !== viewportPassGeneration) return;
    if (visibleCellsDone(wanted)) return;
    loadNearCells();
  }
}
