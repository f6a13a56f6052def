// The viewer's video player as the browser tests meet it: clips made with ffmpeg, the
// playback back end the page talks to, and what the player shows and holds.
//
// The back end: while NATIVE_PLAYBACK is false the test stands in for the native playback
// commands (prepare_viewer_video_playback and both revokes) and serves /lumvp/play/TOKEN
// itself, with byte ranges, from the files it published. Once the program has the commands
// and the route, set NATIVE_PLAYBACK to true: every test then runs against the program's own
// answers and its own route, unchanged.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, openSync, readFileSync, readSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);

/** The program answers the playback commands and serves /lumvp itself. */
export const NATIVE_PLAYBACK = true;

const CODECS = {
  h264: ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart'],
  vp8: ['-c:v', 'libvpx', '-b:v', '300k', '-deadline', 'realtime', '-cpu-used', '8'],
};

/**
 * A clip of `seconds` made with ffmpeg under <home>/<folder>: a moving test picture, no sound.
 * @param {string} home
 * @param {string} name  file name, e.g. "clip.mp4"
 * @param {{seconds?: number, codec?: 'h264' | 'vp8', size?: string, rate?: number, folder?: string}} [options]
 */
export async function makeVideo(home, name, options = {}) {
  const dir = path.join(home, options.folder ?? 'Videos');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  const size = options.size ?? '320x240';
  const rate = options.rate ?? 25;
  await run('ffmpeg', [
    '-v', 'error',
    '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=${rate}`,
    '-t', String(options.seconds ?? 4),
    ...CODECS[options.codec ?? 'h264'],
    '-y', file,
  ]);
  return file;
}

/** A PNG written under a video's name: a still image a photo folder may hold as "x.mp4". */
export async function makePngNamedMp4(home, name = 'still.mp4') {
  const dir = path.join(home, 'Videos');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await run('convert', ['-size', '64x48', 'xc:#3366aa', `png:${file}`]);
  return file;
}

/** Bytes that no decoder takes for a video, under a video's name. */
export async function makeBrokenMp4(home, name = 'broken.mp4') {
  const dir = path.join(home, 'Videos');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await writeFile(file, Buffer.alloc(4096, 0x5a));
  return file;
}

