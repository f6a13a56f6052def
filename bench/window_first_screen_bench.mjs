// Window mode's first screen: the real program with its own window on a virtual X display,
// 5,000 photos of 640x480 over 60 days (tests/e2e/support/library.mjs), the thumbnail cache
// filled first. From the spawn of `lumora` to the first frame of the display in which the
// timeline shows a photo, taken after each of several starts (the median is the figure).
//
//   node bench/window_first_screen_bench.mjs [--photos N] [--runs N]
//
// The program is $LUMORA_BIN, else build/lumora; the program of another build can be given as
// more arguments (`-- BIN ...`), and the programs then take turns on the same home and cache.
// Needs Xvfb and ffmpeg. ffmpeg films the whole display (X11 grabber, 20 frames a second, raw
// RGB); the photos (colour gradients) are told from the interface (greys, a few small accents)
// by their saturated pixels: the first frame that holds at least half a cell's worth of them is
// the first painted cell, timed when it reaches the bench, so a figure can be late by a frame.
// Nothing is asserted; a phase over its limit ends the run with an error.
import { execFile, spawn } from 'node:child_process';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import { makeHome } from '../tests/e2e/support/lumora.mjs';
import { countFiles, fmt, libraryDays, machineLine, median } from './first_screen.mjs';

const run = promisify(execFile);

const SCREEN = { width: 1280, height: 800 };
const FILL_LIMIT_MS = 15 * 60_000;
const FIRST_CELL_LIMIT_MS = 60_000;
const STOP_LIMIT_MS = 10_000;
// A 180-px cell holds about 32,000 pixels; half of them saturated counts as a painted cell.
const PAINTED_PIXELS = 16_000;
// A pixel whose channels lie this far apart is colour, not the interface's grey.
const SATURATED_SPREAD = 60;
// Frames a second of the display's film: a figure can be late by one frame.
const CAPTURE_FPS = 20;

function parseArgs(argv) {
  const out = { photos: 5_000, runs: 5, bins: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--photos') out.photos = Number(argv[++i]);
    else if (argv[i] === '--runs') out.runs = Number(argv[++i]);
    else if (argv[i] === '--') out.bins.push(...argv.slice(i + 1).map((b) => path.resolve(b)));
    else {
      console.error(`window_first_screen_bench: unknown argument ${argv[i]}`);
      console.error('usage: node bench/window_first_screen_bench.mjs [--photos N] [--runs N] [-- BIN ...]');
      process.exit(2);
    }
    if (argv[i] === '--') break;
  }
  if (!(out.photos > 0) || !(out.runs > 0)) {
    console.error('window_first_screen_bench: --photos and --runs take a positive number');
    process.exit(2);
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts Xvfb on a free display number; resolves once it answers. */
async function startDisplay(env) {
  for (let n = 90; n < 140; n++) {
    const display = `:${n}`;
    const child = spawn('Xvfb', [display, '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'],
      { env, stdio: 'ignore' });
    const started = Date.now();
    while (Date.now() - started < 5_000) {
      if (child.exitCode !== null) break;
      try {
        await run('xdpyinfo', ['-display', display], { env });
        return { display, stop: () => child.kill('SIGTERM') };
      } catch {
        await sleep(100);
      }
    }
    child.kill('SIGKILL');
  }
  throw new Error('no Xvfb display could be started');
}

/** Starts the program in window mode; `stop` ends it politely, then firmly. */
function startWindow(bin, env) {
  const child = spawn(bin, ['--port', '0'], { cwd: env.HOME, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20_000);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    spawnedAt: performance.now(),
    stderr: () => stderr,
    ended: () => child.exitCode !== null || child.signalCode !== null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), STOP_LIMIT_MS);
        await exited;
        clearTimeout(timer);
      }
    },
  };
}

/** The pixels of one frame whose channels lie far apart: colour, not the interface's grey. */
function saturatedPixels(frame) {
  let saturated = 0;
  for (let i = 0; i + 2 < frame.length; i += 3) {
    const r = frame[i];
    const g = frame[i + 1];
    const b = frame[i + 2];
    if (Math.max(r, g, b) - Math.min(r, g, b) >= SATURATED_SPREAD) saturated++;
  }
  return saturated;
}

/**
 * Films the display with ffmpeg's X11 grabber at CAPTURE_FPS as raw RGB; `onFrame` gets each
 * whole frame with the moment it arrived. Resolves with a stop function once ffmpeg runs.
 */
