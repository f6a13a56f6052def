// What the Chromium benches of the timeline share: the browser's switches and viewport, the
// first-screen monitor installed in the page, the measure of one first screen, the cache fill
// through the page's own bridge, and small helpers for limits, counting and printing.
import os from 'node:os';
import path from 'node:path';
import { readdir } from 'node:fs/promises';
import { consecutiveDays } from '../tests/e2e/support/library.mjs';

export const FIRST_SCREEN_LIMIT_MS = 120_000;
export const BACKFILL_LIMIT_MS = 15 * 60_000;
export const THUMB_SIZE = 180;
export const VIEWPORT = { width: 1280, height: 800 };
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // A hidden or unfocused headless page must keep drawing frames at full rate.
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows'];

/** `photos` spread over `days` as evenly as whole numbers allow, newer days taking the rest. */
export function libraryDays(photos, days) {
  const base = Math.floor(photos / days);
  const extra = photos % days;
  return consecutiveDays('2026-11-30', days, (i) => base + (i < extra ? 1 : 0));
}

/** Rejects with `message` when `promise` has not settled within `ms`. */
export function withinLimit(promise, ms, message) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** The `.jpg` files under `dir` (the thumbnail cache's files), 0 when it does not exist. */
export async function countFiles(dir) {
  let n = 0;
  let entries = [];
  try {
    entries = await readdir(dir, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const e of entries) {
    if (e.isDirectory()) n += await countFiles(path.join(dir, e.name));
    else if (e.isFile() && e.name.endsWith('.jpg')) n += 1;
  }
  return n;
}

/** The middle value of `values` (the upper one of an even count); NaN for none. */
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
}

/**
 * One line on the machine: CPU model, logical cores (and how many this process may use, when
 * its affinity allows fewer), the load average now and the date.
 */
export function machineLine() {
  const cpus = os.cpus();
  const usable = os.availableParallelism();
  const cores = usable < cpus.length ? `${cpus.length} logical cores (${usable} usable by this run)` : `${cpus.length} logical cores`;
  const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  return `machine: ${cpus[0]?.model ?? 'unknown CPU'}, ${cores}; load average ${load} at the start; ${new Date().toISOString()}`;
}

export function fmt(n, digits = 0) {
  return Number.isFinite(n) ? n.toFixed(digits) : String(n);
}

// ---------------------------------------------------------------------------------------------
// In the page

/**
 * Installed before the page's own scripts: one animation-frame loop that records the first
 * moment every cell overlapping #screen shows its thumbnail (object URL set, state "ready",
 * the picture decoded). Its result is read back as window.__lxBench.
 */
export function firstScreenMonitor() {
  const observed = new WeakSet();
  /** @type {Map<Element, DOMRectReadOnly>} */
  const onScreen = new Map();
  const observer = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (e.isIntersecting) onScreen.set(e.target, e.boundingClientRect);
      else onScreen.delete(e.target);
    }
  });
  const state = {
    readyAt: null, cells: 0, firstCellAt: null, firstShownAt: null, appAt: null, frames: 0, lastVisible: 0,
    lastPending: 0, pendingSample: [],
  };
  window.__lxBench = state;
  const shown = (img) =>
    img.dataset.thumbState === 'ready' && img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
  const tick = () => {
    state.frames += 1;
    if (state.appAt === null && document.documentElement.dataset.app) state.appAt = performance.now();
    const screen = document.getElementById('screen');
    const body = document.getElementById('timeline-body');
    if (screen && body) {
      const view = screen.getBoundingClientRect();
      let visible = 0;
      let pending = 0;
      // A few of the cells still waiting, for the message of a first screen that never ends.
      const sample = [];
      // The cells on screen, as an intersection observer over every cell reports them (one
      // frame late at most). Every cell skips its rendering while off screen (content-visibility),
      // and asking a skipped cell for its box renders it: walking all cells with their boxes would
      // render the whole timeline on every frame and weigh on the very screen being timed.
      for (const wrap of body.querySelectorAll('.img-thumb-wrap')) {
        if (observed.has(wrap)) continue;
        observed.add(wrap);
        observer.observe(wrap);
      }
      const wraps = [];
      for (const [wrap, w] of onScreen) {
        if (!wrap.isConnected) {
          onScreen.delete(wrap);
          continue;
        }
        if (w.bottom <= view.top || w.top >= view.bottom || w.right <= view.left || w.left >= view.right) continue;
        wraps.push(wrap);
      }
      for (const wrap of wraps) {
        const img = wrap.querySelector('img.lazy-thumb');
        if (!img) continue;
        const r = img.getBoundingClientRect();
        if (r.bottom <= view.top || r.top >= view.bottom || r.right <= view.left || r.left >= view.right) continue;
        if (r.width === 0 || r.height === 0) continue;
        visible += 1;
        if (shown(img)) continue;
        pending += 1;
        if (sample.length < 3) {
          const src = img.src.startsWith('blob:') ? `blob, complete ${img.complete}, width ${img.naturalWidth}` : img.src.slice(0, 40);
          sample.push(`${img.dataset.path ?? img.dataset.src ?? '?'} (state ${img.dataset.thumbState ?? 'none'}, src ${src})`);
        }
      }
      state.lastVisible = visible;
      state.lastPending = pending;
      state.pendingSample = sample;
      if (visible > 0 && state.firstCellAt === null) state.firstCellAt = performance.now();
      if (visible > pending && state.firstShownAt === null) state.firstShownAt = performance.now();
      if (visible > 0 && pending === 0) {
        state.readyAt = performance.now();
        state.cells = visible;
        return;
      }
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

/**
 * Installed before the page's own scripts: notes every frame on the page's sockets, by a
 * listener that runs before the bridge's own: when it opened, each call sent (its id and
 * command), each frame received (the id of the call it answers or the event it carries, and
 * its size). Read back as window.__lxFrames.
 */
export function socketFrameMonitor() {
  const Native = globalThis.WebSocket;
  const frames = [];
  globalThis.__lxFrames = frames;
  globalThis.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      frames.push({ at: performance.now(), dir: 'new' });
      this.addEventListener('open', () => frames.push({ at: performance.now(), dir: 'open' }));
      this.addEventListener('message', (e) => {
        const at = performance.now();
        const text = typeof e.data === 'string' ? e.data.slice(0, 96) : '';
        const id = /"id":(\d+)/.exec(text);
        const event = /"event":"([^"]+)"/.exec(text);
        frames.push({ at, dir: 'in', id: id && !event ? Number(id[1]) : null, event: event ? event[1] : null,
          size: typeof e.data === 'string' ? e.data.length : e.data.byteLength });
      });
    }

    send(data) {
      const text = typeof data === 'string' ? data.slice(0, 200) : '';
      const id = /"id":(\d+)/.exec(text);
      const cmd = /"cmd":"([^"]+)"/.exec(text);
      frames.push({ at: performance.now(), dir: 'out', id: id ? Number(id[1]) : null, cmd: cmd ? cmd[1] : null,
        size: typeof data === 'string' ? data.length : data.byteLength });
      return super.send(data);
    }
  };
}

