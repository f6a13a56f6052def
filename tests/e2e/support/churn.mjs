// Library churn against the real program and its file watcher, with the page on the timeline:
// bursts of new, renamed, replaced, moved and deleted photos, then the check that everything the
// program and the page hold equals the disk again. Shared by tests/e2e/churn.spec.mjs (a small
// library) and bench/churn_bench.mjs (the long form); it asserts nothing itself.
//
// The library lies in folders under <home>/Pictures/churn. New and replacing pictures come from
// a few seeds whose mean colours are far apart from each other and from the library's own
// pictures, so a cached thumbnail tells which picture it was made from.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readdir, readFile, rename, rm, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { consecutiveDays, makeLibrary } from './library.mjs';

const run = promisify(execFile);

/** The grid size the page asks for by default. */
export const CHURN_THUMB_SIZE = 180;
/** Colours of the new pictures: red, green, blue and yellow, each a gradient (files over 1,000 bytes). */
const SEED_COLOURS = [
  ['#ff0000', '#e00000'],
  ['#00ff00', '#00e000'],
  ['#0000ff', '#0000e0'],
  ['#ffff00', '#e0e000'],
];
/** A thumbnail's mean colour this close (per channel, of 255) to its seed's is of that seed. */
const COLOUR_TOLERANCE = 48;

/** A small seeded generator (mulberry32), so a run's changes can be made again. */
function randomFrom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The program's resident memory in bytes and its count of open files. */
export async function processFigures(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? NaN) * 1024;
  const fds = (await readdir(`/proc/${pid}/fd`)).length;
  return { rss, fds };
}

/** Every media file under `root`, as paths. */
async function filesOnDisk(root) {
  const out = [];
  const walk = async (dir) => {
    for (const item of await readdir(dir, { withFileTypes: true })) {
      const p = path.join(dir, item.name);
      if (item.isDirectory()) await walk(p);
      else if (/\.jpg$/i.test(item.name)) out.push(p);
    }
  };
  await walk(root);
  return out.sort();
}

/** Writes the seeds into `dir` and reads back each one's mean colour. */
async function makeSeeds(dir) {
  await mkdir(dir, { recursive: true });
  const seeds = [];
  for (const [i, [from, to]] of SEED_COLOURS.entries()) {
    const file = path.join(dir, `seed${i}.jpg`);
    await run('convert', ['-size', '320x240', `gradient:${from}-${to}`, '-quality', '80', file]);
    const { stdout } = await run('convert', [file, '-resize', '1x1!', '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:']);
    seeds.push({ file, bytes: await readFile(file), colour: stdout.trim().split(',').map(Number) });
  }
  return seeds;
}

/**
 * Writes a library of `files` photos in `folders` folders, `perDay` photos a day.
 * @returns {Promise<{root: string, paths: string[]}>}
 */
export async function makeChurnLibrary(home, { files, folders, perDay = 50 }) {
  const root = path.join(home, 'Pictures', 'churn');
  const perFolder = Math.ceil(files / folders);
  const paths = [];
  for (let f = 0; f < folders; f++) {
    const count = Math.min(perFolder, files - f * perFolder);
    if (count <= 0) break;
    const days = Math.ceil(count / perDay);
    const lastDay = new Date(Date.UTC(2026, 10, 30) - f * days * 86_400_000).toISOString().slice(0, 10);
    const lib = await makeLibrary(home, consecutiveDays(lastDay, days, (i) => Math.min(perDay, count - i * perDay)), {
      sub: `churn/f${f}`,
    });
    paths.push(...lib.paths);
  }
  return { root, paths };
}

/**
 * Starts, in the page, one call after another of a disk-cache probe and of a small synchronous
 * command, and keeps the longest and the sorted waits; read back with `stopProbes`.
 */
async function startProbes(page, probePath) {
  await page.evaluate(async (p) => {
    const main = await import(document.querySelector('script[type=module]').src);
    const waits = [];
    let running = true;
    const loop = async () => {
      while (running) {
        for (const [cmd, args] of [
          ['get_thumbnail_binary_disk_cache_only', { path: p, size: 180 }],
          ['get_effective_scan_roots', {}],
        ]) {
          const t0 = performance.now();
          try {
            await main.invoke(cmd, args);
          } catch {
            // a failed call still took its time
          }
          waits.push({ cmd, ms: performance.now() - t0, t0 });
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    window.__churnProbes = { waits, stop: () => (running = false), done: loop() };
  }, probePath);
}

async function stopProbes(page) {
  return page.evaluate(async () => {
    const probes = window.__churnProbes;
    probes.stop();
    await probes.done;
    const ms = probes.waits.map((w) => w.ms).sort((a, b) => a - b);
    const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))] ?? 0;
    const worst = probes.waits.reduce((a, b) => (b.ms > a.ms ? b : a), { cmd: '', ms: 0 });
    return { calls: ms.length, p50: at(0.5), p99: at(0.99), max: worst.ms, maxCmd: worst.cmd, waits: probes.waits };
  });
}

