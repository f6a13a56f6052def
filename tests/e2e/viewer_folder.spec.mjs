// Folder browsing in the viewer on a generated nested tree: Backspace to the parent folder, the
// subfolder picker of a folder that holds only folders, the end-of-folder dialog and its keys,
// clicks and guards, roots without a parent, and scan answers the viewer must filter.
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';
import { ViewerPage } from './viewer_page.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });

const PICK = '#viewer-subfolder-pick-overlay';
const NAV = '#viewer-folder-nav-overlay';

/**
 * ~/Pictures/tree holds no files of its own, only the folders alpha (3 photos, and inner with
 * 1), Beta (2) and Zeta (2): by code points "Beta" < "Zeta" < "alpha", by name alpha first.
 * @param {string} home
 */
async function makeTree(home) {
  const pictures = path.join(home, 'Pictures');
  const tree = path.join(pictures, 'tree');
  const folder = async (sub, lastDate, count) =>
    (await makeLibrary(home, consecutiveDays(lastDate, count, () => 1), { sub: `tree/${sub}` })).paths;
  return {
    pictures,
    tree,
    alpha: await folder('alpha', '2026-03-03', 3),
    inner: await folder('alpha/inner', '2026-02-20', 1),
    beta: await folder('Beta', '2026-02-11', 2),
    zeta: await folder('Zeta', '2026-01-11', 2),
  };
}

/**
 * The page on the tree with the library scanned (the end-of-folder dialog counts the
 * library's entries), the watcher and the date hydration kept out.
 */
async function openOnTree(page, shell, lumora) {
  const tree = await makeTree(lumora.home);
  shell.answer('start_file_watcher', () => ({ ok: null }));
  shell.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  await shell.open();
  await expect(page.locator('#timeline-body > .timeline-day-anchor')).toHaveCount(8, { timeout: 30_000 });
  return { tree, viewer: new ViewerPage(page, shell) };
}

/** The rows of a dialog as shown. @param {string} overlay */
function dialogRows(page, overlay) {
  return page.evaluate((sel) => {
    const list = document.querySelector(`${sel} .viewer-fn-list`);
    if (!list) return null;
    const rows = [...list.querySelectorAll('.viewer-fn-row')].map((row) => ({
      label: row.querySelector('.viewer-fn-row-label')?.textContent ?? '',
      count: row.querySelector('.viewer-fn-row-count')?.textContent ?? '',
      selected: row.getAttribute('aria-selected'),
      classed: row.classList.contains('viewer-fn-row--selected'),
      fullPath: /** @type {HTMLElement} */ (row).dataset.fullPath ?? null,
    }));
    return { selectedIndex: list.dataset.selectedIndex, focused: document.activeElement === list, rows };
  }, overlay);
}

/** The index of the selected row, checked against every row's marks. @param {string} overlay */
async function selectedRow(page, overlay) {
  const shown = await dialogRows(page, overlay);
  if (!shown) return -1;
  const marked = shown.rows.flatMap((r, i) => (r.selected === 'true' && r.classed ? [i] : []));
  const unmarked = shown.rows.every((r) => r.selected === 'true' || (r.selected === 'false' && !r.classed));
  return marked.length === 1 && unmarked && String(marked[0]) === shown.selectedIndex ? marked[0] : -2;
}

const labels = async (page, overlay) => (await dialogRows(page, overlay))?.rows.map((r) => r.label);

