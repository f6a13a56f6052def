// The albums tab on a generated nested tree under Pictures: the stack from the cards view down
// the folders and back, the stack pruned after folders vanished, the direct-files grid and its
// order, the viewer opened from it, the selection with its bulk bar, and the three scopes of
// listScopeImages.
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { openAlbumsTab } from './support/screens.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 90_000 });

const SIZE = { width: 320, height: 240 };

/**
 * Pictures/
 *   top.jpg-like day file (one, directly in Pictures)
 *   trip/         three files over two days (the older day holds one)
 *   trip/day1/    two files
 *   trip/day1/morning/  two files
 *   trip/day2/    one file
 *   misc/         one file
 * @param {string} home
 */
async function makeTree(home) {
  const pics = path.join(home, 'Pictures');
  const lib = async (sub, days) => (await makeLibrary(home, days, { sub, ...SIZE })).paths;
  return {
    pics,
    top: await lib('.', [{ date: '2026-01-02', count: 1 }]),
    // Newest first: 03-05 photo 0, 03-05 photo 1, then 03-01.
    trip: await lib('trip', [
      { date: '2026-03-01', count: 1 },
      { date: '2026-03-05', count: 2 },
    ]),
    day1: await lib('trip/day1', [{ date: '2026-02-10', count: 2 }]),
    morning: await lib('trip/day1/morning', [{ date: '2026-02-11', count: 2 }]),
    day2: await lib('trip/day2', [{ date: '2026-02-12', count: 1 }]),
    misc: await lib('misc', [{ date: '2026-02-13', count: 1 }]),
  };
}

/** Opens the page, waits for the first scan's list, and shows the albums tab. */
async function openAlbums(page, shell, total) {
  await openAlbumsTab(page, shell, total);
  await expect(page.locator('#album-screen-root')).toBeVisible();
}

const count = (tree) => Object.values(tree).filter(Array.isArray).flat().length;

/** The folder view's path, subfolder names and direct files. */
async function folderView(page) {
  return page.evaluate(() => ({
    path: document.querySelector('.album-explorer-path')?.textContent ?? null,
    tiles: [...document.querySelectorAll('.album-subfolder-tile .album-subfolder-name')].map((e) => e.textContent),
    counts: [...document.querySelectorAll('.album-subfolder-tile .album-subfolder-count')].map((e) => e.textContent),
    files: [...document.querySelectorAll('.album-explorer-thumb')].map((e) => e.getAttribute('data-album-explorer-img')),
    empty: [...document.querySelectorAll('.album-explorer-empty')].map((e) => e.textContent),
  }));
}

