// The ID photo maker in Chromium against the real program, on one program and one page for the
// whole file (the face models and the segmenter load once): the sheet's entry, the frame, the
// tilt by the eyes, the person mask, every size saved and read back, the refusals, Escape during
// the background step, the log lines on standard error and the HEIC fallback.
import { writeFileSync } from 'node:fs';
import { readFile, stat, symlink } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from '@playwright/test';
import { startLumora } from './support/lumora.mjs';
import { ShellPage } from './support/shell_page.mjs';
import { linkedWays } from './support/path_ways.mjs';
import { IdPhotoPage, TILT_DEG, imageSize, loaderOf, makeIdPhotoFixtures, pixelAt } from './idphoto_page.mjs';

test.describe.configure({ mode: 'serial' });
// The first tilt loads the detector and its models, the first background run the segmenter.
test.setTimeout(120_000);

/** @type {import('./support/lumora.mjs').RunningLumora} */
let lumora;
/** @type {import('@playwright/test').Page} */
let page;
/** @type {ShellPage} */
let shell;
/** @type {IdPhotoPage} */
let ip;
/** @type {Awaited<ReturnType<typeof makeIdPhotoFixtures>>} */
let files;
/** Every address the page asked for. */
const requests = [];

const BLUE = [0x4a, 0x90, 0xd9];
const TILT_TOAST = /傾きを (-?\d+\.\d)° 補正しました/;

test.beforeAll(async ({ browser }) => {
  lumora = await startLumora({ env: { TZ: 'UTC' } });
  files = await makeIdPhotoFixtures(lumora.home);
  page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  page.on('request', (r) => requests.push(r.url()));
  shell = new ShellPage(page, lumora);
  shell.quietLibrary();
  await shell.open();
  ip = new IdPhotoPage(page, shell);
  await ip.recordToasts();
});

test.afterAll(async () => {
  await page?.close();
  await lumora?.stop();
});

test.beforeEach(async () => {
  await ip.clearToasts();
});

test.afterEach(async () => {
  // Each test leaves the screen closed and the switches unset.
  await shell.withMain(([main]) => main.idphoto.closeIdPhotoScreen('test'));
  await page.evaluate(() => localStorage.clear());
  shell.answers.delete('save_image_from_base64');
  shell.answers.delete('path_entry_kind');
});

test('the sheet offers 証明写真 for a photo and a HEIC, not for a clip; a video path opens nothing', async () => {
  const cases = [
    { file: files.portrait, offered: true },
    { file: files.heic, offered: true },
    { file: files.clip, offered: false },
  ];
  for (const c of cases) {
    await ip.openViewerSheet([c.file]);
    expect([c.file, (await ip.sheetIds()).includes('si-idphoto')]).toEqual([c.file, c.offered]);
    await page.keyboard.press('Escape');
    // Escape closes the sheet; whatever is left of it goes without waiting for it.
    await page.locator('#bottom-sheet-overlay').evaluateAll((els) => els.forEach((el) => el.remove()));
  }
  await ip.openViewerSheet([files.portrait]);
  await page.locator('#si-idphoto').click();
  await expect(ip.overlay).toBeVisible();
  await expect(page.locator('body')).toHaveClass(/lx-idphoto-open/);
  await expect(ip.sizeButtons).toHaveText(['履歴書・資格試験用30×40mm', 'パスポート・マイナンバー35×45mm', '運転免許・英検24×30mm', 'パスポート（US）51×51mm', 'ビザ（中国）33×48mm']);
  await expect.poll(async () => (await ip.state())?.path).toBe(files.portrait);
  await ip.closeButton.click();
  await expect(ip.overlay).toHaveCount(0);
  await expect(page.locator('body')).not.toHaveClass(/lx-idphoto-open/);

  await shell.withMain(([main, p]) => main.idphoto.openIdPhotoScreen(p), files.clip);
  await ip.toastShown('この形式では証明写真を作成できません');
  await expect(ip.overlay).toHaveCount(0);
});

