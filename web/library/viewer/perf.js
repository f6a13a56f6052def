// The viewer's diagnostics switches in the web view's storage: load timers and key lines.

/** @param {string} key */
function storageOn(key) {
  try {
    return globalThis.localStorage?.getItem(key) === '1';
  } catch {
    return false;
  }
}

const LOAD_PREFIX = '[viewer-load-perf] ';

export const isLoadPerfOn = () => storageOn('lumora_viewer_load_perf');
export const isKeyDebugOn = () => storageOn('lumora_viewer_key_debug');
export const isFastCanvasDebugOn = () => storageOn('lumora_fast_canvas_debug');

/**
 * Starts a load timer; the returned function ends it and prints the measured duration.
 * Both do nothing while the switch is off.
 * @param {string} label
 * @returns {() => void}
 */
export function loadPerfTimer(label) {
  if (!isLoadPerfOn()) return () => {};
  const start = performance.now();
  return () => {
    console.log(`${LOAD_PREFIX}${label}: ${(performance.now() - start).toFixed(2)}ms`);
  };
}

/** The focused element as "tag#id.class". */
function describeFocus() {
  const el = document.activeElement;
  if (!el) return '';
  let text = el.tagName.toLowerCase();
  if (el.id) text += `#${el.id}`;
  const first = el.classList?.[0];
  if (first) text += `.${first}`;
  return text;
}

/** One line per handled key event while the key switch is on. @param {KeyboardEvent} e */
export function logViewerKey(e) {
  if (!isKeyDebugOn()) return;
  const target = /** @type {Element | null} */ (e.target instanceof Element ? e.target : null);
  console.log('[viewer-key]', {
    key: e.key,
    code: e.code,
    repeat: e.repeat,
    ctrl: e.ctrlKey,
    meta: e.metaKey,
    alt: e.altKey,
    target: target ? target.tagName.toLowerCase() : String(e.target),
    focused: describeFocus(),
    defaultPrevented: e.defaultPrevented,
  });
}
