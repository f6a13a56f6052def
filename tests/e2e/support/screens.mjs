// Opening the library's screens in a settled state: the scan done, the redraw after it outdated.
import { expect } from '@playwright/test';
import { makeLibrary } from './library.mjs';

/** The page's image list, as paths. */
export const listedPaths = (shell) => shell.withMain(([main]) => main.mainExports.allImages.map((e) => e.path));

/**
 * The timeline of a generated library, scanned, on a fake clock. No date hydration (its redraw
 * would bring back cells a test has just removed) and no file watcher (a test may remove a file
 * behind the page and want only the page to react). The redraw after the scan starts with the
 * hydration call; a redraw of the test's own outdates it, so no late redraw undoes the test's
 * removals.
 * @param {{days: object[], size?: {width: number, height: number}, total: number}} library
 */
export async function openSettledTimeline(page, shell, lumora, { days, size, total }) {
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  shell.answer('start_file_watcher', () => ({ ok: null }));
  const lib = await makeLibrary(lumora.home, days, size);
  await page.clock.install();
  await shell.open();
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(total, { timeout: 20_000 });
  await expect.poll(() => listedPaths(shell)).toHaveLength(total);
  await expect.poll(() => shell.callsOf('hydrate_timeline_sort_timestamps').length).toBeGreaterThan(0);
  await shell.withMain(([main]) => main.library.refreshTimeline({ preserveThumbnails: true }));
  return lib;
}

/** Opens the page, waits for the scan to list `total` files, then shows the albums tab. */
export async function openAlbumsTab(page, shell, total) {
  await shell.open();
  await expect
    .poll(() => shell.withMain(([main]) => [main.mainExports.scanComplete, main.mainExports.allImages.length]), {
      timeout: 30_000,
    })
    .toEqual([true, total]);
  await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
}

/** Opens the page, waits for the scan to list `total` files and shows the album folder `folder`
 * of the first album root in the albums tab. */
export async function openAlbumFolder(page, shell, total, folder) {
  await openAlbumsTab(page, shell, total);
  await page.locator('.album-card').first().click();
  await page.locator('[data-album-subfolder]', { hasText: folder }).click();
  await expect.poll(() => shell.withMain(([main]) => main.library.currentAlbumFolder())).toMatch(new RegExp(`/${folder}$`));
}
