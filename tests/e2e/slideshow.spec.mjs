// The slideshow against the real program: reached from the favorites' button in stored order,
// stepping with wrap, Space never pressing a control, pause freezing the motion, a video shown
// as its thumbnail, a picture the page cannot decode shown from its thumbnail, the failure
// toast, and the settings' loop switch.
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { jpegReply, makeClip, makePhotos } from './viewer_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

class SlideshowPage {
  constructor(page, shell) {
    this.page = page;
    this.shell = shell;
    this.overlay = page.locator('#slideshow-overlay');
    this.counter = page.locator('.slideshow-counter');
    this.active = page.locator('#slideshow-overlay .kb-img.kb-active');
    this.pause = page.locator('#ss-pause');
    this.toasts = page.locator('.viewer-toast');
  }

  async start() {
    this.shell.quietLibrary();
    await this.shell.open();
  }

  /** Starts a slideshow as the timeline's selection does. */
  async play(images) {
    await this.shell.withMain(([main, list]) => main.navigate({ type: 'slideshow', images: list }), images);
    await expect(this.overlay).toBeVisible();
  }

  /** The file name the visible element shows (from its asset URL), or its URL kind. */
  activeName() {
    return this.active.evaluate((img) => {
      const src = img.getAttribute('src') ?? '';
      if (src.startsWith('blob:')) return 'blob';
      const p = new URL(src, location.href).searchParams.get('path') ?? src;
      return p.split('/').pop();
    });
  }
}

test('favorites play in stored order; steps wrap; Space steps and never presses a control', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 3);
  const order = [photos[2], photos[0], photos[1]];
  const ss = new SlideshowPage(page, shell);
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), { timeout: 30_000 })
    .toEqual([true, 3]);
  for (const p of order) await shell.withMain(([main, f]) => main.invoke('toggle_favorite', { path: f }), p);
  await page.locator('#bottomNav .navItem[data-tab="favorites"]').click();
  await page.locator('#btn-fav-slideshow').click();
  await expect(ss.overlay).toBeVisible();
  const names = order.map((p) => path.basename(p));
  const expectAt = async (n) => {
    await expect(ss.counter).toHaveText(`${n} / 3`);
    await expect.poll(() => ss.activeName()).toBe(names[n - 1]);
  };
  await expectAt(1);
  await page.keyboard.press('ArrowRight');
  await expectAt(2);
  // The pause button was clicked with the mouse: a Space afterwards steps and leaves it alone.
  await ss.pause.click();
  await expect(ss.pause).toHaveText('▶ 再生');
  await page.keyboard.press(' ');
  await expectAt(3);
  await expect(ss.pause).toHaveText('▶ 再生');
  await page.keyboard.press('ArrowRight');
  await expectAt(1);
  await page.keyboard.press('ArrowLeft');
  await expectAt(3);
  await page.keyboard.press('Escape');
  await expect(ss.overlay).toHaveCount(0);
});

test('pause freezes the motion where it is; resuming runs it on', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 2);
  const ss = new SlideshowPage(page, shell);
  await ss.start();
  await ss.play(photos);
  await expect.poll(() => ss.activeName()).toBe(path.basename(photos[0]));
  await expect(ss.active).toHaveCSS('animation-name', 'kb1');
  await page.locator('#slideshow-overlay').click({ position: { x: 200, y: 200 } });
  await ss.pause.click();
  const transform = () => ss.active.evaluate((img) => getComputedStyle(img).transform);
  // A pause takes hold at the animation's next frame (its `ready`); until then it still moves.
  await expect(ss.active).toHaveCSS('animation-play-state', 'paused');
  await ss.active.evaluate((img) => Promise.all(img.getAnimations().map((a) => a.ready)));
  const frozen = await transform();
  await page.waitForTimeout(300);
  expect(await transform()).toBe(frozen);
  await expect(ss.active).toHaveCSS('animation-play-state', 'paused');
  await ss.pause.click();
  await expect(ss.pause).toHaveText('⏸ 一時停止');
  await expect.poll(transform).not.toBe(frozen);
});

