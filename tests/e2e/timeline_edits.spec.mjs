// The timeline while its list changes: removals, undo, the fast-delete freeze, a change of
// the preferences, video badges, and the views shown without groups.
import { rename } from 'node:fs/promises';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 60_000 });
// Large enough that the thumbnailer does not skip them as too small.
const PHOTO_SIZE = { width: 320, height: 240 };

// 2026/01/05: 8 photos, 2026/01/04: 1 photo, 2026/01/03: 2 photos.
const COUNTS = [8, 1, 2];
const SMALL = consecutiveDays('2026-01-05', 3, (i) => COUNTS[i]);

async function openSmall(page, shell, lumora) {
  // No date hydration: its redraw would bring back cells a test has just removed (the
  // files stay on disk; only the page's lists change).
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  const lib = await makeLibrary(lumora.home, SMALL, PHOTO_SIZE);
  await shell.open();
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(3, { timeout: 20_000 });
  return lib;
}

test('removing the last photo of a day drops the day from the groups and the flat list', async ({ page, shell, lumora }) => {
  const lib = await openSmall(page, shell, lumora);
  const lone = lib.days[1].paths[0];
  const oneOfEight = lib.days[0].paths[3];
  const state = await shell.withMain(
    async ([main, paths]) => {
      // Two calls in one frame are applied together.
      main.library.applyTimelineImageRemovals([paths[0]]);
      main.library.applyTimelineImageRemovals([paths[1]]);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const g = main.library.timelineGroups;
      return { groups: g.groups.map((x) => [x.date, x.total, x.paths.length]), flat: g.flat, total: g.overallTotal };
    },
    [lone, oneOfEight],
  );
  expect(state.groups).toEqual([
    ['2026/01/05', 7, 7],
    ['2026/01/03', 2, 2],
  ]);
  expect(state.flat).not.toContain(lone);
  expect(state.flat).not.toContain(oneOfEight);
  expect(state.flat).toHaveLength(9);
  expect(state.total).toBe(9);
  // The cells are gone; the emptied day's header stays until the next redraw, counts unchanged.
  await expect(page.locator(`.img-thumb-wrap[data-path="${lone}"]`)).toHaveCount(0);
  await expect(page.locator(`.img-thumb-wrap[data-path="${oneOfEight}"]`)).toHaveCount(0);
  await expect(page.locator('.timeline-day-anchor[data-date="2026/01/04"] .date-group')).toHaveText('2026/01/04 (1 photos)');
  await expect(page.locator('.timeline-day-anchor[data-date="2026/01/05"] .date-group')).toHaveText('2026/01/05 (8 photos)');
  // Each removed cell gave up its native job at the grid size.
  const cancelled = shell.callsOf('cancel_pending_thumbnail').map((c) => c.args);
  expect(cancelled).toEqual(expect.arrayContaining([{ path: lone, size: 180 }, { path: oneOfEight, size: 180 }]));
});

test('undo puts a removed photo back into its day at its place', async ({ page, shell, lumora }) => {
  const lib = await openSmall(page, shell, lumora);
  const path = lib.days[0].paths[2];
  await shell.withMain(async ([main, p]) => {
    main.library.applyTimelineImageRemovals([p]);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }, path);
  await expect(page.locator(`.img-thumb-wrap[data-path="${path}"]`)).toHaveCount(0);
  const groupCalls = shell.callsOf('get_date_groups').length;

  await shell.withMain(([main, p]) => main.library.restoreTimelineThumbsAfterUndo([p]), path);
  const cells = page.locator('.timeline-day-anchor[data-date="2026/01/05"] .img-thumb-wrap');
  await expect(cells).toHaveCount(8);
  expect(await cells.evaluateAll((els) => els.map((e) => e.getAttribute('data-path')))).toEqual(lib.days[0].paths);
  // The day was redrawn in place; nothing was read again, and the restored cell loads.
  expect(shell.callsOf('get_date_groups').length).toBe(groupCalls);
  await expect(page.locator(`.img-thumb-wrap[data-path="${path}"] img`)).toHaveAttribute('data-thumb-state', 'ready');
  const flat = await shell.withMain(([main]) => main.library.timelineGroups.flat);
  expect(flat).toEqual(lib.paths);
});

