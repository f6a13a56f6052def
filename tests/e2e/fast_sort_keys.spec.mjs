// The viewer's fast-sort mode on generated photos: one load per animation frame, its key
// table, and Escape back to the normal viewer at full resolution.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { ViewerPage, makeClip, makePhotos } from './viewer_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

/** The paths the viewer loaded, in order: every load sends one probe for its item. */
const loadedPaths = (shell) => shell.callsOf('video_diag_probe_path').map((c) => c.args.path);

async function openFastSort(page, shell, lumora, count) {
  const photos = await makePhotos(lumora.home, count);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(photos, { index: 0, fastDeleteMode: true });
  await expect(viewer.overlay).toHaveClass(/viewer-fast-canvas-painted/);
  return { photos, viewer };
}

test('requests within one frame make one load, of the last index', async ({ page, shell, lumora }) => {
  const { photos, viewer } = await openFastSort(page, shell, lumora, 8);
  await expect(viewer.hint).toBeVisible();
  const canvas = await page.locator('#viewer-fast-canvas').evaluate((c) => ({ w: c.width, h: c.height, shown: c.style.display }));
  expect(canvas.w).toBeGreaterThan(0);
  expect(canvas.h).toBeGreaterThan(0);
  expect(canvas.shown).toBe('block');
  const before = loadedPaths(shell).length;
  await shell.withMain(([main]) => {
    for (let i = 1; i <= 5; i++) main.library.queueViewerLoadImage(i);
  });
  await expect.poll(() => viewer.index()).toBe(5);
  await expect(viewer.counter).toHaveText('6 / 8');
  await expect.poll(() => loadedPaths(shell).slice(before)).toEqual([photos[5]]);
  await expect(page.locator('#viewer-img')).toHaveAttribute('data-viewer-stage', 'preview');
});

test('holding ArrowRight loads at most once per frame and ends on the latest item', async ({ page, shell, lumora }) => {
  const { photos, viewer } = await openFastSort(page, shell, lumora, 12);
  const before = loadedPaths(shell).length;
  await page.evaluate(() => {
    window.__frames = 0;
    const tick = () => {
      window.__frames += 1;
      window.__frameLoop = requestAnimationFrame(tick);
    };
    window.__frameLoop = requestAnimationFrame(tick);
  });
  await page.keyboard.down('ArrowRight');
  for (let i = 0; i < 8; i++) {
    await page.waitForTimeout(45);
    await page.keyboard.down('ArrowRight');
  }
  await page.keyboard.up('ArrowRight');
  // The last request may still wait for its frame: two frames later the position has settled.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const wanted = await viewer.index();
  const frames = await page.evaluate(() => {
    cancelAnimationFrame(window.__frameLoop);
    return window.__frames;
  });
  const loads = loadedPaths(shell).slice(before);
  expect(wanted).toBeGreaterThan(1);
  expect(loads.length).toBeLessThanOrEqual(frames);
  expect(loads.at(-1)).toBe(photos[wanted]);
  await expect(viewer.counter).toHaveText(`${wanted + 1} / 12`);
});

test('the fast-sort key table: listed keys act, every other key is swallowed', async ({ page, shell, lumora }) => {
  const { viewer } = await openFastSort(page, shell, lumora, 4);
  await viewer.recordKeys();
  const cases = [
    { key: 'k', from: 1, to: 1 },
    { key: 'K', from: 1, to: 1 },
    { key: 'x', from: 1, to: 1 },
    { key: 'Tab', from: 1, to: 1 },
    { key: 'Enter', from: 1, to: 1 },
    { key: 'ArrowRight', from: 1, to: 2 },
    { key: 'ArrowDown', from: 1, to: 2 },
    { key: 'ArrowLeft', from: 1, to: 0 },
    { key: 'ArrowUp', from: 1, to: 0 },
    { key: 'ArrowRight', from: 3, to: 3 },
    { key: 'ArrowLeft', from: 0, to: 0 },
    { key: 'z', from: 2, to: 2 },
  ];
  for (const c of cases) {
    await test.step(`${c.key} on item ${c.from}`, async () => {
      await shell.withMain(([main, i]) => main.library.queueViewerLoadImage(i), c.from);
      await expect.poll(() => viewer.index()).toBe(c.from);
      await viewer.press(c.key);
      expect(await viewer.lastKey()).toMatchObject({ prevented: true });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(await viewer.index()).toBe(c.to);
      await expect(viewer.overlay).toBeVisible();
    });
  }
  // "z" undoes without the toast that Ctrl+Z gives when nothing was pending.
  await expect(viewer.toasts).toHaveCount(0);
});

