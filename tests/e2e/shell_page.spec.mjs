// The page shell in Chromium against the real program: frame, tabs, back, header, start-up
// wiring, events, language and the page's content security policy.
import { test, expect } from './support/fixtures.mjs';
import { startLumora } from './support/lumora.mjs';
import { ShellPage } from './support/shell_page.mjs';

const TAB_ORDER = ['timeline', 'albums', 'favorites', 'convert', 'map', 'settings'];
const state = (shell) => shell.withMain(([main]) => JSON.parse(JSON.stringify(main.appState)));

test.describe('frame and navigation', () => {
  test.use({ locale: 'en-US' });

  test('the page is the frame: top bar, content and six tabs in order, timeline first', async ({ shell, page }) => {
    await shell.open();
    const children = await page.evaluate(() => [...document.getElementById('app').children].map((e) => e.id));
    expect(children).toEqual(['app-top-bar', 'screen', 'bottomNav']);
    const tabs = page.locator('#bottomNav .navItem');
    await expect(tabs).toHaveCount(6);
    expect(await tabs.evaluateAll((els) => els.map((e) => e.dataset.tab))).toEqual(TAB_ORDER);
    await expect(tabs.locator('.nav-label')).toHaveText(['Images', 'Folders', 'Favorites', 'Convert', 'Map', 'Settings']);
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'timeline');
    await expect(page.locator('#bottomNav svg.nav-svg')).toHaveCount(6);
    await expect(page.locator('#bottomNav [data-tab=albums] svg')).toHaveClass(/nav-svg-folder/);
    // As loaded, the body holds the root and the fast-sort hint bar, hidden.
    await expect(page.locator('#fast-delete-hint')).toBeHidden();
    await expect(page.locator('#fast-delete-hint span')).toHaveCount(7);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('ja');
  });

  test('every tab can be reached and says plainly when its screen is not in this build', async ({ shell, page }) => {
    await shell.open();
    for (const tab of [...TAB_ORDER.slice(1), 'timeline']) {
      await test.step(tab, async () => {
        await page.locator(`#bottomNav .navItem[data-tab=${tab}]`).click();
        await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', tab);
        expect((await state(shell)).tab).toBe(tab);
        if (tab === 'settings') {
          await expect(page.locator('#screen .settings-screen')).toBeVisible();
        } else if (tab === 'timeline') {
          await expect(page.locator('#screen #scan-banner, #screen #timeline-body')).toHaveCount(1);
        } else if (tab === 'albums') {
          // An empty library: the albums wait for the scan.
          await expect(page.locator('#screen .album-wait-text')).toHaveText('Scanning… Please wait');
        } else if (tab === 'favorites') {
          await expect(page.locator('#screen .fav-empty-text')).toHaveText('お気に入りがまだありません');
        } else if (tab === 'convert') {
          await expect(page.locator('#screen .convert-screen #run')).toBeVisible();
        } else if (tab === 'map') {
          await expect(page.locator('#screen #gps-load-btn')).toHaveText('照合する');
        } else {
          await expect(page.locator('#screen .screen-unavailable')).toHaveText('This screen is not part of this build yet.');
        }
        await expect(page.locator('#screen')).toHaveClass(tab === 'settings' ? /screen--settings/ : /^(?!.*screen--settings)/);
        await expect(page.locator('#screen')).toHaveClass(tab === 'convert' ? /screen--convert/ : /^(?!.*screen--convert)/);
        if (tab === 'map') {
          await expect(page.locator('#gps-tab-root > #gps-map-container')).toHaveCSS('display', 'flex');
        }
      });
    }
  });

  test('tools that are not in this build leave no dead buttons in the top bar', async ({ shell, page }) => {
    await shell.open();
    // Fast sort on the timeline and the albums, the similar search and the thumbnail rebuild on
    // the three grids (the search's button stays in the bar, hidden, on the other tabs), the
    // support page's button on every tab.
    const grids = new Set(['timeline', 'albums', 'favorites']);
    const withFastSort = new Set(['timeline', 'albums']);
    for (const tab of TAB_ORDER) {
      await page.locator(`#bottomNav .navItem[data-tab=${tab}]`).click();
      await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', tab);
      const ids = [
        ...(withFastSort.has(tab) ? ['btnHeaderFastDelete'] : []),
        ...(grids.has(tab) ? ['btnHeaderSimilar', 'btnHeaderThumbRebuild'] : []),
        'btnHeaderSupport',
      ];
      await expect(page.locator('#app-top-bar .app-top-bar-actions button')).toHaveCount(grids.has(tab) ? ids.length : ids.length + 1);
      await expect(page.locator('#app-top-bar .app-top-bar-actions button:visible')).toHaveCount(ids.length);
      for (const id of ids) await expect(page.locator(`#app-top-bar .app-top-bar-actions button#${id}`)).toBeVisible();
      if (!grids.has(tab)) await expect(page.locator('#btnHeaderSimilar')).toBeHidden();
      await expect(page.locator('#app-top-bar .app-top-bar-actions button#btnHeaderSupport')).toHaveText('☕ 開発者を応援する');
    }
    await expect(page.locator('#app-top-bar #thumb-progress-bar')).toBeHidden();
  });

  test('a tab click draws its tab once, however often the frame was rebuilt', async ({ shell, page }) => {
    await shell.open();
    for (let i = 0; i < 5; i++) {
      await page.locator('#bottomNav .navItem[data-tab=albums]').click();
      await page.locator('#bottomNav .navItem[data-tab=favorites]').click();
    }
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'favorites');
    // One click, one render: the bottom navigation is rebuilt exactly once.
    await page.evaluate(() => {
      window.__navRebuilds = 0;
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) if (n.id === 'bottomNav') window.__navRebuilds++;
      }).observe(document.getElementById('app'), { childList: true });
    });
    await page.locator('#bottomNav .navItem[data-tab=convert]').click();
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'convert');
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => window.__navRebuilds)).toBe(1);
  });

  test('leaving the viewer revokes the playback sessions once per route; viewer to viewer revokes nothing', async ({ shell, page }) => {
    await shell.open();
    const revokes = () => shell.callsOf('revoke_lumvp_playback_sessions').length;
    const viewer = { type: 'viewer', images: ['/p/a.jpg', '/p/b.jpg'], index: 0, path: '/p/a.jpg' };

    await shell.withMain(([main, v]) => main.navigate(v), viewer);
    expect((await state(shell)).screen.type).toBe('viewer');
    await shell.withMain(([main, v]) => main.navigate({ ...v, index: 1, path: '/p/b.jpg' }), viewer);
    await page.waitForTimeout(100);
    expect(revokes()).toBe(0);

    // goBack returns at once and does its work afterwards.
    await shell.withMain(([main]) => main.goBack());
    await expect.poll(async () => (await state(shell)).screen.type).toBe('nav');
    await expect.poll(revokes).toBe(1);

    await shell.withMain(([main, v]) => main.navigate(v), viewer);
    await page.locator('#bottomNav .navItem[data-tab=albums]').click();
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'albums');
    expect(await state(shell)).toEqual({ tab: 'albums', screen: { type: 'nav' } });
    await expect.poll(revokes).toBe(2);

    await shell.withMain(([main, v]) => main.navigate(v), viewer);
    await shell.withMain(([main]) => main.navigate({ type: 'nav' }));
    await expect.poll(revokes).toBe(3);
    await page.waitForTimeout(100);
    expect(revokes()).toBe(3);
  });

  test('a screen change overtaken before it drew leaves no trace', async ({ shell, page }) => {
    await shell.open();
    // A navigation to the viewer, overtaken at once by a tab click: the viewer is never
    // entered, so nothing is left to revoke.
    await page.evaluate(() => {
      window.__drawnSettings = false;
      new MutationObserver(() => {
        if (document.querySelector('#screen.screen--settings')) window.__drawnSettings = true;
      }).observe(document.getElementById('app'), { childList: true, subtree: true, attributes: true });
    });
    await shell.withMain(async ([main]) => {
      const first = main.navigate({ type: 'viewer', images: ['/p/a.jpg'], index: 0, path: '/p/a.jpg' });
      document.querySelector('#bottomNav .navItem[data-tab=favorites]').click();
      await first;
    });
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'favorites');
    expect(await state(shell)).toEqual({ tab: 'favorites', screen: { type: 'nav' } });
    await page.waitForTimeout(100);
    expect(shell.callsOf('revoke_lumvp_playback_sessions')).toHaveLength(0);

    // Two renders in a row: the older one stops, only the newer tab is ever drawn.
    await shell.withMain(async ([main]) => {
      main.appState.tab = 'settings';
      const older = main.render();
      main.appState.tab = 'albums';
      await Promise.all([older, main.render()]);
    });
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'albums');
    expect(await page.evaluate(() => window.__drawnSettings)).toBe(false);
  });

  test('goBack while the ID photo tool is open changes nothing and warns', async ({ shell, page }) => {
    await shell.open();
    const viewer = { type: 'viewer', images: ['/p/a.jpg'], index: 0, path: '/p/a.jpg' };
    await shell.withMain(([main, v]) => main.navigate(v), viewer);
    await page.evaluate(() => document.body.classList.add('lx-idphoto-open'));
    await shell.withMain(([main]) => main.goBack());
    await page.waitForTimeout(100);
    expect((await state(shell)).screen.type).toBe('viewer');
    expect(shell.consoleLines.some((l) => l.type === 'warning' && l.text.includes('[idPhoto][nav] goBack suppressed (id-photo open)'))).toBe(true);
  });

  test('the viewer record after removals and the slideshow badge', async ({ shell }) => {
    await shell.open();
    const result = await shell.withMain(async ([main]) => {
      await main.navigate({ type: 'viewer', images: ['/a', '/b', '/c', '/d'], index: 0, path: '/a', browseRoot: '/', fastDeleteMode: true });
      main.mainExports.syncViewerImagesAfterRemoval(['/a', '/b', '/x/c.jpg'], 99);
      const afterRemoval = JSON.parse(JSON.stringify(main.appState.screen));
      main.mainExports.updateSsBadge(3); // no slideshow button in this navigation: nothing happens
      return { afterRemoval, badges: document.querySelectorAll('#btnNavSlideshow').length };
    });
    expect(result.afterRemoval).toEqual({
      type: 'viewer',
      images: ['/a', '/b', '/x/c.jpg'],
      index: 2,
      path: '/x/c.jpg',
      browseRoot: '/',
      fastDeleteMode: true,
    });
    expect(result.badges).toBe(0);
  });
});

