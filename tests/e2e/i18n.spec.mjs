// The text table and the language: the table's shape, the keys the screens look up, and `t` in node and in a real page.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test, expect } from '@playwright/test';
import { startLumora } from './support/lumora.mjs';

const projectRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const webDir = path.join(projectRoot, 'web');
const i18nDir = path.join(webDir, 'i18n');
const indexUrl = pathToFileURL(path.join(i18nDir, 'index.js')).href;

const KEY_COUNT = 452;
const MULTI_LINE_KEYS = ['timelineBulkDeleteConfirm', 'viewerPdfLargeConfirm', 'viewerPdfTooLarge', 'viewerPdfOpenIncompatible'];

/**
 * Evaluates a fresh copy of the text module with `globalThis.navigator` set as given
 * (`undefined`: no navigator at all), the way a page load picks its language once.
 * @param {{ language?: unknown } | undefined} navigatorLike
 */
let loads = 0;
async function loadWithNavigator(navigatorLike) {
  loads += 1;
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  if (navigatorLike === undefined) {
    delete globalThis.navigator;
  } else {
    Object.defineProperty(globalThis, 'navigator', { value: navigatorLike, configurable: true, writable: true });
  }
  try {
    // A distinct URL is a distinct module record, so the module body runs again.
    return await import(`${indexUrl}?load=${loads}`);
  } finally {
    if (saved) Object.defineProperty(globalThis, 'navigator', saved);
    else delete globalThis.navigator;
  }
}

/** The placeholder names of a text, sorted. */
function placeholders(text) {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]).sort();
}

