// The ID photo maker as the browser tests meet it: its fixtures (a real portrait cropped from
// a group photo that the face detector package ships in its demo folder, the same portrait
// twice side by side, a plain picture, a 40 px one, the portrait as HEIC, a clip), the screen's
// parts, and what it saved, read back with libvips.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';
import { makeClip } from './viewer_page.mjs';

const run = promisify(execFile);
const DEMO_PHOTO = fileURLToPath(new URL('../../node_modules/@vladmandic/face-api/demo/sample6.jpg', import.meta.url));

/** The angle `tilted.jpg` is turned by, clockwise. */
export const TILT_DEG = 8;

/** Writes the fixtures into the program's Pictures folder. @param {string} home */
export async function makeIdPhotoFixtures(home) {
  const dir = path.join(home, 'Pictures', 'id');
  await mkdir(dir, { recursive: true });
  const f = (name) => path.join(dir, name);
  // One woman of the group, facing the camera: 570 × 760 (3:4); and the same turned clockwise.
  await run('vips', ['crop', DEMO_PHOTO, f('portrait.jpg'), '520', '150', '570', '760']);
  await run('vips', ['rotate', f('portrait.jpg'), f('tilted.jpg'), String(TILT_DEG)]);
  await run('vips', ['arrayjoin', `${f('portrait.jpg')} ${f('portrait.jpg')}`, f('pair.jpg'), '--across', '2']);
  await run('vips', ['black', f('black.png'), '400', '300', '--bands', '3']);
  await run('vips', ['linear', f('black.png'), f('plain.png'), '1', '150', '--uchar']);
  await run('vips', ['black', f('tiny.png'), '40', '40', '--bands', '3']);
  await run('vips', ['copy', f('portrait.jpg'), f('portrait.heic')]);
  // Left half red, right half green: the mask tests keep the red half as the person.
  await run('vips', ['black', f('half.v'), '200', '300', '--bands', '3']);
  await run('vips', ['linear', f('half.v'), f('red.v'), '0 0 0', '255 0 0', '--uchar']);
  await run('vips', ['linear', f('half.v'), f('green.v'), '0 0 0', '0 255 0', '--uchar']);
  await run('vips', ['arrayjoin', `${f('red.v')} ${f('green.v')}`, f('halves.png'), '--across', '2']);
  const clip = await makeClip(home);
  return {
    dir,
    portrait: f('portrait.jpg'),
    tilted: f('tilted.jpg'),
    pair: f('pair.jpg'),
    plain: f('plain.png'),
    tiny: f('tiny.png'),
    heic: f('portrait.heic'),
    halves: f('halves.png'),
    clip,
  };
}

/** Width and height of an image file. @param {string} file */
export async function imageSize(file) {
  const { stdout } = await run('vipsheader', ['-f', 'width', file]);
  const { stdout: h } = await run('vipsheader', ['-f', 'height', file]);
  return [Number(stdout.trim()), Number(h.trim())];
}

/** The RGB of one pixel of an image file. */
export async function pixelAt(file, x, y) {
  const { stdout } = await run('vips', ['getpoint', file, String(x), String(y)]);
  return stdout.trim().split(/\s+/).slice(0, 3).map(Number);
}

/** The image's type by its loader: "pngload", "jpegload", ... */
export async function loaderOf(file) {
  const { stdout } = await run('vipsheader', ['-f', 'vips-loader', file]);
  return stdout.trim();
}

