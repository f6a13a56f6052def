// Preparing a playback in Chromium: one preparation per press, answers for an item the user
// has left, files that are no videos, the tokens the page withdraws, the player's time form
// in the bar and the timeline's badges, and the video diagnostics the page writes.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { jpegReply, makePhotos } from './viewer_page.mjs';
import {
  NATIVE_PLAYBACK,
  PlaybackBackend,
  VideoPlayerPage,
  makeBrokenMp4,
  makePngNamedMp4,
  makeVideo,
  openPlayer,
} from './video_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

const TOAST = 'Could not load image (check permissions or file type)';
const HEX64 = /^[0-9a-f]{64}$/;


/** Records every source the video element is given, from now on. */
async function recordSources(page) {
  await page.evaluate(() => {
    window.__sources = [];
    const video = document.getElementById('viewer-video');
    new MutationObserver(() => {
      const src = video.getAttribute('src');
      if (src) window.__sources.push(src);
    }).observe(video, { attributes: true, attributeFilter: ['src'] });
  });
  return () => page.evaluate(() => window.__sources);
}

/** The video diagnostics the page sent to the native side: { tag, record }. */
const diagRecords = (shell) =>
  shell.callsOf('video_diag_client_log').map((c) => ({ tag: c.args.tag, record: JSON.parse(c.args.message) }));

test('pressing play twice quickly prepares once and sets the source once', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4');
  const { viewer, player, backend } = await openPlayer({ page, shell, lumora }, [clip], 0);
  await expect(player.bigPlay).toBeVisible();
  const sources = await recordSources(page);
  const hold = backend.holdPrepare();

  await player.bigPlay.click();
  await expect.poll(() => hold.pending().length).toBe(1);
  await expect(player.loading).toBeVisible();
  await expect(player.loading).toHaveText('Loading…');
  expect(await player.loading.evaluate((el) => [getComputedStyle(el).zIndex, getComputedStyle(el).backgroundColor])).toEqual([
    '25',
    'rgba(0, 0, 0, 0.55)',
  ]);
  await expect(player.main).toHaveClass(/viewer-main--video-prepare/);
  await expect(player.bigPlay).toBeHidden();
  // Every other way of asking while the first runs: the play keys and the start itself.
  await viewer.press('Space');
  await viewer.press('Enter');
  await shell.withMain(([main]) => {
    void main.media.startVideoPlayback();
    void main.media.startVideoPlayback();
  });
  expect(hold.pending()).toHaveLength(1);

  hold.releaseAll();
  await player.expectPlayingPast(0.1);
  await expect(player.loading).toBeHidden();
  await expect(player.main).not.toHaveClass(/viewer-main--video-prepare/);
  expect(shell.callsOf('prepare_viewer_video_playback')).toHaveLength(1);
  expect(await sources()).toHaveLength(1);
  expect(shell.callsOf('revoke_lumvp_playback_token')).toHaveLength(0);
});

test('moving on while preparing: the answer is dropped, its token withdrawn, the next item shows its poster', async ({
  page,
  shell,
  lumora,
}) => {
  const first = await makeVideo(lumora.home, 'first.mp4');
  const second = await makeVideo(lumora.home, 'second.mp4');
  const { viewer, player, backend } = await openPlayer({ page, shell, lumora }, [first, second], 0);
  await expect(player.bigPlay).toBeVisible();
  const hold = backend.holdPrepare();
  await player.bigPlay.click();
  await expect.poll(() => hold.pending().length).toBe(1);

  await viewer.press('ArrowRight');
  await expect(viewer.counter).toHaveText('2 / 2');
  await expect(viewer.img).toHaveAttribute('data-lumora-video-src', second);
  await expect(player.loading).toBeHidden();
  hold.releaseAll();

  await expect.poll(() => shell.callsOf('revoke_lumvp_playback_token').length).toBe(1);
  const dropped = shell.callsOf('revoke_lumvp_playback_token')[0].args.token;
  expect(dropped).toMatch(HEX64);
  // The dropped URL was never the element's source, and no longer serves.
  expect(backend.requests.filter((r) => r.token === dropped)).toEqual([]);
  expect(await backend.statusOf(`${lumora.origin}/lumvp/play/${dropped}`)).toBe(404);
  expect((await player.state()).shown).toBe(false);
  await expect(player.bigPlay).toBeVisible();

  // The second video plays from its own preparation.
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  expect(shell.callsOf('prepare_viewer_video_playback').map((c) => c.args.path)).toEqual([first, second]);
});