/** What the program and the page list, as sorted paths under `root`. */
async function listsOf(page, root) {
  return page.evaluate(async (r) => {
    const main = await import(document.querySelector('script[type=module]').src);
    const inRoot = (p) => p.startsWith(`${r}/`);
    const native = (await main.invoke('get_all_images')).map((e) => e.path).filter(inRoot).sort();
    const pageList = main.mainExports.allImages.map((e) => e.path).filter(inRoot).sort();
    const groups = (await main.invoke('get_date_groups', { query: {} })).flatMap((g) => g.paths).filter(inRoot).sort();
    return { native, page: pageList, groups, busy: main.mainExports.imageListResyncBusy };
  }, root);
}

/** Paths in `a` and not in `b`. */
const minus = (a, b) => {
  const set = new Set(b);
  return a.filter((p) => !set.has(p));
};

/**
 * The cached thumbnails of `paths` (with the seed each file holds now) as mean colours, from
 * the page: null where nothing is cached.
 */
async function cachedColours(page, paths) {
  return page.evaluate(async (list) => {
    const main = await import(document.querySelector('script[type=module]').src);
    const out = [];
    const canvas = document.createElement('canvas');
    canvas.width = 8;
    canvas.height = 8;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    for (const p of list) {
      const reply = await main.invoke('get_thumbnail_binary_disk_cache_only', { path: p, size: 180 });
      if (!reply || !reply.base64) {
        out.push(null);
        continue;
      }
      const bytes = Uint8Array.from(atob(reply.base64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
      ctx.drawImage(bitmap, 0, 0, 8, 8);
      const data = ctx.getImageData(0, 0, 8, 8).data;
      const mean = [0, 0, 0];
      for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) mean[c] += data[i + c] / 64;
      out.push(mean.map(Math.round));
    }
    return out;
  }, paths);
}

/**
 * Runs the churn on an open page whose timeline shows the library of `makeChurnLibrary`, and
 * answers what it found.
 * @param {import('@playwright/test').Page} page
 * @param {{pid: number, home: string}} lumora
 * @param {{root: string, paths: string[]}} library
 * @param {{bursts: number, burstSize: number, pauseMs: [number, number], seed?: number, settleMs?: number,
 *   readyMs?: number, thumbChecks?: number, log?: (line: string) => void}} plan
 */
export async function runChurn(page, lumora, library, plan) {
  const log = plan.log ?? (() => {});
  const random = randomFrom(plan.seed ?? 40);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const seeds = await makeSeeds(path.join(path.dirname(lumora.home), 'churn-seeds'));
  const folders = [...new Set(library.paths.map((p) => path.dirname(p)))];
  // The files now, and for those written by the churn the seed they hold.
  const present = new Set(library.paths);
  /** @type {Map<string, number>} */
  const seedOf = new Map();
  const removed = new Set();
  // One file the churn leaves alone answers the probes.
  const probePath = library.paths[0];
  present.delete(probePath);

  // The watcher is in place once a new file reaches the page's list.
  const ready = path.join(folders[0], 'churn_ready.jpg');
  await copyFile(seeds[0].file, ready);
  present.add(ready);
  seedOf.set(ready, 0);
  const readyLimit = Date.now() + (plan.readyMs ?? 30_000);
  while (!(await page.evaluate(async (p) => {
    const main = await import(document.querySelector('script[type=module]').src);
    return main.mainExports.allImages.some((e) => e.path === p);
  }, ready))) {
    if (Date.now() > readyLimit) throw new Error('the watcher never listed a new file');
    await new Promise((r) => setTimeout(r, 100));
  }

  const before = await processFigures(lumora.pid);
  await startProbes(page, probePath);
  const counts = { create: 0, rename: 0, replace: 0, move: 0, delete: 0 };
  let serial = 0;
  const newName = (folder) => path.join(folder, `churn_${String(++serial).padStart(6, '0')}.jpg`);
  // A time of its own for every write: files of equal size and time are one picture to the
  // timeline's day groups, and every seed copy has its seed's size.
  let stamp = 0;
  const when = () => new Date(Date.UTC(2026, 0, 1) + Math.floor(random() * 330) * 86_400_000 + ++stamp * 1000);
  const started = Date.now();

  const ops = {
    async create() {
      const seed = Math.floor(random() * seeds.length);
      const file = newName(pick(folders));
      await copyFile(seeds[seed].file, file);
      const t = when();
      await utimes(file, t, t);
      present.add(file);
      removed.delete(file);
      seedOf.set(file, seed);
    },
    async rename(file) {
      const to = newName(path.dirname(file));
      await rename(file, to);
      present.delete(file);
      present.add(to);
      removed.add(file);
      if (seedOf.has(file)) seedOf.set(to, seedOf.get(file));
      seedOf.delete(file);
    },
    async replace(file) {
      const seed = (seedOf.get(file) ?? -1) + 1 >= seeds.length ? 0 : (seedOf.get(file) ?? -1) + 1;
      if (random() < 0.5) {
        // written aside, then renamed over the file, as editors save
        const part = `${file}.part`;
        await writeFile(part, seeds[seed].bytes);
        await rename(part, file);
      } else {
        await writeFile(file, seeds[seed].bytes);
      }
      const t = when();
      await utimes(file, t, t);
      seedOf.set(file, seed);
    },
    async move(file) {
      const others = folders.filter((f) => f !== path.dirname(file));
      const to = path.join(pick(others), path.basename(file));
      if (present.has(to)) return ops.rename(file);
      await rename(file, to);
      present.delete(file);
      present.add(to);
      removed.add(file);
      removed.delete(to);
      if (seedOf.has(file)) seedOf.set(to, seedOf.get(file));
      seedOf.delete(file);
    },
    async delete(file) {
      await rm(file);
      present.delete(file);
      removed.add(file);
      seedOf.delete(file);
    },
  };
  const kinds = ['create', 'rename', 'replace', 'replace', 'move', 'delete'];

  for (let b = 0; b < plan.bursts; b++) {
    const list = [...present];
    const taken = new Set();
    for (let i = 0; i < plan.burstSize; i++) {
      const kind = pick(kinds);
      if (kind === 'create') {
        await ops.create();
      } else {
        const file = pick(list);
        if (!file || taken.has(file) || !present.has(file)) continue;
        taken.add(file);
        await ops[kind](file);
      }
      counts[kind]++;
    }
    // The page shows the timeline and keeps scrolling it now and then.
    if (b % 3 === 0) {
      await page.evaluate((y) => {
        const screen = document.getElementById('screen');
        if (screen) screen.scrollTop = y * Math.max(0, screen.scrollHeight - screen.clientHeight);
      }, random());
    }
    const [lo, hi] = plan.pauseMs;
    await new Promise((r) => setTimeout(r, lo + random() * (hi - lo)));
    if (b % 20 === 19) log(`  burst ${b + 1}/${plan.bursts}, ${present.size} files`);
  }
  const churnMs = Date.now() - started;

  // The watcher reports at most every 1.5 s, the page reads the list 64 ms after the last
  // report: wait until everything equals the disk, or the settle limit passes.
  const settleStart = Date.now();
  const settleLimit = plan.settleMs ?? 30_000;
  const disk = await filesOnDisk(library.root);
  const expected = disk.filter((p) => p !== probePath);
  let lists;
  for (;;) {
    lists = await listsOf(page, library.root);
    const all = [lists.native, lists.page, lists.groups].map((l) => l.filter((p) => p !== probePath));
    const equal = all.every((l) => l.length === expected.length && l.every((p, i) => p === expected[i]));
    if ((equal && !lists.busy) || Date.now() - settleStart > settleLimit) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const settledMs = Date.now() - settleStart;
  const probes = await stopProbes(page);

  const diff = (name, l) => ({
    [`${name}Ghosts`]: minus(l, disk),
    [`${name}Missing`]: minus(disk, l),
  });

  // Thumbnails: a cached one of a file the churn wrote is of the picture it holds now; a
  // deleted or moved-away path has none.
  const checkStart = Date.now();
  const limit = plan.thumbChecks ?? Infinity;
  const written = [...seedOf.keys()].filter((p) => present.has(p)).slice(0, limit);
  const colours = await cachedColours(page, written);
  const stale = [];
  let checked = 0;
  written.forEach((p, i) => {
    if (!colours[i]) return;
    checked++;
    const want = seeds[seedOf.get(p)].colour;
    if (colours[i].some((c, k) => Math.abs(c - want[k]) > COLOUR_TOLERANCE)) stale.push({ path: p, got: colours[i], want });
  });
  const gonePaths = [...removed].filter((p) => !present.has(p)).slice(0, limit);
  const goneColours = await cachedColours(page, gonePaths);
  const goneCached = gonePaths.filter((_, i) => goneColours[i] !== null);
  const checkMs = Date.now() - checkStart;

  // Memory and open files once the program is quiet again.
  await new Promise((r) => setTimeout(r, 3000));
  const after = await processFigures(lumora.pid);
  return {
    files: { start: library.paths.length, end: disk.length },
    changes: counts,
    changeCount: Object.values(counts).reduce((a, b) => a + b, 0),
    churnMs,
    settledMs,
    checkMs,
    probes,
    ...diff('native', lists.native),
    ...diff('page', lists.page),
    ...diff('groups', lists.groups),
    thumbs: { written: written.length, checked, stale, goneChecked: gonePaths.length, goneCached },
    memory: { before, after },
  };
}
