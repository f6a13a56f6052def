// What becomes of a timeline cell's answer, in Chromium against the real program: a reload
// shares the call still on its way, a late answer for a cell that moved on is dropped,
// failures show their placeholder (or none), and a forced refresh loads a shown cell again.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';
import {
  BLANK_GIF, PHOTO_SIZE, cellStates, cellsByBand, drawCells, jpegReply, readyCount, traceOf, waitForCalls,
} from './timeline_cells_fixture.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

const PROBE = 'get_thumbnail_binary_disk_cache_only';
const GEN = 'get_thumbnail_binary';

/** One day of six photos: every cell is on screen and no load waits for a slot. */
async function smallLibrary(lumora) {
  return makeLibrary(lumora.home, [{ date: '2024-03-10', count: 6 }], PHOTO_SIZE);
}

const callsFor = (shell, cmd, path) => shell.callsOf(cmd).filter((c) => c.args.path === path);

/** @param {string} src */
function placeholderKind(src) {
  if (!src.startsWith('data:image/svg+xml,')) return 'none';
  const svg = decodeURIComponent(src.slice('data:image/svg+xml,'.length));
  if (svg.includes('>fmt<') && svg.includes('>!<')) return 'unsupported';
  if (svg.includes('>?<')) return 'broken';
  return 'other';
}

const forceRefresh = (shell, path) =>
  shell.page.evaluate((p) => window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path: p, ts: Date.now() } })), path);