test('the stack walks cards → folder → subfolders and back, each view with its tiles and files', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  const p = (sub) => path.join(tree.pics, sub);

  // One card per album root: Pictures, with its cover and count.
  const card = page.locator('.album-card');
  await expect(card).toHaveCount(1);
  await expect(card).toHaveAttribute('data-path', tree.pics);
  await expect(card.locator('.album-name')).toHaveText('Pictures');
  await expect(card.locator('.album-count')).toHaveText(`${count(tree)} photos`);
  await expect(card.locator('img')).toHaveAttribute('data-src', /\.jpg$/);
  await expect(card.locator('img')).toHaveAttribute('data-thumb-state', 'ready');
  await expect(page.locator('.album-title-bar')).toHaveText('Albums');

  // Each redraw reads the tree with generation paused, then sends the screen's mode again.
  const mark = shell.calls.length;
  const steps = [
    { click: () => card.click(), path: tree.pics, tiles: ['misc', 'trip'], counts: ['1 photos', '8 photos'], files: tree.top, empty: [] },
    { click: () => page.locator('[data-album-subfolder]', { hasText: 'trip' }).click(), path: p('trip'), tiles: ['day1', 'day2'], counts: ['4 photos', '1 photos'], files: tree.trip, empty: [] },
    { click: () => page.locator('[data-album-subfolder]', { hasText: 'day1' }).click(), path: p('trip/day1'), tiles: ['morning'], counts: ['2 photos'], files: tree.day1, empty: [] },
    { click: () => page.locator('[data-album-subfolder]', { hasText: 'morning' }).click(), path: p('trip/day1/morning'), tiles: [], counts: [], files: tree.morning, empty: ['(No subfolders)'] },
    { click: () => page.locator('[data-album-back]').click(), path: p('trip/day1'), tiles: ['morning'], counts: ['2 photos'], files: tree.day1, empty: [] },
    { click: () => page.locator('[data-album-back]').click(), path: p('trip'), tiles: ['day1', 'day2'], counts: ['4 photos', '1 photos'], files: tree.trip, empty: [] },
  ];
  for (const step of steps) {
    await step.click();
    await expect(page.locator('.album-explorer-path')).toHaveText(step.path);
    expect(await folderView(page)).toEqual({ path: step.path, tiles: step.tiles, counts: step.counts, files: step.files, empty: step.empty });
    // The folder is what the header and the scope see as open.
    expect(await shell.withMain(([main]) => main.library.currentAlbumFolder())).toBe(step.path);
  }
  const seq = shell.calls
    .slice(mark)
    .map((c) => (c.cmd === 'set_thumbnail_generation_mode' ? `mode:${c.args.mode}` : c.cmd))
    .filter((c) => c.startsWith('mode:') || c === 'get_folder_tree');
  expect(seq.filter((c) => c === 'get_folder_tree')).toHaveLength(steps.length);
  for (let i = seq.indexOf('get_folder_tree'); i >= 0; i = seq.indexOf('get_folder_tree', i + 1)) {
    expect(seq.slice(i - 1, i + 2)).toEqual(['mode:paused', 'get_folder_tree', 'mode:interactive']);
  }
  // The direct files come newest first, every one of them shows its thumbnail.
  await expect(page.locator('.album-explorer-thumb img[data-thumb-state="ready"]')).toHaveCount(tree.trip.length);

  // Back twice more: Pictures, then the cards view.
  await page.locator('[data-album-back]').click();
  await expect(page.locator('.album-explorer-path')).toHaveText(tree.pics);
  await page.locator('[data-album-back]').click();
  await expect(page.locator('.album-card')).toHaveCount(1);
  await expect(page.locator('#album-screen-explorer')).toHaveCount(0);
  expect(await shell.withMain(([main]) => main.library.currentAlbumFolder())).toBeNull();
});

test('a rescan that removed the open folders falls back to the nearest listed ancestor', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  await page.locator('.album-card').click();
  for (const name of ['trip', 'day1', 'morning']) await page.locator('[data-album-subfolder]', { hasText: name }).click();
  await expect(page.locator('.album-explorer-path')).toHaveText(path.join(tree.pics, 'trip/day1/morning'));

  const rescan = async (remove, left) => {
    await rm(path.join(tree.pics, remove), { recursive: true, force: true });
    await shell.withMain(([main]) => main.invoke('scan_all_images'));
    await expect.poll(() => shell.withMain(([main]) => main.invoke('get_all_images').then((l) => l.length))).toBe(left);
    // Leaving the tab and coming back draws it again against the new tree.
    await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
    await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
  };
  // morning and day1 go: the stack falls back two levels, to trip.
  await rescan('trip/day1', count(tree) - 4);
  await expect(page.locator('.album-explorer-path')).toHaveText(path.join(tree.pics, 'trip'));
  // The tab's redraw after the scan's own can follow the path by a moment.
  await expect.poll(async () => (await folderView(page)).tiles).toEqual(['day2']);
  // trip goes: Pictures.
  await rescan('trip', 2);
  await expect(page.locator('.album-explorer-path')).toHaveText(tree.pics);
  await expect.poll(async () => (await folderView(page)).tiles).toEqual(['misc']);
  // Back leaves for the cards view.
  await page.locator('[data-album-back]').click();
  await expect(page.locator('.album-card .album-count')).toHaveText('2 photos');
});

