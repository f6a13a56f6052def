// "Open one photo from the desktop": `PROGRAM FILE` of a 4000 x 3000 JPEG, from the spawn to
// the first frame of the display that shows the photo, for Lumora's window and for the desktop's
// image viewers that are installed (Debian's eog and gthumb; a missing one is skipped), on one
// virtual X display with no window manager, the programs taking turns.
//
//   node bench/open_with_bench.mjs [--runs N] [--only lumora,eog,gthumb] [--trace N] [--photos N]
//                                  [--photo-size WxH] [-- BIN ...]
//
// Lumora is $LUMORA_BIN, else build/lumora; each BIN after `--` is one more Lumora program (an
// earlier build), measured in the same turns. Each program has a private home (HOME, the XDG
// folders and a session bus of its own) kept from one of its starts to the next, as a user's
// is; its first start there, on the fresh home, is printed and not counted. The photo is made at
// the start with ffmpeg (a saturated colour pattern with grain, so that no interface's greys pass
// for it) and lies alone in its folder, outside every library.
//
// The film: ffmpeg's X11 grabber at 20 frames a second. The photo is on screen at the first
// frame in which at least PHOTO_SHARE of the display's pixels are the photo's (channels at least
// PHOTO_SPREAD apart: the pattern's are, an interface's greys and small accents are not), the same
// test for every program; the window is shown at the first frame that differs from the empty display in
// WINDOW_SHARE of its pixels. Each figure is printed with the one-minute load average at its
// start. Then the median per program and Lumora's medians over each viewer's.
// Lumora's window draws the photo itself until its page's viewer has shown it: --runs more starts of
// each Lumora program with LUMORA_DEBUG=1 time the end of that picture from the program's debug
// line and say why it ended, so a viewer that never took over cannot hide behind the picture.
//
// --trace N: 2N more starts of each program under `strace -f` (slower: not among the timed
// starts), N with every call of the road and N with a light set of calls, and the road of a
// start as medians in ms from the exec under each (bench/open_road.mjs), then
// N untraced starts each with the moments /proc shows (the photo held open, its bytes whole, the
// decoded picture's buffer; bench/proc_watch.mjs), when the processes began and the processor time
// of each and of the busiest threads up to the photo on screen, and the photo fetched through a
// Lumora program's server alone.
// --photos N (default 5,000; 0 leaves it out): the first painted cell of a timeline of N cached
// photos for the Lumora programs (bench/first_cell.mjs, as window_first_screen_bench measures
// it), --runs starts each, so one command gives both figures; then the photo opened on that
// home, whose library's start runs beside the viewer.
// --photo-size WxH (default 4000x3000): the photo's size, to see what a smaller picture saves.
import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { makeHome, startLumora } from '../tests/e2e/support/lumora.mjs';
import { fmt, machineLine, median } from './first_screen.mjs';
import { firstCellRuns, printFirstCell, withCachedLibrary } from './first_cell.mjs';
import { LIGHT_ROAD_CALLS, ROAD_CALLS, ROAD_STRING_SIZE, readTrace, startRoad } from './open_road.mjs';
import { startOffsets, threadTimes, watchPhoto } from './proc_watch.mjs';
import { CAPTURE_FPS, SCREEN, changedPixels, processTree, saturatedPixels, sleep, startDisplay, startProgram,
  watchStart } from './x_window.mjs';

const run = promisify(execFile);

const PHOTO_SIZE = '4000x3000';
const DISPLAY_PIXELS = SCREEN.width * SCREEN.height;
// The photo is on screen once this share of the display shows its saturated pixels (each viewer
// fits it into its window: about a fifth of this display at the least, in gthumb).
const PHOTO_SHARE = 0.1;
const WINDOW_SHARE = 0.005;
// The photo's channels lie at least about 128 apart everywhere once it is a JPEG (scaled down or
// not); the interfaces' accents are small, and the library photos of bench/first_cell.mjs lie
// at most about 110 apart, so a timeline of them never passes for the photo.
const PHOTO_SPREAD = 120;
const OPEN_LIMIT_MS = 60_000;
// After its uncounted first start a program stays on screen this long, for the photo's settled share.
const SETTLE_MS = 2_000;
const PEERS = [['eog', "GNOME's image viewer"], ['gthumb', 'gThumb']];
const PHOTO_ON_SCREEN = 'photo on screen';
const WINDOW_SHOWN = 'window shown';
const MARKS = [
  [WINDOW_SHOWN, (frame, blank) => changedPixels(frame, blank) >= DISPLAY_PIXELS * WINDOW_SHARE],
  [PHOTO_ON_SCREEN, (frame) => saturatedPixels(frame, PHOTO_SPREAD) >= DISPLAY_PIXELS * PHOTO_SHARE],
];