function filmDisplay(env, onFrame) {
  const size = SCREEN.width * SCREEN.height * 3;
  const child = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-framerate', String(CAPTURE_FPS),
    '-video_size', `${SCREEN.width}x${SCREEN.height}`, '-i', env.DISPLAY, '-f', 'rawvideo', '-pix_fmt', 'rgb24',
    'pipe:1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let pending = [];
  let held = 0;
  child.stdout.on('data', (chunk) => {
    pending.push(chunk);
    held += chunk.length;
    while (held >= size) {
      const all = Buffer.concat(pending);
      onFrame(all.subarray(0, size), performance.now());
      pending = [all.subarray(size)];
      held = all.length - size;
    }
  });
  return () => child.kill('SIGKILL');
}

/** One start: spawn to the first frame with a painted cell; the program is then stopped. */
async function firstCell(bin, env) {
  let found = null;
  let frames = 0;
  let app = null;
  const stopFilm = filmDisplay(env, (frame, at) => {
    frames++;
    if (found || !app) return;
    const saturated = saturatedPixels(frame);
    if (saturated >= PAINTED_PIXELS) found = { ms: at - app.spawnedAt, saturated };
  });
  try {
    // The grabber's first frame: it films before the program starts.
    const filmStart = performance.now();
    while (frames === 0 && performance.now() - filmStart < 10_000) await sleep(20);
    if (frames === 0) throw new Error('ffmpeg delivered no frame of the display');
    app = startWindow(bin, env);
    for (;;) {
      if (found) return { ...found, frames };
      if (app.ended()) throw new Error(`the program ended before a cell was painted\n${app.stderr().slice(-2000)}`);
      if (performance.now() - app.spawnedAt > FIRST_CELL_LIMIT_MS) {
        throw new Error(`no painted cell within ${FIRST_CELL_LIMIT_MS / 1000} s\n${app.stderr().slice(-2000)}`);
      }
      await sleep(20);
    }
  } finally {
    stopFilm();
    await app?.stop();
  }
}

/**
 * Fills the thumbnail cache the way a user's first start does: the program in window mode on
 * the timeline, whose backfill starts on its own after the scan; done once the cache holds a
 * file for every photo.
 */
async function fillCache(bin, env, photos, cacheDir) {
  const app = startWindow(bin, env);
  const started = Date.now();
  try {
    for (;;) {
      const files = await countFiles(cacheDir).catch(() => 0);
      if (files >= photos) return { seconds: (Date.now() - started) / 1000, files };
      if (app.ended()) throw new Error(`the program ended while filling the cache\n${app.stderr().slice(-2000)}`);
      if (Date.now() - started > FILL_LIMIT_MS) {
        throw new Error(`the cache held ${files} files for ${photos} photos after ${FILL_LIMIT_MS / 60_000} min`);
      }
      await sleep(1_000);
    }
  } finally {
    await app.stop();
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const bins = options.bins.length
    ? options.bins
    : [path.resolve(process.env.LUMORA_BIN || new URL('../build/lumora', import.meta.url).pathname)];
  console.log(`window first-screen benchmark: ${options.photos.toLocaleString('en-US')} photos of 640x480, ` +
    `display ${SCREEN.width}x${SCREEN.height}, ${options.runs} warm starts per program`);
  console.log(machineLine());
  // One home for the whole run, so the cache stays warm from one start to the next.
  const { root, dirs } = await makeHome();
  let display = null;
  try {
    const base = { ...process.env, ...dirs, ...LIBRARY_ENV, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
    delete base.WAYLAND_DISPLAY;
    display = await startDisplay(base);
    const env = { ...base, DISPLAY: display.display };
    const library = await makeLibrary(dirs.HOME, libraryDays(options.photos, 60), { width: 640, height: 480 });
    console.log(`library: ${library.paths.length.toLocaleString('en-US')} JPEGs over 60 days`);
    const fill = await fillCache(bins[0], env, options.photos, dirs.XDG_DATA_HOME);
    console.log(`cache filled by ${path.basename(path.dirname(path.dirname(bins[0])))}'s program in ` +
      `${fmt(fill.seconds, 1)} s (${fill.files.toLocaleString('en-US')} files)`);
    const results = bins.map(() => []);
    // One uncounted start each, then the programs take turns.
    for (const bin of bins) await firstCell(bin, env);
    for (let i = 0; i < options.runs; i++) {
      for (const [k, bin] of bins.entries()) {
        const r = await firstCell(bin, env);
        results[k].push(r.ms);
      }
    }
    console.log(`the display filmed at ${CAPTURE_FPS} frames a second: a figure can be late by ${fmt(1000 / CAPTURE_FPS)} ms`);
    for (const [k, bin] of bins.entries()) {
      console.log(`${bin}: spawn to the first painted cell, ms: ${results[k].map((x) => fmt(x)).join(' / ')}; ` +
        `median ${fmt(median(results[k]))} (aim <= 1,500)`);
    }
  } finally {
    display?.stop();
    await rm(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`window_first_screen_bench: FAILED: ${e.message}`);
  process.exit(1);
});