test.describe('start-up and events', () => {
  test.use({ locale: 'ja-JP' });

  test('listeners are registered in order before "webview-ready"; the scan starts 500 ms after the first screen', async ({ shell, page }) => {
    // Page time stands still until the test moves it.
    await page.clock.install({ time: new Date('2026-06-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-06-01T00:00:01Z'));
    await shell.open();
    const listened = shell.callsOf('plugin:event|listen').map((c) => c.args.event);
    const first = [
      'progress', 'file', 'convert_trace', 'scan_progress', 'scan_complete', 'timeline_hydrated', 'images_updated',
      'thumbnails_ready', 'thumb_backfill_classify', 'thumb_backfill_classify_done', 'thumb_backfill_progress',
      'lens_clipboard_ready', 'thumb_force_refresh', 'open-files',
      // The convert tab's window drags, bound again on every "webview-ready".
      'window-drag-drop', 'webview-ready',
    ];
    expect(listened.slice(0, first.length)).toEqual(first);
    // "webview-ready" may already have come back: its binding of the window drags again is all that follows.
    expect(listened.slice(first.length).filter((e) => e !== 'window-drag-drop')).toEqual([]);
    await expect.poll(() => shell.emits.map((e) => e.emit)).toEqual(['webview-ready']);
    const seq = shell.sequence;
    const listens = seq.flatMap((entry, i) => (entry === 'call:plugin:event|listen' ? [i] : []));
    expect(listens[first.length - 1]).toBeLessThan(seq.indexOf('emit:webview-ready'));

    await page.clock.runFor(450);
    expect(shell.callsOf('scan_all_images')).toHaveLength(0);
    await page.clock.runFor(100);
    await expect.poll(() => shell.calls.map((c) => c.cmd).filter((c) => c === 'scan_all_images' || c === 'start_file_watcher'))
      .toEqual(['scan_all_images', 'start_file_watcher']);
  });

  test('the face detector is preloaded once the first screen is up, never beside it', async ({ shell, page }) => {
    const fetched = [];
    page.on('request', (r) => {
      if (/\/assets\/face-api-[^/]*\.js$/.test(r.url())) fetched.push(r.url());
    });
    // The first screen waits for its date groups, held here until the test lets them go.
    const groups = shell.holdAnswers('get_date_groups', { program: true });
    await shell.open({ waitFor: null });
    await expect.poll(() => groups.answered.length).toBe(1);
    // Everything the page loads beside its first screen has long been asked for by now.
    await page.waitForLoadState('load');
    await page.waitForTimeout(300);
    expect(fetched).toEqual([]);
    const head = page.locator('head link[rel=modulepreload]');
    const listed = await page.locator('meta[name="lumora-later-preloads"]').getAttribute('content');
    expect(listed).toMatch(/^\.\/assets\/face-api-[^ ]+\.js$/);
    expect(await head.evaluateAll((links) => links.map((l) => l.getAttribute('href')))).not.toContain(listed);

    groups.passThrough();
    await expect(page.locator('html')).toHaveAttribute('data-app', 'ready');
    await expect.poll(() => fetched.length).toBe(1);
    expect(new URL(fetched[0]).pathname).toBe(listed.slice(1));
    await expect(page.locator(`head link[rel=modulepreload][href="${listed}"]`)).toHaveCount(1);
  });

  test('a first render that throws shows the emergency screen, and the scan still starts', async ({ shell, page }) => {
    // The root refuses its first markup: the first render fails, the emergency screen's write works.
    await page.addInitScript(() => {
      const desc = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML');
      let refused = false;
      Object.defineProperty(Element.prototype, 'innerHTML', {
        ...desc,
        set(value) {
          if (!refused && this.id === 'app') {
            refused = true;
            throw new Error('first render broken on purpose');
          }
          desc.set.call(this, value);
        },
      });
    });
    await shell.open({ waitFor: 'emergency' });
    await expect(page.locator('#app > #app-top-bar')).toHaveCount(1);
    await expect(page.locator('#app > #screen')).toHaveText('UI render failed. Check the developer console for details.');
    await expect(page.locator('#app > #screen')).toHaveCSS('color', 'rgb(255, 136, 136)');
    await expect(page.locator('#app > #bottomNav .navItem')).toHaveCount(6);
    expect(shell.consoleErrors.some((e) => e.includes('[main] initial render() failed:'))).toBe(true);
    await expect.poll(() => shell.callsOf('scan_all_images').length).toBe(1);
    // The emergency frame is bound: the tabs still work.
    await page.locator('#bottomNav .navItem[data-tab=map]').click();
    await expect(page.locator('#screen #gps-load-btn')).toBeVisible();
  });

  test('the thumbnail progress strip follows thumb_backfill_progress', async ({ shell, page }) => {
    await shell.open();
    const strip = page.locator('#thumb-progress-bar');
    const bar = strip.locator('progress');
    const text = page.locator('#thumb-progress-text');
    const cases = [
      { payload: { done: 3, total: 10 }, shown: true, bar: true, text: 'サムネイル作成中… 3 / 10' },
      { payload: { done: 5, total: 5 }, shown: false },
      { payload: { done: 0, total: 0, phase: 'preparing' }, shown: true, bar: false, text: null },
      { payload: { done: '4', total: '10' }, shown: true, bar: true, text: 'サムネイル作成中… 4 / 10' },
      { payload: { done: 1, total: 9, phase: 'complete' }, shown: false },
      { payload: { done: 2, total: 0 }, shown: false },
    ];
    for (const c of cases) {
      await test.step(JSON.stringify(c.payload), async () => {
        await shell.deliver('thumb_backfill_progress', c.payload);
        if (!c.shown) {
          await expect(strip).toBeHidden();
          return;
        }
        await expect(strip).toBeVisible();
        if (c.bar) {
          await expect(bar).toBeVisible();
          expect(await bar.evaluate((b) => [b.value, b.max])).toEqual([Number(c.payload.done), Number(c.payload.total)]);
        } else {
          await expect(bar).toBeHidden();
        }
        if (c.text) await expect(text).toHaveText(c.text);
        else await expect(text).not.toHaveText('');
      });
    }
    // Not a number: nothing changes.
    await shell.deliver('thumb_backfill_progress', { done: 'x', total: 10 });
    await shell.deliver('thumb_backfill_progress', { done: 1, total: 4 });
    await expect(text).toHaveText('サムネイル作成中… 1 / 4');
    await shell.deliver('thumbnails_ready', 7);
    await expect(strip).toBeHidden();
    // Off the timeline the strip hides.
    await shell.deliver('thumb_backfill_progress', { done: 1, total: 4 });
    await expect(strip).toBeVisible();
    await page.locator('#bottomNav .navItem[data-tab=albums]').click();
    await shell.deliver('thumb_backfill_progress', { done: 2, total: 4 });
    await expect(page.locator('#thumb-progress-bar')).toBeHidden();
  });

  test('with the progress strip shown the buttons keep their one line, the strip lies below them', async ({ shell, page }) => {
    for (const width of [1280, 900]) {
      await test.step(`${width} px wide`, async () => {
        await page.setViewportSize({ width, height: 800 });
        if (!shell.sockets.length) await shell.open();
        const boxes = () =>
          page.evaluate(() => {
            const box = (el) => {
              const r = el.getBoundingClientRect();
              return { top: r.top, bottom: r.bottom, height: r.height };
            };
            return {
              buttons: [...document.querySelectorAll('#app-top-bar .app-top-bar-actions button')].map(box),
              strip: box(document.getElementById('thumb-progress-bar')),
            };
          });
        await shell.deliver('thumb_backfill_progress', { done: 0, total: 0, phase: 'complete' });
        await expect(page.locator('#thumb-progress-bar')).toBeHidden();
        const before = await boxes();
        expect(before.buttons.length).toBeGreaterThanOrEqual(3);
        await shell.deliver('thumb_backfill_progress', { done: 3, total: 10 });
        await expect(page.locator('#thumb-progress-bar')).toBeVisible();
        const after = await boxes();
        // Each button as high as before (one line of text) and all on one row.
        expect(after.buttons.map((b) => b.height)).toEqual(before.buttons.map((b) => b.height));
        expect(new Set(after.buttons.map((b) => b.top)).size).toBe(1);
        expect(after.strip.top).toBeGreaterThanOrEqual(Math.max(...after.buttons.map((b) => b.bottom)));
      });
    }
  });

  test('in the narrowest window every top-bar button stays inside it, on one line of its own', async ({ shell, page }) => {
    await page.setViewportSize({ width: 480, height: 800 });
    await shell.open();
    await shell.deliver('thumb_backfill_progress', { done: 3, total: 10 });
    await expect(page.locator('#thumb-progress-bar')).toBeVisible();
    // Wider labels than the window holds on one row, as an album folder's five buttons are.
    await page.evaluate(() => {
      for (const b of document.querySelectorAll('#app-top-bar .app-top-bar-actions button')) b.style.minWidth = '200px';
    });
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('#app-top-bar .app-top-bar-actions button')].map((el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, height: r.height };
      }),
    );
    expect(boxes.length).toBeGreaterThanOrEqual(3);
    for (const b of boxes) {
      expect(b.left).toBeGreaterThanOrEqual(0);
      expect(b.right).toBeLessThanOrEqual(480);
    }
    expect(new Set(boxes.map((b) => Math.round(b.height))).size).toBe(1);
  });

  test('open-files opens openable files in the viewer; the map tab turns into the timeline', async ({ shell, page }) => {
    await shell.open();
    await shell.deliver('open-files', ['/docs/a.txt', '/docs/b.docx']);
    await page.waitForTimeout(150);
    expect((await state(shell)).screen).toEqual({ type: 'nav' });

    await page.locator('#bottomNav .navItem[data-tab=map]').click();
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'map');
    // The page takes the library's own extensions: "tif" as well as "tiff".
    await shell.deliver('open-files', ['/docs/a.txt', '/pics/IMG_1.JPG', '/pics/scan.tif', '/pics/clip.m4v']);
    await expect.poll(async () => (await state(shell)).screen.type).toBe('viewer');
    expect(await state(shell)).toEqual({
      tab: 'timeline',
      screen: {
        type: 'viewer',
        images: ['/pics/IMG_1.JPG', '/pics/scan.tif', '/pics/clip.m4v'],
        index: 0,
        path: '/pics/IMG_1.JPG',
      },
    });
    await expect(page.locator('#gps-map-container')).toBeHidden();
  });

  test('open-files on the convert tab goes to the convert tab, never to the viewer', async ({ shell, page }) => {
    await shell.open();
    await page.locator('#bottomNav .navItem[data-tab=convert]').click();
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'convert');
    await shell.deliver('open-files', ['/pics/IMG_1.jpg']);
    await page.waitForTimeout(150);
    expect(await state(shell)).toEqual({ tab: 'convert', screen: { type: 'nav' } });
  });

  test('scan_complete reloads the list and starts the hydration; thumb_force_refresh and the lens toast', async ({ shell, page }) => {
    const entries = [{ path: '/p/a.jpg', name: 'a.jpg', modified: 5, size: 1, timeline_sort_ts: 5 }];
    shell.answer('get_all_images', () => ({ ok: entries }));
    // Answered here, so no real hydration follows with its own reload.
    shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
    // Page time stands still, so the program's own scan never starts and only the delivered event counts.
    await page.clock.install({ time: new Date('2026-06-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-06-01T00:00:01Z'));
    await shell.open();
    await shell.deliver('scan_complete', 1);
    await expect.poll(() => shell.calls.map((c) => c.cmd).filter((c) => c === 'get_all_images' || c === 'hydrate_timeline_sort_timestamps'))
      .toEqual(['get_all_images', 'hydrate_timeline_sort_timestamps']);
    expect(await shell.withMain(([main]) => [main.mainExports.allImages, main.mainExports.scanComplete])).toEqual([entries, true]);

    await page.evaluate(() => {
      window.__refreshes = [];
      window.addEventListener('thumb-force-refresh', (e) => window.__refreshes.push(e.detail));
    });
    await shell.deliver('thumb_force_refresh');
    await shell.deliver('thumb_force_refresh', { path: '/p/a.jpg', ts: 42 });
    await expect.poll(() => page.evaluate(() => window.__refreshes.length)).toBe(2);
    const [first, second] = await page.evaluate(() => window.__refreshes);
    expect(first.path).toBe('');
    expect(typeof first.ts).toBe('number');
    expect(second).toEqual({ path: '/p/a.jpg', ts: 42 });

    await shell.deliver('lens_clipboard_ready', { path: '/p/a.jpg' });
    await expect(page.getByText('クリップボードにファイルをコピーしました（Googleレンズに貼り付け可能）')).toBeVisible();
  });

  test('the page saves the window state when it is hidden, once per change to hidden', async ({ shell, page }) => {
    await shell.open();
    const setVisibility = (v) =>
      page.evaluate((v) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
        document.dispatchEvent(new Event('visibilitychange'));
      }, v);
    await setVisibility('hidden');
    await expect.poll(() => shell.callsOf('save_window_state_now').length).toBe(1);
    await setVisibility('visible');
    await setVisibility('hidden');
    await expect.poll(() => shell.callsOf('save_window_state_now').length).toBe(2);
    await page.waitForTimeout(100);
    expect(shell.callsOf('save_window_state_now')).toHaveLength(2);
  });
});

