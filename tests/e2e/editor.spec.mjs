// The image editor against the real program and real files: reached from the sheet's Edit, its
// turns and crops (through a rotation, compounding), drawing with undo, redo and clear-all, a
// late load of an earlier opening, the fast bitmap's proportions, saves read back from the disk
// and the day they show under on the timeline. Also the sheet's file actions on Linux.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test, expect, markAsNativeWindow } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { ViewerPage, makePhotos } from './viewer_page.mjs';

const run = promisify(execFile);
test.use({ lumoraOptions: { env: LIBRARY_ENV } });

/** Width, height and loader of a file as libvips reads it. */
/** In ~/Pictures, canon.jpg (a Canon photo without a position) and fuji.jpg (a Fujifilm photo
 * of another day with one), and the name copy.jpg. */
async function twoCamerasPhotos(lumora) {
  const corpus = fileURLToPath(new URL('../metadata/makernotes/', import.meta.url));
  const dir = path.join(lumora.home, 'Pictures');
  await mkdir(dir, { recursive: true });
  const edited = path.join(dir, 'canon.jpg');
  const other = path.join(dir, 'fuji.jpg');
  await copyFile(path.join(corpus, 'Canon.jpg'), edited);
  await copyFile(path.join(corpus, 'GPS.jpg'), other);
  return { edited, other, copy: path.join(dir, 'copy.jpg') };
}

/** canon.jpg, open in the editor, turned right and saved as over fuji.jpg (the dialog asks
 * first), then as copy.jpg. */
async function rotatedAndSavedOverThenAsNew(page, ed) {
  await ed.tab('rotate');
  await page.locator('#btnRotR').click();
  await page.locator('#btnEditorSaveAs').click();
  await expect(page.locator('.file-dialog-name')).toHaveValue('canon.jpg');
  await page.locator('.file-dialog-name').fill('fuji.jpg');
  await page.locator('.file-dialog-ok').click();
  await expect(page.locator('.file-dialog-error')).toContainText('fuji.jpg');
  await page.locator('.file-dialog-ok').click();
  await expect(ed.save).toHaveText('✅ 完了');
  await expect(ed.save).toHaveText('Overwrite');
  await page.locator('#btnEditorSaveAs').click();
  await expect(page.locator('.file-dialog-name')).toHaveValue('canon.jpg');
  await page.locator('.file-dialog-name').fill('copy.jpg');
  await page.locator('.file-dialog-name').press('Enter');
  await expect(ed.save).toHaveText('✅ 完了');
}

async function header(file) {
  const field = async (f) => (await run('vipsheader', ['-f', f, file])).stdout.trim();
  return { width: Number(await field('width')), height: Number(await field('height')), loader: await field('vips-loader') };
}

class EditorPage extends ViewerPage {
  constructor(page, shell) {
    super(page, shell);
    this.editor = page.locator('#editor-overlay');
    this.save = page.locator('#btnEditorSave');
  }

  /** Opens the viewer on the file and chooses Edit in its sheet. */
  async editFromSheet(file) {
    await this.open([file]);
    await this.page.locator('#btnMenu').click();
    await this.page.locator('#si-edit').click();
    await expect(this.editor).toBeVisible();
  }

  /** The editor's state, in plain values. */
  state() {
    return this.shell.withMain(([main]) => {
      const s = main.actions.editorState;
      return { path: s.path, rotation: s.rotation, crop: s.crop, full: s.full?.naturalWidth ?? 0, preview: s.preview?.src ?? '' };
    });
  }

  async tab(name) {
    await this.page.locator(`.editor-tab[data-tab="${name}"]`).click();
  }
}

