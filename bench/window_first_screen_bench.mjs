// Window mode's first screen: the real program with its own window on a virtual X display,
// 5,000 photos of 640x480 over 60 days (tests/e2e/support/library.mjs), the thumbnail cache
// filled first. From the spawn of `lumora` to the first frame of the display in which the
// timeline shows a photo, taken after each of several starts (the median is the figure).
//
//   node bench/window_first_screen_bench.mjs [--photos N] [--runs N] [--trace N]
//
// The program is $LUMORA_BIN, else build/lumora; the program of another build can be given as
// more arguments (`-- BIN ...`), and the programs then take turns on the same home and cache.
// Needs Xvfb and ffmpeg. ffmpeg films the whole display (X11 grabber, 20 frames a second, raw
// RGB); the photos (colour gradients) are told from the interface (greys, a few small accents)
// by their saturated pixels: the first frame that holds at least half a cell's worth of them is
// the first painted cell, timed when it reaches the bench, so a figure can be late by a frame.
// Each figure is printed with the one-minute load average just before its start, and the load
// average is printed again at the end: on a shared machine a start measures the machine's load
// as much as the program. Nothing is asserted; a phase over its limit ends the run with an error.
//
// With --trace N, each program is then started N times more under `strace -f` (slower, so these
// starts are not among the timed ones), and the road of a start is printed, in milliseconds from
// the program's exec: the window module opened, the display connected (GTK's start), the first
// file of the GL stack opened, the web view's network and web processes started, the page's first
// connection to the program's server, the first thumbnail file the program read, and the first
// painted cell (the film, as above); each the median of the N starts.
import { execFile, spawn } from 'node:child_process';
import { readFile, rm } from 'node:fs/promises';
import os from 'node:os';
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