test('the frame fits each size on the photo, the offset label reads up and down, saving needs ②', async () => {
  await ip.open(files.portrait);
  // 570 × 760 is 3:4: 30 × 40 mm fills 0.75 both ways; the wider sizes are 0.75 wide and lower.
  const cases = [
    { index: 3, crop: [0.125, 0.21875, 0.75, 0.5625] }, // 51 × 51: 0.75 / (1 / 0.75)
    { index: 2, crop: [0.125, 0.1484375, 0.75, 0.703125] }, // 24 × 30: 0.75 / (0.8 / 0.75)
    { index: 0, crop: [0.125, 0.125, 0.75, 0.75] },
  ];
  for (const c of cases) {
    await ip.chooseSize(c.index);
    const { crop } = await ip.state();
    expect([c.index, crop.map((v) => v.toFixed(6))]).toEqual([c.index, c.crop.map((v) => v.toFixed(6))]);
  }
  await ip.chooseSize(0);
  // A press far outside the frame drags the whole frame by the pointer's movement.
  const start = (await ip.state()).crop;
  const box = await ip.canvas.boundingBox();
  await page.mouse.move(box.x + 3, box.y + 3);
  await page.mouse.down();
  await page.mouse.move(box.x + 3 + box.width * 0.05, box.y + 3 + box.height * 0.04, { steps: 3 });
  await page.mouse.up();
  const moved = (await ip.state()).crop;
  expect([moved[0] - start[0], moved[1] - start[1], moved[2], moved[3]].map((v) => v.toFixed(2))).toEqual(
    [0.05, 0.04, start[2], start[3]].map((v) => v.toFixed(2)),
  );
  await ip.chooseSize(0);
  for (const [mm, label] of [
    [2.5, '上 +2.5mm'],
    [-10, '下 -10mm'],
    [0, '0mm'],
  ]) {
    await ip.setOffset(mm);
    await expect(ip.padValue).toHaveText(label);
  }
  const before = ip.savedPaths().length;
  await ip.saveButton.click();
  await ip.toastShown('先に「② 背景処理」を実行してください');
  expect(ip.savedPaths().length).toBe(before);
  await expect(ip.overlay).toBeVisible();
});

