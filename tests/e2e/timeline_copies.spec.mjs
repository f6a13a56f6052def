// Copies and look-alikes on the timeline: files of one size written in one second are one cell
// only when their bytes are equal.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, stat, utimes } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';

const run = promisify(execFile);

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 60_000 });

const WHEN = new Date('2026-02-03T12:00:00Z');

test('different bitmaps of one size and second each draw a cell, a copy of one does not', async ({ page, shell, lumora }) => {
  const scans = path.join(lumora.home, 'Pictures', 'scans');
  const copies = path.join(lumora.home, 'Pictures', 'copies');
  await mkdir(scans, { recursive: true });
  await mkdir(copies, { recursive: true });
  // Uncompressed bitmaps: every colour gives a file of the same size.
  const colours = ['red', 'green', 'blue'];
  const files = colours.map((c) => path.join(scans, `${c}.bmp`));
  for (const [i, c] of colours.entries()) await run('convert', ['-size', '320x240', `xc:${c}`, `BMP3:${files[i]}`]);
  const copy = path.join(copies, 'red.bmp');
  await copyFile(files[0], copy);
  for (const file of [...files, copy]) await utimes(file, WHEN, WHEN);
  const sizes = new Set(await Promise.all([...files, copy].map(async (f) => (await stat(f)).size)));
  expect(sizes.size).toBe(1);

  await shell.open();
  const day = page.locator('#timeline-body > .timeline-day-anchor[data-date="2026/02/03"]');
  await expect(day).toHaveCount(1, { timeout: 20_000 });
  await expect(day.locator('.date-group')).toHaveText('2026/02/03 (3 photos)');
  const cells = day.locator('.img-thumb-wrap');
  await expect(cells).toHaveCount(3);
  const drawn = await cells.evaluateAll((list) => list.map((c) => c.getAttribute('data-path')));
  expect(drawn.filter((p) => p.endsWith('/green.bmp') || p.endsWith('/blue.bmp'))).toHaveLength(2);
  expect(drawn.filter((p) => p.endsWith('/red.bmp'))).toHaveLength(1);
});
