// The timeline tab on a generated library of about 2,000 photos over 30 days in three years:
// what the first screen shows and asks for, the 40-cell cap, selection across days, the
// scrub rail and the refresh that keeps loaded thumbnails.
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rename, rm, utimes } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';

const run = promisify(execFile);

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
// A large library on a busy machine: scanning and the first thumbnails take their time.
test.describe.configure({ timeout: 120_000 });

// 120 photos on the newest day, 65 on every other: 2,005 photos, 10 days in each year.
const DAYS = [
  ...consecutiveDays('2026-03-10', 10, (i) => (i === 0 ? 120 : 65)),
  ...consecutiveDays('2025-06-10', 10, () => 65),
  ...consecutiveDays('2024-09-10', 10, () => 65),
];
const TOTAL = DAYS.reduce((n, d) => n + d.count, 0);
const NEWEST = '2026/03/10';
const SECOND = '2026/03/09';
// Large enough that the thumbnailer does not skip them as too small.
const PHOTO_SIZE = { width: 320, height: 240 };

/** The library made once per worker; each test gets hard links of it (same files, same times). */
let template = null;

test.beforeAll(async () => {
  const base = await mkdtemp(path.join(os.tmpdir(), 'lumora-tl-lib-'));
  template = { base, lib: await makeLibrary(base, DAYS, PHOTO_SIZE) };
});

test.afterAll(async () => {
  if (template) await rm(template.base, { recursive: true, force: true });
});

/** The template library linked into `home`, with its paths there. @param {string} home */
async function linkLibrary(home) {
  const pictures = path.join(home, 'Pictures');
  await mkdir(pictures, { recursive: true });
  const root = path.join(pictures, 'library');
  await run('cp', ['-al', template.lib.root, root]);
  const moved = (p) => path.join(root, path.relative(template.lib.root, p));
  return {
    root,
    days: template.lib.days.map((d) => ({ date: d.date, paths: d.paths.map(moved) })),
    paths: template.lib.paths.map(moved),
  };
}

/** @param {import('@playwright/test').Page} page */
async function openTimeline(page, shell, lumora) {
  const lib = await linkLibrary(lumora.home);
  await shell.open();
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(DAYS.length, { timeout: 30_000 });
  return lib;
}

/**
 * Waits until the start-up redraws are over: the first render, the one after scan_complete and
 * the one after timeline_hydrated each read the day groups, and each rebuilds the scrub rail
 * (a drag that is under way when the rail is rebuilt ends there).
 */
async function waitStartupRedraws(page, shell) {
  await expect
    .poll(
      () => {
        const reads = shell.callsOf('get_date_groups');
        return reads.length >= 3 && reads.every((c) => c.answered);
      },
      { timeout: 30_000 },
    )
    .toBe(true);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
}

/** Cells overlapping the screen area that do not show their thumbnail yet. */
function openVisibleCells() {
  const screen = document.getElementById('screen');
  const r = screen.getBoundingClientRect();
  const open = [];
  let visible = 0;
  for (const img of document.querySelectorAll('#timeline-body img.lazy-thumb')) {
    const b = img.getBoundingClientRect();
    if (b.bottom <= r.top || b.top >= r.bottom || b.width < 0.5) continue;
    visible++;
    const ready = img.dataset.thumbState === 'ready' && img.getAttribute('src').startsWith('blob:');
    if (!ready) open.push(img.dataset.src);
  }
  return { visible, open };
}

async function waitFirstScreenPainted(page) {
  await expect
    .poll(() => page.evaluate(openVisibleCells), { timeout: 60_000 })
    .toEqual(expect.objectContaining({ open: [] }));
}

