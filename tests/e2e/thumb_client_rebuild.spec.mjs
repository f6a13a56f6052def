// Rebuilding the visible thumbnails and the forced refresh of grid cells, in Chromium against
// the real program on a generated library. The grid cells are markup the test puts on screen
// (the cells of the timeline and of the favorites grid as those screens draw them), so each
// case decides exactly which cells are visible.
import path from 'node:path';
import { test as base, expect } from './support/fixtures.mjs';
import { BARRIER, test } from './support/quiet_shell.mjs';
import { makeLibrary, LIBRARY_ENV } from './support/library.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

// The pipeline leaves files under 1,000 bytes alone; photos of this size are above that.
const PHOTO = { width: 320, height: 240 };

const barrier = (shell) => shell.withMain(([main, cmd]) => main.invoke(cmd), BARRIER);

/**
 * Timeline cells: [path, top (px inside the screen area), image data attributes].
 * @param {[string, number, Record<string, string>][]} cells
 */
async function putTimelineCells(shell, cells) {
  await shell.withMain(([, list]) => {
    const screen = document.getElementById('screen');
    const body = document.createElement('div');
    body.id = 'test-cells';
    body.style.cssText = 'position:relative;height:6000px';
    for (const [p, top, data] of list) {
      const wrap = document.createElement('div');
      wrap.className = 'img-thumb-wrap';
      wrap.dataset.path = p;
      wrap.style.cssText = `position:absolute;left:0;top:${top}px;width:100px;height:100px`;
      const img = document.createElement('img');
      img.className = 'lazy-thumb';
      img.dataset.src = p;
      Object.assign(img.dataset, data);
      img.style.cssText = 'width:100px;height:100px';
      wrap.appendChild(img);
      body.appendChild(wrap);
    }
    screen.replaceChildren(body);
    screen.scrollTop = 0;
  }, cells);
}

/** Starts the rebuild in the page and records the refresh events it sends. */
async function startRebuild(shell) {
  await shell.withMain(async ([main]) => {
    window.__refreshed = [];
    if (!window.__refreshListened) {
      window.__refreshListened = true;
      window.addEventListener('thumb-force-refresh', (ev) => window.__refreshed.push(ev.detail));
    }
    const mod = await main.thumbs.loadThumbRebuild();
    window.__rebuild = mod.rebuildVisibleThumbnails();
  });
}

const finishRebuild = (shell) => shell.withMain(() => window.__rebuild.then(() => window.__refreshed));
const text = (shell, key, params) => shell.withMain(([main, [k, p]]) => main.t(k, p), [key, params]);

