// The map tab's GPS-log flow with real cameras' photos whose clock is 17 hours behind, matched
// with the time offset, written and exported, at 800 x 600, 1280 x 800 and 1920 x 1080: the
// status line is in view after every step, and each photo stands where its file now says in
// export_kml's file, map_data.json, track.kml and the replay page's data; a photo with its own
// GPS from another trip stays at its own place.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { answerDialog } from './support/file_dialogs.mjs';

const run = promisify(execFile);
const CORPUS = fileURLToPath(new URL('../metadata/makernotes/', import.meta.url));
test.describe.configure({ timeout: 120_000 });
test.use({ lumoraOptions: { env: { TZ: 'Asia/Tokyo', LUMORA_MAP_TILE_ORIGIN: 'http://127.0.0.1:9' } }, timezoneId: 'Asia/Tokyo' });

/** The camera's clock is 17 hours behind the track's. */
const OFFSET = 61200;

/**
 * Two cameras' photos taken at 10:05 and 10:12 (Tokyo) by a clock 17 hours behind, and one
 * with its own GPS (England) from 167 days before; a track of 21 points 60 s apart from 10:00.
 */
async function makeTrip(home) {
  const folder = path.join(home, 'Trip');
  await mkdir(folder, { recursive: true });
  const photos = [
    { name: 'canon.jpg', from: 'Canon.jpg', time: '2024:05:02 17:05:00' },
    { name: 'nikon.jpg', from: 'Nikon.jpg', time: '2024:05:02 17:12:00' },
    { name: 'england.jpg', from: 'GPS.jpg', time: '2023:11:18 12:00:00' },
  ];
  for (const p of photos) {
    const file = path.join(folder, p.name);
    await copyFile(path.join(CORPUS, p.from), file);
    await run('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${p.time}`, file]);
  }
  const points = [];
  for (let i = 0; i <= 20; i++) {
    const t = new Date(Date.UTC(2024, 4, 3, 1, i, 0)).toISOString().replace('.000', '');
    points.push(`<trkpt lat="${(35.68 + i * 0.001).toFixed(6)}" lon="139.760000"><time>${t}</time></trkpt>`);
  }
  const gpx = path.join(home, 'track.gpx');
  await writeFile(gpx, `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>${points.join('')}</trkseg></trk></gpx>`);
  return { folder, gpx };
}

/** The position a photo file holds, read by exiftool. */
async function filePosition(file) {
  const { stdout } = await run('exiftool', ['-q', '-n', '-j', '-GPSLatitude', '-GPSLongitude', file]);
  const [tags] = JSON.parse(stdout);
  return { lat: tags.GPSLatitude, lon: tags.GPSLongitude };
}

/** Great-circle metres. */
function metres(a, b) {
  const r = Math.PI / 180;
  const h = Math.sin(((b.lat - a.lat) * r) / 2) ** 2 + Math.cos(a.lat * r) * Math.cos(b.lat * r) * Math.sin(((b.lon - a.lon) * r) / 2) ** 2;
  return 6371000 * 2 * Math.atan2(Math.sqrt(h), Math.sqrt(1 - h));
}

/** The photo placemarks of a KML text by name. */
function kmlPhotos(text) {
  const out = {};
  for (const m of text.matchAll(/<Placemark><name>([^<]*)<\/name><Point><coordinates>([^,]+),([^,]+),0<\/coordinates>/g))
    out[m[1]] = { lat: Number(m[3]), lon: Number(m[2]) };
  return out;
}

/** The map data document inside the replay page. */
function pageData(html) {
  const m = html.match(/const MAP_DATA = (.*);\n {2}TravelReplay\.init\(MAP_DATA\);/s);
  return JSON.parse(m[1]);
}

for (const viewport of [
  { width: 800, height: 600 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
]) {
  test.describe(`at ${viewport.width} x ${viewport.height}`, () => {
    test.use({ viewport });

    test('matched with the offset, written and exported: the status in view, every position the written one', async ({
      shell,
      lumora,
    }, testInfo) => {
      const { folder, gpx } = await makeTrip(lumora.home);
      shell.quietLibrary();
      shell.answer('open_in_explorer', () => ({ ok: null }));
      await shell.open();
      const page = shell.page;
      await page.locator('#bottomNav .navItem[data-tab="map"]').click();
      await expect(page.locator('#gps-map')).toBeVisible();
      const status = page.locator('#gps-status');

      /** The status line shows the text, with a height, inside the window and the panel's visible part. */
      const statusInView = async (step, text) => {
        await expect(status).toHaveText(text);
        await expect(status).toBeInViewport();
        const box = await status.boundingBox();
        const panel = await page.locator('.gps-panel').boundingBox();
        expect(box.height, step).toBeGreaterThan(10);
        expect(box.y, step).toBeGreaterThanOrEqual(panel.y);
        expect(box.y + box.height, step).toBeLessThanOrEqual(Math.min(viewport.height, panel.y + panel.height) + 1);
        await page.screenshot({ path: testInfo.outputPath(`${step}.png`) });
      };

      await page.locator('#gps-photo-btn').click();
      await answerDialog(page, folder);
      await page.locator('#gps-json-btn').click();
      await answerDialog(page, gpx, { file: true });
      await statusInView('load', '✅ GPX表示: 1セグメント / 21ポイント');

      await page.locator('details summary').click();
      await page.locator('#gps-offset').fill(String(OFFSET));
      await page.locator('#gps-load-btn').click();
      await statusInView('match', /^✅ 照合完了\n📍 付与: 2枚\n⏭️ スキップ\(既存GPS\): 1枚\n❌ 照合できず: 0枚$/);

      await page.locator('#gps-exif-btn').click();
      await statusInView('write', '✅ 2枚のEXIFに位置情報を書き込みました');
      const written = {};
      for (const name of ['canon.jpg', 'nikon.jpg', 'england.jpg']) written[name] = await filePosition(path.join(folder, name));
      // Matched at 10:05 and 10:12: the track's points 5 and 12.
      expect(metres(written['canon.jpg'], { lat: 35.685, lon: 139.76 })).toBeLessThan(0.05);
      expect(metres(written['nikon.jpg'], { lat: 35.692, lon: 139.76 })).toBeLessThan(0.05);

      const kml = path.join(lumora.home, 'walk.kml');
      await page.locator('#gps-kml-btn').click();
      await answerDialog(page, kml, { save: true });
      await statusInView('kml', `✅ KML出力完了: ${kml}`);
      const kmlFile = kmlPhotos(await readFile(kml, 'utf8'));
      expect(Object.keys(kmlFile).sort()).toEqual(['canon.jpg', 'nikon.jpg']);

      const out = path.join(lumora.home, 'WalkMap');
      await mkdir(out);
      await page.locator('#gps-export-btn').click();
      await answerDialog(page, out);
      await statusInView('export', /^✅ 保存完了!\n📁 /);

      const doc = JSON.parse(await readFile(path.join(out, 'map_data.json'), 'utf8'));
      expect(pageData(await readFile(path.join(out, 'index.html'), 'utf8'))).toEqual(doc);
      const trackKml = kmlPhotos(await readFile(path.join(out, 'track.kml'), 'utf8'));
      const exported = Object.fromEntries(doc.photos.map((p) => [p.fileName, p]));
      expect(Object.keys(exported).sort()).toEqual(['canon.jpg', 'england.jpg', 'nikon.jpg']);
      for (const [name, at] of Object.entries(written)) {
        const places = { 'map_data.json and the page': exported[name], 'track.kml': trackKml[name] };
        if (name !== 'england.jpg') places['export_kml'] = kmlFile[name];
        for (const [where, placed] of Object.entries(places)) expect(metres(placed, at), `${name} in ${where}`).toBeLessThan(0.05);
      }
      // The matched photos at their own times on the route; the other trip at its own place.
      expect(exported['canon.jpg']).toMatchObject({ placement: 'route_time', routeIndex: 5, time: '2024-05-03T10:05:00+09:00' });
      expect(exported['nikon.jpg']).toMatchObject({ placement: 'route_time', routeIndex: 12, time: '2024-05-03T10:12:00+09:00' });
      expect(exported['england.jpg'].placement).toBe('exif_gps');
    });
  });
}