test.describe('the parent folder', () => {
  for (const key of ['Backspace', 'ArrowUp']) {
    test(`${key} shows the parent's own files, then the picker of a folder of folders`, async ({
      page,
      shell,
      lumora,
    }) => {
      const { tree, viewer } = await openOnTree(page, shell, lumora);
      const alpha = path.dirname(tree.alpha[0]);
      await viewer.open(tree.inner, { browseRoot: path.dirname(tree.inner[0]) });
      await viewer.expectFull(tree.inner[0]);

      await viewer.press(key);
      await expect.poll(() => viewer.screen()).toEqual({
        type: 'viewer',
        images: tree.alpha,
        index: 0,
        path: tree.alpha[0],
        browseRoot: alpha,
      });
      await expect(viewer.counter).toHaveText('1 / 3');
      await expect(viewer.folderLine).toHaveText(alpha);
      await viewer.expectFull(tree.alpha[0]);
      expect(shell.callsOf('scan_folder_media_for_viewer').map((c) => c.args)).toEqual([{ folder: alpha, recurse: false }]);

      // tree holds only folders: an empty viewer for it, then its subfolders
      await viewer.press(key);
      await expect(page.locator(PICK)).toBeVisible();
      expect(await viewer.screen()).toEqual({ type: 'viewer', images: [], index: 0, browseRoot: tree.tree });
      await expect(page.locator(`${PICK} .viewer-fn-dialog-title`)).toHaveText('Choose a subfolder');
      await expect(page.locator(`${PICK} .viewer-fn-dialog-path`)).toHaveText(tree.tree);
      await expect(page.locator(`${PICK} .viewer-fn-col-label`)).toHaveText('Folder');
      const shown = await dialogRows(page, PICK);
      expect(shown.rows.map((r) => [r.label, r.fullPath, r.count])).toEqual([
        ['.. (Up)', tree.pictures, ''],
        ['alpha', path.join(tree.tree, 'alpha'), ''],
        ['Beta', path.join(tree.tree, 'Beta'), ''],
        ['Zeta', path.join(tree.tree, 'Zeta'), ''],
      ]);
      expect(shown.focused).toBe(true);
      expect(await selectedRow(page, PICK)).toBe(0);

      // the picker's keys: the arrows move the selection within its ends, Enter opens
      for (const [k, want] of [['ArrowUp', 0], ['ArrowDown', 1], ['ArrowRight', 2], ['ArrowDown', 3], ['ArrowDown', 3], ['ArrowLeft', 2]]) {
        await viewer.press(k);
        await expect.poll(() => selectedRow(page, PICK), { message: `after ${k}` }).toBe(want);
      }
      await viewer.press('Enter');
      await expect(page.locator(PICK)).toHaveCount(0);
      await expect.poll(() => viewer.screen()).toEqual({
        type: 'viewer',
        images: tree.beta,
        index: 0,
        path: tree.beta[0],
        browseRoot: path.dirname(tree.beta[0]),
      });
      await viewer.expectFull(tree.beta[0]);
    });
  }

  test('a root has no parent', async ({ page, shell, lumora }) => {
    const { viewer } = await openOnTree(page, shell, lumora);
    for (const key of ['Backspace', 'ArrowUp']) {
      await test.step(key, async () => {
        await viewer.open([], { path: undefined, browseRoot: '/' });
        const navCalls = shell.callsOf('get_viewer_folder_nav_modal').length;
        await viewer.press(key);
        // ArrowRight on the empty list asks for the end-of-folder dialog: that call comes
        // after anything the parent move would have sent
        await viewer.press('ArrowRight');
        await expect(page.locator(NAV)).toBeVisible();
        expect(shell.callsOf('get_viewer_folder_nav_modal').length).toBe(navCalls + 1);
        expect(shell.callsOf('scan_folder_media_for_viewer')).toEqual([]);
        expect((await viewer.screen()).browseRoot).toBe('/');
        // "/" has no parent row: the selection starts on the first subfolder row
        const rows = await dialogRows(page, NAV);
        expect(rows.rows[0].label).toBe('(.) Current folder');
        expect(rows.rows.map((r) => r.label)).not.toContain('(..) Parent folder');
        expect(rows.rows.length).toBeGreaterThan(1);
        expect(await selectedRow(page, NAV)).toBe(1);
        await viewer.press('Escape');
        await expect(page.locator(NAV)).toHaveCount(0);
      });
    }
  });

  test('a failed folder read keeps the viewer and lets the next move run', async ({ page, shell, lumora }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    shell.answer('scan_folder_media_for_viewer', () => ({ err: 'permission denied' }));
    await viewer.open(tree.inner, { browseRoot: path.dirname(tree.inner[0]) });
    const before = await viewer.screen();
    await viewer.press('Backspace');
    await expect(viewer.toasts.last()).toHaveText('Could not load image (check permissions or file type)');
    expect(shell.consoleErrors.some((l) => l.includes('[viewer] moveViewerToParentDirectory failed:'))).toBe(true);
    expect(await viewer.screen()).toEqual(before);
    await viewer.press('Backspace');
    await expect.poll(() => shell.callsOf('scan_folder_media_for_viewer').length).toBe(2);
    expect(await shell.withMain(([main]) => main.library.viewerFolderState.isLoadingFolder)).toBe(false);
  });
});

