// The first screen and the large answers, each figure beside the one it had before and its aim,
// in one run of three programs (each with its own private home), in Debian's Chromium:
//   1. 400 photos of 6 MP over 20 days: the first screen with an empty cache (cold), then the
//      cache filled, then the first screen after each of 5 reloads (warm, the median);
//   2. 5,000 photos of 640x480 over 60 days: the same;
//   3. 100,000 small JPEGs over 25 years (kept between runs in a cache folder): the first screen
//      with an empty thumbnail cache, the cache filled, then warm after reloads and after a
//      second start of the program on the same folders, each with its breakdown (the page's
//      moments, the calls and answers on its socket);
//   4. 100,000 empty named media files in 2,000 folders: once the page's own scan lists them,
//      get_date_groups and get_all_images timed in the page (median of 5, the page's parse of
//      the answer included), again in a page without DevTools following its network (a second
//      Chromium driven over a pipe that only evaluates), and the latency of a small call
//      (lumora_debug_flags), one at a time and 64 in flight.
// A first screen runs from the navigation to the first animation frame in which every visible
// timeline cell shows its decoded thumbnail (bench/first_screen.mjs). Before each measured
// navigation the bench waits until the program is quiet, before the calls until the page and
// the program are. It prints its figures and asserts nothing; a phase that does not finish
// within its limit ends its case with an error, and the run exits 1 when any case failed.
//
//   node bench/first_screen_bench.mjs [--quick] [--only 400|5000|100k-jpeg|100k]
//
// --quick uses 100 photos, 500 photos, 5,000 JPEGs and 10,000 files for a smoke run. The program
// is $LUMORA_BIN, else build/lumora. Every corpus but the 100,000 JPEGs is written into its
// program's private home and removed with it; those are kept in $LUMORA_BENCH_CACHE (else
// ~/.cache/lumora-bench), with the thumbnail cache their first fill made.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, readFile, rename, rm, stat, utimes, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from '@playwright/test';
import { promisify } from 'node:util';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import {
  CHROMIUM_ARGS, FIRST_SCREEN_LIMIT_MS, THUMB_SIZE, VIEWPORT, breakdownFacts, breakdownLines, countFiles, fillCache,
  firstScreen, firstScreenBreakdown, firstScreenMonitor, fmt,
  libraryDays, machineLine, median, socketFrameMonitor, withinLimit,
} from './first_screen.mjs';

const run = promisify(execFile);

const BEFORE = 'before (2026-12-15, main)';
const CORPUS_LIMIT_MS = 10 * 60_000;
const PAGE_UP_LIMIT_MS = 60_000;
const SCAN_LIMIT_MS = 10 * 60_000;
const QUIET_LIMIT_MS = 120_000;
const CALLS_LIMIT_MS = 5 * 60_000;
// The program counts as quiet once it used under 5 % of one core over two whole seconds.
const QUIET_WINDOW_MS = 2_000;
const QUIET_SHARE = 0.05;
const WARM_RUNS = 5;
const ANSWER_RUNS = 5;
const ONE_IN_FLIGHT_CALLS = 2_000;
const MANY_IN_FLIGHT = 64;
const MANY_IN_FLIGHT_MS = 2_000;
// The names of bench/library_scan_bench.cpp's tree: mostly JPEG, some PNG, MP4 and HEIC.
const TREE_EXTENSIONS = ['jpg', 'jpg', 'jpg', 'JPG', 'png', 'mp4', 'heic', 'jpeg'];
const TREE_FILES_PER_FOLDER = 50;
const TREE_FOLDERS_PER_YEAR = 40;

// The years library: this many distinct pictures (gradients of their own colours) copied over
// the days, 320x240 at quality 80 (about 1.8 KB: the thumbnail pipeline takes a file under
// 1,000 bytes for a broken one), dated by the modification time alone (no EXIF).
const YEARS_SEEDS = 400;
const YEARS_SPAN = 25;
const YEARS_LAST_DAY = '2026-11-30';
const YEARS_WRITERS = 64;

const SIZES = {
  full: { photos6mp: 400, photosSmall: 5_000, yearsPhotos: 100_000, files: 100_000 },
  quick: { photos6mp: 100, photosSmall: 500, yearsPhotos: 5_000, files: 10_000 },
};

// The figures of 2026-12-15 on main (8 cores), with their aims.
const FIGURES = {
  cold6mp: { before: '2,583', aim: '<= 1,500' },
  warm6mp: { before: '1,140', aim: '<= 700' },
  coldSmall: { before: '5,284', aim: '<= 1,500' },
  warmSmall: { before: '2,785', aim: '<= 900' },
  coldYears: { before: '', aim: '<= 1,500' },
  warmYears: { before: '', aim: '<= 1,000' },
  rss: { before: '', aim: '<= 150' },
  dateGroups: { before: '296–503', aim: '<= 150' },
  allImages: { before: '659', aim: '<= 250' },
  oneP50: { before: '0.10', aim: '' },
  oneP99: { before: '2.0–2.8', aim: '< 1' },
  manyRatio: { before: '', aim: '< 3' },
};

function parseArgs(argv) {
  const out = { quick: false, only: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--quick') out.quick = true;
    else if (argv[i] === '--only' && ['400', '5000', '100k-jpeg', '100k'].includes(argv[i + 1])) out.only = argv[++i];
    else {
      console.error(`first_screen_bench: unknown or incomplete argument ${argv[i]}`);
      console.error('usage: node bench/first_screen_bench.mjs [--quick] [--only 400|5000|100k-jpeg|100k]');
      process.exit(2);
    }
  }
  return out;
}