function usage(message) {
  console.error(`open_with_bench: ${message}`);
  console.error('usage: node bench/open_with_bench.mjs [--runs N] [--only lumora,eog,gthumb] [--trace N] [--photos N] ' +
    '[--photo-size WxH] [-- BIN ...]');
  process.exit(2);
}

function parseArgs(argv) {
  const out = { runs: 3, only: null, trace: 0, photos: 5_000, size: PHOTO_SIZE, bins: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') {
      out.bins.push(...argv.slice(i + 1).map((b) => path.resolve(b)));
      break;
    }
    const value = argv[++i];
    if (value === undefined) usage(`${a} needs a value`);
    if (a === '--runs') out.runs = Number(value);
    else if (a === '--trace') out.trace = Number(value);
    else if (a === '--photos') out.photos = Number(value);
    else if (a === '--photo-size') out.size = value;
    else if (a === '--only') out.only = value.split(',').map((s) => s.trim()).filter(Boolean);
    else usage(`unknown argument ${a}`);
  }
  if (!(Number.isInteger(out.runs) && out.runs > 0)) usage('--runs takes a positive whole number');
  if (!(Number.isInteger(out.trace) && out.trace >= 0) || !(Number.isInteger(out.photos) && out.photos >= 0)) {
    usage('--trace and --photos take a count');
  }
  const size = /^(\d+)x(\d+)$/.exec(out.size);
  if (!size || !(Number(size[1]) >= 64 && Number(size[2]) >= 64)) usage('--photo-size takes WIDTHxHEIGHT, each at least 64');
  out.photo = { width: Number(size[1]), height: Number(size[2]) };
  const known = ['lumora', ...PEERS.map(([name]) => name)];
  for (const name of out.only ?? []) if (!known.includes(name)) usage(`--only knows ${known.join(', ')}, not ${name}`);
  return out;
}

/** The executable `name` on PATH, else null. */
async function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(':').filter(Boolean)) {
    const file = path.join(dir, name);
    if ((await stat(file).catch(() => null))?.isFile()) return file;
  }
  return null;
}

/** The programs to measure, in their turn's order; prints each peer that is skipped. */
async function programs(options) {
  const wanted = (name) => !options.only || options.only.includes(name);
  const list = [];
  if (wanted('lumora')) {
    const main = path.resolve(process.env.LUMORA_BIN || new URL('../build/lumora', import.meta.url).pathname);
    list.push({ name: 'lumora', file: main, lumora: true });
    for (const bin of options.bins) list.push({ name: `lumora ${bin}`, file: bin, lumora: true });
  }
  for (const [name, title] of PEERS) {
    if (!wanted(name)) continue;
    const file = await onPath(name);
    if (file) list.push({ name, title, file, lumora: false });
    else console.log(`${name} (${title}): not installed, skipped`);
  }
  for (const p of list) {
    if (!(await stat(p.file).catch(() => null))) throw new Error(`${p.file} does not exist`);
  }
  return list;
}

/** A JPEG of `size` ({width, height}) of saturated colour bands with grain, alone in its folder. */
async function makePhoto(root, size) {
  const dir = path.join(root, 'photo');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, 'photo.jpg');
  // Three sine waves a third of a turn apart keep the channels at least 150 apart everywhere.
  const wave = (k, seed) => `128+100*sin(2*PI*(1.5*X/W+Y/H)+${k}*2*PI/3)+random(${seed})*50-25`;
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `nullsrc=s=${size.width}x${size.height},geq=r='${wave(0, 1)}':g='${wave(1, 2)}':b='${wave(2, 3)}'`,
    '-frames:v', '1', '-q:v', '2', file]);
  return { path: file, ...size, bytes: (await stat(file)).size };
}

