// The viewer's "⋯" sheets, detail panel, EXIF dialog and toast against the real program and
// real files: which entries each kind of file gets, the panel's rows, what the dialog writes,
// the two removals and the toast over all of them.
import { execFile } from 'node:child_process';
import { copyFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { test, expect, markAsNativeWindow, pauseClockSoon, WINDOWS_UA } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { ViewerPage, makeClip, makePhotos } from './viewer_page.mjs';

const run = promisify(execFile);
test.use({ lumoraOptions: { env: LIBRARY_ENV } });

/** The tags exiftool reads of a file, by name (-s names, numbers as numbers). */
async function tagsOf(file) {
  const { stdout } = await run('exiftool', ['-j', '-n', '-a', '-s', '-G1', file]);
  return JSON.parse(stdout)[0];
}

/** A photo with camera texts, markup in its model, a quoted artist and a position in the south. */
async function makeCameraPhoto(home) {
  const [photo] = await makePhotos(home, 1);
  const file = path.join(path.dirname(photo), 'camera.jpg');
  await copyFile(photo, file);
  await run('exiftool', [
    '-q',
    '-overwrite_original',
    '-Make=Canon',
    '-Model=EOS <R> & co',
    '-Artist=Ann "A" Lee',
    '-Copyright=(c) 2024 Ann',
    '-Software=GIMP',
    '-ImageDescription=Harbour',
    '-DateTimeOriginal=2024:01:15 12:30:00',
    '-ModifyDate=2024:01:16 08:00:00',
    '-FNumber=2.8',
    '-ExposureTime=0.004',
    '-FocalLength=50',
    '-ISO=200',
    '-GPSLatitude=35.6588',
    '-GPSLatitudeRef=S',
    '-GPSLongitude=139.7',
    '-GPSLongitudeRef=E',
    file,
  ]);
  return { file, other: photo };
}

class SheetsPage extends ViewerPage {
  constructor(page, shell) {
    super(page, shell);
    this.sheet = page.locator('#bottom-sheet-overlay');
    this.dialog = page.locator('#exif-edit-dialog');
  }

  async openSheet() {
    await this.page.locator('#btnMenu').click();
    await expect(this.sheet).toBeVisible();
  }

  /** The ids of the sheet's entries, in order. */
  entryIds() {
    return this.sheet.locator('.sheet-item').evaluateAll((items) => items.map((el) => el.id));
  }

  async choose(id) {
    await this.sheet.locator(`#${id}`).click();
  }

  /** The detail rows as [label, value] texts. */
  rows() {
    return this.sheet.locator('tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  }

  toast(text) {
    return this.toasts.filter({ hasText: text });
  }
}

test.describe('the action and share sheets', () => {
  test('entries by extension and for a video; the share sheet holds Copy path', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const dir = path.dirname(photo);
    const png = path.join(dir, 'shot.PNG');
    await run('vips', ['black', png, '8', '6']);
    const clip = await makeClip(lumora.home);
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    const cases = [
      { file: photo, ids: ['si-detail', 'si-edit', 'si-open', 'si-share', 'si-idphoto', 'si-strip-exif', 'si-exif-edit', 'si-strip-gps', 'si-delete'] },
      { file: png, ids: ['si-detail', 'si-edit', 'si-open', 'si-share', 'si-idphoto', 'si-strip-exif', 'si-delete'] },
      { file: clip, ids: ['si-detail', 'si-edit', 'si-open', 'si-share', 'si-external-video', 'si-delete'] },
    ];
    for (const c of cases) {
      await test.step(path.basename(c.file), async () => {
        await viewer.open([c.file]);
        await viewer.openSheet();
        expect(await viewer.entryIds()).toEqual(c.ids);
        await expect(viewer.sheet.locator('#si-delete')).toHaveCSS('color', 'rgb(255, 102, 102)');
        await viewer.choose('si-share');
        await expect(viewer.sheet).toContainText('Share');
        expect(await viewer.entryIds()).toEqual(['sh-mail', 'sh-explorer', 'sh-copy']);
        const box = await viewer.sheet.boundingBox();
        await viewer.sheet.click({ position: { x: box.width / 2, y: box.height / 3 } });
        await expect(viewer.sheet).toHaveCount(0);
      });
    }
  });

  test('Copy path copies the path as the list holds it; a failed external player says why', async ({ page, shell, lumora }) => {
    const clip = await makeClip(lumora.home);
    await markAsNativeWindow(page);
    shell.answer('copy_text_to_clipboard', () => ({ ok: null }));
    shell.answer('open_video_external', () => ({ err: 'no player <here>' }));
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([clip]);
    await viewer.openSheet();
    await viewer.choose('si-share');
    await viewer.choose('sh-copy');
    await expect(viewer.toast('Path copied')).toHaveCount(1);
    expect(shell.callsOf('copy_text_to_clipboard').map((c) => c.args)).toEqual([{ text: clip }]);

    await viewer.openSheet();
    await viewer.choose('si-external-video');
    await expect(viewer.toast('Could not open external player')).toHaveText('Could not open external player\nno player <here>');
    expect(shell.callsOf('open_video_external').map((c) => c.args)).toEqual([{ path: clip }]);
  });
});

test.describe('under a Windows user agent', () => {
  test.use({ userAgent: WINDOWS_UA });

  test('wallpaper, image search and print show; no external player, no copy buttons', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const clip = await makeClip(lumora.home);
    shell.answer('set_wallpaper', () => ({ err: 'no desktop' }));
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([photo]);
    await viewer.openSheet();
    expect(await viewer.entryIds()).toEqual([
      'si-detail', 'si-edit', 'si-wallpaper', 'si-lens', 'si-print', 'si-open', 'si-share', 'si-idphoto', 'si-strip-exif', 'si-exif-edit', 'si-strip-gps', 'si-delete',
    ]);
    // The wallpaper's failure says only that it failed.
    await viewer.choose('si-wallpaper');
    await expect(viewer.toast('Something went wrong')).toHaveText('Something went wrong');
    await viewer.openSheet();
    await viewer.choose('si-detail');
    await expect(viewer.sheet.locator('.detail-table')).toBeVisible();
    await expect(viewer.sheet.locator('#detail-copy-selection, #detail-copy-path')).toHaveCount(0);
    await viewer.open([clip]);
    await shell.withMain(([main]) => main.library.openViewerActionSheet());
    expect(await viewer.entryIds()).toEqual(['si-detail', 'si-edit', 'si-wallpaper', 'si-lens', 'si-print', 'si-open', 'si-share', 'si-delete']);
  });
});

test.describe('the detail panel', () => {
  test('rows, escaped texts, the location link and the EXIF (more) section', async ({ page, shell, lumora }) => {
    const { file } = await makeCameraPhoto(lumora.home);
    shell.answer('plugin:opener|open_url', () => ({ ok: null }));
    // In the window, the link goes to the desktop's opener.
    await markAsNativeWindow(page);
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([file]);
    await viewer.openSheet();
    await viewer.choose('si-detail');
    await expect(viewer.sheet.locator('.detail-table')).toBeVisible();
    const rows = await viewer.rows();
    const size = (await run('stat', ['-c', '%s', file])).stdout.trim();
    expect(rows).toEqual([
      ['Path', file],
      ['File name', 'camera.jpg'],
      ['File size', `${(Number(size) / 1024).toFixed(1)} KB`],
      ['Date taken', '2024-01-15 12:30:00'],
      ['Resolution', '320 × 240 px'],
      ['EXIF Orientation', '1 (Normal)'],
      ['Format', 'image/jpg'],
      ['Make', '"Canon"'],
      ['Camera', '"EOS <R> & co"'],
      ['Aperture', 'f/2.8'],
      ['ISO', '200'],
      ['Shutter', '1/250 s'],
      ['Focal length', '50 mm'],
      ['Location', '-35.65880, 139.70000'],
      ['EXIF (more)'],
      ['Software', '"GIMP"'],
      ['Description', '"Harbour"'],
      ['Artist', '"Ann \\"A\\" Lee"'],
      ['Copyright', '"(c) 2024 Ann"'],
      ['Date/time original', '2024-01-15 12:30:00'],
      // exiftool carries the JFIF density over: 1 with no unit
      ['X resolution', '1 pixels per no absolute unit'],
      ['Y resolution', '1 pixels per no absolute unit'],
      ['Photographic sensitivity', '200'],
    ]);
    // Markup in a value is text; the link is the only element the rows hold.
    expect(await viewer.sheet.locator('td *').evaluateAll((els) => els.map((el) => el.id))).toEqual(['detail-gps-link']);
    await viewer.sheet.locator('#detail-gps-link').click();
    await expect.poll(() => shell.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([
      // full precision: 139 + 42/60 as the double it is
      { url: `https://www.google.com/maps?q=${encodeURIComponent('-35.6588,139.70000000000002')}` },
    ]);
  });

  test('a photo without EXIF shows dashes and no section; the copy buttons', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    shell.answer('copy_text_to_clipboard', () => ({ ok: null }));
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([photo]);
    await viewer.openSheet();
    await viewer.choose('si-detail');
    await expect(viewer.sheet.locator('.detail-table')).toBeVisible();
    const rows = Object.fromEntries(await viewer.rows());
    for (const label of ['Make', 'Camera', 'Aperture', 'ISO', 'Shutter', 'Focal length', 'Location']) expect(rows[label]).toBe('—');
    expect(rows['Date taken']).toMatch(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/);
    expect(rows).not.toHaveProperty('EXIF (more)');

    await viewer.sheet.locator('#detail-copy-selection').click();
    await expect(viewer.toast('Select text to copy')).toHaveCount(1);
    await viewer.sheet.locator('td', { hasText: 'image/jpg' }).selectText();
    await viewer.sheet.locator('#detail-copy-selection').click();
    await expect(viewer.toast('Copied')).toHaveCount(1);
    await viewer.sheet.locator('#detail-copy-path').click();
    await expect(viewer.toast('Path copied')).toHaveCount(1);
    expect(shell.callsOf('copy_text_to_clipboard').map((c) => c.args.text)).toEqual(['image/jpg', photo]);
  });
});

test.describe('the sheet is the topmost layer', () => {
  test('with a sheet open, keys are the sheet\'s: Escape closes only the sheet, arrows step nothing', async ({ page, shell, lumora }) => {
    const photos = await makePhotos(lumora.home, 2);
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open(photos);
    await viewer.expectFull(photos[0]);
    for (const entry of ['si-detail', null]) {
      await viewer.openSheet();
      if (entry) {
        await viewer.choose(entry);
        await expect(viewer.sheet.locator('.detail-table')).toBeVisible();
      }
      await viewer.press('ArrowRight');
      await viewer.press('Escape');
      await expect(viewer.sheet).toHaveCount(0);
      await expect(viewer.overlay).toBeVisible();
      expect(await viewer.index()).toBe(0);
    }
    // With no sheet left, Escape leaves the viewer, and no sheet stays over the grid.
    await viewer.press('Escape');
    await expect(viewer.overlay).toHaveCount(0);
    await expect(viewer.sheet).toHaveCount(0);
  });
});

test.describe('EXIF edits and removals', () => {
  test('the dialog shows stored texts and writes only the changed field', async ({ page, shell, lumora }) => {
    const { file, other } = await makeCameraPhoto(lumora.home);
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([file, other]);
    await page.evaluate(() => {
      window.__refreshes = [];
      window.addEventListener('thumb-force-refresh', (e) => window.__refreshes.push(e.detail));
    });
    const field = (key) => viewer.dialog.locator(`#exif-field-${key}`);

    await viewer.openSheet();
    await viewer.choose('si-exif-edit');
    await expect(viewer.dialog).toBeVisible();
    await expect(field('dateTimeOriginal')).toHaveValue('2024:01:15 12:30:00');
    await expect(field('dateTime')).toHaveValue('2024:01:16 08:00:00');
    await expect(field('artist')).toHaveValue('Ann "A" Lee');
    await expect(field('copyright')).toHaveValue('(c) 2024 Ann');
    // Typing goes to the field, not to the viewer's keys.
    await field('artist').fill('');
    await field('artist').pressSequentially('Bo d');
    await field('artist').press('ArrowRight');
    await page.locator('#exif-edit-save').click();
    await expect(viewer.dialog).toHaveCount(0);
    await expect(viewer.toast('EXIF updated')).toHaveCount(1);
    expect(shell.callsOf('edit_exif_field').map((c) => c.args)).toEqual([{ path: file, field: 'artist', value: 'Bo d' }]);
    expect(shell.callsOf('clear_thumb_cache_for').map((c) => c.args)).toEqual([{ path: file }]);
    const tags = await tagsOf(file);
    expect(tags['IFD0:Artist']).toBe('Bo d');
    expect(tags['IFD0:Copyright']).toBe('(c) 2024 Ann');
    expect(tags['ExifIFD:DateTimeOriginal']).toBe('2024:01:15 12:30:00');
    expect(await viewer.index()).toBe(0);
    const refreshes = await page.evaluate(() => window.__refreshes);
    expect(refreshes).toEqual([{ path: file, ts: expect.any(Number) }]);

    // Untouched: nothing is written, and the thumbnail is still refreshed.
    await viewer.openSheet();
    await viewer.choose('si-exif-edit');
    await page.locator('#exif-edit-save').click();
    await expect(viewer.dialog).toHaveCount(0);
    await expect.poll(() => shell.callsOf('clear_thumb_cache_for').length).toBe(2);
    await expect(viewer.toast('EXIF updated').last()).toBeVisible();
    expect(shell.callsOf('edit_exif_field')).toHaveLength(1);

    // A date in another form writes nothing and names the form; emptied removes.
    await viewer.openSheet();
    await viewer.choose('si-exif-edit');
    await field('copyright').fill('');
    await field('dateTime').fill('2024-01-16 08:00:00');
    await page.locator('#exif-edit-save').click();
    // The refusal is told inside the dialog, clear of its buttons, and not in a toast over them.
    const failure = viewer.dialog.locator('#exif-edit-error');
    await expect(failure).toHaveText('Could not update EXIF\nDates take the form YYYY:MM:DD HH:MM:SS (leave empty to remove)', { useInnerText: true });
    await expect(viewer.dialog).toBeVisible();
    await expect(viewer.toast('Could not update EXIF')).toHaveCount(0);
    const boxes = await page.evaluate(() => {
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
      };
      const ids = ['exif-edit-error', 'exif-edit-cancel', 'exif-edit-save'];
      return { parts: ids.map((id) => rect(document.getElementById(id))), dialog: rect(document.querySelector('#exif-edit-dialog [role="dialog"]')) };
    });
    const [error, cancel, save] = boxes.parts;
    expect(error.bottom).toBeLessThanOrEqual(cancel.top);
    expect(error.bottom).toBeLessThanOrEqual(save.top);
    // All three inside the dialog's own frame, none scrolled out of it.
    for (const part of boxes.parts) {
      expect(part.top).toBeGreaterThanOrEqual(boxes.dialog.top);
      expect(part.bottom).toBeLessThanOrEqual(boxes.dialog.bottom);
    }
    expect(shell.callsOf('edit_exif_field')).toHaveLength(1);
    await field('dateTime').fill('2024:02:03 04:05:06');
    await page.locator('#exif-edit-save').click();
    await expect(viewer.dialog).toHaveCount(0);
    expect(shell.callsOf('edit_exif_field').slice(1).map((c) => c.args.field)).toEqual(['dateTime', 'copyright']);
    const after = await tagsOf(file);
    expect(after['IFD0:ModifyDate']).toBe('2024:02:03 04:05:06');
    expect(after).not.toHaveProperty('IFD0:Copyright');

    // The program refuses (the file went away meanwhile): its text shows in the dialog.
    await viewer.openSheet();
    await viewer.choose('si-exif-edit');
    await field('artist').fill('Cy');
    await rm(file);
    await page.locator('#exif-edit-save').click();
    await expect(failure).toContainText('Could not update EXIF');
    await expect(failure).toContainText('EXIF読み取り失敗');
    await expect(viewer.dialog).toBeVisible();
    await expect(page.locator('#exif-edit-save')).toBeEnabled();
    await expect(viewer.toast('Could not update EXIF')).toHaveCount(0);
  });

  test('removing EXIF and GPS asks first, says what stays, and reports the outcome', async ({ page, shell, lumora }) => {
    const { file } = await makeCameraPhoto(lumora.home);
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await viewer.open([file]);
    const questions = [];
    let accept = false;
    page.on('dialog', (d) => {
      questions.push(d.message());
      void (accept ? d.accept() : d.dismiss());
    });

    await viewer.openSheet();
    await viewer.choose('si-strip-gps');
    await expect.poll(() => questions.length).toBe(1);
    expect(questions[0]).toBe('Remove all GPS metadata from this file?\n\nThis cannot be undone (JPEG only).');
    expect(shell.callsOf('strip_gps')).toHaveLength(0);

    accept = true;
    await viewer.openSheet();
    await viewer.choose('si-strip-gps');
    await expect(viewer.toast('GPS metadata removed')).toHaveCount(1);
    let tags = await tagsOf(file);
    expect(Object.keys(tags).filter((k) => k.includes('GPS'))).toEqual([]);
    expect(tags['IFD0:Make']).toBe('Canon');

    await viewer.openSheet();
    await viewer.choose('si-strip-exif');
    await expect(viewer.toast('EXIF removed')).toHaveCount(1);
    expect(questions[2]).toBe(
      `Remove all EXIF metadata from this file?\n\nThis cannot be undone (JPEG/PNG only).\nXMP, IPTC and PNG text chunks are kept.\n\n${file}`,
    );
    tags = await tagsOf(file);
    expect(tags).not.toHaveProperty('IFD0:Make');
    expect(shell.callsOf('clear_thumb_cache_for')).toHaveLength(2);

    // A failure shows the native text under the entry's own.
    await writeFile(file, 'not a jpeg');
    await viewer.openSheet();
    await viewer.choose('si-strip-exif');
    await expect(viewer.toast('Could not remove EXIF')).toHaveText(
      'Could not remove EXIF\nthe file signature didn\'t match the expected signature',
    );
  });
});

