// The viewer on generated photos: which item a screen record opens, the empty folder, loads
// that are overtaken, keys, zoom, swipes, fullscreen, leaving, and the video and HEIC branches
// (the PDF pages have pdf_viewer.spec.mjs), and TIFFs, which reach the page as JPEG or PNG.
import { execFile } from 'node:child_process';
import { copyFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { ViewerPage, jpegReply, makeClip, makePhotos } from './viewer_page.mjs';

const run = promisify(execFile);

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

test.describe('opening', () => {
  test('the record picks the item: path first, else the clamped index', async ({ page, shell, lumora }) => {
    const photos = await makePhotos(lumora.home, 3);
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    const cases = [
      { name: 'the path of the record', index: 0, path: photos[2], want: 2 },
      { name: 'a path not in the list opens the index', index: 1, path: '/nowhere/else.jpg', want: 1 },
      { name: 'an index beyond the end opens the last', index: 9, path: undefined, want: 2 },
      { name: 'a negative index opens the first', index: -4, path: undefined, want: 0 },
      // On Linux a blank is part of a file name: the path with blanks around it names no listed item.
      { name: 'a path with surrounding blanks is another path: the index opens', index: 0, path: `  ${photos[1]}  `, want: 0 },
    ];
    for (const c of cases) {
      await test.step(c.name, async () => {
        await viewer.open(photos, { index: c.index, path: c.path });
        await expect(viewer.counter).toHaveText(`${c.want + 1} / 3`);
        await viewer.expectFull(photos[c.want]);
        expect(await viewer.index()).toBe(c.want);
        await expect(viewer.folderLine).toHaveText(path.dirname(photos[c.want]));
      });
    }
  });

  test('names with Japanese letters, spaces, "#", "%" and a backslash open and step', async ({ page, shell, lumora }) => {
    const photos = await makePhotos(lumora.home, 1);
    const dir = path.dirname(photos[0]);
    const names = ['写真 1.jpg', 'a#b%20c.jpg', 'back\\slash.jpg'];
    const files = [];
    for (const name of names) {
      const file = path.join(dir, name);
      await copyFile(photos[0], file);
      files.push(file);
    }
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    await viewer.open(files, { index: 0 });
    for (const [i, file] of files.entries()) {
      if (i > 0) await viewer.press('ArrowRight');
      await viewer.expectFull(file);
      expect(await viewer.img.evaluate((el) => el.naturalWidth)).toBe(320);
    }
  });

  test('an empty list shows the empty folder and the browse root', async ({ page, shell }) => {
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    await viewer.open([], { index: 0, path: undefined, browseRoot: '/srv/photos/empty/' });
    const main = page.locator('#viewer-main');
    await expect(main).toContainText('📁');
    await expect(main).toContainText('No images in this folder');
    await expect(page.locator('#viewer-media-slot')).toHaveCount(0);
    await expect(page.locator('#viewer-prev')).toHaveCount(0);
    await expect(viewer.counter).toHaveText('');
    await expect(viewer.folderLine).toHaveText('/srv/photos/empty');
    await expect(page.locator('body')).toHaveClass(/lx-viewer-open/);
  });
});

test('the neighbours are fetched ahead; a rebuilt thumbnail of the item on show reloads it', async ({
  page,
  shell,
  lumora,
}) => {
  const photos = await makePhotos(lumora.home, 4);
  const clip = await makeClip(lumora.home);
  const list = [photos[0], photos[1], clip, photos[2], photos[3]];
  /** @type {string[]} */
  const fetched = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/asset') fetched.push(u.searchParams.get('path') ?? '');
  });
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(list, { index: 1 });
  await viewer.expectFull(photos[1]);
  await expect.poll(() => fetched.includes(photos[0])).toBe(true);
  // The neighbour after it is a video: no file fetch for it, and none beyond the neighbours.
  await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r(undefined))));
  expect(fetched).not.toContain(clip);
  expect(fetched).not.toContain(photos[2]);

  const loads = () => shell.callsOf('video_diag_probe_path').length;
  const before = loads();
  await shell.withMain(([main, paths]) => main.library.reloadViewerThumbnailsForPaths(paths), [photos[3]]);
  await shell.withMain(([main, paths]) => main.library.reloadViewerThumbnailsForPaths(paths), [photos[1]]);
  await expect.poll(() => shell.callsOf('video_diag_probe_path').slice(before).map((c) => c.args.path)).toEqual([photos[1]]);
  await viewer.expectFull(photos[1]);

  // After a step the item on show is another than the record was opened on.
  await viewer.press('ArrowLeft');
  await viewer.expectFull(photos[0]);
  const stepped = loads();
  await shell.withMain(([main, paths]) => main.library.reloadViewerThumbnailsForPaths(paths), [photos[0]]);
  await expect.poll(() => shell.callsOf('video_diag_probe_path').slice(stepped).map((c) => c.args.path)).toEqual([photos[0]]);
});