test('a folder-grid click opens the viewer on the grid with the folder as browse root', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  await page.locator('.album-card').click();
  await page.locator('[data-album-subfolder]', { hasText: 'trip' }).click();
  await expect(page.locator('.album-explorer-thumb')).toHaveCount(3);
  const before = shell.calls.length;
  await page.locator('.album-explorer-thumb').nth(1).click();
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
  expect(await shell.withMain(([main]) => main.appState.screen)).toEqual({
    type: 'viewer',
    images: tree.trip,
    index: 1,
    path: tree.trip[1],
    browseRoot: path.join(tree.pics, 'trip'),
  });
  // The thumbnail work was paused and the generation mode sent again before the viewer.
  const after = shell.calls.slice(before).map((c) => (c.cmd === 'set_thumbnail_generation_mode' ? `mode:${c.args.mode}` : c.cmd));
  expect(after.indexOf('pause_all_thumbnail_work')).toBeGreaterThanOrEqual(0);
  expect(after.indexOf('mode:paused')).toBeGreaterThan(after.indexOf('pause_all_thumbnail_work'));

  // Back from the viewer: the same folder again, its thumbnails loaded anew.
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  await expect(page.locator('.album-explorer-path')).toHaveText(path.join(tree.pics, 'trip'));
  await expect(page.locator('.album-explorer-thumb img[data-thumb-state="ready"]')).toHaveCount(3);
});

test('Ctrl and Shift select with an anchor; the bulk bar deletes only after the confirmation', async ({ page, shell, lumora }) => {
  const many = await makeLibrary(lumora.home, [{ date: '2026-04-01', count: 8 }], { sub: 'many', ...SIZE });
  await openAlbums(page, shell, 8);
  await page.locator('.album-card').click();
  await page.locator('[data-album-subfolder]', { hasText: 'many' }).click();
  const cells = page.locator('.album-explorer-thumb');
  await expect(cells).toHaveCount(8);
  const bar = page.locator('#album-bulk-select-bar');
  const selected = () => shell.withMain(([main]) =>
    [...document.querySelectorAll('.album-explorer-thumb.selected')].map((c) => c.getAttribute('data-album-explorer-img')),
  );

  const cases = [
    // Shift with no anchor: only the clicked one, which becomes the anchor.
    { mod: 'Shift', at: 2, want: [2] },
    // Shift from the anchor 2 to 5.
    { mod: 'Shift', at: 5, want: [2, 3, 4, 5] },
    // Shift keeps the anchor: back to 0 adds 0..2.
    { mod: 'Shift', at: 0, want: [0, 1, 2, 3, 4, 5] },
    // Ctrl toggles 4 off and makes it the anchor.
    { mod: 'Control', at: 4, want: [0, 1, 2, 3, 5] },
    // Shift from the new anchor 4 to 7.
    { mod: 'Shift', at: 7, want: [0, 1, 2, 3, 4, 5, 6, 7] },
    { mod: 'Control', at: 0, want: [1, 2, 3, 4, 5, 6, 7] },
  ];
  for (const c of cases) {
    await cells.nth(c.at).click({ modifiers: [c.mod] });
    expect((await selected()).sort()).toEqual(c.want.map((i) => many.paths[i]).sort());
    await expect(bar).toHaveClass(/is-visible/);
    await expect(bar.locator('#album-bulk-count')).toHaveText(`${c.want.length} selected`);
  }
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');

  // Clear empties the selection and hides the bar.
  await bar.locator('#btnAlbumBulkClear').click();
  await expect(bar).not.toHaveClass(/is-visible/);
  expect(await selected()).toEqual([]);

  // Refused confirmation: nothing leaves.
  await cells.nth(0).click({ modifiers: ['Control'] });
  await cells.nth(1).click({ modifiers: ['Control'] });
  page.once('dialog', (d) => d.dismiss());
  await bar.locator('#btnAlbumBulkDelete').click();
  await expect(bar).not.toHaveClass(/is-visible/);
  await expect(cells).toHaveCount(8);

  // Accepted: the two cells leave the grid and the page's list.
  await cells.nth(0).click({ modifiers: ['Control'] });
  await cells.nth(1).click({ modifiers: ['Control'] });
  page.once('dialog', (d) => d.accept());
  await bar.locator('#btnAlbumBulkDelete').click();
  await expect(cells).toHaveCount(6);
  expect(await cells.evaluateAll((els) => els.map((e) => e.getAttribute('data-album-explorer-img')))).toEqual(many.paths.slice(2));
  const listed = await shell.withMain(([main]) => main.mainExports.allImages.map((e) => e.path));
  expect(listed).not.toContain(many.paths[0]);
  expect(listed).not.toContain(many.paths[1]);

  // The bar stays hidden on another tab while a selection exists.
  await cells.nth(3).click({ modifiers: ['Control'] });
  await expect(bar).toHaveClass(/is-visible/);
  await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
  await expect(bar).not.toHaveClass(/is-visible/);
});

