import { writeFileSync } from 'node:fs';
import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import { CHROMIUM_ARGS, VIEWPORT, firstScreen, firstScreenMonitor, libraryDays } from './first_screen.mjs';
const [photos, w, h, days, warm] = [Number(process.argv[2] ?? 400), Number(process.argv[3] ?? 3000), Number(process.argv[4] ?? 2000), Number(process.argv[5] ?? 20), process.argv[6] === 'warm'];
const lumora = await startLumora({ env: { ...LIBRARY_ENV } });
await makeLibrary(lumora.home, libraryDays(photos, days), { width: w, height: h });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const context = await browser.newContext({ viewport: VIEWPORT });
const page = await context.newPage();
await page.addInitScript(firstScreenMonitor);
await new Promise((r) => setTimeout(r, 3000));
if (warm) {
  const r0 = await firstScreen(page, lumora.url);
  await page.evaluate(async () => {
    const main = await import(document.querySelector('script[type=module]').src);
    await new Promise((resolve) => { main.listen('thumb_backfill_progress', (e) => { const p = e?.payload ?? e; if (p?.phase === 'complete') resolve(); }); main.invoke('resume_timeline_backfill', { size: 180 }); });
  });
  await new Promise((r) => setTimeout(r, 4000));
}
await browser.startTracing(page, { path: '/tmp/trace.json', categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'toplevel'] });
const r = await firstScreen(page, warm ? 'reload' : lumora.url);
await browser.stopTracing();
console.log('first screen', r);
await browser.close();
await lumora.stop();