/** The commands a first screen's breakdown follows, in the order it prints them. */
const BREAKDOWN_CMDS = ['lumora_debug_flags', 'get_date_groups', 'get_all_images', 'scan_all_images',
  'request_thumbnails_urgent', 'get_thumbnail_binary_disk_cache_only', 'get_thumbnail_binary'];
const BREAKDOWN_EVENTS = ['scan_complete', 'timeline_hydrated'];

/**
 * The road of the first screen just measured in `page`, from its navigation (the page's clock):
 * the document's own moments, the socket's opening, each followed command's first call and
 * answers (count, sizes, the last answer), the events, and the monitor's moments. Lines of text.
 */
export async function firstScreenBreakdown(page) {
  return breakdownLines(await page.evaluate(breakdownFacts));
}

/** In the page: what a breakdown is made of (the navigation's moments, the socket's frames, the monitor's state). */
export function breakdownFacts() {
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    nav: nav && { response: nav.responseEnd, domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd },
    frames: globalThis.__lxFrames ?? [],
    bench: globalThis.__lxBench ?? null,
  };
}

/** The breakdown's lines from the facts `breakdownFacts` read in the page. */
export function breakdownLines(got) {
  const at = (x) => (x == null ? '-' : fmt(x));
  const moments = [];
  if (got.nav) moments.push(`document ${at(got.nav.response)}`, `DOMContentLoaded ${at(got.nav.domContentLoaded)}`);
  const opened = got.frames.find((f) => f.dir === 'open');
  if (opened) moments.push(`socket open ${at(opened.at)}`);
  if (got.bench) {
    moments.push(`first render done ${at(got.bench.appAt)}`, `first cell ${at(got.bench.firstCellAt)}`,
      `first thumbnail shown ${at(got.bench.firstShownAt)}`, `every visible cell ${at(got.bench.readyAt)}`);
  }
  const lines = [`moments, ms from navigation: ${moments.join('; ')}`];
  const cmdOf = new Map();
  for (const f of got.frames) if (f.dir === 'out' && f.id !== null) cmdOf.set(f.id, { cmd: f.cmd, at: f.at });
  for (const cmd of BREAKDOWN_CMDS) {
    const sent = got.frames.filter((f) => f.dir === 'out' && f.cmd === cmd);
    if (!sent.length) continue;
    const answers = got.frames.filter((f) => f.dir === 'in' && f.id !== null && cmdOf.get(f.id)?.cmd === cmd);
    const waits = answers.map((f) => f.at - cmdOf.get(f.id).at);
    const bytes = answers.reduce((sum, f) => sum + f.size, 0);
    const first = answers[0];
    lines.push(`${cmd}: ${sent.length} sent (first at ${at(sent[0].at)}), ${answers.length} answered` +
      (first ? ` (first at ${at(first.at)}, ${first.size.toLocaleString('en-US')} chars; last at ${at(answers.at(-1).at)}; ` +
        `wait median ${at(median(waits))}, max ${at(Math.max(...waits))} ms; ${(bytes / 1024).toFixed(0)} KiB in all)` : ''));
  }
  const events = [];
  for (const name of BREAKDOWN_EVENTS) {
    const seen = got.frames.filter((f) => f.dir === 'in' && f.event === name);
    if (seen.length) events.push(`${name} at ${seen.map((f) => at(f.at)).join(', ')}`);
  }
  if (events.length) lines.push(`events: ${events.join('; ')}`);
  return lines;
}

