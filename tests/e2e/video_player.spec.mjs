// The viewer's video player in Chromium: the play button, the control bar (play and pause,
// seek, speed, loop, mute, volume, fullscreen), the play keys, idle hiding of the bar, and
// what the viewer puts back when it moves on.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { makePhotos } from './viewer_page.mjs';
import { makeVideo, openPlayer } from './video_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });


test('the play button plays the video with the whole control bar', async ({ page, shell, lumora }) => {
  test.slow(); // every control of the bar on one playback
  const clip = await makeVideo(lumora.home, 'clip.mp4', { seconds: 20, size: '160x120', rate: 10 });
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [clip], 0);
  await expect(player.bigPlay).toBeVisible();
  await expect(player.chrome).not.toHaveClass(/viewer-video-chrome--active/);

  await player.bigPlay.click();
  await player.expectPlayingPast(0.2);
  expect(shell.callsOf('prepare_viewer_video_playback').map((c) => c.args)).toEqual([{ path: clip }]);
  await expect(player.loading).toBeHidden();
  await expect(player.main).toHaveClass(/viewer-main--video-active/);
  await expect(player.main).not.toHaveClass(/viewer-main--video-prepare/);
  await expect(player.chrome).toHaveClass(/viewer-video-chrome--active/);
  await expect(player.bigPlay).toBeHidden();
  await expect(viewer.img).toBeHidden();
  await expect(player.zoomPill).toBeHidden();
  await expect(page.locator('#viewer-btn-fs-still')).toBeHidden();
  await expect(player.timeDuration).toHaveText('0:20');
  const started = await player.state();
  expect(started).toMatchObject({ muted: false, volume: 1, loop: false, rate: 1 });

  await test.step('pause and play', async () => {
    await expect(player.playPause).toHaveAttribute('aria-label', 'Pause');
    await player.press(player.playPause);
    await player.expectPaused();
    await expect(player.playPause).toHaveAttribute('aria-label', 'Play');
    const at = (await player.state()).currentTime;
    await player.press(player.playPause);
    await player.expectPlayingPast(at);
    await expect(player.playPause).toHaveAttribute('aria-label', 'Pause');
  });

  await test.step('seek', async () => {
    await player.press(player.playPause);
    await player.expectPaused();
    await player.seekTo(500);
    await expect.poll(async () => Math.round((await player.state()).currentTime)).toBe(10);
    await expect(player.timeCurrent).toHaveText('0:10');
    await player.seekTo(1000);
    await expect.poll(async () => (await player.state()).currentTime).toBeGreaterThan(19.5);
    await player.seekTo(0);
    await expect.poll(async () => (await player.state()).currentTime).toBeLessThan(0.5);
    await expect(player.timeCurrent).toHaveText('0:00');
  });

  await test.step('speed steps through 0.5× to 2× and wraps', async () => {
    const steps = [
      ['1.5×', 1.5],
      ['2×', 2],
      ['0.5×', 0.5],
      ['1×', 1],
    ];
    await expect(player.speed).toHaveText('1×');
    for (const [label, rate] of steps) {
      await player.press(player.speed);
      await expect(player.speed).toHaveText(label);
      await expect(player.speed).toHaveAttribute('aria-label', `Playback speed (${label})`);
      expect((await player.state()).rate).toBe(rate);
    }
    // A rate the list does not have reads as itself, and the next step goes on from 1.
    await player.video.evaluate((v) => (v.playbackRate = 1.25));
    await expect(player.speed).toHaveText('1.25×');
    await player.press(player.speed);
    await expect(player.speed).toHaveText('1.5×');
  });

  await test.step('loop', async () => {
    await player.press(player.loop);
    await expect(player.loop).toHaveClass(/viewer-cc-btn--active/);
    await expect(player.loop).toHaveAttribute('aria-pressed', 'true');
    expect((await player.state()).loop).toBe(true);
    await player.press(player.loop);
    await expect(player.loop).not.toHaveClass(/viewer-cc-btn--active/);
    await expect(player.loop).toHaveAttribute('aria-pressed', 'false');
    expect((await player.state()).loop).toBe(false);
  });

  await test.step('mute and volume', async () => {
    const glyph = () => player.mute.getAttribute('data-glyph');
    const loud = await glyph();
    await player.press(player.mute);
    await expect(player.mute).toHaveAttribute('aria-label', 'Unmute');
    expect((await player.state()).muted).toBe(true);
    expect(await glyph()).not.toBe(loud);
    await player.press(player.mute);
    await expect(player.mute).toHaveAttribute('aria-label', 'Mute');
    expect((await player.state()).muted).toBe(false);

    await player.setVolume(0);
    await expect.poll(async () => (await player.state()).volume).toBe(0);
    // Volume 0 shows the muted glyph without being muted.
    await expect.poll(glyph).not.toBe(loud);
    await expect(player.mute).toHaveAttribute('aria-label', 'Mute');
    await player.press(player.mute);
    expect((await player.state()).muted).toBe(true);
    // Raising the volume unmutes.
    await player.setVolume(0.5);
    await expect.poll(async () => (await player.state())).toMatchObject({ volume: 0.5, muted: false });
    await expect.poll(glyph).toBe(loud);
  });

  await test.step('a held range keeps the value under the pointer', async () => {
    await player.press(player.playPause);
    await player.expectPlayingPast(0);
    const seekValue = () => player.seek.evaluate((el) => el.value);
    await player.seek.evaluate((el) => {
      el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      el.value = '7';
    });
    const held = (await player.state()).currentTime;
    await player.expectPlayingPast(held + 0.5);
    expect(await seekValue()).toBe('7');
    await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointerup')));
    await expect.poll(seekValue).not.toBe('7');
    // The volume range is left alone while it has the focus.
    await player.volume.focus();
    await player.volume.evaluate((el) => (el.value = '0.25'));
    await player.video.evaluate((v) => (v.volume = 0.75));
    await expect.poll(async () => (await player.state()).volume).toBe(0.75);
    expect(await player.volume.evaluate((el) => el.value)).toBe('0.25');
    await player.volume.blur();
    await player.video.evaluate((v) => (v.volume = 0.5));
    await expect.poll(() => player.volume.evaluate((el) => el.value)).toBe('0.5');
  });

  await test.step('fullscreen', async () => {
    await player.press(player.fullscreen);
    await expect.poll(() => page.evaluate(() => document.fullscreenElement?.id ?? null)).toBe('viewer-overlay');
    await player.press(player.fullscreen);
    await expect.poll(() => page.evaluate(() => document.fullscreenElement?.id ?? null)).toBe(null);
  });
});