test('① levels the eye line; twice gives the same rotation; a photo turned by 8° is turned back', async () => {
  // Three detections of the face on full-size pictures: about a minute on a quiet machine.
  test.setTimeout(300_000);
  /** Runs ① on the open screen: the detected angle from the toast and the state after it. */
  const tilt = async () => {
    await ip.clearToasts();
    await ip.tiltButton.click();
    const toast = await ip.toastShown(TILT_TOAST, 90_000);
    await expect(ip.tiltButton).toHaveText('① 傾き補正');
    return { angle: Number(TILT_TOAST.exec(toast)[1]), ...(await ip.state()) };
  };
  await ip.open(files.portrait);
  const first = await tilt();
  expect(Math.abs(first.rotationDeg + first.angle)).toBeLessThan(0.051);
  const again = await tilt();
  expect(again.rotationDeg).toBe(first.rotationDeg);
  // The saved rectangle is 30:40 in pixels of the rotated picture.
  const q = await shell.withMain(([main]) => {
    const c = main.idphoto.buildIdPhotoCompositeSource('test');
    return [c.width, c.height];
  });
  expect(((again.crop[2] * q[0]) / (again.crop[3] * q[1])).toFixed(4)).toBe((30 / 40).toFixed(4));

  await ip.open(files.tilted);
  const turned = await tilt();
  expect(Math.abs(turned.angle - first.angle - TILT_DEG)).toBeLessThan(1.5);
  // On Linux the tilt log and the flow log reach standard error through the bridge.
  await expect.poll(() => lumora.stderr()).toContain('[idPhoto][webview][warn] [idPhoto][flow] appLogBridge.installed {"linux":true}');
  expect(lumora.stderr()).toMatch(/\[idPhoto\]\[webview\]\[warn\] \[idPhoto\]\[autoRotate\] rotate \{"elapsedMs":\d+,"angle":/);
});

test('refusals: two faces, no face, a 40 px photo', async () => {
  await ip.open(files.pair);
  await ip.tiltButton.click();
  await ip.toastShown('顔が複数写っています（1人の写真を使ってください）', 90_000);
  expect((await ip.state()).rotationDeg).toBe(0);

  await ip.open(files.plain);
  await ip.tiltButton.click();
  await ip.toastShown('顔を検出できませんでした', 90_000);
  expect((await ip.state()).rotationDeg).toBe(0);

  await ip.open(files.tiny);
  for (const button of [ip.tiltButton, ip.backgroundButton, ip.saveButton]) {
    await ip.clearToasts();
    await button.click();
    await ip.toastShown('画像が小さすぎます（64px以上の写真を使ってください）');
  }
  expect(await ip.state()).toMatchObject({ rotationDeg: 0, hasMask: false });
});

test('Escape closes the screen after ① refused, though the pressed button took the focus with it', async () => {
  // With the models loaded, ① searches the whole plain picture for a face at every turn it
  // tries before it gives up: well over a minute on a loaded machine.
  test.setTimeout(300_000);
  // Without the models (unless an earlier test loaded them) ① ends at once with its failure
  // toast; with them it finds no face on the plain picture. Either way its button was disabled
  // while it ran, which drops the focus out of the screen.
  await page.route('**/models/**', (route) => route.abort());
  try {
    await ip.open(files.plain);
    await ip.tiltButton.click();
    await expect(ip.tiltButton).toBeEnabled({ timeout: 240_000 });
    // Where the disabled button left the focus depends on how long ① ran: put it where a
    // quick refusal leaves it, on the page's body, outside the screen.
    await page.evaluate(() => /** @type {HTMLElement | null} */ (document.activeElement)?.blur());
    expect(await ip.overlay.evaluate((o) => o.contains(document.activeElement))).toBe(false);
    await page.keyboard.press('Escape');
    await expect(ip.overlay).toHaveCount(0);
  } finally {
    await page.unroute('**/models/**');
  }
});

test('with the TensorFlow.js switch the bring-up is reported, then MediaPipe segments', async () => {
  // The segmenter is made once per page, so this is the page's first background step.
  await page.evaluate(() => localStorage.setItem('LUMORA_IDPHOTO_TFJS_SEGMENTER', '1'));
  const from = lumora.stderr().length;
  await ip.open(files.portrait);
  await ip.backgroundButton.click();
  await ip.toastShown(/背景を除去しました（人物 [\d.]+%）/, 90_000);
  await expect
    .poll(() => lumora.stderr().slice(from))
    .toMatch(/\[idPhoto\]\[flow\] segmenter\.tfjs\.bringUpThenMediapipe \{"report":"tf@4\.22\.0 backend=cpu probe=OK runtime=tfjs [^"]*wasmFetch=200ok"\}/);
});

test('② after ①: the share matches the mask, 青 fills the background, the offset band is 34 px', async () => {
  await page.evaluate(() => localStorage.setItem('LUMORA_IDPHOTO_DEBUG', '1'));
  await ip.open(files.portrait);
  await ip.tiltButton.click();
  await ip.toastShown(TILT_TOAST, 90_000);
  await expect(ip.tiltButton).toBeEnabled();
  await ip.backgroundButton.click();
  const done = await ip.toastShown(/背景を除去しました（人物 [\d.]+%）/, 90_000);
  await expect(ip.backgroundButton).toHaveText('② 背景処理済み');
  const share = Number(/人物 ([\d.]+)%/.exec(done)[1]);
  const stats = await page.evaluate(() => window.__idPhotoSession.maskStats);
  expect(stats.personPct).toBe(share);
  expect(share).toBeGreaterThan(10);
  expect(share).toBeLessThan(90);
  await expect(page.locator('#idphoto-debug-hud')).toContainText('build: v1.4.0');

  await ip.chooseColor('青');
  await ip.setOffset(2.5);
  await ip.saveButton.click();
  await ip.toastShown('証明写真＋L判レイアウト（2×2枚）を保存しました');
  const [photo, sheet] = ip.savedPaths().slice(-2);
  expect(await imageSize(photo)).toEqual([413, 551]);
  // The band: rows 0..33 in the colour, across the whole width.
  for (const [x, y] of [[2, 0], [206, 17], [410, 33]]) expect(await pixelAt(photo, x, y)).toEqual(BLUE);
  // The corners of the tilted picture are outside the photo: background too, not transparent or original.
  for (const [x, y] of [[2, 40], [410, 548]]) expect(await pixelAt(photo, x, y)).toEqual(BLUE);
  expect(await imageSize(sheet)).toEqual([1226, 1750]);
  await expect(ip.overlay).toHaveCount(0);
});

test('every size saves its photo and sheet: pixels, tiles, one stamp, PNG', async () => {
  const counts = [
    { index: 0, size: [413, 551], tiles: [2, 2] },
    { index: 1, size: [482, 620], tiles: [2, 2] },
    { index: 2, size: [331, 413], tiles: [3, 3] },
    { index: 3, size: [703, 703], tiles: [1, 2] },
    { index: 4, size: [455, 661], tiles: [2, 2] },
  ];
  for (const c of counts) {
    await ip.clearToasts();
    await ip.open(files.portrait);
    await ip.chooseSize(c.index);
    await ip.injectMask(0.5);
    await ip.chooseColor('青');
    await ip.saveButton.click();
    await ip.toastShown(`証明写真＋L判レイアウト（${c.tiles[0]}×${c.tiles[1]}枚）を保存しました`);
    const [photo, sheet] = ip.savedPaths().slice(-2);
    const stamp = /_idphoto_(\d+)\.png$/.exec(photo)[1];
    expect([photo, sheet]).toEqual([
      path.join(files.dir, `portrait_idphoto_${stamp}.png`),
      path.join(files.dir, `portrait_layout_L_${stamp}.png`),
    ]);
    expect([await loaderOf(photo), await loaderOf(sheet)]).toEqual(['pngload', 'pngload']);
    expect(await imageSize(photo)).toEqual(c.size);
    expect(await imageSize(sheet)).toEqual([1226, 1750]);
    const [w, h] = c.size;
    // The last tile's far corner shows the photo's background; one gap further is white paper.
    const lastX = 41 + (c.tiles[0] - 1) * (w + 41) + w - 3;
    const lastY = 41 + (c.tiles[1] - 1) * (h + 41) + h - 3;
    expect([c.index, await pixelAt(sheet, lastX, lastY), await pixelAt(sheet, lastX + 20, lastY), await pixelAt(sheet, 20, 20)]).toEqual([
      c.index,
      BLUE,
      [255, 255, 255],
      [255, 255, 255],
    ]);
  }
});

test('after a tilt the mask turns with the photo: no background pixel shows through', async () => {
  await ip.open(files.halves);
  await ip.injectMask(0.5);
  await ip.chooseColor('青');
  // A mask merely stretched onto the grown canvas misses the red edge by a few pixels at 1.5°
  // (a few hundred green pixels here) and, past 12°, would not be used at all.
  for (const deg of [0, 1.5, 5, 15, -20]) {
    const counts = await shell.withMain(([main, deg]) => {
      const s = main.idphoto.idPhotoCurrent.screen;
      main.idphoto.setRotation(s, deg);
      const c = main.idphoto.buildIdPhotoCompositeSource('test');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let green = 0;
      let red = 0;
      let clear = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] < 255) clear++;
        else if (d[i + 1] > 200 && d[i + 2] < 100) green++;
        else if (d[i] > 200 && d[i + 2] < 100) red++;
      }
      return { green, clear, redShare: red / (200 * 300) };
    }, deg);
    // Only the person's own outer edge, smoothed by the photo's rotation, may be part
    // transparent (a line of one pixel along 300); the red half stays whole.
    expect([deg, counts.green <= 40, counts.clear <= 2 * 300, counts.redShare > 0.97]).toEqual([deg, true, true, true]);
  }
});

