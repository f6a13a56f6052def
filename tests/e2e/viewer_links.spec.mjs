// The viewer on a library reached through a linked folder, and on paths written with "./" and
// "//", against the real program: the timeline shows the linked photos' thumbnails, and every
// way of naming a photo opens it in the viewer at full resolution (a HEIC through the native
// 1920 rendering, whose key names the file behind the link), fast-sort mode paints its preview,
// and the detail panel answers for the file.
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { test as base, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { linkedWays } from './support/path_ways.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);

/**
 * A folder outside the program's home with a JPEG and a HEIC, and a link to it that the program
 * scans as a folder of its own (LUMORA_EXTRA_SCAN names the link, never the folder).
 */
const test = base.extend({
  shots: [
    async ({}, use) => {
      const root = await mkdtemp(path.join(os.tmpdir(), 'lumora-links-'));
      const dir = path.join(root, 'real', 'shots');
      await mkdir(dir, { recursive: true });
      const jpeg = path.join(dir, 'harbour.jpg');
      // Noise, so that the HEIC is no tiny file the thumbnail pipeline takes for a broken one.
      await run('convert', ['-seed', '7', '-size', '320x240', 'plasma:', '-quality', '80', jpeg]);
      await run('vips', ['copy', jpeg, path.join(dir, 'harbour.heic')]);
      const linked = path.join(root, 'linked');
      await symlink(dir, linked);
      try {
        await use({ dir, linked });
      } finally {
        await rm(root, { recursive: true, force: true });
      }
    },
    { scope: 'test' },
  ],
  lumoraOptions: async ({ shots }, use) => {
    await use({ env: { ...LIBRARY_ENV, LUMORA_EXTRA_SCAN: shots.linked } });
  },
});
test.describe.configure({ timeout: 180_000 });

/** The page's console errors and warnings of the viewer and the thumbnails. */
function recordViewerComplaints(page) {
  const lines = [];
  page.on('console', (m) => {
    if ((m.type() === 'error' || m.type() === 'warning') && /viewer|requestKey|thumb/i.test(m.text())) lines.push(m.text());
  });
  return lines;
}

/** Opens the detail panel of the photo on show and gives its rows as [label, value] texts. */
async function detailRows(page) {
  const sheet = page.locator('#bottom-sheet-overlay');
  await page.locator('#btnMenu').click();
  await sheet.locator('#si-detail').click();
  await expect(sheet.locator('.detail-table')).toBeVisible();
  const rows = await sheet.locator('tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  await page.keyboard.press('Escape');
  await expect(sheet).toHaveCount(0);
  return rows;
}

test('a library through a linked folder: its thumbnails show and a click opens the photo at full size', async ({
  page,
  shell,
  shots,
}) => {
  const complaints = recordViewerComplaints(page);
  shell.answer('start_file_watcher', () => ({ ok: null }));
  await shell.open();
  const listed = [path.join(shots.linked, 'harbour.heic'), path.join(shots.linked, 'harbour.jpg')];
  await expect
    .poll(() => shell.withMain(([main]) => main.mainExports.allImages.map((e) => e.path).sort()), { timeout: 30_000 })
    .toEqual(listed);
  const cells = page.locator('#timeline-body .img-thumb-wrap');
  await expect(cells).toHaveCount(2, { timeout: 20_000 });
  // Both cells show their thumbnail: the HEIC's comes from the native side under its real path's key.
  for (const file of listed) {
    const img = page.locator(`#timeline-body .img-thumb-wrap[data-path="${file}"] img`);
    await expect.poll(() => img.evaluate((el) => el.complete && el.naturalWidth > 0), { timeout: 20_000 }).toBe(true);
  }
  const viewer = new ViewerPage(page, shell);
  await page.locator(`#timeline-body .img-thumb-wrap[data-path="${listed[1]}"]`).click();
  await expect(viewer.overlay).toBeVisible();
  await viewer.expectFull(listed[1]);
  expect(complaints).toEqual([]);
});

test('every way of naming a linked photo opens it from the open-files event, in both modes, with its details', async ({
  page,
  shell,
  shots,
}) => {
  const complaints = recordViewerComplaints(page);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  for (const name of ['harbour.jpg', 'harbour.heic']) {
    // The details of the file under its plain name: every other way must be given the same.
    const plain = path.join(shots.dir, name);
    await viewer.open([plain]);
    const plainRows = await detailRows(page);
    expect(plainRows.slice(0, 2)).toEqual([
      ['Path', plain],
      ['File name', name],
    ]);
    for (const way of linkedWays(shots.dir, shots.linked, name)) {
      await test.step(way, async () => {
        // As a second start of the program hands its files over.
        await shell.deliver('open-files', [way]);
        await expect(viewer.overlay).toBeVisible();
        await expect.poll(() => viewer.screen().then((s) => s.path)).toBe(way);
        if (name.endsWith('.jpg')) {
          await viewer.expectFull(way);
        } else {
          const shown = () => viewer.img.evaluate((el) => [el.dataset.viewerStage, el.style.opacity, el.naturalWidth > 0]);
          await expect.poll(shown).toEqual(['full', '1', true]);
          const call = shell.callsOf('get_thumbnail_binary').findLast((c) => c.args.path === way);
          expect(call.args.size).toBe(1920);
        }
        expect(await detailRows(page)).toEqual([['Path', way], ...plainRows.slice(1)]);
        await viewer.toasts.evaluateAll((els) => els.forEach((el) => el.remove()));

        // Fast-sort mode paints the photo's preview on the canvas.
        await viewer.open([way], { fastDeleteMode: true });
        await expect.poll(() => viewer.img.evaluate((el) => el.dataset.viewerStage)).toBe('preview');
        await expect(viewer.overlay).toHaveClass(/viewer-fast-canvas-painted/);
        await page.locator('#btnBack').click();
        await expect(viewer.overlay).toHaveCount(0);
        expect(await viewer.toasts.allTextContents()).toEqual([]);
      });
    }
  }
  expect(complaints).toEqual([]);
});
