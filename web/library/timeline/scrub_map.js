// Where the scrub rail's thumb points: a place in the timeline's content for each position of
// the thumb, and back.
//
// The content is read along a line that runs from the top of the visible area at the start of
// the scroll to its bottom at the end (place = scroll × content height / maximum scroll), so
// every day section is named at some position of the thumb, those of the last screen too,
// which the top of the visible area never reaches. The thumb's travel is shared among the years
// in proportion to their height in the content, but each year gets at least MIN_YEAR_PX of it
// (an even share when the rail is too short for that): in a long library a year of one small
// day would otherwise lie between two pixels of the travel, and a drag would pass over it.
// Where no year is that small, a thumb position stands for the same scroll as the plain
// proportion (thumb top / travel = scroll / maximum scroll).

/** The least travel of the thumb that a year gets. */
export const MIN_YEAR_PX = 6;

/**
 * @typedef {object} ScrubMap
 * @property {number} content     the content's height (the reading line's end)
 * @property {number} maxScroll
 * @property {number[]} tops      each day section's top in the content, in document order
 * @property {string[]} dates     each day section's date
 * @property {number[]} starts    for each year (and at the end, `content`): where its span begins
 * @property {number[]} shares    for each year: its share of the thumb's travel (they add up to 1)
 * @property {string[]} years     the years, in document order
 */

/**
 * Each share of `spans` (heights, in order), at least `least` (≤ 1 / count), the rest in
 * proportion to the spans: the small ones raised to the least share and the others scaled
 * down alike to make room.
 * @param {number[]} spans
 * @param {number} least
 * @returns {number[]}
 */
export function travelShares(spans, least) {
  const n = spans.length;
  if (n === 0) return [];
  const floor = Math.min(Math.max(least, 0), 1 / n);
  const sum = spans.reduce((a, b) => a + Math.max(b, 0), 0);
  if (!(sum > 0)) return spans.map(() => 1 / n);
  const raised = new Array(n).fill(false);
  // Each round raises the spans that the scale of the others leaves below the floor; a raised
  // span stays raised, so this ends within n rounds.
  for (;;) {
    let free = 0;
    let taken = 0;
    for (let i = 0; i < n; i++) {
      if (raised[i]) taken += floor;
      else free += Math.max(spans[i], 0);
    }
    const scale = free > 0 ? (1 - taken) / free : 0;
    let changed = false;
    for (let i = 0; i < n; i++) {
      if (!raised[i] && Math.max(spans[i], 0) * scale < floor) {
        raised[i] = true;
        changed = true;
      }
    }
    if (!changed) return spans.map((s, i) => (raised[i] ? floor : Math.max(s, 0) * scale));
  }
}

/**
 * The map for day sections at `tops` with `dates` ("YYYY/MM/DD"), in a content of `content`
 * pixels that scrolls by up to `maxScroll`, on a thumb travel of `travel` pixels.
 * @param {{tops: number[], dates: string[], content: number, maxScroll: number, travel: number}} input
 * @returns {ScrubMap}
 */
export function buildScrubMap({ tops, dates, content, maxScroll, travel }) {
  const years = [];
  const starts = [];
  let last = null;
  dates.forEach((date, i) => {
    const year = date.split('/')[0];
    if (year === last) return;
    last = year;
    years.push(year);
    // The popup names a section from 1 px above its top on; the first year begins at 0.
    const start = years.length === 1 ? 0 : Math.min(Math.max(tops[i] - 1, starts.at(-1)), content);
    starts.push(start);
  });
  starts.push(Math.max(content, starts.at(-1) ?? 0));
  const spans = years.map((_, i) => starts[i + 1] - starts[i]);
  const least = travel > 0 ? MIN_YEAR_PX / travel : 0;
  return { content, maxScroll, tops, dates, starts, shares: travelShares(spans, least), years };
}

/**
 * The place in the content that a thumb at `fraction` (0..1 of its travel) points at.
 * @param {ScrubMap} map @param {number} fraction
 */
export function placeAtFraction(map, fraction) {
  const { starts, shares } = map;
  if (shares.length === 0) return 0;
  const f = Math.min(Math.max(fraction, 0), 1);
  let begin = 0;
  for (let i = 0; i < shares.length; i++) {
    const end = i === shares.length - 1 ? 1 : begin + shares[i];
    if (f < end || i === shares.length - 1) {
      const within = shares[i] > 0 ? Math.min((f - begin) / shares[i], 1) : 0;
      return starts[i] + within * (starts[i + 1] - starts[i]);
    }
    begin = end;
  }
  return map.content;
}

/**
 * The thumb's fraction (0..1 of its travel) that points at `place` in the content.
 * @param {ScrubMap} map @param {number} place
 */
export function fractionAtPlace(map, place) {
  const { starts, shares } = map;
  if (shares.length === 0) return 0;
  const p = Math.min(Math.max(place, 0), map.content);
  let begin = 0;
  for (let i = 0; i < shares.length; i++) {
    const span = starts[i + 1] - starts[i];
    if (p < starts[i + 1] || i === shares.length - 1) {
      const within = span > 0 ? Math.min((p - starts[i]) / span, 1) : 0;
      return Math.min(begin + within * shares[i], 1);
    }
    begin += shares[i];
  }
  return 1;
}

/** The scroll that shows `place` on the reading line. @param {ScrubMap} map @param {number} place */
export function scrollForPlace(map, place) {
  return map.content > 0 ? (place * map.maxScroll) / map.content : 0;
}

/** The place the reading line is at for `scroll`. @param {ScrubMap} map @param {number} scroll */
export function placeForScroll(map, scroll) {
  return map.maxScroll > 0 ? (Math.min(Math.max(scroll, 0), map.maxScroll) * map.content) / map.maxScroll : 0;
}

/**
 * The date of the last day section whose top is at or above `place` + 1 px (the first
 * section's before any), or "" without sections.
 * @param {ScrubMap} map @param {number} place
 */
export function dateAtPlace(map, place) {
  const { tops, dates } = map;
  if (dates.length === 0) return '';
  let lo = 0;
  let hi = tops.length - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] <= place + 1) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return dates[found];
}
