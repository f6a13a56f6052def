// The map tab against the real program, its tiles from a loopback server of the test: a folder
// then a GPX file shows the track at once, matching places the photos, a privacy circle keeps
// the markers, the tile choice switches the template, writing reports its count, and hostile
// file names stay text in both popups.
import { execFile } from 'node:child_process';
import http from 'node:http';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { answerDialog } from './support/file_dialogs.mjs';

const run = promisify(execFile);
test.describe.configure({ timeout: 90_000 });

// A 1 x 1 PNG for every tile request; the paths asked are kept.
const TILE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);
const tileRequests = [];
const tiles = http.createServer((req, res) => {
  tileRequests.push(req.url);
  res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' });
  res.end(TILE);
});
await new Promise((resolve) => tiles.listen(0, '127.0.0.1', resolve));
const tileOrigin = `http://127.0.0.1:${tiles.address().port}`;
test.afterAll(() => tiles.close());

test.use({
  lumoraOptions: { env: { TZ: 'Asia/Tokyo', LUMORA_MAP_TILE_ORIGIN: tileOrigin } },
  timezoneId: 'Asia/Tokyo',
});

// No "/" in a file name: the markup stays unclosed, which a browser still turns into an element.
const HOSTILE = '<img src=x onerror=alert(1)>&amp;"y';

/** Photos with capture times (Tokyo), and a track whose points are 60 s apart from 01:00Z. */
async function makeTrip(home) {
  const folder = path.join(home, 'Trip');
  await mkdir(folder, { recursive: true });
  const photos = [
    { name: 'a.jpg', time: '2024:05:03 10:05:00' },
    { name: `${HOSTILE}.jpg`, time: '2024:05:03 10:10:00' },
    { name: 'late.jpg', time: '2024:05:04 10:10:00' },
  ];
  for (const p of photos) {
    const file = path.join(folder, p.name);
    await run('convert', ['-size', '64x48', 'xc:#3a7', file]);
    await run('exiv2', ['-q', '-M', `set Exif.Photo.DateTimeOriginal Ascii ${p.time}`, file]);
  }
  const points = [];
  for (let i = 0; i <= 20; i++) {
    const t = new Date(Date.UTC(2024, 4, 3, 1, i, 0)).toISOString().replace('.000', '');
    points.push(`<trkpt lat="${(35.68 + i * 0.001).toFixed(6)}" lon="${(139.76 + i * 0.001).toFixed(6)}"><time>${t}</time></trkpt>`);
  }
  const gpx = path.join(home, 'track.gpx');
  await writeFile(gpx, `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>${points.join('')}</trkseg></trk></gpx>`);
  return { folder, gpx };
}

