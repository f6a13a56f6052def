// What /proc tells of a start without tracing it: when each process of the program began, the
// processor time of its processes and threads, and, polled while it runs, the moments the photo
// was opened and buffers of its size were mapped (the file's bytes whole, the decoded picture).
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { readdir, readFile } from 'node:fs/promises';
import { sleep } from './x_window.mjs';

const TICK_MS = 1000 / 100;
const POLL_MS = 5;
const TREE_MS = 100;

/** When each of `pids` began, ms after the first of them (to 10 ms). */
export async function startOffsets(pids) {
  const starts = [];
  for (const pid of pids) {
    const text = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    if (text) starts.push({ pid, at: Number(fields[19]) * TICK_MS });
  }
  return new Map(starts.map((x) => [x.pid, x.at - starts[0].at]));
}

/** Processor time of each thread of `pids` so far, ms: [{pid, process, thread, ms}]. */
export async function threadTimes(pids) {
  const out = [];
  for (const pid of pids) {
    const process = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '?')).trim();
    for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
      const text = await readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8').catch(() => '');
      if (!text) continue;
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const thread = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      out.push({ pid, process, thread, ms: (Number(fields[11]) + Number(fields[12])) * TICK_MS });
    }
  }
  return out;
}

// The poll reads /proc synchronously: a few hundred small reads take a few milliseconds that
// way, against tens of milliseconds through the promise calls.

/** `pid` and every process below it, from its threads' `children` files. */
function treeNow(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${tree[i]}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      let text = '';
      try {
        text = readFileSync(`/proc/${tree[i]}/task/${tid}/children`, 'utf8');
      } catch {
        continue;
      }
      for (const child of text.split(' ').filter(Boolean).map(Number)) if (!tree.includes(child)) tree.push(child);
    }
  }
  return tree;
}

/** Lengths of the anonymous or deleted-file mappings of `pid` (shared memory between WebKit's processes is the latter). */
function mappingLengths(pid) {
  let text = '';
  try {
    text = readFileSync(`/proc/${pid}/maps`, 'utf8');
  } catch {
    return [];
  }
  const lengths = [];
  for (const line of text.split('\n')) {
    const m = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$/.exec(line);
    if (!m || (m[3] !== '0' && !m[4].includes('(deleted)'))) continue;
    lengths.push(Number.parseInt(m[2], 16) - Number.parseInt(m[1], 16));
  }
  return lengths;
}

/** True when a process of `pids` holds `file` open. */
function holdsOpen(pids, file) {
  for (const pid of pids) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (readlinkSync(`/proc/${pid}/fd/${fd}`) === file) return true;
      } catch {
        // closed meanwhile
      }
    }
  }
  return false;
}

/**
 * Polls the processes of the start `app` (a `startProgram` result, its process tree taken anew
 * every 100 ms) every few milliseconds until
 * `stop()`, which resolves with the first moments, in ms from the spawn, that a process held the
 * photo open, that a mapping of the file's size appeared (its bytes whole in one buffer), and
 * that a mapping of the decoded picture's size appeared (3 or 4 bytes a pixel); each can be late
 * by a poll's length (some 20 ms: the mappings of a web process run to thousands of lines),
 * and a mapping made and dropped between two polls is missed.
 */
export function watchPhoto(app, photo) {
  const moments = { opened: null, whole: null, decoded: null };
  const pixels = photo.width * photo.height;
  const seen = new Set();
  let running = true;
  const done = (async () => {
    let tree = [];
    let treeAt = -Infinity;
    while (running && !app.ended()) {
      // The processes change seldom and walking every thread's children takes a while.
      if (performance.now() - treeAt > TREE_MS) {
        tree = treeNow(app.pid);
        treeAt = performance.now();
      }
      // A moment is taken once a poll has seen it: late by up to one poll, never early.
      if (moments.opened === null && holdsOpen(tree, photo.path)) moments.opened = performance.now() - app.spawnedAt;
      for (const pid of tree) {
        const lengths = mappingLengths(pid);
        const at = performance.now() - app.spawnedAt;
        for (const length of lengths) {
          // A mapping that was there before the photo was opened is not the photo's.
          if (moments.opened === null) {
            seen.add(`${pid}:${length}`);
            continue;
          }
          if (seen.has(`${pid}:${length}`)) continue;
          if (moments.whole === null && length >= photo.bytes && length < photo.bytes + 65_536) moments.whole = at;
          // One buffer of 3 or 4 bytes a pixel, rounded up to pages with a small header.
          const picture = [3, 4].some((b) => length >= pixels * b && length < pixels * b + 1_048_576);
          if (moments.decoded === null && picture) moments.decoded = at;
        }
      }
      await sleep(POLL_MS);
    }
  })();
  return {
    async stop() {
      running = false;
      await done;
      return moments;
    },
  };
}
