// Deleting from the viewer against the real program and its trash: the "⋯" sheet with its
// question, the last and the only item, undo back into the viewer, and fast sorting's keys
// (delete, two deletes in one window, favorites with and without moving on).
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays } from './support/library.mjs';
import { listedPaths, openSettledTimeline } from './support/screens.mjs';
import { deleteFromSheet } from './viewer_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 60_000 });

const PHOTO_SIZE = { width: 320, height: 240 };
// 2026/02/02: 3 photos, 2026/02/01: 2.
const DAYS = consecutiveDays('2026-02-02', 2, (i) => [3, 2][i]);
const TOTAL = 5;
const WINDOW_MS = 5000;

/** Names in the program's trash (GIO keeps it under XDG_DATA_HOME, beside HOME in the tests). */
async function trashedNames(lumora) {
  try {
    return (await readdir(path.join(path.dirname(lumora.home), 'data', 'Trash', 'files'))).sort();
  } catch {
    return [];
  }
}

const screenOf = (shell) =>
  shell.withMain(([main]) => {
    const s = main.appState.screen;
    return { type: s.type, path: s.path ?? null, count: s.images?.length ?? 0, fast: s.fastDeleteMode === true };
  });
const viewerAt = (shell) =>
  shell.withMain(([main]) => {
    const v = main.library.viewerFolderState;
    return { index: v.index, path: v.images[v.index] ?? null, count: v.images.length };
  });

/** The scanned timeline of the library, settled, on a running fake clock. */
function openLibrary(page, shell, lumora) {
  return openSettledTimeline(page, shell, lumora, { days: DAYS, size: PHOTO_SIZE, total: TOTAL });
}

/** Opens the viewer with a click on the timeline cell of `p` and stops the clock there. */
async function openViewerOn(page, p) {
  await page.locator(`.img-thumb-wrap[data-path="${p}"]`).click();
  await expect(page.locator('#viewer-overlay')).toBeVisible();
  await expect(page.locator('#viewer-counter')).not.toHaveText('');
  await pauseClockSoon(page);
}

/** Lets a few frames and short timers run; the viewer takes one press of a key per 40 ms. */
const tick = (page) => page.clock.runFor(60);

const setConfirm = (shell, on) => shell.withMain(([main, on]) => main.library.updateViewerSettings({ confirmDelete: on }), on);

test('the sheet asks first, Cancel keeps the item, Delete removes it and shows the next one', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora);
  await openViewerOn(page, lib.paths[1]);

  // A click beside the sheet (above its entries) closes it.
  await page.locator('#btnMenu').click();
  const sheet = page.locator('#bottom-sheet-overlay');
  await expect(sheet.locator('#si-delete')).toHaveText('🗑️Delete');
  // Measured once the sheet has slid in: mid-way its top is still lower than where it stops.
  await sheet.evaluate((overlay) =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.target && overlay.contains(a.effect.target) && a.effect.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  const box = await sheet.boundingBox();
  const above = await page.evaluate(() => {
    const bar = document.getElementById('app-top-bar')?.getBoundingClientRect().bottom ?? 0;
    return { bar, first: document.getElementById('bottom-sheet').getBoundingClientRect().top };
  });
  const gapMiddle = (Math.max(above.bar, box.y) + above.first) / 2;
  await sheet.click({ position: { x: box.width / 2, y: gapMiddle - box.y } });
  await expect(sheet).toHaveCount(0);

  await page.locator('#btnMenu').click();
  await sheet.locator('#si-delete').click();
  const question = page.locator('#viewer-delete-confirm');
  await expect(question).toContainText('Delete this image?');
  await expect(question).toContainText('It will be moved to the Recycle Bin');
  // The backdrop does not answer; Cancel does, and nothing is deleted.
  const backdrop = await question.boundingBox();
  await question.click({ position: { x: 5, y: backdrop.height / 2 } });
  await expect(question).toHaveCount(1);
  await page.locator('#btnCancelDel').click();
  await expect(question).toHaveCount(0);
  await tick(page);
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  expect(await viewerAt(shell)).toEqual({ index: 1, path: lib.paths[1], count: TOTAL });

  await deleteFromSheet(page, 'confirm');
  expect(await viewerAt(shell)).toEqual({ index: 1, path: lib.paths[2], count: TOTAL - 1 });
  expect(await screenOf(shell)).toEqual({ type: 'viewer', path: lib.paths[2], count: TOTAL - 1, fast: false });
  await expect(page.locator('#viewer-counter')).toHaveText('2 / 4');
  await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
  expect(await listedPaths(shell)).not.toContain(lib.paths[1]);

  await page.clock.runFor(WINDOW_MS);
  await expect.poll(() => trashedNames(lumora)).toEqual([path.basename(lib.paths[1])]);
});

