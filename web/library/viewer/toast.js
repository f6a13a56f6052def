// The viewer's toast and the error text every screen logs and shows.

const TOAST_MS = 3000;
/**
 * Above every layer the viewer opens: the sheets' overlay (10050) and the dialogs over it
 * (10060), so "Copied" or a failed save's message shows over what reported it.
 */
export const TOAST_Z_INDEX = 10100;
const TOAST_STYLE =
  'position:fixed;left:50%;bottom:80px;transform:translateX(-50%);background:rgba(0,0,0,0.85);' +
  'color:#fff;font-size:13px;padding:10px 20px;border-radius:12px;white-space:pre-line;' +
  `text-align:center;line-height:1.6;z-index:${TOAST_Z_INDEX};max-width:min(560px,92vw);pointer-events:none`;

/**
 * A readable text of any thrown or answered value: "" for none, a text as it is, an
 * error's message, else its JSON, else its string form.
 * @param {unknown} value
 */
export function errorMessageText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object' && typeof /** @type {{message?: unknown}} */ (value).message === 'string') {
    return /** @type {{message: string}} */ (value).message;
  }
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch {
    /* falls back to the string form */
  }
  return String(value);
}

/**
 * Shows `text` for 3 s, 80 px above the bottom; several toasts may be shown at once.
 * @param {string} text
 */
export function showToast(text) {
  const el = document.createElement('div');
  el.className = 'viewer-toast';
  el.setAttribute('role', 'status');
  el.style.cssText = TOAST_STYLE;
  el.textContent = text;
  document.body.appendChild(el);
  setTimeout(() => el.remove(), TOAST_MS);
}
