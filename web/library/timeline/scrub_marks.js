// Which years of the scrub rail get a mark, and where each mark sits.
//
// A mark's anchor is its year's share of the photos: the offset of the year's first day over
// the total, as a height on the rail. Marks that would overlap give way to the year with more
// photos. A year holding at least one photo in a hundred always keeps its mark: where such
// marks crowd, they move apart just enough to stand one under the other, keeping their order,
// as close to their anchors as that allows; where the rail is too short for all of them at
// the least gap, they close up to an even step from its top to its bottom (the caller first
// tries the stylesheet's dense marks, and beyond that they overlap).

/** A year keeps its mark when it holds at least this share of the photos. */
export const KEPT_SHARE = 0.01;

/**
 * @typedef {{year: string, date: string, count: number, offset: number}} RailYear
 *   date: the year's first (newest) day; offset: the photos of the days before it
 */

/**
 * The years of the day groups, newest first, with their photos and offsets.
 * @param {{date: string, total: number}[]} groups
 * @param {number[]} offsets  for each group the totals of the groups before it
 * @returns {RailYear[]}
 */
export function railYears(groups, offsets) {
  /** @type {RailYear[]} */
  const years = [];
  groups.forEach((group, i) => {
    const year = group.date.split('/')[0];
    const last = years.at(-1);
    if (last && last.year === year) last.count += group.total;
    else years.push({ year, date: group.date, count: group.total, offset: offsets[i] ?? 0 });
  });
  return years;
}

/** True when `count` of `total` photos keep their year's mark. */
export const keepsMark = (count, total) => total > 0 && count * 100 >= total;

/**
 * Positions as close to `anchors` (ascending) as they can be with at least `step` between
 * neighbours, within [lo, hi]: the least sum of squared moves (pooled adjacent violators over
 * anchor − index × step, then clamped).
 * @param {number[]} anchors @param {number} step @param {number} lo @param {number} hi
 * @returns {number[]}
 */
export function spreadApart(anchors, step, lo, hi) {
  const k = anchors.length;
  if (k === 0) return [];
  /** @type {{sum: number, n: number}[]} */
  const blocks = [];
  anchors.forEach((a, i) => {
    blocks.push({ sum: a - i * step, n: 1 });
    while (blocks.length > 1) {
      const b = blocks[blocks.length - 1];
      const prev = blocks[blocks.length - 2];
      if (prev.sum / prev.n <= b.sum / b.n) break;
      prev.sum += b.sum;
      prev.n += b.n;
      blocks.pop();
    }
  });
  const top = lo;
  const bottom = Math.max(lo, hi - (k - 1) * step);
  const out = [];
  for (const b of blocks) {
    const base = Math.min(Math.max(b.sum / b.n, top), bottom);
    for (let j = 0; j < b.n; j++) out.push(base + out.length * step);
  }
  return out;
}

/**
 * The marks of `years` on a rail of `railH` pixels, each mark `markH` high with at least `gap`
 * between two: for each year whether it is shown and the height of its centre.
 * @param {RailYear[]} years  newest first
 * @param {number} total  the photos of all years
 * @param {number} railH
 * @param {number} markH
 * @param {number} gap
 * @returns {{shown: boolean, centre: number}[]}
 */
export function layoutYearMarks(years, total, railH, markH, gap) {
  const anchors = years.map((y) => (total > 0 ? (y.offset / total) * railH : 0));
  const out = anchors.map((centre) => ({ shown: false, centre }));
  const kept = years.map((y, i) => (keepsMark(y.count, total) ? i : -1)).filter((i) => i >= 0);
  const room = markH + gap;
  if (kept.length > 0) {
    const step = kept.length > 1 ? Math.min(room, railH / (kept.length - 1)) : room;
    const centres = spreadApart(kept.map((i) => anchors[i]), step, 0, railH);
    kept.forEach((i, j) => {
      out[i] = { shown: true, centre: centres[j] };
    });
  }
  // The other years by their photos, most first (the newer of two equal ones first): each takes
  // its anchor when no mark shown is within reach of it.
  const others = years
    .map((y, i) => i)
    .filter((i) => !out[i].shown)
    .sort((a, b) => years[b].count - years[a].count || a - b);
  for (const i of others) {
    const clear = out.every((m) => !m.shown || Math.abs(m.centre - anchors[i]) >= room);
    if (clear) out[i] = { shown: true, centre: anchors[i] };
  }
  return out;
}

/** True when `count` kept marks need more than `railH` at a step of `markH` + `gap`. */
export function keptMarksCrowd(count, railH, markH, gap) {
  return count > 1 && (count - 1) * (markH + gap) > railH;
}
