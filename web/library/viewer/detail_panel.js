// The detail panel: the file, camera and position rows of get_image_detail, and the EXIF
// fields that the rows do not cover.
import { inNativeWindow, invoke } from '../../shell/index.js';
import { t } from '../../i18n/index.js';
import { copyTextToClipboard, isLinux, normalizePath, openExternalUrl } from '../../common/index.js';
import { viewerSettings } from '../../app/viewer_prefs.js';
import { showToast } from './toast.js';
import { copyPathWithToast, heldViewerPath, openSheetOverlay, toastFailure } from './sheet_overlay.js';

/** The map page the location link opens; `q` holds "lat,lon". */
export const MAP_PAGE_URL = 'https://www.google.com/maps';

/** The EXIF fields of the "EXIF (more)" section, in order, with the keys of their labels. */
export const EXTRA_EXIF_FIELDS = Object.freeze([
  ['software', 'detailExifSoftware'],
  ['imageDescription', 'detailExifDesc'],
  ['artist', 'detailExifArtist'],
  ['copyright', 'detailExifCopyright'],
  ['dateTimeOriginal', 'detailExifDateOrig'],
  ['dateTimeDigitized', 'detailExifDateDig'],
  ['flash', 'detailExifFlash'],
  ['whiteBalance', 'detailExifWB'],
  ['xResolution', 'detailExifXRes'],
  ['yResolution', 'detailExifYRes'],
  ['photographicSensitivity', 'detailExifPhotoSens'],
]);

/** The EXIF keys the section never shows: the top rows cover most of them. */
export const DETAIL_TOP_EXIF_KEYS = Object.freeze([
  'make',
  'model',
  'dateTime',
  'orientation',
  'width',
  'height',
  'fNumber',
  'isoSpeed',
  'focalLength',
  'exposureTime',
  'gpsLatitude',
  'gpsLongitude',
  'gpsAltitude',
]);

/**
 * @typedef {{name: string, path: string, size_bytes: number, modified: number, width: number,
 *   height: number, orientation_exif: number, format: string, make: string|null,
 *   model: string|null, datetime: string|null, f_number: string|null, iso: string|null,
 *   shutter_speed: string|null, focal_length: string|null, gps_lat: number|null,
 *   gps_lon: number|null}} ImageDetail
 */

/** @param {number} bytes */
export function formatFileSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/**
 * YYYY/MM/DD HH:MM of seconds since 1970, in the local zone or in UTC.
 * @param {number} seconds
 * @param {boolean} utc
 */
export function formatModified(seconds, utc) {
  const d = new Date(seconds * 1000);
  const two = (/** @type {number} */ n) => String(n).padStart(2, '0');
  const [y, mo, da, h, mi] = utc
    ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes()]
    : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes()];
  return `${y}/${two(mo)}/${two(da)} ${two(h)}:${two(mi)}`;
}

/** @param {unknown} value */
function orientationText(value) {
  const n = typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= 8 ? value : 1;
  return `${n} (${t(`detailOrientation${n}`)})`;
}

/** @param {string|null|undefined} text */
const orDash = (text) => (typeof text === 'string' && text !== '' ? text : t('dash'));

/**
 * The top rows as [label, value] pairs; the location is a link when both numbers are finite.
 * @param {ImageDetail} d
 * @param {string} heldPath
 * @returns {[string, string | {lat: number, lon: number}][]}
 */
function detailRows(d, heldPath) {
  const taken =
    typeof d.datetime === 'string' && d.datetime !== ''
      ? d.datetime
      : formatModified(d.modified, viewerSettings.timezone === 'utc');
  const resolution = d.width > 0 && d.height > 0 ? `${d.width} × ${d.height} px` : t('dash');
  const located = Number.isFinite(d.gps_lat) && Number.isFinite(d.gps_lon);
  return [
    [t('detailPath'), heldPath],
    [t('detailFileName'), d.name],
    [t('detailSize'), formatFileSize(d.size_bytes)],
    [t('detailTaken'), taken],
    [t('detailResolution'), resolution],
    [t('detailOrientation'), orientationText(d.orientation_exif)],
    [t('detailFormat'), d.format ? `image/${d.format}` : t('dash')],
    [t('detailMake'), orDash(d.make)],
    [t('detailCamera'), orDash(d.model)],
    [t('detailFNumber'), orDash(d.f_number)],
    [t('detailISO'), orDash(d.iso)],
    [t('detailShutter'), orDash(d.shutter_speed)],
    [t('detailFocal'), orDash(d.focal_length)],
    [t('detailGps'), located ? { lat: /** @type {number} */ (d.gps_lat), lon: /** @type {number} */ (d.gps_lon) } : t('dash')],
  ];
}

/**
 * The section's rows: the known fields in table order, then any other key in sorted order.
 * @param {unknown} exif the reply of get_exif_all
 * @returns {[string, string][]}
 */
