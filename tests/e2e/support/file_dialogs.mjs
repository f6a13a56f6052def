// The page's own folder, file and save dialogs (browser mode), answered as a user does.
import path from 'node:path';
import { expect } from '@playwright/test';

/**
 * Answers the page's open dialog with `target` (a folder, or a file in one), or its save dialog
 * with the file `target` (`save`: the folder is typed, then the name).
 * @param {import('@playwright/test').Page} page
 */
export async function answerDialog(page, target, { file = false, save = false } = {}) {
  const dialog = page.locator('.file-dialog');
  await expect(dialog).toBeVisible();
  const where = file || save ? path.dirname(target) : target;
  // The dialog's first listing fills the field; typing before it would be overwritten.
  await expect(page.locator('.file-dialog-path')).not.toHaveValue('');
  // Typed with a trailing "/", which the listing's own path drops: seeing `where` proves the
  // dialog now shows that folder (the typed text alone would pass at once).
  await page.locator('.file-dialog-path').fill(`${where}/`);
  await page.locator('.file-dialog-path').press('Enter');
  await expect(page.locator('.file-dialog-path')).toHaveValue(where);
  if (save) {
    await page.locator('.file-dialog-name').fill(path.basename(target));
    await page.locator('.file-dialog-ok').click();
  } else if (file) {
    await page.locator(`.file-dialog-row[data-name="${path.basename(target)}"]`).dblclick();
  } else {
    await page.locator('.file-dialog-ok').click();
  }
  await expect(dialog).toHaveCount(0);
}