test('the fast-sort actions: F and Space mark favorites, D and Backspace delete, z undoes', async ({
  page,
  shell,
  lumora,
}) => {
  const { photos, viewer } = await openFastSort(page, shell, lumora, 4);
  const toggled = () => shell.callsOf('toggle_favorite').map((c) => c.args.path);
  const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  await shell.withMain(([main]) => main.library.queueViewerLoadImage(1));
  await expect.poll(() => viewer.index()).toBe(1);
  await viewer.press('f');
  await expect.poll(toggled).toEqual([photos[1]]);
  await settle();
  expect(await viewer.index()).toBe(1);

  await viewer.press('Space');
  await expect.poll(toggled).toEqual([photos[1], photos[1]]);
  await expect.poll(() => viewer.index()).toBe(2);

  // Space on the last item marks it and stays.
  await shell.withMain(([main]) => main.library.queueViewerLoadImage(3));
  await expect.poll(() => viewer.index()).toBe(3);
  await viewer.press('Space');
  await expect.poll(toggled).toEqual([photos[1], photos[1], photos[3]]);
  await settle();
  expect(await viewer.index()).toBe(3);

  await shell.withMain(([main]) => main.library.queueViewerLoadImage(1));
  await expect.poll(() => viewer.index()).toBe(1);
  await viewer.press('d');
  await expect(viewer.counter).toHaveText('2 / 3');
  expect(await shell.withMain(([main]) => main.library.viewerFolderState.images)).toEqual([photos[0], photos[2], photos[3]]);
  await viewer.press('z');
  await expect(viewer.counter).toHaveText('2 / 4');
  expect(await shell.withMain(([main]) => main.library.viewerFolderState.images)).toEqual(photos);

  // Backspace deletes in this mode; it does not go to the parent folder.
  await viewer.press('Backspace');
  await expect(viewer.counter).toHaveText('2 / 3');
  await expect(viewer.overlay).toHaveClass(/viewer-overlay--fast-delete/);
  expect(await viewer.screen()).toMatchObject({ type: 'viewer', fastDeleteMode: true, images: [photos[0], photos[2], photos[3]] });
});

test('Escape leaves fast sort, stays on the item and reloads it at full resolution', async ({ page, shell, lumora }) => {
  const { photos, viewer } = await openFastSort(page, shell, lumora, 4);
  await shell.withMain(([main]) => main.library.queueViewerLoadImage(2));
  await expect.poll(() => viewer.index()).toBe(2);
  await expect(page.locator('#viewer-img')).toHaveAttribute('data-viewer-stage', 'preview');

  await viewer.press('Escape');
  await viewer.expectFull(photos[2]);
  await expect(viewer.overlay).toBeVisible();
  await expect(viewer.hint).toBeHidden();
  await expect(page.locator('#viewer-fast-canvas')).toBeHidden();
  await expect(viewer.overlay).not.toHaveClass(/viewer-fast-canvas-painted/);
  await expect(viewer.img).toBeVisible();
  expect(await viewer.img.evaluate((el) => getComputedStyle(el).opacity)).toBe('1');
  expect(await viewer.screen()).toEqual({ type: 'viewer', images: photos, index: 2, path: photos[2] });
  expect(await shell.withMain(([main]) => main.library.isViewerFastSortMode())).toBe(false);

  // Back in normal mode: keys are the viewer's own again, and Escape leaves.
  await viewer.press('ArrowRight');
  await viewer.expectFull(photos[3]);
  await viewer.press('Escape');
  await expect(viewer.overlay).toHaveCount(0);
});

test('a video in fast sort: its poster on the canvas and the play button', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 2);
  const clip = await makeClip(lumora.home);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open([photos[0], clip, photos[1]], { index: 1, fastDeleteMode: true });
  const play = page.locator('#viewer-video-play');
  await expect(play).toBeVisible();
  await expect(viewer.img).toHaveAttribute('data-lumora-video-src', clip);
  await expect(viewer.overlay).toHaveClass(/viewer-fast-canvas-painted/);
  await expect(page.locator('#viewer-fast-canvas')).toBeVisible();

  await viewer.press('ArrowRight');
  await expect(play).toBeHidden();
  await expect(page.locator('#viewer-img')).toHaveAttribute('data-viewer-stage', 'preview');
  await expect(viewer.img).not.toHaveAttribute('data-lumora-video-src', /./);
});