test.describe('rebuilding the visible thumbnails', () => {
  test('where there is nothing to rebuild only a toast is shown', async ({ shell, page }) => {
    await shell.open();
    // [tab, toast key]
    const ROWS = [
      ['map', 'thumbRebuildNavOnly'],
      ['convert', 'thumbRebuildNavOnly'],
      ['settings', 'thumbRebuildNavOnly'],
      ['timeline', 'thumbRebuildNone'],
    ];
    for (const [tab, key] of ROWS) {
      await test.step(tab, async () => {
        await shell.withMain(async ([main, t]) => {
          main.appState.tab = t;
          await (await main.thumbs.loadThumbRebuild()).rebuildVisibleThumbnails();
        }, tab);
        await expect(page.getByText(await text(shell, key), { exact: true }).last()).toBeVisible();
      });
    }
    await barrier(shell);
    expect(shell.callsOf('rebuild_thumbnails')).toEqual([]);
    expect(shell.callsOf('get_thumbnail_binary')).toEqual([]);
  });

  test('the visible cells are rebuilt four at a time, refreshed, and failures are counted', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(lumora.home, [{ date: '2026-12-01', count: 7 }], PHOTO);
    const [p0, p1, p2, p3, p4, p5, p6] = lib.paths;
    const missing = path.join(lib.root, 'gone.jpg');
    await shell.open();

    // [cells, visible paths in order, failed]
    const ROWS = [
      {
        name: 'one file is gone',
        cells: [
          [p0, 0, { thumbVpCore: '1', thumbVpNear: '1' }],
          [p1, 0, { thumbVpNear: '1' }],
          [p2, 110, { thumbState: 'ready' }],
          [p0, 110, { thumbState: 'ready' }], // the same file twice is rebuilt once
          [missing, 220, { thumbVpCore: '1' }],
          [p3, 220, {}],
          [p4, 330, { thumbVpCore: '1' }],
          [p5, 5000, { thumbVpCore: '1', thumbVpNear: '1' }], // far below the screen area
          [p6, -400, { thumbState: 'ready' }], // above it
        ],
        visible: [p0, p1, p2, missing, p3, p4],
        failed: 1,
      },
      {
        name: 'every file is there',
        cells: [
          [p5, 0, { thumbVpCore: '1' }],
          [p6, 0, { thumbVpCore: '1' }],
          [p0, 110, { thumbVpCore: '1' }],
          [p1, 110, { thumbVpCore: '1' }],
          [p2, 220, { thumbVpCore: '1' }],
        ],
        visible: [p5, p6, p0, p1, p2],
        failed: 0,
      },
    ];
    for (const row of ROWS) {
      await test.step(row.name, async () => {
        await putTimelineCells(shell, row.cells);
        expect(await shell.withMain(async ([main]) => (await main.thumbs.loadThumbRebuild()).getVisibleImagePaths())).toEqual(
          row.visible,
        );
        const mark = shell.calls.length;
        const since = (cmd) => shell.calls.slice(mark).filter((c) => c.cmd === cmd);
        const held = shell.holdAnswers('get_thumbnail_binary', { program: true });
        await startRebuild(shell);
        await expect.poll(() => since('rebuild_thumbnails').map((c) => c.args)).toEqual([{ paths: row.visible, size: 180 }]);
        // Four requests are on their way and none has been answered: a fifth cannot have left.
        await expect.poll(() => held.waiting).toBe(4);
        await barrier(shell);
        expect(since('get_thumbnail_binary')).toHaveLength(4);
        held.passThrough();

        const refreshed = await finishRebuild(shell);
        const regenerated = since('get_thumbnail_binary').slice(0, row.visible.length).map((c) => c.args);
        expect(regenerated).toEqual(row.visible.map((p) => ({ path: p, size: 180 })));
        expect(refreshed.map((d) => d.path)).toEqual(row.visible);
        expect(new Set(refreshed.map((d) => d.ts)).size).toBe(1);
        const n = row.visible.length;
        const toast = row.failed
          ? await text(shell, 'thumbRebuildPartial', { n, failed: row.failed })
          : await text(shell, 'thumbRebuildDone', { n });
        await expect(page.getByText(toast, { exact: true }).last()).toBeVisible();
      });
    }
  });

  test('a failing rebuild_thumbnails ends the rebuild without regenerating or a toast', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(lumora.home, [{ date: '2026-12-02', count: 2 }], PHOTO);
    await shell.open();
    await putTimelineCells(shell, lib.paths.map((p, i) => [p, i * 110, { thumbVpCore: '1' }]));
    shell.answer('rebuild_thumbnails', () => ({ err: 'cache folder unavailable' }));
    await startRebuild(shell);
    expect(await finishRebuild(shell)).toEqual([]);
    expect(shell.callsOf('get_thumbnail_binary')).toEqual([]);
    const done = await text(shell, 'thumbRebuildDone', { n: 2 });
    await expect(page.getByText(done)).toHaveCount(0);
  });

  test('in the viewer the picture on screen is the visible one', async ({ shell }) => {
    await shell.open();
    const got = await shell.withMain(async ([main]) => {
      const mod = await main.thumbs.loadThumbRebuild();
      const saved = main.appState.screen;
      main.appState.screen = { type: 'viewer', images: ['/lib/a.jpg', '/lib/b.jpg'], index: 1, path: '/lib/b.jpg' };
      const a = mod.getVisibleImagePaths();
      main.appState.screen = { type: 'viewer', images: ['/lib/a.jpg', '/lib/b.jpg'], index: 0 };
      const b = mod.getVisibleImagePaths();
      main.appState.screen = saved;
      return [a, b];
    });
    expect(got).toEqual([['/lib/b.jpg'], ['/lib/a.jpg']]);
  });
});