test.describe('touch', () => {
  test.use({ hasTouch: true });

  test('a one-finger swipe of more than 60 px moves; two fingers pinch the zoom', async ({ page, shell, lumora }) => {
    const photos = await makePhotos(lumora.home, 3);
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
    await viewer.open(photos, { index: 1 });
    await viewer.expectFull(photos[1]);
    const { x, y } = await viewer.centre(viewer.slot);

    const swipes = [
      { dx: -50, want: 1 },
      { dx: -80, want: 2 },
      { dx: 80, want: 1 },
    ];
    for (const c of swipes) {
      await touch('touchStart', [{ x, y }]);
      await touch('touchMove', [{ x: x + c.dx / 2, y }]);
      await touch('touchMove', [{ x: x + c.dx, y }]);
      await touch('touchEnd', []);
      await viewer.expectFull(photos[c.want]);
      expect(await viewer.index()).toBe(c.want);
    }

    // Fingers 100 px apart moving to 200 px apart: twice the scale, and no swipe on lifting.
    await touch('touchStart', [{ x: x - 50, y, id: 1 }, { x: x + 50, y, id: 2 }]);
    await touch('touchMove', [{ x: x - 75, y, id: 1 }, { x: x + 75, y, id: 2 }]);
    await touch('touchMove', [{ x: x - 100, y, id: 1 }, { x: x + 100, y, id: 2 }]);
    await touch('touchEnd', [{ x: x + 100, y, id: 2 }]);
    await touch('touchEnd', []);
    await expect(viewer.zoomPill).toHaveText('200%');
    expect(await viewer.index()).toBe(1);
    const modes = shell.callsOf('set_thumbnail_generation_mode').map((c) => c.args.mode);
    expect(modes.slice(-2)).toEqual(['paused', 'interactive']);
  });
});

test('rapid ArrowRight never lets an older picture replace the current one', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 5);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  // The files of items 1 and 2 answer only when the test lets them.
  const held = new Set([photos[1], photos[2]]);
  /** @type {(() => void)[]} */
  const waiting = [];
  let releasedAll = false;
  let startedHeld = 0;
  let finishedHeld = 0;
  await page.route(/\/asset\?path=/, async (route) => {
    const file = new URL(route.request().url()).searchParams.get('path');
    if (!held.has(file) || releasedAll) return route.continue();
    startedHeld += 1;
    await new Promise((resolve) => waiting.push(() => resolve(undefined)));
    await route.continue();
    finishedHeld += 1;
  });
  await viewer.open(photos, { index: 0 });
  await viewer.expectFull(photos[0]);
  await page.evaluate(() => {
    window.__srcs = [];
    const img = document.getElementById('viewer-img');
    new MutationObserver(() => window.__srcs.push(img.getAttribute('src') ?? '')).observe(img, {
      attributes: true,
      attributeFilter: ['src'],
    });
  });
  for (let i = 0; i < 3; i++) await viewer.press('ArrowRight');
  await viewer.expectFull(photos[3]);
  await expect(viewer.counter).toHaveText('4 / 5');
  await expect.poll(() => startedHeld).toBeGreaterThan(0);
  releasedAll = true;
  for (const go of waiting.splice(0)) go();
  await expect.poll(() => finishedHeld).toBe(startedHeld);
  // Late answers are drained through the page: one more idle period and a frame.
  await page.evaluate(() => new Promise((r) => requestIdleCallback(() => requestAnimationFrame(() => r(undefined)))));
  await viewer.expectFull(photos[3]);
  const srcs = await page.evaluate(() => window.__srcs);
  const shownPaths = srcs.filter(Boolean).map((s) => new URL(s, 'http://x').searchParams.get('path'));
  expect(shownPaths.filter((p) => held.has(p))).toEqual([]);
  expect(shownPaths.at(-1)).toBe(photos[3]);
});