test('the first screen paints every visible cell, and only cells near the screen ask for one', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await waitFirstScreenPainted(page);
  const { visible } = await page.evaluate(openVisibleCells);
  expect(visible).toBeGreaterThan(10);
  // The days below the first screens are appended after it, in idle time.
  await expect.poll(() => page.locator('#timeline-body img.lazy-thumb').count()).toBeGreaterThan(1000);

  // The near band: 300 px above, 1,280 below, with a row of slack for a header that grew
  // while the first cells loaded.
  const band = await page.evaluate(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    const slack = 200;
    const near = [];
    const all = [];
    for (const img of document.querySelectorAll('#timeline-body img.lazy-thumb')) {
      const b = img.getBoundingClientRect();
      all.push(img.dataset.src);
      if (b.bottom > r.top - 300 - slack && b.top < r.bottom + 1280 + slack) near.push(img.dataset.src);
    }
    return { near, all };
  });
  const requested = new Set(
    [...shell.callsOf('get_thumbnail_binary_disk_cache_only'), ...shell.callsOf('get_thumbnail_binary')].map(
      (c) => c.args.path,
    ),
  );
  expect(requested.size).toBeGreaterThanOrEqual(visible);
  const nearSet = new Set(band.near);
  expect([...requested].filter((p) => !nearSet.has(p))).toEqual([]);
  // Far fewer than the cells in the document, and none of the older years at all.
  expect(band.all.length).toBeGreaterThan(1000);
  const olderYears = lib.paths.filter((p) => /\/202[45]-/.test(p));
  expect(olderYears.filter((p) => requested.has(p))).toEqual([]);
  // Every request asks for the grid size.
  for (const c of shell.callsOf('get_thumbnail_binary')) expect(c.args.size).toBe(180);
});

test('a day of 120 photos shows 40 cells and a "+80" tile; headers by year and month', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  const day = page.locator(`.timeline-day-anchor[data-date="${NEWEST}"]`);
  await expect(day.locator('.img-thumb-wrap')).toHaveCount(40);
  await expect(day.locator('.timeline-more-tile')).toHaveText('+80');
  await expect(day.locator('.date-group')).toHaveText(`${NEWEST} (120 photos)`);
  // A day of 65 shows 40 and "+25".
  await expect(page.locator(`.timeline-day-anchor[data-date="${SECOND}"] .timeline-more-tile`)).toHaveText('+25');
  await expect(page.locator('#timeline-body > .year-header')).toHaveText(['2026', '2025', '2024']);
  await expect(page.locator('#timeline-body > .month-header')).toHaveText(['3', '6', '9']);
  // The cells are the newest of their day, in order, and videos are not marked.
  const paths = await day.locator('.img-thumb-wrap').evaluateAll((cells) => cells.map((c) => c.getAttribute('data-path')));
  expect(paths).toEqual(lib.days[0].paths.slice(0, 40));
  // Every photo is in the flat list, the hidden 80 included.
  const flat = await shell.withMain(([main]) => main.library.timelineGroups.flat);
  expect(flat).toEqual(lib.paths);
  expect(flat).toHaveLength(TOTAL);
});