const count = (n) => n.toLocaleString('en-US');

/** The value at fraction `p` of `values` (nearest rank below), NaN for none. */
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(p * (sorted.length - 1))] : NaN;
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

/** The program's processor time so far, in seconds, from /proc. */
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
async function cpuSeconds(pid) {
  const text = await readFile(`/proc/${pid}/stat`, 'utf8');
  // The fields after the command name: state is the first, utime the 12th, stime the 13th.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

/**
 * Waits until the program used under QUIET_SHARE of a core over a whole window; after
 * QUIET_LIMIT_MS it gives up and says how busy the program still was, so the figures that
 * follow can be read with that in mind.
 */
async function waitForQuiet(lumora, what) {
  const started = Date.now();
  for (;;) {
    const before = await cpuSeconds(lumora.pid);
    await new Promise((r) => setTimeout(r, QUIET_WINDOW_MS));
    const share = ((await cpuSeconds(lumora.pid)) - before) / (QUIET_WINDOW_MS / 1000);
    if (share < QUIET_SHARE) return (Date.now() - started) / 1000;
    if (Date.now() - started > QUIET_LIMIT_MS) {
      console.log(`  note: the program still used ${fmt(share * 100)} % of a core ${QUIET_LIMIT_MS / 1000} s ` +
        `after ${what}; measuring anyway`);
      return (Date.now() - started) / 1000;
    }
  }
}

/**
 * bench/library_scan_bench.cpp's tree: `files` empty media files, 50 a folder, 40 folders a
 * year folder ("2000/00-event" ...), one modification time every ten minutes from 2020-09-13.
 */
async function makeFileTree(root, files) {
  const base = 1_600_000_000;
  let made = 0;
  for (let folder = 0; made < files; folder++) {
    const year = String(2000 + Math.floor(folder / TREE_FOLDERS_PER_YEAR));
    const dir = path.join(root, year, `${String(folder % TREE_FOLDERS_PER_YEAR).padStart(2, '0')}-event`);
    await mkdir(dir, { recursive: true });
    const writes = [];
    for (let f = 0; f < TREE_FILES_PER_FOLDER && made < files; f++, made++) {
      const file = path.join(dir, `IMG_${String(made).padStart(6, '0')}.${TREE_EXTENSIONS[made % TREE_EXTENSIONS.length]}`);
      const when = base + made * 600;
      writes.push(writeFile(file, '').then(() => utimes(file, when, when)));
    }
    await Promise.all(writes);
  }
  return made;
}

const benchCacheRoot = () => process.env.LUMORA_BENCH_CACHE || path.join(os.homedir(), '.cache', 'lumora-bench');

/**
 * `photos` small JPEGs over the YEARS_SPAN years up to YEARS_LAST_DAY, as evenly over the days
 * as whole numbers allow, in a folder a month ("2024/07"), photo j of a day at noon minus j
 * minutes: written once into the bench's cache folder and found there by later runs (a file
 * naming the count is written last, so a run stopped midway writes the library again).
 * Returns the library's folder, its file count and whether it was written now.
 */
async function yearsLibrary(photos) {
  const root = path.join(benchCacheRoot(), `years-${photos}`);
  const library = path.join(root, 'library');
  const done = path.join(root, 'complete');
  const t = Date.now();
  try {
    if (Number((await readFile(done, 'utf8')).trim()) === photos) return { root, library, photos, seconds: 0, made: false };
  } catch {
    /* not made yet */
  }
  await rm(root, { recursive: true, force: true });
  const seeds = path.join(root, 'seeds');
  await mkdir(seeds, { recursive: true });
  const seedFiles = Array.from({ length: YEARS_SEEDS }, (_, i) => path.join(seeds, `seed${i}.jpg`));
  const drawSeed = (i) => {
    const hue = (i * 47) % 360;
    const light = 25 + ((i * 7) % 30);
    return run('convert', ['-size', '320x240', `gradient:hsl(${hue},60%,${light}%)-hsl(${(hue + 40) % 360},70%,${light + 40}%)`,
      '-quality', '80', seedFiles[i]]);
  };
  for (let i = 0; i < YEARS_SEEDS; i += 8) await Promise.all(seedFiles.slice(i, i + 8).map((_, k) => drawSeed(i + k)));
  const last = Date.parse(`${YEARS_LAST_DAY}T00:00:00Z`);
  const first = Date.parse(`${Number(YEARS_LAST_DAY.slice(0, 4)) - YEARS_SPAN}${YEARS_LAST_DAY.slice(4)}T00:00:00Z`);
  const days = Math.round((last - first) / 86_400_000);
  const jobs = [];
  for (let d = 0; d < days; d++) {
    const count = Math.floor(photos / days) + (d < photos % days ? 1 : 0);
    const noon = last - d * 86_400_000 + 12 * 3_600_000;
    const date = new Date(noon).toISOString().slice(0, 10);
    for (let j = 0; j < count; j++) jobs.push({ date, j, when: new Date(noon - j * 60_000), seed: seedFiles[d % YEARS_SEEDS] });
  }
  const folders = new Set(jobs.map((job) => job.date.slice(0, 7)));
  for (const month of folders) await mkdir(path.join(library, month.slice(0, 4), month.slice(5, 7)), { recursive: true });
  let next = 0;
  const writer = async () => {
    while (next < jobs.length) {
      const job = jobs[next++];
      const file = path.join(library, job.date.slice(0, 4), job.date.slice(5, 7), `${job.date}_${String(job.j).padStart(3, '0')}.jpg`);
      await copyFile(job.seed, file);
      await utimes(file, job.when, job.when);
    }
  };
  await Promise.all(Array.from({ length: YEARS_WRITERS }, writer));
  await rm(seeds, { recursive: true, force: true });
  await writeFile(done, `${jobs.length}\n`);
  return { root, library, photos: jobs.length, seconds: (Date.now() - t) / 1000, made: true };
}

/** The program's resident memory in MiB, from /proc. */
async function residentMiB(pid) {
  const text = await readFile(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/^VmRSS:\s+(\d+)/m.exec(text)?.[1]);
  return kb / 1024;
}

/** Waits for a quiet page (its main thread), then for a quiet program, and says how long each took. */
async function settle(page, lumora, what) {
  const p = await withinLimit(page.evaluate(pageQuiet, [QUIET_WINDOW_MS, QUIET_LIMIT_MS]), QUIET_LIMIT_MS + 10_000,
    `the page did not answer within ${QUIET_LIMIT_MS / 1000} s`);
  if (!p.quiet) console.log(`  note: the page still ran long tasks ${QUIET_LIMIT_MS / 1000} s after ${what}; measuring anyway`);
  const programSeconds = await waitForQuiet(lumora, what);
  console.log(`  after ${what}: page quiet in ${fmt(p.seconds, 1)} s, program in ${fmt(programSeconds, 1)} s more`);
}

/**
 * Installed before the page's scripts: notes when each large frame (64 KiB or more) reaches the
 * page's socket, by a listener that runs before the bridge's own.
 */
function largeFrameMonitor() {
  const Native = globalThis.WebSocket;
  const frames = [];
  globalThis.__largeFrames = frames;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        const size = typeof e.data === 'string' ? e.data.length : e.data.byteLength;
        if (size >= 64 * 1024) frames.push({ at: performance.now(), size, binary: typeof e.data !== 'string' });
      });
    }
  };
}

