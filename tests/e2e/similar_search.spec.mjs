// The similar-search overlay on pictures drawn in the test: the header's toasts, groups found
// and none found, trashing the recommended image and all but it, the large preview and Escape,
// the slider's one restart, the subfolder alert, an older run's answer and stray events left
// unheard, a first overlay that cancels what an earlier page left running, and the scope of each tab.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, utimes } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect } from './support/fixtures.mjs';
import { openAlbumsTab } from './support/screens.mjs';
import { answerDialogs } from './support/dialogs.mjs';

const run = promisify(execFile);
test.describe.configure({ timeout: 90_000 });

/**
 * Draws photos under <home>/Pictures/<folder>: `kind` "fall" is a gradient light on the left and
 * dark on the right, "rise" the mirror of it (far from each other in both hashes). Copies of one
 * kind have equal bytes and different times, so they are similar but not exact.
 * @param {string} home
 * @param {{folder: string, name: string, kind: 'fall' | 'rise'}[]} photos
 */
async function drawPhotos(home, photos) {
  const paths = [];
  for (const [i, photo] of photos.entries()) {
    const dir = path.join(home, 'Pictures', photo.folder);
    await mkdir(dir, { recursive: true });
    const file = path.join(dir, photo.name);
    const gradient = photo.kind === 'fall' ? 'gradient:white-black' : 'gradient:black-white';
    await run('convert', ['-size', '240x320', gradient, '-rotate', '-90', '-quality', '80', file]);
    const when = new Date(Date.UTC(2026, 5, 1, 12, 0, 0) - i * 60_000);
    await utimes(file, when, when);
    paths.push(file);
  }
  return paths;
}

/** The page with its library scanned, on the timeline. */
async function openWith(shell, count) {
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), {
      timeout: 30_000,
    })
    .toEqual([true, count]);
}

/** The overlay as the user sees it. */
class SimilarOverlay {
  constructor(page) {
    this.page = page;
    this.root = page.locator('#similar-overlay');
    this.title = page.locator('#similar-title');
    this.progress = page.locator('#similar-progress');
    this.cards = page.locator('#similar-results .similar-group');
  }
  async open() {
    await this.page.locator('#btnHeaderSimilar').click();
    await expect(this.root).toBeVisible();
  }
  /** Waits until the run in progress has answered. */
  async finished() {
    await expect(this.page.locator('#similar-progress-pct')).toHaveText('100%');
  }
  card(i) {
    const card = this.cards.nth(i);
    return {
      card,
      tiles: card.locator('.similar-tile'),
      best: card.locator('.similar-tile.is-best'),
      summary: card.locator('.similar-summary'),
      inline: card.locator('.similar-inline-best'),
      deleteOthers: card.locator('.similar-delete-others'),
      expand: () => card.locator('.similar-group-toggle').click(),
    };
  }
}

/**
 * Delivers what another search sends (a group of `a` and `b`, and its progress), then waits for
 * an answer sent after them on the same socket.
 */
async function deliverOtherSearchEvents(shell, a, b) {
  await shell.deliver('similar-group-found', { paths: [a, b], similarityType: 'exact', bestImage: a, bestReason: '同一サイズ・更新日時' });
  await shell.deliver('similar-progress', { current: 1, total: 4, phase: 'SHA256計算中' });
  await shell.withMain(([main]) => main.invoke('path_entry_kind', { path: '/' }));
}

const NEED_IMAGES = /比較できる画像が2枚未満です|Need at least 2 images/;

