// What the timeline-cell tests share: cells drawn into the screen as the timeline draws them,
// the bands measured in the page, cell states read back, and the thumbnail answers the tests send.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';

const run = promisify(execFile);

/**
 * Picture size of the generated libraries: the program does not make thumbnails of files
 * under 1,000 bytes, which the library's default 160×120 gradients are.
 */
export const PHOTO_SIZE = Object.freeze({ width: 320, height: 240 });

export const BLANK_GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

/**
 * Writes day sections with one cell per path into `#screen`, with the timeline's markup, and
 * binds them. Returns the page's clock reading at the binding.
 * @param {import('./support/shell_page.mjs').ShellPage} shell
 * @param {{date: string, paths: string[]}[]} days
 * @returns {Promise<number>}
 */
export async function drawCells(shell, days) {
  return shell.withMain(
    ([main, { days, gif }]) => {
      const esc = main.escapeHtml;
      const cell = (date, path, i) =>
        `<div class="img-thumb-wrap" data-path="${esc(path)}" data-group-date="${esc(date)}" data-group-idx="${i}"` +
        `${/\.(mp4|mov|webm|m4v)$/i.test(path) ? ' data-video="1"' : ''}>` +
        `<img class="lazy-thumb" data-src="${esc(path)}" src="${gif}" alt="" decoding="async"></div>`;
      const section = (d) =>
        `<section class="timeline-day-anchor" data-date="${esc(d.date)}"><div class="date-group">${esc(d.date)}</div>` +
        `<div class="img-grid" data-group-date="${esc(d.date)}">${d.paths.map((p, i) => cell(d.date, p, i)).join('')}</div></section>`;
      const screen = document.getElementById('screen');
      screen.innerHTML = `<div id="timeline-body">${days.map(section).join('')}</div>`;
      screen.scrollTop = 0;
      main.thumbs.bindTimelineCells(screen);
      return performance.now();
    },
    { days, gif: BLANK_GIF },
  );
}

/**
 * The cells' paths by band, measured here from the definition of the bands: core = the
 * screen's rectangle, near = grown 300 px up, 1,280 px down and 140 px sideways.
 * @returns {Promise<{core: string[], near: string[], all: string[]}>}
 */
export async function cellsByBand(shell) {
  return shell.page.evaluate(() => {
    const s = document.getElementById('screen').getBoundingClientRect();
    const near = { top: s.top - 300, bottom: s.bottom + 1280, left: s.left - 140, right: s.right + 140 };
    const hits = (r, b) => r.width >= 0.5 && r.height >= 0.5 && r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
    const out = { core: [], near: [], all: [] };
    for (const wrap of document.querySelectorAll('#timeline-body .img-thumb-wrap')) {
      const r = wrap.getBoundingClientRect();
      const path = wrap.querySelector('img').dataset.src;
      out.all.push(path);
      if (hits(r, s)) out.core.push(path);
      if (hits(r, near)) out.near.push(path);
    }
    return out;
  });
}

/**
 * Each path's cell as the test sees it.
 * @returns {Promise<Record<string, {state: string, src: string, loading: boolean, broken: boolean, hint: boolean}>>}
 */
export async function cellStates(shell, paths) {
  return shell.page.evaluate((paths) => {
    const out = {};
    for (const img of document.querySelectorAll('#timeline-body img.lazy-thumb')) {
      if (!paths.includes(img.dataset.src)) continue;
      const wrap = img.parentElement;
      out[img.dataset.src] = {
        state: img.dataset.thumbState ?? '',
        src: img.getAttribute('src') ?? '',
        loading: wrap.classList.contains('thumb-loading'),
        broken: wrap.classList.contains('thumb-broken'),
        hint: wrap.querySelector('.thumb-gen-hint') !== null,
      };
    }
    return out;
  }, paths);
}

/** How many of `paths` show a thumbnail of their own: state "ready" and a blob: source. */
export async function readyCount(shell, paths) {
  const states = await cellStates(shell, paths);
  return Object.values(states).filter((c) => c.state === 'ready' && c.src.startsWith('blob:')).length;
}

/** The page's cell trace record of a path. */
export async function traceOf(shell, path) {
  return shell.page.evaluate((p) => window.__thumbCellTrace.dump(p), path);
}

/** Scrolls the screen to `top` (pixels). */
export async function scrollScreenTo(shell, top) {
  await shell.page.evaluate((y) => {
    document.getElementById('screen').scrollTop = y === 'end' ? 1e9 : y;
  }, top);
}

let jpegBase64 = null;

/** A small real JPEG as a thumbnail reply for `path`. */
export async function jpegReply(path) {
  if (!jpegBase64) {
    const { stdout } = await run('convert', ['-size', '24x24', 'xc:#3a7', 'jpeg:-'], { encoding: 'buffer' });
    jpegBase64 = stdout.toString('base64');
  }
  return { ok: { mime: 'image/jpeg', base64: jpegBase64, pathHash: 'aa11', contentHash: 'bb22', requestKey: path } };
}

/** Waits until every path's call of `cmd` reached the test. */
export async function waitForCalls(shell, cmd, paths) {
  await expect
    .poll(() => {
      const seen = new Set(shell.callsOf(cmd).map((c) => c.args.path));
      return paths.filter((p) => !seen.has(p));
    })
    .toEqual([]);
}
