// The timeline's scrub rail over a library whose old years hold a photo or two: the year marks
// never lie on top of each other, the rail ends above the bottom navigation, and the month
// popup goes when a drag is released beside the rail.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, makeLibrary } from './support/library.mjs';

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
