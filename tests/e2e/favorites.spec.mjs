// The favorites tab and the viewer's favorite button on a generated library: favorites added
// through toggle_favorite show in stored order, removing cells keeps the clicks on the right
// files and ends in the empty view, failed thumbnails retry to a limit, the button toggles
// with its looks and puts the heart badge on the timeline's cell, and a favorite whose file is
// deleted or gone leaves the tab and its slideshow while it stays stored.
import { rm } from 'node:fs/promises';
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';
import { deleteFromSheet } from './viewer_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 90_000 });

const SIZE = { width: 320, height: 240 };

/** A library of `n` photos on one day; opens the page once the scan's list is in. */
async function openLibrary(page, shell, lumora, n) {
  const lib = await makeLibrary(lumora.home, [{ date: '2026-07-01', count: n }], SIZE);
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), {
      timeout: 30_000,
    })
    .toEqual([true, n]);
  return lib;
}

/** @param {string[]} paths */
async function addFavorites(shell, paths) {
  for (const path of paths) expect(await shell.withMain(([main, p]) => main.invoke('toggle_favorite', { path: p }), path)).toBe(true);
}

const favTab = (page) => page.locator('#bottomNav .navItem[data-tab="favorites"]');

/** The grid's cells as paths (each cell holds its path as it came), in order. */
const gridPaths = (page) => page.locator('#fav-grid .img-thumb-wrap').evaluateAll((cells) => cells.map((c) => c.dataset.path));

test('favorites show in stored order with their thumbnails; removing cells keeps clicks right and ends empty', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora, 4);
  // Stored order differs from the library's (newest first) order.
  const [a, b, c] = [lib.paths[2], lib.paths[0], lib.paths[3]];
  await addFavorites(shell, [a, b, c]);

  const before = shell.calls.length;
  await favTab(page).click();
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(3);
  expect(await gridPaths(page)).toEqual([a, b, c]);
  await expect(page.locator('#fav-toolbar .fav-count')).toHaveText('3件');
  await expect(page.locator('#btn-fav-slideshow')).toHaveCount(1);
  // Every cell shows its thumbnail, asked for at 200 pixels.
  await expect(page.locator('#fav-grid img.lazy-thumb[data-thumb-state="ready"]')).toHaveCount(3);
  await expect(page.locator('#fav-grid .thumb-loading')).toHaveCount(0);
  // The timeline's cells (180 px) may still be asking for theirs when the tab is clicked; every
  // other call is the grid's.
  const sizes = shell.calls
    .slice(before)
    .filter((call) => ['generate_immediate_thumbnail', 'get_thumbnail_binary'].includes(call.cmd))
    .map((call) => call.args.size)
    .filter((size) => size !== 180);
  expect(new Set(sizes)).toEqual(new Set([200]));

  // The remove button shows only while the pointer is over its cell.
  const first = page.locator('#fav-grid .img-thumb-wrap').first();
  const removeOf = (cell) => cell.locator('.btn-fav-remove');
  await page.mouse.move(1, 1);
  await expect(removeOf(first)).toHaveCSS('opacity', '0');
  await first.hover();
  await expect(removeOf(first)).toHaveCSS('opacity', '1');

  // Remove the first: two left, the new first opens the viewer on its own file.
  await removeOf(first).click();
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(2);
  await expect(page.locator('#fav-toolbar .fav-count')).toHaveText('2件');
  expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual([b, c]);
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  await page.locator('#fav-grid .img-thumb-wrap').first().click({ position: { x: 20, y: 60 } });
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
  expect(await shell.withMain(([main]) => main.appState.screen)).toEqual({ type: 'viewer', images: [b, c], index: 0, path: b });

  // Back on the tab, remove the last one, then the other: the empty view without its hint.
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(2);
  for (const expected of [[b], []]) {
    const last = page.locator('#fav-grid .img-thumb-wrap').last();
    await last.hover();
    await removeOf(last).click();
    await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(expected.length);
    expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual(expected);
  }
  await expect(page.locator('.fav-empty-text')).toHaveText('お気に入りがまだありません');
  await expect(page.locator('.fav-empty-hint')).toHaveCount(0);
  await expect(page.locator('#fav-toolbar')).toHaveCount(0);

  // Drawn by the tab, the empty view carries the hint.
  await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
  await favTab(page).click();
  await expect(page.locator('.fav-empty-hint')).toHaveText('ビューアの ❤ ボタンで追加できます');
});

