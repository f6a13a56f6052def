import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import { CHROMIUM_ARGS, VIEWPORT, libraryDays } from './first_screen.mjs';
const lumora = await startLumora({ env: { ...LIBRARY_ENV } });
await makeLibrary(lumora.home, libraryDays(400, 20), { width: 3000, height: 2000 });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const page = await (await browser.newContext({ viewport: VIEWPORT })).newPage();
await page.goto(lumora.url);
await new Promise((r) => setTimeout(r, 8000));
const r = await page.evaluate(async () => {
  const main = await import(document.querySelector('script[type=module]').src);
  const out = {};
  for (const [cmd, args] of [['get_date_groups', { query: { thumbSize: 180 } }], ['set_thumbnail_generation_mode', { mode: 'idle' }], ['lumora_debug_flags', {}], ['get_all_images', {}]]) {
    const ms = [];
    for (let i = 0; i < 10; i++) { const t = performance.now(); await main.invoke(cmd, args); ms.push(Math.round(performance.now() - t)); await new Promise((r) => setTimeout(r, 30)); }
    out[cmd] = ms.join(' ');
  }
  const seq = [];
  for (let i = 0; i < 6; i++) {
    let t = performance.now(); const a = main.invoke('set_thumbnail_generation_mode', { mode: 'paused' }); const b = main.invoke('get_date_groups', { query: { thumbSize: 180 } });
    await a; const ta = performance.now() - t; await b; const tb = performance.now() - t;
    t = performance.now(); await main.invoke('set_thumbnail_generation_mode', { mode: 'idle' }); const tc = performance.now() - t;
    seq.push([ta, tb, tc].map(Math.round).join('/'));
    await new Promise((r) => setTimeout(r, 200));
  }
  out.seq = seq.join(' ');
  return out;
});
console.log(r);
await browser.close();
await lumora.stop();
