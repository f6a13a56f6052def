// The ID photo maker on a 12-megapixel portrait in Debian's Chromium against the real
// `lumora --headless`: from opening the screen to the tilt toast (first with the face models
// loading, then again with them loaded), the background step (first with the segmenter
// loading, then again), and the 51 × 51 mm save of the photo and its sheet. For scale, libvips
// does the save's pixel work (rotate, crop, resize, the PNG of the photo) in the same run. It
// prints its figures and asserts nothing about speed.
//
//   node bench/idphoto_bench.mjs
//
// The program is $LUMORA_BIN, else build/lumora. The portrait is a face of the face detector
// package's demo photo, cropped and enlarged to 3000 x 4000.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from '@playwright/test';
import { startLumora } from '../tests/e2e/support/lumora.mjs';
import { ShellPage } from '../tests/e2e/support/shell_page.mjs';
import { IdPhotoPage, makeIdPhotoFixtures } from '../tests/e2e/idphoto_page.mjs';
import { CHROMIUM_ARGS, VIEWPORT, fmt, machineLine } from './first_screen.mjs';

const run = promisify(execFile);
const LIMIT_MS = 300_000;

/** Milliseconds that `fn` takes. */
async function timed(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

console.log(machineLine());
const lumora = await startLumora({});
let browser = null;
try {
  const files = await makeIdPhotoFixtures(lumora.home);
  const big = path.join(files.dir, 'big.jpg');
  await run('vips', ['resize', files.portrait, `${big}[Q=92]`, String(3000 / 570)]);
  const { stdout: size } = await run('vipsheader', [big]);
  console.log(size.trim());

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const page = await browser.newPage({ viewport: VIEWPORT });
  const shell = new ShellPage(page, lumora);
  shell.quietLibrary();
  await shell.open();
  const ip = new IdPhotoPage(page, shell);
  await ip.recordToasts();

  const tilt = async () => {
    await ip.clearToasts();
    return timed(async () => {
      await ip.open(big);
      await ip.tiltButton.click();
      await ip.toastShown(/傾きを .*° 補正しました/, LIMIT_MS);
    });
  };
  const background = async () => {
    await ip.clearToasts();
    return timed(async () => {
      await ip.backgroundButton.click();
      await ip.toastShown(/背景を除去しました/, LIMIT_MS);
    });
  };
  const firstTilt = await tilt();
  const firstBackground = await background();
  await ip.closeButton.click();
  const againTilt = await tilt();
  const againBackground = await background();
  await ip.chooseSize(3);
  await ip.clearToasts();
  const save = await timed(async () => {
    await ip.saveButton.click();
    await ip.toastShown(/を保存しました/, LIMIT_MS);
  });

  const ref = path.join(files.dir, 'ref.png');
  const vipsSave = await timed(async () => {
    await run('vips', ['rotate', big, path.join(files.dir, 'rot.v'), '10']);
    await run('vips', ['crop', path.join(files.dir, 'rot.v'), path.join(files.dir, 'crop.v'), '400', '800', '2800', '2800']);
    await run('vips', ['resize', path.join(files.dir, 'crop.v'), ref, String(703 / 2800)]);
  });

  console.log(`open to tilt toast, models loading: ${fmt(firstTilt)} ms`);
  console.log(`open to tilt toast, models loaded:  ${fmt(againTilt)} ms`);
  console.log(`background step, segmenter loading: ${fmt(firstBackground)} ms`);
  console.log(`background step, segmenter loaded:  ${fmt(againBackground)} ms`);
  console.log(`51 x 51 mm save (photo and sheet):  ${fmt(save)} ms`);
  console.log(`libvips rotate, crop, resize, PNG:  ${fmt(vipsSave)} ms (save / libvips = ${(save / vipsSave).toFixed(1)})`);
} finally {
  if (browser) await browser.close().catch(() => {});
  await lumora.stop();
}
