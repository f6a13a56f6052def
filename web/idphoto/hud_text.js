// The build stamp and the debug panel's lines for a debug state. Pure.

export const ID_PHOTO_BUILD_STAMP = 'v1.4.0';

const yn = (v) => (v ? 'Y' : 'N');

/**
 * The panel's lines for a debug state, empty ones left out. Pure.
 * @param {Record<string, any>} s
 */
export function hudLines(s) {
  const stats = s.maskStats;
  const lines = [
    `build: ${ID_PHOTO_BUILD_STAMP}  ②: ${s.removeBgState ?? '—'}`,
    `[${s.lastEvent ?? ''}] bg=${s.bgColor ?? ''} hasMask=${yn(s.hasMask)}` +
      (s.compositePersonPct !== undefined ? ` compositePerson=${s.compositePersonPct}%` : ''),
    `fn: ${s.lastFn ?? ''}  path: ${s.compositePath ?? ''}  redraw=${s.redrawScheduled ? 'scheduled' : '—'}`,
    `rot mask=${s.maskRotationDeg ?? 0} curr=${s.rotationDeg ?? 0} match=${yn((s.maskRotationDeg ?? 0) === (s.rotationDeg ?? 0))}`,
    stats
      ? `mask ${stats.width}×${stats.height} α[${stats.alphaMin}..${stats.alphaMax}] avg=${stats.alphaAvg} person≥128: ${stats.personPixelCount}/${stats.totalPixels} (${stats.personPct}%)`
      : 'mask: (none)',
    `canvas: ${s.compositeSize ?? ''}  cornerMatchBg: ${s.cornerShare ?? ''}`,
    s.cornerText ? `px: ${s.cornerText}` : '',
    s.note ? `note: ${s.note}` : '',
  ];
  return lines.filter((l) => l !== '');
}