test('undo into a day not in the document redraws the tab in place, keeping loaded thumbnails', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, SMALL, PHOTO_SIZE);
  const groupsOf = (days) => days.map((d) => ({ date: d.date.replaceAll('-', '/'), paths: d.paths, total: d.paths.length }));
  let answered = groupsOf(lib.days);
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  shell.answer('get_date_groups', () => ({ ok: answered }));
  await shell.open();
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(3, { timeout: 20_000 });
  const kept = page.locator(`.img-thumb-wrap[data-path="${lib.days[0].paths[0]}"] img`);
  await expect(kept).toHaveAttribute('data-thumb-state', 'ready');
  await kept.evaluate((img) => {
    img.dataset.testMark = 'kept';
  });

  // The day of the lone photo leaves the list (as after its delete) and the tab is redrawn.
  answered = groupsOf([lib.days[0], lib.days[2]]);
  await shell.withMain(([main]) => main.library.refreshTimeline({ preserveThumbnails: true }));
  await expect(page.locator('.timeline-day-anchor[data-date="2026/01/04"]')).toHaveCount(0);
  await expect(kept).toHaveAttribute('data-test-mark', 'kept');

  answered = groupsOf(lib.days);
  const calls = shell.callsOf('get_date_groups').length;
  await shell.withMain(([main, p]) => main.library.restoreTimelineThumbsAfterUndo([p]), lib.days[1].paths[0]);
  await expect(page.locator('.timeline-day-anchor[data-date="2026/01/04"] .img-thumb-wrap')).toHaveCount(1);
  expect(shell.callsOf('get_date_groups').length).toBe(calls + 1);
  await expect(kept).toHaveAttribute('data-test-mark', 'kept');
  await expect(kept).toHaveAttribute('src', /^blob:/);
});

test('slideshow selection: its bar, taps that select without opening, and cancel', async ({ page, shell, lumora }) => {
  const lib = await openSmall(page, shell, lumora);
  await shell.withMain(([main]) => main.library.startSlideshowMode());
  const bar = page.locator('#ss-select-bar');
  await expect(bar).toContainText('Tap images to select');
  // The bar sits just before the bottom navigation.
  expect(await bar.evaluate((el) => el.nextElementSibling?.id)).toBe('bottomNav');
  const cells = page.locator('.timeline-day-anchor[data-date="2026/01/05"] .img-thumb-wrap');
  await cells.nth(0).click();
  await cells.nth(2).click();
  await expect(bar).toContainText('2 selected');
  await expect(cells.nth(0)).toHaveClass(/selected/);
  // Taps select; they neither open the viewer nor show the bulk bar.
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  await expect(page.locator('#tl-bulk-select-bar.is-visible')).toHaveCount(0);
  expect(await shell.withMain(([main]) => main.library.getTimelineSelectedPaths())).toEqual([
    lib.days[0].paths[0],
    lib.days[0].paths[2],
  ]);
  await cells.nth(0).click();
  await expect(bar).toContainText('1 selected');

  await bar.locator('#btnCancelSs').click();
  await expect(bar).toHaveCount(0);
  await expect(page.locator('.img-thumb-wrap.selected')).toHaveCount(0);
  expect(await shell.withMain(([main]) => main.library.getTimelineSelectedPaths())).toEqual([]);
  // After the mode a plain click opens the viewer again.
  await cells.nth(1).click();
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
});

test('the selection plays as a slideshow in the order it was tapped', async ({ page, shell, lumora }) => {
  const lib = await openSmall(page, shell, lumora);
  await shell.withMain(([main]) => main.library.startSlideshowMode());
  const cells = page.locator('.timeline-day-anchor[data-date="2026/01/05"] .img-thumb-wrap');
  await cells.nth(4).click();
  await cells.nth(1).click();
  await expect(page.locator('#ss-select-bar')).toContainText('2 selected');
  // With the mode on, starting it again plays the selection (what the navigation's button does).
  await shell.withMain(([main]) => main.library.startSlideshowMode());
  const overlay = page.locator('#slideshow-overlay');
  await expect(overlay).toBeVisible();
  const shown = () =>
    overlay.locator('.kb-img.kb-active').evaluate((img) => new URL(img.src, location.href).searchParams.get('path'));
  await expect(overlay.locator('.slideshow-counter')).toHaveText('1 / 2');
  await expect.poll(shown).toBe(lib.days[0].paths[4]);
  await page.keyboard.press('ArrowRight');
  await expect(overlay.locator('.slideshow-counter')).toHaveText('2 / 2');
  await expect.poll(shown).toBe(lib.days[0].paths[1]);
});

// [freeze mode in storage (null = none stored), class while frozen, removals held back]
const FREEZE_CASES = [
  [null, 'screen--timeline-frozen', true],
  ['auto', 'screen--timeline-frozen', true],
  ['visibility', 'screen--timeline-frozen', false],
  ['display', 'screen--timeline-frozen-display', false],
  ['suspend-dom', null, true],
  ['none', null, false],
  ['sideways', 'screen--timeline-frozen', true],
];