test.describe('the toast', () => {
  test('two lines, markup as text, two at once above the sheet and each on its own clock', async ({ page, shell }) => {
    const viewer = new SheetsPage(page, shell);
    await viewer.start();
    await page.clock.install();
    await pauseClockSoon(page);
    await shell.withMain(([main]) => main.library.showToast('Saved <b>a&b</b>\nsecond line'));
    await page.clock.runFor(500);
    await shell.withMain(([main]) => main.library.showToast('later'));
    const first = viewer.toast('Saved');
    await expect(first).toHaveText('Saved <b>a&b</b>\nsecond line');
    await expect(first.locator('b')).toHaveCount(0);
    const box = await first.boundingBox();
    expect(box.height).toBeGreaterThan(30);  // two lines of 13 px at 1.6
    await expect(first).toHaveCSS('padding', '10px 20px');
    await expect(first).toHaveCSS('border-radius', '12px');
    await expect(first).toHaveCSS('pointer-events', 'none');
    expect(Number(await first.evaluate((el) => getComputedStyle(el).zIndex))).toBeGreaterThan(10060);
    await expect(viewer.toasts).toHaveCount(2);
    await page.clock.runFor(2600);
    await expect(viewer.toasts).toHaveText(['later']);
    await page.clock.runFor(500);
    await expect(viewer.toasts).toHaveCount(0);
  });
});

