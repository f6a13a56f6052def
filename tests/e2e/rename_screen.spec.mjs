// The bulk rename screen in Chromium against the real program: opened from an album folder, the
// default preview, tokens, the start-number rule, long and conflicting previews, execution with
// its confirmation and toast, a file name holding markup, errors, and answers that come too late.
import { mkdir, readdir, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { openAlbumFolder } from './support/screens.mjs';
import { answerDialogs } from './support/dialogs.mjs';

test.use({ lumoraOptions: { env: { TZ: 'Asia/Tokyo' } } });
test.describe.configure({ timeout: 60_000 });

const TOKENS = ['{date}', '{datetime}', '{name}', '{counter2}', '{counter3}', '{counter4}', '{ext}', '{folder}'];
// 2024-05-01 10:00 in Tokyo.
const MAY_FIRST = new Date(Date.UTC(2024, 4, 1, 1, 0, 0));

/** Writes small media files into <home>/Pictures/<folder>, all dated `MAY_FIRST`. */
async function makeFolder(home, folder, names) {
  const dir = path.join(home, 'Pictures', folder);
  await mkdir(dir, { recursive: true });
  for (const name of names) {
    await writeFile(path.join(dir, name), 'not really a picture');
    await utimes(path.join(dir, name), MAY_FIRST, MAY_FIRST);
  }
  return dir;
}

/** The rename screen as the user sees it. */
class RenameScreen {
  constructor(page) {
    this.page = page;
    this.root = page.locator('#app.app-bulk-rename-layout > .rename-screen');
    this.pattern = page.locator('#rename-pattern');
    this.tags = page.locator('.rename-tag-btn');
    this.sort = page.locator('#rename-sort');
    this.start = page.locator('#rename-start');
    this.refresh = page.locator('#rename-preview-now');
    this.list = page.locator('#rename-list');
    this.rows = page.locator('#rename-list .rename-preview-row');
    this.conflicts = page.locator('#rename-list .rename-preview-row--conflict');
    this.summary = page.locator('#rename-summary');
    this.execute = page.locator('#rename-btn-exec');
    this.cancel = page.locator('#rename-btn-cancel');
    this.back = page.locator('#rename-btn-back');
  }
  /** Opens the screen from the top bar of the album folder on show. */
  async openFromHeader() {
    await this.page.locator('#btnHeaderBulkRename').click();
    await expect(this.root).toBeVisible();
  }
  /** The new names shown, in order. */
  newNames() {
    return this.rows.locator('.rename-preview-to').allTextContents();
  }
  /** Types a pattern, replacing the field's text. */
  async typePattern(text) {
    await this.pattern.fill(text);
  }
}


test('renames an album folder: default preview, tokens, confirmation, toast and the grid after', async ({ page, shell, lumora }) => {
  const hostile = '<img src=x onerror="window.__renameXss=1">.jpg';
  const dir = await makeFolder(lumora.home, 'trip', ['b.jpg', 'a.JPG', 'c.png', hostile]);
  await openAlbumFolder(page, shell, 4, 'trip');
  const screen = new RenameScreen(page);
  await screen.openFromHeader();

  // The screen's parts, and the first preview with the defaults.
  await expect(page.locator('.rename-title')).toHaveText('Bulk Rename');
  await expect(page.locator('.rename-folder-name')).toHaveText('trip');
  await expect(page.locator('.rename-folder-name')).toHaveAttribute('title', dir);
  await expect(screen.pattern).toHaveValue('{date}_{counter3}');
  await expect(screen.tags).toHaveText(TOKENS);
  await expect(screen.sort.locator('option')).toHaveText(['By Name', 'By Date Modified', 'By Date Taken']);
  await expect(screen.sort).toHaveValue('name');
  await expect(screen.start).toHaveValue('1');
  await expect(screen.rows).toHaveCount(4);
  expect(shell.callsOf('preview_bulk_rename').map((c) => c.args)).toEqual([
    { folder: dir, pattern: '{date}_{counter3}', startIndex: 1, sortBy: 'name' },
  ]);
  expect(await screen.newNames()).toEqual(['20240501_001.jpg', '20240501_002.jpg', '20240501_003.jpg', '20240501_004.png']);
  // A name holding markup is shown as text and runs nothing.
  await expect(screen.rows.locator('.rename-preview-from')).toHaveText([hostile, 'a.JPG', 'b.jpg', 'c.png']);
  expect(await page.evaluate(() => window.__renameXss)).toBeUndefined();
  await expect(screen.summary).toHaveText('Items: 4 / conflicts: 0');
  await expect(screen.execute).toHaveText('Rename');
  await expect(screen.execute).toBeEnabled();

  // A token goes in at the caret, replacing the selection; one preview follows the burst.
  await screen.typePattern('trip-X');
  await screen.pattern.evaluate((el) => el.setSelectionRange(5, 6));
  await screen.tags.filter({ hasText: '{counter2}' }).click();
  await expect(screen.pattern).toHaveValue('trip-{counter2}');
  await expect(screen.pattern).toBeFocused();
  await expect.poll(() => screen.newNames()).toEqual(['trip-01.jpg', 'trip-02.jpg', 'trip-03.jpg', 'trip-04.png']);
  expect(shell.callsOf('preview_bulk_rename').map((c) => c.args.pattern)).toEqual(['{date}_{counter3}', 'trip-{counter2}']);

  const dialogs = answerDialogs(page);
  await screen.execute.click();
  await expect(page.locator('#app-top-bar')).toBeVisible();
  expect(dialogs).toEqual([{ type: 'confirm', message: 'Rename 4 files?' }]);
  await expect(page.getByText('Renamed 4 files')).toBeVisible();
  expect((await readdir(dir)).sort()).toEqual(['trip-01.jpg', 'trip-02.jpg', 'trip-03.jpg', 'trip-04.png']);
  // Back on the album folder, whose grid shows the new names.
  await expect(page.locator('#app')).not.toHaveClass(/app-bulk-rename-layout/);
  await expect
    .poll(() => page.locator('[data-album-explorer-img]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-album-explorer-img')).sort()))
    .toEqual(['trip-01.jpg', 'trip-02.jpg', 'trip-03.jpg', 'trip-04.png'].map((n) => `${dir}/${n}`));
});

