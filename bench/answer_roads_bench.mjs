// How Debian's Chromium takes one large JSON answer by each road a page has, with and without
// DevTools attached. A small server of its own (no program of ours) answers with the text of
// `{"id":1,"ok":[...]}`, the list shaped like get_all_images's (path, name, modified, size,
// timeline_sort_ts) with N entries (default 100,000, about 14 MB). Roads:
//   - one WebSocket text frame, parsed with JSON.parse (the bridge's road);
//   - one binary frame, decoded with TextDecoder, then JSON.parse;
//   - one text message in frames of 1 MiB (continuation frames), JSON.parse;
//   - an HTTP fetch: Response.json(); Response.text() and JSON.parse; arrayBuffer() and
//     TextDecoder, then JSON.parse.
// Each road answers once uncounted, then R times (default 5) from the page's request to the
// parsed value; printed are the medians of the time to the arrival (message event or body
// read) and of the parse after it, and the processor time all of Chromium's processes spent
// per answer (from /proc).
// Two browsers in turn: one driven by Playwright, whose DevTools session follows the page's
// network (every WebSocket frame is copied to it), and one started plainly on the page, which
// posts its figures back: the second is what a user's browser does.
//
//   node bench/answer_roads_bench.mjs [--entries N] [--runs R]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from '@playwright/test';
import { CHROMIUM_ARGS, fmt, machineLine, median } from './first_screen.mjs';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const SPLIT_BYTES = 1024 * 1024;
const PLAIN_LIMIT_MS = 10 * 60_000;

function parseArgs(argv) {
  const out = { entries: 100_000, runs: 5 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--entries') out.entries = Number(argv[++i]);
    else if (argv[i] === '--runs') out.runs = Number(argv[++i]);
    else {
      console.error(`answer_roads_bench: unknown argument ${argv[i]}`);
      console.error('usage: node bench/answer_roads_bench.mjs [--entries N] [--runs R]');
      process.exit(2);
    }
  }
  if (!(out.entries > 0) || !(out.runs > 0)) {
    console.error('answer_roads_bench: --entries and --runs take a positive number');
    process.exit(2);
  }
  return out;
}

/** The answer's bytes: a list like get_all_images's, in 2,000-entry years of 40 folders. */
function answerBytes(entries) {
  const list = [];
  for (let i = 0; i < entries; i++) {
    const year = 2000 + Math.floor(i / 2000);
    const name = `IMG_${String(i).padStart(6, '0')}.jpg`;
    const folder = `${String(Math.floor(i / 50) % 40).padStart(2, '0')}-event`;
    const when = 1_600_000_000 + i * 600;
    list.push({ path: `/home/user/Pictures/${year}/${folder}/${name}`, name, modified: when, size: 0, timeline_sort_ts: when });
  }
  return Buffer.from(`{"id":1,"ok":${JSON.stringify(list)}}`);
}

/** One unmasked server frame. */
function wsFrame(payload, opcode, fin = true) {
  const first = (fin ? 0x80 : 0) | opcode;
  let head;
  if (payload.length < 126) head = Buffer.from([first, payload.length]);
  else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = first;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = first;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

/** The answer as the road `mode` sends it over the socket. */
function socketAnswer(body, mode) {
  if (mode === 'text') return wsFrame(body, 1);
  if (mode === 'binary') return wsFrame(body, 2);
  const parts = [];
  for (let at = 0; at < body.length; at += SPLIT_BYTES) {
    const end = Math.min(body.length, at + SPLIT_BYTES);
    parts.push(wsFrame(body.subarray(at, end), at === 0 ? 1 : 0, end === body.length));
  }
  return Buffer.concat(parts);
}

/** Chromium's processor time so far: every process below this one, in seconds. */
async function childrenCpuSeconds() {
  const children = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(name), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      /* gone meanwhile */
    }
  }
  let ticks = 0;
  const stack = [process.pid];
  while (stack.length) {
    for (const child of children.get(stack.pop()) ?? []) {
      ticks += child.ticks;
      stack.push(child.pid);
    }
  }
  return ticks / 100;
}