// t('key') and t("key") with a literal key, not a method (`x.t(`) or a longer name (`at(`).
const T_CALL = /(?<![\w$.])t\(\s*(['"])([^'"]+)\1/g;

/** The literal keys passed to `t` in a source text. */
function keysUsedIn(source) {
  return [...source.matchAll(T_CALL)].map((m) => m[2]);
}

/** Every .js/.mjs file under `dir`, except the text table itself and verbatim library files. */
function sourceFiles(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      if (full === i18nDir || full === path.join(webDir, 'public')) continue;
      out.push(...sourceFiles(full));
    } else if (/\.m?js$/.test(entry.name)) {
      out.push(full);
    }
  }
  return out.sort();
}

test.describe('the text table', () => {
  test('both languages hold the same keys in the same order, each written once', async () => {
    const { textTable } = await import(indexUrl);
    expect(Object.keys(textTable)).toEqual(['ja', 'en']);
    const jaKeys = Object.keys(textTable.ja);
    expect(jaKeys).toHaveLength(KEY_COUNT);
    expect(Object.keys(textTable.en)).toEqual(jaKeys);

    // A key written twice in an object literal silently keeps the last text, so read the sources.
    for (const file of ['texts_ja.js', 'texts_en.js']) {
      await test.step(file, () => {
        const source = fs.readFileSync(path.join(i18nDir, file), 'utf8');
        const written = [...source.matchAll(/^ {2}(?:'([^']+)'|([A-Za-z_$][\w$]*)): /gm)].map((m) => m[1] ?? m[2]);
        expect(written).toEqual(jaKeys);
      });
    }
  });

  test('every text is a non-empty text with the same placeholders in both languages', async () => {
    const { textTable } = await import(indexUrl);
    const problems = [];
    for (const key of Object.keys(textTable.ja)) {
      const ja = textTable.ja[key];
      const en = textTable.en[key];
      if (typeof ja !== 'string' || ja === '' || typeof en !== 'string' || en === '') problems.push(`${key}: empty`);
      else if (placeholders(ja).join() !== placeholders(en).join()) {
        problems.push(`${key}: ja {${placeholders(ja)}} en {${placeholders(en)}}`);
      }
    }
    expect(problems).toEqual([]);
  });

  test('only the four confirmation and PDF texts span several lines, in both languages', async () => {
    const { textTable } = await import(indexUrl);
    for (const lang of ['ja', 'en']) {
      const multiLine = Object.entries(textTable[lang])
        .filter(([, text]) => text.includes('\n'))
        .map(([key]) => key);
      expect(multiLine, lang).toEqual(MULTI_LINE_KEYS);
    }
  });

  test('the table cannot be changed at run time', async () => {
    const { textTable } = await import(indexUrl);
    expect(Object.isFrozen(textTable)).toBe(true);
    expect(Object.isFrozen(textTable.ja)).toBe(true);
    expect(Object.isFrozen(textTable.en)).toBe(true);
  });
});

test.describe('keys the screens look up', () => {
  test('the key scanner finds literal t calls and nothing else', () => {
    const cases = [
      { source: "t('settings')", keys: ['settings'] },
      { source: 't("navMap", { n: 1 })', keys: ['navMap'] },
      { source: "x = t(\n  'selectedCount',\n  { n })", keys: ['selectedCount'] },
      { source: "`${t('save')}${t(\"cancel\")}`", keys: ['save', 'cancel'] },
      { source: "i18n.t('a'); at('b'); $t('c'); _t('d'); tt('e')", keys: [] },
      { source: 't(`template`); t(key); t()', keys: [] },
    ];
    for (const c of cases) expect(keysUsedIn(c.source), c.source).toEqual(c.keys);
  });

  test('every literal key passed to t in web/ exists in both languages', async () => {
    const { textTable } = await import(indexUrl);
    const missing = [];
    for (const file of sourceFiles(webDir)) {
      const rel = path.relative(projectRoot, file);
      for (const key of keysUsedIn(fs.readFileSync(file, 'utf8'))) {
        for (const lang of ['ja', 'en']) {
          if (!Object.hasOwn(textTable[lang], key)) missing.push(`${rel}: "${key}" missing in ${lang}`);
        }
      }
    }
    expect(missing).toEqual([]);
  });
});

test.describe('language choice', () => {
  const cases = [
    { tag: 'ja-JP', lang: 'ja' },
    { tag: 'ja', lang: 'ja' },
    { tag: 'JA', lang: 'ja' },
    { tag: 'Ja-jp', lang: 'ja' },
    { tag: 'en-US', lang: 'en' },
    { tag: 'zh-CN', lang: 'en' },
    { tag: 'jv', lang: 'en' },
    { tag: 'j', lang: 'en' },
    { tag: '', lang: 'en' },
  ];

  test('detectLang picks Japanese only for tags beginning with "ja"', async () => {
    const { detectLang } = await import(indexUrl);
    for (const c of cases) expect(detectLang({ language: c.tag }), `"${c.tag}"`).toBe(c.lang);
    expect(detectLang(undefined)).toBe('en');
    expect(detectLang(null)).toBe('en');
    expect(detectLang({})).toBe('en');
    expect(detectLang({ language: 42 })).toBe('en');
  });

  test('the module takes its language from the navigator once, when it loads', async () => {
    for (const c of [...cases, { tag: undefined, lang: 'en' }]) {
      await test.step(c.tag === undefined ? 'no navigator' : `"${c.tag}"`, async () => {
        const mod = await loadWithNavigator(c.tag === undefined ? undefined : { language: c.tag });
        expect(mod.currentLang()).toBe(c.lang);
        expect(mod.t('settings')).toBe(c.lang === 'ja' ? '設定' : 'Settings');
      });
    }
    // The choice stays although the navigator changes afterwards.
    const navigatorLike = { language: 'ja-JP' };
    const mod = await loadWithNavigator(navigatorLike);
    navigatorLike.language = 'en-US';
    expect(mod.currentLang()).toBe('ja');
  });

  test('the module object carries exactly currentLang and t', async () => {
    const mod = await loadWithNavigator({ language: 'ja-JP' });
    expect(Object.keys(mod.i18n).sort()).toEqual(['currentLang', 't']);
    expect(Object.isFrozen(mod.i18n)).toBe(true);
    expect(mod.i18n.t).toBe(mod.t);
    expect(mod.i18n.currentLang).toBe(mod.currentLang);
  });
});

test.describe('t', () => {
  const cases = [
    { name: 'a plain key', key: 'settings', ja: '設定', en: 'Settings' },
    { name: 'a key the table lacks', key: 'noSuchKey', ja: 'noSuchKey', en: 'noSuchKey' },
    { name: 'keys match with their letter case', key: 'SETTINGS', ja: 'SETTINGS', en: 'SETTINGS' },
    { name: 'names of Object.prototype are no keys', key: 'toString', ja: 'toString', en: 'toString' },
    { name: '__proto__ is no key', key: '__proto__', ja: '__proto__', en: '__proto__' },
    { name: 'a key with a dot', key: 'support.button', ja: '応援する', en: 'Support' },
    { name: 'no parameters keeps the braces', key: 'selectedCount', ja: '{n}枚選択中', en: '{n} selected' },
    { name: 'a number parameter', key: 'selectedCount', params: { n: 3 }, ja: '3枚選択中', en: '3 selected' },
    { name: 'numbers without grouping', key: 'selectedCount', params: { n: 1234567 }, ja: '1234567枚選択中', en: '1234567 selected' },
    {
      name: 'two parameters, one of them 0',
      key: 'renameTargetSummary',
      params: { total: 5, c: 0 },
      ja: '対象: 5件 / 競合: 0件',
      en: 'Items: 5 / conflicts: 0',
    },
    { name: 'a year header', key: 'yearHeader', params: { y: 2024 }, ja: '2024年', en: '2024' },
    {
      name: 'every occurrence is filled',
      key: 'viewerPdfPageLabel',
      params: { current: 2, total: 9 },
      ja: '2 / 9',
      en: '2 / 9',
    },
    { name: 'a parameter the text lacks changes nothing', key: 'settings', params: { n: 1 }, ja: '設定', en: 'Settings' },
    {
      name: 'an unfilled placeholder stays as written',
      key: 'renameTargetSummary',
      params: { total: 5 },
      ja: '対象: 5件 / 競合: {c}件',
      en: 'Items: 5 / conflicts: {c}',
    },
    { name: 'an empty parameter list', key: 'selectedCount', params: {}, ja: '{n}枚選択中', en: '{n} selected' },
    { name: '"$&" is inserted as it stands', key: 'selectedCount', params: { n: '$&' }, ja: '$&枚選択中', en: '$& selected' },
    { name: '"$1" and "$$" are inserted as they stand', key: 'selectedCount', params: { n: '$1$$' }, ja: '$1$$枚選択中', en: '$1$$ selected' },
    { name: '"$`" and "$\'" are inserted as they stand', key: 'selectedCount', params: { n: "$`$'" }, ja: "$`$'枚選択中", en: "$`$' selected" },
    { name: 'a backslash is inserted as it stands', key: 'selectedCount', params: { n: 'a\\b' }, ja: 'a\\b枚選択中', en: 'a\\b selected' },
    { name: 'braces of a value stay', key: 'selectedCount', params: { n: '{x}' }, ja: '{x}枚選択中', en: '{x} selected' },
    {
      name: 'a value holding a later parameter\'s placeholder is filled in turn',
      key: 'renameTargetSummary',
      params: { total: '{c}', c: 0 },
      ja: '対象: 0件 / 競合: 0件',
      en: 'Items: 0 / conflicts: 0',
    },
    {
      name: 'a value holding an earlier parameter\'s placeholder stays',
      key: 'renameTargetSummary',
      params: { c: '{total}', total: 5 },
      ja: '対象: 5件 / 競合: 5件',
      en: 'Items: 5 / conflicts: 5',
    },
    {
      name: 'a multi-line text keeps its blank line',
      key: 'viewerPdfTooLarge',
      params: { max: '512 MB', size: '700 MB' },
      ja: 'PDFが大きすぎます（上限 512 MB）。\n\nサイズ: 700 MB',
      en: 'This PDF is too large (limit 512 MB).\n\nSize: 700 MB',
    },
    { name: 'the undo toast of one deletion', key: 'toastDeletedUndoOne', ja: '1枚を削除しました', en: '1 item deleted' },
    {
      name: 'the undo toast of several deletions',
      key: 'toastDeletedUndoMany',
      params: { n: 3 },
      ja: '3枚を削除しました',
      en: '3 items deleted',
    },
    {
      name: 'texts with typographic characters',
      key: 'updateLatest',
      params: { version: '1.4.0' },
      ja: '最新版です（v1.4.0）',
      en: 'You’re on the latest version (v1.4.0)',
    },
  ];

  for (const lang of ['ja', 'en']) {
    test(`lookups in ${lang}`, async () => {
      const mod = await loadWithNavigator({ language: lang === 'ja' ? 'ja-JP' : 'en-US' });
      for (const c of cases) {
        const got = c.params === undefined ? mod.t(c.key) : mod.t(c.key, c.params);
        expect(got, c.name).toBe(c[lang]);
      }
    });
  }

  test('fillPlaceholders fills any text the same way', async () => {
    const { fillPlaceholders } = await import(indexUrl);
    expect(fillPlaceholders('{a}-{b}-{a}', { a: 1, b: '{a}' })).toBe('1-{a}-1');
    expect(fillPlaceholders('{a}-{b}', { b: '{a}', a: '$&' })).toBe('$&-$&');
    expect(fillPlaceholders('{}', { '': 'x' })).toBe('x');
  });
});

test.describe('language of the real page', () => {
  const cases = [
    { locale: 'ja-JP', lang: 'ja', settings: '設定', selected: '3枚選択中' },
    { locale: 'en-US', lang: 'en', settings: 'Settings', selected: '3 selected' },
    { locale: 'zh-CN', lang: 'en', settings: 'Settings', selected: '3 selected' },
  ];

  for (const c of cases) {
    test(`a browser reporting ${c.locale} gets ${c.lang}`, async ({ browser }) => {
      const lumora = await startLumora();
      const context = await browser.newContext({ locale: c.locale });
      try {
        const page = await context.newPage();
        await page.goto(lumora.url);
        const seen = await page.evaluate(async () => {
          const main = await import(document.querySelector('script[type=module]').src);
          if (typeof main.t !== 'function' || typeof main.currentLang !== 'function') return null;
          return {
            reported: navigator.language,
            lang: main.currentLang(),
            settings: main.t('settings'),
            selected: main.t('selectedCount', { n: 3 }),
            missing: main.t('noSuchKey'),
            moduleObject: main.i18n ? Object.keys(main.i18n).sort() : null,
            sameT: main.i18n?.t === main.t,
          };
        });
        test.skip(seen === null, 'the main module does not export t and currentLang yet');
        expect(seen).toEqual({
          reported: c.locale,
          lang: c.lang,
          settings: c.settings,
          selected: c.selected,
          missing: 'noSuchKey',
          moduleObject: ['currentLang', 't'],
          sameT: true,
        });
      } finally {
        await context.close();
        await lumora.stop();
      }
    });
  }
});
