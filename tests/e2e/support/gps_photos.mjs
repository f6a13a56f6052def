// Small JPEGs for the GPS tests, made with ImageMagick and tagged with exiv2.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** A 64 x 48 JPEG with a DateTimeOriginal and, when given, a position (degrees as one rational). */
export async function gpsPhoto(file, time, lat, lon) {
  await run('convert', ['-size', '64x48', 'xc:#3a7', file]);
  const set = [`set Exif.Photo.DateTimeOriginal Ascii ${time}`];
  if (lat !== undefined) {
    set.push('set Exif.GPSInfo.GPSLatitudeRef N', `set Exif.GPSInfo.GPSLatitude Rational ${Math.round(lat * 1e6)}/1000000 0/1 0/1`);
    set.push('set Exif.GPSInfo.GPSLongitudeRef E', `set Exif.GPSInfo.GPSLongitude Rational ${Math.round(lon * 1e6)}/1000000 0/1 0/1`);
  }
  await run('exiv2', ['-q', ...set.flatMap((s) => ['-M', s]), file]);
}
