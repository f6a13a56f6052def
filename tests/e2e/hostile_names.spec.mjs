// Hostile file names through the page against the real program: a name with a trailing or a
// leading blank, Japanese, a tab, a leading "-", a 255-byte name and one that differs from its
// neighbour only in case. The viewer opens exactly that file, Remove GPS changes only it, a delete
// moves it (and undo keeps it), the rename screen renames it and the convert tab converts it; a
// sibling that a trimmed or case-folded name would reach keeps its bytes every time.
import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile, rename } from 'node:fs/promises';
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