test('the key table of normal mode', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 4);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.recordKeys();
  const cases = [
    { key: 'ArrowRight', from: 1, to: 2, prevented: true },
    { key: 'ArrowDown', from: 1, to: 2, prevented: true },
    { key: 'ArrowLeft', from: 1, to: 0, prevented: true },
    { key: 'ArrowRight', from: 3, to: 3, prevented: true, note: 'no wrap at the end' },
    { key: 'ArrowLeft', from: 0, to: 0, prevented: true, note: 'no wrap at the start' },
    { key: 'f', from: 2, to: 2, prevented: true, note: 'favorite without moving', favorite: true },
    { key: 'F', from: 1, to: 1, prevented: true, note: 'favorite without moving', favorite: true },
    { key: 'Space', from: 2, to: 2, prevented: false, note: 'not a video' },
    { key: 'x', from: 2, to: 2, prevented: false },
  ];
  for (const c of cases) {
    await test.step(`${c.key} on item ${c.from}${c.note ? ` (${c.note})` : ''}`, async () => {
      await viewer.open(photos, { index: c.from });
      await viewer.expectFull(photos[c.from]);
      const toggles = shell.callsOf('toggle_favorite').length;
      await viewer.press(c.key);
      await viewer.expectFull(photos[c.to]);
      expect(await viewer.index()).toBe(c.to);
      expect(await viewer.lastKey()).toMatchObject({ prevented: c.prevented });
      const wantToggles = c.favorite ? [{ path: photos[c.from] }] : [];
      await expect.poll(() => shell.callsOf('toggle_favorite').slice(toggles).map((x) => x.args)).toEqual(wantToggles);
    });
  }

  await test.step('Ctrl+Z with nothing to undo says the delete failed', async () => {
    await viewer.press('Control+z');
    await expect(viewer.toasts.filter({ hasText: 'Could not delete' })).toHaveCount(1);
  });

  await test.step('Escape leaves the viewer; the keys are gone with it', async () => {
    await viewer.press('Escape');
    await expect(viewer.overlay).toHaveCount(0);
    await expect(page.locator('body')).not.toHaveClass(/lx-viewer-open/);
    await viewer.press('ArrowRight');
    expect(await viewer.lastKey()).toMatchObject({ key: 'ArrowRight', prevented: false });
  });
});