test('long, conflicting, empty and failing previews; the start number; late answers', async ({ page, shell, lumora }) => {
  await makeFolder(lumora.home, 'edge', ['only.jpg']);
  const rows = (n, conflicts = 0) =>
    Array.from({ length: n }, (_, i) => ({ original: `/x/f${i}.jpg`, newName: `n${i}.jpg`, conflict: i < conflicts }));
  const byPattern = {
    many: () => ({ ok: rows(250) }),
    some: () => ({ ok: rows(10, 3) }),
    all: () => ({ ok: rows(4, 4) }),
    none: () => ({ ok: [] }),
    bad: () => ({ err: 'フォルダが見つかりません' }),
  };
  shell.answer('preview_bulk_rename', (args) => byPattern[args.pattern]?.());
  await openAlbumFolder(page, shell, 1, 'edge');
  const screen = new RenameScreen(page);
  await screen.openFromHeader();
  await expect(screen.rows).toHaveCount(1);

  await screen.typePattern('many');
  await expect(screen.rows).toHaveCount(100);
  await expect(page.locator('.rename-preview-more')).toHaveText('150 more');
  await expect(screen.summary).toHaveText('Items: 250 / conflicts: 0');

  await screen.typePattern('some');
  await expect(screen.summary).toHaveText('Items: 10 / conflicts: 3');
  await expect(screen.conflicts).toHaveCount(3);
  await expect(screen.conflicts.first().locator('.rename-conflict-ico')).toHaveAttribute('aria-hidden', 'true');
  await expect(screen.execute).toHaveText('Rename (skip 3 conflicts)');
  const dialogs = answerDialogs(page, false);
  await screen.execute.click();
  await expect.poll(() => dialogs).toEqual([{ type: 'confirm', message: 'Rename 7 files?' }]);
  expect(shell.callsOf('execute_bulk_rename')).toHaveLength(0);

  // Within the delay of an edit and while its preview is on its way, the rows on show are not
  // the pattern's: nothing is carried out, even by a click that reaches the button.
  shell.answer('execute_bulk_rename', () => ({ err: '書き込めません' }));
  dialogs.length = 0;
  page.removeAllListeners('dialog');
  const accepted = answerDialogs(page, true);
  const forceClick = () =>
    screen.execute.evaluate((button) => {
      const disabled = button.disabled;
      button.disabled = false;
      button.click();
      button.disabled = disabled;
    });
  const held = shell.holdAnswers('preview_bulk_rename');
  await screen.typePattern('other');
  await expect(screen.execute).toBeDisabled();
  await forceClick();
  await expect.poll(() => held.pending.length).toBe(1);
  await expect(page.locator('.rename-preview-loading')).toHaveText('Preview…');
  await expect(screen.execute).toBeDisabled();
  await forceClick();
  expect(accepted).toEqual([]);
  expect(shell.callsOf('execute_bulk_rename')).toHaveLength(0);
  // Once it has arrived, execute sends exactly its rows.
  held.stop();
  shell.answer('preview_bulk_rename', (args) => byPattern[args.pattern]?.());
  held.release(held.pending[0], { ok: rows(6, 1) });
  await expect(screen.summary).toHaveText('Items: 6 / conflicts: 1');
  await screen.execute.click();
  await expect.poll(() => shell.callsOf('execute_bulk_rename').length).toBe(1);
  expect(shell.callsOf('execute_bulk_rename')[0].args.items).toEqual(rows(6, 1));
  // A failed execution: the alert, the screen stays, the button can be used again.
  await expect.poll(() => accepted.map((d) => d.type)).toEqual(['confirm', 'alert']);
  expect(accepted[1].message).toBe('書き込めません');
  await expect(screen.root).toBeVisible();
  await expect(screen.execute).toBeEnabled();
  await screen.typePattern('all');
  // Then the "all" preview arrives: every row conflicts.
  await expect(screen.summary).toHaveText('Items: 4 / conflicts: 4');
  await expect(screen.execute).toBeDisabled();

  await screen.typePattern('none');
  await expect(page.locator('.rename-preview-empty')).toHaveText('No images, videos, or PDFs in this folder');
  await expect(screen.summary).toHaveText('Items: 0 / conflicts: 0');
  await expect(screen.execute).toBeDisabled();

  await screen.typePattern('some');
  await expect(screen.execute).toBeEnabled();
  await screen.typePattern('bad');
  await expect(page.locator('.rename-preview-error')).toHaveText('フォルダが見つかりません');
  await expect(screen.summary).toHaveText('');
  await expect(screen.execute).toBeDisabled();

  // The start number: 0 and negative numbers preview with 1 and show 1.
  await screen.typePattern('some');
  const previews = () => shell.callsOf('preview_bulk_rename');
  for (const typed of ['0', '-3']) {
    await screen.start.fill(typed);
    const before = previews().length;
    await expect.poll(() => previews().length).toBe(before + 1);
    expect(previews().at(-1).args.startIndex).toBe(1);
    await expect(screen.start).toHaveValue('1');
  }
  await screen.start.fill('7.8');
  await screen.refresh.click();
  await expect.poll(() => shell.callsOf('preview_bulk_rename').at(-1).args.startIndex).toBe(7);

  // An answer that arrives after the screen was left is dropped.
  const hold = shell.holdAnswers('preview_bulk_rename');
  await screen.refresh.click();
  await expect.poll(() => hold.pending.length).toBe(1);
  await screen.back.click();
  await expect(page.locator('#app-top-bar')).toBeVisible();
  hold.release(hold.pending[0], { ok: rows(3) });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  await expect(page.locator('#rename-list')).toHaveCount(0);
  await expect(page.locator('#app')).not.toHaveClass(/app-bulk-rename-layout/);
  await expect(page.locator('#btnHeaderBulkRename')).toBeVisible();
});

