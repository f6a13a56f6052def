// The viewer's PDF pages in Chromium against the real program: labels, pages loaded as they
// come near, copying the text, the notes and messages of files that do not open or are large,
// moving on while pages load, and names shown as text.
import { test, expect } from './support/fixtures.mjs';
import { makePhotos } from './viewer_page.mjs';
import { makePdf, PdfViewerPage } from './pdf_page.mjs';

const MiB = 1_048_576;

/** Opens the viewer on `list` at `index` with the library kept quiet. */
async function openViewer({ page, shell }, list, index = 0) {
  const viewer = new PdfViewerPage(page, shell);
  await viewer.start();
  await viewer.open(list, { index });
  return viewer;
}

test('pages are labelled, the first three load at once and far ones only when scrolled to', async ({ page, shell, lumora }) => {
  const pdf = await makePdf(lumora.home, 'twelve.pdf', { count: 12 });
  const viewer = await openViewer({ page, shell }, [pdf]);
  await expect(viewer.pages).toHaveCount(12);
  await expect(viewer.labels.first()).toHaveText('1 / 12');
  await expect(viewer.labels.last()).toHaveText('12 / 12');
  await expect(page.locator('#viewer-main')).toHaveClass(/viewer-main--pdf/);
  await expect(viewer.img).toBeHidden();
  for (const i of [0, 1, 2]) await viewer.expectLoaded(i);
  expect(viewer.requestedPages().slice(0, 3).sort()).toEqual([0, 1, 2]);
  await expect(viewer.image(0)).toHaveAttribute('alt', 'PDF page 1');
  expect(viewer.requestedPages()).not.toContain(11);

  // The wheel scrolls the pages natively instead of zooming the viewer.
  const box = await viewer.column.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 600);
  await expect.poll(() => viewer.column.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  expect(await viewer.slot.evaluate((el) => el.style.transform)).toContain('scale(1)');

  await viewer.scrollTo(11);
  await viewer.expectLoaded(11);
  // Each page is asked for once, however often it comes into view.
  await viewer.scrollTo(0);
  await viewer.scrollTo(11);
  const asked = viewer.requestedPages();
  expect(new Set(asked).size).toBe(asked.length);
});

test.describe('copying the text', () => {
  test.use({ contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] } });

  test('the button copies every page, through the web clipboard in browser mode', async ({ page, shell, lumora }) => {
    const pdf = await makePdf(lumora.home, 'text.pdf', { pages: [{ text: 'Alpha page' }, { text: '' }, { text: 'Gamma page' }] });
    const viewer = await openViewer({ page, shell }, [pdf]);
    await viewer.copyButton.click();
    await expect(viewer.toasts.last()).toHaveText('Text copied to clipboard');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('Alpha page\n\nGamma page');
    // The window's clipboard was asked first and could not take it.
    expect(shell.callsOf('copy_text_to_clipboard').map((c) => c.args.text)).toEqual(['Alpha page\n\nGamma page']);
  });

  test('a document without text says so', async ({ page, shell, lumora }) => {
    const pdf = await makePdf(lumora.home, 'scan.pdf', { count: 2, numbered: false });
    const viewer = await openViewer({ page, shell }, [pdf]);
    await viewer.copyButton.click();
    await expect(viewer.toasts.last()).toHaveText('No extractable text in this PDF');
  });

  test('garbled text on page 1 replaces the button with the note', async ({ page, shell, lumora }) => {
    const pdf = await makePdf(lumora.home, 'garbled.pdf', { count: 2, unmapped: 'AAB' });
    const viewer = await openViewer({ page, shell }, [pdf]);
    await expect(viewer.garbledNote).toHaveText(/replacement characters detected/);
    await expect(viewer.copyButton).toHaveCount(0);
    await expect(viewer.pages).toHaveCount(2);
  });
});

test('files that do not open show their message', async ({ page, shell, lumora }) => {
  const locked = await makePdf(lumora.home, 'locked.pdf', { count: 1, password: 'secret' });
  const damaged = await makePdf(lumora.home, 'damaged.pdf', { count: 1 });
  const { writeFile } = await import('node:fs/promises');
  await writeFile(damaged, 'not a document at all\n');
  const viewer = await openViewer({ page, shell }, [locked, damaged]);
  await expect(viewer.notice).toHaveText('Could not open this PDF. A password may be required.');
  await viewer.press('ArrowRight');
  await expect(viewer.notice).toHaveText(/^Could not open this PDF\. The format may be unsupported/);
  await expect(viewer.pages).toHaveCount(0);
});

test('a 200 MiB file asks first; declining opens nothing more', async ({ page, shell, lumora }) => {
  const pdf = await makePdf(lumora.home, 'large.pdf', { count: 2, size: 200 * MiB });
  /** @type {string[]} */
  const questions = [];
  page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void dialog.dismiss();
  });
  const viewer = await openViewer({ page, shell }, [pdf]);
  await expect(viewer.notice).toHaveText('Opening the PDF was cancelled.');
  expect(questions).toEqual(['This PDF is very large and may use a lot of memory.\n\nSize: 200.0 MB\n\nContinue?']);
  expect(shell.callsOf('get_pdf_page_count')).toHaveLength(0);
  expect(shell.callsOf('get_pdf_page')).toHaveLength(0);
});

