// Hostile file names through the page against the real program: a name with a trailing or a
// leading blank, Japanese, a tab, a leading "-", a 255-byte name and one that differs from its
// neighbour only in case. The viewer opens exactly that file, Remove GPS changes only it, a delete
// moves it (and undo keeps it), the rename screen renames it and the convert tab converts it; a
// sibling that a trimmed or case-folded name would reach keeps its bytes every time.
import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile, rename, stat } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { gpsPhoto } from './support/gps_photos.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { openAlbumFolder } from './support/screens.mjs';
import { answerDialogs } from './support/dialogs.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);
test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 240_000 });

/**
 * Each name and the sibling that an altered form of it would reach. A name whose extension is
 * not a media one ("jpg ") is not listed, converted or renamed, and its metadata commands refuse.
 */
const NAMES = [
  { name: 'dup.jpg ', sibling: 'dup.jpg', media: false },
  { name: ' lead.jpg', sibling: 'lead.jpg', media: true },
  { name: '写真 テスト.jpg', sibling: '写真テスト.jpg', media: true },
  { name: 'tab\t.jpg', sibling: 'tab.jpg', media: true },
  { name: '-dash.jpg', sibling: 'dash.jpg', media: true },
  { name: `${'L'.repeat(251)}.jpg`, sibling: `${'L'.repeat(250)}.jpg`, media: true },
  { name: 'Case.jpg', sibling: 'case.jpg', media: true },
];
/** The files the library lists: every sibling and every media name. */
const LISTED = NAMES.flatMap(({ name, sibling, media }) => (media ? [name, sibling] : [sibling]));

/** Every name and sibling as a GPS photo of its own (each at its own latitude) in Pictures/<folder>. */
async function makeFolder(home, folder) {
  const dir = path.join(home, 'Pictures', folder);
  await mkdir(dir, { recursive: true });
  // ImageMagick picks its writer by the extension: each photo is made under a plain name first.
  let n = 0;
  for (const target of NAMES.flatMap(({ name, sibling }) => [name, sibling])) {
    const made = path.join(path.dirname(dir), `made-${n}.jpg`);
    await gpsPhoto(made, '2024:05:01 10:00:00', 10 + n++, 139);
    await rename(made, path.join(dir, target));
  }
  return dir;
}

/** The bytes of every file of the folder, by name. */
async function contents(dir) {
  const out = {};
  for (const name of await readdir(dir)) out[name] = (await readFile(path.join(dir, name))).toString('base64');
  return out;
}

/** The GPS tags exiftool reads of a file. */
async function gpsTags(file) {
  const { stdout } = await run('exiftool', ['-charset', 'filename=utf8', '-j', '-n', '-GPS:all', '--', file]);
  return Object.keys(JSON.parse(stdout)[0]).filter((k) => k.startsWith('GPS'));
}

/** Names in the program's trash (GIO keeps it under XDG_DATA_HOME, beside HOME in the tests). */
async function trashedNames(lumora) {
  try {
    return (await readdir(path.join(path.dirname(lumora.home), 'data', 'Trash', 'files'))).sort();
  } catch {
    return [];
  }
}

test('the viewer shows exactly the named file, and Remove GPS changes it and nothing else', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home, 'hostile');
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  page.on('dialog', (d) => void d.accept());
  for (const { name, media } of NAMES) {
    await test.step(JSON.stringify(name), async () => {
      const file = path.join(dir, name);
      await viewer.open([file]);
      await viewer.expectFull(file);
      const before = await contents(dir);
      await page.locator('#btnMenu').click();
      await page.locator('#bottom-sheet-overlay #si-strip-gps').click();
      // "dup.jpg " is no JPEG name: it is refused, and its sibling "dup.jpg" is never reached.
      await expect(viewer.toasts.filter({ hasText: media ? 'GPS metadata removed' : 'JPEG' })).toHaveCount(1);
      expect(shell.callsOf('strip_gps').at(-1).args.path).toBe(file);
      if (media) expect(await gpsTags(file)).toEqual([]);
      else expect(await gpsTags(file)).not.toEqual([]);
      const after = await contents(dir);
      for (const other of Object.keys(before)) if (other !== name) expect(after[other], other).toBe(before[other]);
      await viewer.toasts.evaluateAll((els) => els.forEach((el) => el.remove()));
    });
  }
});

