// The travel replay page as a user opens it: an export folder written by the real program, its
// index.html from file:// with every request routed by the test. Only tile requests go out; the
// replay runs to its end at 100x; readouts, pop-ups, the strip, the four tabs, the calories and
// the remembered form; hostile names, times and thumbnail names stay literal.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test, expect } from './support/fixtures.mjs';
import { gpsPhoto } from './support/gps_photos.mjs';

test.describe.configure({ timeout: 90_000 });
test.use({ lumoraOptions: { env: { TZ: 'Asia/Tokyo' } }, timezoneId: 'Asia/Tokyo' });

const TILE = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);
// No "/" in a file name: the markup stays unclosed, which a browser still turns into an element.
const HOSTILE = '<img src=x onerror=alert(1)>&amp;"y';
const HOSTILE_TIME = '<b>later</b>';
const TILE_HOSTS = /^https:\/\/([abc]\.tile\.openstreetmap\.org|[abc]\.tile\.opentopomap\.org|server\.arcgisonline\.com|[abcd]\.basemaps\.cartocdn\.com)\//;

/** Routes every request of the page: the folder's own files load, tiles get a PNG, anything else is refused; all but the folder's are kept. */
async function routeEverything(page) {
  const requests = [];
  await page.context().route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:')) return route.continue();
    requests.push(url);
    // The aerial service is out of reach: the page falls back to the standard layer.
    if (TILE_HOSTS.test(url) && !url.includes('arcgisonline')) return route.fulfill({ status: 200, contentType: 'image/png', body: TILE });
    return route.abort();
  });
  return requests;
}

async function openReplay(page, folder) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    errors.push(`dialog ${d.message()}`);
    return d.dismiss();
  });
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
  await expect(page.locator('#map.leaflet-container')).toBeVisible();
  return errors;
}

test('the photo-only replay runs offline to its end, with literal names and times', async ({ app, lumora, page }) => {
  const folder = path.join(lumora.home, 'Trip');
  await mkdir(folder, { recursive: true });
  await gpsPhoto(path.join(folder, 'a#1.jpg'), '2024:05:03 10:00:00', 35.68, 139.76);
  await gpsPhoto(path.join(folder, '100%.jpg'), '2024:05:03 10:01:00', 35.681, 139.761);
  await gpsPhoto(path.join(folder, `${HOSTILE}.jpg`), '2024:05:03 10:02:00', 35.682, 139.762);
  await gpsPhoto(path.join(folder, 'odd-time.jpg'), HOSTILE_TIME, 35.69, 139.77);
  await app.open();
  const out = path.join(lumora.home, 'Export');
  expect(await app.callNative('export_photo_travel_map', { outputDir: out, folder })).toEqual({ ok: out });

  const requests = await routeEverything(page);
  const errors = await openReplay(page, out);
  await expect(page.locator('#route-mode-banner')).toHaveText('写真のGPS情報から撮影地点を結んだ推定ルートです。実際の移動経路とは異なる場合があります。');
  await expect(page.locator('#readout-distance')).toHaveText('0 m');

  // The strip: one button per photo, the entry key and the name as text; # and % thumbnails load.
  const strip = page.locator('#photo-timeline .timeline-thumb');
  await expect(strip).toHaveCount(4);
  await expect(strip.nth(0)).toHaveAttribute('title', 'odd-time.jpg');  // an unreadable time sorts first
  const hostileButton = page.locator('#photo-timeline .timeline-thumb').nth(3);
  await expect(hostileButton).toHaveAttribute('title', `${HOSTILE}.jpg`);
  await expect(hostileButton).toHaveAttribute('data-photo-key', `thumbs/${HOSTILE}.jpg`);
  await expect(page.locator('#photo-timeline img[src=x]')).toHaveCount(0);
  for (const i of [1, 2, 3]) {
    await expect.poll(() => strip.nth(i).locator('img').evaluate((img) => img.complete && img.naturalWidth > 0)).toBe(true);
  }

  // A strip click opens the pop-up with the name as text and the hostile time in the strip's order.
  await hostileButton.click();
  await expect(page.locator('.leaflet-popup-content .popup-name')).toHaveText(`${HOSTILE}.jpg`);
  await expect(page.locator('.leaflet-popup-content .popup-name img')).toHaveCount(0);
  await expect(hostileButton).toHaveClass(/active/);
  await strip.nth(0).click();
  await expect(page.locator('.leaflet-popup-content .popup-name')).toHaveText('odd-time.jpg');

  // Highlights: the first photo card shows the unreadable time as "—"; tabs switch their panels.
  await page.locator('.tab-btn[data-tab="highlights"]').click();
  await expect(page.locator('#tab-highlights')).toBeVisible();
  await expect(page.locator('#tab-stats')).toBeHidden();
  await expect(page.locator('.highlight-card[data-kind="firstPhoto"] .highlight-value')).toHaveText('—');
  await expect(page.locator('.highlight-card[data-kind="mostPhotographed"]')).toHaveCount(0);
  await page.locator('.tab-btn[data-tab="stats"]').click();
  await expect(page.locator('#stats-grid')).toContainText('写真だけ（推定ルート）');

  // Thumbnail addresses: relative ones show, anything with a drive, a root, a backslash or a scheme does not.
  const unsafe = await page.evaluate(() =>
    ['thumbs/a.jpg', 'C:\\x.jpg', '/x.jpg', 'file:///x.jpg', 'https://example.invalid/x.jpg', 'javascript:alert(1)', 'thumbs\\x.jpg', '']
      .map((src) => TravelReplay.isUnsafeImageSrc(src)));
  expect(unsafe).toEqual([false, true, true, true, true, true, true, true]);
  // Each segment percent-encoded; a byte that is no UTF-8 (U+DC80 + the byte) as that byte.
  const urls = await page.evaluate(() =>
    ['thumbs/a#1.jpg', 'thumbs/100%.jpg', 'thumbs/caf\udce9.jpg', 'thumbs/\udc8e\udc9f\udc83o.jpg', 'thumbs/x\ud800.jpg', 'thumbs/\ud83d\ude00.jpg']
      .map((thumb) => TravelReplay.thumbUrl(thumb)));
  expect(urls).toEqual(['thumbs/a%231.jpg', 'thumbs/100%25.jpg', 'thumbs/caf%E9.jpg', 'thumbs/%8E%9F%83o.jpg', 'thumbs/x%EF%BF%BD.jpg', 'thumbs/%F0%9F%98%80.jpg']);

  // An unreachable layer: back to the standard one, with the hint.
  await page.locator('#layer-select').selectOption('aerial');
  await expect(page.locator('#layer-error-hint')).toBeVisible();
  await expect(page.locator('#layer-select')).toHaveValue('standard');

  // 100x: the whole route in well under a second or two; the end stops the replay.
  await page.locator('#speed-select').selectOption('100');
  await page.locator('#btn-play').click();
  await expect.poll(() => page.evaluate(() => TravelReplay.replayState.playing)).toBe(false);
  const state = await page.evaluate(() => ({ ...TravelReplay.replayState }));
  expect(state.currentDistM).toBeCloseTo(state.maxDistM, 6);
  expect(state.maxDistM).toBeGreaterThan(1000);
  await expect(page.locator('#readout-distance')).toHaveText(`${(state.maxDistM / 1000).toFixed(2)} km`);
  await expect(page.locator('#btn-play')).not.toHaveClass(/active/);

  expect(errors).toEqual([]);
  expect(requests.length).toBeGreaterThan(0);
  expect(requests.filter((u) => !TILE_HOSTS.test(u))).toEqual([]);
});