test('without the preference the sheet deletes at once; an empty viewer opens no sheet', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora);
  await setConfirm(shell, false);
  await openViewerOn(page, lib.paths[0]);
  await deleteFromSheet(page, null);
  await expect(page.locator('#viewer-delete-confirm')).toHaveCount(0);
  expect(await viewerAt(shell)).toEqual({ index: 0, path: lib.paths[1], count: TOTAL - 1 });

  await shell.withMain(([main]) => main.navigate({ type: 'viewer', images: [], index: 0, path: '' }));
  await tick(page);
  await shell.withMain(([main]) => main.library.openViewerActionSheet());
  await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
});

test('deleting the last item shows the new last one, and Ctrl+Z brings it back into the viewer', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora);
  await setConfirm(shell, false);
  const last = lib.paths[TOTAL - 1];
  await openViewerOn(page, last);
  await deleteFromSheet(page, null);
  expect(await viewerAt(shell)).toEqual({ index: TOTAL - 2, path: lib.paths[TOTAL - 2], count: TOTAL - 1 });
  await expect(page.locator('#viewer-counter')).toHaveText('4 / 4');

  await page.keyboard.press('Control+z');
  await tick(page);
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  expect(await viewerAt(shell)).toEqual({ index: TOTAL - 1, path: last, count: TOTAL });
  expect(await screenOf(shell)).toEqual({ type: 'viewer', path: last, count: TOTAL, fast: false });
  await expect(page.locator('#viewer-counter')).toHaveText('5 / 5');
  expect(await listedPaths(shell)).toEqual(lib.paths);

  // Nothing is pending any more: the window passes without a delete, and Ctrl+Z says so.
  await page.clock.runFor(WINDOW_MS * 2);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  await page.keyboard.press('Control+z');
  await expect(page.locator('.viewer-toast', { hasText: 'Could not delete' })).toHaveCount(1);
});

/** The viewer opened on one file of the timeline tab, the clock stopped. */
async function openOnly(page, shell, p) {
  await shell.withMain(([main, p]) => main.navigate({ type: 'viewer', images: [p], index: 0, path: p }), p);
  await expect(page.locator('#viewer-counter')).toHaveText('1 / 1');
  await pauseClockSoon(page);
}

test('deleting the only item leaves the viewer with the toast; undo restores the lists, not the viewer', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora);
  await setConfirm(shell, false);
  const only = lib.paths[3];
  await openOnly(page, shell, only);

  await deleteFromSheet(page, null);
  await tick(page);
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  expect((await screenOf(shell)).type).toBe('nav');
  await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
  expect(await listedPaths(shell)).not.toContain(only);

  await page.locator('#delete-undo-toast button').click();
  await tick(page);
  expect(await listedPaths(shell)).toEqual(lib.paths);
  await expect(page.locator(`.img-thumb-wrap[data-path="${only}"]`)).toHaveCount(1);
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  expect((await screenOf(shell)).type).toBe('nav');
  await page.clock.runFor(WINDOW_MS * 2);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
});

test('a file deleted in the viewer is off the timeline once it is in the trash, though a redraw in the window showed it', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora);
  await setConfirm(shell, false);
  const only = lib.paths[3];
  await openOnly(page, shell, only);
  await deleteFromSheet(page, null);
  await tick(page);
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  await tick(page);
  // Any redraw inside the window reads the native list, which still holds the file.
  await shell.withMain(([main]) => main.library.refreshTimeline({ preserveThumbnails: true }));

  await page.clock.runFor(WINDOW_MS);
  await expect.poll(() => trashedNames(lumora)).toEqual([path.basename(only)]);
  await tick(page);
  await expect(page.locator(`.img-thumb-wrap[data-path="${only}"]`)).toHaveCount(0);
  expect(await shell.withMain(([main]) => main.library.timelineGroups.flat)).toEqual(lib.paths.filter((p) => p !== only));
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(TOTAL - 1);
});