test.describe('answers and cells', () => {
  test('a cell reset while its request is on its way waits on that same call', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const [first] = lib.paths;
    shell.quietLibrary();
    await shell.open();
    const gen = shell.holdAnswers(GEN);
    await drawCells(shell, lib.days);
    await waitForCalls(shell, GEN, [first]);

    await forceRefresh(shell, first);
    // The new load has passed its disk probe once the hint is back: its request is made.
    await expect.poll(async () => (await cellStates(shell, [first]))[first].hint).toBe(true);
    await expect.poll(() => callsFor(shell, PROBE, first).length).toBe(2);
    expect(callsFor(shell, GEN, first)).toHaveLength(1);

    gen.release(gen.pending.find((c) => c.args.path === first), await jpegReply(first));
    await expect.poll(() => readyCount(shell, [first])).toBe(1);
    expect(callsFor(shell, GEN, first)).toHaveLength(1);
    // The first load no longer owned the cell; the second painted it.
    expect(await traceOf(shell, first)).toMatchObject({ requested: 2, committed: 1, discarded: 1, lastReason: 'gen:reqId-mismatch' });
  });

  test('an answer that arrives after the cell changed its path is dropped', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const [first] = lib.paths;
    shell.quietLibrary();
    await shell.open();
    const gen = shell.holdAnswers(GEN);
    await drawCells(shell, lib.days);
    await waitForCalls(shell, GEN, [first]);

    const other = `${lib.root}/elsewhere.jpg`;
    await shell.page.evaluate(
      ([from, to]) => {
        const img = document.querySelector(`img[data-src="${from}"]`);
        img.dataset.src = to;
        img.parentElement.dataset.path = to;
      },
      [first, other],
    );
    gen.release(gen.pending.find((c) => c.args.path === first), await jpegReply(first));
    await expect.poll(async () => (await traceOf(shell, first))?.lastReason).toBe('gen:path-mismatch');
    expect((await cellStates(shell, [other]))[other].src).toBe(BLANK_GIF);
    expect((await traceOf(shell, first)).committed).toBe(0);
  });

  test('failure texts decide between no placeholder, "?" and "!", with one hint toast per page', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const pics = `${lumora.home}/Pictures`;
    const cases = [
      // The native job was replaced: not the cell's failure, it stays empty to load again.
      { path: lib.paths[0], err: 'thumbnail request superseded', state: '', placeholder: 'none', broken: false },
      { path: `${pics}/a.heic`, err: 'ffmpeg: heif decoder missing', state: 'error', placeholder: 'unsupported', broken: true },
      { path: `${pics}/b.HEIC`, err: 'ffmpeg: heif decoder missing', state: 'error', placeholder: 'unsupported', broken: true },
      { path: `${pics}/c.png`, err: 'img decode error', state: 'error', placeholder: 'broken', broken: true },
      { path: `${pics}/d.jpg`, err: 'cannot read file', state: 'error', placeholder: 'broken', broken: true },
      { path: `${pics}/e.mp4`, err: 'ffmpeg: hevc codec not found', state: 'error', placeholder: 'unsupported', broken: true },
      // A recent failure refused without a new try: the file's answer, on which the cell ends.
      { path: lib.paths[1], err: 'thumbnail generation previously failed (cooldown)', state: 'error', placeholder: 'broken', broken: true },
      // The fallback ran and failed too: that is the file's failure.
      { path: `${pics}/f.jpg`, err: 'thumbnail paused for ui ; ffmpeg fallback failed: no stream', state: 'error', placeholder: 'broken', broken: true },
      // A folder's name is no answer: the file under it is broken.
      { path: `${pics}/Abandoned places/g.jpg`, err: `thumb open failed: ${pics}/Abandoned places/g.jpg: not a JPEG file`, state: 'error', placeholder: 'broken', broken: true },
    ];
    const byPath = new Map(cases.map((c) => [c.path, c]));
    shell.quietLibrary();
    shell.answer(GEN, (args) => (byPath.has(args.path) ? { err: byPath.get(args.path).err } : undefined));
    // The native log itself fails: the page says so on its console and goes on.
    shell.answer('log_heif_ui_toast', () => ({ err: 'log sink gone' }));
    await shell.open();
    await shell.page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.tagName === 'DIV' && !n.className && !n.id) window.__toasts.push(n.textContent);
      }).observe(document.body, { childList: true });
    });
    await drawCells(shell, [{ date: '2024-03-10', paths: cases.map((c) => c.path) }]);

    await waitForCalls(shell, GEN, cases.map((c) => c.path));
    await expect.poll(async () => (await traceOf(shell, cases[0].path))?.lastReason).toBe('catch:superseded');
    await expect
      .poll(async () => Object.values(await cellStates(shell, cases.map((c) => c.path))).filter((c) => c.state === 'error').length)
      .toBe(cases.filter((c) => c.state === 'error').length);
    const states = await cellStates(shell, cases.map((c) => c.path));
    for (const c of cases) {
      const cell = states[c.path];
      expect({ path: c.path, state: cell.state, placeholder: placeholderKind(cell.src), broken: cell.broken, loading: cell.loading }).toEqual({
        path: c.path,
        state: c.state,
        placeholder: c.placeholder,
        broken: c.broken,
        loading: false,
      });
    }

    // Two HEIC failures and a video decoder failure: the native side hears of the first
    // HEIC only, and on Linux the settings hint is the one toast of the page.
    const heif = shell.callsOf('log_heif_ui_toast');
    expect(heif).toHaveLength(1);
    expect(heif[0].args).toMatchObject({ source: 'timeline', reason: 'ffmpeg: heif decoder missing' });
    expect([cases[1].path, cases[2].path]).toContain(heif[0].args.path);
    await expect
      .poll(() => shell.consoleLines.filter((l) => l.type === 'warning' && l.text.startsWith('[heif] ui-toast')).length)
      .toBe(1);
    const hint = await shell.withMain(([main]) => main.t('toastLinuxCompatCheckSettings'));
    expect(await shell.page.evaluate(() => window.__toasts)).toEqual([hint]);
  });

  test('a cell answered "thumbnail paused for ui" loads again by itself and shows its thumbnail', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const [first] = lib.paths;
    let paused = 2;
    shell.quietLibrary();
    shell.answer(GEN, (args) => (args.path === first && paused-- > 0 ? { err: 'thumbnail paused for ui' } : undefined));
    await shell.open();
    await drawCells(shell, lib.days);
    await expect.poll(() => readyCount(shell, lib.paths), { timeout: 15_000 }).toBe(lib.paths.length);
    expect(callsFor(shell, GEN, first)).toHaveLength(3);
    expect((await cellStates(shell, [first]))[first].broken).toBe(false);
  });

  // A warm-up of the same file takes a waiting request's place in the program's queue (the
  // request is answered "superseded"), or a cancel gives it up ("abandoned"). Where no viewport
  // pass runs any more (it ends after its few seconds), the cell still loads again by itself.
  for (const answer of ['superseded', 'abandoned']) {
    test(`a cell answered "${answer}" loads again by itself and shows its thumbnail`, async ({ shell, lumora }) => {
      const lib = await smallLibrary(lumora);
      const [first] = lib.paths;
      let replaced = 2;
      shell.quietLibrary();
      shell.answer(GEN, (args) => (args.path === first && replaced-- > 0 ? { err: answer } : undefined));
      await shell.open();
      await drawCells(shell, lib.days);
      await expect.poll(() => readyCount(shell, lib.paths), { timeout: 15_000 }).toBe(lib.paths.length);
      expect(callsFor(shell, GEN, first)).toHaveLength(3);
      expect((await cellStates(shell, [first]))[first].broken).toBe(false);
    });
  }

  // Opening the viewer pauses all thumbnail work and the waiting cells are answered
  // "abandoned": behind the viewer they stay empty and ask nothing; the grid's next pass loads them.
  test('cells given up when the viewer opens load nothing behind it, and load once the grid is back', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    shell.quietLibrary();
    await shell.open();
    const held = shell.holdAnswers(GEN);
    await drawCells(shell, lib.days);
    await waitForCalls(shell, GEN, lib.paths);
    await shell.withMain(([main, p]) => main.navigate({
      type: 'viewer', images: p.paths.map((path) => ({ path })), index: 0, path: p.paths[0], browseRoot: p.root,
    }), { paths: lib.paths, root: lib.root });
    await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
    const before = shell.callsOf(GEN).length;
    held.stop();
    for (const call of held.pending) held.release(call, { err: 'abandoned' });
    // Longer than the first three waits of a cell's loading again.
    await shell.page.waitForTimeout(2_500);
    const behind = shell.callsOf(GEN).slice(before).filter((c) => c.args.size !== 1920);
    expect(behind).toEqual([]);
    expect(await readyCount(shell, lib.paths)).toBe(0);
    // The grid shown again (a return to the tab draws the real timeline in place of these
    // cells, so the return is played here): the next pass loads them.
    await shell.withMain(([main]) => {
      document.getElementById('viewer-overlay')?.remove();
      main.appState.screen = { type: 'nav' };
      main.thumbs.requestLoadNearCells();
    });
    await expect.poll(() => readyCount(shell, lib.paths), { timeout: 15_000 }).toBe(lib.paths.length);
  });

  test('a painted cell has all its tries again for its next load', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const [first] = lib.paths;
    let replaced = 2;
    shell.quietLibrary();
    shell.answer(PROBE, () => ({ ok: null }));
    shell.answer(GEN, (args) => (args.path === first && replaced-- > 0 ? { err: 'superseded' } : undefined));
    await shell.open();
    await drawCells(shell, lib.days);
    await expect.poll(() => readyCount(shell, lib.paths), { timeout: 15_000 }).toBe(lib.paths.length);
    // Three more replacements after the refresh: two tries would be left without a new count.
    replaced = 3;
    await forceRefresh(shell, first);
    await expect.poll(() => callsFor(shell, GEN, first).length, { timeout: 15_000 }).toBe(7);
    await expect.poll(() => readyCount(shell, [first])).toBe(1);
  });

  test('a forced refresh of a shown cell loads it again', async ({ shell, lumora }) => {
    const lib = await smallLibrary(lumora);
    const [first, second] = lib.paths;
    shell.quietLibrary();
    await shell.open();
    await drawCells(shell, lib.days);
    await expect.poll(() => readyCount(shell, lib.paths), { timeout: 15_000 }).toBe(lib.paths.length);
    const before = await cellStates(shell, [first, second]);

    await forceRefresh(shell, first);
    await expect.poll(() => callsFor(shell, PROBE, first).length).toBe(2);
    await expect.poll(() => readyCount(shell, [first])).toBe(1);
    const after = await cellStates(shell, [first, second]);
    expect(after[first].src).not.toBe(before[first].src);
    // The old URL was released with the refresh, the other cell was left alone.
    expect(after[second].src).toBe(before[second].src);
    expect(callsFor(shell, PROBE, second)).toHaveLength(1);
    expect(await traceOf(shell, first)).toMatchObject({ requested: 2, committed: 2 });
  });

  test('answers of cells below the screen wait while visible cells are on their way, and not for ever', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, [{ date: '2024-03-10', count: 60 }], PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    const probes = shell.holdAnswers(PROBE);
    await drawCells(shell, lib.days);
    const bands = await cellsByBand(shell);
    const core = new Set(bands.core);
    const below = bands.near.filter((p) => !core.has(p));
    expect(core.size).toBeGreaterThan(0);
    expect(below.length).toBeGreaterThan(0);
    await waitForCalls(shell, PROBE, bands.near);
    // The order in which cells are painted.
    await shell.page.evaluate(() => {
      window.__paintOrder = [];
      new MutationObserver((records) => {
        for (const r of records) if (r.target.dataset.thumbState === 'ready') window.__paintOrder.push(r.target.dataset.src);
      }).observe(document.getElementById('timeline-body'), { subtree: true, attributeFilter: ['data-thumb-state'] });
    });
    const replies = new Map();
    for (const path of bands.near) replies.set(path, await jpegReply(path));
    // Sent back to back, so that the page receives them together.
    const answer = (paths) => {
      for (const path of paths) probes.release(probes.pending.find((c) => c.args.path === path), replies.get(path));
    };

    // A cell below answers first, then the visible ones, then the other cells below: the cell
    // below waits, and a visible one is painted first. (How long it waits depends on how fast
    // the page turns the visible answers into pictures, so only the first place is certain.)
    answer(below.slice(0, 1));
    answer([...core]);
    answer(below.slice(1));
    await expect.poll(() => readyCount(shell, bands.near)).toBe(bands.near.length);
    const order = await shell.page.evaluate(() => window.__paintOrder);
    expect(core.has(order[0])).toBe(true);
    expect(order.indexOf(below[0])).toBeGreaterThan(0);

    // Visible cells that never answer hold the cells below only for a moment.
    await shell.page.evaluate(() => {
      window.__paintOrder = [];
    });
    for (const path of bands.near) await forceRefresh(shell, path);
    await expect.poll(() => probes.pending.length).toBe(bands.near.length);
    answer(below);
    await expect.poll(() => readyCount(shell, below)).toBe(below.length);
    expect(await readyCount(shell, [...core])).toBe(0);
    probes.stop();
  });
});
