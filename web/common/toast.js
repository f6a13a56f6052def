// The application toast: a short message at the bottom of the window.

const TOAST_MS = 2200;
const TOAST_STYLE =
  'position:fixed;bottom:88px;left:50%;transform:translateX(-50%);background:rgba(0,0,0,0.88);' +
  'color:#fff;padding:10px 20px;border-radius:12px;font-size:14px;z-index:10000;pointer-events:none;' +
  'max-width:90vw;text-align:center';

/**
 * Shows `text` for 2,200 ms. Toasts are independent: a newer one is drawn over an older
 * one at the same place, and each leaves after its own time. Clicks pass through.
 * @param {unknown} text
 */
export function showAppToast(text) {
  if (!document.body) return;
  const toast = document.createElement('div');
  toast.style.cssText = TOAST_STYLE;
  toast.textContent = String(text ?? '');
  document.body.appendChild(toast);
  setTimeout(() => toast.remove(), TOAST_MS);
}
