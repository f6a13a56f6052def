// The timeline's scrub rail over a library whose old years hold a photo or two: the year marks
// never lie on top of each other, the rail ends above the bottom navigation, and the month
// popup goes when a drag is released beside the rail.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

// 40 photos this year, then one on a day of each older year: their marks fall close together.
const DAYS = [
  { date: '2026-03-10', count: 40 },
  { date: '2025-05-01', count: 1 },
  { date: '2024-05-01', count: 1 },
  { date: '2013-05-01', count: 1 },
  { date: '2012-05-01', count: 1 },
  { date: '2009-05-01', count: 1 },
  { date: '2008-05-01', count: 1 },
];
const TOTAL = DAYS.reduce((n, d) => n + d.count, 0);

async function openRail(page, shell, lumora) {
  // The program scans the library; no watcher or date hydration redraws the tab under the test.
  shell.answer('start_file_watcher', () => ({ ok: null }));
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  await makeLibrary(lumora.home, DAYS);
  await shell.open();
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(TOTAL, { timeout: 30_000 });
  await expect(page.locator('#timeline-scrub-rail .timeline-scrub-year')).toHaveCount(7);
}

/** The boxes of the shown year marks, and those of the rail and the navigation. */
const railBoxes = (page) =>
  page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    const marks = [...document.querySelectorAll('#timeline-scrub-rail .timeline-scrub-year')];
    return {
      shown: marks.filter((m) => m.getBoundingClientRect().height > 0).map((m) => ({ year: m.textContent, ...box(m) })),
      rail: box(document.getElementById('timeline-scrub-rail')),
      nav: box(document.getElementById('bottomNav')),
    };
  });

for (const viewport of [{ width: 1280, height: 800 }, { width: 900, height: 600 }]) {
  test(`${viewport.width}×${viewport.height}: year marks never overlap; the rail ends above the navigation`, async ({ page, shell, lumora }) => {
    await page.setViewportSize(viewport);
    await openRail(page, shell, lumora);
    await expect.poll(async () => (await railBoxes(page)).rail.bottom).toBeLessThanOrEqual((await railBoxes(page)).nav.top + 0.5);
    const { shown } = await railBoxes(page);
    expect(shown[0].year).toBe('2026');
    expect(shown.length).toBeGreaterThanOrEqual(2);
    for (let i = 1; i < shown.length; i++) expect(shown[i].top).toBeGreaterThanOrEqual(shown[i - 1].bottom);
  });
}

