// File names that are no UTF-8 through the page against the real program. The program hands a
// path over as text with each byte outside valid UTF-8 as the lone surrogate U+DC80 + the byte;
// the page keeps that text and turns it back into the same bytes in every URL it makes. A
// Latin-1 name and a Shift_JIS name each lie beside their look-alike (each run of bad bytes
// written as U+FFFD), each file its own colour: the timeline, the thumbnails, the viewer, the
// detail panel, a delete with its undo, the favorites and the folder view each reach exactly the
// file they name.
import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile, rename, utimes } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { openAlbumFolder } from './support/screens.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);
test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 120_000 });

/** A name's bytes from texts (as UTF-8) and byte lists. */
const bytesOf = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'utf8') : Buffer.from(p))));

/**
 * Each file: its bytes, the text the page gets for it, and its colour. Newest first, as the
 * timeline shows them.
 */
const FILES = [
  { label: 'Latin-1', bytes: bytesOf('caf', [0xe9], '.jpg'), text: 'caf\udce9.jpg', colour: [210, 40, 40] },
  { label: 'Latin-1 look-alike', bytes: bytesOf('caf\ufffd.jpg'), text: 'caf\ufffd.jpg', colour: [40, 190, 40] },
  { label: 'Shift_JIS', bytes: bytesOf([0x8e, 0x9f, 0x83, 0x6f], '.jpg'), text: '\udc8e\udc9f\udc83o.jpg', colour: [40, 40, 210] },
  { label: 'Shift_JIS look-alike', bytes: bytesOf('\ufffdo.jpg'), text: '\ufffdo.jpg', colour: [220, 200, 30] },
];
const FOLDER = 'bytes';
const [LATIN1, LATIN1_TWIN, SJIS, SJIS_TWIN] = FILES;

/** The folder of the four photos; each path as the page names it. */
async function makeFolder(home) {
  const dir = path.join(home, 'Pictures', FOLDER);
  await mkdir(dir, { recursive: true });
  const noon = Date.parse('2024-05-01T12:00:00Z');
  for (const [i, file] of FILES.entries()) {
    // ImageMagick picks its writer by the extension: each photo is made under a plain name first.
    const made = path.join(dir, `made-${i}.jpg`);
    const [r, g, b] = file.colour;
    const shade = (d) => `rgb(${[r, g, b].map((c) => Math.max(0, Math.min(255, c + d))).join(',')})`;
    await run('convert', ['-size', '320x240', `gradient:${shade(15)}-${shade(-15)}`, '-quality', '90', made]);
    const target = Buffer.concat([Buffer.from(`${dir}/`), file.bytes]);
    await rename(made, target);
    const when = new Date(noon - i * 60_000);
    await utimes(target, when, when);
  }
  return dir;
}

/** The folder's files: the bytes of each name (hex) with the base64 of its content. */
async function contents(dir) {
  const out = {};
  for (const name of await readdir(dir, { encoding: 'buffer' })) {
    out[name.toString('hex')] = (await readFile(Buffer.concat([Buffer.from(`${dir}/`), name]))).toString('base64');
  }
  return out;
}

/** The names in the program's trash as hex of their bytes (GIO keeps it under XDG_DATA_HOME). */
async function trashedNames(lumora) {
  try {
    return (await readdir(path.join(path.dirname(lumora.home), 'data', 'Trash', 'files'), { encoding: 'buffer' })).map((n) => n.toString('hex'));
  } catch {
    return [];
  }
}

/** The mean colour of the middle of an image element's picture, each channel rounded. */
function middleColour(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  if (!canvas.width || !canvas.height) return null;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(img, 0, 0);
  const side = 8;
  const data = ctx.getImageData(Math.floor(canvas.width / 2 - side / 2), Math.floor(canvas.height / 2 - side / 2), side, side).data;
  const sum = [0, 0, 0];
  for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
  return sum.map((s) => Math.round(s / (side * side)));
}

/** The colour is the file's own (JPEG and scaling move it a little, the files' are far apart). */
function expectColour(got, file) {
  expect(got, file.label).not.toBeNull();
  for (let c = 0; c < 3; c++) expect(Math.abs(got[c] - file.colour[c]), `${file.label}: ${got} against ${file.colour}`).toBeLessThan(30);
}

/** The page's main module's path pair. */
const encodeInPage = (shell, text) => shell.withMain(([main, t]) => main.encodePathComponent(t), text);