test('a PNG saved as .mp4: the toast, and the play button back for another try', async ({ page, shell, lumora }) => {
  const still = await makePngNamedMp4(lumora.home);
  // The poster is the thumbnail pipeline's; here only the preparation matters.
  const poster = (await makePhotos(lumora.home, 1))[0];
  const reply = await jpegReply(poster, still);
  shell.answer('get_thumbnail_binary', (args) => (args.path === still ? { ok: reply } : undefined));
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [still], 0);
  await expect(player.bigPlay).toBeVisible();
  const failed = viewer.toasts.filter({ hasText: TOAST });

  await player.bigPlay.click();
  await expect(failed).toHaveCount(1);
  await expect(player.bigPlay).toBeVisible();
  await expect(player.loading).toBeHidden();
  expect((await player.state()).shown).toBe(false);
  await expect
    .poll(() => shell.consoleErrors.filter((l) => l.startsWith('[video-viewer] prepare_viewer_video_playback failed:')))
    .toEqual([expect.stringContaining('still-image bytes')]);

  await player.bigPlay.click();
  await expect.poll(() => shell.callsOf('prepare_viewer_video_playback').length).toBe(2);
  await expect(player.bigPlay).toBeVisible();
  expect(shell.callsOf('prepare_viewer_video_playback').map((c) => c.args)).toEqual([{ path: still }, { path: still }]);
});

test('a file the element cannot play: one toast, no other try, and the log keeps the token short', async ({
  page,
  shell,
  lumora,
}) => {
  const broken = await makeBrokenMp4(lumora.home);
  const poster = (await makePhotos(lumora.home, 1))[0];
  const reply = await jpegReply(poster, broken);
  shell.answer('get_thumbnail_binary', (args) => (args.path === broken ? { ok: reply } : undefined));
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [broken], 0, { storage: { lumora_video_diag: '1' } });
  await expect(player.bigPlay).toBeVisible();

  await player.bigPlay.click();
  await expect(viewer.toasts.filter({ hasText: TOAST })).toHaveCount(1);
  await expect(player.loading).toBeHidden();
  const token = await player.sourceToken();
  expect(token).toMatch(HEX64);
  const elementErrors = shell.consoleErrors.filter((l) => l.startsWith('[viewer] video element error:'));
  expect(elementErrors).toEqual([expect.stringContaining(`/lumvp/play/${token.slice(0, 8)}…`)]);
  await expect.poll(() => diagRecords(shell).some((d) => d.record.event === 'media-error')).toBe(true);
  const mediaError = diagRecords(shell).find((d) => d.record.event === 'media-error').record;
  expect(mediaError.src).toContain(`/lumvp/play/${token.slice(0, 8)}…`);
  expect(mediaError.code).toBeGreaterThan(0);
  const everything = [...shell.consoleLines.map((l) => l.text), ...shell.callsOf('video_diag_client_log').map((c) => c.args.message)];
  expect(everything.filter((line) => line.includes(token))).toEqual([]);

  // The element stays as it is: no second preparation, no play button.
  await page.waitForTimeout(500);
  expect(shell.callsOf('prepare_viewer_video_playback')).toHaveLength(1);
  await expect(player.bigPlay).toBeHidden();
});