test('Ctrl then Shift selects across days, hidden paths included; the bulk bar counts them', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  const first = page.locator(`.timeline-day-anchor[data-date="${NEWEST}"] .img-thumb-wrap`).first();
  const secondDay = page.locator(`.timeline-day-anchor[data-date="${SECOND}"] .img-thumb-wrap`);
  await first.click({ modifiers: ['Control'] });
  const bar = page.locator('#tl-bulk-select-bar');
  await expect(bar).toHaveClass(/is-visible/);
  await expect(bar.locator('.tl-bulk-count')).toHaveText('1 selected');
  await expect(bar.locator('#btnTlBulkDelete')).toHaveText('🗑 Delete 1 selected');

  await secondDay.nth(2).click({ modifiers: ['Shift'] });
  await expect(bar.locator('.tl-bulk-count')).toHaveText('123 selected');
  const selected = await shell.withMain(([main]) => main.library.getTimelineSelectedPaths());
  expect(new Set(selected)).toEqual(new Set([...lib.days[0].paths, ...lib.days[1].paths.slice(0, 3)]));
  await expect(page.locator(`.timeline-day-anchor[data-date="${NEWEST}"] .img-thumb-wrap.selected`)).toHaveCount(40);
  await expect(secondDay.nth(2)).toHaveClass(/selected/);
  await expect(secondDay.nth(3)).not.toHaveClass(/selected/);

  // Shift keeps the anchor: a shorter range from the same anchor adds nothing new.
  await page.locator(`.timeline-day-anchor[data-date="${NEWEST}"] .img-thumb-wrap`).nth(5).click({ modifiers: ['Shift'] });
  await expect(bar.locator('.tl-bulk-count')).toHaveText('123 selected');
  // Ctrl toggles one off.
  await secondDay.nth(1).click({ modifiers: ['Control'] });
  await expect(bar.locator('.tl-bulk-count')).toHaveText('122 selected');
  await expect(secondDay.nth(1)).not.toHaveClass(/selected/);

  await bar.locator('#btnTlBulkClear').click();
  await expect(bar).not.toHaveClass(/is-visible/);
  await expect(page.locator('.img-thumb-wrap.selected')).toHaveCount(0);
  // Nothing opened the viewer on the way.
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
});

test('the right-click menu opens, selects and deselects, and offers the delete', async ({ page, shell, lumora }) => {
  await openTimeline(page, shell, lumora);
  // A cell of the first screen: any scroll closes the menu, and clicking a cell below the
  // fold would scroll it into view first.
  const cell = page.locator(`.timeline-day-anchor[data-date="${NEWEST}"] .img-thumb-wrap`).nth(4);
  await cell.click({ button: 'right' });
  const menu = page.locator('.path-context-menu');
  await expect(menu.locator('button')).toHaveText(['Open', 'Select', 'Delete', 'Open in folder']);
  await menu.locator('button', { hasText: 'Select' }).click();
  await expect(cell).toHaveClass(/selected/);
  await cell.click({ button: 'right' });
  await expect(menu.locator('button')).toHaveText(['Open', 'Deselect', 'Delete', 'Open in folder']);
  await menu.locator('button', { hasText: 'Deselect' }).click();
  await expect(cell).not.toHaveClass(/selected/);
});

test('a plain click opens the viewer with the whole flat list', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await page.locator(`.timeline-day-anchor[data-date="${SECOND}"] .img-thumb-wrap`).nth(3).click();
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
  const screen = await shell.withMain(([main]) => main.appState.screen);
  const target = lib.days[1].paths[3];
  expect(screen.images).toHaveLength(TOTAL);
  expect(screen.index).toBe(lib.paths.indexOf(target));
  expect(screen.path).toBe(target);
  expect(screen.browseRoot).toBe(lib.root);
});

test('the scrub rail has a mark per year, jumps to a year, and a drag to its foot reaches the end', async ({ page, shell, lumora }) => {
  await openTimeline(page, shell, lumora);
  await waitStartupRedraws(page, shell);
  const years = page.locator('#timeline-scrub-rail .timeline-scrub-year');
  await expect(years).toHaveText(['2026', '2025', '2024']);
  await expect(page.locator('#screen')).toHaveClass(/timeline-scrub-content-pad/);
  // Marks sit at the share of photos before the year's first day.
  const tops = await years.evaluateAll((els) => els.map((e) => e.style.top));
  expect(tops.every((t) => t.endsWith('%'))).toBe(true);
  const before2025 = 120 + 9 * 65;
  const shares = [0, (before2025 / TOTAL) * 100, ((before2025 + 10 * 65) / TOTAL) * 100];
  tops.forEach((t, i) => expect(parseFloat(t)).toBeCloseTo(shares[i], 2));

  await years.nth(1).click();
  const offset = await page.evaluate(() => {
    const screen = document.getElementById('screen');
    const section = document.querySelector('.timeline-day-anchor[data-date="2025/06/10"]');
    return section.getBoundingClientRect().top - screen.getBoundingClientRect().top;
  });
  expect(Math.abs(offset - 12)).toBeLessThanOrEqual(2);

  // Dragging the hit area down to its foot scrolls to the end.
  const hit = await page.locator('#timeline-scrub-rail .timeline-scrub-hit').boundingBox();
  // Pressed between the marks: the first year's mark covers the rail's top, and a press on a
  // mark is that mark's click, not a drag.
  await page.mouse.move(hit.x + hit.width / 2, hit.y + hit.height * 0.2);
  await page.mouse.down();
  await page.mouse.move(hit.x + hit.width / 2, hit.y + hit.height / 2, { steps: 3 });
  await expect(page.locator('#timeline-scrub-popup')).toHaveClass(/timeline-scrub-popup--visible/);
  await page.mouse.move(hit.x + hit.width / 2, hit.y + hit.height - 1, { steps: 3 });
  await page.mouse.up();
  const remaining = () =>
    page.evaluate(() => {
      const s = document.getElementById('screen');
      return s.scrollHeight - s.clientHeight - s.scrollTop;
    });
  await expect.poll(remaining).toBeLessThanOrEqual(1);
  await expect(page.locator('#timeline-scrub-popup')).toHaveText('2024年9月');
});

