// Window mode's first painted cell: the real program with its own window on a virtual X
// display, a library of photos of 640x480 over 60 days (tests/e2e/support/library.mjs), the
// thumbnail cache filled first; from the spawn of `lumora` to the first frame of the display in
// which the timeline shows a photo. The photos (colour gradients) are told from the interface
// (greys, a few small accents) by their saturated pixels: the first frame that holds at least
// half a cell's worth of them is the first painted cell, timed when it reaches the bench, so a
// figure can be late by a frame.
import os from 'node:os';
import path from 'node:path';
import { rm } from 'node:fs/promises';
import { LIBRARY_ENV, makeLibrary } from '../tests/e2e/support/library.mjs';
import { makeHome } from '../tests/e2e/support/lumora.mjs';
import { countFiles, fmt, libraryDays, median } from './first_screen.mjs';
import { CAPTURE_FPS, saturatedPixels, sleep, startDisplay, startProgram, watchStart } from './x_window.mjs';

const FILL_LIMIT_MS = 15 * 60_000;
const FIRST_CELL_LIMIT_MS = 60_000;
// A 180-px cell holds about 32,000 pixels; half of them saturated counts as a painted cell.
const PAINTED_PIXELS = 16_000;
const FIRST_CELL = 'first painted cell';

/** The program in window mode on a free port. */
export function startWindow(bin, env, trace = null) {
  return startProgram(bin, ['--port', '0'], env, { trace });
}

/**
 * One start: spawn to the first frame with a painted cell; the program is then stopped. With
 * `trace` the start runs under strace, and `epochMs` gives the frame's moment on the clock
 * strace writes.
 */
export async function firstCell(bin, env, trace = null) {
  const r = await watchStart(env, () => startWindow(bin, env, trace), {
    marks: [[FIRST_CELL, (frame) => saturatedPixels(frame) >= PAINTED_PIXELS]],
    until: FIRST_CELL,
    limitMs: FIRST_CELL_LIMIT_MS,
  });
  return { ...r.marks[FIRST_CELL], frames: r.frames };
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

/**
 * One private home with a library of `photos` (printed) whose cache `bin` filled, on `display`
 * (else a display of its own); runs `fn({env, root, fill})` there and removes it all afterwards.
 */
export async function withCachedLibrary({ bin, photos, display = null }, fn) {
  const { root, dirs } = await makeHome();
  let own = null;
  try {
    const base = { ...process.env, ...dirs, ...LIBRARY_ENV, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11',
      DBUS_SESSION_BUS_ADDRESS: 'disabled:' };
    delete base.WAYLAND_DISPLAY;
    if (!display) {
      own = await startDisplay(base);
      display = own.display;
    }
    const env = { ...base, DISPLAY: display };
    const library = await makeLibrary(dirs.HOME, libraryDays(photos, 60), { width: 640, height: 480 });
    console.log(`library: ${library.paths.length.toLocaleString('en-US')} JPEGs over 60 days`);
    const fill = await fillCache(bin, env, photos, dirs.XDG_DATA_HOME);
    return await fn({ env, root, fill });
  } finally {
    own?.stop();
    await rm(root, { recursive: true, force: true });
  }
}

/** One uncounted start each, then `runs` starts of the programs in turns: per program [{ms, load}]. */
export async function firstCellRuns(bins, env, runs) {
  const results = bins.map(() => []);
  for (const bin of bins) await firstCell(bin, env);
  for (let i = 0; i < runs; i++) {
    for (const [k, bin] of bins.entries()) {
      const load = os.loadavg()[0];
      const r = await firstCell(bin, env);
      results[k].push({ ms: r.ms, load });
    }
  }
  return results;
}

/** The cache fill line and each program's starts and median. */
export function printFirstCell(bins, fill, results) {
  console.log(`cache filled by ${path.basename(path.dirname(path.dirname(bins[0])))}'s program in ` +
    `${fmt(fill.seconds, 1)} s (${fill.files.toLocaleString('en-US')} files)`);
  console.log(`the display filmed at ${CAPTURE_FPS} frames a second: a figure can be late by ${fmt(1000 / CAPTURE_FPS)} ms`);
  for (const [k, bin] of bins.entries()) {
    console.log(`${bin}: spawn to the first painted cell, ms (load average at its start): ` +
      `${results[k].map((x) => `${fmt(x.ms)} (${fmt(x.load, 1)})`).join(' / ')}; ` +
      `median ${fmt(median(results[k].map((x) => x.ms)))} (aim <= 1,500)`);
  }
}