test('the play keys: Space starts playback, then pauses and plays; Enter too', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4', { seconds: 20, size: '160x120', rate: 10 });
  const photos = await makePhotos(lumora.home, 1);
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [photos[0], clip], 1);
  await viewer.recordKeys();
  await expect(player.bigPlay).toBeVisible();

  await viewer.press('Space');
  await player.expectPlayingPast(0.1);
  expect(await viewer.lastKey()).toMatchObject({ key: ' ', prevented: true });
  const cases = [
    { key: 'Space', paused: true },
    { key: 'Enter', paused: false },
    { key: 'NumpadEnter', paused: true },
    { key: 'Space', paused: false },
  ];
  for (const c of cases) {
    await test.step(`${c.key} ${c.paused ? 'pauses' : 'plays'}`, async () => {
      await viewer.press(c.key);
      if (c.paused) await player.expectPaused();
      else await player.expectPlayingPast((await player.state()).currentTime);
    });
  }
  // A click on the bar's own play button leaves Space the viewer's key: one press, one toggle.
  await player.press(player.playPause);
  await player.expectPaused();
  await viewer.press('Space');
  await player.expectPlayingPast((await player.state()).currentTime);
  expect(shell.callsOf('prepare_viewer_video_playback')).toHaveLength(1);

  // A still image takes Space as no play key.
  await viewer.press('ArrowLeft');
  await viewer.expectFull(photos[0]);
  await viewer.press('Space');
  expect(await viewer.lastKey()).toMatchObject({ key: ' ', prevented: false });
  expect(shell.callsOf('prepare_viewer_video_playback')).toHaveLength(1);
});