test('the fast-delete session freezes the grid and holds removals by freeze mode', async ({ page, shell, lumora }) => {
  const lib = await openSmall(page, shell, lumora);
  const rows = [];
  for (const [i, [mode]] of FREEZE_CASES.entries()) {
    const path = lib.days[0].paths[i];
    rows.push(
      await shell.withMain(
        async ([main, { mode, path }]) => {
          const lib = main.library;
          if (mode === null) localStorage.removeItem('lumora_timeline_freeze_mode');
          else localStorage.setItem('lumora_timeline_freeze_mode', mode);
          const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const screen = document.getElementById('screen');
          const frozen = () => [...screen.classList].find((c) => c.startsWith('screen--timeline-frozen')) ?? null;
          const present = () => [...document.querySelectorAll('.img-thumb-wrap')].some((c) => c.getAttribute('data-path') === path);
          lib.beginTimelineFastDeleteSession();
          const during = { cls: frozen(), inert: screen.inert, deferring: lib.isTimelineRemovalDeferring() };
          lib.deferTimelineRemoval(path);
          await frames();
          during.present = present();
          await lib.endTimelineFastDeleteSession();
          await frames();
          return { during, after: { cls: frozen(), inert: screen.inert, present: present(), deferring: lib.isTimelineRemovalDeferring() } };
        },
        { mode, path },
      ),
    );
  }
  const expected = FREEZE_CASES.map(([, cls, defers]) => ({
    during: { cls, inert: cls !== null, deferring: defers, present: defers },
    after: { cls: null, inert: false, present: false, deferring: false },
  }));
  expect(rows).toEqual(expected);

  // An undo during the session takes the path out of the held removals.
  const kept = lib.days[0].paths[7];
  const present = await shell.withMain(
    async ([main, path]) => {
      const lib = main.library;
      localStorage.removeItem('lumora_timeline_freeze_mode');
      lib.beginTimelineFastDeleteSession();
      lib.deferTimelineRemoval(path);
      lib.cancelDeferredTimelineRemoval(path);
      await lib.endTimelineFastDeleteSession();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [...document.querySelectorAll('.img-thumb-wrap')].some((c) => c.getAttribute('data-path') === path);
    },
    kept,
  );
  expect(present).toBe(true);
});

test('a change of the preferences redraws the grid with its columns and size', async ({ page, shell, lumora }) => {
  await openSmall(page, shell, lumora);
  const grid = page.locator('.timeline-day-anchor[data-date="2026/01/05"] .img-grid');
  await expect(grid).toHaveAttribute('style', /grid-template-columns:\s*repeat\(auto-fill, minmax\(180px, 1fr\)\)/);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ gridColumns: 3 }));
  await expect(grid).toHaveAttribute('style', /grid-template-columns:\s*repeat\(3, 1fr\)/);
  expect(await grid.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length)).toBe(3);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ gridColumns: 0, thumbnailSize: 240 }));
  await expect(grid).toHaveAttribute('style', /minmax\(240px, 1fr\)/);
  expect(shell.callsOf('get_date_groups').at(-1).args).toEqual({ query: { thumbSize: 240 } });
  // A column count of 0 with a small size still keeps cells at least 96 px wide.
  await shell.withMain(([main]) => main.library.updateViewerSettings({ thumbnailSize: 64 }));
  await expect(grid).toHaveAttribute('style', /minmax\(96px, 1fr\)/);
});

test('video cells show their duration; a failed probe leaves the badge empty', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, consecutiveDays('2026-02-03', 3, () => 1));
  // The contents do not matter here: the durations are answered by the test.
  const videos = [];
  for (const day of lib.days) {
    const video = day.paths[0].replace(/\.jpg$/, '.mp4');
    await rename(day.paths[0], video);
    videos.push(video);
  }
  const answers = { [videos[0]]: { ok: 3725 }, [videos[1]]: { ok: 65 }, [videos[2]]: { err: 'no duration' } };
  shell.answer('get_video_duration_secs', (args) => answers[args.path]);
  await shell.open();
  const cells = page.locator('.img-thumb-wrap[data-video="1"]');
  await expect(cells).toHaveCount(3, { timeout: 20_000 });
  await expect(cells.locator('.timeline-video-dur')).toHaveText(['1:02:05', '1:05', '']);
  await expect.poll(() => shell.consoleLines.some((l) => l.text.includes('[timeline] get_video_duration_secs failed:'))).toBe(true);
  // One question per path, redraws included.
  await shell.withMain(([main]) => main.library.refreshTimeline());
  await expect(cells.locator('.timeline-video-dur')).toHaveText(['1:02:05', '1:05', '']);
  const asked = shell.callsOf('get_video_duration_secs').map((c) => c.args.path);
  expect(asked.filter((p) => p === videos[0])).toHaveLength(1);
  expect(asked.filter((p) => p === videos[1])).toHaveLength(1);
});

