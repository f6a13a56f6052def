// A library that keeps changing under the real watcher while the page shows the timeline and the
// backfill runs: afterwards the page's list, get_all_images, the day groups and the thumbnail
// cache equal the disk, and memory and open files are back near where they were; the waits of
// small calls meanwhile are printed. The long form with 20,000 files is bench/churn_bench.mjs.
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { makeChurnLibrary, runChurn } from './support/churn.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 240_000 });

const FILES = 300;

test('bursts of new, renamed, replaced, moved and deleted files leave no ghost, gap or stale thumbnail', async ({ page, lumora }) => {
  const library = await makeChurnLibrary(lumora.home, { files: FILES, folders: 3, perDay: 25 });
  await page.goto(lumora.url);
  await expect(page.locator('html')).toHaveAttribute('data-app', 'ready');
  await expect(page.locator('#timeline-body .img-thumb-wrap').first()).toBeVisible({ timeout: 30_000 });
  await expect
    .poll(() => page.evaluate(async () => (await import(document.querySelector('script[type=module]').src)).mainExports.allImages.length), {
      timeout: 30_000,
    })
    .toBe(FILES);

  const found = await runChurn(page, lumora, library, { bursts: 30, burstSize: 10, pauseMs: [100, 400], thumbChecks: 120 });
  const { churnMs, settledMs, checkMs, changes, probes, memory } = found;
  const { waits, ...waitFigures } = probes;
  console.log(JSON.stringify({ churnMs, settledMs, checkMs, changes, probes: waitFigures, memory }));

  expect(found.changeCount).toBeGreaterThan(200);
  for (const list of ['native', 'page', 'groups']) {
    expect(found[`${list}Ghosts`], `${list}: listed, not on disk`).toEqual([]);
    expect(found[`${list}Missing`], `${list}: on disk, not listed`).toEqual([]);
  }
  expect(found.thumbs.checked).toBeGreaterThan(0);
  expect(found.thumbs.stale, 'thumbnails of an earlier picture').toEqual([]);
  expect(found.thumbs.goneCached, 'thumbnails of paths no longer on disk').toEqual([]);
  // The waits of the small calls made meanwhile are printed above; bench/churn_bench.mjs
  // reports them for the long form.
  const { before, after } = found.memory;
  expect(after.fds).toBeLessThanOrEqual(before.fds + 8);
  expect(after.rss).toBeLessThanOrEqual(before.rss + Math.max(64 * 2 ** 20, before.rss * 0.25));
});