test('a delete from the viewer moves exactly the named file; undo keeps it', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home, 'hostile');
  const viewer = new ViewerPage(page, shell);
  await page.clock.install();
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), {
      timeout: 30_000,
    })
    .toEqual([true, LISTED.length]);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const doomed = NAMES.slice(0, 3).map(({ name }) => path.join(dir, name));
  await viewer.open(doomed);
  await pauseClockSoon(page);
  const before = await contents(dir);

  // The first is deleted and brought back; the others go once the undo window has passed.
  await page.locator('#btnMenu').click();
  await page.locator('#bottom-sheet-overlay #si-delete').click();
  await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
  await page.clock.runFor(100);
  await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
  await page.locator('#delete-undo-toast button').click();
  await page.clock.runFor(6000);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  for (let i = 0; i < 3; i++) {
    await page.locator('#btnMenu').click();
    await page.locator('#bottom-sheet-overlay #si-delete').click();
    await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(6000);
  await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path).sort()).toEqual([...doomed].sort());
  await expect.poll(() => trashedNames(lumora)).toEqual(NAMES.slice(0, 3).map(({ name }) => name).sort());
  const after = await contents(dir);
  for (const name of Object.keys(before)) {
    if (doomed.includes(path.join(dir, name))) expect(after[name], name).toBeUndefined();
    else expect(after[name], name).toBe(before[name]);
  }
});

test('the rename screen renames each named file, and each new name holds its own bytes', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home, 'hostile');
  const before = await contents(dir);
  await openAlbumFolder(page, shell, LISTED.length, 'hostile');
  await page.locator('#btnHeaderBulkRename').click();
  await page.locator('#rename-pattern').fill('r_{counter3}');
  await page.locator('#rename-preview-now').click();
  await expect(page.locator('#rename-list .rename-preview-row')).toHaveCount(LISTED.length);
  answerDialogs(page);
  await page.locator('#rename-btn-exec').click();
  await expect.poll(() => shell.callsOf('execute_bulk_rename').length).toBe(1);
  const items = shell.callsOf('execute_bulk_rename')[0].args.items;
  // Every row names a listed file byte for byte.
  expect(items.map((i) => path.basename(i.original)).sort()).toEqual([...LISTED].sort());
  // Names only while the renames go on: a file read between two renames may have moved on.
  await expect.poll(async () => (await readdir(dir)).filter((n) => n.startsWith('r_')).length).toBe(LISTED.length);
  const after = await contents(dir);
  for (const item of items) expect(after[item.newName], item.newName).toBe(before[path.basename(item.original)]);
  expect(after['dup.jpg ']).toBe(before['dup.jpg ']);
});

test('the convert tab converts every named file under its own name', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home, 'hostile');
  const output = path.join(lumora.home, 'converted');
  await shell.quietLibrary();
  await shell.open();
  await page.locator('#bottomNav .navItem[data-tab=convert]').click();
  await expect(page.locator('#screen .convert-screen #run')).toBeVisible();
  await page.locator('#format').selectOption('png');
  await page.locator('#input').fill(dir);
  await page.locator('#output').fill(output);
  await page.locator('#run').click();
  await expect(page.locator('#log > div').last()).toHaveText(`OK: ${LISTED.length} / Failed: 0 / Skipped: 0`, { timeout: 60_000 });
  const made = (await readdir(output)).sort();
  const want = LISTED.map((n) => n.replace(/\.jpg$/, '.png')).sort();
  expect(made).toEqual(want);
});

/**
 * Folders named in the hostile ways, each holding "in.jpg" beside the folder (also holding an
 * "in.jpg") that a trimmed or altered form of its name would reach. A name that is not UTF-8
 * reaches the page with each stray byte as U+DC80 + the byte, beside its U+FFFD look-alike.
 */
