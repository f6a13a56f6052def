// What the benches of a program's own window share: a virtual X display without a window
// manager, a program started on it and ended with every process it started, the display filmed
// by ffmpeg, the saturated pixels of a frame, and one start watched from its spawn until a frame
// passes a test.
import { execFile, spawn } from 'node:child_process';
import { readdir, readFile } from 'node:fs/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const SCREEN = { width: 1280, height: 800 };
// Frames a second of the display's film: a figure can be late by one frame.
export const CAPTURE_FPS = 20;
// A pixel whose channels lie this far apart is colour, not an interface's grey.
export const SATURATED_SPREAD = 60;
// A pixel of a frame whose channel moved this far from the empty display's is drawn on.
const CHANGED_STEP = 16;
const STOP_LIMIT_MS = 10_000;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Starts Xvfb on a free display number; resolves once it answers. */
export async function startDisplay(env) {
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

/** Parent of each running process, from /proc. */
async function parentMap() {
  const parents = new Map();
  for (const name of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(name)) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    // The command name is in parentheses and may hold spaces: the fields after it are fixed.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.length > 1) parents.set(Number(name), { ppid: Number(fields[1]), state: fields[0] });
  }
  return parents;
}

/** The children of `pid` as its threads' `children` files list them; null where /proc has no such files. */
async function childrenOf(pid) {
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => null);
  if (!tasks) return [];
  const out = [];
  for (const tid of tasks) {
    const text = await readFile(`/proc/${pid}/task/${tid}/children`, 'utf8').catch(() => null);
    if (text === null) return null;
    out.push(...text.split(' ').filter(Boolean).map(Number));
  }
  return out;
}

/** `pid` and every process below it. */
export async function processTree(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    const children = await childrenOf(tree[i]);
    if (children === null) return processTreeFromParents(pid);
    for (const child of children) if (!tree.includes(child)) tree.push(child);
  }
  return tree;
}

/** `pid` and every process below it, from the parent of each process (a walk of all of /proc). */
async function processTreeFromParents(pid) {
  const parents = await parentMap();
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, { ppid }] of parents) if (ppid === tree[i] && !tree.includes(child)) tree.push(child);
  }
  return tree;
}

/** True while `pid` runs (a zombie has ended: with no init to reap it, it may stay listed). */
async function running(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  return stat !== '' && stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
}

/** The pid of the traced program: the first field of the trace's first line. */
async function tracedPid(traceFile) {
  const text = await readFile(traceFile, 'utf8').catch(() => '');
  const pid = Number(/^(\d+)\s/.exec(text)?.[1]);
  return pid > 0 ? pid : null;
}

/**
 * Starts `file args` on the display of `env`, in `cwd` (default: its HOME). With `trace` ({file,
 * calls, stringSize}) it runs under `strace -f`, which writes those calls there. `stop` ends it
 * politely, then firmly, and resolves once every process it started has ended.
 */
export function startProgram(file, args, env, { cwd = env.HOME, trace = null } = {}) {
  const [command, argv] = trace
    ? ['strace', ['-f', '--seccomp-bpf', '-ttt', '-qq', '-s', String(trace.stringSize ?? 32), '-e',
      `trace=${trace.calls}`, '-o', trace.file, '--', file, ...args]]
    : [file, args];
  const child = spawn(command, argv, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20_000);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  return {
    pid: child.pid,
    spawnedAt: performance.now(),
    spawnedAtEpochMs: performance.timeOrigin + performance.now(),
    stderr: () => stderr,
    ended,
    async stop() {
      // Under strace the program is strace's child, whose pid begins the trace's first line.
      const pid = (trace ? await tracedPid(trace.file) : null) ?? child.pid;
      const tree = ended() ? [] : await processTree(child.pid);
      const end = (signal, target) => {
        try {
          process.kill(target, signal);
        } catch {
          // already gone
        }
      };
      if (!ended()) {
        end('SIGTERM', pid);
        const timer = setTimeout(() => end('SIGKILL', pid), STOP_LIMIT_MS);
        await exited;
        clearTimeout(timer);
      }
      // The processes it started (a web view's, a helper) end on their own once it has gone.
      const started = performance.now();
      for (const p of tree) {
        while (await running(p)) {
          if (performance.now() - started > STOP_LIMIT_MS) end('SIGKILL', p);
          await sleep(20);
        }
      }
    },
  };
}

