// Browser mode's start: from the spawn of `lumora --headless --port 0` (private home, no display)
// to its address line on standard output, and the shared libraries the process has mapped at
// that moment (from /proc/PID/maps), GTK and WebKitGTK among them or not.
//
//   node bench/headless_start_bench.mjs [--runs N] [BIN ...]
//
// Each program given (default: $LUMORA_BIN, else build/lumora) is started N times (default 20),
// the programs taking turns, so a before and an after build share the machine's load alike. A
// first start of each program is not counted (it reads the files into the page cache). Prints
// the median, the fastest and the slowest start of each, and its libraries. Asserts nothing.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fmt, machineLine, median } from './first_screen.mjs';

const ADDRESS_LINE = /^Lumora: http:\/\/127\.0\.0\.1:\d+\/\?key=\S+\s*$/m;
const START_LIMIT_MS = 20_000;
const TOOLKIT = /\/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk)[^/]*\.so/;

function parseArgs(argv) {
  const out = { runs: 20, bins: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--runs' && Number(argv[i + 1]) > 0) out.runs = Number(argv[++i]);
    else if (!argv[i].startsWith('--')) out.bins.push(path.resolve(argv[i]));
    else {
      console.error('usage: node bench/headless_start_bench.mjs [--runs N] [BIN ...]');
      process.exit(2);
    }
  }
  if (!out.bins.length) {
    out.bins.push(path.resolve(process.env.LUMORA_BIN || new URL('../build/lumora', import.meta.url).pathname));
  }
  return out;
}

/** The mapped shared libraries of `pid`, each once. */
async function mappedLibraries(pid) {
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  const libraries = new Set();
  for (const line of maps.split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(path.basename(file))) libraries.add(file);
  }
  return [...libraries];
}

/** One start: milliseconds to the address line and the libraries mapped then. */
async function startOnce(bin) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'lumora-start-'));
  const dirs = {
    HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'config'), XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'), XDG_RUNTIME_DIR: path.join(root, 'runtime'), TMPDIR: path.join(root, 'tmp'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });
  const env = { ...process.env, ...dirs };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = process.hrtime.bigint();
  const child = spawn(bin, ['--headless', '--port', '0'], { cwd: dirs.HOME, env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const ms = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`${bin} printed no address within ${START_LIMIT_MS} ms`)), START_LIMIT_MS);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        text += chunk;
        if (ADDRESS_LINE.test(text)) {
          clearTimeout(timer);
          resolve(Number(process.hrtime.bigint() - started) / 1e6);
        }
      });
      child.once('exit', (code, signal) => reject(new Error(`${bin} ended before its address (code ${code}, signal ${signal})`)));
    });
    return { ms, libraries: await mappedLibraries(child.pid) };
  } finally {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    await rm(root, { recursive: true, force: true });
  }
}

async function main() {
  const { runs, bins } = parseArgs(process.argv.slice(2));
  console.log(`headless start benchmark: ${runs} starts of each program, taking turns`);
  console.log(machineLine());
  const results = bins.map((bin) => ({ bin, ms: [], libraries: [] }));
  for (const r of results) await startOnce(r.bin);
  for (let i = 0; i < runs; i++) {
    for (const r of results) {
      const one = await startOnce(r.bin);
      r.ms.push(one.ms);
      r.libraries = one.libraries;
    }
  }
  for (const r of results) {
    const toolkit = r.libraries.filter((file) => TOOLKIT.test(file));
    console.log(`\n${r.bin}`);
    console.log(`  start to address line, ms: median ${fmt(median(r.ms), 1)}, fastest ${fmt(Math.min(...r.ms), 1)}, ` +
      `slowest ${fmt(Math.max(...r.ms), 1)}`);
    console.log(`  shared libraries mapped: ${r.libraries.length}; GTK or WebKitGTK among them: ` +
      `${toolkit.length ? toolkit.map((file) => path.basename(file)).join(', ') : 'none'}`);
  }
}

main().catch((e) => {
  console.error(`headless_start_bench: FAILED: ${e.message}`);
  process.exit(1);
});