test('file names with markup characters, a backslash and capitals stay exact in the cells', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, consecutiveDays('2026-04-02', 1, () => 3), PHOTO_SIZE);
  const odd = lib.days[0].paths[1].replace(/[^/]+$/, `Odd "Name" <b>&amp; it's\\here.JPG`);
  await rename(lib.days[0].paths[1], odd);
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  await shell.open();
  await expect(page.locator('.img-thumb-wrap')).toHaveCount(3, { timeout: 20_000 });
  const paths = await page.locator('.img-thumb-wrap').evaluateAll((cells) => cells.map((c) => c.getAttribute('data-path')));
  expect(paths).toEqual([lib.days[0].paths[0], odd, lib.days[0].paths[2]]);
  const cell = page.locator('.img-thumb-wrap').nth(1);
  await expect(cell.locator('img')).toHaveAttribute('data-src', odd);
  await expect(cell.locator('img')).toHaveAttribute('data-thumb-state', 'ready');
  // The markup was not broken by the name: no stray element came out of it.
  await expect(page.locator('#timeline-body b')).toHaveCount(0);
  await cell.click({ modifiers: ['Control'] });
  expect(await shell.withMain(([main]) => main.library.getTimelineSelectedPaths())).toEqual([odd]);
});

test('back from the viewer the timeline is redrawn at the scroll offset it was left at', async ({ page, shell, lumora }) => {
  const lib = await makeLibrary(lumora.home, consecutiveDays('2026-05-20', 5, () => 30), PHOTO_SIZE);
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  await shell.open();
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(5, { timeout: 20_000 });
  const target = lib.days[3].paths[7];
  const cell = page.locator(`.img-thumb-wrap[data-path="${target}"]`);
  await cell.scrollIntoViewIfNeeded();
  // The offset the timeline was left at is the one at the click itself: the click may scroll
  // the cell again (a late layout change moves it from under the pointer).
  await page.evaluate(() => {
    document.addEventListener(
      'click',
      () => {
        window.__leftAt = document.getElementById('screen').scrollTop;
      },
      { capture: true, once: true },
    );
  });
  await cell.click();
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
  const left = await page.evaluate(() => window.__leftAt);
  expect(left).toBeGreaterThan(500);
  await shell.withMain(([main]) => main.goBack());
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  // Redrawn in full (new cells), then put back where it was, the opened cell in view.
  await expect(cell).toBeInViewport();
  await expect.poll(() => page.evaluate(() => document.getElementById('screen').scrollTop)).toBe(left);
});

// [seconds, badge text]
const DURATION_CASES = [
  [3725, '1:02:05'],
  [65, '1:05'],
  [0, '0:00'],
  [59.9, '0:59'],
  [3600, '1:00:00'],
  [36000 + 61, '10:01:01'],
  [-1, ''],
  [Number.NaN, ''],
  [Number.POSITIVE_INFINITY, ''],
  ['65', ''],
  [null, ''],
];

test('duration badges are written as h:mm:ss from an hour on, else m:ss', async ({ shell }) => {
  shell.quietLibrary();
  await shell.open();
  const texts = await shell.withMain(
    ([main, values]) => values.map((secs) => main.media.formatVideoTime(secs)),
    DURATION_CASES.map(([secs]) => secs),
  );
  expect(texts).toEqual(DURATION_CASES.map(([, text]) => text));
});

test('without groups the scanning view shows, and its banner follows scan_progress', async ({ page, shell }) => {
  // The scan stays on its way in the test: the program's own would send progress of its own.
  shell.holdAnswers('scan_all_images');
  await shell.open();
  await expect(page.locator('#scan-banner #scan-msg')).toHaveText('Scanning…');
  await expect(page.locator('#screen')).toContainText('Searching for images…');
  await expect(page.locator('#screen')).toContainText('On first launch, set a scan folder in Settings.');
  await shell.deliver('scan_progress', 'Looking through Pictures');
  await expect(page.locator('#scan-msg')).toHaveText('Looking through Pictures');
  await expect(page.locator('#timeline-scrub-rail')).toHaveCount(0);
});

test('a failing get_date_groups is logged and shown as the scanning view', async ({ page, shell, lumora }) => {
  await makeLibrary(lumora.home, SMALL, PHOTO_SIZE);
  shell.answer('get_date_groups', () => ({ err: 'groups are not available' }));
  await shell.open();
  await expect(page.locator('#scan-banner')).toBeVisible();
  await expect
    .poll(() => shell.consoleErrors.some((l) => l.includes('[timeline] get_date_groups invoke failed:')))
    .toBe(true);
  await expect(page.locator('#timeline-body')).toHaveCount(0);
});
