// The time form of the control bar and the timeline's duration badges.

/**
 * Whole seconds as "1:05", or from one hour on as "1:02:05"; the empty text for anything
 * that is not a finite number of 0 or more.
 * @param {unknown} secs
 */
export function formatVideoTime(secs) {
  const n = typeof secs === 'number' ? secs : Number.NaN;
  if (!Number.isFinite(n) || n < 0) return '';
  const total = Math.floor(n);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (v) => String(v).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
