// A browser started on a desktop set to Japanese: fontconfig then makes the generic families the
// monospaced IPAGothic, Latin letters included. Every text of the page still draws proportional
// Latin: the body, a select's text and the rename screen, which has a font stack of its own.
import { mkdir, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { openAlbumFolder } from './support/screens.mjs';

test.use({
  locale: 'ja-JP',
  viewport: { width: 1280, height: 800 },
  launchOptions: {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
    env: { ...process.env, LANG: 'ja_JP.UTF-8', LANGUAGE: 'ja', LC_ALL: '' },
  },
});

/** The widths of "iiii" and "WWWW" in the font the element draws with. */
const widthsIn = (page, selector) =>
  page.locator(selector).first().evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.cssText = `font: ${getComputedStyle(el).font}; position: absolute; visibility: hidden; white-space: pre`;
    document.body.append(probe);
    const width = (text) => {
      probe.textContent = text;
      return probe.getBoundingClientRect().width;
    };
    const out = { narrow: width('iiii'), wide: width('WWWW') };
    probe.remove();
    return out;
  });

test('the body, a select and the rename screen draw proportional Latin letters', async ({ page, shell, lumora }) => {
  const dir = path.join(lumora.home, 'Pictures', 'fonts');
  await mkdir(dir, { recursive: true });
  for (const name of ['a.jpg', 'b.jpg']) {
    await writeFile(path.join(dir, name), 'not really a picture');
    await utimes(path.join(dir, name), new Date(2024, 4, 1), new Date(2024, 4, 1));
  }
  await openAlbumFolder(page, shell, 2, 'fonts');
  await page.locator('#btnHeaderBulkRename').click();
  await expect(page.locator('.rename-screen')).toBeVisible();
  for (const selector of ['body', '.rename-screen', '#rename-sort', '.rename-preview-row']) {
    const { narrow, wide } = await widthsIn(page, selector);
    expect(wide, `${selector}: iiii ${narrow} px, WWWW ${wide} px`).toBeGreaterThan(narrow * 2);
  }
});
