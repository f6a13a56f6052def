// What a timeline cell shows when its thumbnail cannot be had: a 64×64 placeholder ("?" for
// a broken file, "!" over "fmt" for a format the program cannot convert) and, once per
// page, the hint toast for HEIF/HEIC or decoder trouble.
import { invoke } from '../shell/index.js';
import { isLinux } from '../common/platform.js';
import { showAppToast } from '../common/toast.js';
import { t } from '../i18n/index.js';
import { isDecoderErrorText, isHeifRuntimeFailure } from './reply.js';
import { isVideoPath } from './timeline_cell_slots.js';

/** @param {string} body  SVG elements drawn over the dark square */
function placeholder(body) {
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">' +
    `<rect width="64" height="64" fill="#242424"/>${body}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const TEXT = 'text-anchor="middle" font-family="sans-serif" font-weight="700" fill="#8c8c8c"';

/** A broken thumbnail: a grey "?". */
export const BROKEN_PLACEHOLDER = placeholder(`<text x="32" y="43" font-size="30" ${TEXT}>?</text>`);
/** An unsupported format: a grey "!" over the small word "fmt". */
export const UNSUPPORTED_PLACEHOLDER = placeholder(
  `<text x="32" y="35" font-size="26" ${TEXT}>!</text><text x="32" y="52" font-size="11" ${TEXT}>fmt</text>`,
);

/** @param {string} path */
function isHeifFile(path) {
  return /\.(heic|heif)$/i.test(String(path ?? '').split('/').pop() ?? '');
}

/**
 * The cell counts as unsupported: a HEIF/HEIC conversion failure, or another file whose
 * failure text names a missing or unsupported decoder.
 * @param {string} path
 * @param {string} reason
 */
export function isUnsupportedFailure(path, reason) {
  if (isHeifRuntimeFailure(path, reason)) return true;
  const text = String(reason ?? '').trim();
  return !isHeifFile(path) && text !== '' && isDecoderErrorText(text);
}

let heifHintShown = false;
let linuxHintShown = false;

function showLinuxHintOnce() {
  if (linuxHintShown) return;
  linuxHintShown = true;
  showAppToast(t('toastLinuxCompatCheckSettings'));
}

/**
 * The page-wide hints of a failed cell: the first HEIF/HEIC conversion failure is logged on
 * the native side and shows the HEIF hint (on Linux the settings hint instead); a video
 * that fails with a decoder error shows the settings hint on Linux. Each toast once per page.
 * @param {string} path
 * @param {string} reason
 */
export function noteCellFailure(path, reason) {
  const linux = isLinux();
  if (isHeifRuntimeFailure(path, reason)) {
    if (heifHintShown) return;
    heifHintShown = true;
    invoke('log_heif_ui_toast', { path, reason, source: 'timeline' }).catch((error) => {
      console.warn('[heif] ui-toast', { path, reason, source: 'timeline', error });
    });
    if (linux) showLinuxHintOnce();
    else showAppToast(t('toastHeifRuntimeHint'));
    return;
  }
  if (linux && isVideoPath(path) && isDecoderErrorText(String(reason ?? ''))) showLinuxHintOnce();
}