test('a timeline drawn after the scan takes its later days in idle time and ends as a full draw does', async ({ page, shell, lumora }) => {
  await openTimeline(page, shell, lumora);
  await waitStartupRedraws(page, shell);
  const grid = () =>
    page.evaluate(() =>
      [...document.getElementById('timeline-body').children].map((el) =>
        el.classList.contains('timeline-day-anchor')
          ? [
              el.getAttribute('data-date'),
              el.querySelector('.date-group')?.textContent,
              [...el.querySelectorAll('.img-thumb-wrap')].map((c) => c.getAttribute('data-path')).join('|'),
              el.querySelector('.timeline-more-tile')?.textContent ?? '',
            ].join(' ')
          : el.outerHTML,
      ),
    );
  const appended = await grid();
  expect(appended.filter((line) => line.startsWith('<div class="year-header"'))).toHaveLength(3);
  // An appended cell is bound like the first ones: its click opens the viewer on it.
  const last = page.locator('#timeline-body .img-thumb-wrap').last();
  const lastPath = await last.getAttribute('data-path');
  await last.scrollIntoViewIfNeeded();
  await last.click();
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('viewer');
  expect(await shell.withMain(([main]) => main.appState.screen.path)).toBe(lastPath);
  // Back on the grid, the timeline is drawn in full at once, and it is the same grid.
  await shell.withMain(([main]) => main.goBack());
  await expect.poll(() => shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  expect(await grid()).toEqual(appended);
});

test('days drawn in idle time start far from the screen; while more are coming, their cells are found; scrolled to, they draw', async ({ page, shell, lumora }) => {
  // The page's idle callbacks wait until the test runs them, one at a time.
  await page.addInitScript(() => {
    const held = [];
    window.requestIdleCallback = (fn) => held.push(fn);
    window.cancelIdleCallback = (id) => {
      if (id > 0 && id <= held.length) held[id - 1] = null;
    };
    window.__runIdle = () => {
      const fn = held.find((f) => f);
      if (!fn) return false;
      held[held.indexOf(fn)] = null;
      fn({ didTimeout: false, timeRemaining: () => 10 });
      return true;
    };
  });
  await linkLibrary(lumora.home);
  await shell.open();
  await waitStartupRedraws(page, shell);
  const days = page.locator('#timeline-body > .timeline-day-anchor');
  const lead = await days.count();
  // Two steps of the later days, with more still to come.
  for (let i = 0; i < 2; i++) expect(await page.evaluate(() => window.__runIdle())).toBe(true);
  const drawn = await days.count();
  expect(drawn).toBeGreaterThan(lead);
  expect(drawn).toBeLessThan(DAYS.length);
  const lastDay = days.last();
  await expect(lastDay).toHaveClass(/timeline-day-far/);
  // A removal finds the cell of a day drawn in a step: it leaves the grid.
  const gone = await lastDay.locator('.img-thumb-wrap').first().getAttribute('data-path');
  await shell.withMain(([main, p]) => main.library.applyTimelineImageRemovals([p]), gone);
  const present = (p) => page.evaluate((q) => [...document.querySelectorAll('#timeline-body .img-thumb-wrap')].some((c) => c.getAttribute('data-path') === q), p);
  await expect.poll(() => present(gone)).toBe(false);
  // Scrolled to, a day drawn in a step draws: its mark goes and its cells load.
  const last = lastDay.locator('img.lazy-thumb').last();
  await last.scrollIntoViewIfNeeded();
  await expect(lastDay).not.toHaveClass(/timeline-day-far/);
  await expect(last).toHaveAttribute('data-thumb-state', 'ready');
  await expect(last).toHaveAttribute('src', /^blob:/);
  // The rest comes in as before.
  while (await page.evaluate(() => window.__runIdle()));
  await expect(days).toHaveCount(DAYS.length);
});

test('the in-place refresh keeps loaded thumbnails; the full one draws new cells', async ({ page, shell, lumora }) => {
  await openTimeline(page, shell, lumora);
  await waitFirstScreenPainted(page);
  const firstImg = page.locator('#timeline-body img.lazy-thumb').first();
  const src = await firstImg.getAttribute('src');
  expect(src).toMatch(/^blob:/);
  await firstImg.evaluate((img) => {
    img.dataset.testMark = 'kept';
  });
  const groupCalls = shell.callsOf('get_date_groups').length;

  await shell.withMain(([main]) => main.library.refreshTimeline({ preserveThumbnails: true }));
  expect(shell.callsOf('get_date_groups').length).toBe(groupCalls + 1);
  expect(shell.callsOf('get_date_groups').at(-1).args).toEqual({ query: { thumbSize: 180 } });
  await expect(firstImg).toHaveAttribute('data-test-mark', 'kept');
  await expect(firstImg).toHaveAttribute('src', src);
  await expect(firstImg).toHaveAttribute('data-thumb-state', 'ready');
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(DAYS.length);

  await shell.withMain(([main]) => main.library.refreshTimeline());
  await expect(page.locator('#timeline-body img.lazy-thumb').first()).not.toHaveAttribute('data-test-mark', 'kept');
  await waitFirstScreenPainted(page);
});

test('a new day from the watcher is drawn in place: no other day or header leaves the grid', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await waitStartupRedraws(page, shell);
  await waitFirstScreenPainted(page);
  await page.evaluate(() => {
    const body = document.getElementById('timeline-body');
    for (const child of body.children) child.dataset.testKept = '1';
    window.__gridChanges = { added: [], removed: 0 };
    window.__gridWatch = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) if (n.nodeType === 1) window.__gridChanges.added.push(n.dataset.testKept === '1' ? 'moved' : n.className);
        window.__gridChanges.removed += [...r.removedNodes].filter((n) => n.nodeType === 1).length;
      }
    });
    window.__gridWatch.observe(body, { childList: true });
  });

  // A photo of the day after the newest: a day of its own at the top, in a month already shown.
  // It is written outside the library and moved in with its time set, as the watcher records a
  // file's time when the file appears.
  const staged = path.join(lumora.home, 'new_day.jpg');
  await run('cp', [lib.days[0].paths[0], staged]);
  const when = new Date(Date.parse('2026-03-11T12:00:00Z'));
  await utimes(staged, when, when);
  await rename(staged, path.join(lib.root, 'new_day.jpg'));
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(DAYS.length + 1, { timeout: 30_000 });

  const changes = await page.evaluate(() => window.__gridChanges);
  // Only the new day went in: the days and headers already drawn stayed where they were.
  expect(changes).toEqual({ added: ['timeline-day-anchor'], removed: 0 });
  await expect(page.locator('#timeline-body > .timeline-day-anchor').first()).toHaveAttribute('data-date', '2026/03/11');
  await expect(page.locator(`#timeline-body > .timeline-day-anchor[data-date="${NEWEST}"]`)).toHaveAttribute('data-test-kept', '1');
  // The new day's cell is bound like the others: it loads its thumbnail and opens on a click.
  await waitFirstScreenPainted(page);
  const cell = page.locator('#timeline-body > .timeline-day-anchor').first().locator('.img-thumb-wrap');
  await expect(cell).toHaveAttribute('data-bound', '1');
});