test('favorites with one image only toast, and the overlay finds nothing among unlike pictures', async ({ page, shell, lumora }) => {
  const [fall, rise] = await drawPhotos(lumora.home, [
    { folder: 'lib', name: 'fall.jpg', kind: 'fall' },
    { folder: 'lib', name: 'rise.jpg', kind: 'rise' },
  ]);
  await openWith(shell, 2);
  expect(await shell.withMain(([main, p]) => main.invoke('toggle_favorite', { path: p }), fall)).toBe(true);
  await page.locator('#bottomNav .navItem[data-tab="favorites"]').click();
  await page.locator('#btnHeaderSimilar').click();
  await expect(page.getByText(NEED_IMAGES)).toBeVisible();
  await expect(page.locator('#similar-overlay')).toHaveCount(0);
  expect(shell.callsOf('find_similar_images')).toHaveLength(0);

  await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  await expect(overlay.title).toHaveText(/類似画像を検索中\.\.\.|Searching for similar images/);
  await expect(overlay.progress).toHaveText(/完了！ 類似画像は見つかりませんでした。|Done\. No similar images found\./);
  await expect(overlay.cards).toHaveCount(0);
  const [call] = shell.callsOf('find_similar_images');
  expect(call.args.threshold).toBe(6);
  expect(new Set(call.args.paths)).toEqual(new Set([fall, rise]));
  // The timeline's scope offers the subfolder choice, checked.
  await expect(page.locator('#similar-include-subfolders')).toBeChecked();
  await page.locator('#similar-close').click();
  await expect(overlay.root).toHaveCount(0);
  // One cancel before the page's first run, one at the close.
  await expect.poll(() => shell.callsOf('cancel_similar_images').length).toBe(2);
});

