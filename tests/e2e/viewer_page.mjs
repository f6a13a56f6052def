// The viewer as the browser tests meet it: small generated media files, opening the viewer on
// a list through the shell's navigate, and what the viewer shows and holds.
import { execFile } from 'node:child_process';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';
import { consecutiveDays, makeLibrary } from './support/library.mjs';

const run = promisify(execFile);

/**
 * `count` real JPEGs, one per day (each its own colours), newest first.
 * @param {string} home
 * @param {number} count
 * @param {{width?: number, height?: number, sub?: string}} [size]
 */
export async function makePhotos(home, count, size = {}) {
  const lib = await makeLibrary(home, consecutiveDays('2026-03-10', count, () => 1), {
    width: size.width ?? 320,
    height: size.height ?? 240,
    sub: size.sub,
  });
  return lib.paths;
}

/** A one-second clip made with ffmpeg. @param {string} home */
export async function makeClip(home) {
  const dir = path.join(home, 'Videos');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, 'clip.mp4');
  await run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', '-y', file]);
  return file;
}

/** A thumbnail reply of the native side holding the bytes of a JPEG file. */
export async function jpegReply(file, requestKey) {
  const base64 = (await readFile(file)).toString('base64');
  return { mime: 'image/jpeg', base64, pathHash: 'p', contentHash: 'c', requestKey };
}

/**
 * The delete of the viewer's "⋯" sheet, answering its question with `answer` ("confirm",
 * "cancel", or none where no question comes), then a few frames and short timers of the page's
 * fake clock (the viewer schedules the delete on the next frame).
 * @param {import('@playwright/test').Page} page
 * @param {'confirm' | 'cancel' | null} answer
 */
export async function deleteFromSheet(page, answer) {
  await page.locator('#btnMenu').click();
  await page.locator('#bottom-sheet-overlay #si-delete').click();
  await expect(page.locator('#bottom-sheet-overlay')).toHaveCount(0);
  if (answer === 'confirm') await page.locator('#btnConfirmDel').click();
  if (answer === 'cancel') await page.locator('#btnCancelDel').click();
  await page.clock.runFor(60);
}

export class ViewerPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./support/shell_page.mjs').ShellPage} shell
   */
  constructor(page, shell) {
    this.page = page;
    this.shell = shell;
    this.overlay = page.locator('#viewer-overlay');
    this.img = page.locator('#viewer-img');
    this.counter = page.locator('#viewer-counter');
    this.folderLine = page.locator('#viewer-folder-path');
    this.zoomPill = page.locator('#viewer-zoom-pill');
    this.slot = page.locator('#viewer-media-slot');
    this.toasts = page.locator('.viewer-toast');
    this.hint = page.locator('#fast-delete-hint');
  }

  /** Starts the page with the library's own scan and watcher kept out. */
  async start() {
    this.shell.quietLibrary();
    await this.shell.open();
  }

  /**
   * Opens the viewer on `images` as an opener does.
   * @param {string[]} images
   * @param {{index?: number, path?: string, browseRoot?: string, fastDeleteMode?: boolean}} [options]
   */
  async open(images, options = {}) {
    const index = options.index ?? 0;
    const screen = { type: 'viewer', images, index, path: 'path' in options ? options.path : images[index] };
    if (options.browseRoot !== undefined) screen.browseRoot = options.browseRoot;
    if (options.fastDeleteMode) screen.fastDeleteMode = true;
    await this.shell.withMain(([main, s]) => main.navigate(s), screen);
    await expect(this.overlay).toBeVisible();
  }

  /** The viewer's current position, as the folder state holds it. */
  async index() {
    return this.shell.withMain(([main]) => main.library.viewerFolderState.index);
  }

  /** The screen record of the shell. */
  async screen() {
    return this.shell.withMain(([main]) => JSON.parse(JSON.stringify(main.appState.screen)));
  }

  /** What the image element shows: the file path of its source, its stage and opacity. */
  async shown() {
    return this.page.evaluate(() => {
      const img = /** @type {HTMLImageElement | null} */ (document.getElementById('viewer-img'));
      if (!img) return null;
      const src = img.getAttribute('src') ?? '';
      let file = '';
      try {
        // The shell's file URL, or the program's scheme that hands TIFFs over as JPEG or PNG.
        file = src.includes('/asset?') || src.includes('/lumimg/?') ? (new URL(src, location.href).searchParams.get('path') ?? '') : '';
      } catch {
        file = '';
      }
      return { file, stage: img.dataset.viewerStage ?? '', opacity: img.style.opacity };
    });
  }

  /** Waits until the still image of `file` is on show at full resolution. */
  async expectFull(file) {
    await expect.poll(() => this.shown()).toEqual({ file, stage: 'full', opacity: '1' });
  }

  /**
   * Records, on the window after every handler, whether each key's default was prevented.
   * `lastKey()` then gives the newest {key, prevented}.
   */
  async recordKeys() {
    await this.page.evaluate(() => {
      window.__viewerKeys = [];
      window.addEventListener('keydown', (e) => window.__viewerKeys.push({ key: e.key, prevented: e.defaultPrevented }));
    });
  }

  async lastKey() {
    return this.page.evaluate(() => window.__viewerKeys.at(-1) ?? null);
  }

  /**
   * Presses a key as its own press: the viewer takes a second event of the same key within
   * 40 ms for the second delivery of one press, so presses are spaced beyond that.
   * @param {string} key
   */
  async press(key) {
    await this.page.waitForTimeout(50);
    await this.page.keyboard.press(key);
  }

  /** The centre of an element's box. @param {import('@playwright/test').Locator} locator */
  async centre(locator) {
    const box = await locator.boundingBox();
    if (!box) throw new Error('element has no box');
    return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
  }
}