/** Bytes as a URI component: what encodeURIComponent leaves as it is, every other byte "%XX". */
const percentBytes = (bytes) =>
  [...bytes].map((b) => (/[A-Za-z0-9\-_.!~*'()]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('');

test('the path pair: byte surrogates as their bytes, everything else as the URI functions write it, and back', async ({ shell }) => {
  await shell.open();
  const cases = await shell.withMain(([main]) => {
    const encode = [
      ['caf\udce9.jpg', 'caf%E9.jpg'],
      ['\udc8e\udc9f\udc83o.jpg', '%8E%9F%83o.jpg'],
      ['\udc80\udcff', '%80%FF'],
      ['caf\ufffd.jpg', 'caf%EF%BF%BD.jpg'],
      ['a b#?&=+%/写真.jpg', encodeURIComponent('a b#?&=+%/写真.jpg')],
      ['\ud83d\ude00\udce9', '%F0%9F%98%80%E9'],
      // Another lone surrogate is no byte of a name: it goes as U+FFFD.
      ['x\ud800y', 'x%EF%BF%BDy'],
      ['x\udc7f', 'x%EF%BF%BD'],
      ['\ud83d', '%EF%BF%BD'],
      ['', ''],
    ].map(([text, want]) => ({ fn: 'encode', text, want, got: main.encodePathComponent(text) }));
    const decode = [
      ['caf%E9.jpg', 'caf\udce9.jpg'],
      ['caf%e9.jpg', 'caf\udce9.jpg'],
      ['%8E%9F%83o.jpg', '\udc8e\udc9f\udc83o.jpg'],
      ['caf%EF%BF%BD.jpg', 'caf\ufffd.jpg'],
      ['%E5%86%99%F0%9F%98%80', '写真'.slice(0, 1) + '\ud83d\ude00'],
      // A sequence cut short, an overlong form, an encoded surrogate and a code point past
      // U+10FFFF are no UTF-8: each of their bytes stands alone.
      ['%E5%86', '\udce5\udc86'],
      ['%E5%86A', '\udce5\udc86A'],
      ['%C0%AF', '\udcc0\udcaf'],
      ['%ED%A0%80', '\udced\udca0\udc80'],
      ['%F4%90%80%80', '\udcf4\udc90\udc80\udc80'],
      ['%E9%C3%A9', '\udce9é'],
      // A "%" without two hex digits stays, as the server's decoding keeps it; "+" is a plus.
      ['100%', '100%'],
      ['%4', '%4'],
      ['%zz%41', '%zzA'],
      ['a+b', 'a+b'],
      ['é%41', 'éA'],
    ].map(([text, want]) => ({ fn: 'decode', text, want, got: main.decodePathComponent(text) }));
    // Every text of the program's form comes back (bytes that make valid UTF-8 never come as
    // surrogates: "\udcc3\udca9" is no such text).
    const back = ['caf\udce9.jpg', '\udc8e\udc9f\udc83o.jpg', 'caf\ufffd.jpg', '/p/a b%41#?.jpg', '\udce9\udca9'].map((text) => ({
      fn: 'round trip',
      text,
      want: text,
      got: main.decodePathComponent(main.encodePathComponent(text)),
    }));
    return [...encode, ...decode, ...back];
  });
  const hex = (s) => [...s].map((c) => c.codePointAt(0).toString(16)).join(' ');
  expect(cases.filter((c) => c.got !== c.want).map((c) => `${c.fn}(${hex(c.text)}): ${hex(c.got)} want ${hex(c.want)}`)).toEqual([]);
  // The server reads the encoded bytes back: "%E9" is no UTF-8, and "%EF%BF%BD" is U+FFFD's.
  expect(await encodeInPage(shell, `/x/${LATIN1.text}`)).toBe('%2Fx%2Fcaf%E9.jpg');
});

test('timeline, thumbnails, viewer and detail panel each show their own file', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home);
  const named = FILES.map((f) => ({ ...f, path: `${dir}/${f.text}` }));
  await shell.open();
  const cells = page.locator('#timeline-body .img-thumb-wrap');
  await expect(cells).toHaveCount(FILES.length, { timeout: 30_000 });
  expect(await cells.evaluateAll((els) => els.map((el) => el.dataset.path))).toEqual(named.map((f) => f.path));
  await expect(page.locator('#timeline-body img.lazy-thumb[data-thumb-state="ready"]')).toHaveCount(FILES.length);
  const thumbs = page.locator('#timeline-body img.lazy-thumb');
  const colours = [];
  for (let i = 0; i < FILES.length; i++) colours.push(await thumbs.nth(i).evaluate(middleColour));
  for (const [i, file] of named.entries()) expectColour(colours[i], file);

  const viewer = new ViewerPage(page, shell);
  const sheet = page.locator('#bottom-sheet-overlay');
  for (const [i, file] of named.entries()) {
    await test.step(file.label, async () => {
      await cells.nth(i).click();
      await expect(viewer.overlay).toBeVisible();
      const url = `${lumora.origin}/asset?path=${percentBytes(Buffer.concat([Buffer.from(`${dir}/`), file.bytes]))}`;
      await expect.poll(() => viewer.img.evaluate((img) => [img.src, img.dataset.viewerStage, img.complete && img.naturalWidth > 0])).toEqual([url, 'full', true]);
      expectColour(await viewer.img.evaluate(middleColour), file);

      await page.locator('#btnMenu').click();
      await sheet.locator('#si-detail').click();
      await expect(sheet.locator('.detail-table')).toBeVisible();
      const rows = Object.fromEntries(await sheet.locator('tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))));
      const size = (await readFile(Buffer.concat([Buffer.from(`${dir}/`), file.bytes]))).length;
      expect([rows.Path, rows['File name'], rows['File size'], rows.Resolution]).toEqual([file.path, file.text, `${(size / 1024).toFixed(1)} KB`, '320 × 240 px']);
      // A click on the shade beside the panel closes it; then back to the timeline.
      await sheet.dispatchEvent('click');
      await expect(sheet).toHaveCount(0);
      await shell.withMain(([main]) => main.goBack());
      await expect(viewer.overlay).toHaveCount(0);
    });
  }
});

test('a delete moves exactly the Latin-1 file to the trash, and an undo before that keeps it', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home);
  const doomed = `${dir}/${LATIN1.text}`;
  const viewer = new ViewerPage(page, shell);
  await page.clock.install();
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), { timeout: 30_000 })
    .toEqual([true, FILES.length]);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const before = await contents(dir);
  await viewer.open([doomed]);
  await pauseClockSoon(page);
  const deleteFromSheet = async () => {
    await page.locator('#btnMenu').click();
    await page.locator('#bottom-sheet-overlay #si-delete').click();
    await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
    await page.clock.runFor(100);
    await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
  };
  const listed = () => shell.withMain(([main]) => main.mainExports.allImages.map((e) => e.path));

  await deleteFromSheet();
  expect(await listed()).not.toContain(doomed);
  await page.locator('#delete-undo-toast button').click();
  await page.clock.runFor(6000);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  expect(await listed()).toContain(doomed);
  expect(await contents(dir)).toEqual(before);

  await shell.withMain(([main, p]) => main.navigate({ type: 'viewer', images: [p], index: 0, path: p }), doomed);
  await deleteFromSheet();
  await page.clock.runFor(6000);
  await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([doomed]);
  await expect.poll(() => trashedNames(lumora)).toEqual([LATIN1.bytes.toString('hex')]);
  const after = await contents(dir);
  const kept = { ...before };
  delete kept[LATIN1.bytes.toString('hex')];
  expect(after).toEqual(kept);
  expect(await listed()).not.toContain(doomed);
  expect(await listed()).toContain(`${dir}/${LATIN1_TWIN.text}`);
});

