// Damaged and unusual media files for the browser tests, made from generated ones: a JPEG cut
// short, bytes that are no picture under a .jpg name, an MP4 cut short, and an HEVC clip.
import { execFile } from 'node:child_process';
import { mkdir, readFile, truncate, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** Gives the file the modification time `when` (a "YYYY-MM-DD" noon in UTC by default). */
async function dated(file, when) {
  const at = new Date(when ?? Date.parse('2026-04-02T12:00:00Z'));
  await utimes(file, at, at);
  return file;
}

/**
 * A JPEG cut short after its frame header: the Huffman tables and the whole scan are missing
 * (a 3 KB comment keeps the rest past the size under which a file counts as too small).
 * Neither libvips nor ffmpeg reads a picture from it.
 * @param {string} dir
 * @param {string} name
 * @param {{when?: number}} [options]
 */
export async function makeTruncatedJpeg(dir, name, options = {}) {
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await run('convert', ['-size', '320x240', 'gradient:navy-orange', '-set', 'comment', 'c'.repeat(3000), '-quality', '90', file]);
  const bytes = await readFile(file);
  // The first Huffman table (FF C4) follows the frame header.
  const tables = bytes.indexOf(Buffer.from([0xff, 0xc4]));
  if (tables < 1000) throw new Error(`unexpected JPEG layout: Huffman table at ${tables}`);
  await truncate(file, tables);
  return dated(file, options.when);
}

/** 4 KiB of text under a .jpg name. @param {string} dir @param {string} name @param {{when?: number}} [options] */
export async function makeTextNamedJpeg(dir, name, options = {}) {
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await writeFile(file, 'this is not a picture\n'.repeat(190));
  return dated(file, options.when);
}

/**
 * A clip made with ffmpeg, 320 x 240 with a sine tone: H.264 by default, HEVC (tagged hvc1, as
 * phones write it) with `hevc`. Its index (moov) comes first, so that a reader finds it at once.
 * @param {string} dir
 * @param {string} name
 * @param {{hevc?: boolean, seconds?: number, when?: number, faststart?: boolean}} [options]
 */
export async function makeClip(dir, name, options = {}) {
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  const video = options.hevc
    ? ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-tag:v', 'hvc1']
    : ['-c:v', 'libx264', '-preset', 'ultrafast'];
  await run('ffmpeg', [
    '-v', 'error',
    '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=44100',
    '-t', String(options.seconds ?? 3),
    ...video, '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '64k',
    ...(options.faststart === false ? [] : ['-movflags', '+faststart']),
    '-y', file,
  ]);
  return dated(file, options.when);
}

/**
 * An H.264 clip written with its index at the end, then cut to half: the index is gone, so
 * neither ffmpeg nor a browser can read a frame of it.
 * @param {string} dir
 * @param {string} name
 * @param {{when?: number}} [options]
 */
export async function makeTruncatedMp4(dir, name, options = {}) {
  const file = await makeClip(dir, name, { faststart: false, seconds: 4 });
  const bytes = (await readFile(file)).length;
  await truncate(file, Math.floor(bytes / 2));
  return dated(file, options.when);
}
