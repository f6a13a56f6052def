// The page's debug switch: browser storage first, then the native flags.
import { test, expect } from '@playwright/test';
import { startLumora } from './support/lumora.mjs';
import { AppPage } from './support/app_page.mjs';

/** Opens Lumora with the given storage keys set before the page's scripts run. */
async function openWith(page, lumora, storage) {
  await page.addInitScript((entries) => {
    for (const [k, v] of entries) window.localStorage.setItem(k, v);
  }, Object.entries(storage));
  const app = new AppPage(page, lumora);
  await app.open();
  await app.expectReady();
  return page.evaluate(async () => {
    const main = await import(document.querySelector('script[type=module]').src);
    const logged = [];
    const original = console.log;
    console.log = (...args) => logged.push(args.map(String).join(' '));
    main.debugLog('probe', 'value', 7);
    console.log = original;
    return { on: main.isDebugOn(), logged };
  });
}

const cases = [
  { name: 'nothing set: off', env: {}, storage: {}, on: false },
  { name: 'lumora_debug in storage: on', env: {}, storage: { lumora_debug: '1' }, on: true },
  { name: 'lumora_video_diag in storage also turns debug on', env: {}, storage: { lumora_video_diag: '1' }, on: true },
  { name: 'a storage value other than "1" is off', env: {}, storage: { lumora_debug: 'true' }, on: false },
  { name: 'LUMORA_DEBUG on the native side: on', env: { LUMORA_DEBUG: '1' }, storage: {}, on: true },
  { name: 'LUMORA_VIDEO_DIAG alone leaves the page quiet', env: { LUMORA_VIDEO_DIAG: '1' }, storage: {}, on: false },
];

for (const c of cases) {
  test(c.name, async ({ page }) => {
    const lumora = await startLumora({ env: c.env });
    try {
      const result = await openWith(page, lumora, c.storage);
      expect(result.on).toBe(c.on);
      expect(result.logged).toEqual(c.on ? ['[probe] value 7'] : []);
    } finally {
      await lumora.stop();
    }
  });
}