test('a favorite keeps its own file; the folder view lists all four with their thumbnails', async ({ page, shell, lumora }) => {
  const dir = await makeFolder(lumora.home);
  const named = FILES.map((f) => ({ ...f, path: `${dir}/${f.text}` }));
  const favourite = `${dir}/${SJIS.text}`;
  await openAlbumFolder(page, shell, FILES.length, FOLDER);
  const tiles = page.locator('.album-explorer-thumb');
  await expect(tiles).toHaveCount(FILES.length);
  expect((await tiles.evaluateAll((els) => els.map((el) => el.dataset.albumExplorerImg))).sort()).toEqual(named.map((f) => f.path).sort());
  await expect(page.locator('.album-explorer-thumb img[data-thumb-state="ready"]')).toHaveCount(FILES.length);
  for (let i = 0; i < FILES.length; i++) {
    const tile = tiles.nth(i);
    const shown = await tile.getAttribute('data-album-explorer-img');
    const file = named.find((f) => f.path === shown);
    expectColour(await tile.locator('img').evaluate(middleColour), file);
  }

  // The viewer's heart marks the Shift_JIS file, not its look-alike.
  const viewer = new ViewerPage(page, shell);
  await viewer.open([favourite]);
  const heart = page.locator('#btn-viewer-fav');
  await expect(heart).toHaveAttribute('data-is-fav', '0');
  await heart.click();
  await expect(heart).toHaveAttribute('data-is-fav', '1');
  expect(await shell.withMain(([main]) => main.invoke('get_favorites'))).toEqual([favourite]);
  const isFavourite = (p) => shell.withMain(([main, path]) => main.invoke('is_favorite', { path }), p);
  expect([await isFavourite(favourite), await isFavourite(`${dir}/${SJIS_TWIN.text}`)]).toEqual([true, false]);
  await shell.withMain(([main]) => main.goBack());

  // The favorites tab shows it with its own picture and opens the viewer on it.
  await page.locator('#bottomNav .navItem[data-tab="favorites"]').click();
  const cell = page.locator('#fav-grid .img-thumb-wrap');
  await expect(cell).toHaveCount(1);
  expect(await cell.evaluate((el) => el.dataset.path)).toBe(favourite);
  await expect(cell.locator('img.lazy-thumb[data-thumb-state="ready"]')).toHaveCount(1);
  expectColour(await cell.locator('img.lazy-thumb').evaluate(middleColour), SJIS);
  await cell.click({ position: { x: 20, y: 60 } });
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen)).toEqual({ type: 'viewer', images: [favourite], index: 0, path: favourite });
  await expect(heart).toHaveAttribute('data-is-fav', '1');
  expectColour(await viewer.img.evaluate(middleColour), SJIS);
});