test('the GPS-log replay: readouts, pop-ups, calories and the remembered form', async ({ app, lumora, page }) => {
  const folder = path.join(lumora.home, 'Walk');
  await mkdir(folder, { recursive: true });
  const shot = path.join(folder, 'shot.jpg');
  const odd = path.join(folder, 'odd.jpg');
  await gpsPhoto(shot, '2024:05:03 10:30:00');
  await gpsPhoto(odd, HOSTILE_TIME);
  // Two hours, a point every ten minutes 500 m further north, climbing 10 m each.
  const points = [];
  for (let i = 0; i <= 12; i++) {
    const t = new Date(Date.UTC(2024, 4, 3, 1, i * 10, 0)).toISOString().replace('.000', '');
    points.push({ lat: 35 + (i * 500) / 111194.92664455873, lon: 139, time: t, ele: 100 + i * 10 });
  }
  const segments = [{ startTime: points[0].time, endTime: points[12].time, points }];
  const photoResults = [
    { path: shot, lat: points[3].lat, lon: 139, time: points[3].time, matched: true, skipped: false },
    { path: odd, lat: points[9].lat, lon: 139.001, time: points[9].time, matched: true, skipped: false },
  ];
  await app.open();
  const out = path.join(lumora.home, 'WalkExport');
  const written = await app.callNative('export_map_data', {
    outputDir: out, photoResults, segments, privacyStartMeters: 0, privacyEndMeters: 0, maxPoints: 1000,
  });
  expect(written).toEqual({ ok: out });

  await routeEverything(page);
  const errors = await openReplay(page, out);
  await expect(page.locator('#route-mode-banner')).toBeHidden();
  await expect(page.locator('#readout-distance')).toHaveText('0 m');
  await expect(page.locator('#readout-elevation')).toHaveText('100 m');
  await expect(page.locator('#readout-time')).toHaveText('10:00:00');
  await expect(page.locator('#readout-speed')).toHaveText('3.0 km/h');
  await expect(page.locator('#readout-grade')).toHaveText('+2.0 %');
  await expect(page.locator('#readout-elapsed')).toHaveText('0:00');
  await expect(page.locator('#stats-grid')).toContainText('2時間0分');

  // ⏭ goes to the end of the route.
  await page.locator('#btn-forward').click();
  await expect(page.locator('#readout-distance')).toHaveText('6.00 km');
  await expect(page.locator('#readout-elapsed')).toHaveText('2:00:00');

  // The markers in time order: the unreadable time first, its text literal in the detail block.
  await page.locator('.photo-marker').nth(0).click();
  await expect(page.locator('.leaflet-popup-content .popup-detail')).toContainText(`time: ${HOSTILE_TIME}`);
  await expect(page.locator('.leaflet-popup-content b')).toHaveCount(0);
  await expect(page.locator('.leaflet-popup-content .popup-placement')).toHaveText('EXIF GPS位置に配置');
  // The matched photo's pop-up: the placement line and the detail block; the marker moves there.
  await page.locator('.photo-marker').nth(1).click();
  const popup = page.locator('.leaflet-popup-content');
  await expect(popup.locator('.popup-name')).toHaveText('shot.jpg');
  await expect(popup.locator('.popup-placement')).toHaveText('ルート時刻に合わせて配置 (±0s)');
  await expect(popup.locator('.popup-detail')).toContainText('routeIndex: 3');
  await expect(page.locator('#readout-distance')).toHaveText('1.50 km');

  // Calories from the two hours: the table of the report panel.
  await page.locator('.tab-btn[data-tab="calorie"]').click();
  const result = page.locator('#calorie-result');
  await expect(result).toContainText('455 kcal');
  await page.locator('.tab-btn[data-tab="equiv"]').click();
  await expect(page.locator('#activity-equiv')).toHaveText(/Walking 8\.0 km.*Running 7\.1 km.*Cycling 18\.7 km.*Cleaning 2\.0 h.*Gaming 5\.8 h/s);
  await expect(page.locator('#food-equiv li').first()).toHaveText('🍔 Hamburger 0.8');
  await page.locator('#food-region').selectOption('japan');
  await expect(page.locator('#food-equiv li').first()).toHaveText('🍙 Onigiri 2.5');
  await page.locator('.tab-btn[data-tab="calorie"]').click();
  const cases = [
    { set: { gender: 'female' }, text: '432 kcal' },
    { set: { weight: '' }, text: '432 kcal' },  // empty: 65 kg
    { set: { weight: '80' }, text: '532 kcal' },
    { set: { activity: 'car' }, text: '車移動 — カロリー非表示' },
    { set: { activity: 'hiking' }, text: '912 kcal' },
  ];
  for (const c of cases) {
    if (c.set.gender) await page.locator('#inp-gender').selectOption(c.set.gender);
    if (c.set.weight !== undefined) await page.locator('#inp-weight').fill(c.set.weight);
    if (c.set.activity) await page.locator('#inp-activity').selectOption(c.set.activity);
    await expect(result).toContainText(c.text);
  }
  await page.locator('#inp-age').fill('41');

  // Reopened, the page restores the five form values.
  await page.reload();
  await expect(page.locator('#map.leaflet-container')).toBeVisible();
  await expect(page.locator('#inp-age')).toHaveValue('41');
  await expect(page.locator('#inp-weight')).toHaveValue('80');
  await expect(page.locator('#inp-gender')).toHaveValue('female');
  await expect(page.locator('#inp-activity')).toHaveValue('hiking');
  await expect(page.locator('#food-region')).toHaveValue('japan');
  expect(errors).toEqual([]);
});

