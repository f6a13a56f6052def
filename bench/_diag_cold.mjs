import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import { CHROMIUM_ARGS, VIEWPORT, firstScreen, firstScreenMonitor, libraryDays } from './first_screen.mjs';

const photos = Number(process.argv[2] ?? 400);
const w = Number(process.argv[3] ?? 3000), h = Number(process.argv[4] ?? 2000);
const days = Number(process.argv[5] ?? 20);
const lumora = await startLumora({ env: { ...LIBRARY_ENV } });
await makeLibrary(lumora.home, libraryDays(photos, days), { width: w, height: h });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const context = await browser.newContext({ viewport: VIEWPORT });
const page = await context.newPage();
await page.addInitScript(firstScreenMonitor);
await new Promise((r) => setTimeout(r, 3000));
let t0 = 0;
const log = [];
const sent = new Map();
page.on('websocket', (ws) => {
  ws.on('framesent', (f) => {
    const t = Date.now() - t0;
    if (typeof f.payload !== 'string') { log.push([t, 'send-bin', f.payload.length]); return; }
    try { const m = JSON.parse(f.payload); if (m.cmd) { sent.set(m.id, [t, m.cmd]); log.push([t, 'send', m.id, m.cmd, JSON.stringify(m.args).slice(0, 80)]); } else log.push([t, 'send', f.payload.slice(0, 100)]); } catch { log.push([t, 'send?', f.payload.slice(0, 60)]); }
  });
  ws.on('framereceived', (f) => {
    const t = Date.now() - t0;
    if (typeof f.payload !== 'string') { log.push([t, 'recv-bin', f.payload.length]); return; }
    const m = /^\{"id":(\d+)/.exec(f.payload);
    if (m) { const s = sent.get(Number(m[1])); log.push([t, 'ans', Number(m[1]), s ? s[1] : '?', s ? t - s[0] : '', f.payload.length]); }
    else log.push([t, 'evt', f.payload.slice(0, 120)]);
  });
});
t0 = Date.now();
const r = await firstScreen(page, lumora.url);
console.log('first screen', r);
await new Promise((res) => setTimeout(res, 300));
for (const l of log) if (l[0] < r.ms + 300) console.log(l.join('\t'));
await browser.close();
await lumora.stop();
