// The viewer's PDF pages as the browser tests meet them: PDF fixtures written by the project's
// fixture program, and what the page column shows and asks the program for.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';
import { ViewerPage } from './viewer_page.mjs';

const run = promisify(execFile);

const FIXTURE_BIN = process.env.LUMORA_BIN
  ? path.join(path.dirname(path.resolve(process.env.LUMORA_BIN)), 'lumora_pdf_fixture')
  : new URL('../../build/lumora_pdf_fixture', import.meta.url).pathname;

/**
 * Writes a PDF under `<home>/Documents` (see tests/support/pdf_maker.hpp for the keys).
 * @param {string} home
 * @param {string} name
 * @param {object} spec  {count, numbered, pages, field, unmapped, password, size}
 */
export async function makePdf(home, name, spec = {}) {
  const dir = path.join(home, 'Documents');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await run(FIXTURE_BIN, [file, JSON.stringify(spec)]);
  return file;
}

export class PdfViewerPage extends ViewerPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./support/shell_page.mjs').ShellPage} shell
   */
  constructor(page, shell) {
    super(page, shell);
    this.column = page.locator('#viewer-media-slot > #viewer-pdf-root');
    this.pages = this.column.locator('.viewer-pdf-page');
    this.labels = this.column.locator('.viewer-pdf-page-label');
    this.copyButton = this.column.locator('.viewer-pdf-toolbar button');
    this.garbledNote = this.column.locator('.viewer-pdf-toolbar .viewer-pdf-mojibake-note');
    this.notice = this.column.locator('.viewer-pdf-notice');
  }

  /** The page image of index i. @param {number} i */
  image(i) {
    return this.column.locator(`.viewer-pdf-page[data-pdf-page="${i}"] img`);
  }

  /** The page indexes the viewer has asked for so far, in order. */
  requestedPages() {
    return this.shell.callsOf('get_pdf_page').map((c) => c.args.pageIndex);
  }

  /** Waits until page i shows its rendered image. @param {number} i */
  async expectLoaded(i) {
    await expect(this.image(i)).toHaveAttribute('src', /^data:image\/jpeg;base64,/);
    await expect(this.image(i)).toHaveCSS('opacity', '1');
  }

  /** Scrolls the column until page i is on show. @param {number} i */
  async scrollTo(i) {
    await this.column.locator(`.viewer-pdf-page[data-pdf-page="${i}"]`).scrollIntoViewIfNeeded();
  }
}
