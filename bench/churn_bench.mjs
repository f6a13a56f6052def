// The long form of tests/e2e/churn.spec.mjs: a library of 20,000 photos in 10 folders under the
// real watcher, the page on the timeline with the backfill running, and several minutes of
// bursts that create, rename, replace, move and delete files (3,000 changes). Afterwards it
// prints whether the page's list, get_all_images, the day groups and the thumbnail cache equal
// the disk, the longest and the usual wait of small calls made meanwhile, and the program's
// resident memory and open files before and after. It asserts nothing; the run exits 1 when a
// phase does not finish within its limit.
//
//   node bench/churn_bench.mjs [--quick]
//
// --quick uses 2,000 photos and 300 changes for a smoke run. The program is $LUMORA_BIN, else
// build/lumora; the library is written into its private home and removed with it.
import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV } from '../tests/e2e/support/library.mjs';
import { makeChurnLibrary, runChurn } from '../tests/e2e/support/churn.mjs';
import { CHROMIUM_ARGS, VIEWPORT, fmt, machineLine, withinLimit } from './first_screen.mjs';

const quick = process.argv.includes('--quick');
const SIZE = quick
  ? { files: 2_000, folders: 10, perDay: 100, bursts: 30, burstSize: 10, pauseMs: [200, 800] }
  : { files: 20_000, folders: 10, perDay: 100, bursts: 300, burstSize: 10, pauseMs: [200, 1200] };
const OPEN_LIMIT_MS = 10 * 60_000;
const RUN_LIMIT_MS = 30 * 60_000;

const mb = (bytes) => fmt(bytes / 2 ** 20, 1);

async function main() {
  console.log(machineLine());
  const lumora = await startLumora({ env: LIBRARY_ENV });
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const made = Date.now();
    const library = await makeChurnLibrary(lumora.home, SIZE);
    console.log(`library: ${library.paths.length} photos in ${SIZE.folders} folders, written in ${fmt((Date.now() - made) / 1000, 1)} s`);
    const page = await browser.newPage({ viewport: VIEWPORT });
    const opened = Date.now();
    await page.goto(lumora.url);
    // Polled from here: waitForFunction takes the promise of an async check for a true answer.
    const listed = async () => {
      while (
        (await page.evaluate(
          async () => (await import(document.querySelector('script[type=module]').src)).mainExports.allImages.length,
        )) !== library.paths.length
      ) {
        await new Promise((r) => setTimeout(r, 250));
      }
    };
    await withinLimit(listed(), OPEN_LIMIT_MS, 'the page never listed the library');
    console.log(`page lists the library ${fmt((Date.now() - opened) / 1000, 1)} s after the navigation`);

    // The page's own work meanwhile: its main thread's long tasks (50 ms and more).
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
      }).observe({ type: 'longtask' });
    });
    const found = await withinLimit(
      runChurn(page, lumora, library, { ...SIZE, settleMs: 120_000, readyMs: 120_000, log: (l) => console.log(l) }),
      RUN_LIMIT_MS,
      'the churn did not end',
    );
    const c = found.changes;
    console.log(`changes: ${found.changeCount} in ${SIZE.bursts} bursts over ${fmt(found.churnMs / 1000, 1)} s ` +
      `(create ${c.create}, rename ${c.rename}, replace ${c.replace}, move ${c.move}, delete ${c.delete}); ` +
      `${found.files.end} files at the end`);
    console.log(`settled: everything equal ${fmt(found.settledMs / 1000, 1)} s after the last burst`);
    for (const list of ['native', 'page', 'groups']) {
      const name = { native: 'get_all_images', page: "the page's list", groups: 'the day groups' }[list];
      console.log(`${name}: ${found[`${list}Ghosts`].length} ghosts, ${found[`${list}Missing`].length} missing`);
    }
    const t = found.thumbs;
    console.log(`thumbnails: ${t.checked} cached of ${t.written} written files checked, ${t.stale.length} of an earlier picture; ` +
      `${t.goneCached.length} cached of ${t.goneChecked} paths gone`);
    const p = found.probes;
    console.log(`waits of small calls meanwhile (${p.calls} calls): p50 ${fmt(p.p50, 1)} ms, p99 ${fmt(p.p99, 1)} ms, ` +
      `max ${fmt(p.max, 1)} ms (${p.maxCmd})`);
    const tasks = await page.evaluate(() => window.__longTasks);
    const busy = tasks.reduce((sum, [, d]) => sum + d, 0);
    console.log(`the page's main thread meanwhile: ${tasks.length} long tasks, ${fmt(busy / 1000, 1)} s in all, ` +
      `longest ${fmt(Math.max(0, ...tasks.map(([, d]) => d)), 0)} ms`);
    const slow = p.waits.filter((w) => w.ms > 1000);
    const inTasks = slow.reduce((sum, w) => sum + tasks.reduce((s2, [start, d]) =>
      s2 + Math.max(0, Math.min(start + d, w.t0 + w.ms) - Math.max(start, w.t0)), 0), 0);
    console.log(`waits over 1 s: ${slow.length}, ${fmt(slow.reduce((a, w) => a + w.ms, 0) / 1000, 1)} s in all, ` +
      `${fmt(inTasks / 1000, 1)} s of it inside the page's long tasks`);
    const { before, after } = found.memory;
    console.log(`resident memory: ${mb(before.rss)} MB before, ${mb(after.rss)} MB after; ` +
      `open files: ${before.fds} before, ${after.fds} after`);
  } finally {
    await browser.close();
    await lumora.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