/** A session bus of the home's own; `stop` ends it with the services it started. */
async function startBus(root, env) {
  const socket = path.join(root, 'bus');
  const child = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${socket}`],
    { env, stdio: 'ignore', detached: true });
  const started = Date.now();
  while (!(await stat(socket).catch(() => null))) {
    if (child.exitCode !== null || Date.now() - started > 5_000) throw new Error('the session bus did not start');
    await sleep(20);
  }
  return {
    address: `unix:path=${socket}`,
    stop: () => {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    },
  };
}

/** A private home for a program: its folders, its session bus and its environment. */
async function makeProgramHome(display) {
  const { root, dirs } = await makeHome();
  const base = { ...process.env, ...dirs, DISPLAY: display, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' };
  delete base.WAYLAND_DISPLAY;
  const bus = await startBus(root, base);
  return { root, env: { ...base, DBUS_SESSION_BUS_ADDRESS: bus.address }, stop: bus.stop };
}

/** One start of `PROGRAM FILE`, filmed: ms from the spawn to the window and to the photo. */
async function openOnce(program, photo, options = {}) {
  const r = await watchStart(program.env, () => {
    const app = startProgram(program.file, [photo.path], program.env, { trace: options.trace ?? null });
    options.onStart?.(app);
    return app;
  }, {
    marks: MARKS, until: PHOTO_ON_SCREEN, limitMs: OPEN_LIMIT_MS, settleMs: options.settleMs ?? 0, spread: PHOTO_SPREAD,
    onFound: options.onFound ?? null,
  });
  return { ms: r.marks[PHOTO_ON_SCREEN].ms, windowMs: r.marks[WINDOW_SHOWN]?.ms ?? null, marks: r.marks, settled: r.settled };
}

const pct = (pixels) => `${fmt((100 * pixels) / DISPLAY_PIXELS)} %`;

/** N traced starts of each program, in turns, each with all the road's calls and with the light set; prints the medians. */
async function traceRoads(list, photo, count, root) {
  const kinds = [['full', ROAD_CALLS], ['light', LIGHT_ROAD_CALLS]];
  const roads = list.map(() => ({ full: [], light: [] }));
  for (let i = 0; i < count; i++) {
    for (const [k, p] of list.entries()) {
      for (const [kind, calls] of kinds) {
        const file = path.join(root, `open-${k}-${kind}-${i}.strace`);
        const r = await openOnce(p, photo, { trace: { file, calls, stringSize: ROAD_STRING_SIZE } });
        const film = { window: r.marks[WINDOW_SHOWN]?.epochMs ?? null, photo: r.marks[PHOTO_ON_SCREEN].epochMs };
        roads[k][kind].push(startRoad(readTrace(await readFile(file, 'utf8')), photo, film));
        await rm(file, { force: true });
      }
    }
  }
  const column = (starts, j) => {
    const values = starts.map((road) => road.steps[j]?.[1]).filter((v) => v !== null && v !== undefined);
    return values.length ? `${fmt(median(values))}${values.length > 1 ? ` (${values.map((v) => fmt(v)).join('/')})` : ''}` : '-';
  };
  console.log(`\nthe road of a start under strace -f, ${count} starts each with every call of the road and ${count} with ` +
    'the light set (exec, processes, files opened, connections, requests sent, mappings: closer to an untraced ' +
    'start); median ms from the exec, each start\'s in brackets, "-" where that trace cannot see the step:');
  for (const [k, p] of list.entries()) {
    console.log(`  ${p.name}${' '.repeat(Math.max(1, 58 - p.name.length))}${'light'.padEnd(24)}full`);
    const { full, light } = roads[k];
    for (const [j, [name]] of full[0].steps.entries()) {
      const note = full.at(-1).steps[j]?.[2];
      console.log(`    ${name.padEnd(56)} ${column(light, j).padEnd(23)} ${column(full, j).padEnd(23)}${note ? ` ${note}` : ''}`);
    }
    for (const [name, text] of full.at(-1).facts) console.log(`    ${name}: ${text}`);
  }
}

/**
 * `count` untraced starts of each program, in turns: the moments /proc shows of the photo (held
 * open, its bytes whole, the decoded picture's buffer) as medians, and from the last start when
 * its processes began and the processor time of each and of the busiest threads up to the photo
 * on screen.
 */
async function processorTimes(list, photo, count) {
  console.log(`\n${count} untraced starts each, ms from the spawn, medians (each start's in brackets): the photo's ` +
    'moments polled in /proc (late by up to a poll, about 20 ms); then, of the last start, each process with the ' +
    'moment it began (to 10 ms) and its processor time up to the photo on screen (to 10 ms), and the busiest threads:');
  const starts = list.map(() => []);
  for (let i = 0; i < count; i++) {
    for (const [k, p] of list.entries()) {
      const start = { moments: {}, times: [], offsets: new Map() };
      let watch = null;
      const r = await openOnce(p, photo, {
        onStart: (app) => {
          watch = watchPhoto(app, photo);
        },
        onFound: async (app) => {
          start.moments = await watch.stop();
          const tree = await processTree(app.pid);
          start.times = await threadTimes(tree);
          start.offsets = await startOffsets(tree);
        },
      });
      starts[k].push({ ...start, moments: { window: r.windowMs, ...start.moments, photo: r.ms } });
    }
  }
  const names = [['window', 'window shown'], ['opened', 'photo held open'], ['whole', 'its bytes whole in one buffer'],
    ['decoded', 'the decoded picture\'s buffer'], ['photo', 'photo on screen']];
  for (const [k, p] of list.entries()) {
    const moment = (key) => {
      const values = starts[k].map((x) => x.moments[key]).filter((v) => v !== null && v !== undefined);
      return values.length ? `${fmt(median(values))}${values.length > 1 ? ` (${values.map((v) => fmt(v)).join('/')})` : ''}` : 'not seen';
    };
    const { times, offsets } = starts[k].at(-1);
    const byProcess = new Map();
    for (const t of times) {
      const key = `${t.process} (began ${fmt(offsets.get(t.pid))})`;
      byProcess.set(key, (byProcess.get(key) ?? 0) + t.ms);
    }
    const busiest = [...times].sort((a, b) => b.ms - a.ms).slice(0, 8);
    console.log(`  ${p.name}: ${names.map(([key, name]) => `${name} ${moment(key)}`).join(', ')}` +
      `\n    processes ${[...byProcess].map(([name, ms]) => `${name} ${fmt(ms)}`).join(', ')}` +
      `\n    busiest threads ${busiest.map((t) => `${t.process}/${t.thread} ${fmt(t.ms)}`).join(', ')}`);
  }
}

/**
 * The photo through a Lumora program's server alone: `lumora --headless`, the file-asset URL
 * fetched here five times (median), beside reading the file itself.
 */
async function serverAlone(list, photo) {
  console.log('\nthe photo through the server alone (`lumora --headless`, its file-asset URL fetched by this ' +
    'bench; median of 5):');
  const reads = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    await readFile(photo.path);
    reads.push(performance.now() - t0);
  }
  console.log(`  reading the file: ${fmt(median(reads), 1)} ms`);
  const saved = process.env.LUMORA_BIN;
  try {
    for (const p of list.filter((x) => x.lumora)) {
      process.env.LUMORA_BIN = p.file;
      const app = await startLumora();
      try {
        const first = await fetch(app.url, { redirect: 'manual' });
        const cookie = (first.headers.get('set-cookie') ?? '').split(';')[0];
        const times = [];
        let bytes = 0;
        for (let i = 0; i < 5; i++) {
          const t0 = performance.now();
          const res = await fetch(`${app.origin}/asset?path=${encodeURIComponent(photo.path)}`, { headers: { cookie } });
          bytes = (await res.arrayBuffer()).byteLength;
          times.push(performance.now() - t0);
        }
        console.log(`  ${p.name}: ${fmt(median(times), 1)} ms for ${bytes.toLocaleString('en-US')} bytes`);
      } finally {
        await app.stop();
      }
    }
  } finally {
    if (saved === undefined) delete process.env.LUMORA_BIN;
    else process.env.LUMORA_BIN = saved;
  }
}

/**
 * The photo opened by each Lumora program on the home of the cached library, whose start (scan,
 * lists, watcher, backfill) then runs beside the viewer: one uncounted start each, then `runs`
 * in turns.
 */
async function openOnLibrary(bins, env, photo, runs) {
  const list = bins.map((file) => ({ name: file, file, env }));
  for (const p of list) await openOnce(p, photo);
  const results = list.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (const [k, p] of list.entries()) {
      const load = os.loadavg()[0];
      results[k].push({ ...(await openOnce(p, photo)), load });
    }
  }
  for (const [k, p] of list.entries()) {
    console.log(`${p.name}: \`lumora FILE\` on this home, spawn to the photo on screen, ms (load average at its ` +
      `start): ${results[k].map((x) => `${fmt(x.ms)} (${fmt(x.load, 1)})`).join(' / ')}; median ` +
      `${fmt(median(results[k].map((x) => x.ms)))}`);
  }
}

