// The editor's overwrite of a 24-megapixel JPEG in Debian's Chromium against the real
// `lumora --headless`: from the click on the overwrite button to "✅ 完了", a few runs. It prints
// its figures and asserts nothing about speed.
//
//   node bench/editor_save_bench.mjs [--runs N]
//
// The program is $LUMORA_BIN, else build/lumora.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { CHROMIUM_ARGS, VIEWPORT, fmt, machineLine, median } from './first_screen.mjs';

const run = promisify(execFile);
const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 3;
const LIMIT_MS = 120_000;

console.log(machineLine());
const lumora = await startLumora({});
let browser = null;
try {
  const dir = path.join(lumora.home, 'Pictures');
  await mkdir(dir, { recursive: true });
  const photo = path.join(dir, 'big.jpg');
  await run('vips', ['gaussnoise', path.join(dir, 'noise.v'), '6000', '4000', '--mean', '128', '--sigma', '30']);
  await run('vips', ['cast', path.join(dir, 'noise.v'), `${photo}[Q=92]`, 'uchar']);
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const page = await browser.newPage({ viewport: VIEWPORT });
  await page.goto(lumora.url);
  await page.waitForFunction(() => document.getElementById('bottomNav') !== null, null, { timeout: LIMIT_MS });
  const main = await page.evaluateHandle(() => import(document.querySelector('script[type=module]').src));
  await page.evaluate(([m, p]) => m.navigate({ type: 'editor', path: p }), [main, photo]);
  await page.waitForFunction(
    ([m]) => (m.actions.editorState.full?.naturalWidth ?? 0) > 0,
    [main],
    { timeout: LIMIT_MS },
  );
  const times = [];
  for (let i = 0; i < runs; i++) {
    const start = Date.now();
    await page.locator('#btnEditorSave').click();
    await page.locator('#btnEditorSave', { hasText: /✅|❌/ }).waitFor({ timeout: LIMIT_MS });
    times.push(Date.now() - start);
    const label = await page.locator('#btnEditorSave').textContent();
    console.log(`run ${i + 1}: ${fmt(times.at(-1))} ms (${label})`);
    await page.locator('#btnEditorSave', { hasText: /^(?!✅|❌)/ }).waitFor({ timeout: LIMIT_MS });
  }
  console.log(`overwrite of a 6000x4000 JPEG, click to done: median ${fmt(median(times))} ms over ${runs} runs`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await lumora.stop();
}