test('a day redrawn for a new photo keeps the cells of its other photos, thumbnails and all', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await waitStartupRedraws(page, shell);
  await waitFirstScreenPainted(page);
  const day = page.locator(`#timeline-body > .timeline-day-anchor[data-date="${NEWEST}"]`);
  const before = await day.evaluate((section) =>
    [...section.querySelectorAll('.img-thumb-wrap')].map((wrap) => {
      wrap.dataset.testKept = '1';
      const img = wrap.querySelector('img');
      return { path: wrap.dataset.path, src: img.getAttribute('src'), state: img.dataset.thumbState };
    }),
  );
  expect(before).toHaveLength(40);
  expect(before[0].src).toMatch(/^blob:/);

  // The day's newest photo from now on: every other cell moves one place on, the 40th leaves.
  const staged = path.join(lumora.home, 'newest.jpg');
  await run('cp', [lib.days[1].paths[0], staged]);
  const when = new Date(Date.parse('2026-03-10T12:30:00Z'));
  await utimes(staged, when, when);
  const added = path.join(lib.root, 'newest.jpg');
  await rename(staged, added);
  await expect(day.locator('.img-thumb-wrap').first()).toHaveAttribute('data-path', added, { timeout: 30_000 });

  const after = await day.evaluate((section) =>
    [...section.querySelectorAll('.img-thumb-wrap')].map((wrap) => {
      const img = wrap.querySelector('img');
      return { path: wrap.dataset.path, kept: wrap.dataset.testKept === '1', src: img.getAttribute('src'), idx: wrap.dataset.groupIdx };
    }),
  );
  expect(after).toHaveLength(40);
  expect(after[0]).toEqual(expect.objectContaining({ path: added, kept: false, idx: '0' }));
  for (let i = 1; i < 40; i++) {
    expect(after[i]).toEqual({ path: before[i - 1].path, kept: true, src: before[i - 1].src, idx: String(i) });
  }
  await expect(day.locator('.timeline-more-tile')).toHaveText('+81');
  await waitFirstScreenPainted(page);
});