test('the month popup goes when the pointer leaves the rail: after a drag released beside it, and after a quick flick off it', async ({ page, shell, lumora }) => {
  await page.setViewportSize({ width: 1000, height: 600 });
  await openRail(page, shell, lumora);
  const popup = page.locator('#timeline-scrub-popup');
  const hit = await page.locator('#timeline-scrub-rail .timeline-scrub-hit').boundingBox();
  const x = hit.x + hit.width / 2;
  await page.mouse.move(x, hit.y + hit.height * 0.3);
  await page.mouse.down();
  await page.mouse.move(x, hit.y + hit.height * 0.6, { steps: 3 });
  await expect(popup).toHaveClass(/timeline-scrub-popup--visible/);
  // Off the rail into the grid while still pressed, then released there.
  await page.mouse.move(x - 300, hit.y + hit.height * 0.6, { steps: 3 });
  await page.mouse.up();
  await expect(popup).not.toHaveClass(/timeline-scrub-popup--visible/);
  // Released over the rail, the popup stays while the pointer rests there, and goes with it.
  await page.mouse.move(x, hit.y + hit.height * 0.5, { steps: 3 });
  await page.mouse.down();
  await page.mouse.move(x, hit.y + hit.height * 0.55, { steps: 2 });
  await page.mouse.up();
  await expect(popup).toHaveClass(/timeline-scrub-popup--visible/);
  await page.mouse.move(x - 300, hit.y + hit.height * 0.5, { steps: 3 });
  await expect(popup).not.toHaveClass(/timeline-scrub-popup--visible/);

  // A pointer flicked off the rail: its last move over the rail and its leaving fall within
  // one frame. The popup that move asked for must not come up after the leave hid it.
  const shownAfterFrames = await page.evaluate(async () => {
    const rail = document.getElementById('timeline-scrub-rail');
    const r = rail.getBoundingClientRect();
    const y = r.top + r.height / 2;
    rail.dispatchEvent(new MouseEvent('mousemove', { clientX: r.left + r.width / 2, clientY: y, bubbles: true }));
    rail.dispatchEvent(new MouseEvent('mouseleave', { clientX: r.left - 200, clientY: y }));
    for (let i = 0; i < 4; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    return document.getElementById('timeline-scrub-popup').classList.contains('timeline-scrub-popup--visible');
  });
  expect(shownAfterFrames).toBe(false);
});

// Years far apart in size: one busy year (2008: a day of 400 photos and 250 days of one) between
// small ones, some holding a photo in a hundred or more and some a single photo. The marks of
// the years from 2013 to 2008 fall within a few pixels of each other, and the oldest years'
// days all lie within the last screen of the timeline.
const WIDE_DAYS = [
  { date: '2026-03-10', count: 30 },
  { date: '2025-05-01', count: 1 },
  ...consecutiveDays('2024-06-20', 20, () => 1),
  { date: '2013-05-01', count: 12 },
  { date: '2012-05-01', count: 1 },
  { date: '2011-05-01', count: 15 },
  { date: '2010-05-01', count: 1 },
  { date: '2009-05-01', count: 11 },
  ...consecutiveDays('2008-12-20', 250, () => 1),
  { date: '2008-03-01', count: 400 },
  { date: '2007-05-01', count: 1 },
  { date: '2006-05-01', count: 12 },
  { date: '2005-05-01', count: 1 },
];
const WIDE_TOTAL = WIDE_DAYS.reduce((n, d) => n + d.count, 0);
const photosOfYear = (year) => WIDE_DAYS.filter((d) => d.date.startsWith(year)).reduce((n, d) => n + d.count, 0);
const WIDE_YEARS = [...new Set(WIDE_DAYS.map((d) => d.date.slice(0, 4)))];
const KEPT_YEARS = WIDE_YEARS.filter((y) => photosOfYear(y) * 100 >= WIDE_TOTAL);

async function openWideRail(page, shell, lumora) {
  shell.answer('start_file_watcher', () => ({ ok: null }));
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  // No background thumbnail pass: its progress strip would make the top bar taller, and the
  // rail shorter, in the middle of a test.
  shell.answer('resume_timeline_backfill', () => ({ ok: null }));
  await makeLibrary(lumora.home, WIDE_DAYS);
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => main.library.timelineGroups.overallTotal), { timeout: 60_000 })
    .toBe(WIDE_TOTAL);
  await expect(page.locator('#timeline-scrub-rail .timeline-scrub-year')).toHaveCount(WIDE_YEARS.length);
}

/** The year the popup names, or "" while it is hidden. */
const popupYear = (page) =>
  page.evaluate(async () => {
    // The popup is updated on the frame after the move, before this frame callback runs.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const popup = document.getElementById('timeline-scrub-popup');
    return popup.classList.contains('timeline-scrub-popup--visible') ? popup.textContent.split('年')[0] : '';
  });