test('a favorite thumbnail that keeps failing as dropped retries to a limit, then shows the broken style; control answers are tried until they pass', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora, 3);
  await addFavorites(shell, lib.paths);
  const [recovers, dropped, unreadable] = lib.paths;
  const script = new Map([
    // Paused past every wait of the retry list, then superseded: still tried, never broken.
    [recovers, [...Array(6).fill('thumbnail paused for ui'), 'superseded']],
    [dropped, Array(10).fill('thumbnail request dropped')],
    [unreadable, ['cannot read file']],
  ]);
  const calls = new Map();
  shell.answer('generate_immediate_thumbnail', (args) => (script.has(args.path) ? { err: 'not now' } : undefined));
  shell.answer('get_thumbnail_binary', (args) => {
    const errors = script.get(args.path);
    if (!errors || args.size !== 200) return undefined;
    const n = calls.get(args.path) ?? 0;
    calls.set(args.path, n + 1);
    return n < errors.length ? { err: errors[n] } : undefined;
  });
  await favTab(page).click();
  const cells = page.locator('#fav-grid .img-thumb-wrap');
  await expect(cells).toHaveCount(3);
  const broken = () => cells.evaluateAll((els) => els.map((e) => e.classList.contains('thumb-broken')));
  await expect.poll(broken, { timeout: 30_000 }).toEqual([false, true, true]);
  await expect(cells.nth(0).locator('img')).toHaveAttribute('data-thumb-state', 'ready');
  await expect(page.locator('#fav-grid .thumb-loading')).toHaveCount(0);
  expect(Object.fromEntries(calls)).toEqual({ [recovers]: 8, [dropped]: 5, [unreadable]: 1 });
});

test('the viewer button toggles with its looks, once per click, and marks the timeline cell', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora, 3);
  const [target, other] = lib.paths;
  const cell = page.locator(`#timeline-body .img-thumb-wrap[data-path="${target}"]`);
  await expect(cell).toHaveCount(1);

  // The button as the viewer places it, bound twice: one toggle per click all the same.
  await shell.withMain(([main, p]) => {
    const bar = document.createElement('div');
    bar.id = 'test-toolbar';
    bar.style.cssText = 'position:fixed;top:80px;left:20px;z-index:99999';
    bar.innerHTML = main.library.viewerFavoriteButtonMarkup(p, false);
    document.body.append(bar);
    main.library.bindViewerFavoriteButton();
    main.library.bindViewerFavoriteButton();
  }, target);
  const btn = page.locator('#btn-viewer-fav');
  const looks = {
    off: { fav: '0', text: '🤍', title: 'お気に入りに追加', color: 'rgba(255, 255, 255, 0.7)', bg: 'rgba(255, 255, 255, 0.1)', border: 'rgba(255, 255, 255, 0.15)' },
    on: { fav: '1', text: '❤', title: 'お気に入りから削除', color: 'rgb(255, 107, 107)', bg: 'rgba(255, 80, 80, 0.25)', border: 'rgba(255, 100, 100, 0.5)' },
  };
  const expectLook = async (look) => {
    await expect(btn).toHaveAttribute('data-is-fav', look.fav);
    await expect(btn).toHaveText(look.text);
    await expect(btn).toHaveAttribute('title', look.title);
    await expect(btn).toHaveCSS('color', look.color);
    await expect(btn).toHaveCSS('background-color', look.bg);
    await expect(btn).toHaveCSS('border-top-color', look.border);
    await expect(btn).toHaveCSS('border-radius', '8px');
    await expect(btn).toHaveCSS('font-size', '16px');
  };
  await expectLook(looks.off);
  await expect(btn).toHaveAttribute('data-path', encodeURIComponent(target));

  const steps = [
    { look: looks.on, badges: 1, stored: [target] },
    { look: looks.off, badges: 0, stored: [] },
  ];
  for (const [i, step] of steps.entries()) {
    await btn.click();
    await expectLook(step.look);
    await expect(cell.locator('.fav-corner-badge')).toHaveCount(step.badges);
    expect(shell.callsOf('toggle_favorite')).toHaveLength(i + 1);
    expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual(step.stored);
  }
  await expect(cell.locator('.fav-corner-badge')).toHaveCount(0);

  // Another file: the button takes its path and flag.
  await addFavorites(shell, [other]);
  await shell.withMain(([main, p]) => main.library.refreshViewerFavoriteButton(p), other);
  await expect(btn).toHaveAttribute('data-path', encodeURIComponent(other));
  await expectLook(looks.on);

  // A failing toggle changes nothing and is logged.
  shell.answer('toggle_favorite', () => ({ err: 'disk full' }));
  await btn.click();
  await expect.poll(() => shell.consoleErrors.some((l) => l.includes('[fav] toggle_favorite failed:'))).toBe(true);
  await expectLook(looks.on);
  expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual([other]);
});

test('in the viewer the button follows the file shown and its toggle reaches the favorites tab', async ({ page, shell, lumora }) => {
  const lib = await openLibrary(page, shell, lumora, 3);
  const [a, b] = lib.paths;
  await addFavorites(shell, [a, b]);
  await favTab(page).click();
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(2);
  await page.locator('#fav-grid .img-thumb-wrap').nth(1).click({ position: { x: 20, y: 60 } });
  const btn = page.locator('#viewer-overlay #btn-viewer-fav');
  await expect(btn).toHaveAttribute('data-path', encodeURIComponent(b));
  await expect(btn).toHaveAttribute('data-is-fav', '1');
  await btn.click();
  await expect(btn).toHaveAttribute('data-is-fav', '0');
  await expect(btn).toHaveText('🤍');
  expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual([a]);
  // Back on the tab, the grid is read again.
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(1);
  expect(await gridPaths(page)).toEqual([a]);
});