export function extraExifRows(exif) {
  /** @type {Record<string, string>} */
  const present = {};
  if (exif && typeof exif === 'object' && !Array.isArray(exif)) {
    for (const [k, v] of Object.entries(exif)) if (typeof v === 'string' && v !== '') present[k] = v;
  }
  const known = new Set(EXTRA_EXIF_FIELDS.map(([k]) => k));
  const top = new Set(DETAIL_TOP_EXIF_KEYS);
  /** @type {[string, string][]} */
  const rows = EXTRA_EXIF_FIELDS.filter(([k]) => k in present).map(([k, label]) => [t(label), present[k]]);
  for (const k of Object.keys(present).sort()) if (!known.has(k) && !top.has(k)) rows.push([k, present[k]]);
  return rows;
}

/** @param {{lat: number, lon: number}} at */
function mapAddress(at) {
  return `${MAP_PAGE_URL}?q=${encodeURIComponent(`${at.lat},${at.lon}`)}`;
}

/**
 * @param {HTMLTableElement} table
 * @param {string} label
 * @param {string | {lat: number, lon: number}} value
 */
function appendRow(table, label, value) {
  const row = table.insertRow();
  const head = row.insertCell();
  head.className = 'detail-label';
  head.style.cssText = 'padding:6px 12px 6px 0;color:#999;white-space:nowrap;vertical-align:top';
  head.textContent = label;
  const cell = row.insertCell();
  cell.className = 'detail-value';
  cell.style.cssText = 'padding:6px 0;word-break:break-all';
  if (typeof value === 'string') {
    cell.textContent = value;
    return;
  }
  const link = document.createElement('a');
  link.id = 'detail-gps-link';
  link.style.color = '#6ab0ff';
  link.textContent = `${value.lat.toFixed(5)}, ${value.lon.toFixed(5)}`;
  if (inNativeWindow()) {
    link.href = '#';
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openExternalUrl(mapAddress(value)).catch((err) => console.warn('[viewer] open map failed:', err));
    });
  } else {
    // Shown in a browser: the map opens in a tab of that browser, not on the program's desktop.
    link.href = mapAddress(value);
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
  }
  cell.appendChild(link);
}

/** Copies the page's selected text, trimmed. */
async function copySelection() {
  const text = (window.getSelection()?.toString() ?? '').trim();
  if (!text) {
    showToast(t('toastDetailCopyEmpty'));
    return;
  }
  try {
    await copyTextToClipboard(text);
    showToast(t('toastDetailCopied'));
  } catch (err) {
    console.warn('[viewer] copy selection failed:', err);
    showToast(t('copyFail'));
  }
}

/**
 * @param {string} id
 * @param {string} label
 * @param {() => unknown} onClick
 */
function panelButton(id, label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.id = id;
  b.style.cssText = 'border:1px solid #444;background:#2a2a2a;color:#ddd;border-radius:8px;padding:6px 12px;cursor:pointer';
  b.textContent = label;
  // The selection must survive the press.
  b.addEventListener('mousedown', (event) => event.preventDefault());
  b.addEventListener('click', (event) => {
    event.stopPropagation();
    void onClick();
  });
  return b;
}

/** The "Show details" entry: the panel of the image on screen. */
export async function openImageDetailPanel() {
  const held = heldViewerPath();
  const path = normalizePath(held);
  /** @type {ImageDetail} */
  let detail;
  try {
    detail = await invoke('get_image_detail', { path });
  } catch (err) {
    console.error('[viewer] get_image_detail failed:', err, 'path=', held);
    toastFailure(t('detailFetchFailed'), err);
    return;
  }
  /** @type {unknown} */
  let exif = {};
  try {
    exif = await invoke('get_exif_all', { path });
  } catch {
    exif = {};
  }
  const sheet = openSheetOverlay();
  sheet.classList.add('detail-panel');
  sheet.style.maxHeight = '75vh';
  sheet.style.overflowY = 'auto';
  sheet.style.userSelect = 'text';
  const body = document.createElement('div');
  body.style.cssText = 'padding:0 20px;color:#ddd;font-size:13px';
  const title = document.createElement('div');
  title.style.cssText = 'font-size:16px;font-weight:600;margin-bottom:10px';
  title.textContent = t('viewerDetail');
  body.appendChild(title);
  if (isLinux()) {
    const buttons = document.createElement('div');
    buttons.style.cssText = 'display:flex;gap:8px;margin-bottom:10px';
    buttons.append(
      panelButton('detail-copy-selection', t('viewerDetailCopy'), copySelection),
      panelButton('detail-copy-path', t('viewerDetailCopyPath'), () => copyPathWithToast(held)),
    );
    body.appendChild(buttons);
  }
  const table = document.createElement('table');
  table.className = 'detail-table';
  table.style.cssText = 'width:100%;border-collapse:collapse';
  for (const [label, value] of detailRows(detail, held)) appendRow(table, label, value);
  const extra = extraExifRows(exif);
  if (extra.length > 0) {
    const section = table.insertRow().insertCell();
    section.colSpan = 2;
    section.className = 'detail-section';
    section.style.cssText = 'padding:14px 0 6px;font-weight:600;color:#bbb';
    section.textContent = t('detailExifSection');
    for (const [label, value] of extra) appendRow(table, label, value);
  }
  body.appendChild(table);
  sheet.appendChild(body);
}
