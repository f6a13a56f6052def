// Files leaving the timeline: their cells go, their days lose them, all once per frame.
import { pathIdentityKey } from '../../common/index.js';
import { deletePerfEnd, deletePerfStart } from '../../common/delete_perf.js';
import { releaseTimelineCell } from '../../thumbs/timeline_cells.js';
import { recomputeDerived, timeline } from './groups.js';
import { forgetCell, lookupCell } from './cell_index.js';
import { forgetSelectedKeys } from './selection.js';

/** Paths waiting for the next frame. @type {string[]} */
let batch = [];
let frame = 0;

/**
 * Removes the paths from the timeline on the next animation frame; calls within one frame
 * are applied together.
 * @param {string[]} paths
 */
export function applyTimelineImageRemovals(paths) {
  if (!Array.isArray(paths)) return;
  for (const p of paths) if (typeof p === 'string' && p.trim()) batch.push(p);
  if (batch.length === 0 || frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    flushTimelineRemovals();
  });
}

/** Applies the waiting removals now. */
export function flushTimelineRemovals() {
  if (frame) {
    cancelAnimationFrame(frame);
    frame = 0;
  }
  const paths = batch;
  batch = [];
  if (paths.length === 0) return;
  deletePerfStart('virtual list refresh');
  try {
    const keys = new Set(paths.map((p) => pathIdentityKey(p)));
    for (const path of paths) {
      const cell = lookupCell(path);
      if (!cell) continue;
      const img = cell.querySelector('img.lazy-thumb');
      if (img) releaseTimelineCell(img, cell.getAttribute('data-path') ?? path);
      cell.remove();
      forgetCell(path);
    }
    let changed = false;
    for (const group of timeline.groups) {
      const before = group.paths.length;
      group.paths = group.paths.filter((p) => !keys.has(pathIdentityKey(p)));
      const removed = before - group.paths.length;
      if (removed > 0) {
        group.total -= removed;
        changed = true;
      }
    }
    if (changed) {
      // Emptied days leave the list; their headers stay in the document until the next redraw.
      timeline.groups = timeline.groups.filter((g) => g.total > 0);
      recomputeDerived();
    }
    forgetSelectedKeys(keys);
  } finally {
    deletePerfEnd('virtual list refresh');
  }
}