test('a video shows its 1920 thumbnail; an undecodable picture falls back; a failure toasts', async ({ page, shell, lumora }) => {
  const [photo] = await makePhotos(lumora.home, 1);
  const clip = await makeClip(lumora.home);
  const heic = path.join(path.dirname(photo), 'phone.heic');
  const broken = path.join(path.dirname(photo), 'broken.heic');
  await writeFile(heic, 'not decodable by the page');
  await writeFile(broken, 'not decodable at all');
  const heicReply = await jpegReply(photo, heic);
  shell.answer('get_thumbnail_binary', (args) => {
    if (args.path === heic) return { ok: heicReply };
    if (args.path === broken) return { err: 'decoder missing' };
    return undefined; // the program makes the video's thumbnail
  });
  const ss = new SlideshowPage(page, shell);
  await ss.start();
  await ss.play([clip, heic, broken]);
  await expect.poll(() => ss.activeName()).toBe('blob');
  await page.keyboard.press('ArrowRight');
  await expect(ss.counter).toHaveText('2 / 3');
  await expect.poll(() => shell.callsOf('get_thumbnail_binary').map((c) => c.args.path)).toContain(heic);
  await page.keyboard.press('ArrowRight');
  await expect(ss.toasts.filter({ hasText: 'decoder missing' })).toHaveText(
    'Could not load image (check permissions or file type)\ndecoder missing',
  );
  // The failed slide leaves the previous picture on screen.
  await expect(ss.counter).toHaveText('3 / 3');
  expect(await ss.activeName()).toBe('blob');
  // (The show goes on advancing by itself, so later rounds may have asked again.)
  expect(shell.callsOf('get_thumbnail_binary').slice(0, 3).map((c) => c.args)).toEqual([
    { path: clip, size: 1920 },
    { path: heic, size: 1920 },
    { path: broken, size: 1920 },
  ]);
  await expect(page.locator('#slideshow-overlay video')).toHaveCount(0);
});

test('quick steps never show an older slide; without loop the show stops at the last one', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 4);
  const ss = new SlideshowPage(page, shell);
  await ss.start();
  await shell.withMain(([main]) => main.library.updateViewerSettings({ loopSlideshow: false, slideshowInterval: 2, transitionEffect: 'zoom_in' }));
  await ss.play(photos);
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
  await expect(ss.counter).toHaveText('4 / 4');
  await expect.poll(() => ss.activeName()).toBe(path.basename(photos[3]));
  await expect(ss.active).toHaveCSS('animation-name', 'kb-zoom-in');
  await expect(ss.active).toHaveCSS('animation-duration', '2.5s');
  await page.keyboard.press('ArrowRight');
  await expect(ss.counter).toHaveText('4 / 4');
});

test('the slideshow covers the top bar: its ✕ and counter take the pointer, and ✕ closes it with the mouse', async ({ page, shell, lumora }) => {
  const photos = await makePhotos(lumora.home, 2);
  const ss = new SlideshowPage(page, shell);
  await ss.start();
  const bar = page.locator('#app-top-bar');
  await expect(bar).toBeVisible();
  // Where the top bar's buttons are before the show, and the show's own controls at the top.
  const barButtons = await bar.locator('button').evaluateAll((els) =>
    els.map((b) => {
      const r = b.getBoundingClientRect();
      return { id: b.id, x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }),
  );
  expect(barButtons.length).toBeGreaterThan(0);
  await ss.play(photos);
  await expect(page.locator('#slideshow-ui')).toHaveClass(/ss-visible/);
  const topmost = (points) =>
    page.evaluate(
      (pts) => pts.map(({ x, y }) => document.elementFromPoint(x, y)?.closest('#slideshow-overlay, #app-top-bar')?.id ?? ''),
      points,
    );
  // Every point of the old bar now belongs to the show, and so do the close button and the counter.
  expect(await topmost(barButtons)).toEqual(barButtons.map(() => 'slideshow-overlay'));
  const close = await page.locator('#ss-close').boundingBox();
  const counter = await ss.counter.boundingBox();
  expect(await topmost([
    { x: close.x + close.width / 2, y: close.y + close.height / 2 },
    { x: counter.x + counter.width / 2, y: counter.y + counter.height / 2 },
  ])).toEqual(['slideshow-overlay', 'slideshow-overlay']);
  await expect(bar).toBeHidden();

  // A click on the picture brings the controls back; a click on ✕ (checked by Playwright to be
  // the topmost element at its place) ends the show, and the bar comes back.
  const viewport = page.viewportSize();
  await expect(async () => {
    if ((await ss.overlay.count()) === 0) return;
    await page.mouse.click(viewport.width / 2, viewport.height / 2);
    await page.locator('#ss-close').click({ timeout: 2000 });
  }).toPass();
  await expect(ss.overlay).toHaveCount(0);
  await expect(bar).toBeVisible();
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
});
