// The screens' preferences in the page: what a stored text loads as, what a change stores,
// and how subscribers are told.
import { test, expect } from './support/fixtures.mjs';

const KEY = 'lumora_viewer_prefs_v1';
const DEFAULTS = {
  slideshowInterval: 4,
  thumbnailSize: 180,
  gridColumns: 0,
  confirmDelete: true,
  timezone: 'local',
  loopSlideshow: true,
  transitionEffect: 'ken_burns',
};
const FIELD_ORDER = Object.keys(DEFAULTS);

// [name, stored text (null = key absent), expected object]
const LOAD_CASES = [
  ['absent key keeps the defaults', null, DEFAULTS],
  ['empty text keeps the defaults', '', DEFAULTS],
  ['invalid JSON keeps the defaults', '{"thumbnailSize":240', DEFAULTS],
  ['a JSON array keeps the defaults', '[240, 3]', DEFAULTS],
  ['JSON null keeps the defaults', 'null', DEFAULTS],
  ['a JSON text keeps the defaults', '"thumbnailSize"', DEFAULTS],
  [
    'every field of the right type is taken',
    JSON.stringify({
      slideshowInterval: 8,
      thumbnailSize: 240,
      gridColumns: 4,
      confirmDelete: false,
      timezone: 'utc',
      loopSlideshow: false,
      transitionEffect: 'zoom_out',
    }),
    {
      slideshowInterval: 8,
      thumbnailSize: 240,
      gridColumns: 4,
      confirmDelete: false,
      timezone: 'utc',
      loopSlideshow: false,
      transitionEffect: 'zoom_out',
    },
  ],
  ['timezone "UTC" in upper case keeps "local"', JSON.stringify({ timezone: 'UTC' }), DEFAULTS],
  ['a thumbnail size given as text keeps 180', JSON.stringify({ thumbnailSize: '240' }), DEFAULTS],
  [
    'a missing gridColumns keeps 0 and the other fields are taken',
    JSON.stringify({ thumbnailSize: 120, confirmDelete: false, slideshowInterval: 2 }),
    { ...DEFAULTS, thumbnailSize: 120, confirmDelete: false, slideshowInterval: 2 },
  ],
  [
    'wrong types keep their defaults, the right ones beside them are taken',
    JSON.stringify({
      slideshowInterval: null,
      thumbnailSize: 120,
      gridColumns: '3',
      confirmDelete: 'false',
      timezone: 7,
      loopSlideshow: 0,
      transitionEffect: 5,
    }),
    { ...DEFAULTS, thumbnailSize: 120 },
  ],
  [
    'numbers are not range checked; any text is a transition',
    JSON.stringify({ thumbnailSize: -5, gridColumns: 99, slideshowInterval: 0.5, transitionEffect: 'spin' }),
    { ...DEFAULTS, thumbnailSize: -5, gridColumns: 99, slideshowInterval: 0.5, transitionEffect: 'spin' },
  ],
  ['unknown fields are not taken in', JSON.stringify({ theme: 'dark', thumbnailSize: 240 }), { ...DEFAULTS, thumbnailSize: 240 }],
];

test.describe('stored preferences load as', () => {
  for (const [name, stored, expected] of LOAD_CASES) {
    test(name, async ({ page, shell }) => {
      shell.quietLibrary();
      await page.addInitScript(
        ([key, text]) => {
          if (text === null) window.localStorage.removeItem(key);
          else window.localStorage.setItem(key, text);
        },
        [KEY, stored],
      );
      await shell.open();
      const prefs = await shell.withMain(([main]) => ({ ...main.library.viewerSettings }));
      expect(prefs).toEqual(expected);
      expect(Object.keys(prefs)).toEqual(FIELD_ORDER);
    });
  }
});

test('a change stores all seven fields in their order and keeps the rest in memory', async ({ page, shell }) => {
  shell.quietLibrary();
  // Seeded once: the reload below must read what the page stored, not the seed again.
  await page.addInitScript((key) => {
    if (window.sessionStorage.getItem('seeded') === '1') return;
    window.sessionStorage.setItem('seeded', '1');
    window.localStorage.setItem(key, JSON.stringify({ gridColumns: 3 }));
  }, KEY);
  await shell.open();
  const result = await shell.withMain(
    ([main, key]) => {
      main.library.updateViewerSettings({ thumbnailSize: 240 });
      const afterOne = window.localStorage.getItem(key);
      // No check on update: what is handed in is what the readers get.
      main.library.updateViewerSettings({ timezone: 'UTC', confirmDelete: false });
      return { afterOne, afterTwo: window.localStorage.getItem(key), inMemory: { ...main.library.viewerSettings } };
    },
    KEY,
  );
  expect(result.afterOne).toBe(
    '{"slideshowInterval":4,"thumbnailSize":240,"gridColumns":3,"confirmDelete":true,"timezone":"local","loopSlideshow":true,"transitionEffect":"ken_burns"}',
  );
  expect(JSON.parse(result.afterTwo)).toEqual({ ...DEFAULTS, thumbnailSize: 240, gridColumns: 3, timezone: 'UTC', confirmDelete: false });
  expect(result.inMemory.timezone).toBe('UTC');

  // The stored text is read back on the next load (and "UTC" is refused there).
  await page.reload();
  await expect(page.locator('html')).toHaveAttribute('data-app', 'ready');
  const reloaded = await shell.withMain(([main]) => ({ ...main.library.viewerSettings }));
  expect(reloaded).toEqual({ ...DEFAULTS, thumbnailSize: 240, gridColumns: 3, confirmDelete: false });
});

test('subscribers are told in order; a throwing one does not stop the rest; unsubscribe works', async ({ shell }) => {
  shell.quietLibrary();
  await shell.open();
  const calls = await shell.withMain(([main]) => {
    const lib = main.library;
    const heard = [];
    const a = () => heard.push('a');
    const b = () => {
      heard.push('b');
      throw new Error('subscriber b fails');
    };
    const c = () => heard.push('c');
    const offA = lib.subscribeViewerSettings(a);
    const offB = lib.subscribeViewerSettings(b);
    const offC = lib.subscribeViewerSettings(c);
    // The same function twice is one subscriber.
    const offA2 = lib.subscribeViewerSettings(a);
    lib.updateViewerSettings({ slideshowInterval: 5 });
    heard.push('|');
    offA();
    lib.updateViewerSettings({ slideshowInterval: 3 });
    offA2();
    offB();
    offC();
    heard.push('|');
    lib.updateViewerSettings({ slideshowInterval: 2 });
    return heard;
  });
  expect(calls).toEqual(['a', 'b', 'c', '|', 'b', 'c', '|']);
});