for (const { locale, text } of [
  { locale: 'en-US', text: 'Lumora is shown in a browser here: this desktop action is not available' },
  { locale: 'ja-JP', text: 'ブラウザで表示しているため、このデスクトップ操作は使えません' },
]) {
  test.describe(`in a browser (${locale})`, () => {
    test.use({ locale });

    test('the location link opens a tab of this browser; failed desktop actions say why in the page language', async ({ page, shell, lumora }) => {
      const { file } = await makeCameraPhoto(lumora.home);
      const clip = await makeClip(lumora.home);
      // What a desktop without handlers answers in browser mode.
      for (const cmd of ['open_with_default', 'share_via_mail', 'reveal_in_explorer', 'open_video_external']) {
        shell.answer(cmd, () => ({ err: 'Operation not supported' }));
      }
      await page.context().route('https://www.google.com/**', (route) => route.fulfill({ body: 'map', contentType: 'text/plain' }));
      const viewer = new SheetsPage(page, shell);
      await viewer.start();
      await viewer.open([file, clip]);
      await viewer.openSheet();
      await viewer.choose('si-detail');
      const link = viewer.sheet.locator('#detail-gps-link');
      const want = `https://www.google.com/maps?q=${encodeURIComponent('-35.6588,139.70000000000002')}`;
      await expect(link).toHaveAttribute('href', want);
      const [tab] = await Promise.all([page.context().waitForEvent('page'), link.click()]);
      await expect.poll(() => tab.url()).toBe(want);
      await tab.close();
      expect(shell.callsOf('plugin:opener|open_url')).toEqual([]);

      const steps = [
        { item: 'image', entries: ['si-open'] },
        { item: 'image', entries: ['si-share', 'sh-mail'] },
        { item: 'image', entries: ['si-share', 'sh-explorer'] },
        { item: 'clip', entries: ['si-external-video'] },
      ];
      for (const step of steps) {
        await test.step(step.entries.join(' > '), async () => {
          await page.evaluate(() => document.querySelectorAll('.viewer-toast').forEach((el) => el.remove()));
          if (step.item === 'clip' && (await viewer.index()) !== 1) {
            await page.evaluate(() => document.getElementById('bottom-sheet-overlay')?.remove());
            await viewer.press('ArrowRight');
            await expect(viewer.counter).toHaveText('2 / 2');
          }
          // Each sheet takes the place of the one before.
          await shell.withMain(([main]) => main.library.openViewerActionSheet());
          for (const id of step.entries) await viewer.choose(id);
          await expect(viewer.toasts).toHaveText([text]);
        });
      }
      for (const cmd of ['open_with_default', 'share_via_mail', 'reveal_in_explorer']) expect(shell.callsOf(cmd).map((c) => c.args)).toEqual([{ path: file }]);
      expect(shell.callsOf('open_video_external').map((c) => c.args)).toEqual([{ path: clip }]);
    });
  });
}