// The program's debug line when the window's own picture of the photo ends, and why.
const COVER_END = /\[startup\] the window's own picture of the start-up photo ends: (.*)/;
const VIEWER_SHOWS_IT = "the page's viewer shows it";
// Its line when the window begins to draw the photo.
const COVER_BEGIN = /\[startup\] the window draws the start-up photo/;
const NO_PICTURE = 'no picture of its own: the page\'s viewer alone';
// The window keeps its picture this long after the page says its viewer has drawn the photo.
const COVER_KEPT_MS = 400;
const COVER_END_LIMIT_MS = 15_000;

/**
 * The window's picture is only the start: `runs` more starts of each Lumora program with
 * LUMORA_DEBUG=1 (not among the timed ones), each waiting for the debug line that ends the
 * window's picture of the photo, so a page whose viewer never took the photo over (the picture
 * ended by its 10 s limit instead) shows here. Prints each end with its reason.
 */
async function viewerTakesOver(list, photo, runs) {
  const lumoras = list.filter((p) => p.lumora);
  if (!lumoras.length) return;
  console.log(`
the page's viewer takes the photo over (${runs} more starts each with LUMORA_DEBUG=1): ms from the ` +
    `spawn to the end of the window's own picture, which stays ${COVER_KEPT_MS} ms past the viewer's word, and why it ended:`);
  const ends = lumoras.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (const [k, p] of lumoras.entries()) {
      let end = null;
      await openOnce({ ...p, env: { ...p.env, LUMORA_DEBUG: '1' } }, photo, {
        onFound: async (app) => {
          while (performance.now() - app.spawnedAt < COVER_END_LIMIT_MS && !app.ended()) {
            const m = COVER_END.exec(app.stderr());
            if (m) {
              end = { ms: performance.now() - app.spawnedAt, why: m[1].trim() };
              return;
            }
            await sleep(10);
          }
          // A program that drew no picture of its own (an earlier build) says nothing of one.
          if (!COVER_BEGIN.test(app.stderr()) && !COVER_END.test(app.stderr())) end = { ms: null, why: NO_PICTURE };
        },
      });
      ends[k].push(end);
    }
  }
  for (const [k, p] of lumoras.entries()) {
    if (ends[k].every((e) => e?.why === NO_PICTURE)) {
      console.log(`  ${p.name}: ${NO_PICTURE}`);
      continue;
    }
    const shown = ends[k].map((e) => (e && e.ms !== null ? `${fmt(e.ms)}${e.why === VIEWER_SHOWS_IT ? '' : ` (${e.why})`}` : 'never ended'));
    const taken = ends[k].filter((e) => e && e.why === VIEWER_SHOWS_IT);
    console.log(`  ${p.name}: ${shown.join(' / ')}; the viewer took over in ${taken.length} of ${runs}` +
      (taken.length ? `, median ${fmt(median(taken.map((e) => e.ms)))} ms` : '') +
      (taken.length < runs ? ' — THE VIEWER DID NOT TAKE THE PHOTO OVER IN EVERY START' : ''));
  }
}