test('the bar hides 2.5 s after the pointer stops while playing, and stays while paused or hovered', async ({
  page,
  shell,
  lumora,
}) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4', { seconds: 30, size: '160x120', rate: 10 });
  const { player } = await openPlayer({ page, shell, lumora }, [clip], 0);
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  const hidden = /viewer-video-chrome--idle-hidden/;
  const { x, y } = await (async () => {
    const box = await page.locator('#viewer-media-slot').boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 3 };
  })();

  await test.step('no movement: hidden', async () => {
    await page.mouse.move(x, y);
    await expect(player.chrome).toHaveClass(hidden);
    expect(await player.chrome.evaluate((el) => getComputedStyle(el).pointerEvents)).toBe('none');
  });

  await test.step('a movement under 10 px does not count, one of 10 px does', async () => {
    await page.mouse.move(x + 6, y + 6);
    await page.waitForTimeout(300);
    expect(await player.chrome.getAttribute('class')).toMatch(hidden);
    await page.mouse.move(x + 6, y + 16);
    await expect(player.chrome).not.toHaveClass(hidden);
    await expect(player.chrome).toHaveClass(hidden);
  });

  await test.step('the pointer over the bar keeps it', async () => {
    const bar = await player.chrome.boundingBox();
    await page.mouse.move(bar.x + 10, bar.y + bar.height / 2);
    await expect(player.chrome).not.toHaveClass(hidden);
    // The bar takes the pointer again once shown: the next movement enters it.
    await page.mouse.move(bar.x + 30, bar.y + bar.height / 2);
    await page.waitForTimeout(3000);
    await expect(player.chrome).not.toHaveClass(hidden);
    await page.mouse.move(x, y);
    await expect(player.chrome).toHaveClass(hidden);
  });

  await test.step('paused: it stays; Space shows it again', async () => {
    await page.keyboard.press('Space');
    await player.expectPaused();
    await expect(player.chrome).not.toHaveClass(hidden);
    await page.mouse.move(x + 40, y);
    await page.waitForTimeout(3000);
    await expect(player.chrome).not.toHaveClass(hidden);
    await page.keyboard.press('Space');
    await player.expectPlayingPast((await player.state()).currentTime);
    await expect(player.chrome).toHaveClass(hidden);
  });
});

test('moving on disposes of the video: the next item shows as before, the token is forgotten', async ({
  page,
  shell,
  lumora,
}) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4', { seconds: 6 });
  const webm = await makeVideo(lumora.home, 'clip.webm', { seconds: 3, codec: 'vp8' });
  const photos = await makePhotos(lumora.home, 1);
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [clip, photos[0], webm], 0);
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);

  await viewer.press('ArrowRight');
  await viewer.expectFull(photos[0]);
  const after = await player.state();
  expect(after).toMatchObject({ shown: false, src: '', paused: true, loop: false, rate: 1 });
  await expect(player.chrome).not.toHaveClass(/viewer-video-chrome--active/);
  await expect(player.main).not.toHaveClass(/viewer-main--video-active/);
  await expect(player.bigPlay).toBeHidden();
  await expect(player.zoomPill).toBeVisible();
  await expect(viewer.img).not.toHaveAttribute('data-lumora-video-src', /./);
  expect(await player.video.getAttribute('preload')).toBe('none');

  // WebM plays as well; the earlier token was forgotten, not withdrawn.
  await viewer.press('ArrowRight');
  await expect(player.bigPlay).toBeVisible();
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  await expect(player.timeDuration).toHaveText('0:03');
  expect(shell.callsOf('revoke_lumvp_playback_token')).toHaveLength(0);
  expect(shell.callsOf('prepare_viewer_video_playback').map((c) => c.args.path)).toEqual([clip, webm]);
});

test('fast sort: playing hides the canvas, moving on brings it back', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4', { seconds: 6 });
  const photos = await makePhotos(lumora.home, 1);
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [clip, photos[0]], 0, { fastDeleteMode: true });
  const canvas = page.locator('#viewer-fast-canvas');
  await expect(player.bigPlay).toBeVisible();
  await expect(canvas).toBeVisible();
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  await expect(canvas).toBeHidden();
  await viewer.press('ArrowRight');
  await expect(canvas).toBeVisible();
  expect((await player.state()).shown).toBe(false);
});