test.describe('the end-of-folder dialog', () => {
  test('ArrowRight on the last item offers the folder and its parent; Enter opens the parent', async ({
    page,
    shell,
    lumora,
  }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    const beta = path.dirname(tree.beta[0]);
    await viewer.open(tree.beta, { index: 1, browseRoot: beta });
    await viewer.expectFull(tree.beta[1]);
    await viewer.press('ArrowRight');
    await expect(page.locator(NAV)).toBeVisible();
    await expect(page.locator(`${NAV} .viewer-fn-dialog-title`)).toHaveText('End of folder');
    await expect(page.locator(`${NAV} .viewer-fn-dialog-msg`)).toHaveText(
      'You reached the end of this folder. Continue browsing in another folder?',
    );
    await expect(page.locator(`${NAV} .viewer-fn-dialog-path`)).toHaveText(beta);
    await expect(page.locator(`${NAV} .viewer-fn-col-label`)).toHaveText('Folder / images');
    const shown = await dialogRows(page, NAV);
    expect(shown.rows.map((r) => [r.label, r.count])).toEqual([
      ['(.) Current folder', '2 photos'],
      ['(..) Parent folder', '8 photos'],
    ]);
    expect(shown.focused).toBe(true);
    expect(await selectedRow(page, NAV)).toBe(1);
    expect(await viewer.index()).toBe(1);

    await viewer.press('Enter');
    await expect(page.locator(NAV)).toHaveCount(0);
    // tree holds no files of its own: the empty viewer for it
    await expect.poll(() => viewer.screen()).toEqual({ type: 'viewer', images: [], index: 0, browseRoot: tree.tree });
    await expect(viewer.folderLine).toHaveText(tree.tree);
    await expect(page.locator(PICK)).toHaveCount(0);
  });

  test('ArrowLeft on the first item; the subfolder rows; Space is swallowed', async ({ page, shell, lumora }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    const alpha = path.dirname(tree.alpha[0]);
    await viewer.open(tree.alpha, { browseRoot: alpha });
    await viewer.recordKeys();
    await viewer.press('ArrowLeft');
    await expect(page.locator(NAV)).toBeVisible();
    expect((await dialogRows(page, NAV)).rows.map((r) => [r.label, r.count])).toEqual([
      ['(.) Current folder', '4 photos'],
      ['(..) Parent folder', '8 photos'],
      ['inner', '1 photos'],
    ]);
    expect(await selectedRow(page, NAV)).toBe(1);
    await viewer.press('ArrowDown');
    await expect.poll(() => selectedRow(page, NAV)).toBe(2);
    await viewer.press('Space');
    expect(await viewer.lastKey()).toEqual({ key: ' ', prevented: true });
    await expect(page.locator(NAV)).toBeVisible();
    expect(await viewer.index()).toBe(0);
    await viewer.press('NumpadEnter');
    await expect.poll(() => viewer.screen()).toEqual({
      type: 'viewer',
      images: tree.inner,
      index: 0,
      path: tree.inner[0],
      browseRoot: path.dirname(tree.inner[0]),
    });
    await expect(page.locator(NAV)).toHaveCount(0);
  });

  const closers = [
    { key: 'Escape', moves: false },
    { key: 'Backspace', moves: true },
  ];
  for (const c of closers) {
    test(`${c.key} closes the dialog${c.moves ? ' and moves to the parent' : ''}`, async ({ page, shell, lumora }) => {
      const { tree, viewer } = await openOnTree(page, shell, lumora);
      const beta = path.dirname(tree.beta[0]);
      await viewer.open(tree.beta, { index: 1, browseRoot: beta });
      const before = await viewer.screen();
      await viewer.press('ArrowRight');
      await expect(page.locator(NAV)).toBeVisible();
      await viewer.press(c.key);
      await expect(page.locator(NAV)).toHaveCount(0);
      if (c.moves) {
        await expect(page.locator(PICK)).toBeVisible();
        expect(await viewer.screen()).toEqual({ type: 'viewer', images: [], index: 0, browseRoot: tree.tree });
        expect(await labels(page, PICK)).toEqual(['.. (Up)', 'alpha', 'Beta', 'Zeta']);
      } else {
        await expect(viewer.overlay).toBeVisible();
        expect(await viewer.screen()).toEqual(before);
        expect(shell.callsOf('scan_folder_media_for_viewer')).toEqual([]);
        // the viewer has its keys back
        await viewer.press('ArrowLeft');
        await expect(viewer.counter).toHaveText('1 / 2');
      }
    });
  }

  test('clicks: a row selects, a double-click opens, the backdrop and Cancel close', async ({ page, shell, lumora }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    const alpha = path.dirname(tree.alpha[0]);
    await viewer.open(tree.alpha, { index: 2, browseRoot: alpha });
    const openDialog = async () => {
      await viewer.press('ArrowRight');
      await expect(page.locator(NAV)).toBeVisible();
    };
    await openDialog();
    await page.locator(`${NAV} .viewer-fn-row`).nth(0).click();
    expect(await selectedRow(page, NAV)).toBe(0);
    // a click inside the dialog is not one on the backdrop
    await page.locator(`${NAV} .viewer-fn-dialog-msg`).click();
    await expect(page.locator(NAV)).toBeVisible();
    // the left edge halfway down: the top bar and the bottom navigation stay above the backdrop
    const box = await page.locator(NAV).boundingBox();
    await page.locator(NAV).click({ position: { x: 5, y: box.height / 2 } });
    await expect(page.locator(NAV)).toHaveCount(0);

    await openDialog();
    await page.locator(NAV).getByRole('button', { name: 'Cancel' }).click();
    await expect(page.locator(NAV)).toHaveCount(0);
    expect(shell.callsOf('scan_folder_media_for_viewer')).toEqual([]);

    await openDialog();
    await page.locator(`${NAV} .viewer-fn-row`).nth(2).dblclick();
    await expect.poll(() => viewer.screen()).toEqual(expect.objectContaining({ images: tree.inner }));
    expect(shell.callsOf('scan_folder_media_for_viewer').length).toBe(1);

    // the Browse button opens the selected row: the parent row at first
    await viewer.press('ArrowRight');
    await expect(page.locator(NAV)).toBeVisible();
    await page.locator(NAV).getByRole('button', { name: 'Browse' }).click();
    await expect.poll(() => viewer.screen()).toEqual(expect.objectContaining({ images: tree.alpha, browseRoot: alpha }));
  });

  test('a second request while the dialog is being built opens one dialog', async ({ page, shell, lumora }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    await viewer.open(tree.beta, { index: 1, browseRoot: path.dirname(tree.beta[0]) });
    await shell.withMain(([main]) =>
      Promise.all([main.library.openViewerFolderNavModal(), main.library.openViewerFolderNavModal()]),
    );
    await expect(page.locator(NAV)).toHaveCount(1);
    expect(shell.callsOf('get_viewer_folder_nav_modal').length).toBe(1);
    await viewer.press('Escape');
    await expect(page.locator(NAV)).toHaveCount(0);

    // two quick presses: the second either meets the guard or the open dialog
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(45);
    await page.keyboard.press('ArrowRight');
    await expect(page.locator(NAV)).toBeVisible();
    await expect(page.locator(NAV)).toHaveCount(1);
    expect(shell.callsOf('get_viewer_folder_nav_modal').length).toBe(2);
  });

  test('a dialog closed while it is being built stays closed', async ({ page, shell, lumora }) => {
    const { tree, viewer } = await openOnTree(page, shell, lumora);
    await viewer.open(tree.beta, { index: 1, browseRoot: path.dirname(tree.beta[0]) });
    // the viewer's build and its Back button close both dialogs, also one still on its way
    await shell.withMain(([main]) => {
      const pending = main.library.openViewerFolderNavModal();
      main.library.closeViewerFolderDialogs();
      return pending;
    });
    expect(shell.callsOf('get_viewer_folder_nav_modal').length).toBe(1);
    await expect(page.locator(NAV)).toHaveCount(0);
    // and the next request opens it again
    await viewer.press('ArrowRight');
    await expect(page.locator(NAV)).toBeVisible();
  });
});