test('listScopeImages: the open folder with and without subfolders, and the scan roots without one', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  const trip = path.join(tree.pics, 'trip');
  const scope = (images, recursive) =>
    shell.withMain(([main, a]) => main.library.listScopeImages(a.images, a.recursive), { images, recursive });
  // The page's list may hold a file the native side does not list (yet): it comes last.
  const extra = { path: `${trip}/extra.jpg` };
  const outside = { path: `${tree.pics}/misc/outside.jpg` };
  const under = [...tree.trip, ...tree.day1, ...tree.morning, ...tree.day2];

  // No folder open (the cards view).
  const noFolder = [
    { images: [], recursive: true, want: new Set([...tree.top, ...under, ...tree.misc]) },
    { images: [], recursive: false, want: tree.top },
  ];
  for (const c of noFolder) {
    const got = await scope(c.images, c.recursive);
    if (c.want instanceof Set) expect(new Set(got)).toEqual(c.want);
    else expect(got).toEqual(c.want);
    expect(new Set(got).size).toBe(got.length);
  }
  // Without scan roots the page's list is the scope.
  shell.answer('get_effective_scan_roots', () => ({ ok: [] }));
  expect(await scope([extra, outside], true)).toEqual([extra.path, outside.path]);
  shell.answers.delete('get_effective_scan_roots');

  // trip open.
  await page.locator('.album-card').click();
  await page.locator('[data-album-subfolder]', { hasText: 'trip' }).click();
  await expect(page.locator('.album-explorer-path')).toHaveText(trip);
  const local = [{ path: tree.trip[0] }, { path: tree.day1[0] }, extra, outside];
  const withFolder = [
    { recursive: false, want: [...tree.trip, extra.path] },
    { recursive: true, wantSet: new Set([...under, extra.path]), last: extra.path },
  ];
  for (const c of withFolder) {
    const got = await scope(local, c.recursive);
    if (c.want) expect(got).toEqual(c.want);
    else {
      expect(new Set(got)).toEqual(c.wantSet);
      expect(got.at(-1)).toBe(c.last);
      expect(got).toHaveLength(c.wantSet.size);
    }
  }
  // A failing native listing leaves the page's entries.
  shell.answer('get_images_directly_in_folder', () => ({ err: 'folder read failed' }));
  expect(await scope(local, false)).toEqual([tree.trip[0], extra.path]);
});

