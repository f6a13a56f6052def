// Thumbnails of the albums folder grid: paused or dropped answers are retried a few times and
// then show "?", other failures show "?" at once; at most twelve requests wait on the native
// side, and the cells on screen get the free slots first.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { openAlbumsTab } from './support/screens.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';
import { jpegReply } from './timeline_cells_fixture.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 90_000 });

const SIZE = { width: 320, height: 240 };
const CAP = 12;
const TRIES = 5; // the first try and four retries

/** Opens the page on the library and the albums tab at the Pictures folder. */
async function openPictures(page, shell, total) {
  await openAlbumsTab(page, shell, total);
  await page.locator('.album-card').click();
  await expect(page.locator('.album-explorer-path')).toHaveText(/\/Pictures$/);
}

/** @returns {Promise<Record<string, {state: string, src: string}>>} */
function gridStates(page) {
  return page.evaluate(() => {
    const out = {};
    for (const img of document.querySelectorAll('.album-explorer-thumb img')) {
      out[img.dataset.src] = { state: img.dataset.thumbState ?? '', src: img.getAttribute('src') ?? '' };
    }
    return out;
  });
}

const run = promisify(execFile);

/**
 * The shape of a loaded picture and the colour at the centre of its four quarters.
 * @param {HTMLImageElement} img
 */
function pictureShape(img) {
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  const g = canvas.getContext('2d');
  g.drawImage(img, 0, 0);
  const red = (x, y) => {
    const [r, gr, b] = g.getImageData(Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data;
    return r > 180 && gr < 90 && b < 90;
  };
  const quarters = { 'top-left': [0.25, 0.25], 'top-right': [0.75, 0.25], 'bottom-left': [0.25, 0.75], 'bottom-right': [0.75, 0.75] };
  const redAt = Object.entries(quarters).filter(([, [x, y]]) => red(x, y)).map(([name]) => name);
  return { landscape: img.naturalWidth > img.naturalHeight, redAt };
}

const isQuestionMark = (src) => src.startsWith('data:image/svg+xml') && decodeURIComponent(src).includes('>?</text>');

test('control answers are retried while the cell stays; dropped ones up to a limit, then "?"; other failures and a recent failure\'s refusal show "?" at once', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, [{ date: '2026-05-01', count: 5 }], { sub: 'retry', ...SIZE });
  // A newer file elsewhere is the card's cover, so only the folder grid asks for these five.
  await makeLibrary(lumora.home, [{ date: '2026-05-09', count: 1 }], { sub: 'cover', ...SIZE });
  const [recovers, pausedLong, droppedForever, unreadable, refused] = lib.paths;
  const cases = [
    { path: recovers, errors: ['thumbnail paused for ui', 'abandoned', 'superseded'], state: 'ready', calls: 4 },
    // Paused past every wait of the list: still tried, never drawn as broken.
    { path: pausedLong, errors: Array(8).fill('thumbnail paused for ui'), state: 'ready', calls: 9 },
    { path: droppedForever, errors: Array(10).fill('thumbnail request dropped'), state: 'error', calls: TRIES },
    { path: unreadable, errors: ['cannot read file'], state: 'error', calls: 1 },
    // Refused for a failure the program remembers: the file's answer, given once.
    { path: refused, errors: Array(10).fill('thumbnail generation previously failed (cooldown)'), state: 'error', calls: 1 },
  ];
  const byPath = new Map(cases.map((c) => [c.path, c]));
  const jpeg = (await jpegReply(recovers)).ok;
  const calls = new Map();
  // The timeline asked for these files before; the answers below are the folder grid's.
  await openPictures(page, shell, 6);
  // The on-screen cells ask for an immediate thumbnail first; let those fail through.
  shell.answer('generate_immediate_thumbnail', (args) => (byPath.has(args.path) ? { err: 'not now' } : undefined));
  shell.answer('get_thumbnail_binary', (args) => {
    const c = byPath.get(args.path);
    if (!c) return undefined;
    const n = calls.get(args.path) ?? 0;
    calls.set(args.path, n + 1);
    return n < c.errors.length ? { err: c.errors[n] } : { ok: jpeg };
  });
  await page.locator('[data-album-subfolder]', { hasText: 'retry' }).click();
  await expect(page.locator('.album-explorer-thumb')).toHaveCount(5);
  await expect
    .poll(async () => {
      const s = await gridStates(page);
      return cases.map((c) => s[c.path]?.state);
    }, { timeout: 30_000 })
    .toEqual(cases.map((c) => c.state));
  const states = await gridStates(page);
  for (const c of cases) {
    expect(calls.get(c.path), c.path).toBe(c.calls);
    if (c.state === 'ready') expect(states[c.path].src).toMatch(/^blob:/);
    else expect(isQuestionMark(states[c.path].src), c.path).toBe(true);
  }
});

