// Cells that cannot get a picture end once: a damaged file's cell shows "?" (state "error") and
// asks no more, in the timeline, the albums folder grid and the favorites grid, also when the
// program refuses it for a failure of an earlier run (a fail marker kept on disk), after the
// header's rebuild (one new chance each) and over the viewport passes of a scroll. A change of
// the file, as the watcher reports it, gives its cell one new chance.
import { execFile } from 'node:child_process';
import { copyFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { startLumora } from './support/lumora.mjs';
import { ShellPage } from './support/shell_page.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';
import { makeClip, makeTextNamedJpeg, makeTruncatedJpeg, makeTruncatedMp4 } from './support/damaged_files.mjs';

const run = promisify(execFile);

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 120_000 });

/** The commands that make or read a thumbnail for one path. */
const THUMB_CALLS = new Set(['get_thumbnail_binary', 'generate_immediate_thumbnail', 'get_thumbnail_binary_disk_cache_only']);
/** A cell that has ended asks at most this often for its picture (a probe, a request, a retry). */
const MAX_CALLS = 3;
/** How long an ended cell is watched for calls it should no longer make. */
const QUIET_MS = 3000;

/** The thumbnail calls per path since call number `from`. @param {ShellPage} shell */
function thumbCallsPerPath(shell, from = 0) {
  const out = {};
  for (const call of shell.calls.slice(from)) {
    if (!THUMB_CALLS.has(call.cmd)) continue;
    const p = /** @type {any} */ (call.args).path;
    out[p] = (out[p] ?? 0) + 1;
  }
  return out;
}

const isQuestionMark = (src) => src.startsWith('data:image/svg+xml') && decodeURIComponent(src).includes('>?</text>');
/** The timeline's mark for a file whose format its decoders lack ("!" over "fmt"), which a cut clip gets. */
const isFormatMark = (src) => src.startsWith('data:image/svg+xml') && decodeURIComponent(src).includes('>!</text>');

/**
 * Each cell's state and whether it shows "?", by path, in one grid.
 * @param {import('@playwright/test').Page} page
 * @param {string} selector  the grid's cell images; each holds its path in data-src or in its wrapper's data-path
 */
function cellsOf(page, selector) {
  return page.evaluate((selector) => {
    const out = {};
    for (const img of document.querySelectorAll(selector)) {
      const p = img.dataset.src ?? img.closest('[data-path]')?.dataset.path ?? '';
      out[p] = { state: img.dataset.thumbState ?? '', src: img.getAttribute('src') ?? '', broken: !!img.closest('.thumb-broken') };
    }
    return out;
  }, selector);
}

/**
 * Waits until every cell of `expected` (path → "ready" | "error") has its state, then checks that
 * no cell asks for more in the next seconds and that each asked at most MAX_CALLS times since
 * call `from`. Returns the calls per path.
 */
async function expectEnded(page, shell, selector, expected, from, label) {
  const paths = Object.keys(expected);
  const states = async () => {
    const cells = await cellsOf(page, selector);
    return Object.fromEntries(paths.map((p) => [p, cells[p]?.state]));
  };
  const countsNow = () => {
    const calls = thumbCallsPerPath(shell, from);
    return JSON.stringify(Object.fromEntries(paths.map((p) => [path.basename(p), calls[p] ?? 0])));
  };
  try {
    await expect.poll(states, { timeout: 30_000 }).toEqual(expected);
  } catch (err) {
    console.log(`[thumb calls per cell] ${label}, cells not ended: ${countsNow()}`);
    throw err;
  }
  const settled = thumbCallsPerPath(shell, from);
  await page.waitForTimeout(QUIET_MS);
  const later = thumbCallsPerPath(shell, from);
  const cells = await cellsOf(page, selector);
  console.log(`[thumb calls per cell] ${label}: ${countsNow()}`);
  for (const p of paths) {
    expect({ p, state: cells[p].state }).toEqual({ p, state: expected[p] });
    if (expected[p] === 'error') expect(isQuestionMark(cells[p].src) || isFormatMark(cells[p].src), p).toBe(true);
    expect(later[p] ?? 0, `${p}: calls after it ended`).toBe(settled[p] ?? 0);
    expect(later[p] ?? 0, `${p}: calls`).toBeLessThanOrEqual(MAX_CALLS);
  }
  return later;
}

