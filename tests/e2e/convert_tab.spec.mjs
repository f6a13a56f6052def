// The convert tab against the real program: the form drawn from the stored settings, the presets,
// the thread clamp and the format saved at once, drops on the target and from the window, and a
// batch run to its result line with the bar at 100.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { test, expect } from './support/fixtures.mjs';

const CORPUS = fileURLToPath(new URL('../../../shared/corpus/makernotes/', import.meta.url));

const run = promisify(execFile);

/** The tab as the user meets it. */
class ConvertTab {
  constructor(shell, page) {
    this.shell = shell;
    this.page = page;
    this.input = page.locator('#input');
    this.output = page.locator('#output');
    this.format = page.locator('#format');
    this.threads = page.locator('#threads');
    this.preset = page.locator('#preset');
    this.custom = page.locator('#customQuality');
    this.customWrap = page.locator('#customQualityWrap');
    this.desc = page.locator('#desc');
    this.drop = page.locator('#drop');
    this.bar = page.locator('#bar');
    this.log = page.locator('#log > div');
  }
  /** Stores settings, then opens the tab. */
  async open(settings = {}) {
    await this.shell.quietLibrary();
    await this.shell.open();
    if (Object.keys(settings).length > 0) await this.save(settings);
    await this.page.locator('#bottomNav .navItem[data-tab=convert]').click();
    await expect(this.page.locator('#screen .convert-screen #run')).toBeVisible();
    await expect(this.desc).not.toHaveText('');
  }
  call(cmd, args) {
    return this.shell.withMain(([main, [c, a]]) => main.invoke(c, a), [cmd, args]);
  }
  async stored() {
    return this.call('load_settings', {});
  }
  async save(over) {
    const current = await this.stored();
    await this.call('save_settings', { settings: { ...current, ...over } });
  }
  /** Drops text/uri-list lines on the drop target, as a file manager does in a browser. */
  async dropUris(lines) {
    await this.drop.evaluate((el, text) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', text);
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, lines.join('\r\n'));
  }
  toast(text) {
    return this.page.locator('body > div', { hasText: new RegExp(`^${text}$`) });
  }
}

