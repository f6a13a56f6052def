// Generated photo libraries for the browser tests and the benchmarks: small real JPEGs under
// the program's Pictures folder, dated by their modification time.
//
// ImageMagick draws one picture per day (each day its own colours); every photo of that day is
// a copy of it, so a library of thousands of files takes a second to make. The default size gives
// files of about 1.8 KB: the thumbnail pipeline takes anything under 1,000 bytes for a broken file.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, utimes } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/**
 * @typedef {object} LibraryDay
 * @property {string} date    "YYYY-MM-DD", a calendar day in UTC (start the program with TZ=UTC)
 * @property {number} count   photos on that day
 * @property {string} [ext]   file extension, "jpg" by default
 */

/**
 * @typedef {object} GeneratedLibrary
 * @property {string} root                  the folder holding the photos
 * @property {{date: string, paths: string[]}[]} days  the days as given, each day's paths newest first
 * @property {string[]} paths               every photo, newest first (the timeline's order)
 */

/** The environment a program must see for the days of a generated library to be its days. */
export const LIBRARY_ENV = Object.freeze({ TZ: 'UTC' });

/** Two colours of day `i`, far enough apart that neighbouring days look different. */
function dayColours(i) {
  const hue = (i * 47) % 360;
  return [`hsl(${hue},60%,30%)`, `hsl(${(hue + 40) % 360},70%,70%)`];
}

/**
 * Writes the photos of `days` into `<home>/Pictures/<sub>`. Photo j of a day is taken at
 * noon minus j minutes, so photo 0 is the newest of its day.
 * @param {string} home  the program's HOME
 * @param {LibraryDay[]} days
 * @param {{sub?: string, width?: number, height?: number}} [options]
 * @returns {Promise<GeneratedLibrary>}
 */
export async function makeLibrary(home, days, options = {}) {
  const root = path.join(home, 'Pictures', options.sub ?? 'library');
  const width = options.width ?? 320;
  const height = options.height ?? 240;
  await mkdir(root, { recursive: true });
  const seeds = path.join(root, '.seeds');
  await mkdir(seeds, { recursive: true });

  const result = { root, days: [], paths: [] };
  for (const [i, day] of days.entries()) {
    const ext = day.ext ?? 'jpg';
    const seed = path.join(seeds, `day${i}.${ext}`);
    const [from, to] = dayColours(i);
    await run('convert', ['-size', `${width}x${height}`, `gradient:${from}-${to}`, '-quality', '80', seed]);
    const noon = Date.parse(`${day.date}T12:00:00Z`);
    if (!Number.isFinite(noon)) throw new Error(`not a date: ${day.date}`);
    const paths = [];
    for (let j = 0; j < day.count; j++) {
      const file = path.join(root, `${day.date}_${String(j).padStart(4, '0')}.${ext}`);
      await copyFile(seed, file);
      const when = new Date(noon - j * 60_000);
      await utimes(file, when, when);
      paths.push(file);
    }
    result.days.push({ date: day.date, paths });
  }
  // The seeds are media files too; they must not show up in the library.
  await run('rm', ['-rf', seeds]);
  result.paths = [...result.days]
    .sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0))
    .flatMap((d) => d.paths);
  return result;
}

/**
 * `count` consecutive days ending on `lastDate`, newest first, with `perDay(i)` photos on
 * day i (i = 0 for the newest).
 * @param {string} lastDate  "YYYY-MM-DD"
 * @param {number} count
 * @param {(i: number) => number} perDay
 * @returns {LibraryDay[]}
 */
export function consecutiveDays(lastDate, count, perDay) {
  const last = Date.parse(`${lastDate}T00:00:00Z`);
  return Array.from({ length: count }, (_, i) => ({
    date: new Date(last - i * 86_400_000).toISOString().slice(0, 10),
    count: perDay(i),
  }));
}