const NOT_UTF8 = Buffer.concat([Buffer.from('bad'), Buffer.from([0xff, 0xfe]), Buffer.from(' fold')]);
const FOLDERS = [
  { name: 'trip ', sibling: 'trip' },
  { name: ' lead', sibling: 'lead' },
  { name: 'nl\nfold', sibling: 'nl' },
  { name: 'tfold\t', sibling: 'tfold' },
  { name: '旅行 フォルダ', sibling: '旅行フォルダ' },
  { name: NOT_UTF8, sibling: NOT_UTF8.toString('utf8'), text: 'bad\udcff\udcfe fold' },
];
/** A folder's name as the page holds it. */
const shown = ({ name, text }) => text ?? name;
/** The folder names as the page lists them. */
const FOLDER_LISTED = FOLDERS.flatMap((f) => [shown(f), ...(f.sibling ? [f.sibling] : [])]);

/** The folder tree Pictures/hfolders: every folder and sibling with its own in.jpg (its own latitude). */
async function makeFolderTree(home) {
  const root = path.join(home, 'Pictures', 'hfolders');
  let n = 0;
  for (const { name, sibling } of FOLDERS) {
    for (const folder of sibling ? [name, sibling] : [name]) {
      const dir = Buffer.concat([Buffer.from(`${root}/`), Buffer.from(folder)]);
      await mkdir(dir, { recursive: true });
      const made = path.join(home, 'Pictures', `made-${n}.jpg`);
      await gpsPhoto(made, '2024:05:01 10:00:00', 10 + n++, 139);
      await rename(made, Buffer.concat([dir, Buffer.from('/in.jpg')]));
    }
  }
  return root;
}

/** The bytes of every file under `root`, by its path below root (bytes as latin1 text). */
async function treeContents(root) {
  const out = {};
  const walk = async (dir, rel) => {
    for (const name of await readdir(dir, { encoding: 'buffer' })) {
      const full = Buffer.concat([dir, Buffer.from('/'), name]);
      const key = rel ? `${rel}/${name.toString('latin1')}` : name.toString('latin1');
      if ((await stat(full)).isDirectory()) await walk(full, key);
      else out[key] = (await readFile(full)).toString('base64');
    }
  };
  await walk(Buffer.from(root), '');
  return out;
}

/** The latin1 key of `<folder>/in.jpg` in treeContents. */
const keyOf = (folder) => `${Buffer.from(folder).toString('latin1')}/in.jpg`;

/** Opens the subfolder tile whose path is exactly `dir` (a text match would take a neighbour too). */
async function openTile(page, dir) {
  const tiles = page.locator('[data-album-subfolder]');
  const paths = await tiles.evaluateAll((els) => els.map((el) => /** @type {HTMLElement} */ (el).dataset.albumSubfolder));
  expect(paths.filter((p) => p === dir)).toHaveLength(1);
  await tiles.nth(paths.indexOf(dir)).click();
  await expect.poll(() => page.evaluate(() => document.querySelector('.album-explorer-thumb')?.getAttribute('data-album-explorer-img'))).toBe(`${dir}/in.jpg`);
}

