// The viewer's PDF pages: a scrolling column of placeholders whose images load as they come
// near, the copy-text button, and the notices of an open that does not go ahead.
import { invoke } from '../shell/index.js';
import { t } from '../i18n/index.js';
import { copyTextToClipboard } from '../common/index.js';
import { formatPdfSize, pdfNoticeBox, pdfOpenErrorText } from './notices.js';

const FIRST_PAGES = 3;
const REPLACEMENT_CHAR = '\uFFFD';

/**
 * What the viewer lends the PDF pages: whether an open is stale, its chrome refresh, its toast.
 * @typedef {object} PdfViewerHooks
 * @property {(generation: unknown) => boolean} isStale  the viewer has moved on since the open began
 * @property {() => void} refreshChrome
 * @property {(text: string) => void} showToast
 */

/** @type {PdfViewerHooks} */
let hooks = {
  isStale: () => false,
  refreshChrome: () => {},
  showToast: () => {},
};

/** @type {IntersectionObserver | null} */
let pdfPageObserver = null;

/** @param {Partial<PdfViewerHooks>} next */
export function setPdfViewerHooks(next) {
  hooks = { ...hooks, ...next };
}

/** Stops watching the pages of the last document (a new open or the viewer's reset). */
export function disconnectPdfPageObserver() {
  pdfPageObserver?.disconnect();
  pdfPageObserver = null;
}

/** @param {string} id */
const byId = (id) => document.getElementById(id);

/** The page column inside the media slot, made once. @param {HTMLElement} slot */
function pageColumn(slot) {
  let root = byId('viewer-pdf-root');
  if (!root) {
    root = document.createElement('div');
    root.id = 'viewer-pdf-root';
    root.className = 'viewer-pdf-root';
    slot.appendChild(root);
  }
  return root;
}

/** @param {string} key */
function loadingLine(key) {
  const line = document.createElement('div');
  line.className = 'viewer-pdf-loading';
  line.style.cssText = 'color:rgba(255,255,255,0.65);padding:28px 16px;font-size:14px';
  line.textContent = t(key);
  return line;
}

/** One placeholder: its label and the image that stays dim until its page arrives. */
function pagePlaceholder(index, total) {
  const page = document.createElement('div');
  page.className = 'viewer-pdf-page';
  page.dataset.pdfPage = String(index);
  const label = document.createElement('span');
  label.className = 'viewer-pdf-page-label';
  label.textContent = t('viewerPdfPageLabel', { current: index + 1, total });
  const img = document.createElement('img');
  img.alt = `PDF page ${index + 1}`;
  img.draggable = false;
  img.decoding = 'async';
  img.style.cssText = 'min-height:160px;background:rgba(255,255,255,0.06);opacity:0.4';
  page.append(label, img);
  return page;
}

/**
 * The copy button's work: the whole text to the clipboard, or the toast that says why not.
 * @param {string} path
 */
async function copyDocumentText(path) {
  try {
    const text = await invoke('get_pdf_extracted_text', { path });
    if (typeof text !== 'string' || text.trim() === '') {
      hooks.showToast(t('toastPdfTextEmpty'));
      return;
    }
    await copyTextToClipboard(text);
    hooks.showToast(t('toastPdfTextCopied'));
  } catch (err) {
    console.error('[viewer] get_pdf_extracted_text:', err);
    hooks.showToast(t('toastPdfTextCopyFailed'));
  }
}

/** The row above the pages with the copy button. @param {string} path */
function toolbar(path) {
  const row = document.createElement('div');
  row.className = 'viewer-pdf-toolbar';
  row.style.cssText =
    'display:flex;justify-content:center;align-items:center;flex-wrap:wrap;gap:10px;padding:10px 12px 4px;' +
    'border-bottom:1px solid rgba(255,255,255,0.08)';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'btn-secondary viewer-pdf-copy';
  button.style.cssText = 'padding:8px 14px;font-size:13px';
  button.textContent = t('viewerPdfCopyText');
  button.addEventListener('click', () => void copyDocumentText(path));
  row.appendChild(button);
  return { row, button };
}

/** Page 1's text holds U+FFFD: the copy would be garbled, so a note takes the button's place. */
function probeText(path, button, stale) {
  invoke('get_pdf_text_probe', { path })
    .then((text) => {
      if (stale() || !button.isConnected || typeof text !== 'string' || !text.includes(REPLACEMENT_CHAR)) return;
      const note = document.createElement('div');
      note.className = 'viewer-pdf-mojibake-note';
      note.style.cssText =
        'font-size:12px;color:rgba(255,200,200,0.85);max-width:min(420px,88vw);margin:0 auto;text-align:center';
      note.textContent = t('viewerPdfTextCopyMojibakeNote');
      button.replaceWith(note);
    })
    .catch(() => {});
}

