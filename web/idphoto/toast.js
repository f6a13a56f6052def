// `idPhotoToast`: the app toast's look, stacked above the ID photo overlay, line breaks kept.

const TOAST_STYLE =
  'position:fixed;bottom:88px;left:50%;transform:translateX(-50%);background:rgba(0,0,0,0.88);' +
  'color:#fff;padding:10px 20px;border-radius:12px;font-size:14px;z-index:100010;pointer-events:none;' +
  'max-width:90vw;text-align:center;white-space:pre-line';

/**
 * @param {string} text
 * @param {number} [ms] 2,400 unless given
 */
export function idPhotoToast(text, ms = 2400) {
  if (!document.body) return;
  const toast = document.createElement('div');
  toast.className = 'idphoto-toast';
  toast.setAttribute('role', 'status');
  toast.style.cssText = TOAST_STYLE;
  toast.textContent = String(text ?? '');
  document.body.appendChild(toast);
  setTimeout(() => toast.remove(), ms);
}