test.describe('folders with hostile names', () => {
  test('the albums tab lists each under its exact name; its photo opens from the grid and Remove GPS changes only it', async ({
    page,
    shell,
    lumora,
  }) => {
    const root = await makeFolderTree(lumora.home);
    shell.answer('start_file_watcher', () => ({ ok: null }));
    page.on('dialog', (d) => void d.accept());
    await openAlbumFolder(page, shell, FOLDER_LISTED.length, 'hfolders');
    // The folder's own tiles, once they have replaced the parent's.
    await expect(page.locator('[data-album-subfolder] .album-subfolder-name')).toHaveCount(FOLDER_LISTED.length);
    const names = await page.locator('[data-album-subfolder] .album-subfolder-name').allTextContents();
    expect(names.sort()).toEqual([...FOLDER_LISTED].sort());
    const tiles = await page.locator('[data-album-subfolder]').evaluateAll((els) => els.map((el) => /** @type {HTMLElement} */ (el).dataset.albumSubfolder));
    expect(tiles.sort()).toEqual(FOLDER_LISTED.map((n) => `${root}/${n}`).sort());
    const viewer = new ViewerPage(page, shell);
    for (const folder of FOLDERS) {
      const { name, text } = folder;
      await test.step(JSON.stringify(shown(folder)), async () => {
        const dir = `${root}/${shown(folder)}`;
        const file = `${dir}/in.jpg`;
        await openTile(page, dir);
        await page.locator('.album-explorer-thumb').first().click();
        await expect(viewer.overlay).toBeVisible();
        expect((await viewer.screen()).path).toBe(file);
        // The viewer's helper reads its address as UTF-8, which a stray byte is not.
        if (!text) await viewer.expectFull(file);
        const before = await treeContents(root);
        await page.locator('#btnMenu').click();
        await page.locator('#bottom-sheet-overlay #si-strip-gps').click();
        await expect.poll(() => shell.callsOf('strip_gps').filter((c) => c.args.path === file).length).toBe(1);
        // The toast comes once the command has answered: the files are read after it.
        await expect(viewer.toasts.filter({ hasText: 'GPS metadata removed' })).toHaveCount(1);
        const after = await treeContents(root);
        if (!text) expect(await gpsTags(file)).toEqual([]);
        expect(after[keyOf(name)]).not.toBe(before[keyOf(name)]);
        for (const other of Object.keys(before)) if (other !== keyOf(name)) expect(after[other], other).toBe(before[other]);
        await viewer.toasts.evaluateAll((els) => els.forEach((el) => el.remove()));
        await page.locator('#btnBack').click();
        await expect(viewer.overlay).toHaveCount(0);
        await page.locator('[data-album-back]').first().click();
        await expect(page.locator('[data-album-subfolder]')).toHaveCount(FOLDER_LISTED.length);
      });
    }
  });

  test('delete and undo from the viewer act on exactly the folder\'s photo', async ({ page, shell, lumora }) => {
    const root = await makeFolderTree(lumora.home);
    const viewer = new ViewerPage(page, shell);
    await page.clock.install();
    await shell.open();
    await expect
      .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), { timeout: 30_000 })
      .toEqual([true, FOLDER_LISTED.length]);
    await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
    const doomed = FOLDERS.map((f) => `${root}/${shown(f)}/in.jpg`);
    await viewer.open(doomed);
    await pauseClockSoon(page);
    const before = await treeContents(root);
    // The first is deleted and brought back; then every one goes once the undo window has passed.
    await page.locator('#btnMenu').click();
    await page.locator('#bottom-sheet-overlay #si-delete').click();
    await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
    await page.clock.runFor(100);
    await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
    await page.locator('#delete-undo-toast button').click();
    await page.clock.runFor(6000);
    expect(shell.callsOf('delete_to_trash')).toEqual([]);
    expect(await treeContents(root)).toEqual(before);
    for (let i = 0; i < doomed.length; i++) {
      await page.locator('#btnMenu').click();
      await page.locator('#bottom-sheet-overlay #si-delete').click();
      await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(6000);
    await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path).sort()).toEqual([...doomed].sort());
    await expect.poll(async () => (await trashedNames(lumora)).length).toBe(doomed.length);
    const after = await treeContents(root);
    for (const key of Object.keys(before)) {
      if (FOLDERS.some(({ name }) => keyOf(name) === key)) expect(after[key], key).toBeUndefined();
      else expect(after[key], key).toBe(before[key]);
    }
  });

  test('rename and convert take the photos of the folder named, not its sibling\'s', async ({ page, shell, lumora }) => {
    const root = await makeFolderTree(lumora.home);
    shell.answer('start_file_watcher', () => ({ ok: null }));
    await openAlbumFolder(page, shell, FOLDER_LISTED.length, 'hfolders');
    const before = await treeContents(root);
    answerDialogs(page);
    for (const folder of FOLDERS) {
      const { name } = folder;
      await test.step(`rename in ${JSON.stringify(shown(folder))}`, async () => {
        await openTile(page, `${root}/${shown(folder)}`);
        await page.locator('#btnHeaderBulkRename').click();
        await page.locator('#rename-pattern').fill('r_{counter3}');
        await page.locator('#rename-preview-now').click();
        await expect(page.locator('#rename-list .rename-preview-row')).toHaveCount(1);
        const calls = shell.callsOf('execute_bulk_rename').length;
        await page.locator('#rename-btn-exec').click();
        await expect.poll(() => shell.callsOf('execute_bulk_rename').length).toBe(calls + 1);
        expect(shell.callsOf('execute_bulk_rename').at(-1).args.items.map((i) => i.original)).toEqual([`${root}/${shown(folder)}/in.jpg`]);
        const renamed = `${Buffer.from(name).toString('latin1')}/r_001.jpg`;
        await expect.poll(async () => Object.keys(await treeContents(root)).includes(renamed)).toBe(true);
        const after = await treeContents(root);
        expect(after[renamed]).toBe(before[keyOf(name)]);
        expect(after[keyOf(name)]).toBeUndefined();
        await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
        await page.locator('[data-album-back]').first().click();
        await expect(page.locator('[data-album-subfolder]')).toHaveCount(FOLDER_LISTED.length);
      });
    }
    // Every sibling keeps its photo as it was.
    const after = await treeContents(root);
    for (const { name, sibling } of FOLDERS) {
      if (sibling) expect(after[keyOf(sibling)], sibling).toBe(before[keyOf(sibling)]);
      else expect(after[keyOf(name)]).toBe(before[keyOf(name)]);
    }
  });

  test('the convert tab converts the folder named, not its sibling', async ({ page, shell, lumora }) => {
    const root = await makeFolderTree(lumora.home);
    // Each sibling's photo gets a size of its own, so a PNG tells which photo it was made from.
    for (const { sibling } of FOLDERS) {
      if (sibling) await run('convert', ['-size', '32x24', 'xc:#c33', path.join(root, sibling, 'in.jpg')]);
    }
    await shell.quietLibrary();
    await shell.open();
    await page.locator('#bottomNav .navItem[data-tab=convert]').click();
    await expect(page.locator('#screen .convert-screen #run')).toBeVisible();
    await page.locator('#format').selectOption('png');
    for (const [i, folder] of FOLDERS.entries()) {
      const name = shown(folder);
      await test.step(JSON.stringify(name), async () => {
        const output = path.join(lumora.home, 'converted', String(i));
        if (folder.text) {
          // No keyboard types a stray byte: the folder comes from the picker or a drop, which set
          // the field's value as the page holds the name.
          await page.locator('#input').evaluate((el, value) => {
            /** @type {HTMLInputElement} */ (el).value = value;
            el.dispatchEvent(new Event('input', { bubbles: true }));
            el.dispatchEvent(new Event('change', { bubbles: true }));
          }, `${root}/${name}`);
        } else {
          await page.locator('#input').fill(`${root}/${name}`);
        }
        await page.locator('#output').fill(output);
        // The log may hold the summary of the run before: this run's is one more.
        const summaries = page.locator('#log > div', { hasText: /^OK: \d+ \/ Failed/ });
        const runs = await summaries.count();
        if (name.includes('\n')) {
          // A one-line field cannot hold a line break: the run names no folder and is refused,
          // and nothing is made from the sibling.
          const refusals = page.locator('#log > div', { hasText: 'run_batch_v2 error=' });
          const refused = await refusals.count();
          await page.locator('#run').click();
          await expect(refusals).toHaveCount(refused + 1, { timeout: 60_000 });
          expect(await summaries.count()).toBe(runs);
          expect(await readdir(output).catch(() => [])).toEqual([]);
          return;
        }
        await page.locator('#run').click();
        await expect(summaries).toHaveCount(runs + 1, { timeout: 60_000 });
        await expect(page.locator('#log > div').last()).toHaveText('OK: 1 / Failed: 0 / Skipped: 0');
        expect(await readdir(output)).toEqual(['in.png']);
        const { stdout } = await run('identify', ['-format', '%wx%h', path.join(output, 'in.png')]);
        expect(stdout).toBe('64x48');
      });
    }
  });
});