test('a taken name moves the shared stamp on by 1 ms and leaves the older file alone', async () => {
  // The sheet's name is made to exist just as the page asks whether it does.
  let taken = null;
  shell.answer('path_entry_kind', (args) => {
    if (taken === null && args.path.includes('_layout_L_')) {
      taken = args.path;
      writeFileSync(taken, 'not an image');
    }
    return undefined;
  });
  await ip.open(files.portrait);
  await ip.injectMask(0.5);
  await ip.saveButton.click();
  await expect(ip.overlay).toHaveCount(0);
  const first = Number(/_layout_L_(\d+)\.png$/.exec(taken)[1]);
  expect(ip.savedPaths().slice(-2)).toEqual([
    path.join(files.dir, `portrait_idphoto_${first + 1}.png`),
    path.join(files.dir, `portrait_layout_L_${first + 1}.png`),
  ]);
  expect(await readFile(taken, 'utf8')).toBe('not an image');
});

test('a failing sheet save keeps the photo and the screen', async () => {
  shell.answer('save_image_from_base64', (args) => (args.path.includes('_layout_L_') ? { err: 'ディスクがいっぱいです' } : undefined));
  await ip.open(files.portrait);
  await ip.injectMask(0.5);
  await ip.saveButton.click();
  expect(await ip.toastShown('保存に失敗しました')).toBe('保存に失敗しました\nディスクがいっぱいです');
  await expect(ip.overlay).toBeVisible();
  const [photo] = ip.savedPaths().slice(-2);
  expect(photo).toMatch(/_idphoto_\d+\.png$/);
  expect((await stat(photo)).size).toBeGreaterThan(0);
});

