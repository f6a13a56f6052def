// A video the viewer cannot show says so in the box over the viewer's main area: a clip cut
// short (no poster, no playback), a file the element cannot play, and in the browser an HEVC
// clip, whose codec Chromium here cannot decode: the box says that the window or another
// player can play it, instead of the sound playing over a black picture.
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { makeClip, makeTruncatedMp4 } from './support/damaged_files.mjs';
import { jpegReply, makePhotos } from './viewer_page.mjs';
import { makeBrokenMp4, openPlayer } from './video_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV }, viewport: { width: 1280, height: 800 } });

const FAILED = 'Could not load image (check permissions or file type)';
const HEVC_NOTICE = "This browser cannot show the picture of this video (HEVC). Lumora's window or another player can play it.";

/** The error box as the user sees it: its lines, and whether it is shown. */
function errorBox(page) {
  return page.locator('#viewer-video-error [role="alert"]');
}

test('a clip cut short: no poster, and the box says the file cannot be loaded, until the viewer moves on', async ({ page, shell, lumora }, info) => {
  const cut = await makeTruncatedMp4(path.join(lumora.home, 'Videos'), 'cut.mp4');
  const photo = (await makePhotos(lumora.home, 1))[0];
  const { viewer } = await openPlayer({ page, shell, lumora }, [cut, photo], 0);
  const box = errorBox(page);
  await expect(box.locator('.viewer-video-error__text')).toHaveText([FAILED]);
  await expect(viewer.toasts.filter({ hasText: FAILED })).toHaveCount(1);
  await page.screenshot({ path: info.outputPath('cut-clip.png') });
  // The next item is a photo: the box goes with the video.
  await page.keyboard.press('ArrowRight');
  await expect.poll(() => viewer.index()).toBe(1);
  await expect(box).toHaveCount(0);
});

test('a file the element cannot play: the box after the toast', async ({ page, shell, lumora }) => {
  const broken = await makeBrokenMp4(lumora.home);
  const poster = (await makePhotos(lumora.home, 1))[0];
  const reply = await jpegReply(poster, broken);
  shell.answer('get_thumbnail_binary', (args) => (args.path === broken ? { ok: reply } : undefined));
  const { player } = await openPlayer({ page, shell, lumora }, [broken], 0);
  await expect(errorBox(page)).toHaveCount(0);
  await player.bigPlay.click();
  await expect(errorBox(page).locator('.viewer-video-error__text')).toHaveText([FAILED]);
});

test('an HEVC clip in the browser: the notice that the window or another player can play it, and no sound over black', async ({ page, shell, lumora }, info) => {
  const hevc = await makeClip(path.join(lumora.home, 'Videos'), 'hevc.mp4', { hevc: true });
  const { player } = await openPlayer({ page, shell, lumora }, [hevc], 0);
  const decodes = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="hvc1"'));
  test.skip(decodes !== '', 'this Chromium decodes HEVC');
  await expect(player.bigPlay).toBeVisible();
  await player.bigPlay.click();
  await expect(errorBox(page).locator('.viewer-video-error__text')).toHaveText([HEVC_NOTICE]);
  // The clip was prepared but never given to the element: nothing plays.
  expect(shell.callsOf('prepare_viewer_video_playback')).toHaveLength(1);
  const state = await player.state();
  expect({ src: state.src, paused: state.paused }).toEqual({ src: '', paused: true });
  await expect(player.loading).toBeHidden();
  await page.screenshot({ path: info.outputPath('hevc-clip.png') });
});