// ---------------------------------------------------------------------------------------------
// In Node

/**
 * Loads (or reloads, with `how` "reload") the page and waits for its first screen of
 * thumbnails; the times are the page's, from its navigation.
 */
export async function firstScreen(page, how) {
  const t0 = Date.now();
  if (how === 'reload') await page.reload({ waitUntil: 'commit' });
  else await page.goto(how, { waitUntil: 'commit' });
  const deadline = t0 + FIRST_SCREEN_LIMIT_MS;
  for (;;) {
    let s = null;
    try {
      s = await page.evaluate(() => window.__lxBench ?? null);
    } catch {
      /* the page is between documents */
    }
    if (s && s.readyAt !== null) {
      return { ms: s.readyAt, cells: s.cells, firstCellMs: s.firstCellAt, firstShownMs: s.firstShownAt };
    }
    if (Date.now() > deadline) {
      const why = !s
        ? 'the page never ran its first frame'
        : s.firstCellAt === null
          ? 'no timeline cells (#timeline-body img.lazy-thumb inside #screen) appeared'
          : `${s.lastPending} of ${s.lastVisible} visible cells still had no thumbnail: ${s.pendingSample.join('; ')}`;
      throw new Error(`first screen not ready within ${FIRST_SCREEN_LIMIT_MS / 1000} s: ${why}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Asks the program for a full backfill through the page's own bridge and waits for "complete". */
export async function fillCache(page, cacheDir, photos) {
  const started = Date.now();
  const outcome = page.evaluate(
    async ([size, limitMs]) => {
      const main = await import(document.querySelector('script[type=module]').src);
      return await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no "complete" backfill progress')), limitMs);
        main
          .listen('thumb_backfill_progress', (event) => {
            const p = event?.payload ?? event;
            if (p && p.phase === 'complete') {
              clearTimeout(timer);
              resolve(p);
            }
          })
          .then(() => main.invoke('resume_timeline_backfill', { size, caller: 'bench' }))
          .catch(reject);
      });
    },
    [THUMB_SIZE, BACKFILL_LIMIT_MS],
  );
  const progress = await withinLimit(outcome, BACKFILL_LIMIT_MS + 5_000, 'the backfill did not complete in time');
  const files = await countFiles(cacheDir);
  return { seconds: (Date.now() - started) / 1000, progress, files, photos };
}
