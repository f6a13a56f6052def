// The map tab's travel exports against the real program: the photo-only scan and folder export,
// the KML file and the GPS-log folder export, with the progress ticker, the status texts, the
// privacy count and the folder shown in the file manager afterwards.
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { gpsPhoto } from './support/gps_photos.mjs';
import { answerDialog } from './support/file_dialogs.mjs';

test.describe.configure({ timeout: 90_000 });
test.use({ lumoraOptions: { env: { TZ: 'Asia/Tokyo', LUMORA_MAP_TILE_ORIGIN: 'http://127.0.0.1:9' } }, timezoneId: 'Asia/Tokyo' });

async function openMapTab(shell) {
  shell.quietLibrary();
  shell.answer('open_in_explorer', () => ({ ok: null }));
  await shell.open();
  await shell.page.locator('#bottomNav .navItem[data-tab="map"]').click();
  await expect(shell.page.locator('#gps-map')).toBeVisible();
}

test('photo-only: scan, then the folder export with its ticker', async ({ shell, lumora }) => {
  const folder = path.join(lumora.home, 'Trip');
  await mkdir(folder, { recursive: true });
  await gpsPhoto(path.join(folder, 'a.jpg'), '2024:05:03 10:00:00', 35.68, 139.76);
  await gpsPhoto(path.join(folder, 'b.jpg'), '2024:05:03 10:05:00', 35.69, 139.77);
  await gpsPhoto(path.join(folder, 'plain.jpg'), '2024:05:03 10:07:00');
  await openMapTab(shell);
  const page = shell.page;
  const status = page.locator('#gps-status');

  await page.locator('#gps-photo-travel-scan-btn').click();
  await answerDialog(page, folder);
  await expect(status).toHaveText('✅ 写真だけモード（推定ルート）\n📷 GPS付き: 2枚 / スキャン: 3枚\n💡 撮影地点を時系列で直線結合したルートです。');
  await expect(page.locator('#gps-photo-display')).toHaveText(folder);

  const out = path.join(lumora.home, 'TripMap');
  await mkdir(out);
  const hold = shell.holdAnswers('export_photo_travel_map', { program: true });
  await page.locator('#gps-photo-travel-export-btn').click();
  await answerDialog(page, out);
  const progress = page.locator('#gps-photo-travel-progress');
  await expect(progress).toHaveText('💾 保存中...（写真解析・サムネイル生成中）\n📷 GPS付き写真を解析中...');
  await expect(page.locator('#gps-photo-travel-export-btn')).toBeDisabled();
  await expect(progress).toHaveText(/🗺 旅マップを生成中...$/);
  hold.passThrough();
  await expect(status).toHaveText(
    `✅ 写真だけ旅マップ出力完了!\n📁 ${out}\n  - index.html（Travel Replay）\n  - map_data.json\n  - thumbs/\n  - track.kml`,
  );
  await expect(progress).toHaveText('');
  await expect(page.locator('#gps-photo-travel-export-btn')).toBeEnabled();
  expect(shell.callsOf('open_in_explorer').map((c) => c.args)).toEqual([{ path: out }]);
  expect(existsSync(path.join(out, 'index.html'))).toBe(true);
});

test('GPS log: KML file and folder export, the privacy count in the status', async ({ shell, lumora }) => {
  const folder = path.join(lumora.home, 'Walk');
  await mkdir(folder, { recursive: true });
  await gpsPhoto(path.join(folder, 'a.jpg'), '2024:05:03 10:05:00');
  const points = [];
  for (let i = 0; i <= 20; i++) {
    const t = new Date(Date.UTC(2024, 4, 3, 1, i, 0)).toISOString().replace('.000', '');
    points.push(`<trkpt lat="${(35.68 + i * 0.001).toFixed(6)}" lon="139.760000"><time>${t}</time></trkpt>`);
  }
  const gpx = path.join(lumora.home, 'track.gpx');
  await writeFile(gpx, `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>${points.join('')}</trkseg></trk></gpx>`);
  await openMapTab(shell);
  const page = shell.page;
  const status = page.locator('#gps-status');

  await page.locator('#gps-kml-btn').click();
  await expect(status).toHaveText('❌ 先にGPSデータ（GPX等）を読み込んでください');
  await page.locator('#gps-photo-btn').click();
  await answerDialog(page, folder);
  await page.locator('#gps-json-btn').click();
  await answerDialog(page, gpx, { file: true });
  await page.locator('#gps-load-btn').click();
  await expect(status).toHaveText(/^✅ 照合完了\n📍 付与: 1枚/);

  const kml = path.join(lumora.home, 'walk.kml');
  await page.locator('#gps-kml-btn').click();
  await answerDialog(page, kml, { save: true });
  await expect(status).toHaveText(`✅ KML出力完了: ${kml}`);
  const text = await readFile(kml, 'utf8');
  expect(text).toContain('<name>Track 1</name>');
  expect(text).toContain('<name>a.jpg</name>');

  const out = path.join(lumora.home, 'WalkMap');
  await mkdir(out);
  await page.locator('#gps-export-btn').click();
  await answerDialog(page, out);
  await expect(status).toHaveText(
    `✅ 保存完了!\n📁 ${out}\n  - index.html（ブラウザで開けます）\n  - map_data.json\n  - thumbs/（縮小写真 長辺800px）\n  - track.kml（Google Earth用）`,
  );
  expect(JSON.parse(await readFile(path.join(out, 'map_data.json'), 'utf8')).tracks).toHaveLength(1);

  // A start radius over the whole walk (2.2 km): nothing of it leaves, and the status says so.
  await page.locator('details summary').click();
  await page.locator('#gps-priv-start').fill('5000');
  await page.locator('#gps-export-btn').click();
  await answerDialog(page, out);
  await expect(status).toHaveText(/  - track\.kml（Google Earth用）\n🔒 プライバシー範囲内のため出力しなかったセグメント: 1件$/);
  const doc = JSON.parse(await readFile(path.join(out, 'map_data.json'), 'utf8'));
  expect(doc.tracks).toEqual([]);
  expect(doc.replayPath).toEqual([]);
  expect(doc.photos).toEqual([]);  // the photo lies within the radius too
  expect(shell.callsOf('open_in_explorer').map((c) => c.args)).toEqual([{ path: out }, { path: out }]);
});
