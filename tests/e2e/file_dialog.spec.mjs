// The page's own file, folder and message dialogs in browser mode: the bridge answers the
// dialog commands with them, and they walk the real disk through the dialog plugin's listing.
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';

/** Makes `files` (relative paths; a trailing "/" makes a folder) under `root`. */
async function makeTree(root, files) {
  for (const rel of files) {
    const full = path.join(root, rel);
    if (rel.endsWith('/')) await mkdir(full, { recursive: true });
    else {
      await mkdir(path.dirname(full), { recursive: true });
      await writeFile(full, 'x'.repeat(rel.length));
    }
  }
}

/** Starts a dialog command in the page; `answer()` waits for what it resolved or rejected with. */
async function startDialog(shell, cmd, args) {
  await shell.withMain(
    ([main, [c, a]]) => {
      globalThis.__dialogAnswer = main.invoke(c, a).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      );
    },
    [cmd, args],
  );
  return {
    answer: () => shell.page.evaluate(() => globalThis.__dialogAnswer),
  };
}

const dialog = (page) => page.locator('.file-dialog');
const row = (page, name) => page.locator(`.file-dialog-row[data-name="${name}"]`);
const rowNames = (page) => page.locator('.file-dialog-row').evaluateAll((rows) => rows.map((r) => r.dataset.name));