test.describe('convert tab', () => {
  test.use({ locale: 'en-US' });

  test('the form comes from the stored settings: 96 is custom, the threads clamped to the processors', async ({ shell, page }) => {
    const tab = new ConvertTab(shell, page);
    await tab.open({ quality: 96, format: 'png', threads: 999 });
    const cpus = await tab.call('get_cpu_info', {});
    await expect(tab.preset).toHaveValue('custom');
    await expect(tab.customWrap).toBeVisible();
    await expect(tab.custom).toHaveValue('96');
    await expect(tab.desc).toHaveText('Custom (96%)');
    await expect(tab.format).toHaveValue('png');
    await expect(tab.threads).toHaveValue(String(cpus));
    await expect(tab.threads).toHaveAttribute('max', String(cpus));
    await expect(page.locator('#format option')).toHaveText(['Keep original', 'WebP (smallest)', 'JPG', 'PNG', 'GIF', 'APNG']);
    await expect(page.locator('.convert-screen h2')).toHaveText('Lumora Convert');
    await expect(tab.drop).toHaveText('📁 Drop a folder here');
    await expect(page.locator('#run')).toHaveText('▶ Run');
    await expect(tab.bar).toHaveAttribute('value', '0');
  });

  test('presets, the custom field, the thread count and the format are saved as they change', async ({ shell, page }) => {
    const tab = new ConvertTab(shell, page);
    await tab.open({ quality: 85, format: '', threads: 2 });
    await expect(tab.preset).toHaveValue('medium');
    await expect(tab.format).toHaveValue('auto');
    await expect(tab.customWrap).toBeHidden();
    await expect(tab.desc).toHaveText('Standard (web / blog)');

    await tab.preset.selectOption('small');
    await expect.poll(async () => (await tab.stored()).quality).toBe(70);
    await expect(tab.desc).toHaveText('Light (social / messaging)');
    await tab.preset.selectOption('large');
    await expect.poll(async () => (await tab.stored()).quality).toBe(95);
    // Custom with an empty field keeps the stored quality.
    await tab.preset.selectOption('custom');
    await expect(tab.customWrap).toBeVisible();
    await expect(tab.desc).toHaveText('Custom (95%)');
    await tab.custom.fill('120.4');
    await tab.custom.dispatchEvent('change');
    await expect.poll(async () => (await tab.stored()).quality).toBe(100);
    await expect(tab.desc).toHaveText('Custom (100%)');

    const cpus = await tab.call('get_cpu_info', {});
    // An empty field keeps the stored count.
    for (const [typed, want] of [['0', 1], ['2.6', Math.min(3, cpus)], ['100000', cpus], ['', cpus]]) {
      await tab.threads.fill(typed);
      await tab.threads.dispatchEvent('change');
      await expect(tab.threads).toHaveValue(String(want));
      await expect.poll(async () => (await tab.stored()).threads).toBe(want);
    }

    await tab.format.selectOption('gif');
    await expect.poll(async () => (await tab.stored()).format).toBe('gif');
  });

  test('drops choose the input folder; files, missing paths and extension-less files are told apart', async ({ shell, page, lumora }) => {
    const root = path.join(lumora.home, 'drops');
    await mkdir(path.join(root, 'photos'), { recursive: true });
    await mkdir(path.join(root, '2024.05'), { recursive: true });
    await writeFile(path.join(root, 'photos', 'a b.jpg'), 'x');
    await writeFile(path.join(root, 'README'), 'x');
    const tab = new ConvertTab(shell, page);
    await tab.open();

    await tab.dropUris(['# a comment', `file://${encodeURI(path.join(root, 'photos', 'a b.jpg'))}`]);
    await expect(tab.input).toHaveValue(path.join(root, 'photos'));
    await expect(tab.output).toHaveValue(new RegExp(`^${path.join(root, 'photos')}_out_\\d{8}_\\d{4}$`));

    // A folder named like a file is still that folder.
    await tab.dropUris([`file://${path.join(root, '2024.05')}`]);
    await expect(tab.input).toHaveValue(path.join(root, '2024.05'));

    await tab.dropUris([path.join(root, 'missing')]);
    await expect(tab.toast('Folder not found')).toBeVisible();
    await tab.dropUris([path.join(root, 'README')]);
    await expect(tab.toast('Drop a folder \\(not a single file\\)')).toBeVisible();
    await expect(tab.input).toHaveValue(path.join(root, '2024.05'));

    // The window's drag events, as the GTK window sends them.
    await shell.deliver('window-drag-drop', { type: 'enter', paths: [] });
    await expect(tab.drop).toHaveClass(/\bover\b/);
    await shell.deliver('window-drag-drop', { type: 'leave', paths: [] });
    await expect(tab.drop).not.toHaveClass(/\bover\b/);
    await shell.deliver('window-drag-drop', { type: 'over', paths: [] });
    await expect(tab.drop).toHaveClass(/\bover\b/);
    await shell.deliver('window-drag-drop', {
      type: 'drop',
      paths: [path.join(root, 'photos', 'a b.jpg'), path.join(root, 'photos', 'c.jpg')],
    });
    await expect(tab.input).toHaveValue(path.join(root, 'photos'));
    await expect(tab.drop).not.toHaveClass(/\bover\b/);
  });

  test('a dropped folder whose name ends in a blank is that folder, not its sibling', async ({ shell, page, lumora }) => {
    const root = path.join(lumora.home, 'drops');
    for (const name of ['trail ', 'trail', 'tab\t', 'tab', '100%41', '100A']) await mkdir(path.join(root, name), { recursive: true });
    await writeFile(path.join(root, 'trail ', 'a.jpg'), 'x');
    const tab = new ConvertTab(shell, page);
    await tab.open();
    const cases = [
      { how: 'window', paths: [path.join(root, 'trail ')], want: path.join(root, 'trail ') },
      { how: 'window', paths: [path.join(root, 'tab\t')], want: path.join(root, 'tab\t') },
      { how: 'window', paths: [path.join(root, 'trail ', 'a.jpg')], want: path.join(root, 'trail ') },
      { how: 'uri-list', lines: [`file://${encodeURI(path.join(root, 'trail '))}`], want: path.join(root, 'trail ') },
      { how: 'uri-list', lines: [`${path.join(root, 'trail ')}`], want: path.join(root, 'trail ') },
      // A plain path is taken as it stands: its "%41" is part of the name, not an escape.
      { how: 'uri-list', lines: [`${path.join(root, '100%41')}`], want: path.join(root, '100%41') },
      { how: 'uri-list', lines: [`file://${encodeURI(path.join(root, '100%41'))}`], want: path.join(root, '100%41') },
    ];
    for (const c of cases) {
      await tab.input.fill('');
      if (c.how === 'window') await shell.deliver('window-drag-drop', { type: 'drop', paths: c.paths });
      else await tab.dropUris(c.lines);
      await expect(tab.input, JSON.stringify(c)).toHaveValue(c.want);
    }
    // Each folder was asked about under its own name.
    const asked = shell.callsOf('path_entry_kind').map((x) => x.args.path);
    expect(asked).toContain(path.join(root, 'trail '));
    expect(asked).not.toContain(path.join(root, 'trail'));
  });

  test('a run converts the folder: the log ends with the result line and the bar stands at 100', async ({ shell, page, lumora }) => {
    const input = path.join(lumora.home, 'shots');
    await mkdir(path.join(input, 'day 1'), { recursive: true });
    await run('convert', ['-size', '32x24', 'gradient:red-blue', path.join(input, 'one.png')]);
    await run('convert', ['-size', '32x24', 'gradient:white-black', path.join(input, 'day 1', 'two.jpg')]);
    const tab = new ConvertTab(shell, page);
    await tab.open({ quality: 85, format: 'auto', threads: 1 });
    await tab.format.selectOption('jpg');
    await tab.input.fill(input);
    await tab.output.fill(path.join(lumora.home, 'converted'));
    await page.locator('#run').click();
    await expect(tab.log.last()).toHaveText('OK: 2 / Failed: 0 / Skipped: 0');
    await expect(tab.log.last()).toHaveCSS('color', 'rgb(102, 204, 255)');
    await expect(tab.bar).toHaveJSProperty('value', 100);
    const lines = await tab.log.allTextContents();
    expect(lines[0]).toBe('=== Started ===');
    expect(lines).toContain('[convert] run_batch_v2 reached');
    expect(lines.some((l) => /^完了 \(\d+ms\): two\.jpg$/.test(l))).toBe(true);
    expect((await tab.stored()).format).toBe('jpg');

    // A refused output shows only the batch's trace line.
    await tab.output.fill('relative');
    await page.locator('#run').click();
    await expect(tab.log.last()).toHaveText('[convert] run_batch_v2 error=出力フォルダは絶対パスで指定してください: relative');
  });

  test('a settings file that cannot be written still runs the batch, the save\'s error in the log', async ({ shell, page, lumora }) => {
    const input = path.join(lumora.home, 'shots');
    await mkdir(input, { recursive: true });
    await run('convert', ['-size', '32x24', 'gradient:red-blue', path.join(input, 'one.png')]);
    const tab = new ConvertTab(shell, page);
    await tab.open({ quality: 85, format: 'auto', threads: 1 });
    shell.answer('save_settings', () => ({ err: 'cannot write /cfg/settings.json: Permission denied' }));
    await tab.input.fill(input);
    await tab.output.fill(path.join(lumora.home, 'converted'));
    await page.locator('#run').click();
    await expect(tab.log.last()).toHaveText('OK: 1 / Failed: 0 / Skipped: 0');
    const lines = await tab.log.allTextContents();
    expect(lines.some((l) => l.includes('cannot write /cfg/settings.json: Permission denied'))).toBe(true);
  });

  test('WebP (smallest) turns camera JPEGs, TIFFs and PNGs into still WebP files', async ({ shell, page, lumora }) => {
    const input = path.join(lumora.home, 'stills');
    await mkdir(path.join(input, 'tiffs'), { recursive: true });
    await copyFile(path.join(CORPUS, 'Canon.jpg'), path.join(input, 'Canon.jpg'));
    // The batch takes "tiff" files (its walk has no "tif").
    await copyFile(path.join(CORPUS, 'ExifTool.tif'), path.join(input, 'tiffs', 'ExifTool.tiff'));
    await run('convert', ['-size', '48x32', 'gradient:red-blue', path.join(input, 'flat.png')]);
    const tab = new ConvertTab(shell, page);
    await tab.open({ quality: 85, format: 'auto', threads: 2 });
    await tab.format.selectOption('webp');
    await tab.input.fill(input);
    const output = path.join(lumora.home, 'webp out');
    await tab.output.fill(output);
    await page.locator('#run').click();
    await expect(tab.log.last()).toHaveText('OK: 3 / Failed: 0 / Skipped: 0', { timeout: 60_000 });
    for (const name of ['Canon.webp', path.join('tiffs', 'ExifTool.webp'), 'flat.webp']) {
      const bytes = await readFile(path.join(output, name));
      expect(bytes.subarray(0, 4).toString('latin1'), name).toBe('RIFF');
      expect(bytes.subarray(8, 12).toString('latin1'), name).toBe('WEBP');
    }
  });
});