test('keys typed into a text field or meant for a dialog are not viewer keys', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 3);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  const cases = [
    { field: '<input type="text">', inside: true, takes: false },
    { field: '<textarea></textarea>', inside: true, takes: false },
    { field: '<div contenteditable="true">x</div>', inside: true, takes: false },
    { field: '<input type="range" min="0" max="10">', inside: true, takes: true },
    { field: '<input type="checkbox">', inside: true, takes: true },
    { field: '<input type="text">', inside: false, takes: false },
    { field: '<input type="checkbox">', inside: false, takes: false },
    { field: '<div role="dialog" aria-modal="true"><button>OK</button></div>', inside: false, takes: false },
  ];
  for (const c of cases) {
    await test.step(`${c.field} ${c.inside ? 'inside' : 'outside'} the viewer`, async () => {
      await viewer.open(photos, { index: 0 });
      await viewer.expectFull(photos[0]);
      await page.evaluate(({ field, inside }) => {
        const host = document.createElement('div');
        host.id = 'test-field-host';
        host.style.cssText = 'position:fixed;top:80px;left:80px;z-index:100000;pointer-events:auto';
        host.innerHTML = field;
        (inside ? document.getElementById('viewer-toolbar') : document.body).appendChild(host);
        /** @type {HTMLElement} */ (host.querySelector('button') ?? host.firstElementChild).focus();
      }, c);
      await viewer.press('ArrowRight');
      const want = c.takes ? 1 : 0;
      await viewer.expectFull(photos[want]);
      expect(await viewer.index()).toBe(want);
      await page.evaluate(() => document.getElementById('test-field-host')?.remove());
    });
  }
});

test('the wheel keeps the zoom within 50% and 800%; a double-click toggles 250% and 100%', async ({
  page,
  shell,
  lumora,
}) => {
  // Each wheel event is a round trip through the browser: slow on a busy machine.
  test.setTimeout(90_000);
  const photos = await makePhotos(lumora.home, 2);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(photos, { index: 0 });
  await viewer.expectFull(photos[0]);
  const { x, y } = await viewer.centre(viewer.slot);
  await page.mouse.move(x, y);
  // 0.9^7 < 0.5: ten steps down reach the floor; from there 1.1^30 > 16 reaches the ceiling.
  for (let i = 0; i < 10; i++) await page.mouse.wheel(0, 120);
  await expect(viewer.zoomPill).toHaveText('50%');
  for (let i = 0; i < 32; i++) await page.mouse.wheel(0, -120);
  await expect(viewer.zoomPill).toHaveText('800%');
  await expect(viewer.slot).toHaveCSS('will-change', 'transform');
  expect(await viewer.slot.evaluate((el) => el.style.transform)).toContain('scale(8)');

  await page.mouse.dblclick(x, y);
  await expect(viewer.zoomPill).toHaveText('100%');
  await page.mouse.dblclick(x, y);
  await expect(viewer.zoomPill).toHaveText('250%');

  // Dragging the zoomed picture pans it and is no swipe.
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x - 150, y + 30, { steps: 5 });
  await page.mouse.up();
  expect(await viewer.slot.evaluate((el) => el.style.transform)).toBe('scale(2.5) translate(-60px, 12px)');
  expect(await viewer.index()).toBe(0);

  await page.mouse.dblclick(x, y);
  await expect(viewer.zoomPill).toHaveText('100%');
  expect(await viewer.slot.evaluate((el) => el.style.transform)).toBe('scale(1) translate(0px, 0px)');
  await expect(viewer.slot).toHaveCSS('will-change', 'auto');
});

test('a mouse swipe of 60 px stays, 61 px moves', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 3);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  const cases = [
    { dx: -60, want: 1 },
    { dx: -61, want: 2 },
    { dx: 60, want: 1 },
    { dx: 61, want: 0 },
  ];
  for (const c of cases) {
    await test.step(`${c.dx} px`, async () => {
      await viewer.open(photos, { index: 1 });
      await viewer.expectFull(photos[1]);
      // Beside the picture (a native drag would carry the file away), clear of the arrows.
      const { box } = await viewer.centre(viewer.slot);
      const startX = box.x + 200;
      const y = box.y + 30;
      await page.mouse.move(startX, y);
      await page.mouse.down();
      await page.mouse.move(startX + c.dx, y, { steps: 4 });
      await page.mouse.up();
      await viewer.expectFull(photos[c.want]);
      expect(await viewer.index()).toBe(c.want);
    });
  }
});