test.describe('the page dialog in browser mode', () => {
  test.beforeEach(async ({ shell }) => {
    shell.quietLibrary();
  });

  test('a folder picker walks into a folder and picks it; files are not offered', async ({ shell, lumora }) => {
    await makeTree(lumora.home, ['Pictures/Trip/day1/', 'Pictures/Trip/a.jpg', 'Pictures/notes.txt', '.secret/']);
    await shell.open();
    const run = await startDialog(shell, 'plugin:dialog|open', { options: { directory: true, multiple: false } });
    const page = shell.page;
    await expect(dialog(page)).toBeVisible();
    // It starts in the home folder; hidden entries are not shown.
    await expect(page.locator('.file-dialog-path')).toHaveValue(lumora.home);
    await expect(row(page, 'Pictures')).toBeVisible();
    await expect(row(page, '.secret')).toHaveCount(0);
    await row(page, 'Pictures').dblclick();
    await expect(page.locator('.file-dialog-path')).toHaveValue(path.join(lumora.home, 'Pictures'));
    expect(await rowNames(page)).toEqual(['Trip']);
    await row(page, 'Trip').click();
    await page.locator('.file-dialog-ok').click();
    expect(await run.answer()).toEqual({ value: path.join(lumora.home, 'Pictures', 'Trip') });
    await expect(dialog(page)).toHaveCount(0);
    // The page answered the dialog itself; only the listings went to the program.
    expect(shell.callsOf('plugin:dialog|open')).toEqual([]);
    expect(shell.callsOf('plugin:dialog|list_dir').length).toBeGreaterThanOrEqual(2);
  });

  test('cancel, Escape and a cancelled message all answer as a cancel', async ({ shell, lumora }) => {
    await makeTree(lumora.home, ['Pictures/']);
    await shell.open();
    const page = shell.page;
    const cases = [
      ['plugin:dialog|open', { options: { directory: true } }, () => page.locator('.file-dialog-cancel').click(), null],
      ['plugin:dialog|open', { options: { multiple: true } }, () => page.keyboard.press('Escape'), null],
      ['plugin:dialog|save', { options: { defaultPath: 'track.kml' } }, () => page.keyboard.press('Escape'), null],
      [
        'plugin:dialog|message',
        { message: 'Replace the file?', buttons: 'OkCancel' },
        () => page.locator('.file-dialog-cancel').click(),
        false,
      ],
    ];
    for (const [cmd, args, cancel, expected] of cases) {
      const run = await startDialog(shell, cmd, args);
      await expect(dialog(page)).toBeVisible();
      if (cmd !== 'plugin:dialog|message') await expect(page.locator('.file-dialog-path')).toHaveValue(lumora.home);
      await cancel();
      expect({ cmd, answer: await run.answer() }).toEqual({ cmd, answer: { value: expected } });
      await expect(dialog(page)).toHaveCount(0);
    }
  });

  test('file filters: only matching files (any letter case) until "all files" is chosen', async ({ shell, lumora }) => {
    const gps = path.join(lumora.home, 'gps');
    await makeTree(gps, ['a.gpx', 'B.JSON', 'c.jpg', 'gpx', 'old/']);
    await shell.open();
    const page = shell.page;
    const run = await startDialog(shell, 'plugin:dialog|open', {
      options: { multiple: false, filters: [{ name: 'GPS Data', extensions: ['json', 'gpx'] }], defaultPath: gps },
    });
    await expect(page.locator('.file-dialog-path')).toHaveValue(gps);
    await expect(row(page, 'a.gpx')).toBeVisible();
    // Folders first; a name without an extension does not pass a filter.
    expect(await rowNames(page)).toEqual(['old', 'a.gpx', 'B.JSON']);
    await page.locator('.file-dialog-filter').selectOption('all');
    expect(await rowNames(page)).toEqual(['old', 'a.gpx', 'B.JSON', 'c.jpg', 'gpx']);
    // Open with nothing chosen asks for a file and keeps the dialog.
    await page.locator('.file-dialog-ok').click();
    await expect(page.locator('.file-dialog-error')).not.toBeEmpty();
    await row(page, 'B.JSON').dblclick();
    expect(await run.answer()).toEqual({ value: path.join(gps, 'B.JSON') });
  });

  test('multiple files answer a list; a folder that cannot be listed shows its error', async ({ shell, lumora }) => {
    const dir = path.join(lumora.home, 'Pictures');
    await makeTree(dir, ['one.jpg', 'two.jpg', 'three.jpg']);
    await shell.open();
    const page = shell.page;
    const run = await startDialog(shell, 'plugin:dialog|open', { options: { multiple: true, defaultPath: dir } });
    await expect(row(page, 'one.jpg')).toBeVisible();
    await page.locator('.file-dialog-path').fill(path.join(dir, 'missing'));
    await page.locator('.file-dialog-path').press('Enter');
    await expect(page.locator('.file-dialog-error')).toContainText('no such folder');
    await expect(page.locator('.file-dialog-path')).toHaveValue(dir);
    await row(page, 'two.jpg').click();
    await row(page, 'one.jpg').click({ modifiers: ['Control'] });
    await page.locator('.file-dialog-ok').click();
    expect(await run.answer()).toEqual({ value: [path.join(dir, 'two.jpg'), path.join(dir, 'one.jpg')] });
  });

  test('save: the proposed name, and an existing file is replaced only after a yes', async ({ shell, lumora }) => {
    const out = path.join(lumora.home, 'out');
    await makeTree(out, ['track.kml']);
    await shell.open();
    const page = shell.page;
    const run = await startDialog(shell, 'plugin:dialog|save', {
      options: { defaultPath: path.join(out, 'track.kml'), filters: [{ name: 'KML', extensions: ['kml'] }] },
    });
    await expect(page.locator('.file-dialog-path')).toHaveValue(out);
    await expect(page.locator('.file-dialog-name')).toHaveValue('track.kml');
    await page.locator('.file-dialog-ok').click();
    // The first Save only asks: the dialog stays and nothing is answered yet.
    await expect(page.locator('.file-dialog-error')).toContainText('track.kml');
    await expect(dialog(page)).toBeVisible();
    await page.locator('.file-dialog-ok').click();
    expect(await run.answer()).toEqual({ value: path.join(out, 'track.kml') });

    const second = await startDialog(shell, 'plugin:dialog|save', { options: { defaultPath: out } });
    await expect(page.locator('.file-dialog-path')).toHaveValue(out);
    await page.locator('.file-dialog-name').fill('new.kml');
    await page.locator('.file-dialog-name').press('Enter');
    expect(await second.answer()).toEqual({ value: path.join(out, 'new.kml') });
  });

  test('the dialog styles are put into the page once, at the first dialog', async ({ shell }) => {
    await shell.open();
    const page = shell.page;
    await expect(page.locator('#file-dialog-styles')).toHaveCount(0);
    for (let i = 0; i < 2; i++) {
      const run = await startDialog(shell, 'plugin:dialog|message', { message: `note ${i}` });
      await expect(page.locator('.file-dialog-message')).toHaveText(`note ${i}`);
      await page.locator('.file-dialog-ok').click();
      expect(await run.answer()).toEqual({ value: true });
    }
    await expect(page.locator('#file-dialog-styles')).toHaveCount(1);
    expect(shell.consoleErrors).toEqual([]);
  });
});
