// The page tells the program once that the files handed over at start are dealt with (the
// event "open-files-shown"): when the viewer has drawn the first of them, or at once when no
// viewer opens. The window draws the start-up photo itself until then.
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { test as base, expect } from './support/fixtures.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);

const test = base.extend({
  photos: [
    async ({}, use) => {
      const dir = await mkdtemp(path.join(os.tmpdir(), 'lumora-shown-'));
      const photo = path.join(dir, 'harbour.jpg');
      await run('convert', ['-seed', '3', '-size', '640x480', 'plasma:', '-quality', '80', photo]);
      const broken = path.join(dir, 'broken.jpg');
      await writeFile(broken, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 1, 2, 3]));
      try {
        await use({ dir, photo, broken });
      } finally {
        await rm(dir, { recursive: true, force: true });
      }
    },
    { scope: 'test' },
  ],
});

const shownEmits = (shell) => shell.emits.filter((e) => e.emit === 'open-files-shown');

test('it is sent once the viewer has drawn the photo, and once only', async ({ page, shell, photos }) => {
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  let drawnAt = 0;
  await page.exposeFunction('__noteDrawn', () => {
    drawnAt = shell.emits.length + 1;
  });
  await page.evaluate(() => window.addEventListener('viewer-item-shown', () => window.__noteDrawn(), { once: true }));
  await shell.deliver('open-files', [photos.photo]);
  await viewer.expectFull(photos.photo);
  await expect.poll(() => shownEmits(shell).length).toBe(1);
  // Not before the photo was drawn.
  expect(drawnAt).toBeGreaterThan(0);
  expect(shell.emits.findIndex((e) => e.emit === 'open-files-shown') + 1).toBeGreaterThanOrEqual(drawnAt);

  // A second hand-over (a second start of the program) sends nothing more.
  await shell.deliver('open-files', [photos.photo]);
  await page.waitForTimeout(400);
  expect(shownEmits(shell)).toHaveLength(1);
});

test('a photo the viewer cannot draw still ends the wait', async ({ page, shell, photos }) => {
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await shell.deliver('open-files', [photos.broken]);
  await expect(viewer.overlay).toBeVisible();
  await expect.poll(() => shownEmits(shell).length).toBe(1);
});

test('no viewer opens for files of no kind of the library', async ({ page, shell, photos }) => {
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await shell.deliver('open-files', [path.join(photos.dir, 'notes.txt')]);
  await expect.poll(() => shownEmits(shell).length).toBe(1);
  await expect(viewer.overlay).toHaveCount(0);
});

test('no viewer opens on the convert tab, which takes the files', async ({ page, shell, photos }) => {
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await page.locator('#bottomNav .navItem[data-tab=convert]').click();
  await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'convert');
  await shell.deliver('open-files', [photos.photo]);
  await expect.poll(() => shownEmits(shell).length).toBe(1);
  await expect(viewer.overlay).toHaveCount(0);
});