base.describe('rebuilding on the timeline the program draws', () => {
  base.use({ lumoraOptions: { env: LIBRARY_ENV } });

  base('the header button rebuilds every visible cell and the cells show their thumbnails again', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(
      lumora.home,
      // Two short days: every cell fits on the first screen.
      [
        { date: '2026-12-05', count: 3 },
        { date: '2026-12-01', count: 2 },
      ],
      PHOTO,
    );
    await shell.open();
    const ready = page.locator('#timeline-body .img-thumb-wrap img.lazy-thumb[data-thumb-state="ready"]');
    await expect(ready).toHaveCount(lib.paths.length, { timeout: 20_000 });
    const before = shell.callsOf('get_thumbnail_binary').length;

    await page.locator('#btnHeaderThumbRebuild').click();
    const done = await shell.withMain(([main, n]) => main.t('thumbRebuildDone', { n }), lib.paths.length);
    await expect(page.getByText(done, { exact: true })).toBeVisible();
    expect(shell.callsOf('rebuild_thumbnails').map((c) => c.args)).toEqual([{ paths: lib.paths, size: 180 }]);
    const regenerated = shell.callsOf('get_thumbnail_binary').slice(before, before + lib.paths.length);
    expect(regenerated.map((c) => c.args.path).sort()).toEqual([...lib.paths].sort());
    await expect(ready).toHaveCount(lib.paths.length);
    const shown = await page.locator('#timeline-body img.lazy-thumb').evaluateAll((imgs) =>
      imgs.every((img) => img.src.startsWith('blob:') && img.src === img.dataset.objUrl),
    );
    expect(shown).toBe(true);
  });
});

test.describe('the favorites grid on a forced refresh', () => {
  test('each cell of the refreshed file reloads at 200 px once; a failure marks it broken', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, [{ date: '2026-12-03', count: 1 }], { ...PHOTO, sub: 'お気に入り 1' });
    const real = lib.paths[0];
    const gone = path.join(lib.root, 'gone #1.jpg');
    await shell.open();
    await shell.withMain(async ([main, paths]) => {
      const grid = document.createElement('div');
      grid.id = 'fav-grid';
      grid.className = 'img-grid';
      for (const p of paths) {
        const wrap = document.createElement('div');
        wrap.className = 'img-thumb-wrap';
        // A favorites cell holds its path as it came, as the tab writes it.
        wrap.dataset.path = p;
        const img = document.createElement('img');
        img.className = 'lazy-thumb';
        wrap.appendChild(img);
        grid.appendChild(wrap);
      }
      document.getElementById('screen').replaceChildren(grid);
      const mod = await main.thumbs.loadThumbRebuild();
      mod.bindFavoritesThumbForceRefresh();
      mod.bindFavoritesThumbForceRefresh();
      for (const p of paths) window.dispatchEvent(new CustomEvent('thumb-force-refresh', { detail: { path: p, ts: 1 } }));
    }, [real, gone]);

    const cells = shell.page.locator('#fav-grid .img-thumb-wrap');
    await expect(cells.nth(0)).not.toHaveClass(/thumb-loading/);
    await expect(cells.nth(1)).toHaveClass(/thumb-broken/);
    const state = await shell.withMain(() =>
      [...document.querySelectorAll('#fav-grid img')].map((img) => ({
        blob: img.src.startsWith('blob:') && img.src === img.dataset.objUrl,
        hash: Boolean(img.dataset.thumbPathHash),
        opacity: img.style.opacity,
      })),
    );
    expect(state).toEqual([
      { blob: true, hash: true, opacity: '1' },
      { blob: false, hash: false, opacity: '0' },
    ]);
    expect(shell.callsOf('get_thumbnail_binary').map((c) => c.args)).toEqual([
      { path: real, size: 200 },
      { path: gone, size: 200 },
    ]);
  });
});