// ---------------------------------------------------------------------------------------------
// In the page: the roads, and a runner that times one of them `runs` times.

function pageRoads() {
  const roads = {};
  const decoder = new TextDecoder();
  let socket = null;
  let waiter = null;
  const connect = async () => {
    if (socket) return;
    socket = new WebSocket(location.origin.replace('http', 'ws') + '/ws');
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('message', (e) => waiter?.(e.data));
    await new Promise((resolve) => socket.addEventListener('open', resolve, { once: true }));
  };
  const overSocket = (mode, parse) => async () => {
    await connect();
    const arrived = new Promise((resolve) => {
      waiter = resolve;
    });
    socket.send(mode);
    const data = await arrived;
    const at = performance.now();
    return [at, parse(data).ok];
  };
  roads['WebSocket text frame'] = overSocket('text', (d) => JSON.parse(d));
  roads['WebSocket binary frame, TextDecoder'] = overSocket('binary', (d) => JSON.parse(decoder.decode(d)));
  roads['WebSocket text in 1 MiB frames'] = overSocket('split', (d) => JSON.parse(d));
  roads['fetch, json()'] = async () => {
    const reply = await fetch('/answer', { method: 'POST' });
    const value = await reply.json();
    return [performance.now(), value.ok];
  };
  roads['fetch, text() and JSON.parse'] = async () => {
    const text = await (await fetch('/answer', { method: 'POST' })).text();
    const at = performance.now();
    return [at, JSON.parse(text).ok];
  };
  roads['fetch, arrayBuffer() and TextDecoder'] = async () => {
    const bytes = await (await fetch('/answer', { method: 'POST' })).arrayBuffer();
    const at = performance.now();
    return [at, JSON.parse(decoder.decode(bytes)).ok];
  };
  globalThis.roadNames = Object.keys(roads);
  // One uncounted answer before a road is timed: the first one also pays for its warm-up.
  globalThis.warmRoad = async (name) => {
    await roads[name]();
  };
  globalThis.runRoad = async (name, runs, entries) => {
    const arrival = [];
    const parse = [];
    for (let i = 0; i < runs; i++) {
      const t = performance.now();
      const [at, value] = await roads[name]();
      const end = performance.now();
      if (!Array.isArray(value) || value.length !== entries) throw new Error(`${name}: a wrong answer`);
      arrival.push(at - t);
      parse.push(end - at);
      await new Promise((r) => setTimeout(r, 200));
    }
    return { arrival, parse };
  };
}

/** The plain browser's page: runs every road in turn and posts each road's figures. */
function plainPageScript(runs, entries) {
  return `(${pageRoads})();
(async () => {
  try {
    for (const name of globalThis.roadNames) {
      await globalThis.warmRoad(name);
      await fetch('/mark', { method: 'POST', body: name });
      const r = await globalThis.runRoad(name, ${runs}, ${entries});
      await fetch('/figures', { method: 'POST', body: JSON.stringify({ name, ...r }) });
    }
    await fetch('/figures', { method: 'POST', body: JSON.stringify({ done: true }) });
  } catch (e) {
    await fetch('/figures', { method: 'POST', body: JSON.stringify({ error: String(e?.stack ?? e) }) });
  }
})();`;
}