// The screen's texts each on one line: the labels (with the inline ones, whose control follows
// them on the same line), the hint, the headings and the buttons; and nothing wider than the window.
const LAYOUTS = [
  { width: 1280, height: 800, locale: 'en-US' },
  { width: 1280, height: 800, locale: 'ja-JP' },
  { width: 800, height: 600, locale: 'en-US' },
  { width: 800, height: 600, locale: 'ja-JP' },
];
for (const { width, height, locale } of LAYOUTS) {
  test.describe(`${width} × ${height}, ${locale}`, () => {
    test.use({ locale, viewport: { width, height } });

    test('every label and button text of the screen stands on one line, and every control fits the window', async ({ page, shell, lumora }) => {
      await makeFolder(lumora.home, 'lines', ['a.jpg', 'b.jpg']);
      await openAlbumFolder(page, shell, 2, 'lines');
      const screen = new RenameScreen(page);
      await screen.openFromHeader();
      await expect(screen.rows).toHaveCount(2);
      await expect(page.locator('.rename-inline').first()).toContainText(locale === 'ja-JP' ? '並び順' : 'Sort by');
      const texts = await page.evaluate(() => {
        const selector =
          '.rename-title, .rename-label, .rename-tags-hint, .rename-inline, .rename-tag-btn, #rename-preview-now, ' +
          '.rename-preview-head, #rename-btn-cancel, #rename-btn-exec';
        return [...document.querySelectorAll(selector)].flatMap((el) =>
          [...el.childNodes]
            .filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
            .map((n) => {
              const range = document.createRange();
              range.selectNodeContents(n);
              const lineHeight = parseFloat(getComputedStyle(el).fontSize) * 1.6;
              return { text: n.textContent.trim(), height: range.getBoundingClientRect().height, lineHeight };
            }),
        );
      });
      expect(texts.length).toBeGreaterThanOrEqual(14);
      for (const { text, height: h, lineHeight } of texts) expect(h, text).toBeLessThan(lineHeight);
      for (const id of ['#rename-pattern', '#rename-sort', '#rename-start', '#rename-preview-now', '#rename-btn-exec']) {
        const box = await page.locator(id).boundingBox();
        expect(box.x, id).toBeGreaterThanOrEqual(0);
        expect(box.x + box.width, id).toBeLessThanOrEqual(width);
      }
      expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(width);
      await page.screenshot({ path: `/tmp/shots58/rename-${width}x${height}-${locale}.png` });
    });
  });
}