test('a new source withdraws the token it replaces', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4');
  const { player, backend } = await openPlayer({ page, shell, lumora }, [clip], 0);
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  const old = await player.sourceToken();
  const next = `${lumora.origin}/lumvp/play/${'ab'.repeat(32)}`;
  await shell.withMain(([main, url]) => main.media.setVideoSource(document.getElementById('viewer-video'), url), next);
  await expect.poll(() => shell.callsOf('revoke_lumvp_playback_token').map((c) => c.args)).toEqual([{ token: old }]);
  expect(await backend.statusOf(`${lumora.origin}/lumvp/play/${old}`)).toBe(404);
  // The same token again replaces nothing.
  await shell.withMain(([main, url]) => main.media.setVideoSource(document.getElementById('viewer-video'), url), next);
  expect(shell.callsOf('revoke_lumvp_playback_token')).toHaveLength(1);
});

// How a poster can fail: the call, or the image the answer holds.
const POSTER_FAILURES = [
  { name: 'the call fails: no play button', answer: () => ({ err: 'poster failed' }), playButton: false },
  {
    name: 'the image does not decode: the play button stays',
    answer: (p) => ({ ok: { mime: 'image/jpeg', base64: Buffer.from('not a jpeg').toString('base64'), pathHash: 'p', contentHash: 'c', requestKey: p } }),
    playButton: true,
  },
];

for (const c of POSTER_FAILURES) {
  test(`a poster that fails is dimmed with the toast; ${c.name}`, async ({ page, shell, lumora }) => {
    const clip = await makeVideo(lumora.home, 'clip.mp4');
    shell.answer('get_thumbnail_binary', (args) => (args.path === clip ? c.answer(clip) : undefined));
    const { viewer, player } = await openPlayer({ page, shell, lumora }, [clip], 0);
    await expect(viewer.toasts.filter({ hasText: TOAST })).toHaveCount(1);
    await expect.poll(() => viewer.img.evaluate((el) => el.style.opacity)).toBe('0.3');
    if (c.playButton) {
      await expect(player.bigPlay).toBeVisible();
      await expect(viewer.img).toHaveAttribute('data-lumora-video-src', clip);
    } else {
      await expect(player.bigPlay).toBeHidden();
      await expect(viewer.img).not.toHaveAttribute('data-lumora-video-src', /./);
      expect(shell.consoleErrors.filter((l) => l.startsWith('[video-viewer] get_thumbnail_binary failed:'))).toHaveLength(1);
    }
  });
}

test('leaving the viewer withdraws every token: three videos, then Back; one video, then a tab', async ({
  page,
  shell,
  lumora,
}) => {
  test.slow(); // four playbacks, each from a clip made here
  const clips = [];
  for (const name of ['one.mp4', 'two.webm', 'three.mp4']) {
    clips.push(await makeVideo(lumora.home, name, { seconds: 3, codec: name.endsWith('webm') ? 'vp8' : 'h264' }));
  }
  const { viewer, player, backend } = await openPlayer({ page, shell, lumora }, clips, 0);
  const served = [];
  for (const [i, clip] of clips.entries()) {
    if (i > 0) await viewer.press('ArrowRight');
    await expect(viewer.img).toHaveAttribute('data-lumora-video-src', clip);
    await expect(player.bigPlay).toBeVisible();
    await player.bigPlay.click();
    await player.expectPlayingPast(0.1);
    served.push(await player.sourceToken());
  }
  expect(new Set(served).size).toBe(3);
  // Until the viewer is left, the earlier tokens still serve.
  for (const token of served) expect(await backend.statusOf(`${lumora.origin}/lumvp/play/${token}`)).toBe(206);

  const element = await player.video.elementHandle();
  await page.locator('#btnBack').click();
  await expect(viewer.overlay).toHaveCount(0);
  await expect.poll(() => shell.callsOf('revoke_lumvp_playback_sessions').length).toBe(1);
  // The element that left the page with the viewer lets its stream go too.
  expect(await element.evaluate((v) => [v.paused, v.getAttribute('src')])).toEqual([true, null]);
  for (const token of served) expect(await backend.statusOf(`${lumora.origin}/lumvp/play/${token}`)).toBe(404);

  await viewer.open([clips[0]], { index: 0 });
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  const again = await player.sourceToken();
  const second = await player.video.elementHandle();
  await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
  await expect(viewer.overlay).toHaveCount(0);
  await expect.poll(() => shell.callsOf('revoke_lumvp_playback_sessions').length).toBe(2);
  await expect.poll(() => second.evaluate((v) => [v.paused, v.getAttribute('src')])).toEqual([true, null]);
  expect(await backend.statusOf(`${lumora.origin}/lumvp/play/${again}`)).toBe(404);
});