test.describe('scan answers and empty folders', () => {
  test('only the direct files of the resolved folder, newest first', async ({ page, shell }) => {
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    const real = '/srv/real';
    const entry = (name, extra) => ({ path: `${real}/${name}`, name, size: 1, ...extra });
    shell.answer('scan_folder_media_for_viewer', () => ({
      ok: {
        normalizedFolder: '/srv/link',
        resolvedFolder: `${real}/`,
        entries: [
          entry('old.jpg', { modified: 1, timeline_sort_ts: 10 }),
          entry('deep/x.jpg', { modified: 99, timeline_sort_ts: 99 }),
          entry('by-mtime.jpg', { modified: 30 }),
          entry('tie.jpg', { modified: 0, timeline_sort_ts: 30 }),
          entry('new.jpg', { modified: 0, timeline_sort_ts: 50 }),
          { path: '', modified: 80 },
        ],
      },
    }));
    await shell.withMain(([main]) => main.library.viewerScanFolderAndNavigate('/srv/link'));
    expect(shell.callsOf('scan_folder_media_for_viewer').map((c) => c.args)).toEqual([{ folder: '/srv/link', recurse: false }]);
    const images = ['new.jpg', 'by-mtime.jpg', 'tie.jpg', 'old.jpg'].map((n) => `${real}/${n}`);
    expect(await viewer.screen()).toEqual({ type: 'viewer', images, index: 0, path: images[0], browseRoot: real });
  });

  test('a parent whose answer holds only deeper files opens the empty viewer and the picker', async ({ page, shell }) => {
    const viewer = new ViewerPage(page, shell);
    await viewer.start();
    shell.answer('scan_folder_media_for_viewer', () => ({
      ok: {
        normalizedFolder: '/srv/photos',
        resolvedFolder: '/srv/photos',
        entries: [{ path: '/srv/photos/2024/a.jpg', modified: 1, timeline_sort_ts: 1 }],
        shallowPathViolations: ['/srv/photos/2024/a.jpg'],
      },
    }));
    shell.answer('get_subfolders', () => ({ ok: ['/srv/photos/zoo', '/srv/photos/2024', '/srv/photos/Ábc'] }));
    await viewer.open([], { path: undefined, browseRoot: '/srv/photos/2024' });
    await viewer.press('Backspace');
    await expect(page.locator(PICK)).toBeVisible();
    expect(await viewer.screen()).toEqual({ type: 'viewer', images: [], index: 0, browseRoot: '/srv/photos' });
    expect(shell.callsOf('get_subfolders').map((c) => c.args)).toEqual([{ folder: '/srv/photos' }]);
    expect(await labels(page, PICK)).toEqual(['.. (Up)', '2024', 'Ábc', 'zoo']);
    expect(shell.consoleLines.some((l) => l.text.includes('[viewer] folderNav shallow: zero paths after JS filter'))).toBe(true);
  });

  const emptyCases = [
    {
      name: 'no current folder: the end-of-folder dialog is not asked for',
      browseRoot: undefined,
      press: 'ArrowRight',
      subfolders: [],
      command: 'get_viewer_folder_nav_modal',
    },
    {
      name: 'a folder of no subfolders: no picker',
      browseRoot: '/srv/empty/sub',
      press: 'Backspace',
      subfolders: [],
      command: 'get_subfolders',
    },
  ];
  for (const c of emptyCases) {
    test(c.name, async ({ page, shell }) => {
      const viewer = new ViewerPage(page, shell);
      await viewer.start();
      shell.answer('scan_folder_media_for_viewer', () => ({ ok: { normalizedFolder: '/srv/empty', resolvedFolder: '/srv/empty', entries: [] } }));
      shell.answer('get_subfolders', () => ({ ok: c.subfolders }));
      await viewer.open([], { path: undefined, browseRoot: c.browseRoot });
      await viewer.press(c.press);
      await expect(viewer.toasts.last()).toHaveText('No images in this folder. Pick another folder.');
      expect(shell.callsOf(c.command).length).toBe(c.command === 'get_subfolders' ? 1 : 0);
      await expect(page.locator(`${PICK}, ${NAV}`)).toHaveCount(0);
    });
  }
});