test('groups: trashing the recommended image, then all but the recommended one', async ({ page, shell, lumora }) => {
  const photos = [
    ...['a1.jpg', 'a2.jpg', 'a3.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })),
    ...['b1.jpg', 'b2.jpg', 'b3.jpg'].map((name) => ({ folder: 'lib', name, kind: 'rise' })),
  ];
  await drawPhotos(lumora.home, photos);
  await openWith(shell, 6);
  const dialogs = answerDialogs(page);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  await expect(overlay.cards).toHaveCount(2);
  await expect(overlay.title).toHaveText(/類似画像 2グループ検出|2 group/);
  await expect(overlay.progress).toHaveText('完了！ 2グループ見つかりました');
  await expect(page.locator('#similar-results .similar-toolbar button')).toHaveText(['すべて展開', 'すべて折りたたむ']);

  // Card 1, collapsed: the summary and the recommended image inline, with its badge.
  const one = overlay.card(0);
  await expect(one.card).toHaveAttribute('data-expanded', 'false');
  await expect(one.summary).toHaveText(/^dHash 類似 · 3枚 · 推奨: (総合|容量大|ファイル名が短い)$/);
  const best = await one.best.getAttribute('data-path');
  await expect(one.inline).toHaveAttribute('data-path', best);
  await expect(one.inline.locator('.similar-badge')).toBeVisible();
  await expect(one.inline.locator('img')).toHaveAttribute('src', /^data:image\/jpeg;base64,/);
  await one.expand();
  await expect(one.card).toHaveAttribute('data-expanded', 'true');
  await expect(one.card.locator('.similar-group-toggle')).toHaveText('▼');
  await expect(one.tiles).toHaveCount(3);
  await expect(one.best.locator('.similar-badge')).toHaveText('推奨');
  await expect(one.tiles.locator('img[src^="data:image/jpeg;base64,"]')).toHaveCount(3);

  // Trash the recommended tile: one confirmation, one move, the inline preview moves on.
  await one.best.hover();
  await one.best.locator('.similar-trash').click();
  await expect(one.tiles).toHaveCount(2);
  expect(dialogs.at(-1)).toEqual({ type: 'confirm', message: '1枚をゴミ箱に移動しますか？\n\n元に戻せません（ゴミ箱からは復元可能）' });
  expect(shell.callsOf('move_to_trash').map((c) => c.args.paths)).toEqual([[best]]);
  expect(existsSync(best)).toBe(false);
  await expect(one.summary).toHaveText(/ · 2枚 · /);
  const first = await one.tiles.first().getAttribute('data-path');
  await expect(one.inline).toHaveAttribute('data-path', first);
  await expect(one.inline).not.toHaveClass(/is-best/);
  await expect(one.inline.locator('.similar-badge')).toBeHidden();
  await expect(one.deleteOthers).toBeEnabled();

  // Card 2: all but the recommended one go in one move; the button is then disabled.
  const two = overlay.card(1);
  await two.expand();
  const best2 = await two.best.getAttribute('data-path');
  const others = (await two.tiles.evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-path')))).filter((p) => p !== best2);
  await two.deleteOthers.click();
  await expect(two.tiles).toHaveCount(1);
  expect(dialogs.at(-1).message).toBe('2枚をゴミ箱に移動しますか？\n\n元に戻せません（ゴミ箱からは復元可能）');
  expect(shell.callsOf('move_to_trash').at(-1).args.paths).toEqual(others);
  await expect(two.deleteOthers).toBeDisabled();
  await expect(two.deleteOthers).toHaveCSS('opacity', '0.45');

  // Trashing the last tiles of card 1 removes the card.
  await one.deleteOthers.click();
  await expect(overlay.cards).toHaveCount(1);
});

test('the overlay covers the top bar: a click where ⚡ was stays in the overlay and starts no fast sort', async ({ page, shell, lumora }) => {
  await drawPhotos(lumora.home, ['b1.jpg', 'b2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'rise' })));
  await openWith(shell, 2);
  const fastSort = await page.locator('#btnHeaderFastDelete').boundingBox();
  const at = { x: fastSort.x + fastSort.width / 2, y: fastSort.y + fastSort.height / 2 };
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  await expect(page.locator('#app-top-bar')).toBeHidden();
  const owner = () => page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('#similar-overlay, #app-top-bar')?.id ?? '', at);
  expect(await owner()).toBe('similar-overlay');
  await page.mouse.click(at.x, at.y);
  await page.waitForTimeout(300);
  await expect(page.locator('#viewer-overlay')).toHaveCount(0);
  expect(await shell.withMain(([main]) => main.appState.screen.type)).toBe('nav');
  await expect(overlay.root).toBeVisible();
  await page.locator('#similar-close').click();
  await expect(overlay.root).toHaveCount(0);
  await expect(page.locator('#app-top-bar')).toBeVisible();
  expect(await owner()).toBe('app-top-bar');
});

test('the preview closes alone on Escape; the slider restarts once, after its last move', async ({ page, shell, lumora }) => {
  await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  const card = overlay.card(0);
  await card.expand();
  await card.tiles.first().click({ position: { x: 30, y: 30 } });
  const preview = page.locator('.similar-preview');
  await expect(preview).toBeVisible();
  await expect(preview.locator('img')).toHaveAttribute('src', /^data:image\/jpeg;base64,/);
  expect(shell.callsOf('get_thumbnail_binary').at(-1).args.size).toBe(1920);
  await page.keyboard.press('Escape');
  await expect(preview).toHaveCount(0);
  await expect(overlay.root).toBeVisible();

  // 6 -> 7 -> 8 -> 9 in quick steps: one cancel, then one search with 9.
  const searches = shell.callsOf('find_similar_images').length;
  const cancels = shell.callsOf('cancel_similar_images').length;
  // The three moves in one go, so a slow machine cannot space them beyond the timer.
  await page.locator('#similar-threshold').evaluate((slider) => {
    for (const value of ['7', '8', '9']) {
      slider.value = value;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
  await expect(page.locator('#threshold-value')).toHaveText('9');
  await expect.poll(() => shell.callsOf('find_similar_images').length).toBe(searches + 1);
  expect(shell.callsOf('find_similar_images').at(-1).args.threshold).toBe(9);
  expect(shell.callsOf('cancel_similar_images').length).toBe(cancels + 1);
  expect(shell.sequence.filter((s) => /similar_images/.test(s)).slice(-2)).toEqual([
    'call:cancel_similar_images',
    'call:find_similar_images',
  ]);
  await overlay.finished();
  await expect(overlay.cards).toHaveCount(1);

  // Escape with the focus inside the overlay closes it.
  await page.locator('#similar-threshold').focus();
  await page.keyboard.press('Escape');
  await expect(overlay.root).toHaveCount(0);
});

test('an older run answering late neither closes the overlay nor changes its texts', async ({ page, shell, lumora }) => {
  await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const hold = shell.holdAnswers('find_similar_images');
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await expect.poll(() => hold.pending.length).toBe(1);
  hold.stop();
  const [first] = hold.pending;
  await page.locator('#similar-threshold').fill('9');
  await overlay.finished();
  await expect(overlay.cards).toHaveCount(1);
  const texts = await page.locator('#similar-title, #similar-progress').allTextContents();
  hold.release(first, { err: 'SEARCH_CANCELLED' });
  await expect.poll(() => shell.calls.find((c) => c.id === first.id) && !hold.pending.length).toBe(true);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await expect(overlay.root).toBeVisible();
  expect(await page.locator('#similar-title, #similar-progress').allTextContents()).toEqual(texts);
});

test('albums: a folder with one image and more below opens checked; unchecking alerts and stays checked', async ({ page, shell, lumora }) => {
  await drawPhotos(lumora.home, [
    { folder: 'trip', name: 'top.jpg', kind: 'fall' },
    ...['d1.jpg', 'd2.jpg', 'd3.jpg'].map((name) => ({ folder: 'trip/inner', name, kind: 'rise' })),
  ]);
  await openAlbumsTab(page, shell, 4);
  await page.locator('.album-card').first().click();
  await page.locator('[data-album-subfolder]', { hasText: 'trip' }).click();
  await expect.poll(() => shell.withMain(([main]) => main.library.currentAlbumFolder())).toMatch(/\/trip$/);
  const dialogs = answerDialogs(page);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  const box = page.locator('#similar-include-subfolders');
  await expect(box).toBeChecked();
  expect(shell.callsOf('find_similar_images')[0].args.paths).toHaveLength(4);
  await overlay.finished();
  await box.click();
  await expect.poll(() => dialogs.length).toBe(1);
  expect(dialogs[0].type).toBe('alert');
  expect(dialogs[0].message).toMatch(NEED_IMAGES);
  await expect(box).toBeChecked();
  expect(shell.callsOf('find_similar_images')).toHaveLength(1);
});

test('search events that come while no run of the overlay waits are not drawn', async ({ page, shell, lumora }) => {
  const [a1, a2] = await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  await expect(overlay.cards).toHaveCount(1);
  const texts = () => page.locator('#similar-title, #similar-progress, #similar-progress-pct').allTextContents();
  const settled = await texts();

  // Another search's group and progress (a superseded run, another page's search), after the
  // run has answered.
  await deliverOtherSearchEvents(shell, a1, a2);
  await expect(overlay.cards).toHaveCount(1);
  expect(await texts()).toEqual(settled);

  // While a restart waits for its cancel: what arrives then belongs to the run being replaced.
  const cancels = shell.holdAnswers('cancel_similar_images');
  await page.locator('#similar-threshold').fill('9');
  await expect.poll(() => cancels.pending.length).toBe(1);
  cancels.stop();
  await deliverOtherSearchEvents(shell, a1, a2);
  await expect(overlay.cards).toHaveCount(1);
  expect(await texts()).toEqual(settled);
  expect(shell.callsOf('find_similar_images')).toHaveLength(1);
  cancels.release(cancels.pending[0], { ok: null });

  // The new run then draws its own group alone.
  await expect.poll(() => shell.callsOf('find_similar_images')[1]?.answered ?? false).toBe(true);
  await expect(overlay.progress).toHaveText('完了！ 1グループ見つかりました');
  await expect(overlay.cards).toHaveCount(1);
  await expect(overlay.title).toHaveText(/類似画像 1グループ検出|1 group/);
});

test("an overlay opened again waits for the closed one's cancel: the old run's events are not drawn in it", async ({ page, shell, lumora }) => {
  const [a1, a2] = await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  await expect(overlay.cards).toHaveCount(1);

  // Closed with its cancel still on its way, then opened again at once.
  const cancels = shell.holdAnswers('cancel_similar_images');
  await page.locator('#similar-close').click();
  await expect(overlay.root).toHaveCount(0);
  await expect.poll(() => cancels.pending.length).toBe(1);
  cancels.stop();
  await overlay.open();
  // The closed overlay's run still sends: a group of two and its progress.
  await deliverOtherSearchEvents(shell, a1, a2);
  await expect(overlay.cards).toHaveCount(0);
  expect(shell.callsOf('find_similar_images')).toHaveLength(1);

  // Once the cancel has answered, the new overlay runs and draws only its own group.
  cancels.release(cancels.pending[0], { ok: null });
  await expect.poll(() => shell.callsOf('find_similar_images')[1]?.answered ?? false).toBe(true);
  await expect(overlay.progress).toHaveText('完了！ 1グループ見つかりました');
  await expect(overlay.cards).toHaveCount(1);
});

test("a restart while the reopened overlay waits for the closed one's cancel runs one search, after both cancels", async ({ page, shell, lumora }) => {
  await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const overlay = new SimilarOverlay(page);
  await overlay.open();
  await overlay.finished();
  const cancels = shell.holdAnswers('cancel_similar_images');
  await page.locator('#similar-close').click();
  await expect.poll(() => cancels.pending.length).toBe(1);
  await overlay.open();
  // The slider moves while the closed overlay's cancel is still out: the restart cancels too.
  await page.locator('#similar-threshold').fill('9');
  await expect.poll(() => cancels.pending.length).toBe(2);
  cancels.release(cancels.pending[1], { ok: null });
  await shell.withMain(([main]) => main.invoke('path_entry_kind', { path: '/' }));
  // Nothing runs before the closed overlay's search has answered its cancel.
  expect(shell.callsOf('find_similar_images')).toHaveLength(1);
  cancels.release(cancels.pending[0], { ok: null });
  cancels.stop();
  await expect.poll(() => shell.callsOf('find_similar_images')[1]?.answered ?? false).toBe(true);
  await overlay.finished();
  await shell.withMain(([main]) => main.invoke('path_entry_kind', { path: '/' }));
  // One search for the reopened overlay, with the slider's threshold.
  const finds = shell.callsOf('find_similar_images');
  expect(finds).toHaveLength(2);
  expect(finds[1].args.threshold).toBe(9);
});

test("a page's first overlay cancels a search an earlier page may have left running, and runs once that cancel has answered", async ({ page, shell, lumora }) => {
  const [a1, a2] = await drawPhotos(lumora.home, ['a1.jpg', 'a2.jpg'].map((name) => ({ folder: 'lib', name, kind: 'fall' })));
  await openWith(shell, 2);
  const overlay = new SimilarOverlay(page);
  const cancels = shell.holdAnswers('cancel_similar_images');
  await overlay.open();
  await expect.poll(() => cancels.pending.length).toBe(1);
  cancels.stop();
  // The search of the page before the reload still sends: a group and its progress.
  await deliverOtherSearchEvents(shell, a1, a2);
  await expect(overlay.cards).toHaveCount(0);
  expect(shell.callsOf('find_similar_images')).toHaveLength(0);

  cancels.release(cancels.pending[0], { ok: null });
  await expect.poll(() => shell.callsOf('find_similar_images')[0]?.answered ?? false).toBe(true);
  await expect(overlay.progress).toHaveText('完了！ 1グループ見つかりました');
  await expect(overlay.cards).toHaveCount(1);
  // Later overlays of the same page wait only for the cancel of the one closed before them.
  await page.locator('#similar-close').click();
  await overlay.open();
  await overlay.finished();
  expect(shell.callsOf('cancel_similar_images')).toHaveLength(2);
});

test('the Images tab searches the whole library, also after an album folder was opened', async ({ page, shell, lumora }) => {
  const paths = await drawPhotos(lumora.home, [
    { folder: 'trip', name: 't1.jpg', kind: 'fall' },
    { folder: 'trip', name: 't2.jpg', kind: 'fall' },
    { folder: 'home', name: 'h1.jpg', kind: 'rise' },
    { folder: 'home', name: 'h2.jpg', kind: 'rise' },
  ]);
  await openAlbumsTab(page, shell, 4);
  await page.locator('.album-card').first().click();
  await page.locator('[data-album-subfolder]', { hasText: 'trip' }).click();
  await expect.poll(() => shell.withMain(([main]) => main.library.currentAlbumFolder())).toMatch(/\/trip$/);
  const overlay = new SimilarOverlay(page);
  const searched = (i) => new Set(shell.callsOf('find_similar_images')[i].args.paths);

  // In the album: the album's photos.
  await overlay.open();
  await overlay.finished();
  expect(searched(0)).toEqual(new Set(paths.slice(0, 2)));
  await expect(overlay.cards).toHaveCount(1);
  await page.locator('#similar-close').click();
  await expect(overlay.root).toHaveCount(0);

  // The Images tab (the timeline): every photo, though the albums tab keeps its folder open.
  await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
  await overlay.open();
  await overlay.finished();
  expect(searched(1)).toEqual(new Set(paths));
  await expect(overlay.cards).toHaveCount(2);
  await expect(page.locator('#similar-include-subfolders')).toBeChecked();
});