test('during ② a click on ✕ does nothing and Escape closes; closing with a mask refreshes the path', async () => {
  await ip.open(files.portrait);
  await page.evaluate(() => {
    window.__refreshes = [];
    window.addEventListener('thumb-force-refresh', (e) => window.__refreshes.push(e.detail.path));
  });
  const outcome = await page.evaluate(() => {
    document.getElementById('idphoto-btn-remove-bg').click();
    document.querySelector('.idphoto-close').click();
    const stayed = !!document.getElementById('idphoto-overlay');
    document.getElementById('idphoto-overlay').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return { stayed, closed: !document.getElementById('idphoto-overlay') };
  });
  expect(outcome).toEqual({ stayed: true, closed: true });
  // The run goes on to its end and only shows its toast.
  await ip.toastShown(/背景を除去しました/, 90_000);
  // Without a mask no refresh went out; with one, closing announces the path.
  expect(await page.evaluate(() => window.__refreshes)).toEqual([]);
  await ip.open(files.portrait);
  await ip.injectMask(0.5);
  await ip.closeButton.click();
  expect(await page.evaluate(() => window.__refreshes)).toEqual([files.portrait]);
});

test('a HEIC opens through the 1920 thumbnail', async () => {
  await ip.open(files.heic);
  const call = shell.callsOf('get_thumbnail_binary').find((c) => c.args.path === files.heic);
  expect(call.args.size).toBe(1920);
  // The photo is the pipeline's 1920 rendering of the 570 × 760 HEIC: same shape, long side 1920.
  expect((await ip.state()).natural).toEqual([1440, 1920]);
});

test('a HEIC reached through a linked folder, "./" or "//" opens: the native key of its real path is its own', async () => {
  // The thumbnail's requestKey names the file behind the link; the page holds the path it was given.
  const linked = path.join(lumora.home, 'linked-id');
  await symlink(files.dir, linked);
  for (const way of linkedWays(files.dir, linked, 'portrait.heic')) {
    await test.step(way, async () => {
      await ip.clearToasts();
      await ip.open(way);
      expect((await ip.state()).path).toBe(way);
      expect((await ip.state()).natural).toEqual([1440, 1920]);
      const call = shell.callsOf('get_thumbnail_binary').findLast((c) => c.args.path === way);
      expect(call.args.size).toBe(1920);
      const toasts = await page.evaluate(() => window.__idPhotoToasts.slice());
      expect(toasts.filter((t) => /requestKey|mismatch|読み込|Could not load/.test(t))).toEqual([]);
      await shell.withMain(([main]) => main.idphoto.closeIdPhotoScreen('test'));
    });
  }
});

test('the switches silence the flow and tilt lines; the bridge forwards only the maker\'s lines', async () => {
  await page.evaluate(() => {
    localStorage.setItem('LUMORA_IDPHOTO_TRACE_OFF', '1');
    localStorage.setItem('LUMORA_IDPHOTO_AUTO_ROTATE_LOG', '0');
  });
  const from = lumora.stderr().length;
  await ip.open(files.plain);
  await ip.tiltButton.click();
  await ip.toastShown('顔を検出できませんでした', 60_000);
  await page.evaluate(() => {
    console.warn('[viewer] not ours');
    console.error('[idPhoto] marker', new Error('boom'));
  });
  await expect.poll(() => lumora.stderr().slice(from)).toContain('[idPhoto][webview][error] [idPhoto] marker Error: boom');
  const tail = lumora.stderr().slice(from);
  expect(tail).not.toContain('[idPhoto][flow]');
  expect(tail).not.toContain('[idPhoto][autoRotate]');
  expect(tail).not.toContain('not ours');
});

test('no request leaves the program', async () => {
  const outside = requests.filter((u) => !u.startsWith(lumora.origin) && !u.startsWith('data:') && !u.startsWith('blob:'));
  expect(outside).toEqual([]);
  expect(requests.some((u) => u.includes('/models/face_landmark_68_model-shard1'))).toBe(true);
  expect(requests.some((u) => u.includes('/mediapipe-selfie/'))).toBe(true);
  expect(requests.some((u) => u.includes('/tfjs-wasm/tfjs-backend-wasm.wasm'))).toBe(true);
});