test('fullscreen on and off; Escape in fullscreen only leaves fullscreen', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 2);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(photos, { index: 0 });
  await viewer.expectFull(photos[0]);
  const fullscreenId = () => page.evaluate(() => document.fullscreenElement?.id ?? null);

  await page.locator('#viewer-btn-fs-still').click();
  await expect.poll(fullscreenId).toBe('viewer-overlay');
  await viewer.press('F11');
  await expect.poll(fullscreenId).toBe(null);
  await viewer.press('F11');
  await expect.poll(fullscreenId).toBe('viewer-overlay');

  await viewer.press('Escape');
  await expect.poll(fullscreenId).toBe(null);
  await expect(viewer.overlay).toBeVisible();
  await viewer.press('Escape');
  await expect(viewer.overlay).toHaveCount(0);
});

test('the Back button and a tab switch take the overlay and the body class away', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 2);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.recordKeys();
  const leaves = [
    { name: 'Back', leave: () => page.locator('#btnBack').click(), fast: false },
    { name: 'the albums tab', leave: () => page.locator('#bottomNav .navItem[data-tab="albums"]').click(), fast: false },
    { name: 'the albums tab from fast sort', leave: () => page.locator('#bottomNav .navItem[data-tab="albums"]').click(), fast: true },
  ];
  for (const c of leaves) {
    await test.step(c.name, async () => {
      await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
      await viewer.open(photos, { index: 0, fastDeleteMode: c.fast });
      if (c.fast) await expect(viewer.hint).toBeVisible();
      await c.leave();
      await expect(viewer.overlay).toHaveCount(0);
      await expect(page.locator('body')).not.toHaveClass(/lx-viewer-open/);
      await expect(viewer.hint).toBeHidden();
      await viewer.press('ArrowRight');
      expect(await viewer.lastKey()).toMatchObject({ key: 'ArrowRight', prevented: false });
    });
  }
});

test('a video shows its poster and the play button; the next still puts them away', async ({ page, shell, lumora }) => {
  const clip = await makeClip(lumora.home);
  const photos = await makePhotos(lumora.home, 1);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open([photos[0], clip], { index: 1 });
  const play = page.locator('#viewer-video-play');
  await expect(play).toBeVisible();
  await expect(play).toHaveAttribute('aria-label', 'Play video');
  await expect(viewer.img).toHaveAttribute('data-lumora-video-src', clip);
  await expect.poll(() => viewer.img.evaluate((el) => el.style.opacity)).toBe('1');
  expect(await viewer.img.evaluate((el) => el.naturalWidth)).toBeGreaterThan(0);
  expect(shell.callsOf('get_thumbnail_binary').map((c) => c.args)).toContainEqual({
    path: clip,
    size: 1920,
    viewerBypassVideoPosterCache: true,
  });

  // The next still image puts the play button away again.
  await viewer.press('ArrowLeft');
  await viewer.expectFull(photos[0]);
  await expect(play).toBeHidden();
  await expect(viewer.img).not.toHaveAttribute('data-lumora-video-src', /./);
});

test('HEIC: the 1920-pixel rendering, a requestKey of another file, and a decoder failure', async ({
  page,
  shell,
  lumora,
}) => {
  const photos = await makePhotos(lumora.home, 2);
  const dir = path.dirname(photos[0]);
  const heic = path.join(dir, 'IMG_0001.HEIC');
  const reply = (key) => jpegReply(photos[1], key);
  const cases = [
    { name: 'its own key', answer: { ok: await reply(heic) }, want: { stage: 'full', opacity: '1' }, toast: null },
    { name: 'the key of another file', answer: { ok: await reply(photos[1]) }, want: { stage: '', opacity: '0.3' }, toast: null },
    {
      name: 'a missing codec',
      answer: { err: 'ffmpeg: heic decoder: codec not found' },
      want: { stage: '', opacity: '0.3' },
      toast: 'could not convert HEIF/HEIC',
    },
  ];
  let current = cases[0];
  shell.answer('get_thumbnail_binary', (args) => (args.path === heic ? current.answer : undefined));
  shell.answer('log_heif_ui_toast', () => ({ ok: null }));
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  for (const c of cases) {
    await test.step(c.name, async () => {
      current = c;
      const heifLogs = shell.callsOf('log_heif_ui_toast').length;
      await viewer.open([photos[0], heic], { index: 1 });
      await expect.poll(async () => {
        const s = await viewer.shown();
        return { stage: s.stage, opacity: s.opacity };
      }).toEqual(c.want);
      if (c.toast) {
        await expect(viewer.toasts.filter({ hasText: c.toast })).toHaveCount(1);
        expect(shell.callsOf('log_heif_ui_toast').slice(heifLogs).map((x) => x.args)).toEqual([
          { path: heic, reason: 'ffmpeg: heic decoder: codec not found', source: 'viewer' },
        ]);
      } else {
        expect(shell.callsOf('log_heif_ui_toast').length).toBe(heifLogs);
        await expect(viewer.toasts).toHaveCount(0);
      }
      expect(shell.callsOf('get_thumbnail_binary').filter((x) => x.args.path === heic).at(-1).args).toEqual({
        path: heic,
        size: 1920,
      });
    });
  }
});