const VIDEO_TYPES = { mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime' };
const RANGE_CAP = 1_024_000;
const extOf = (file) => path.extname(file).slice(1).toLowerCase();

/** The path in the quoted form of the native error texts. */
const quoted = (p) => `"${p.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"`;

/** The first bytes of a still image: PNG, JPEG, GIF or BMP. @param {Buffer} head */
function isStillImage(head) {
  if (head.length < 4) return false;
  const hex = head.subarray(0, 4).toString('hex');
  return hex === '89504e47' || hex.startsWith('ffd8ff') || hex.startsWith('47494638') || hex.startsWith('424d');
}

function readHead(file) {
  const fd = openSync(file, 'r');
  try {
    const head = Buffer.alloc(16);
    const n = readSync(fd, head, 0, 16, 0);
    return head.subarray(0, n);
  } finally {
    closeSync(fd);
  }
}

/**
 * The playback commands and the /lumvp route, as the page meets them: the test's stand-in
 * while NATIVE_PLAYBACK is false, else the program's own (then this only watches).
 */
export class PlaybackBackend {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./support/shell_page.mjs').ShellPage} shell
   * @param {import('./support/lumora.mjs').RunningLumora} lumora
   */
  constructor(page, shell, lumora) {
    this.page = page;
    this.shell = shell;
    this.lumora = lumora;
    /** Published tokens of the stand-in and their files. @type {Map<string, string>} */
    this.sessions = new Map();
    /** Every request of a /lumvp URL the page made: { token, method, range }. */
    this.requests = [];
  }

  /** Installs the stand-in (nothing to install once the program plays videos itself). */
  async install() {
    this.page.on('request', (r) => {
      const token = tokenOf(r.url());
      if (token !== null) this.requests.push({ token, method: r.method(), range: r.headers().range ?? null });
    });
    if (NATIVE_PLAYBACK) return;
    this.answerPrepare();
    this.shell.answer('revoke_lumvp_playback_token', (args) => {
      this.sessions.delete(String(args?.token ?? ''));
      return { ok: null };
    });
    this.shell.answer('revoke_lumvp_playback_sessions', () => {
      this.sessions.clear();
      return { ok: null };
    });
    await this.page.route((url) => /^\/+lumvp\//.test(url.pathname), (route) => this.serve(route));
  }

  answerPrepare() {
    this.shell.answer('prepare_viewer_video_playback', (args) => this.prepare(args?.path));
  }

  /** The stand-in's answer to prepare_viewer_video_playback, with the native side's texts. */
  prepare(p) {
    const file = String(p ?? '');
    if (!(extOf(file) in VIDEO_TYPES)) return { err: 'not a video file' };
    let size;
    try {
      size = statSync(file).size;
    } catch {
      return { err: `video not found: ${quoted(file)}` };
    }
    if (size === 0) return { err: 'video file appears empty' };
    if (isStillImage(readHead(file))) return { err: `resolved video path contains still-image bytes (wrong file?): ${quoted(file)}` };
    const token = randomBytes(32).toString('hex');
    this.sessions.set(token, file);
    return {
      ok: { playbackUrl: `${this.lumora.origin}/lumvp/play/${token}`, playbackSource: 'mirror', mirrorPath: file },
    };
  }

  /**
   * Holds the preparations from now on: the page waits until `releaseAll()`, which answers
   * every held call (the stand-in's answer, or the program's) and lets later calls through.
   */
  holdPrepare() {
    const hold = this.shell.holdAnswers('prepare_viewer_video_playback', { program: NATIVE_PLAYBACK });
    return {
      pending: () => hold.pending,
      releaseAll: () => {
        if (NATIVE_PLAYBACK) {
          hold.passThrough();
          return;
        }
        hold.stop();
        for (const call of hold.pending) hold.release(call, this.prepare(/** @type {any} */ (call.args)?.path));
        this.answerPrepare();
      },
    };
  }

  /** The stand-in's route: the file of a published token, with one byte range at most. */
  async serve(route) {
    const request = route.request();
    const token = tokenOf(request.url()) ?? '';
    const text = (status, body) =>
      route.fulfill({ status, headers: { 'content-type': 'text/plain; charset=utf-8', 'access-control-allow-origin': '*' }, body });
    const file = this.sessions.get(token);
    if (!file) return text(404, 'session not found');
    const data = readFileSync(file);
    const size = data.length;
    const headers = {
      'access-control-allow-origin': '*',
      'content-type': VIDEO_TYPES[extOf(file)] ?? 'application/octet-stream',
      'accept-ranges': 'bytes',
    };
    const head = request.method() === 'HEAD';
    const range = /^bytes=(\d*)-(\d*)$/.exec(String(request.headers().range ?? '').trim());
    if (!range || (range[1] === '' && range[2] === '')) {
      return route.fulfill({ status: 200, headers: { ...headers, 'content-length': String(size) }, body: head ? '' : data });
    }
    let first;
    let last;
    if (range[1] === '') {
      first = Math.max(0, size - Number(range[2]));
      last = size - 1;
    } else {
      first = Number(range[1]);
      last = range[2] === '' ? size - 1 : Math.min(Number(range[2]), size - 1);
    }
    if (first >= size || last < first) return text(416, 'range unsatisfiable');
    last = Math.min(last, first + RANGE_CAP - 1);
    return route.fulfill({
      status: 206,
      headers: { ...headers, 'content-range': `bytes ${first}-${last}/${size}`, 'content-length': String(last - first + 1) },
      body: head ? '' : data.subarray(first, last + 1),
    });
  }

  /** The HTTP status a plain GET of the URL gets from the page now. */
  async statusOf(url) {
    return this.page.evaluate((u) => fetch(u, { headers: { range: 'bytes=0-1' } }).then((r) => r.status), url);
  }
}

/** The token of a /lumvp/play/ URL, or null for any other URL. */
export function tokenOf(url) {
  let pathname;
  try {
    pathname = new URL(url).pathname;
  } catch {
    return null;
  }
  const m = /^\/+lumvp\/play\/([^/]*)/.exec(pathname);
  return m ? m[1] : null;
}

export class VideoPlayerPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./support/shell_page.mjs').ShellPage} shell
   */
  constructor(page, shell) {
    this.page = page;
    this.shell = shell;
    this.main = page.locator('#viewer-main');
    this.bigPlay = page.locator('#viewer-video-play');
    this.video = page.locator('#viewer-video');
    this.chrome = page.locator('#viewer-video-chrome');
    this.loading = page.locator('#viewer-video-loading-overlay');
    this.playPause = page.locator('#viewer-v-play');
    this.seek = page.locator('#viewer-v-seek');
    this.timeCurrent = page.locator('#viewer-v-time-current');
    this.timeDuration = page.locator('#viewer-v-time-duration');
    this.mute = page.locator('#viewer-v-mute');
    this.volume = page.locator('#viewer-v-volume');
    this.loop = page.locator('#viewer-v-loop');
    this.speed = page.locator('#viewer-v-speed');
    this.fullscreen = page.locator('#viewer-v-fs');
    this.zoomPill = page.locator('#viewer-zoom-pill');
  }

  /**
   * Clicks a control of the bar as a user does: the pointer moves over the viewer first, which
   * brings back a bar that idle hiding took away (a hidden bar takes no clicks).
   * @param {import('@playwright/test').Locator} control
   */
  async press(control) {
    const box = await this.main.boundingBox();
    if (!box) throw new Error('the viewer has no main area');
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 3;
    await this.page.mouse.move(x, y);
    await this.page.mouse.move(x + 40, y + 40);
    await control.click();
  }

  /** The element's playback state. */
  async state() {
    return this.video.evaluate((v) => ({
      paused: v.paused,
      ended: v.ended,
      currentTime: v.currentTime,
      duration: v.duration,
      muted: v.muted,
      volume: v.volume,
      loop: v.loop,
      rate: v.playbackRate,
      src: v.getAttribute('src') ?? '',
      shown: getComputedStyle(v).display !== 'none',
    }));
  }

  /**
   * Waits until the video plays and its time moves on from `after` seconds; a short clip on
   * a busy machine may have played to its end by the time it is looked at.
   */
  async expectPlayingPast(after = 0) {
    await expect.poll(async () => {
      const s = await this.state();
      return s.shown && (!s.paused || s.ended) && s.currentTime > after;
    }).toBe(true);
  }

  async expectPaused() {
    await expect.poll(async () => (await this.state()).paused).toBe(true);
  }

  /** Drags the seek range to `permille` of the duration, as its input event reports it. */
  async seekTo(permille) {
    await this.seek.evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, permille);
  }

  /** Sets the volume range to `value` (0 to 1), as its input event reports it. */
  async setVolume(value) {
    await this.volume.evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, value);
  }

  /** The element's source token, when it has one. */
  async sourceToken() {
    return tokenOf(new URL((await this.state()).src || 'about:blank', this.page.url()).href);
  }
}

/**
 * The viewer open on `list` at `index` with the playback back end in place; `storage` is
 * written into the page's storage before its scripts run.
 * @param {{page: import('@playwright/test').Page, shell: any, lumora: any}} fixtures
 * @param {string[]} list
 * @param {number} index
 * @param {{storage?: Record<string, string>, fastDeleteMode?: boolean}} [options]
 */
export async function openPlayer({ page, shell, lumora }, list, index, options = {}) {
  await page.addInitScript((entries) => {
    for (const [k, v] of entries) window.localStorage.setItem(k, v);
  }, Object.entries(options.storage ?? {}));
  const backend = new PlaybackBackend(page, shell, lumora);
  await backend.install();
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open(list, { index, fastDeleteMode: options.fastDeleteMode });
  return { viewer, player: new VideoPlayerPage(page, shell), backend };
}