test.describe('the editor', () => {
  test('turns, a crop through a quarter turn, compounding crops and the saves', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const ed = new EditorPage(page, shell);
    await ed.start();
    await ed.editFromSheet(photo);
    await expect.poll(async () => (await ed.state()).full).toBe(320);
    expect((await ed.state()).path).toBe(photo);

    await ed.tab('rotate');
    for (let i = 0; i < 4; i++) await page.locator('#btnRotR').click();
    expect((await ed.state()).rotation).toBe(0);
    await page.locator('#btnRotL').click();
    expect((await ed.state()).rotation).toBe(270);
    await page.locator('#btnRotR').click();
    await page.locator('#btnRotR').click();
    expect((await ed.state()).rotation).toBe(90);
    // Turned a quarter clockwise, the canvas stands upright.
    const canvas = await page.locator('#editor-canvas').evaluate((c) => [c.width, c.height]);
    expect(canvas[0]).toBeLessThan(canvas[1]);

    // The left half of the turned picture is the bottom half of the source.
    await ed.tab('crop');
    await expect(page.locator('#crop-svg .crop-handle')).toHaveCount(8);
    await shell.withMain(([main]) => Object.assign(main.actions.editorState.frame, { x: 0, y: 0, w: 0.5, h: 1 }));
    await page.locator('#btnCropApply').click();
    await expect(page.getByText('トリミングを適用しました')).toBeVisible();
    let crop = (await ed.state()).crop;
    expect(crop.x).toBeCloseTo(0, 2);
    expect(crop.y).toBeCloseTo(0.5, 2);
    expect(crop.w).toBeCloseTo(1, 2);
    expect(crop.h).toBeCloseTo(0.5, 2);
    await expect(page.locator('#crop-svg')).toBeHidden();

    // A second Apply takes the reset frame (5 % off each side) inside the first crop.
    await page.locator('#btnCropApply').click();
    crop = (await ed.state()).crop;
    expect(crop.w).toBeCloseTo(0.9, 2);
    expect(crop.h).toBeCloseTo(0.45, 2);
    expect(crop.y).toBeCloseTo(0.5 + 0.025, 2);

    const before = await readFile(photo);
    // Save as: a new PNG; the source stays as it was and the editor keeps editing it.
    const copy = path.join(path.dirname(photo), 'copy.png');
    await page.locator('#btnEditorSaveAs').click();
    // Browser mode: the page's own save dialog, in the source's folder with its name.
    await expect(page.locator('.file-dialog-path')).toHaveValue(path.dirname(photo));
    await expect(page.locator('.file-dialog-name')).toHaveValue(path.basename(photo));
    await page.locator('.file-dialog-name').fill('copy.png');
    await page.locator('.file-dialog-name').press('Enter');
    await expect(ed.save).toHaveText('✅ 完了');
    await expect(ed.save).toHaveText('Overwrite');
    expect(await header(copy)).toEqual({ width: 108, height: 288, loader: 'pngload' });
    expect((await readFile(photo)).equals(before)).toBe(true);
    expect((await ed.state()).path).toBe(photo);

    await ed.save.click();
    await expect(ed.save).toHaveText('✅ 完了');
    expect(await header(photo)).toEqual({ width: 108, height: 288, loader: 'jpegload' });
    expect(shell.callsOf('clear_thumb_cache_for').map((c) => c.args.path)).toEqual([copy, photo]);
  });

  test("save as over another photo and under a new name: the new files carry the edited photo's camera, date and place", async ({ page, shell, lumora }) => {
    const { edited, other, copy } = await twoCamerasPhotos(lumora);
    const tags = async (file) =>
      JSON.parse((await run('exiftool', ['-j', '-n', '-Make', '-Model', '-DateTimeOriginal', '-GPSLatitude', '-GPSLongitude', file])).stdout)[0];
    const want = await tags(edited);
    delete want.SourceFile;

    const ed = new EditorPage(page, shell);
    await ed.start();
    await ed.editFromSheet(edited);
    await expect.poll(async () => (await ed.state()).full).toBeGreaterThan(0);
    await rotatedAndSavedOverThenAsNew(page, ed);

    for (const file of [other, copy]) {
      const got = await tags(file);
      delete got.SourceFile;
      expect(got, file).toEqual(want);
    }
    expect(shell.callsOf('save_image_from_base64').map((c) => [c.args.path, c.args.sourcePath])).toEqual([
      [other, edited],
      [copy, edited],
    ]);
  });

  test("the saves show at once under the edited photo's day on the timeline, under the program's own scan and watcher", async ({ page, shell, lumora }) => {
    // Taken on 2003/12/04 and 2002/07/13 (UTC, as the program runs here).
    const { edited, other, copy } = await twoCamerasPhotos(lumora);
    const days = () =>
      page.evaluate(() => {
        const out = {};
        for (const day of document.querySelectorAll('#timeline-body > .timeline-day-anchor')) {
          out[day.dataset.date] = [...day.querySelectorAll('.img-thumb-wrap[data-path]')].map((w) => w.dataset.path).sort();
        }
        return out;
      });

    await shell.open();
    // Scanned, watched and dated by the capture dates.
    await expect.poll(days, { timeout: 30_000 }).toEqual({ '2003/12/04': [edited], '2002/07/13': [other] });

    const ed = new EditorPage(page, shell);
    await ed.editFromSheet(edited);
    await expect.poll(async () => (await ed.state()).full).toBeGreaterThan(0);
    // Over the photo of the other day, under a new name, and over the edited photo itself.
    await rotatedAndSavedOverThenAsNew(page, ed);
    await expect(ed.save).toHaveText('Overwrite');
    await ed.save.click();
    await expect(ed.save).toHaveText('✅ 完了');

    // Back on the timeline, with no reload: every saved file under the edited photo's day, none
    // under the day of the save or under the replaced photo's day.
    await page.locator('#btnEditorBack').click();
    await expect(page.locator('#timeline-body')).toBeVisible();
    await expect.poll(days, { timeout: 20_000 }).toEqual({ '2003/12/04': [edited, copy, other].sort() });
  });

  test('drawing with undo, redo, clear-all and the Ctrl keys; the drawing lands in the save', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const ed = new EditorPage(page, shell);
    await ed.start();
    await ed.editFromSheet(photo);
    await expect.poll(async () => (await ed.state()).full).toBe(320);
    await ed.tab('draw');
    const layer = page.locator('#draw-canvas');
    await expect(layer).toBeVisible();
    const box = await layer.boundingBox();
    const stroke = async (x1, y1, x2, y2) => {
      await page.mouse.move(box.x + box.width * x1, box.y + box.height * y1);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * x2, box.y + box.height * y2, { steps: 4 });
      await page.mouse.up();
    };
    const state = () =>
      shell.withMain(([main]) => {
        const d = main.actions.drawState;
        return { ops: d.ops.map((o) => o.tool ?? o.type), redo: d.redo.map((o) => o.tool ?? o.type) };
      });
    await page.locator('.draw-swatch[data-color="#FFFFFF"]').click();
    await page.locator('#draw-size').evaluate((el) => {
      el.value = '20';
      el.dispatchEvent(new Event('input'));
    });
    await stroke(0.1, 0.5, 0.9, 0.5);
    await page.locator('.draw-tool[data-tool="line"]').click();
    await stroke(0.5, 0.5, 0.5, 0.5); // press and release in place: nothing
    await stroke(0.1, 0.1, 0.9, 0.9);
    expect(await state()).toEqual({ ops: ['pen', 'line'], redo: [] });
    await page.keyboard.press('Control+z');
    expect(await state()).toEqual({ ops: ['pen'], redo: ['line'] });
    page.once('dialog', (d) => d.accept());
    await page.locator('#btnDrawClear').click();
    expect(await state()).toEqual({ ops: [], redo: ['pen', 'line'] });
    await page.keyboard.press('Control+y');
    await page.keyboard.press('Control+Shift+Z');
    expect(await state()).toEqual({ ops: ['line', 'pen'], redo: [] });
    await page.locator('#btnDrawUndo').click();
    expect(await state()).toEqual({ ops: ['line'], redo: ['pen'] });
    await page.locator('#btnDrawRedo').click();

    await ed.save.click();
    await expect(ed.save).toHaveText('✅ 完了');
    // The white pen stroke crosses the middle row of the (dark) photo.
    const { stdout } = await run('vips', ['getpoint', photo, '160', '120']);
    expect(stdout.trim().split(/\s+/).map(Number).every((v) => v > 200)).toBe(true);
  });

  test('a late preview of an earlier opening is ignored', async ({ page, shell, lumora }) => {
    const [first, second] = await makePhotos(lumora.home, 2);
    const hold = shell.holdAnswers('get_thumbnail');
    const ed = new EditorPage(page, shell);
    await ed.start();
    await shell.withMain(([main, f]) => main.navigate({ type: 'editor', path: f }), first);
    await expect.poll(() => hold.held.size).toBe(1);
    await shell.withMain(([main, f]) => main.navigate({ type: 'editor', path: f }), second);
    await expect.poll(() => hold.held.size).toBe(2);
    const late = `data:image/jpeg;base64,${(await readFile(first)).toString('base64')}`;
    const [firstCall] = hold.pending;
    expect(firstCall.args).toEqual({ path: first, size: 960 });
    hold.release(firstCall, { ok: late });
    await expect.poll(async () => (await ed.state()).full).toBe(320);
    const s = await ed.state();
    expect(s.path).toBe(second);
    expect(s.preview).not.toBe(late);
    hold.stop();
  });

  test('the fast bitmap keeps the photo proportions, never stretched to its box', async ({ page, shell, lumora }) => {
    // Both larger than the box the fast decode fits into, one wide, one tall.
    const [wide] = await makePhotos(lumora.home, 1, { width: 4800, height: 1200, sub: 'wide' });
    const [tall] = await makePhotos(lumora.home, 1, { width: 1000, height: 3000, sub: 'tall' });
    // Only the fast bitmap arrives: the preview's answer and the full image's load are held.
    const preview = shell.holdAnswers('get_thumbnail');
    const fullLoads = [];
    await page.route(
      (url) => url.pathname === '/asset',
      (route) => (route.request().resourceType() === 'image' ? fullLoads.push(route) : route.continue()),
    );
    const ed = new EditorPage(page, shell);
    await ed.start();
    for (const [photo, w, h] of [[wide, 4800, 1200], [tall, 1000, 3000]]) {
      await shell.withMain(([main, p]) => main.navigate({ type: 'editor', path: p }), photo);
      const drawn = () =>
        shell.withMain(([main]) => {
          const { bitmap, full, path: p } = main.actions.editorState;
          const canvas = document.getElementById('editor-canvas');
          return { path: p, full: full?.naturalWidth ?? 0, bitmap: bitmap ? [bitmap.width, bitmap.height] : null, canvas: [canvas.width, canvas.height] };
        });
      await expect
        .poll(async () => {
          const now = await drawn();
          return now.path === photo && now.bitmap !== null;
        })
        .toBe(true);
      const s = await drawn();
      expect(s.full).toBe(0);
      // Reduced, and by one factor on both sides (rounding aside).
      expect(s.bitmap[0]).toBeLessThan(w);
      expect(Math.abs(s.bitmap[0] / s.bitmap[1] - w / h)).toBeLessThan(w / h / 100);
      expect(Math.abs(s.canvas[0] / s.canvas[1] - w / h)).toBeLessThan(w / h / 50);
    }
    await expect.poll(() => fullLoads.length).toBe(2);
    for (const route of fullLoads) await route.abort();
    preview.stop();
  });

  test('a GIF or BMP offers only save as: overwrite is off before any edit, the dialog proposes PNG, a .gif name is refused up front', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const ed = new EditorPage(page, shell);
    await ed.start();
    for (const ext of ['gif', 'bmp']) {
      await test.step(ext, async () => {
        const file = path.join(path.dirname(photo), `pic-${ext}.${ext}`);
        await run('convert', [photo, file]);
        const before = await readFile(file);
        await shell.withMain(([main, p]) => main.navigate({ type: 'editor', path: p }), file);
        await expect(ed.editor).toBeVisible();
        await expect(ed.save).toBeDisabled();
        await expect(ed.save).toHaveAttribute('title', /上書き保存できません/);
        await expect.poll(async () => (await ed.state()).full).toBe(320);
        await ed.tab('rotate');
        await page.locator('#btnRotR').click();

        const saves = shell.callsOf('save_image_from_base64').length;
        await page.locator('#btnEditorSaveAs').click();
        await expect(page.locator('.file-dialog-name')).toHaveValue(`pic-${ext}.png`);
        await page.locator('.file-dialog-name').press('Enter');
        await expect(ed.save).toHaveText('✅ 完了');
        expect(await header(path.join(path.dirname(file), `pic-${ext}.png`))).toEqual({ width: 240, height: 320, loader: 'pngload' });
        expect(shell.callsOf('save_image_from_base64')).toHaveLength(saves + 1);

        // A name the save cannot write is refused before any command; the edit stays.
        await page.locator('#btnEditorSaveAs').click();
        // The dialog fills in its proposal once it has listed the folder: type after that.
        await expect(page.locator('.file-dialog-name')).toHaveValue(`pic-${ext}.png`);
        await page.locator('.file-dialog-name').fill(`again.${ext}`);
        await page.locator('.file-dialog-name').press('Enter');
        await expect(page.locator('.file-dialog-name')).toHaveCount(0);
        await expect(page.getByText(`この拡張子には保存できません: .${ext}`)).toBeVisible();
        expect(shell.callsOf('save_image_from_base64')).toHaveLength(saves + 1);
        await expect(ed.save).not.toHaveText('❌ エラー');
        expect((await ed.state()).rotation).toBe(90);
        expect((await readFile(file)).equals(before)).toBe(true);
      });
    }
  });

  test('an export past the canvas limit fails before any command', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    const ed = new EditorPage(page, shell);
    await ed.start();
    await ed.editFromSheet(photo);
    await expect.poll(async () => (await ed.state()).full).toBe(320);
    const { mtimeMs } = await stat(photo);
    await page.evaluate(() => {
      HTMLCanvasElement.prototype.toDataURL = () => 'data:,';
    });
    await ed.save.click();
    await expect(ed.save).toHaveText('❌ エラー');
    expect(shell.callsOf('save_image_from_base64')).toEqual([]);
    expect((await stat(photo)).mtimeMs).toBe(mtimeMs);
  });
});

