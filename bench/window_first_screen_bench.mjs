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
import os from 'node:os';
import path from 'node:path';
import { readFile, rm } from 'node:fs/promises';
import { fmt, machineLine, median } from './first_screen.mjs';
import { firstCell, firstCellRuns, printFirstCell, withCachedLibrary } from './first_cell.mjs';
import { SCREEN } from './x_window.mjs';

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

/** N traced starts of each program, in turns; prints the median road of each. */
async function traceRoads(bins, env, count, root) {
  const roads = bins.map(() => []);
  for (let i = 0; i < count; i++) {
    for (const [k, bin] of bins.entries()) {
      const traceFile = path.join(root, `start-${k}-${i}.strace`);
      const r = await firstCell(bin, env, { file: traceFile, calls: TRACED_CALLS });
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
  await withCachedLibrary({ bin: bins[0], photos: options.photos }, async ({ env, root, fill }) => {
    const results = await firstCellRuns(bins, env, options.runs);
    printFirstCell(bins, fill, results);
    if (options.trace > 0) await traceRoads(bins, env, options.trace, root);
  });
  console.log(`load average ${os.loadavg().map((x) => fmt(x, 1)).join(' ')} at the end`);
}

main().catch((e) => {
  console.error(`window_first_screen_bench: FAILED: ${e.message}`);
  process.exit(1);
});