test('3,725 s reads 1:02:05 in the timeline badge and the control bar; 65 s reads 1:05', async ({
  page,
  shell,
  lumora,
}) => {
  test.slow(); // an hour-long clip made here, a scan and its posters
  const long = await makeVideo(lumora.home, 'long.mp4', { seconds: 3725, size: '160x90', rate: 1, folder: 'Pictures/clips' });
  const short = await makeVideo(lumora.home, 'short.mp4', { seconds: 65, size: '160x90', rate: 1, folder: 'Pictures/clips' });
  const backend = new PlaybackBackend(page, shell, lumora);
  await backend.install();
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  shell.answer('start_file_watcher', () => ({ ok: null }));
  await shell.open();
  const cells = page.locator('.img-thumb-wrap[data-video="1"]');
  await expect(cells).toHaveCount(2, { timeout: 30_000 });
  const badgeOf = (p) => page.locator(`.img-thumb-wrap[data-path="${p}"] .timeline-video-dur`);
  await expect(badgeOf(long)).toHaveText('1:02:05', { timeout: 30_000 });
  await expect(badgeOf(short)).toHaveText('1:05', { timeout: 30_000 });
  // Every tile that came into view was probed natively as well.
  const probed = shell.callsOf('video_diag_probe_path').map((c) => c.args.path);
  expect(probed).toEqual(expect.arrayContaining([long, short]));

  await page.locator(`.img-thumb-wrap[data-path="${long}"]`).click();
  const player = new VideoPlayerPage(page, shell);
  await expect(player.bigPlay).toBeVisible({ timeout: 30_000 });
  await player.bigPlay.click();
  await player.expectPlayingPast(0);
  await expect(player.timeDuration).toHaveText('1:02:05');
  await player.seekTo(1000);
  await expect(player.timeCurrent).toHaveText(/^1:02:0[45]$/);
});

test('video diagnostics: the records of one playback, every one with its platform and no whole token', async ({
  page,
  shell,
  lumora,
}) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4');
  const { player } = await openPlayer({ page, shell, lumora }, [clip], 0, { storage: { lumora_video_diag: '1' } });
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  await expect.poll(() => diagRecords(shell).map((d) => d.record.event ?? d.tag)).toEqual([
    'video-detect',
    'open-branch',
    'startPlayback-begin',
    'prepare-ok',
    'src-set',
    'loadedmetadata',
  ]);
  const records = diagRecords(shell);
  const [detect, branch, begin, ok, srcSet, meta] = records.map((d) => d.record);
  expect(records.map((d) => d.tag)).toEqual(['video-detect', ...Array(5).fill('video-viewer')]);
  expect(records.every((d) => d.record.platform === 'linux')).toBe(true);
  expect(detect).toEqual({
    ctx: 'viewer.loadImageInner',
    path: clip,
    ext: '.mp4',
    isVideoTilePath: true,
    isPlayableVideoPath: true,
    mimeGuess: 'video/mp4',
    videoExts: ['mp4', 'mov', 'webm', 'm4v'],
    timelineBadge: true,
    platform: 'linux',
  });
  expect(branch).toMatchObject({ path: clip, fastDelete: false, route: 'windows-advanced' });
  expect(begin).toMatchObject({ path: clip, route: 'windows-advanced' });
  expect(begin.generation).toBeGreaterThan(0);
  expect(ok.playbackSource).toBe('mirror');
  expect(meta).toMatchObject({ videoWidth: 320, videoHeight: 240 });
  expect(meta.duration).toBeCloseTo(4, 0);

  const token = await player.sourceToken();
  const shown = `/lumvp/play/${token.slice(0, 8)}…`;
  for (const record of [ok.url, srcSet.src, meta.src]) expect(record).toBe(`${lumora.origin}${shown}`);
  // The console lines of the same records.
  const lines = shell.consoleLines.map((l) => l.text);
  expect(lines.filter((l) => l.startsWith('[video-viewer] ') && l.endsWith('(platform=linux)'))).toHaveLength(5);
  expect(lines.filter((l) => l.includes(token))).toEqual([]);
  expect(shell.callsOf('video_diag_client_log').filter((c) => c.args.message.includes(token))).toEqual([]);
});