/** Fast sorting from the header's button, over the whole timeline. */
async function openFastSort(page, shell, lumora) {
  const lib = await openLibrary(page, shell, lumora);
  await page.locator('#btnHeaderFastDelete').click();
  await expect(page.locator('#viewer-overlay')).toHaveClass(/viewer-fast-canvas-painted/);
  await pauseClockSoon(page);
  return lib;
}

test('fast sort: "d" deletes without asking; two deletes in one window, Ctrl+Z takes back the second', async ({ page, shell, lumora }) => {
  const lib = await openFastSort(page, shell, lumora);
  expect(await screenOf(shell)).toEqual({ type: 'viewer', path: lib.paths[0], count: TOTAL, fast: true });
  let asked = 0;
  page.on('dialog', (d) => {
    asked++;
    void d.dismiss();
  });

  await page.keyboard.press('d');
  await tick(page);
  expect(await viewerAt(shell)).toEqual({ index: 0, path: lib.paths[1], count: TOTAL - 1 });
  await expect(page.locator('#delete-undo-toast')).toHaveCount(1);
  await page.clock.runFor(2000);
  await page.keyboard.press('Delete');
  await tick(page);
  expect(await viewerAt(shell)).toEqual({ index: 0, path: lib.paths[2], count: TOTAL - 2 });
  await expect(page.locator('#delete-undo-toast')).toHaveCount(1);
  await expect(page.locator('#viewer-delete-confirm')).toHaveCount(0);
  expect(asked).toBe(0);

  await page.keyboard.press('Control+z');
  await tick(page);
  expect(await viewerAt(shell)).toEqual({ index: 0, path: lib.paths[1], count: TOTAL - 1 });
  expect(await screenOf(shell)).toEqual({ type: 'viewer', path: lib.paths[1], count: TOTAL - 1, fast: true });
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  const listed = await listedPaths(shell);
  expect(listed).toContain(lib.paths[1]);
  expect(listed).not.toContain(lib.paths[0]);

  // The first delete commits 5,000 ms after it was made, not after the second.
  await page.clock.runFor(WINDOW_MS - 2000 - 2 * 60 - 100);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  await page.clock.runFor(200);
  await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([lib.paths[0]]);
  await expect.poll(() => trashedNames(lumora)).toEqual([path.basename(lib.paths[0])]);
});

test('fast sort: Space marks and moves on, on the last item it marks and stays; F marks without moving', async ({ page, shell, lumora }) => {
  const lib = await openFastSort(page, shell, lumora);
  const isFavorite = (p) => shell.withMain(([main, p]) => main.invoke('is_favorite', { path: p }), p);

  await page.keyboard.press(' ');
  await expect.poll(async () => (await tick(page), (await viewerAt(shell)).index)).toBe(1);
  expect(await isFavorite(lib.paths[0])).toBe(true);

  await page.keyboard.press('f');
  await tick(page);
  await expect.poll(() => isFavorite(lib.paths[1])).toBe(true);
  await tick(page);
  expect((await viewerAt(shell)).index).toBe(1);

  for (let i = 1; i < TOTAL - 1; i++) {
    await page.keyboard.press('ArrowRight');
    await tick(page);
  }
  expect(await viewerAt(shell)).toEqual({ index: TOTAL - 1, path: lib.paths[TOTAL - 1], count: TOTAL });
  await page.keyboard.press(' ');
  await expect.poll(() => isFavorite(lib.paths[TOTAL - 1])).toBe(true);
  await tick(page);
  await tick(page);
  expect(await viewerAt(shell)).toEqual({ index: TOTAL - 1, path: lib.paths[TOTAL - 1], count: TOTAL });
  const toggled = shell.callsOf('toggle_favorite').map((c) => c.args.path);
  expect(toggled).toEqual([lib.paths[0], lib.paths[1], lib.paths[TOTAL - 1]]);
});