/**
 * A second page on the program in a Chromium of its own, driven over a DevTools pipe that only
 * evaluates: Playwright's session follows the page's network, and Chromium then copies every
 * WebSocket frame to it (16 MB for get_all_images), which a user's browser never does.
 * `evaluate` runs an expression in the page and resolves with its JSON-able value. With `url`
 * "about:blank" the page opens empty, for a start that installs its monitors first.
 */
async function plainPage(url) {
  const blank = url === 'about:blank';
  const profile = await mkdtemp(path.join(os.tmpdir(), 'first-screen-plain-'));
  const args = CHROMIUM_ARGS.filter((a) => a !== '--headless');
  const chrome = spawn('/usr/bin/chromium', ['--headless', ...args, `--user-data-dir=${profile}`,
    `--window-size=${VIEWPORT.width},${VIEWPORT.height}`, '--remote-debugging-pipe', url],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const waiting = new Map();
  let nextId = 1;
  let held = '';
  chrome.stdio[4].setEncoding('utf8');
  chrome.stdio[4].on('data', (chunk) => {
    held += chunk;
    for (let end; (end = held.indexOf('\0')) >= 0;) {
      const message = JSON.parse(held.slice(0, end));
      held = held.slice(end + 1);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      chrome.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    });
  const close = async () => {
    chrome.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    await rm(profile, { recursive: true, force: true });
  };
  try {
    const origin = blank ? url : new URL(url).origin;
    const shows = (t) => t.type === 'page' && (blank ? t.url === url : t.url.startsWith(origin));
    let target = null;
    for (const deadline = Date.now() + PAGE_UP_LIMIT_MS; !target && Date.now() < deadline;) {
      const answer = await send('Target.getTargets');
      target = answer.result?.targetInfos?.find(shows) ?? null;
      if (!target) await new Promise((r) => setTimeout(r, 200));
    }
    if (!target) throw new Error(`the plain browser showed no page of ${origin}`);
    const attached = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const sessionId = attached.result.sessionId;
    // The viewport of Playwright's pages, so both show the same cells.
    await send('Emulation.setDeviceMetricsOverride',
      { width: VIEWPORT.width, height: VIEWPORT.height, deviceScaleFactor: 1, mobile: false }, sessionId);
    const evaluate = async (expression) => {
      const answer = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
      const result = answer.result;
      if (!result || result.exceptionDetails) {
        throw new Error(`in the plain page: ${result?.exceptionDetails?.exception?.description ?? JSON.stringify(answer)}`);
      }
      return result.result.value;
    };
    // The address with the key answers with a redirect: a document evaluated in before it goes.
    const evaluateOnceLoaded = async (expression) => {
      for (const deadline = Date.now() + PAGE_UP_LIMIT_MS; ;) {
        try {
          return await evaluate(expression);
        } catch (e) {
          if (!/context|navigat/i.test(e.message) || Date.now() > deadline) throw e;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    };
    /** Sends a DevTools command to the page's session (no domain that follows the network). */
    const command = (method, params = {}) => send(method, params, sessionId);
    return { evaluate, evaluateOnceLoaded, command, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * In the plain page after a reload: waits for the first-screen monitor's verdict in the new
 * document (the old one, marked before the reload, answers as one still navigating).
 */
async function plainFirstScreen([limitMs]) {
  if (window.__lxOldDocument) throw new Error('still navigating');
  const deadline = performance.now() + limitMs;
  for (;;) {
    const s = window.__lxBench ?? null;
    if (s && s.readyAt !== null) return { ms: s.readyAt, cells: s.cells, firstCellMs: s.firstCellAt, firstShownMs: s.firstShownAt };
    if (performance.now() > deadline) throw new Error('the plain page\'s first screen was not ready in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * The warm reloads again in a page without DevTools following its network (what a user's
 * browser has): the monitor of the first screen installed for every new document, then the
 * same reloads, each after the program is quiet. The median's list in ms.
 */
async function plainWarmReloads(lumora) {
  const plain = await plainPage(lumora.url);
  try {
    await plain.command('Page.enable');
    await plain.command('Page.addScriptToEvaluateOnNewDocument', { source: `(${firstScreenMonitor})()` });
    const state = await withinLimit(plain.evaluateOnceLoaded(`(${plainPageReady})([${PAGE_UP_LIMIT_MS}])`),
      PAGE_UP_LIMIT_MS + 5_000, 'the plain page did not answer');
    if (state !== 'ready') throw new Error(`the plain page's first render failed (data-app="${state}")`);
    const ms = [];
    const cells = [];
    for (let i = 0; i < WARM_RUNS; i++) {
      await waitForQuiet(lumora, i ? 'the last plain reload' : "the plain page's start");
      await plain.evaluate('window.__lxOldDocument = true');
      await plain.command('Page.reload');
      const shown = await withinLimit(plain.evaluateOnceLoaded(`(${plainFirstScreen})([${FIRST_SCREEN_LIMIT_MS}])`),
        FIRST_SCREEN_LIMIT_MS + 5_000, 'the plain page did not answer');
      ms.push(shown.ms);
      cells.push(shown.cells);
    }
    console.log(`  warm, without DevTools following the page: first screen painted after reload, ms: ` +
      `${ms.map((x) => fmt(x)).join(' / ')} (${cells.join('/')} cells)`);
    return ms;
  } finally {
    await plain.close();
  }
}

/**
 * A first screen as a user's browser loads it after a start: a page with no DevTools session
 * following its network opened empty, the monitors installed for the next document, then the
 * program's address. The page's times and the breakdown's lines.
 */
async function plainStart(url) {
  const plain = await plainPage('about:blank');
  try {
    await plain.command('Page.enable');
    await plain.command('Page.addScriptToEvaluateOnNewDocument',
      { source: `(${firstScreenMonitor})(); (${socketFrameMonitor})();` });
    await plain.evaluate('window.__lxOldDocument = true');
    await plain.command('Page.navigate', { url });
    const shown = await withinLimit(plain.evaluateOnceLoaded(`(${plainFirstScreen})([${FIRST_SCREEN_LIMIT_MS}])`),
      FIRST_SCREEN_LIMIT_MS + 5_000, 'the plain page did not answer');
    const lines = breakdownLines(await plain.evaluate(`(${breakdownFacts})()`));
    return { ...shown, lines };
  } finally {
    await plain.close();
  }
}

/** Waits until the plain page's first render is done and keeps it from starting the backfill. */
async function plainPageReady([limitMs]) {
  const deadline = performance.now() + limitMs;
  while (!document.documentElement.dataset.app) {
    if (performance.now() > deadline) throw new Error('the plain page did not finish its first render');
    await new Promise((r) => setTimeout(r, 100));
  }
  const main = await import(document.querySelector('script[type=module]').src);
  main.thumbs.suppressBackfillResume(60 * 60_000);
  return document.documentElement.dataset.app;
}

/** A fresh browser context and page on `lumora`, its page errors collected. */
async function openPage(browser, monitor) {
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  if (monitor) {
    await page.addInitScript(firstScreenMonitor);
    await page.addInitScript(socketFrameMonitor);
  } else await page.addInitScript(largeFrameMonitor);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return { context, page, errors };
}

// ---------------------------------------------------------------------------------------------
// In the page

/**
 * Waits until the page's own scan is complete, its list holds `files` entries and the
 * program has sent "timeline_hydrated" (after which the page asks for both large answers once
 * more), then keeps the page from starting the timeline backfill (of empty files, whose
 * failures would run beside the calls measured next). Called before the scan starts, which the
 * page does 500 ms after its first render. Returns the page's times of both moments.
 */
async function pageScanDone([files, limitMs]) {
  const main = await import(document.querySelector('script[type=module]').src);
  const exports = main.mainExports;
  let hydratedAt = null;
  const unlisten = await main.listen('timeline_hydrated', () => {
    hydratedAt ??= performance.now();
  });
  let listedAt = null;
  const deadline = performance.now() + limitMs;
  for (;;) {
    if (listedAt === null && exports.scanComplete && exports.allImages.length === files) listedAt = performance.now();
    if (listedAt !== null && hydratedAt !== null) break;
    if (performance.now() > deadline) {
      unlisten();
      throw new Error(`the page's scan did not list ${files} files and hydrate them within ${limitMs / 1000} s ` +
        `(complete: ${exports.scanComplete}, listed: ${exports.allImages.length}, hydrated: ${hydratedAt !== null})`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  unlisten();
  main.thumbs.suppressBackfillResume(60 * 60_000);
  return { listedAt, hydratedAt };
}

/**
 * Waits until the page's main thread has run no long task (over 50 ms) for `windowMs`; gives
 * up after `limitMs`. Returns how long it waited and whether the page got quiet.
 */
async function pageQuiet([windowMs, limitMs]) {
  const started = performance.now();
  let lastBusy = started;
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) lastBusy = Math.max(lastBusy, e.startTime + e.duration);
  });
  observer.observe({ type: 'longtask' });
  let quiet = true;
  while (performance.now() - lastBusy < windowMs) {
    if (performance.now() - started > limitMs) {
      quiet = false;
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  observer.disconnect();
  return { seconds: (performance.now() - started) / 1000, quiet };
}

/**
 * `runs` timed calls of each large answer through the page's bridge, its parse included; each
 * split at the moment its frame reached the page's socket (the program's work and the
 * transfer before it, the decode, parse and hand-over to the caller after it).
 */
async function timeLargeAnswers([runs, thumbSize]) {
  const main = await import(document.querySelector('script[type=module]').src);
  const frames = globalThis.__largeFrames ?? [];
  const timed = async (cmd, args) => {
    const ms = [];
    const arrival = [];
    const handling = [];
    let size = null;
    let frame = null;
    for (let i = 0; i < runs; i++) {
      const seen = frames.length;
      const t = performance.now();
      const answer = await main.invoke(cmd, args);
      const end = performance.now();
      ms.push(end - t);
      frame = frames[seen] ?? null;
      if (frame) {
        arrival.push(frame.at - t);
        handling.push(end - frame.at);
      }
      size = Array.isArray(answer) ? answer.length : typeof answer;
    }
    return { ms, arrival, handling, size, frame: frame && { size: frame.size, binary: frame.binary } };
  };
  return {
    groups: await timed('get_date_groups', { query: { thumbSize } }),
    all: await timed('get_all_images', {}),
  };
}

/**
 * Latencies of lumora_debug_flags: `calls` one at a time, then `inFlight` callers each keeping
 * one call out for `spanMs`. Also the smallest step of performance.now() in this page.
 */
async function timeCalls([calls, inFlight, spanMs]) {
  const main = await import(document.querySelector('script[type=module]').src);
  const call = () => main.invoke('lumora_debug_flags');
  for (let i = 0; i < 100; i++) await call();
  const one = [];
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await call();
    one.push(performance.now() - t);
  }
  const many = [];
  const started = performance.now();
  const end = started + spanMs;
  const caller = async () => {
    while (performance.now() < end) {
      const t = performance.now();
      await call();
      many.push(performance.now() - t);
    }
  };
  await Promise.all(Array.from({ length: inFlight }, caller));
  const seconds = (performance.now() - started) / 1000;
  let step = Infinity;
  let prev = performance.now();
  for (let i = 0; i < 200_000; i++) {
    const now = performance.now();
    if (now > prev) step = Math.min(step, now - prev);
    prev = now;
  }
  return { one, many, seconds, step };
}

// ---------------------------------------------------------------------------------------------
// The cases

/** Cold, cache fill and warm first screens on a library of `photos` JPEGs. */
/**
 * WARM_RUNS reloads of the page, each once the program is quiet again; prints each reload's
 * time to the first screen painted and returns those times.
 */
async function warmReloads(page, lumora) {
  const warm = [];
  for (let i = 0; i < WARM_RUNS; i++) {
    await waitForQuiet(lumora, i ? 'the last reload' : 'the cache fill');
    warm.push(await firstScreen(page, 'reload'));
  }
  const warmMs = warm.map((w) => w.ms);
  console.log(`  warm: first screen painted after reload, ms: ${warmMs.map((x) => fmt(x)).join(' / ')} ` +
    `(${warm.map((w) => w.cells).join('/')} cells)`);
  return warmMs;
}

async function photoCase(browser, lumora, c, rows) {
  const t = Date.now();
  const library = await withinLimit(
    makeLibrary(lumora.home, libraryDays(c.photos, c.days), { width: c.width, height: c.height }),
    CORPUS_LIMIT_MS, `writing ${count(c.photos)} photos took over ${CORPUS_LIMIT_MS / 60_000} min`);
  let bytes = 0;
  for (const file of library.paths) bytes += (await stat(file)).size;
  console.log(`  library: ${count(library.paths.length)} JPEGs of ${c.width}x${c.height} over ${c.days} days, ` +
    `${fmt(bytes / library.paths.length / 1024)} KiB each on average, written in ${fmt((Date.now() - t) / 1000, 1)} s`);
  const cacheDir = path.join(path.dirname(lumora.home), 'data');
  const { context, page, errors } = await openPage(browser, true);
  try {
    await waitForQuiet(lumora, 'its start');
    const cold = await firstScreen(page, lumora.url);
    console.log(`  cold: first screen painted ${fmt(cold.ms)} ms after page load (${cold.cells} cells; first cell at ${fmt(cold.firstCellMs)} ms)`);
    const fill = await fillCache(page, cacheDir, c.photos);
    console.log(`  cache filled ${fmt(fill.seconds, 1)} s later: ${count(fill.files)} cache files for ${count(c.photos)} photos`);
    const warmMs = await warmReloads(page, lumora);
    rows.push([`cold: page load to first screen painted, ms (${cold.cells} cells)`, fmt(cold.ms), c.figures.cold]);
    rows.push([`warm: reload to first screen painted, median of ${WARM_RUNS}, ms`, fmt(median(warmMs)), c.figures.warm]);
    if (errors.length) console.log(`  page errors: ${errors.length} (first: ${errors[0]})`);
  } finally {
    await context.close().catch(() => {});
  }
}

/** Prints the breakdown of the first screen just measured in `page`, indented. */
async function printBreakdown(page, what) {
  const lines = await firstScreenBreakdown(page);
  console.log(`  ${what}, breakdown:`);
  for (const line of lines) console.log(`    ${line}`);
}

/**
 * The first screen of a photographer's library, 100,000 small JPEGs over 25 years: cold (an
 * empty thumbnail cache, the program just started, its scan asked for by the page), the cache
 * filled by the backfill (or, in a later run, copied from the bench's cache folder, where the
 * first fill left it), warm after each of 5 reloads, and warm after a second start of the
 * program on the same folders (the page loaded once the program printed its address). The
 * library is a scan folder of the program's (LUMORA_EXTRA_SCAN) in the bench's cache folder.
 */
async function yearsCase(browser, lumora, c, rows) {
  const cacheDir = path.join(lumora.folders.dirs.XDG_DATA_HOME, 'com.user.lumora', 'thumbs');
  const saved = path.join(c.library.root, 'thumbs');
  const { context, page, errors } = await openPage(browser, true);
  let again = null;
  try {
    await waitForQuiet(lumora, 'its start');
    const cold = await firstScreen(page, lumora.url);
    console.log(`  cold: first screen painted ${fmt(cold.ms)} ms after page load (${cold.cells} cells; first cell at ` +
      `${fmt(cold.firstCellMs)} ms, first thumbnail at ${fmt(cold.firstShownMs)} ms)`);
    await printBreakdown(page, 'cold');
    rows.push([`cold: page load to first screen painted, ms (${cold.cells} cells)`, fmt(cold.ms), c.figures.cold]);
    let have = 0;
    try {
      have = await countFiles(saved);
    } catch {
      have = 0;
    }
    if (have >= c.photos) {
      const t = Date.now();
      // The page's own backfill (started after its scan) would write beside the copy.
      await page.evaluate(async () => {
        const main = await import(document.querySelector('script[type=module]').src);
        main.thumbs.suppressBackfillResume(60 * 60_000);
        await main.invoke('pause_backfill').catch(() => {});
      });
      await waitForQuiet(lumora, 'the cold first screen');
      await rm(`${cacheDir}.copy`, { recursive: true, force: true });
      await run('cp', ['-a', saved, `${cacheDir}.copy`], { maxBuffer: 64 * 1024 * 1024 });
      await rm(cacheDir, { recursive: true, force: true });
      await rename(`${cacheDir}.copy`, cacheDir);
      console.log(`  cache: ${count(await countFiles(cacheDir))} files of an earlier fill copied in ${fmt((Date.now() - t) / 1000, 1)} s`);
    } else {
      const fill = await fillCache(page, path.dirname(cacheDir), c.photos);
      console.log(`  cache filled ${fmt(fill.seconds, 1)} s later: ${count(fill.files)} cache files for ${count(c.photos)} photos`);
      await rm(`${saved}.part`, { recursive: true, force: true });
      await run('cp', ['-a', cacheDir, `${saved}.part`], { maxBuffer: 64 * 1024 * 1024 });
      await rm(saved, { recursive: true, force: true });
      await rename(`${saved}.part`, saved);
    }
    const warmMs = await warmReloads(page, lumora);
    await printBreakdown(page, 'warm, the last reload');
    rows.push([`warm: reload to first screen painted, median of ${WARM_RUNS}, ms`, fmt(median(warmMs)), c.figures.warm]);
    rows.push(['resident memory of the program after the reloads, MiB', fmt(await residentMiB(lumora.pid)), FIGURES.rss]);
    if (errors.length) console.log(`  page errors: ${errors.length} (first: ${errors[0]})`);
  } finally {
    await context.close().catch(() => {});
  }

  // The same reloads as a user's browser makes them, with no DevTools session on the page.
  const plainWarm = await plainWarmReloads(lumora);
  rows.push([`warm, without DevTools on the page: reload to first screen painted, median of ${WARM_RUNS}, ms`,
    fmt(median(plainWarm)), c.figures.warm]);

  // A second start on the same folders: what a user's next start finds.
  await lumora.stop({ keepFolders: true });
  const t = Date.now();
  again = await startLumora({ env: { ...LIBRARY_ENV, ...c.env }, folders: lumora.folders });
  const spawnMs = Date.now() - t;
  const second = await openPage(browser, true);
  try {
    const start = await firstScreen(second.page, again.url);
    console.log(`  warm start: address line ${spawnMs} ms after the spawn; first screen painted ${fmt(start.ms)} ms after ` +
      `page load (${start.cells} cells; first cell at ${fmt(start.firstCellMs)} ms, first thumbnail at ${fmt(start.firstShownMs)} ms)`);
    await printBreakdown(second.page, 'warm start');
    rows.push(['warm start: spawn to the address line, ms', fmt(spawnMs)]);
    rows.push([`warm start: page load to first screen painted, ms (${start.cells} cells)`, fmt(start.ms), c.figures.warm]);
    if (second.errors.length) console.log(`  page errors: ${second.errors.length} (first: ${second.errors[0]})`);
  } finally {
    await second.context.close().catch(() => {});
    await again.stop({ keepFolders: true });
  }

  // The same two starts as a user's browser loads them, with no DevTools session on the page:
  // a warm one on the filled cache, then a cold one once the cache is gone.
  const plainRows = [];
  try {
    for (const cold of [false, true]) {
      if (cold) await rm(cacheDir, { recursive: true, force: true });
      const what = cold ? 'cold' : 'warm start';
      const started = await startLumora({ env: { ...LIBRARY_ENV, ...c.env }, folders: lumora.folders });
      try {
        await waitForQuiet(started, 'its start');
        const shown = await plainStart(started.url);
        console.log(`  ${what}, without DevTools on the page: first screen painted ${fmt(shown.ms)} ms after page load ` +
          `(${shown.cells} cells; first cell at ${fmt(shown.firstCellMs)} ms, first thumbnail at ${fmt(shown.firstShownMs)} ms)`);
        console.log(`  ${what}, without DevTools on the page, breakdown:`);
        for (const line of shown.lines) console.log(`    ${line}`);
        plainRows.push([`${what}, without DevTools on the page: page load to first screen painted, ms (${shown.cells} cells)`,
          fmt(shown.ms), cold ? c.figures.cold : c.figures.warm]);
      } finally {
        await started.stop({ keepFolders: true });
      }
    }
  } finally {
    rows.push(...plainRows);
    await lumora.stop();
  }
}

/** The large answers and the call latencies on `files` empty named files. */
async function filesCase(browser, lumora, c, rows) {
  const t = Date.now();
  const root = path.join(lumora.home, 'Pictures');
  const made = await withinLimit(makeFileTree(root, c.files), CORPUS_LIMIT_MS,
    `writing ${count(c.files)} files took over ${CORPUS_LIMIT_MS / 60_000} min`);
  console.log(`  tree: ${count(made)} empty media files in ${count(Math.ceil(made / TREE_FILES_PER_FOLDER))} folders, ` +
    `written in ${fmt((Date.now() - t) / 1000, 1)} s`);
  const { context, page, errors } = await openPage(browser, false);
  try {
    await page.goto(lumora.url, { waitUntil: 'commit' });
    const state = await page
      .waitForFunction(() => document.documentElement.dataset.app, null, { timeout: PAGE_UP_LIMIT_MS })
      .then((handle) => handle.jsonValue())
      .catch(() => {
        throw new Error(`the page did not finish its first render within ${PAGE_UP_LIMIT_MS / 1000} s`);
      });
    if (state !== 'ready') throw new Error(`the page's first render failed (data-app="${state}")`);
    const scanned = await withinLimit(page.evaluate(pageScanDone, [c.files, SCAN_LIMIT_MS]), SCAN_LIMIT_MS + 5_000,
      `the page's scan did not end within ${SCAN_LIMIT_MS / 1000} s`);
    console.log(`  the page's scan listed ${count(c.files)} files ${fmt(scanned.listedAt / 1000, 1)} s after page load, ` +
      `hydrated at ${fmt(scanned.hydratedAt / 1000, 1)} s`);
    await settle(page, lumora, 'the scan');

    const answers = await withinLimit(page.evaluate(timeLargeAnswers, [ANSWER_RUNS, THUMB_SIZE]), CALLS_LIMIT_MS,
      `the large answers did not come within ${CALLS_LIMIT_MS / 1000} s`);
    if (answers.all.size !== c.files) throw new Error(`get_all_images answered ${answers.all.size} entries, not ${c.files}`);
    console.log(`  get_date_groups: ${answers.groups.size} groups; ms: ${answers.groups.ms.map((x) => fmt(x)).join(' / ')}`);
    console.log(`  get_all_images: ${count(answers.all.size)} entries; ms: ${answers.all.ms.map((x) => fmt(x)).join(' / ')}`);
    for (const [cmd, a] of [['get_date_groups', answers.groups], ['get_all_images', answers.all]]) {
      if (!a.frame) continue;
      console.log(`  ${cmd}: a ${a.frame.binary ? 'binary' : 'text'} frame of ${count(a.frame.size)} ` +
        `${a.frame.binary ? 'bytes' : 'characters'}; call to its frame in the page, median ms ${fmt(median(a.arrival))}; ` +
        `frame to the parsed value, median ms ${fmt(median(a.handling))}`);
    }
    await settle(page, lumora, 'the large answers');

    // The same answers in a page without DevTools following its network.
    const plain = await plainPage(lumora.url);
    let plainAnswers;
    try {
      const state = await withinLimit(plain.evaluateOnceLoaded(`(${plainPageReady})([${PAGE_UP_LIMIT_MS}])`),
        PAGE_UP_LIMIT_MS + 5_000, 'the plain page did not answer');
      if (state !== 'ready') throw new Error(`the plain page's first render failed (data-app="${state}")`);
      // Its start asked for a scan of its own: the program is quiet again before the calls.
      await withinLimit(plain.evaluate(`(${pageQuiet})([${QUIET_WINDOW_MS}, ${QUIET_LIMIT_MS}])`), QUIET_LIMIT_MS + 10_000,
        'the plain page did not answer');
      await waitForQuiet(lumora, "the plain page's start");
      plainAnswers = await withinLimit(plain.evaluate(`(${timeLargeAnswers})([${ANSWER_RUNS}, ${THUMB_SIZE}])`),
        CALLS_LIMIT_MS, `the large answers did not come to the plain page within ${CALLS_LIMIT_MS / 1000} s`);
    } finally {
      await plain.close();
    }
    console.log(`  without DevTools following the page: get_date_groups ms: ` +
      `${plainAnswers.groups.ms.map((x) => fmt(x)).join(' / ')}; get_all_images ms: ${plainAnswers.all.ms.map((x) => fmt(x)).join(' / ')}`);
    await waitForQuiet(lumora, 'the plain page');

    const calls = await withinLimit(page.evaluate(timeCalls, [ONE_IN_FLIGHT_CALLS, MANY_IN_FLIGHT, MANY_IN_FLIGHT_MS]),
      CALLS_LIMIT_MS, `the calls did not end within ${CALLS_LIMIT_MS / 1000} s`);
    console.log(`  ${count(calls.many.length)} calls with ${MANY_IN_FLIGHT} in flight in ${fmt(calls.seconds, 1)} s ` +
      `(${fmt(calls.many.length / calls.seconds)} calls/s); performance.now() steps by ${fmt(calls.step, 3)} ms in this page`);

    const tag = `${count(c.files)} entries`;
    rows.push([`get_date_groups, ${tag}, median of ${ANSWER_RUNS}, ms`, fmt(median(answers.groups.ms)), FIGURES.dateGroups]);
    rows.push([`get_all_images, ${tag}, median of ${ANSWER_RUNS}, ms`, fmt(median(answers.all.ms)), FIGURES.allImages]);
    rows.push(['  without DevTools on the page: get_date_groups', fmt(median(plainAnswers.groups.ms)),
      FIGURES.dateGroups]);
    rows.push(['  without DevTools on the page: get_all_images', fmt(median(plainAnswers.all.ms)),
      FIGURES.allImages]);
    const one = calls.one;
    rows.push([`one call in flight (${count(one.length)} calls), p50 ms`, fmt(percentile(one, 0.5), 2), FIGURES.oneP50]);
    rows.push(['  p99 ms', fmt(percentile(one, 0.99), 2), FIGURES.oneP99]);
    rows.push(['  max ms', fmt(Math.max(...one), 2)]);
    const many = calls.many;
    const manyMean = mean(many);
    rows.push([`${MANY_IN_FLIGHT} calls in flight (${fmt(MANY_IN_FLIGHT_MS / 1000)} s), mean ms`, fmt(manyMean, 2)]);
    rows.push(['  p99 ms', fmt(percentile(many, 0.99), 2)]);
    rows.push(['  p99 / mean', fmt(percentile(many, 0.99) / manyMean, 2), FIGURES.manyRatio]);
    if (errors.length) console.log(`  page errors: ${errors.length} (first: ${errors[0]})`);
  } finally {
    await context.close().catch(() => {});
  }
}

/** Finds or writes the years library before its program starts, which is to scan it. */
async function yearsPrepare(c) {
  const library = await withinLimit(yearsLibrary(c.photos), CORPUS_LIMIT_MS,
    `writing ${count(c.photos)} photos took over ${CORPUS_LIMIT_MS / 60_000} min`);
  console.log(`  library: ${count(library.photos)} JPEGs of 320x240 in ${library.library}, ` +
    (library.made ? `written in ${fmt(library.seconds, 1)} s` : 'written by an earlier run'));
  c.library = library;
  c.env = { LUMORA_EXTRA_SCAN: library.library };
}

function cases(sizes) {
  return [
    { id: '400', title: `${count(sizes.photos6mp)} photos of 6 MP`, run: photoCase, photos: sizes.photos6mp, days: 20,
      width: 3000, height: 2000, figures: { cold: FIGURES.cold6mp, warm: FIGURES.warm6mp } },
    { id: '5000', title: `${count(sizes.photosSmall)} photos of 640x480`, run: photoCase, photos: sizes.photosSmall, days: 60,
      width: 640, height: 480, figures: { cold: FIGURES.coldSmall, warm: FIGURES.warmSmall } },
    { id: '100k-jpeg', title: `${count(sizes.yearsPhotos)} small JPEGs over ${YEARS_SPAN} years`, run: yearsCase,
      photos: sizes.yearsPhotos, prepare: yearsPrepare, figures: { cold: FIGURES.coldYears, warm: FIGURES.warmYears } },
    { id: '100k', title: `${count(sizes.files)} empty named files`, run: filesCase, files: sizes.files },
  ];
}

function printTable(sections) {
  const line = (a, b, c, d) => console.log(`${a.padEnd(60)}${b.padStart(10)}  ${c.padStart(BEFORE.length)}  ${d.padStart(9)}`);
  console.log('');
  line('measure', 'now', BEFORE, 'aim');
  for (const { title, rows, failed } of sections) {
    console.log(title);
    for (const [name, now, figure] of rows) line(`  ${name}`, now, figure?.before ?? '', figure?.aim ?? '');
    if (failed) console.log(`  FAILED: ${failed}`);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const selected = cases(options.quick ? SIZES.quick : SIZES.full).filter((c) => !options.only || c.id === options.only);
  console.log(`first-screen benchmark${options.quick ? ' (--quick: smaller corpora than the before figures had)' : ''}: ` +
    `viewport ${VIEWPORT.width}x${VIEWPORT.height}, thumbnails of ${THUMB_SIZE} px`);
  console.log(machineLine());
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const sections = [];
  try {
    for (const c of selected) {
      console.log(`\n== ${c.title}`);
      const section = { title: c.title, rows: [], failed: null };
      sections.push(section);
      let lumora = null;
      try {
        if (c.prepare) await c.prepare(c);
        lumora = await startLumora({ env: { ...LIBRARY_ENV, ...c.env } });
        await c.run(browser, lumora, c, section.rows);
      } catch (e) {
        section.failed = e.message;
        console.log(`  FAILED: ${e.message}`);
        if (lumora) {
          const { code, signal } = lumora.exitState();
          if (code !== null || signal !== null) console.log(`  the program had ended (code ${code}, signal ${signal})`);
          const tail = lumora.stderr().trim().split('\n').slice(-10).join('\n    ');
          if (tail) console.log(`  the program's last standard error lines:\n    ${tail}`);
        }
      } finally {
        if (lumora) await lumora.stop();
      }
    }
  } finally {
    await browser.close().catch(() => {});
  }
  printTable(sections);
  if (sections.some((s) => s.failed)) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`first_screen_bench: FAILED: ${e.message}`);
  process.exit(1);
});
