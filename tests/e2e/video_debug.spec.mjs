// The program's standard error with LUMORA_DEBUG on while a video plays: the page's video
// records reach it, and no line holds a whole playback token.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { makeVideo, openPlayer } from './video_page.mjs';

test.use({ lumoraOptions: { env: { ...LIBRARY_ENV, LUMORA_DEBUG: '1' } } });

test('with LUMORA_DEBUG=1 standard error shows a token by its first 8 characters only', async ({ page, shell, lumora }) => {
  const clip = await makeVideo(lumora.home, 'clip.mp4');
  const { viewer, player } = await openPlayer({ page, shell, lumora }, [clip], 0);
  await player.bigPlay.click();
  await player.expectPlayingPast(0.1);
  const token = await player.sourceToken();
  await expect.poll(() => lumora.stderr()).toContain('"event":"loadedmetadata"');
  await page.locator('#btnBack').click();
  await expect(viewer.overlay).toHaveCount(0);
  await expect.poll(() => shell.callsOf('revoke_lumvp_playback_sessions').length).toBe(1);

  const lines = lumora.stderr().split('\n');
  expect(lines.filter((l) => l.includes(token))).toEqual([]);
  // The page's records are JSON after the tag; the program's own lines under the same tag are text.
  const shown = lines.filter((l) => l.startsWith('[video-viewer] {') && l.includes(token.slice(0, 8)));
  expect(shown.map((l) => JSON.parse(l.slice('[video-viewer] '.length)).event)).toEqual(['prepare-ok', 'src-set', 'loadedmetadata']);
  expect(lines.some((l) => l.startsWith('[video-viewer] prepare OK') && l.includes(token.slice(0, 8)))).toBe(true);
});