/** A library of two good photos and the damaged files, each with its own time. */
async function damagedLibrary(home) {
  const lib = await makeLibrary(home, [{ date: '2026-04-01', count: 2 }], { sub: 'lib' });
  const at = (h) => Date.parse(`2026-04-02T${String(h).padStart(2, '0')}:00:00Z`);
  const damaged = {
    cut: await makeTruncatedJpeg(lib.root, 'cut.jpg', { when: at(10) }),
    text: await makeTextNamedJpeg(lib.root, 'text.jpg', { when: at(11) }),
    clip: await makeTruncatedMp4(lib.root, 'cut.mp4', { when: at(12) }),
  };
  const good = { photo: lib.paths[0], other: lib.paths[1], video: await makeClip(lib.root, 'clip.mp4', { when: at(9) }) };
  const expected = {
    [damaged.cut]: 'error',
    [damaged.text]: 'error',
    [damaged.clip]: 'error',
    [good.photo]: 'ready',
    [good.other]: 'ready',
    [good.video]: 'ready',
  };
  return { root: lib.root, damaged, good, expected, total: 6 };
}

const TIMELINE_CELLS = '#timeline-body img.lazy-thumb';

/** Opens a page of `lumora` on the timeline and waits for its cells. */
async function openTimeline(page, lumora, total) {
  const shell = new ShellPage(page, lumora);
  await shell.open();
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(total, { timeout: 30_000 });
  return shell;
}

/** Runs the timeline's viewport passes as scrolls do: each scroll's idle pass loads for up to 4 s. */
async function scrollPasses(page, times) {
  for (let i = 0; i < times; i++) {
    await page.evaluate(() => document.getElementById('screen').dispatchEvent(new Event('scroll')));
    await page.waitForTimeout(250);
  }
}

test('timeline: damaged files end in "?" once, also refused for an earlier run\'s failure, over scroll passes and a rebuild', async ({ page, lumora }) => {
  const lib = await damagedLibrary(lumora.home);
  // First run: the failures are made, and their markers kept on disk.
  let shell = await openTimeline(page, lumora, lib.total);
  await expectEnded(page, shell, TIMELINE_CELLS, lib.expected, 0, 'first run');
  await lumora.stop({ keepFolders: true });

  // Second run on the same folders: the program refuses the damaged files for the failure it
  // remembers; the cells end on that answer as on the failure itself.
  const again = await startLumora({ folders: lumora.folders, env: LIBRARY_ENV });
  try {
    const second = await page.context().newPage();
    shell = await openTimeline(second, again, lib.total);
    await scrollPasses(second, 3);
    await expectEnded(second, shell, TIMELINE_CELLS, lib.expected, 0, 'second run, with scroll passes');

    // The header's rebuild: one new chance for every visible cell, then each ends again.
    const before = shell.calls.length;
    const rebuild = second.locator('#btnHeaderThumbRebuild');
    await rebuild.click();
    await expect.poll(() => shell.callsOf('rebuild_thumbnails').length).toBe(1);
    // The button is enabled again once the cells were told to load anew.
    await expect(rebuild).toBeEnabled();
    const afterRebuild = await expectEnded(second, shell, TIMELINE_CELLS, lib.expected, before, 'after rebuild');
    for (const p of Object.values(lib.damaged)) expect(afterRebuild[p], `${p}: its new chance`).toBeGreaterThanOrEqual(1);
  } finally {
    await again.stop();
  }
});