test.describe('language', () => {
  const cases = [
    { locale: 'ja-JP', labels: ['タイムライン', 'フォルダ', 'お気に入り', '変換', 'マップ', '設定'], scanning: 'スキャン中...' },
    { locale: 'en-US', labels: ['Images', 'Folders', 'Favorites', 'Convert', 'Map', 'Settings'], scanning: 'Scanning…' },
    { locale: 'fr-FR', labels: ['Images', 'Folders', 'Favorites', 'Convert', 'Map', 'Settings'], scanning: 'Scanning…' },
  ];
  for (const c of cases) {
    test(`a browser in ${c.locale} shows the first screen in its language`, async ({ browser }, testInfo) => {
      const lumora = await startLumora();
      const context = await browser.newContext({ locale: c.locale, viewport: { width: 900, height: 680 } });
      try {
        const page = await context.newPage();
        const shell = new ShellPage(page, lumora);
        await shell.open();
        await expect(page.locator('#bottomNav .nav-label')).toHaveText(c.labels);
        // An empty library: the timeline's scanning view, in the page's language.
        await expect(page.locator('#screen #scan-msg')).toHaveText(c.scanning);
        // Kept as an artefact to look at, not compared pixel by pixel.
        const shot = await page.screenshot({ path: testInfo.outputPath(`first-screen-${c.locale}.png`) });
        await testInfo.attach(`first screen ${c.locale}`, { body: shot, contentType: 'image/png' });
      } finally {
        await context.close();
        await lumora.stop();
      }
    });
  }
});

test.describe('content security policy', () => {
  test('the page runs only its own scripts: markup cannot run handlers or inline scripts', async ({ shell, page }) => {
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    });
    let policy = '';
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/' && r.status() === 200) policy = r.headers()['content-security-policy'] ?? '';
    });
    await shell.open();
    expect(policy).toContain("script-src 'self'");
    expect(policy).toContain("'wasm-unsafe-eval'");
    expect(policy).not.toMatch(/script-src[^;]*'unsafe-(inline|eval)'/);
    // Loading the page itself breaks no rule.
    expect(await page.evaluate(() => window.__violations)).toEqual([]);

    const ran = await page.evaluate(async () => {
      window.__ran = [];
      document.body.insertAdjacentHTML('beforeend', `<img src="data:," onerror="window.__ran.push('handler')">`);
      const s = document.createElement('script');
      s.textContent = "window.__ran.push('inline')";
      document.body.append(s);
      await new Promise((r) => setTimeout(r, 100));
      return { ran: window.__ran, violations: window.__violations };
    });
    expect(ran.ran).toEqual([]);
    expect(ran.violations.length).toBeGreaterThan(0);
  });
});