// The calls a traced start's road is read from.
const TRACED_CALLS = 'execve,openat,connect';
// The road of a start, in its order: [name, test of one line of strace's output].
const ROAD = [
  ['window module opened', (l) => / openat\(.*lumora-window\.so"/.test(l)],
  ['display connected (GTK started)', (l) => / connect\(.*\.X11-unix\/X/.test(l)],
  ['GL stack first opened', (l) => / openat\(.*(\/dri\/|drirc|libGLX_mesa|libEGL_mesa)/.test(l) && !/ENOENT/.test(l)],
  ['network process started', (l) => / execve\(".*WebKitNetworkProcess"/.test(l)],
  ['web process started', (l) => / execve\(".*WebKitWebProcess"/.test(l)],
  ['page first connects to the server', (l) => / connect\(.*sin_addr=inet_addr\("127\.0\.0\.1"\)/.test(l)],
  ['first thumbnail file read', (l) => / openat\(.*\/thumbs\/[0-9a-f]+\.(jpg|png|webp)"/.test(l) && !/ENOENT/.test(l)],
];

/**
 * The moments of the road in one strace output, in ms from the program's exec (`null` where a
 * step never showed); `firstCellEpochMs` is the film's painted cell on the same clock.
 */
function startRoad(text, firstCellEpochMs) {
  let exec = null;
  const found = new Map();
  for (const line of text.split('\n')) {
    const m = /^\d+\s+(\d+\.\d+) /.exec(line);
    if (!m) continue;
    const at = Number(m[1]) * 1000;
    if (exec === null) {
      if (/ execve\(/.test(line) && / = 0$/.test(line)) exec = at;
      continue;
    }
    for (const [name, test] of ROAD) if (!found.has(name) && test(line)) found.set(name, at - exec);
  }
  const road = ROAD.map(([name]) => [name, found.get(name) ?? null]);
  road.push(['first painted cell', exec === null ? null : firstCellEpochMs - exec]);
  return road;
}

function parseArgs(argv) {
  const out = { photos: 5_000, runs: 5, trace: 0, bins: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--photos') out.photos = Number(argv[++i]);
    else if (argv[i] === '--runs') out.runs = Number(argv[++i]);
    else if (argv[i] === '--trace') out.trace = Number(argv[++i]);
    else if (argv[i] === '--') out.bins.push(...argv.slice(i + 1).map((b) => path.resolve(b)));
    else {
      console.error(`window_first_screen_bench: unknown argument ${argv[i]}`);
      console.error('usage: node bench/window_first_screen_bench.mjs [--photos N] [--runs N] [--trace N] [-- BIN ...]');
      process.exit(2);
    }
    if (argv[i] === '--') break;
  }
  if (!(out.photos > 0) || !(out.runs > 0) || !(out.trace >= 0)) {
    console.error('window_first_screen_bench: --photos and --runs take a positive number, --trace a count');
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

/** The pid of the traced program: the first field of the trace's first line. */
async function tracedPid(traceFile) {
  const text = await readFile(traceFile, 'utf8').catch(() => '');
  const pid = Number(/^(\d+)\s/.exec(text)?.[1]);
  return pid > 0 ? pid : null;
}

/**
 * Starts the program in window mode; `stop` ends it politely, then firmly. With `traceFile` it
 * runs under `strace -f`, which writes the calls of the road (see `startRoad`) there.
 */
function startWindow(bin, env, traceFile = null) {
  const [file, args] = traceFile
    ? ['strace', ['-f', '--seccomp-bpf', '-ttt', '-qq', '-e', `trace=${TRACED_CALLS}`, '-o', traceFile, '--', bin,
      '--port', '0']]
    : [bin, ['--port', '0']];
  const child = spawn(file, args, { cwd: env.HOME, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20_000);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    spawnedAt: performance.now(),
    spawnedAtEpochMs: performance.timeOrigin + performance.now(),
    stderr: () => stderr,
    ended: () => child.exitCode !== null || child.signalCode !== null,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // Under strace the program is strace's child, whose pid begins the trace's first line.
        const pid = traceFile ? await tracedPid(traceFile) : null;
        const end = (signal) => {
          try {
            if (pid) process.kill(pid, signal);
            else child.kill(signal);
          } catch {
            // already gone
          }
        };
        end('SIGTERM');
        const timer = setTimeout(() => end('SIGKILL'), STOP_LIMIT_MS);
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

/**
 * One start: spawn to the first frame with a painted cell; the program is then stopped. With
 * `traceFile` the start runs under strace, and `epochMs` gives the frame's moment on the clock
 * strace writes.
 */
async function firstCell(bin, env, traceFile = null) {
  let found = null;
  let frames = 0;
  let app = null;
  const stopFilm = filmDisplay(env, (frame, at) => {
    frames++;
    if (found || !app) return;
    const saturated = saturatedPixels(frame);
    if (saturated >= PAINTED_PIXELS) found = { ms: at - app.spawnedAt, epochMs: performance.timeOrigin + at, saturated };
  });
  try {
    // The grabber's first frame: it films before the program starts.
    const filmStart = performance.now();
    while (frames === 0 && performance.now() - filmStart < 10_000) await sleep(20);
    if (frames === 0) throw new Error('ffmpeg delivered no frame of the display');
    app = startWindow(bin, env, traceFile);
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

/** N traced starts of each program, in turns; prints the median road of each. */
async function traceRoads(bins, env, count, root) {
  const roads = bins.map(() => []);
  for (let i = 0; i < count; i++) {
    for (const [k, bin] of bins.entries()) {
      const traceFile = path.join(root, `start-${k}-${i}.strace`);
      const r = await firstCell(bin, env, traceFile);
      roads[k].push(startRoad(await readFile(traceFile, 'utf8'), r.epochMs));
      await rm(traceFile, { force: true });
    }
  }
  console.log(`the road of a start under strace -f (${count} starts each, median ms from the program's exec):`);
  for (const [k, bin] of bins.entries()) {
    console.log(`  ${bin}`);
    for (const [j, [name]] of roads[k][0].entries()) {
      const values = roads[k].map((road) => road[j][1]).filter((v) => v !== null);
      const shown = values.length ? fmt(median(values)) : 'not seen';
      const all = values.length ? ` (${values.map((v) => fmt(v)).join(' / ')})` : '';
      console.log(`    ${name.padEnd(36)} ${shown.padStart(7)}${all}`);
    }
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
        const load = os.loadavg()[0];
        const r = await firstCell(bin, env);
        results[k].push({ ms: r.ms, load });
      }
    }
    console.log(`the display filmed at ${CAPTURE_FPS} frames a second: a figure can be late by ${fmt(1000 / CAPTURE_FPS)} ms`);
    for (const [k, bin] of bins.entries()) {
      console.log(`${bin}: spawn to the first painted cell, ms (load average at its start): ` +
        `${results[k].map((x) => `${fmt(x.ms)} (${fmt(x.load, 1)})`).join(' / ')}; ` +
        `median ${fmt(median(results[k].map((x) => x.ms)))} (aim <= 1,500)`);
    }
    if (options.trace > 0) await traceRoads(bins, env, options.trace, root);
    console.log(`load average ${os.loadavg().map((x) => fmt(x, 1)).join(' ')} at the end`);
  } finally {
    display?.stop();
    await rm(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`window_first_screen_bench: FAILED: ${e.message}`);
  process.exit(1);
});