const readBody = (req) =>
  new Promise((resolve) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (d) => {
      text += d;
    });
    req.on('end', () => resolve(text));
  });

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const body = answerBytes(options.entries);
  console.log(`answer roads: ${options.entries.toLocaleString('en-US')} entries, ${body.length.toLocaleString('en-US')} ` +
    `bytes of JSON, ${options.runs} runs a road`);
  console.log(machineLine());
  let plain = null;
  const server = http.createServer(async (req, res) => {
    if (req.url === '/' || req.url === '/plain') {
      res.setHeader('content-type', 'text/html; charset=utf-8');
      const script = req.url === '/plain' ? plainPageScript(options.runs, options.entries) : '';
      res.end(`<!doctype html><meta charset="utf-8"><body><script>${script}</script></body>`);
    } else if (req.url === '/answer') {
      res.setHeader('content-type', 'application/json');
      res.setHeader('content-length', body.length);
      res.end(body);
    } else if (req.url === '/mark' && plain) {
      await readBody(req);
      plain.cpuBefore = await childrenCpuSeconds();
      res.end();
    } else if (req.url === '/figures' && plain) {
      const figures = JSON.parse(await readBody(req));
      if (figures.name) figures.cpu = (await childrenCpuSeconds()) - plain.cpuBefore;
      res.end();
      plain.onFigures(figures);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  server.on('upgrade', (req, sock) => {
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + WS_GUID).digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sock.setNoDelay(true);
    let held = Buffer.alloc(0);
    // The page sends only short masked text frames naming the road.
    sock.on('data', (chunk) => {
      held = Buffer.concat([held, chunk]);
      while (held.length >= 6 && held.length >= 6 + (held[1] & 0x7f)) {
        const length = held[1] & 0x7f;
        const mask = held.subarray(2, 6);
        const text = Buffer.from(held.subarray(6, 6 + length)).map((b, i) => b ^ mask[i % 4]).toString();
        held = held.subarray(6 + length);
        sock.write(socketAnswer(body, text));
      }
    });
    sock.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const rows = [];
  const row = (browser, name, arrival, parse, cpuSeconds) =>
    rows.push([browser, name, fmt(median(arrival)), fmt(median(parse)), fmt((cpuSeconds * 1000) / options.runs)]);

  // With DevTools: Playwright's Chromium.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.evaluate(pageRoads);
    for (const name of await page.evaluate(() => globalThis.roadNames)) {
      await page.evaluate((n) => globalThis.warmRoad(n), name);
      const before = await childrenCpuSeconds();
      const r = await page.evaluate(([n, runs, entries]) => globalThis.runRoad(n, runs, entries),
        [name, options.runs, options.entries]);
      row('DevTools attached', name, r.arrival, r.parse, (await childrenCpuSeconds()) - before);
    }
  } finally {
    await browser.close();
  }

  // Without: Chromium started on the page, which posts its figures.
  const profile = await mkdtemp(path.join(os.tmpdir(), 'answer-roads-'));
  const finished = new Promise((resolve, reject) => {
    plain = {
      cpuBefore: 0,
      onFigures(f) {
        if (f.error) reject(new Error(`the plain browser's page failed: ${f.error}`));
        else if (f.done) resolve();
        else row('no DevTools', f.name, f.arrival, f.parse, f.cpu);
      },
    };
  });
  const args = CHROMIUM_ARGS.filter((a) => a !== '--headless');
  const plainChromium = spawn('/usr/bin/chromium', ['--headless', ...args, `--user-data-dir=${profile}`, `${url}plain`], { stdio: 'ignore' });
  let timer;
  try {
    await Promise.race([finished, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the plain browser did not finish in time')), PLAIN_LIMIT_MS);
    })]);
  } finally {
    clearTimeout(timer);
    plainChromium.kill('SIGTERM');
    await new Promise((r) => setTimeout(r, 500));
    await rm(profile, { recursive: true, force: true });
    server.close();
  }

  const line = (a, b, c, d, e) => console.log(`${a.padEnd(18)}${b.padEnd(40)}${c.padStart(12)}${d.padStart(10)}${e.padStart(14)}`);
  console.log('');
  line('browser', 'road', 'arrival ms', 'parse ms', 'CPU ms/answer');
  for (const r of rows) line(...r);
}

main().catch((e) => {
  console.error(`answer_roads_bench: FAILED: ${e.message}`);
  process.exit(1);
});
