// The timeline screen in Debian's Chromium against the real `lumora --headless`, on a generated
// library of 2,000 JPEGs over 30 days:
//   1. cold: page load to every thumbnail of the first screen painted, with an empty cache;
//   2. warm: the same from a reload once the backfill has filled the cache;
//   3. scroll: #screen scrolled through the whole timeline at a steady speed, sampling every
//      animation frame which visible cells are still without their thumbnail.
// It prints its figures and asserts nothing about speed. It ends with an error (never hangs)
// when the screen draws no cells or a phase does not finish within its time limit.
//
//   node bench/timeline_bench.mjs [--photos N] [--days N] [--picture WxH] [--speed PX_PER_S] [--warm-runs N]
//
// The program is $LUMORA_BIN, else build/lumora.
import path from 'node:path';
import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import {
  CHROMIUM_ARGS,
  THUMB_SIZE,
  VIEWPORT,
  fillCache,
  firstScreen,
  firstScreenMonitor,
  fmt,
  libraryDays,
  machineLine,
  median,
  withinLimit,
} from './first_screen.mjs';

const options = parseArgs(process.argv.slice(2));
const SCROLL_FRAME_LIMIT_MS = 10 * 60_000;

function parseArgs(argv) {
  const out = { photos: 2000, days: 30, width: 1600, height: 1200, speed: 2000, warmRuns: 3 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--photos') out.photos = positive(next(), a);
    else if (a === '--days') out.days = positive(next(), a);
    else if (a === '--speed') out.speed = positive(next(), a);
    else if (a === '--warm-runs') out.warmRuns = positive(next(), a);
    else if (a === '--picture') {
      const m = /^(\d+)x(\d+)$/.exec(next());
      if (!m) usage('--picture takes WxH');
      out.width = Number(m[1]);
      out.height = Number(m[2]);
    } else usage(`unknown argument ${a}`);
  }
  return out;
}

function positive(text, name) {
  const n = Number(text);
  if (!Number.isInteger(n) || n <= 0) usage(`${name} takes a positive whole number`);
  return n;
}

function usage(problem) {
  console.error(`timeline_bench: ${problem}`);
  console.error('usage: node bench/timeline_bench.mjs [--photos N] [--days N] [--picture WxH] [--speed PX_PER_S] [--warm-runs N]');
  process.exit(2);
}

// ---------------------------------------------------------------------------------------------
// In the page

/**
 * Scrolls #screen from its top to its bottom at `speed` px/s in animation-frame steps and
 * samples, every frame, which visible cells are still without their thumbnail.
 */