test('cells that leave the near band while not done give up their native job', async ({ page, shell, lumora }) => {
  // Every load is superseded: cells stay empty, as when the native side drops their jobs.
  shell.answer('get_thumbnail_binary_disk_cache_only', () => ({ ok: null }));
  shell.answer('get_thumbnail_binary', () => ({ err: 'superseded' }));
  const lib = await openTimeline(page, shell, lumora);
  // A redraw after the scroll would put new cells in place that were never near.
  await waitStartupRedraws(page, shell);
  const firstPath = lib.days[0].paths[0];
  await expect.poll(() => shell.callsOf('get_thumbnail_binary').some((c) => c.args.path === firstPath)).toBe(true);
  await expect(page.locator('#timeline-body img.lazy-thumb').first()).not.toHaveClass(/thumb-broken/);
  expect(shell.callsOf('cancel_pending_thumbnail').filter((c) => c.args.path === firstPath)).toEqual([]);

  await page.evaluate(() => {
    const s = document.getElementById('screen');
    s.scrollTop = s.scrollHeight;
  });
  await expect
    .poll(() => shell.callsOf('cancel_pending_thumbnail').filter((c) => c.args.path === firstPath).length)
    .toBeGreaterThan(0);
  for (const c of shell.callsOf('cancel_pending_thumbnail')) expect(c.args.size).toBe(180);
});