/**
 * Shows the PDF at `path` as pages in the viewer's media slot. Returns when the first pages
 * are loaded or the open has ended; every step stops, touching nothing, once `generation`
 * is stale.
 * @param {string} path  slash form
 * @param {unknown} generation  the viewer's open generation, judged by its `isStale` hook
 */
export async function openPdfViewer(path, generation) {
  const stale = () => hooks.isStale(generation);
  const img = /** @type {HTMLImageElement | null} */ (byId('viewer-img'));
  if (img) img.style.display = 'none';
  const slot = byId('viewer-media-slot');
  if (!slot) return;
  disconnectPdfPageObserver();
  const root = pageColumn(slot);
  byId('viewer-main')?.classList.add('viewer-main--pdf');
  root.replaceChildren(loadingLine('viewerPdfLoading'));

  try {
    const limits = await invoke('get_pdf_open_limits', { path });
    if (stale()) return;
    const size = formatPdfSize(limits?.size_bytes);
    if (!limits?.allowed) {
      root.replaceChildren(pdfNoticeBox(t('viewerPdfTooLarge', { max: formatPdfSize(limits?.max_bytes), size }), 'error'));
      hooks.refreshChrome();
      return;
    }
    if (limits.warn) {
      const go = window.confirm(t('viewerPdfLargeConfirm', { size }));
      if (stale()) return;
      if (!go) {
        root.replaceChildren(pdfNoticeBox(t('viewerPdfOpenCancelled'), 'muted'));
        hooks.refreshChrome();
        return;
      }
    }
    const count = await invoke('get_pdf_page_count', { path });
    if (stale()) return;
    root.replaceChildren();
    const total = Number.isInteger(count) && count > 0 ? count : 0;
    if (total === 0) {
      const none = document.createElement('div');
      none.className = 'viewer-pdf-empty';
      none.style.cssText = 'color:#888;padding:24px';
      none.textContent = t('viewerPdfNoPages');
      root.appendChild(none);
      hooks.refreshChrome();
      return;
    }

    const { row, button } = toolbar(path);
    root.appendChild(row);
    probeText(path, button, stale);
    const pages = Array.from({ length: total }, (_, i) => pagePlaceholder(i, total));
    root.append(...pages);

    /** @type {Set<number>} */
    const loaded = new Set();
    /** @type {Set<number>} */
    const inFlight = new Set();
    /** @param {number} index */
    const loadPage = async (index) => {
      if (index < 0 || index >= total || loaded.has(index) || inFlight.has(index) || stale()) return;
      inFlight.add(index);
      const pageImg = /** @type {HTMLImageElement} */ (pages[index].querySelector('img'));
      try {
        const b64 = await invoke('get_pdf_page', { path, pageIndex: index });
        if (stale()) return;
        pageImg.src = `data:image/jpeg;base64,${b64}`;
        pageImg.style.opacity = '1';
        pageImg.style.background = 'transparent';
        pageImg.style.minHeight = '0';
        loaded.add(index);
      } catch (err) {
        console.error('[viewer] get_pdf_page failed:', index, err);
        if (stale()) return;
        pageImg.style.opacity = '0.25';
        pageImg.alt = t('toastImageLoadFailed');
      } finally {
        inFlight.delete(index);
      }
    };

    pdfPageObserver = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const raw = /** @type {HTMLElement} */ (entry.target).dataset.pdfPage ?? '';
          if (!/^\d+$/.test(raw)) continue;
          void loadPage(Number(raw));
        }
      },
      { root, rootMargin: '520px 0px 520px 0px', threshold: 0.01 },
    );
    for (const page of pages) pdfPageObserver.observe(page);
    await Promise.all(pages.slice(0, FIRST_PAGES).map((_, i) => loadPage(i)));
    if (stale()) return;
    hooks.refreshChrome();
  } catch (err) {
    if (stale()) return;
    disconnectPdfPageObserver();
    root.replaceChildren();
    const message = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
    console.error('[viewer] PDF open failed:', message);
    root.appendChild(pdfNoticeBox(pdfOpenErrorText(err), 'error'));
    hooks.refreshChrome();
  }
}