test('TIFF: real camera TIFFs and a large one show at full size in the viewer and the ID photo maker', async ({
  page,
  shell,
  lumora,
}) => {
  const dir = path.join(lumora.home, 'Pictures', 'tiffs');
  await mkdir(dir, { recursive: true });
  const corpus = fileURLToPath(new URL('../../../shared/corpus/makernotes/', import.meta.url));
  const files = [path.join(dir, 'ExifTool.tif'), path.join(dir, 'GeoTiff.tif'), path.join(dir, 'big.TIFF'), path.join(dir, 'glass.tiff')];
  await copyFile(path.join(corpus, 'ExifTool.tif'), files[0]);
  await copyFile(path.join(corpus, 'GeoTiff.tif'), files[1]);
  await run('vips', ['black', files[2], '2400', '1600', '--bands', '3']);
  // Half-transparent red: a picture with alpha keeps it.
  await run('vips', ['black', path.join(dir, 'blank.v'), '60', '40', '--bands', '4']);
  await run('vips', ['linear', path.join(dir, 'blank.v'), files[3], '0 0 0 0', '255 0 0 128', '--uchar']);
  const sizes = [];
  for (const f of files) {
    const { stdout: w } = await run('vipsheader', ['-f', 'width', f]);
    const { stdout: h } = await run('vipsheader', ['-f', 'height', f]);
    sizes.push([Number(w), Number(h)]);
  }
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(files, { index: 0 });
  for (const [i, file] of files.entries()) {
    await test.step(path.basename(file), async () => {
      if (i > 0) await viewer.press('ArrowRight');
      await viewer.expectFull(file);
      expect(await viewer.img.evaluate((el) => [el.naturalWidth, el.naturalHeight])).toEqual(sizes[i]);
    });
  }
  await expect(viewer.toasts).toHaveCount(0);
  const alpha = await viewer.img.evaluate((el) => {
    const c = document.createElement('canvas');
    c.width = el.naturalWidth;
    c.height = el.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(el, 0, 0);
    return Array.from(g.getImageData(5, 5, 1, 1).data);
  });
  expect(alpha[0]).toBeGreaterThan(200);
  expect(alpha[3]).toBeGreaterThan(100);
  expect(alpha[3]).toBeLessThan(160);

  // The maker decodes the file itself, not a grid thumbnail of it.
  await page.keyboard.press('Escape');
  await shell.withMain(([main, p]) => main.idphoto.openIdPhotoScreen(p), files[2]);
  await expect
    .poll(() => shell.withMain(([main]) => {
      const s = main.idphoto.idPhotoCurrent.screen;
      return s ? [s.img.naturalWidth, s.img.naturalHeight] : null;
    }))
    .toEqual(sizes[2]);
  expect(shell.callsOf('get_thumbnail_binary').filter((c) => c.args.path === files[2])).toEqual([]);
});