function printRuns(list, results) {
  console.log(`\nspawn to the photo on screen, ms (window shown at; one-minute load average at the start):`);
  const width = Math.max(...list.map((p) => p.name.length));
  for (const [i] of results[0].entries()) {
    for (const [k, p] of list.entries()) {
      const x = results[k][i];
      console.log(`  run ${i + 1}  ${p.name.padEnd(width)} ${fmt(x.ms).padStart(6)}  (window ${fmt(x.windowMs)}; load ${fmt(x.load, 1)})`);
    }
  }
  const medians = list.map((p, k) => median(results[k].map((x) => x.ms)));
  console.log('median per program:');
  for (const [k, p] of list.entries()) {
    console.log(`  ${p.name}${p.title ? ` (${p.title})` : ''}: ${fmt(medians[k])} ms ` +
      `(window ${fmt(median(results[k].map((x) => x.windowMs)))} ms)`);
  }
  for (const [k, p] of list.entries()) {
    if (!p.lumora) continue;
    for (const [j, peer] of list.entries()) {
      if (!peer.lumora) console.log(`  ${p.name} / ${peer.name}: ${fmt(medians[k] / medians[j], 2)}`);
    }
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const list = await programs(options);
  if (list.length === 0) usage('no program to measure');
  console.log(`open-with benchmark: \`PROGRAM FILE\` of a ${options.photo.width} x ${options.photo.height} JPEG, display ` +
    `${SCREEN.width}x${SCREEN.height} without a window manager, filmed at ${CAPTURE_FPS} frames a second ` +
    `(a figure can be late by ${fmt(1000 / CAPTURE_FPS)} ms); the photo is on screen once ${fmt(PHOTO_SHARE * 100)} % ` +
    `of the display shows it; ${options.runs} starts per program in turns`);
  console.log(machineLine());
  const root = await mkdtemp(path.join(os.tmpdir(), 'lumora-open-with-bench-'));
  const homes = [];
  let display = null;
  try {
    const photo = await makePhoto(root, options.photo);
    console.log(`photo: ${photo.path}, ${photo.bytes.toLocaleString('en-US')} bytes`);
    display = await startDisplay({ ...process.env });
    for (const p of list) {
      const home = await makeProgramHome(display.display);
      homes.push(home);
      Object.assign(p, { env: home.env, root: home.root });
    }
    for (const p of list) {
      const r = await openOnce(p, photo, { settleMs: SETTLE_MS });
      console.log(`${p.name}: first start on its fresh home ${fmt(r.ms)} ms (window ${fmt(r.windowMs)} ms), not ` +
        `counted; the photo then covers ${pct(r.settled)} of the display`);
    }
    const results = list.map(() => []);
    for (let i = 0; i < options.runs; i++) {
      for (const [k, p] of list.entries()) {
        const load = os.loadavg()[0];
        const r = await openOnce(p, photo);
        results[k].push({ ms: r.ms, windowMs: r.windowMs, load });
      }
    }
    printRuns(list, results);
    await viewerTakesOver(list, photo, options.runs);
    if (options.trace > 0) {
      await traceRoads(list, photo, options.trace, root);
      await processorTimes(list, photo, options.trace);
      await serverAlone(list, photo);
    }
    const lumoras = list.filter((p) => p.lumora).map((p) => p.file);
    if (options.photos > 0 && lumoras.length) {
      console.log(`\nthe first painted cell of ${options.photos.toLocaleString('en-US')} cached photos, window mode ` +
        `(bench/first_cell.mjs), ${options.runs} starts each:`);
      await withCachedLibrary({ bin: lumoras[0], photos: options.photos, display: display.display }, async ({ env, fill }) => {
        printFirstCell(lumoras, fill, await firstCellRuns(lumoras, env, options.runs));
        await openOnLibrary(lumoras, env, photo, options.runs);
      });
    }
    console.log(`load average ${os.loadavg().map((x) => fmt(x, 1)).join(' ')} at the end`);
  } finally {
    for (const home of homes) home.stop();
    display?.stop();
    await rm(root, { recursive: true, force: true });
    for (const home of homes) await rm(home.root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`open_with_bench: FAILED: ${e.message}`);
  process.exit(1);
});