test('without the switch no record is written, and the native probe still runs', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4');
  const photos = await makePhotos(lumora.home, 1);
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [photos[0], clip], 1);
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  await viewer.press('ArrowLeft');
  await viewer.expectFull(photos[0]);
  expect(shell.callsOf('video_diag_client_log')).toEqual([]);
  expect(shell.callsOf('video_diag_probe_path').map((c) => c.args)).toEqual([{ path: clip }, { path: photos[0] }]);
  expect(shell.consoleLines.filter((l) => /^\[video-(viewer|detect)\]/.test(l.text))).toEqual([]);
});

// [path, ext, mimeGuess, is a video]
const DETECT_CASES = [
  ['/v/a.MP4', '.mp4', 'video/mp4', true],
  ['/v/b.m4v', '.m4v', 'video/mp4', true],
  ['/v/c.webm', '.webm', 'video/webm', true],
  ['/v/d.mov', '.mov', 'video/quicktime', true],
  ['/v/e.jpg', '.jpg', 'application/x-jpg', false],
  ['/v/no-extension', '', '', false],
  ['/v/folder.mp4/inside', '', '', false],
  ['C:\\clips\\f.MOV', '.mov', 'video/quicktime', true],
  ['  /v/写真 1.mp4  ', '.mp4', 'video/mp4', true],
];

test('the detection record of a path: extension, guessed type and the video test', async ({ page, shell, lumora }) => {
  await page.addInitScript(() => window.localStorage.setItem('lumora_video_diag', '1'));
  const backend = new PlaybackBackend(page, shell, lumora);
  await backend.install();
  shell.quietLibrary();
  await shell.open();
  await shell.withMain(
    ([main, paths]) => {
      for (const p of paths) main.media.videoDetectProbe(p, 'test.table', { extra: 7 });
    },
    DETECT_CASES.map(([p]) => p),
  );
  await expect.poll(() => diagRecords(shell).filter((d) => d.record.ctx === 'test.table').length).toBe(DETECT_CASES.length);
  const records = diagRecords(shell).filter((d) => d.record.ctx === 'test.table').map((d) => d.record);
  expect(records.map((r) => [r.path, r.ext, r.mimeGuess, r.isPlayableVideoPath])).toEqual(DETECT_CASES);
  expect(records.every((r) => r.extra === 7 && r.isVideoTilePath === r.timelineBadge && r.timelineBadge === r.isPlayableVideoPath)).toBe(true);
  const probed = shell.callsOf('video_diag_probe_path').map((c) => c.args.path);
  expect(probed).toEqual(expect.arrayContaining(DETECT_CASES.map(([p]) => p)));
});

test('the playback stand-in of these tests matches what the program offers', async ({ shell }) => {
  shell.quietLibrary();
  await shell.open();
  const answer = await shell.withMain(([main]) =>
    main.invoke('prepare_viewer_video_playback', { path: '/nowhere/clip.mp4' }).then(
      (ok) => ({ ok }),
      (err) => ({ err: String(err?.message ?? err) }),
    ),
  );
  const programHasIt = !/^Command prepare_viewer_video_playback not found$/.test(answer.err ?? '');
  expect(
    programHasIt,
    programHasIt
      ? 'the program prepares playbacks itself: set NATIVE_PLAYBACK in tests/e2e/video_page.mjs to true'
      : 'NATIVE_PLAYBACK is on, yet the program has no prepare_viewer_video_playback',
  ).toBe(NATIVE_PLAYBACK);
});