test('folder, GPX, matching, privacy, tiles, writing and hostile names', async ({ shell, lumora }) => {
  const { folder, gpx } = await makeTrip(lumora.home);
  shell.quietLibrary();
  await shell.open();
  const page = shell.page;
  await page.locator('#bottomNav .navItem[data-tab="map"]').click();
  const status = page.locator('#gps-status');

  // The map is made at once, its tiles from the loopback server with the OpenStreetMap template.
  await expect(page.locator('#gps-map.leaflet-container')).toBeVisible();
  await expect.poll(() => tileRequests.some((u) => /^\/\d+\/\d+\/\d+\.png$/.test(u))).toBe(true);
  await expect(page.locator('#gps-map img.leaflet-tile-loaded').first()).toBeVisible();
  await expect(page.locator('#gps-tile-notice')).toBeHidden();
  for (const id of ['gps-photo-travel-scan-btn', 'gps-photo-travel-export-btn', 'gps-kml-btn', 'gps-export-btn'])
    await expect(page.locator(`#${id}`)).toBeVisible();
  for (const id of ['gps-offset', 'gps-tolerance', 'gps-priv-start', 'gps-priv-end', 'gps-max-points'])
    await expect(page.locator(`#${id}`)).toHaveCount(1);

  await page.locator('#gps-photo-btn').click();
  await answerDialog(page, folder);
  await expect(page.locator('#gps-photo-display')).toHaveText(`${folder}\n3枚（フォルダ直下）`);

  // A GPX file after the folder: shown at once, without the no-photos line.
  await page.locator('#gps-json-btn').click();
  await answerDialog(page, gpx, { file: true });
  await expect(page.locator('#gps-json-display')).toHaveText('track.gpx');
  await expect(status).toHaveText('✅ GPX表示: 1セグメント / 21ポイント');
  const lines = page.locator('#gps-map path.leaflet-interactive[stroke="#4FC3F7"]');
  await expect(lines).toHaveCount(1);

  await page.locator('#gps-load-btn').click();
  await expect(status).toHaveText(
    '✅ 照合完了\n📍 付与: 2枚\n⏭️ スキップ(既存GPS): 0枚\n❌ 照合できず: 1枚\n\n💡 照合できない場合: DateTimeOriginal が無い・タイムゾーンずれ・許容誤差（分）不足の可能性があります。',
  );
  const markers = page.locator('#gps-map .gps-photo-marker');
  await expect(markers).toHaveCount(2);
  await expect(lines).toHaveCount(1);

  // A start privacy distance redraws the line with its circle; the markers stay.
  await page.locator('details summary').click();
  await page.locator('#gps-priv-start').fill('300');
  const circles = page.locator('#gps-map path.leaflet-interactive[stroke-dasharray="5,5"]');
  await expect(circles).toHaveCount(1);
  await expect(lines).toHaveCount(1);
  await expect(markers).toHaveCount(2);

  // The tile choice replaces the layer with the chosen template on the same origin.
  await page.locator('#gps-tile').selectOption('gsi_std');
  await expect.poll(() => tileRequests.some((u) => u.startsWith('/xyz/std/'))).toBe(true);
  await expect(page.locator('#gps-map img.leaflet-tile').first()).toHaveAttribute('src', new RegExp(`^${tileOrigin}/xyz/std/`));

  // Popups: the thumbnail one, then the failure one, both with the name as text. The photos
  // come in byte order of their names, so the hostile one is first.
  shell.answer('get_thumbnail_binary', (args) => ({ ok: { mime: 'image/png', base64: TILE.toString('base64'), size: args.size } }));
  const hostileMarker = markers.nth(0);
  await hostileMarker.click();
  const popupName = page.locator('.leaflet-popup-content .gps-popup-name');
  await expect(popupName).toHaveText(`${HOSTILE}.jpg`);
  await expect(page.locator('.leaflet-popup-content img')).toHaveCount(1);
  await expect(page.locator('.leaflet-popup-content .gps-popup-name img')).toHaveCount(0);
  shell.answer('get_thumbnail_binary', () => ({ err: 'no thumbnail' }));
  await page.locator('.leaflet-popup-close-button').click();
  await hostileMarker.click();
  await expect(page.locator('.leaflet-popup-content b.gps-popup-name')).toHaveText(`${HOSTILE}.jpg`);
  await expect(page.locator('.leaflet-popup-content')).toContainText(/35\.\d{8}, 139\.\d{8}/);

  await page.locator('#gps-exif-btn').click();
  await expect(status).toHaveText('✅ 2枚のEXIFに位置情報を書き込みました');
  const { stdout } = await run('exiv2', ['-q', '-PEkv', '-g', 'GPSLatitudeRef', path.join(folder, 'a.jpg')]);
  expect(stdout.trim().split(/ +/)).toEqual(['Exif.GPSInfo.GPSLatitudeRef', 'N']);
});

test('a location history draws nothing until matching; matching without photos asks for them', async ({ shell, lumora }) => {
  const file = path.join(lumora.home, 'history.json');
  await writeFile(file, JSON.stringify({ semanticSegments: [] }));
  shell.quietLibrary();
  await shell.open();
  const page = shell.page;
  await page.locator('#bottomNav .navItem[data-tab="map"]').click();
  await expect(page.locator('#gps-map.leaflet-container')).toBeVisible();
  await page.locator('#gps-load-btn').click();
  await expect(page.locator('#gps-status')).toHaveText('❌ タイムラインJSONまたはGPXファイルを選択してください');
  await page.locator('#gps-json-btn').click();
  await answerDialog(page, file, { file: true });
  await expect(page.locator('#gps-json-display')).toHaveText('history.json');
  expect(shell.callsOf('load_timeline_json')).toEqual([]);
  await page.locator('#gps-load-btn').click();
  await expect(page.locator('#gps-status')).toHaveText('❌ 写真フォルダを選ぶか、GPXだけ表示する場合はGPXを読み込んでください');
  await page.locator('#gps-exif-btn').click();
  await expect(page.locator('#gps-status')).toHaveText('❌ 先に照合を実行してください');
});