// A favorite whose file is deleted stays stored (an undo brings the file back to it), but the
// tab shows only files that are there: its cell and its count go, and so does its slide.
for (const locale of ['en-US', 'ja-JP']) {
  test.describe(`deleting a favorite's file, 1280×800, ${locale}`, () => {
    test.use({ locale, viewport: { width: 1280, height: 800 } });

    test('deleted in the viewer: off the grid, the count and the slideshow; undone: back; in the trash: still off the tab, still stored', async ({ page, shell, lumora }) => {
      await page.clock.install();
      const lib = await openLibrary(page, shell, lumora, 4);
      const [a, b, c] = lib.paths;
      await addFavorites(shell, [a, b, c]);
      await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
      const count = page.locator('#fav-toolbar .fav-count');
      const stored = () => shell.withMain(([main]) => main.invoke('get_favorites'));
      const deleteInViewer = async (p) => {
        await page.locator(`#fav-grid .img-thumb-wrap[data-path="${p}"]`).click({ position: { x: 20, y: 60 } });
        await expect(page.locator('#viewer-overlay')).toBeVisible();
        await expect(page.locator('#viewer-counter')).toHaveText('2 / 3');
        await pauseClockSoon(page);
        await deleteFromSheet(page, null);
        await expect(page.locator('#delete-undo-toast')).toBeVisible();
        // The grid under the viewer has let it go already.
        expect(await gridPaths(page)).toEqual([a, c]);
        await shell.withMain(([main]) => main.mainExports.goBack());
        await page.clock.runFor(100);
        await expect(page.locator('#viewer-overlay')).toHaveCount(0);
      };

      await favTab(page).click();
      await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(3);
      await deleteInViewer(b);
      await expect.poll(() => gridPaths(page)).toEqual([a, c]);
      await expect(count).toHaveText('2件');
      expect(await stored()).toEqual([a, b, c]);
      await page.screenshot({ path: `/tmp/shots58/fav-after-delete-${locale}.png` });

      await page.locator('#btn-fav-slideshow').click();
      await expect(page.locator('#slideshow-overlay')).toBeVisible();
      expect(await shell.withMain(([main]) => main.appState.screen)).toEqual({ type: 'slideshow', images: [a, c] });
      await expect(page.locator('.slideshow-counter')).toHaveText('1 / 2');
      await page.keyboard.press('Escape');
      await page.clock.runFor(100);
      await expect(page.locator('#slideshow-overlay')).toHaveCount(0);
      await expect.poll(() => gridPaths(page)).toEqual([a, c]);

      // The undo puts the file back, and the tab shows its favorite again.
      await page.locator('#delete-undo-toast button').click();
      await page.clock.runFor(100);
      await expect.poll(() => gridPaths(page)).toEqual([a, b, c]);
      await expect(count).toHaveText('3件');
      await page.screenshot({ path: `/tmp/shots58/fav-after-undo-${locale}.png` });

      // Deleted again, and the undo window passes: the file is in the trash, the favorite stored.
      await deleteInViewer(b);
      await page.clock.runFor(6000);
      await expect.poll(() => shell.callsOf('delete_to_trash').filter((call) => call.answered).map((call) => call.args.path)).toEqual([b]);
      await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
      await favTab(page).click();
      await page.clock.runFor(100);
      await expect.poll(() => gridPaths(page)).toEqual([a, c]);
      await expect(count).toHaveText('2件');
      expect(await stored()).toEqual([a, b, c]);
    });
  });
}

test('a favorite whose file went from disk: off the grid when the program names it gone, left out when the tab is drawn', async ({ page, shell, lumora }) => {
  // The test names the removal itself, as the file watcher would.
  shell.answer('start_file_watcher', () => ({ ok: null }));
  const lib = await openLibrary(page, shell, lumora, 3);
  const [a, b, c] = lib.paths;
  await addFavorites(shell, [a, b, c]);
  await favTab(page).click();
  await expect(page.locator('#fav-grid .img-thumb-wrap')).toHaveCount(3);
  const count = page.locator('#fav-toolbar .fav-count');

  await rm(b);
  await shell.deliver('images_updated', { removed_paths: [b] });
  await expect.poll(() => gridPaths(page)).toEqual([a, c]);
  await expect(count).toHaveText('2件');

  // Gone without a word: the tab, drawn again, finds it missing.
  await rm(c);
  await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
  await favTab(page).click();
  await expect.poll(() => gridPaths(page)).toEqual([a]);
  await expect(count).toHaveText('1件');
  expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual([a, b, c]);
});
