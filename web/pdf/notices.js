// The PDF viewer's texts of its own: sizes, the message of a failed open, and the notice box.
import { t } from '../i18n/index.js';

const GB = 1_073_741_824;
const MB = 1_048_576;
const KB = 1_024;

/**
 * A byte count as the viewer shows it: "5.00 GB", "200.0 MB", "12 KB", "900 B", or "—".
 * @param {unknown} bytes
 */
export function formatPdfSize(bytes) {
  const n = typeof bytes === 'number' ? bytes : Number.NaN;
  if (!Number.isFinite(n) || n < 0) return '—';
  if (n >= GB) return `${(n / GB).toFixed(2)} GB`;
  if (n >= MB) return `${(n / MB).toFixed(1)} MB`;
  if (n >= KB) return `${(n / KB).toFixed(0)} KB`;
  return `${n} B`;
}

/** "max" and a size as the native text writes it: "5 GB", "5.00 GB", "512 MB". */
const MAX_SIZE = /max\s+(\d+(?:\.\d+)?\s*gb|\d+\s*mb)/i;

/**
 * The text to show for a failed open.
 * @param {unknown} error  an error with a message, or the command's error text
 */
export function pdfOpenErrorText(error) {
  const text =
    typeof error === 'string'
      ? error
      : typeof (/** @type {{message?: unknown}} */ (error)?.message) === 'string'
        ? /** @type {{message: string}} */ (error).message
        : String(error ?? '');
  if (/pdf file too large/i.test(text)) {
    const max = MAX_SIZE.exec(text);
    return max ? t('viewerPdfTooLarge', { max: max[1], size: '—' }) : t('viewerPdfOpenFailed');
  }
  if (text.startsWith('LUMORA_PDF_ERR:FORMAT') || /formaterror/i.test(text)) return t('viewerPdfOpenIncompatible');
  if (text.startsWith('LUMORA_PDF_ERR:PASSWORD')) return t('viewerPdfOpenPassword');
  if (text.startsWith('LUMORA_PDF_ERR:')) return t('viewerPdfOpenFailed');
  return text;
}

const BOX_STYLES = {
  error: 'color:#f88;padding:20px;font-size:13px;text-align:left',
  muted: 'color:rgba(255,255,255,0.65);padding:24px;font-size:13px;text-align:center',
};

/**
 * A box of text that keeps its line breaks, centred, at most min(520px, 92vw) wide.
 * @param {string} text
 * @param {'error' | 'muted'} style
 */
export function pdfNoticeBox(text, style) {
  const box = document.createElement('div');
  box.className = `viewer-pdf-notice viewer-pdf-notice--${style}`;
  box.style.cssText = `white-space:pre-wrap;max-width:min(520px,92vw);margin:0 auto;${BOX_STYLES[style]}`;
  box.textContent = text;
  return box;
}