test('a forward replay pops each photo up once as it passes; ⏮ and ▶ show them again', async ({ app, lumora, page }) => {
  // Three minutes, a point a minute 300 m further north; photos placed at the second and third point.
  const points = [0, 1, 2, 3].map((i) => ({ lat: 35 + (i * 300) / 111194.92664455873, lon: 139, time: `2024-05-03T01:0${i}:00Z` }));
  const photoResults = ['a.jpg', 'b.jpg'].map((name, i) => ({
    path: path.join(lumora.home, 'gone', name), lat: points[i + 1].lat, lon: 139, time: points[i + 1].time, matched: true, skipped: false,
  }));
  await app.open();
  const out = path.join(lumora.home, 'ShortWalk');
  expect(await app.callNative('export_map_data', {
    outputDir: out, photoResults, segments: [{ startTime: points[0].time, endTime: points[3].time, points }],
    privacyStartMeters: 0, privacyEndMeters: 0, maxPoints: 1000,
  })).toEqual({ ok: out });

  // Every pop-up that opens is noted by name (its box is added once per opening).
  await page.addInitScript(() => {
    window.__popups = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) {
        if (n.classList?.contains('leaflet-popup')) window.__popups.push(n.querySelector('.popup-name')?.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await routeEverything(page);
  await openReplay(page, out);
  await page.locator('#speed-select').selectOption('100');
  const playToEnd = async () => {
    await page.locator('#btn-play').click();
    await expect.poll(() => page.evaluate(() => TravelReplay.replayState.playing)).toBe(false);
  };
  await playToEnd();
  expect(await page.evaluate(() => window.__popups)).toEqual(['a.jpg', 'b.jpg']);
  await expect(page.locator('#photo-timeline .timeline-thumb').nth(1)).toHaveClass(/active/);
  await page.locator('#btn-rewind').click();
  await expect(page.locator('#readout-distance')).toHaveText('0 m');
  await playToEnd();
  expect(await page.evaluate(() => window.__popups)).toEqual(['a.jpg', 'b.jpg', 'a.jpg', 'b.jpg']);
});