for (const locale of ['en-US', 'ja-JP']) {
  test.describe(`years of very different sizes, 1280×800, ${locale}`, () => {
    test.use({ locale, viewport: { width: 1280, height: 800 } });
    test.describe.configure({ timeout: 120_000 });

    test('every year with a photo in a hundred keeps its mark, the busiest among them; a mark jumps to its year', async ({ page, shell, lumora }, testInfo) => {
      expect(KEPT_YEARS).toEqual(['2026', '2024', '2013', '2011', '2009', '2008', '2006']);
      await openWideRail(page, shell, lumora);
      await expect.poll(async () => (await railBoxes(page)).shown.map((m) => m.year)).toEqual(expect.arrayContaining(KEPT_YEARS));
      const { shown, rail } = await railBoxes(page);
      for (let i = 1; i < shown.length; i++) expect(shown[i].top).toBeGreaterThanOrEqual(shown[i - 1].bottom);
      for (const mark of shown) {
        expect(mark.top).toBeGreaterThanOrEqual(rail.top - (mark.bottom - mark.top) / 2 - 0.5);
        expect(mark.bottom).toBeLessThanOrEqual(rail.bottom + (mark.bottom - mark.top) / 2 + 0.5);
      }
      await page.screenshot({ path: `/tmp/shots58/rail-marks-${locale}.png` });
      await testInfo.attach('rail', { body: await page.screenshot(), contentType: 'image/png' });

      await page.locator('#timeline-scrub-rail .timeline-scrub-year[data-year="2008"]').click();
      const top = await page.evaluate(() => {
        const screen = document.getElementById('screen').getBoundingClientRect();
        const section = document.querySelector('.timeline-day-anchor[data-date="2008/12/20"]').getBoundingClientRect();
        return section.top - screen.top;
      });
      expect(Math.abs(top)).toBeLessThan(40);
    });

    test('the popup reaches every year along the rail, and a drag there shows a one-photo year', async ({ page, shell, lumora }) => {
      await openWideRail(page, shell, lumora);
      const hit = await page.locator('#timeline-scrub-rail .timeline-scrub-hit').boundingBox();
      const x = hit.x + hit.width / 2;
      // The pointer over the rail, one pixel after the other, as a mouse moves: each move's
      // popup is read on the frame it is drawn in (moves sent from here would come several a
      // frame, and a frame shows only the last).
      /** @type {Map<string, number>} the first height at which each year was named */
      const reached = new Map(
        await page.evaluate(async ({ x, from, to }) => {
          const target = document.elementFromPoint(x, from);
          const popup = document.getElementById('timeline-scrub-popup');
          const seen = [];
          for (let y = from; y < to; y++) {
            target.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, bubbles: true }));
            await new Promise((resolve) => requestAnimationFrame(resolve));
            const year = popup.classList.contains('timeline-scrub-popup--visible') ? popup.textContent.split('年')[0] : '';
            if (year && !seen.some(([known]) => known === year)) seen.push([year, y]);
          }
          return seen;
        }, { x, from: Math.ceil(hit.y), to: hit.y + hit.height }),
      );
      expect([...reached.keys()]).toEqual(WIDE_YEARS);
      // The rail stayed where it was, so each height still points where the sweep found it.
      expect(await page.locator('#timeline-scrub-rail .timeline-scrub-hit').boundingBox()).toEqual(hit);

      // A drag from the top to where 2010 (one photo) is named: the popup says so and its
      // day is on screen when the button is released; then on to the last year.
      for (const year of ['2010', '2005']) {
        await page.mouse.move(x, hit.y + 2);
        await page.mouse.down();
        await page.mouse.move(x, reached.get(year), { steps: 8 });
        expect(await popupYear(page)).toBe(year);
        await page.mouse.up();
        const onScreen = await page.evaluate((y) => {
          const screen = document.getElementById('screen').getBoundingClientRect();
          const day = document.querySelector(`.timeline-day-anchor[data-date="${y}/05/01"]`).getBoundingClientRect();
          return day.bottom > screen.top && day.top < screen.bottom;
        }, year);
        expect(onScreen).toBe(true);
        await page.screenshot({ path: `/tmp/shots58/rail-drag-${year}-${locale}.png` });
      }
    });
  });
}

test('40 years of one photo each at 1280×800: every mark shows, smaller, one under the other in order', async ({ page, shell, lumora }) => {
  await page.setViewportSize({ width: 1280, height: 800 });
  shell.answer('start_file_watcher', () => ({ ok: null }));
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  shell.answer('resume_timeline_backfill', () => ({ ok: null }));
  const years = Array.from({ length: 40 }, (_, i) => String(2025 - i));
  await makeLibrary(lumora.home, years.map((y) => ({ date: `${y}-05-01`, count: 1 })));
  await shell.open();
  await expect(page.locator('#timeline-scrub-rail .timeline-scrub-year')).toHaveCount(40, { timeout: 30_000 });
  await expect(page.locator('#timeline-scrub-rail')).toHaveClass(/timeline-scrub-rail--dense/);
  await expect.poll(async () => (await railBoxes(page)).shown.map((m) => m.year)).toEqual(years);
  const { shown } = await railBoxes(page);
  for (let i = 1; i < shown.length; i++) expect(shown[i].top).toBeGreaterThanOrEqual(shown[i - 1].bottom);
  await page.screenshot({ path: '/tmp/shots58/rail-dense.png' });
});
