// The convert tab while a batch runs: the bar and the newest log line stand in the window without
// scrolling, at a laptop's and a small window's size in both languages; a photo already at a
// destination stays and the result line counts it as skipped.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { test, expect } from './support/fixtures.mjs';

const CORPUS = fileURLToPath(new URL('../../../shared/corpus/makernotes/', import.meta.url));
const run = promisify(execFile);

/**
 * True when the element's centre lies in the window and the element (or a child) is what shows
 * there: not scrolled away, not clipped by its pane, not under the bottom bar.
 * @param {import('@playwright/test').Locator} locator
 */
function shownAtItsCentre(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && (hit === el || el.contains(hit));
  });
}

const CASES = [
  { width: 1280, height: 800, locale: 'en-US', result: 'OK: 1 / Failed: 0 / Skipped: 1' },
  { width: 800, height: 600, locale: 'en-US', result: 'OK: 1 / Failed: 0 / Skipped: 1' },
  { width: 1280, height: 800, locale: 'ja-JP', result: '成功: 1 / 失敗: 0 / スキップ: 1' },
  { width: 800, height: 600, locale: 'ja-JP', result: '成功: 1 / 失敗: 0 / スキップ: 1' },
];

for (const c of CASES) {
  test.describe(`convert progress at ${c.width} x ${c.height}, ${c.locale}`, () => {
    test.use({ locale: c.locale, viewport: { width: c.width, height: c.height } });

    test('the bar and the newest line are in view during the run; the kept photo is counted as skipped', async ({
      shell,
      page,
      lumora,
    }, testInfo) => {
      const input = path.join(lumora.home, 'shots');
      const output = path.join(lumora.home, 'converted');
      await mkdir(input, { recursive: true });
      await mkdir(output, { recursive: true });
      await run('convert', ['-size', '32x24', 'gradient:red-blue', path.join(input, 'a.png')]);
      await run('convert', ['-size', '32x24', 'gradient:white-black', path.join(input, 'b.png')]);
      // Another camera's photo already sits where a.png's JPEG would go.
      await copyFile(path.join(CORPUS, 'Canon.jpg'), path.join(output, 'a.jpg'));
      const kept = await readFile(path.join(output, 'a.jpg'));

      await shell.quietLibrary();
      await shell.open();
      const current = await shell.withMain(([main]) => main.invoke('load_settings', {}), []);
      await shell.withMain(([main, s]) => main.invoke('save_settings', { settings: s }), { ...current, format: 'jpg', threads: 1 });
      await page.locator('#bottomNav .navItem[data-tab=convert]').click();
      const runButton = page.locator('#screen .convert-screen #run');
      await expect(runButton).toBeVisible();
      await page.locator('#input').fill(input);
      await page.locator('#output').fill(output);

      // The batch runs to its end in the program; its answer waits, so the page is mid-run.
      const hold = shell.holdAnswers('run_batch_v2', { program: true });
      // The user scrolls only as far as the button: it stands at the bottom of the view.
      await runButton.evaluate((el) => el.scrollIntoView({ block: 'end' }));
      await runButton.click();
      const log = page.locator('#log > div');
      await expect(log.filter({ hasText: /^完了 \(\d+ms\): b\.png$/ })).toHaveCount(1, { timeout: 60_000 });
      await expect(page.locator('#bar')).toHaveJSProperty('value', 100);
      await expect.poll(() => hold.waiting).toBe(1);
      const newest = log.last();
      await expect(newest).toHaveText(/^\[convert\] run_batch_v2 done total=2 success=1 failed=0 skipped=1$/);
      expect(await shownAtItsCentre(page.locator('#bar'))).toBe(true);
      expect(await shownAtItsCentre(newest)).toBe(true);
      await page.screenshot({ path: testInfo.outputPath(`running-${c.width}x${c.height}-${c.locale}.png`) });

      hold.passThrough();
      await expect(log.last()).toHaveText(c.result);
      expect(await shownAtItsCentre(log.last())).toBe(true);
      const skipped = await log.filter({ hasText: /^スキップ/ }).allTextContents();
      expect(skipped).toEqual([`スキップ: 既にあるファイルは置き換えません: ${path.join(output, 'a.jpg')}: a.png`]);
      expect((await readFile(path.join(output, 'a.jpg'))).equals(kept)).toBe(true);
    });
  });
}