async function scrollThroughTimeline(speed) {
  const screen = document.getElementById('screen');
  const body = document.getElementById('timeline-body');
  if (!screen || !body) throw new Error('no #screen / #timeline-body to scroll');
  screen.scrollTop = 0;
  // Which cells are on screen comes from an intersection observer, so the sampling forces no
  // layout of its own; cells the page adds while scrolling are observed as they appear.
  const visible = new Set();
  const io = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (e.isIntersecting) visible.add(e.target);
        else visible.delete(e.target);
      }
    },
    { root: screen, threshold: 0 },
  );
  const observed = new WeakSet();
  const observeAll = () => {
    for (const img of body.querySelectorAll('img.lazy-thumb')) {
      if (observed.has(img)) continue;
      observed.add(img);
      io.observe(img);
    }
  };
  observeAll();
  const mo = new MutationObserver(observeAll);
  mo.observe(body, { childList: true, subtree: true });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const distance = screen.scrollHeight - screen.clientHeight;
  const shown = (img) =>
    img.dataset.thumbState === 'ready' && img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
  const blankSince = new Map();
  const blankSpans = [];
  const seen = new Set();
  let frames = 0;
  let framesWithBlank = 0;
  let longFrames = 0;
  let longestFrame = 0;
  let prev = null;
  let sampleTotal = 0;
  let sampleMax = 0;
  const start = performance.now();
  await new Promise((resolve) => {
    const tick = (now) => {
      frames += 1;
      if (prev !== null) {
        const gap = now - prev;
        longestFrame = Math.max(longestFrame, gap);
        if (gap > (1000 / 60) * 1.5) longFrames += 1;
      }
      prev = now;
      const sampleStart = performance.now();
      const visibleBlank = new Set();
      for (const img of visible) {
        if (!img.isConnected) {
          visible.delete(img);
          continue;
        }
        const key = img.dataset.src || img.src;
        seen.add(key);
        if (!shown(img)) visibleBlank.add(key);
      }
      if (visibleBlank.size > 0) framesWithBlank += 1;
      for (const key of visibleBlank) if (!blankSince.has(key)) blankSince.set(key, now);
      // A cell that got its picture, or left the screen, ends its blank span.
      for (const [key, since] of blankSince) {
        if (visibleBlank.has(key)) continue;
        blankSpans.push(now - since);
        blankSince.delete(key);
      }
      const cost = performance.now() - sampleStart;
      sampleTotal += cost;
      sampleMax = Math.max(sampleMax, cost);
      const target = Math.min(distance, ((now - start) / 1000) * speed);
      if (target >= distance && screen.scrollTop >= distance - 1) {
        for (const since of blankSince.values()) blankSpans.push(now - since);
        resolve();
        return;
      }
      screen.scrollTop = target;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  io.disconnect();
  mo.disconnect();
  blankSpans.sort((a, b) => b - a);
  return {
    distance,
    seconds: (performance.now() - start) / 1000,
    frames,
    framesWithBlank,
    longFrames,
    longestFrame,
    cellsSeen: seen.size,
    blankCells: blankSpans.length,
    longestBlank: blankSpans[0] ?? 0,
    over200: blankSpans.filter((ms) => ms > 200).length,
    sampleMeanMs: frames ? sampleTotal / frames : 0,
    sampleMaxMs: sampleMax,
  };
}

// ---------------------------------------------------------------------------------------------
// In Node

async function main() {
  console.log(`timeline benchmark: ${options.photos} JPEGs of ${options.width}x${options.height} over ${options.days} days, ` +
    `viewport ${VIEWPORT.width}x${VIEWPORT.height}, thumbnails of ${THUMB_SIZE} px`);
  console.log(machineLine());

  const lumora = await startLumora({ env: { ...LIBRARY_ENV } });
  let browser = null;
  try {
    const t = Date.now();
    await makeLibrary(lumora.home, libraryDays(options.photos, options.days), {
      width: options.width,
      height: options.height,
    });
    console.log(`library written in ${fmt((Date.now() - t) / 1000, 1)} s`);
    const cacheDir = path.join(path.dirname(lumora.home), 'data');

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
    const page = await browser.newPage({ viewport: VIEWPORT });
    await page.addInitScript(firstScreenMonitor);
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));

    const cold = await firstScreen(page, lumora.url);
    console.log(`cold: first screen painted ${fmt(cold.ms)} ms after page load (${cold.cells} cells; first cell at ${fmt(cold.firstCellMs)} ms)`);

    const fill = await fillCache(page, cacheDir, options.photos);
    console.log(`backfill complete after ${fmt(fill.seconds, 1)} s more; ${fill.files} cache files on disk`);

    const warm = [];
    for (let i = 0; i < options.warmRuns; i++) {
      const w = await firstScreen(page, 'reload');
      warm.push(w);
      console.log(`warm ${i + 1}: first screen painted ${fmt(w.ms)} ms after reload (${w.cells} cells; first cell at ${fmt(w.firstCellMs)} ms)`);
    }

    const scroll = await withinLimit(page.evaluate(scrollThroughTimeline, options.speed), SCROLL_FRAME_LIMIT_MS,
      'the scroll through the timeline did not end in time');

    const sortedWarm = warm.map((w) => w.ms).sort((a, b) => a - b);
    console.log('');
    console.log(`${'measure'.padEnd(58)}${'value'.padStart(10)}${'aim'.padStart(10)}`);
    const row = (name, value, aim = '') => console.log(`${name.padEnd(58)}${String(value).padStart(10)}${aim.padStart(10)}`);
    row('cold: page load to first screen painted, ms', fmt(cold.ms));
    row('  cells on the first screen', cold.cells);
    row('warm: reload to first screen painted, median ms', fmt(median(sortedWarm)), '< 300');
    row(`  warm runs, ms`, sortedWarm.map((x) => fmt(x)).join('/'));
    row('backfill after the cold screen, s', fmt(fill.seconds, 1));
    row(`scroll: ${fmt(scroll.distance)} px at ${options.speed} px/s, s`, fmt(scroll.seconds, 1));
    row('  frames sampled', scroll.frames);
    row('  frames with a visible blank cell', scroll.framesWithBlank);
    row('  frames over 25 ms apart', scroll.longFrames);
    row('  longest frame gap, ms', fmt(scroll.longestFrame));
    row('  the sampling\'s own cost per frame, mean/max ms', `${fmt(scroll.sampleMeanMs, 1)}/${fmt(scroll.sampleMaxMs, 1)}`);
    row('  cells seen on screen', scroll.cellsSeen);
    row('  cells blank while visible', scroll.blankCells);
    row('  longest time a visible cell stayed blank, ms', fmt(scroll.longestBlank), '<= 200');
    row('  cells blank for longer than 200 ms', scroll.over200, '0');
    if (pageErrors.length) console.log(`page errors: ${pageErrors.length} (first: ${pageErrors[0]})`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await lumora.stop();
  }
}

main().catch((e) => {
  console.error(`timeline_bench: FAILED: ${e.message}`);
  process.exit(1);
});
