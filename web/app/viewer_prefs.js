// The screens' preferences: one object for the page's life, kept in the web view's storage.
//
// These never leave the web view; the native settings file is another thing. Stored values
// are taken only when their type is right, so a hand-edited or older stored text can never
// put a text where a number is read.

const STORAGE_KEY = 'lumora_viewer_prefs_v1';

/** The preferences; readers take the fields directly. Field order is the stored order. */
export const viewerSettings = {
  slideshowInterval: 4,
  thumbnailSize: 180,
  gridColumns: 0,
  confirmDelete: true,
  timezone: 'local',
  loopSlideshow: true,
  transitionEffect: 'ken_burns',
};

const FIELDS = /** @type {const} */ ([
  'slideshowInterval',
  'thumbnailSize',
  'gridColumns',
  'confirmDelete',
  'timezone',
  'loopSlideshow',
  'transitionEffect',
]);

/** Whether a stored value may stand in a field. */
const ACCEPTS = {
  slideshowInterval: (v) => typeof v === 'number',
  thumbnailSize: (v) => typeof v === 'number',
  gridColumns: (v) => typeof v === 'number',
  confirmDelete: (v) => typeof v === 'boolean',
  timezone: (v) => v === 'local' || v === 'utc',
  loopSlideshow: (v) => typeof v === 'boolean',
  transitionEffect: (v) => typeof v === 'string',
};

/** @type {Set<() => void>} */
const subscribers = new Set();

/** Reads the stored text into `viewerSettings`; anything unreadable leaves the values as they are. */
export function loadViewerPrefs() {
  try {
    const text = globalThis.localStorage?.getItem(STORAGE_KEY);
    if (!text) return;
    const stored = JSON.parse(text);
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return;
    for (const field of FIELDS) {
      if (!Object.prototype.hasOwnProperty.call(stored, field)) continue;
      const value = stored[field];
      if (ACCEPTS[field](value)) viewerSettings[field] = value;
    }
  } catch {
    /* storage closed or the text is not JSON: the values in memory stay */
  }
}

/** The seven fields, in their order, as the stored JSON text. */
function storedText() {
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const field of FIELDS) out[field] = viewerSettings[field];
  return JSON.stringify(out);
}

/**
 * Merges `patch` into the preferences, stores all seven fields and tells every subscriber.
 * @param {Partial<typeof viewerSettings>} patch
 */
export function updateViewerSettings(patch) {
  if (patch && typeof patch === 'object') Object.assign(viewerSettings, patch);
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, storedText());
  } catch {
    /* storage closed or full: the values in memory still hold for this page */
  }
  for (const fn of [...subscribers]) {
    try {
      fn();
    } catch (err) {
      console.error('[viewer-prefs] subscriber failed:', err);
    }
  }
}

/**
 * Calls `fn` after every change; the returned function stops that.
 * @param {() => void} fn
 * @returns {() => void}
 */
export function subscribeViewerSettings(fn) {
  if (typeof fn !== 'function') return () => {};
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

loadViewerPrefs();