test('timeline: a damaged file written anew gets one new chance; the others stay as they ended', async ({ page, lumora }) => {
  const lib = await damagedLibrary(lumora.home);
  const shell = await openTimeline(page, lumora, lib.total);
  await expectEnded(page, shell, TIMELINE_CELLS, lib.expected, 0, 'before the change');

  // A good photo taken on the same day is written over the truncated JPEG; the watcher dates it
  // by its capture time and reports the change.
  const before = shell.calls.length;
  const photo = path.join(lumora.home, 'replacement.jpg');
  await copyFile(lib.good.photo, photo);
  await run('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2026:04:02 10:30:00', photo]);
  await copyFile(photo, lib.damaged.cut);
  await expect.poll(() => thumbCallsPerPath(shell, before)[lib.damaged.cut] ?? 0, { timeout: 30_000 }).toBeGreaterThan(0);
  const counts = await expectEnded(page, shell, TIMELINE_CELLS, { ...lib.expected, [lib.damaged.cut]: 'ready' }, before, 'after the change');
  expect(counts[lib.damaged.text] ?? 0).toBe(0);
  expect(counts[lib.damaged.clip] ?? 0).toBe(0);
});

/** @param {ShellPage} shell @param {string[]} paths */
async function addFavorites(shell, paths) {
  for (const p of paths) expect(await shell.withMain(([main, x]) => main.invoke('toggle_favorite', { path: x }), p)).toBe(true);
}

/** Opens the page of the fixture's program and waits until the scan listed `total` files. */
async function openScanned(page, lumora, total) {
  const shell = new ShellPage(page, lumora);
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), { timeout: 30_000 })
    .toEqual([true, total]);
  return shell;
}

const GRIDS = [
  {
    name: 'albums folder grid',
    selector: '.album-explorer-thumb img',
    open: async (page) => {
      await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
      await page.locator('.album-card').first().click();
      await page.locator('[data-album-subfolder]', { hasText: 'lib' }).click();
    },
  },
  {
    name: 'favorites grid',
    selector: '#fav-grid img.lazy-thumb',
    open: async (page, shell, paths) => {
      await addFavorites(shell, paths);
      await page.locator('#bottomNav .navItem[data-tab="favorites"]').click();
    },
  },
];

for (const grid of GRIDS) {
  test(`${grid.name}: damaged files end in "?" once, a refusal for a recent failure too, and videos take the video route`, async ({ page, lumora }) => {
    const lib = await damagedLibrary(lumora.home);
    const shell = await openScanned(page, lumora, lib.total);
    // One damaged file is refused as the program refuses a file that failed in an earlier run.
    const refused = lib.damaged.text;
    shell.answer('get_thumbnail_binary', (args) =>
      args.path === refused ? { err: 'thumbnail generation previously failed (cooldown)' } : undefined,
    );
    const before = shell.calls.length;
    await grid.open(page, shell, Object.keys(lib.expected));
    await expect(page.locator(grid.selector)).toHaveCount(lib.total);
    await expectEnded(page, shell, grid.selector, lib.expected, before, grid.name);
    // The videos never went to the still generator, whose failure markers would skip their warm-up.
    const stills = shell.calls.slice(before).filter((c) => c.cmd === 'generate_immediate_thumbnail').map((c) => c.args.path);
    for (const video of [lib.good.video, lib.damaged.clip]) {
      expect(stills, video).not.toContain(video);
      expect(shell.calls.slice(before).some((c) => c.cmd === 'get_thumbnail_binary' && c.args.path === video), video).toBe(true);
    }
  });
}

test('a forced refresh of a path, as the program sends it for a changed file, gives its ended timeline cell one new chance', async ({ page, lumora }) => {
  const lib = await damagedLibrary(lumora.home);
  const shell = await openTimeline(page, lumora, lib.total);
  await expectEnded(page, shell, TIMELINE_CELLS, lib.expected, 0, 'timeline before the refresh');
  const before = shell.calls.length;
  await shell.deliver('thumb_force_refresh', { path: lib.damaged.text, ts: Date.now() });
  await expect.poll(() => thumbCallsPerPath(shell, before)[lib.damaged.text] ?? 0).toBeGreaterThan(0);
  const counts = await expectEnded(page, shell, TIMELINE_CELLS, lib.expected, before, 'timeline after the refresh');
  expect(Object.keys(counts)).toEqual([lib.damaged.text]);
});