test('a 6 GiB file shows the too-large box without asking or counting', async ({ page, shell, lumora }) => {
  const pdf = await makePdf(lumora.home, 'huge.pdf', { count: 1, size: 6 * 1024 * MiB });
  let asked = false;
  page.on('dialog', (dialog) => {
    asked = true;
    void dialog.dismiss();
  });
  const viewer = await openViewer({ page, shell }, [pdf]);
  await expect(viewer.notice).toHaveText('This PDF is too large (limit 5.00 GB).\n\nSize: 6.00 GB');
  expect(asked).toBe(false);
  expect(shell.callsOf('get_pdf_page_count')).toHaveLength(0);
});

test('a document without pages says so and offers no copy', async ({ page, shell, lumora }) => {
  const pdf = await makePdf(lumora.home, 'empty.pdf', { count: 0 });
  const viewer = await openViewer({ page, shell }, [pdf]);
  await expect(viewer.column).toHaveText('No pages to display');
  await expect(viewer.copyButton).toHaveCount(0);
});

test('moving on while pages load shows nothing of the old document', async ({ page, shell, lumora }) => {
  const [photo] = await makePhotos(lumora.home, 1);
  const pdf = await makePdf(lumora.home, 'slow.pdf', { count: 5 });
  const hold = shell.holdAnswers('get_pdf_page', { program: true });
  const viewer = await openViewer({ page, shell }, [pdf, photo]);
  await expect(viewer.pages).toHaveCount(5);
  await expect.poll(() => hold.answered.length >= 3).toBe(true);
  // The next load waits for the hand-over of the first pages, then takes the column back.
  await viewer.press('ArrowRight');
  hold.passThrough();
  hold.stop();
  await viewer.expectFull(photo);
  await expect(viewer.pages).toHaveCount(0);
  await expect(page.locator('#viewer-main')).not.toHaveClass(/viewer-main--pdf/);
});

test('401 pages are all placed, and each page image fails dimmed', async ({ page, shell, lumora }) => {
  const pdf = await makePdf(lumora.home, 'many.pdf', { count: 401, numbered: false });
  const viewer = await openViewer({ page, shell }, [pdf]);
  await expect(viewer.pages).toHaveCount(401);
  await expect(viewer.labels.last()).toHaveText('401 / 401');
  for (const i of [0, 1, 2]) {
    await expect(viewer.image(i)).toHaveCSS('opacity', '0.25');
    await expect(viewer.image(i)).toHaveAttribute('alt', 'Could not load image (check permissions or file type)');
  }
});

test('a file name with markup is shown as text', async ({ page, shell, lumora }) => {
  const [photo] = await makePhotos(lumora.home, 1);
  const odd = `${photo.slice(0, photo.lastIndexOf('/'))}/<img src=x onerror="window.__pwned=1">.pdf`;
  const viewer = await openViewer({ page, shell }, [odd]);
  await expect(viewer.notice).toHaveText(`file not found: ${odd}`);
  await expect(viewer.notice.locator('img')).toHaveCount(0);
  expect(await page.evaluate(() => window.__pwned ?? 0)).toBe(0);
});

test('open error texts and sizes as the viewer words them', async ({ shell }) => {
  await shell.open();
  const got = await shell.withMain(
    ([main]) => ({
      errors: [
        'PDF file too large (max 5 GB)',
        'pdf file too large (MAX 5.00 gb)',
        'PDF file too large (max 512MB)',
        'PDF file too large',
        'LUMORA_PDF_ERR:FORMAT|bad xref',
        'something FormatError inside',
        'LUMORA_PDF_ERR:PASSWORD|locked',
        'LUMORA_PDF_ERR:OTHER|open PDF: gone',
        'file not found: /x.pdf',
      ].map((text) => main.pdf.pdfOpenErrorText(text)),
      asError: main.pdf.pdfOpenErrorText(new Error('LUMORA_PDF_ERR:PASSWORD|x')),
      sizes: [Number.NaN, -1, 0, 1023, 1024, 1536, 1_048_576, 209_715_200, 5_368_709_120, 6_442_450_944, '12'].map(
        (n) => main.pdf.formatPdfSize(n),
      ),
    }),
  );
  expect(got.errors).toEqual([
    'This PDF is too large (limit 5 GB).\n\nSize: —',
    'This PDF is too large (limit 5.00 gb).\n\nSize: —',
    'This PDF is too large (limit 512MB).\n\nSize: —',
    'Could not open this PDF.',
    'Could not open this PDF. The format may be unsupported, or the file structure may be incompatible.\n\nIf it opens in Adobe Acrobat or similar, this is often a PDFium compatibility issue rather than file corruption.',
    'Could not open this PDF. The format may be unsupported, or the file structure may be incompatible.\n\nIf it opens in Adobe Acrobat or similar, this is often a PDFium compatibility issue rather than file corruption.',
    'Could not open this PDF. A password may be required.',
    'Could not open this PDF.',
    'file not found: /x.pdf',
  ]);
  expect(got.asError).toBe('Could not open this PDF. A password may be required.');
  expect(got.sizes).toEqual(['—', '—', '0 B', '1023 B', '1 KB', '2 KB', '1.0 MB', '200.0 MB', '5.00 GB', '6.00 GB', '—']);
});