test.describe('the sheet on Linux', () => {
  test('open-with, mail and the file manager send the path as held and toast a failure', async ({ page, shell, lumora }) => {
    const [photo] = await makePhotos(lumora.home, 1);
    // The window's toasts: the system's own texts (a browser's are in viewer_sheets.spec.mjs).
    await markAsNativeWindow(page);
    shell.answer('open_with_default', () => ({ err: 'no application is set to open <image/jpeg> files' }));
    shell.answer('share_via_mail', () => ({ ok: null }));
    shell.answer('reveal_in_explorer', () => ({ err: 'no file manager' }));
    const viewer = new EditorPage(page, shell);
    await viewer.start();
    await viewer.open([photo]);
    const sheet = page.locator('#bottom-sheet-overlay');
    await page.locator('#btnMenu').click();
    await sheet.locator('#si-open').click();
    await expect(viewer.toasts.filter({ hasText: 'no application' })).toHaveText('no application is set to open <image/jpeg> files');
    await page.locator('#btnMenu').click();
    await sheet.locator('#si-share').click();
    await sheet.locator('#sh-mail').click();
    await page.locator('#btnMenu').click();
    await sheet.locator('#si-share').click();
    await sheet.locator('#sh-explorer').click();
    await expect(viewer.toasts.filter({ hasText: 'no file manager' })).toHaveCount(1);
    for (const cmd of ['open_with_default', 'share_via_mail', 'reveal_in_explorer'])
      expect(shell.callsOf(cmd).map((c) => c.args)).toEqual([{ path: photo }]);
  });
});