/** The pixels of one frame whose channels lie `spread` or more apart: colour, not an interface's grey. */
export function saturatedPixels(frame, spread = SATURATED_SPREAD) {
  let saturated = 0;
  for (let i = 0; i + 2 < frame.length; i += 3) {
    const r = frame[i];
    const g = frame[i + 1];
    const b = frame[i + 2];
    if (Math.max(r, g, b) - Math.min(r, g, b) >= spread) saturated++;
  }
  return saturated;
}

/** The pixels of `frame` that differ from `blank` (the empty display) by more than a small step. */
export function changedPixels(frame, blank) {
  let changed = 0;
  for (let i = 0; i + 2 < frame.length; i += 3) {
    if (Math.abs(frame[i] - blank[i]) > CHANGED_STEP || Math.abs(frame[i + 1] - blank[i + 1]) > CHANGED_STEP ||
      Math.abs(frame[i + 2] - blank[i + 2]) > CHANGED_STEP) changed++;
  }
  return changed;
}

/**
 * Films the display with ffmpeg's X11 grabber at CAPTURE_FPS as raw RGB; `onFrame` gets each
 * whole frame with the moment it arrived. Returns a stop function.
 */
export function filmDisplay(env, onFrame) {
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
 * One start, filmed: `start()` spawns the program (a `startProgram` result) once the film runs;
 * each of `marks` ([name, test(frame, blank)]) is timed at the first frame that passes it, `blank`
 * being the display's frame before the spawn; the start ends at the mark `until`, or after
 * `settleMs` more (then `settled` is the most pixels of a frame after it whose channels lie `spread`
 * apart). `onFound`
 * runs with the program while it still runs, right after `until`. The program is stopped before
 * this resolves with {marks: {name: {ms from the spawn, epochMs}}, settled, frames}.
 */
export async function watchStart(env, start, { marks, until, limitMs, settleMs = 0, spread = SATURATED_SPREAD,
  onFound = null }) {
  const found = {};
  let frames = 0;
  let blank = null;
  let app = null;
  let settled = 0;
  let untilAt = null;
  const stopFilm = filmDisplay(env, (frame, at) => {
    frames++;
    if (!blank) blank = Buffer.from(frame);
    if (!app) return;
    if (untilAt !== null) {
      settled = Math.max(settled, saturatedPixels(frame, spread));
      return;
    }
    for (const [name, test] of marks) {
      if (!found[name] && test(frame, blank)) found[name] = { ms: at - app.spawnedAt, epochMs: performance.timeOrigin + at };
    }
    if (found[until]) {
      untilAt = at;
      settled = saturatedPixels(frame, spread);
    }
  });
  try {
    // The grabber's first frame: it films before the program starts.
    const filmStart = performance.now();
    while (frames === 0 && performance.now() - filmStart < 10_000) await sleep(20);
    if (frames === 0) throw new Error('ffmpeg delivered no frame of the display');
    app = start();
    for (;;) {
      if (untilAt !== null) break;
      if (app.ended()) throw new Error(`the program ended before "${until}"\n${app.stderr().slice(-2000)}`);
      if (performance.now() - app.spawnedAt > limitMs) {
        throw new Error(`no "${until}" within ${limitMs / 1000} s\n${app.stderr().slice(-2000)}`);
      }
      await sleep(10);
    }
    if (onFound) await onFound(app);
    while (performance.now() - untilAt < settleMs) await sleep(20);
    return { marks: found, settled, frames };
  } finally {
    stopFilm();
    await app?.stop();
  }
}