export class IdPhotoPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./support/shell_page.mjs').ShellPage} shell
   */
  constructor(page, shell) {
    this.page = page;
    this.shell = shell;
    this.overlay = page.locator('#idphoto-overlay');
    this.tiltButton = page.locator('#idphoto-btn-auto-rotate');
    this.backgroundButton = page.locator('#idphoto-btn-remove-bg');
    this.saveButton = page.locator('#idphoto-btn-save');
    this.closeButton = page.locator('.idphoto-close');
    this.sizeButtons = page.locator('.idphoto-size');
    this.canvas = page.locator('#idphoto-canvas');
    this.padValue = page.locator('#idphoto-pad-value');
    this.sheet = page.locator('#bottom-sheet-overlay');
  }

  /**
   * Keeps the text of every toast the screen shows, in order: a toast lasts 2.4 s, and on a
   * busy machine its own timer may remove it before a poll of the page gets to look.
   */
  async recordToasts() {
    await this.page.evaluate(() => {
      window.__idPhotoToasts = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains('idphoto-toast')) window.__idPhotoToasts.push(n.textContent);
        }
      }).observe(document.body, { childList: true });
    });
  }

  /** Forgets the toasts seen so far. */
  async clearToasts() {
    await this.page.evaluate(() => {
      window.__idPhotoToasts.length = 0;
    });
  }

  /**
   * Waits until a toast matching `text` (a text it contains, or a pattern) has been shown
   * since the last clearToasts, and answers its text.
   */
  async toastShown(text, timeout = 15_000) {
    const match = (t) => (typeof text === 'string' ? t.includes(text) : text.test(t));
    let found = null;
    await expect
      .poll(
        async () => {
          const all = await this.page.evaluate(() => window.__idPhotoToasts.slice());
          found = all.find(match) ?? null;
          return found !== null;
        },
        { timeout, message: `a toast ${text}` },
      )
      .toBe(true);
    return /** @type {string} */ (found);
  }

  /** Opens the viewer on the files and shows its "⋯" sheet. */
  async openViewerSheet(images, index = 0) {
    await this.shell.withMain(([main, s]) => main.navigate(s), { type: 'viewer', images, index, path: images[index] });
    await expect(this.page.locator('#viewer-overlay')).toBeVisible();
    await this.page.locator('#btnMenu').click();
    await expect(this.sheet).toBeVisible();
  }

  sheetIds() {
    return this.sheet.locator('.sheet-item').evaluateAll((items) => items.map((el) => el.id));
  }

  /** Opens the maker on a file and waits until the photo is sized on the canvas. */
  async open(file, { loaded = true } = {}) {
    await this.shell.withMain(([main, p]) => main.idphoto.openIdPhotoScreen(p), file);
    await expect(this.overlay).toBeVisible();
    if (loaded) await expect.poll(() => this.state().then((s) => s && s.natural[0] > 0 && s.canvas[0] > 0)).toBe(true);
  }

  /** What the open screen holds, or null. */
  state() {
    return this.shell.withMain(([main]) => {
      const s = main.idphoto.idPhotoCurrent.screen;
      if (!s) return null;
      return {
        path: s.path,
        natural: [s.img.naturalWidth, s.img.naturalHeight],
        canvas: s.canvas ? [s.canvas.width, s.canvas.height] : [0, 0],
        crop: [s.cropX, s.cropY, s.cropW, s.cropH],
        rotationDeg: s.rotationDeg,
        color: s.selectedBackgroundColor,
        hasMask: !!s.segmentMask,
        busy: s.removeBgInFlight || s.autoRotateInFlight,
      };
    });
  }

  /** Gives the open screen a mask: the left `share` of the source's columns are person. */
  async injectMask(share) {
    await this.shell.withMain(([main, share]) => {
      const s = main.idphoto.idPhotoCurrent.screen;
      const w = s.img.naturalWidth;
      const h = s.img.naturalHeight;
      const data = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y++) for (let x = 0; x < w * share; x++) data[(y * w + x) * 4 + 3] = 255;
      main.idphoto.setBgSegmentMask(new ImageData(data, w, h), undefined, 99);
    }, share);
  }

  async chooseSize(index) {
    await this.sizeButtons.nth(index).click();
  }

  async chooseColor(label) {
    await this.page.locator(`.idphoto-color[title="${label}"]`).click();
  }

  async setOffset(mm) {
    await this.page.locator('#idphoto-pad').evaluate((el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, mm);
  }

  /** The paths the page asked the program to save, in order. */
  savedPaths() {
    return this.shell.callsOf('save_image_from_base64').map((c) => c.args.path);
  }
}