test.describe('capture times the page reads itself', () => {
  // Berlin tells a local reading from one at +09:00; Tokyo would not.
  test.use({ timezoneId: 'Europe/Berlin' });

  test('a time without a zone is local time; a zone or "Z" is kept', async ({ shell }) => {
    await shell.open();
    const read = await shell.withMain(([main]) =>
      ['2024:05:01 10:00:00', '2024-05-01 10:00:00', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00+09:00', 'no time', ''].map(
        (text) => main.map.timeMillis(text),
      ),
    );
    expect(read).toEqual([
      Date.UTC(2024, 4, 1, 8, 0, 0),
      Date.UTC(2024, 4, 1, 8, 0, 0),
      Date.UTC(2024, 4, 1, 10, 0, 0),
      Date.UTC(2024, 4, 1, 1, 0, 0),
      0,
      0,
    ]);
  });
});

test.describe('at 1280 x 800', () => {
  test.use({ viewport: { width: 1280, height: 800 } });

  test('writing names each photo it could not write and why, in a status line that stays in view', async ({ shell, lumora }) => {
    const { folder, gpx } = await makeTrip(lumora.home);
    const png = path.join(folder, 'scan.png');
    await run('convert', ['-size', '64x48', 'xc:#37a', png]);
    await run('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2024:05:03 10:07:00', png]);
    shell.quietLibrary();
    await shell.open();
    const page = shell.page;
    await page.locator('#bottomNav .navItem[data-tab="map"]').click();
    const status = page.locator('#gps-status');
    await page.locator('#gps-photo-btn').click();
    await answerDialog(page, folder);
    await page.locator('#gps-json-btn').click();
    await answerDialog(page, gpx, { file: true });
    await expect(status).toHaveText('✅ GPX表示: 1セグメント / 21ポイント');
    await page.locator('#gps-load-btn').click();
    await expect(status).toContainText('📍 付与: 3枚');

    // a.jpg goes away after matching; the PNG cannot take GPS; the hostile name is written.
    await rm(path.join(folder, 'a.jpg'));
    await page.locator('details summary').click();
    await page.locator('#gps-exif-btn').click();
    await expect(status).toHaveText(
      [
        '⚠️ 1枚のEXIFに位置情報を書き込みました',
        '❌ 書き込めなかった写真: 2枚',
        '  - a.jpg: EXIFを読み書きできませんでした（ファイルがない・読めない・EXIFがない）',
        '  - scan.png: GPS 書き込みは JPEG のみ: png',
      ].join('\n'),
    );
    // The line is inside the window and inside the panel's visible part.
    const box = await status.boundingBox();
    const panel = await page.locator('.gps-panel').boundingBox();
    expect(box.height).toBeGreaterThan(0);
    expect(box.y).toBeGreaterThanOrEqual(panel.y);
    expect(box.y + box.height).toBeLessThanOrEqual(Math.min(800, panel.y + panel.height) + 1);
  });
});

test.describe('without tiles', () => {
  // Nothing listens on the discard port: every tile fails.
  test.use({ lumoraOptions: { env: { TZ: 'Asia/Tokyo', LUMORA_MAP_TILE_ORIGIN: 'http://127.0.0.1:9' } } });

  test('the map says why it is grey, and a track is still drawn over it', async ({ shell, lumora }) => {
    const { gpx } = await makeTrip(lumora.home);
    shell.quietLibrary();
    await shell.open();
    const page = shell.page;
    await page.locator('#bottomNav .navItem[data-tab="map"]').click();
    const notice = page.locator('#gps-tile-notice');
    await expect(notice).toBeVisible();
    await expect(notice).toHaveText(/^🌐 地図タイルを読み込めません/);
    await page.locator('#gps-json-btn').click();
    await answerDialog(page, gpx, { file: true });
    await expect(page.locator('#gps-map path.leaflet-interactive[stroke="#4FC3F7"]')).toHaveCount(1);
    await expect(notice).toBeVisible();
  });
});