test('the tree decides the view: none gives the waiting view, a root without media a 📁 card', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  await page.locator('.album-card').click();
  await expect(page.locator('.album-explorer-path')).toHaveText(tree.pics);
  const redraw = () => shell.withMain(([main]) => main.library.refreshAlbumsScreen());

  const cases = [
    {
      tree: [],
      check: async () => {
        await expect(page.locator('.album-wait-text')).toHaveText('Scanning… Please wait');
        await expect(page.locator('.album-wait-icon')).toHaveText('🔍');
      },
    },
    {
      // The empty tree cleared the stack: the real tree shows the cards again, not Pictures.
      tree: undefined,
      check: async () => {
        await expect(page.locator('.album-card')).toHaveCount(1);
        await expect(page.locator('#album-screen-explorer')).toHaveCount(0);
      },
    },
    {
      tree: [{ name: 'Empty <b>', path: '/nowhere/Empty', children: [], image_count: 0, latest_image: null }],
      check: async () => {
        const card = page.locator('.album-card');
        await expect(card.locator('.album-card-empty')).toHaveText('📁');
        await expect(card.locator('img')).toHaveCount(0);
        await expect(card.locator('.album-name')).toHaveText('Empty <b>');
        await expect(card.locator('.album-count')).toHaveText('0 photos');
      },
    },
  ];
  for (const c of cases) {
    if (c.tree) shell.answer('get_folder_tree', () => ({ ok: c.tree }));
    else shell.answers.delete('get_folder_tree');
    await redraw();
    await c.check();
  }

  // A tree that cannot be read leaves the drawn content, says so, and resumes the thumbnail work.
  shell.answer('get_folder_tree', () => ({ err: 'tree unavailable' }));
  const before = shell.calls.length;
  await redraw();
  await expect(page.locator('.album-card .album-count')).toHaveText('0 photos');
  expect(shell.consoleErrors.some((l) => l.includes('[albums] redraw failed:'))).toBe(true);
  const after = shell.calls.slice(before).map((c) => c.cmd);
  expect(after.lastIndexOf('resume_thumbnail_work')).toBeGreaterThan(after.indexOf('pause_all_thumbnail_work'));
});

test('a fast-sort delete leaves the folder grid at once, stays out once in the trash, and an undo brings it back', async ({ page, shell, lumora }) => {
  const tree = await makeTree(lumora.home);
  await openAlbums(page, shell, count(tree));
  await page.locator('.album-card').click();
  await page.locator('[data-album-subfolder]', { hasText: 'trip' }).click();
  await expect(page.locator('.album-explorer-thumb')).toHaveCount(3);
  const gridFiles = async () => (await folderView(page)).files;
  const viewerCounter = page.locator('#viewer-counter');

  // Fast sort over the folder: the first photo goes, then back to the grid.
  await page.locator('#btnHeaderFastDelete').click();
  await expect(page.locator('#viewer-overlay')).toHaveClass(/viewer-fast-canvas-painted/);
  await expect(viewerCounter).toHaveText('1 / 3');
  await page.keyboard.press('d');
  await expect(page.locator('#delete-undo-toast')).toBeVisible();
  await expect(viewerCounter).toHaveText('1 / 2');
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  await expect.poll(gridFiles).toEqual([tree.trip[1], tree.trip[2]]);

  // Once the file is in the trash the grid still leaves it out, and its first cell opens 1 / 2.
  await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path), { timeout: 15_000 }).toEqual([tree.trip[0]]);
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  expect(await gridFiles()).toEqual([tree.trip[1], tree.trip[2]]);
  await page.locator('.album-explorer-thumb').first().click();
  await expect(viewerCounter).toHaveText('1 / 2');
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect.poll(gridFiles).toEqual([tree.trip[1], tree.trip[2]]);

  // A delete undone from the grid's toast comes back into the grid.
  await page.locator('#btnHeaderFastDelete').click();
  await expect(viewerCounter).toHaveText('1 / 2');
  await page.keyboard.press('d');
  await expect(viewerCounter).toHaveText('1 / 1');
  await shell.withMain(([main]) => main.mainExports.goBack());
  await expect.poll(gridFiles).toEqual([tree.trip[2]]);
  await page.locator('#delete-undo-toast button').click();
  await expect.poll(gridFiles).toEqual([tree.trip[1], tree.trip[2]]);
  expect(shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([tree.trip[0]]);
});
