// The front end's text table, the language chosen for this page and the lookup that fills placeholders.
//
// Plain module without DOM use: it also loads in node, where there may be no navigator.

import { ja } from './texts_ja.js';
import { en } from './texts_en.js';

/** Language code → key → text. English is the fallback language. */
export const textTable = Object.freeze({ ja: Object.freeze(ja), en: Object.freeze(en) });

const FALLBACK_LANG = 'en';

/**
 * The language for a reported language tag: "ja" when the tag, lower-cased, begins with
 * "ja", otherwise "en"; a missing navigator or tag gives "en".
 * @param {{ language?: unknown } | null | undefined} navigatorLike
 * @returns {'ja' | 'en'}
 */
export function detectLang(navigatorLike) {
  const tag = navigatorLike != null && typeof navigatorLike.language === 'string' ? navigatorLike.language : '';
  return tag.toLowerCase().startsWith('ja') ? 'ja' : 'en';
}

// Chosen once, before any screen renders, and kept for the life of the page.
const lang = detectLang(globalThis.navigator);

/** @returns {'ja' | 'en'} the language of this page */
export function currentLang() {
  return lang;
}

/**
 * Fills `{name}` placeholders, parameter by parameter in the order given. Every occurrence is
 * replaced by the value's text form, inserted as it stands (no "$" patterns), so a value that
 * holds a later parameter's placeholder is filled by that parameter in turn.
 * @param {string} text
 * @param {Record<string, unknown>} params
 * @returns {string}
 */
export function fillPlaceholders(text, params) {
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

/** @param {string} language @param {string} key @returns {string | undefined} */
function entry(language, key) {
  const texts = textTable[language];
  return Object.hasOwn(texts, key) ? texts[key] : undefined;
}

/**
 * The text of `key` in the current language, else in English, else the key itself; with
 * `params`, its placeholders filled. Never throws.
 * @param {string} key
 * @param {Record<string, unknown>} [params]
 * @returns {string}
 */
export function t(key, params) {
  const text = entry(lang, key) ?? entry(FALLBACK_LANG, key) ?? String(key);
  if (params == null || typeof params !== 'object') return text;
  return fillPlaceholders(text, params);
}

/** The two members that screens loaded on demand take from the main module. */
export const i18n = Object.freeze({ currentLang, t });