test('at most twelve requests wait at once, and cells scrolled onto the screen get the next slots', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, [{ date: '2026-06-01', count: 90 }], { sub: 'big', ...SIZE });
  const total = lib.paths.length;
  await openPictures(page, shell, total);

  const gen = shell.holdAnswers('generate_immediate_thumbnail');
  const bin = shell.holdAnswers('get_thumbnail_binary');
  const held = () => [...gen.pending, ...bin.pending];
  const dataUrl = `data:image/jpeg;base64,${(await jpegReply(lib.paths[0])).ok.base64}`;
  /** Answers every held call; the immediate ones with a picture, so each cell is done. */
  const releaseAll = async () => {
    for (const c of gen.pending) gen.release(c, { ok: dataUrl });
    for (const c of bin.pending) bin.release(c, await jpegReply(c.args.path));
  };

  await page.locator('[data-album-subfolder]', { hasText: 'big' }).click();
  await expect(page.locator('.album-explorer-thumb')).toHaveCount(total);
  await expect.poll(() => held().length).toBe(CAP);
  // The first twelve are cells of the first screen.
  const visibleAt = () =>
    page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return [...document.querySelectorAll('.album-explorer-thumb')]
        .filter((c) => {
          const b = c.getBoundingClientRect();
          return b.bottom > r.top && b.top < r.bottom;
        })
        .map((c) => c.getAttribute('data-album-explorer-img'));
    });
  const firstScreen = new Set(await visibleAt());
  expect(held().every((c) => firstScreen.has(c.args.path))).toBe(true);

  // Scroll to the end: the cells there jump the line.
  await page.evaluate(() => {
    document.getElementById('screen').scrollTop = 1e9;
  });
  const endScreen = await visibleAt();
  expect(endScreen.some((p) => firstScreen.has(p))).toBe(false);
  // The scroll handler has run once the cells there went to the urgent queue.
  await expect
    .poll(() => shell.callsOf('request_thumbnails_urgent').some((c) => c.args.paths.includes(endScreen.at(-1))))
    .toBe(true);
  const seen = new Set(shell.calls.map((c) => c.id));
  await releaseAll();
  await expect.poll(() => held().filter((c) => !seen.has(c.id)).length).toBe(CAP);
  const next = held().map((c) => c.args.path);
  const endSet = new Set(endScreen);
  expect(next.filter((p) => endSet.has(p)).length).toBe(Math.min(CAP, endScreen.length));

  // Every later round stays within the cap until all cells are done.
  for (let round = 0; round < 20; round++) {
    const states = Object.values(await gridStates(page));
    if (states.every((s) => s.state === 'ready')) break;
    expect(held().length).toBeLessThanOrEqual(CAP);
    const ids = new Set(held().map((c) => c.id));
    await releaseAll();
    await expect
      .poll(async () => {
        const open = Object.values(await gridStates(page)).filter((s) => s.state !== 'ready').length;
        return open === 0 || held().some((c) => !ids.has(c.id));
      })
      .toBe(true);
  }
  await expect.poll(async () => Object.values(await gridStates(page)).every((s) => s.state === 'ready')).toBe(true);
  expect(held().length).toBe(0);
});

test('a forced refresh reloads the grid image of its file, or shows "?" when that fails', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, [{ date: '2026-07-01', count: 3 }], { sub: 'edit', ...SIZE });
  await openPictures(page, shell, 3);
  await page.locator('[data-album-subfolder]', { hasText: 'edit' }).click();
  await expect(page.locator('.album-explorer-thumb img[data-thumb-state="ready"]')).toHaveCount(3);
  const cases = [
    { path: lib.paths[1], answer: await jpegReply(lib.paths[1]), state: 'ready', questionMark: false },
    { path: lib.paths[2], answer: { err: 'cannot read file' }, state: 'error', questionMark: true },
  ];
  for (const c of cases) {
    const before = (await gridStates(page))[c.path].src;
    shell.answer('get_thumbnail_binary', (args) => (args.path === c.path ? c.answer : undefined));
    const calls = shell.callsOf('get_thumbnail_binary').length;
    await page.evaluate((p) => window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path: p, ts: Date.now() } })), c.path);
    await expect.poll(async () => (await gridStates(page))[c.path].src).not.toBe(before);
    const s = (await gridStates(page))[c.path];
    expect(s.state).toBe(c.state);
    expect(isQuestionMark(s.src)).toBe(c.questionMark);
    // Only that file was asked for, at the grid size.
    const asked = shell.callsOf('get_thumbnail_binary').slice(calls);
    expect(asked.map((a) => [a.args.path, a.args.size])).toEqual([[c.path, 180]]);
  }
  expect((await gridStates(page))[lib.paths[0]].src).toMatch(/^blob:|^data:image\/jpeg/);
});

test('a HEIC with EXIF orientation 6 stands in the album grid as in the timeline: turned once, by libheif', async ({ page, shell, lumora }) => {
  // Stored 320 x 240 with the red quarter top-left, written the way libvips writes an iPhone's
  // HEIC tag: the EXIF orientation 6 beside pixels that HEIF readers show as they are.
  const source = path.join(lumora.home, 'heic-source.jpg');
  await run('convert', ['-size', '320x240', 'xc:rgb(0,160,0)', '-fill', 'rgb(230,0,0)', '-draw', 'rectangle 0,0 159,119', source]);
  await run('exiftool', ['-q', '-n', '-Orientation=6', '-overwrite_original', source]);
  const dir = path.join(lumora.home, 'Pictures', 'phone');
  await mkdir(dir, { recursive: true });
  const heic = path.join(dir, 'IMG_0001.heic');
  await run('vips', ['copy', source, `${heic}[compression=hevc,Q=90]`]);

  // The timeline's requests wait in the test, so the album grid makes the picture first.
  const early = shell.holdAnswers('get_thumbnail_binary');
  await openAlbumsTab(page, shell, 1);
  early.stop();
  await page.locator('.album-card').click();
  await page.locator('[data-album-subfolder]', { hasText: 'phone' }).click();
  const cell = page.locator('.album-explorer-thumb img[data-thumb-state="ready"]');
  await expect(cell).toHaveCount(1);
  // The on-screen cell took the immediate thumbnail (a data URL), not the binary one.
  expect(shell.callsOf('generate_immediate_thumbnail').some((c) => c.args.path === heic)).toBe(true);
  await expect(cell).toHaveAttribute('src', /^data:image\/jpeg;base64,/);
  expect(await cell.evaluate(pictureShape)).toEqual({ landscape: true, redAt: ['top-left'] });

  // The timeline cell's reply for the same file: the same shape, the same corner.
  const reply = await shell.withMain(([main, p]) => main.invoke('get_thumbnail_binary', { path: p, size: 180 }), heic);
  await page.evaluate(async ({ mime, base64 }) => {
    const img = document.createElement('img');
    img.id = 'timeline-reply-probe';
    img.src = `data:${mime};base64,${base64}`;
    document.body.appendChild(img);
    await img.decode();
  }, reply);
  expect(await page.locator('#timeline-reply-probe').evaluate(pictureShape)).toEqual({ landscape: true, redAt: ['top-left'] });
});
