// The page's common helpers in Chromium against the real program: path forms, escaping,
// toasts, the log pane, the right-click menu on media paths and the scan-folder list.
import { test, expect, pauseClockSoon, WINDOWS_UA } from './support/fixtures.mjs';

/**
 * Runs each [function name, arguments, expected] case through the page's main module and
 * hands back what came out, so a failure shows every case at once.
 */
async function runCases(shell, cases) {
  const got = await shell.withMain(
    ([main, list]) => list.map(([fn, args]) => main[fn](...args.map((a) => (a === '__undefined__' ? undefined : a)))),
    cases.map(([fn, args]) => [fn, args]),
  );
  return cases.map(([fn, args, expected], i) => ({ call: `${fn}(${JSON.stringify(args)})`, got: got[i], expected }));
}

const expectCases = (results) =>
  expect(results.filter((r) => r.got !== r.expected && JSON.stringify(r.got) !== JSON.stringify(r.expected))).toEqual([]);

test.describe('paths on Linux', () => {
  test('normalised paths, identity keys and parents keep case and backslashes', async ({ shell }) => {
    await shell.open();
    expectCases(
      await runCases(shell, [
        // "a.jpg " and "a.jpg" are two files here: a path keeps its blanks, byte for byte.
        ['normalizePath', ['  /home/u/a.jpg  '], '  /home/u/a.jpg  '],
        ['normalizePath', ['/home/u/dup.jpg '], '/home/u/dup.jpg '],
        ['normalizePath', [null], ''],
        ['normalizePath', ['__undefined__'], ''],
        ['normalizePath', [false], ''],
        ['normalizePath', [0], ''],
        ['normalizePath', [''], ''],
        ['normalizePath', [42], '42'],
        // A backslash is a file-name character here: turning it into "/" would name another file.
        ['normalizePath', ['/home/u/a\\b.jpg'], '/home/u/a\\b.jpg'],
        ['pathIdentityKey', ['//?/C:/Pics/A.JPG/'], 'C:/Pics/A.JPG'],
        ['pathIdentityKey', ['/C:/x'], 'C:/x'],
        ['pathIdentityKey', ['/1:/x'], '/1:/x'],
        ['pathIdentityKey', ['/'], ''],
        ['pathIdentityKey', ['///'], ''],
        ['pathIdentityKey', ['/home/u/Dir//'], '/home/u/Dir'],
        ['pathIdentityKey', ['/home/u/dup.jpg '], '/home/u/dup.jpg '],
        ['pathIdentityKey', ['/home/u/写真/A.jpg'], '/home/u/写真/A.jpg'],
        ['samePath', ['/p/A.jpg', '/p/a.jpg'], false],
        ['samePath', ['/p/a.jpg', '/p/a.jpg/'], true],
        ['samePath', ['/p/dup.jpg ', '/p/dup.jpg'], false],
        ['samePath', [' /p/lead.jpg', '/p/lead.jpg'], false],
        ['samePath', ['/p/a\\b.jpg', '/p/a/b.jpg'], false],
        ['parentDirectory', ['C:/a/b.jpg'], 'C:/a'],
        ['parentDirectory', ['/x'], '/'],
        ['parentDirectory', ['b.jpg'], ''],
        ['parentDirectory', ['/a/b/'], '/a'],
        ['parentDirectory', ['/'], ''],
        ['parentDirectory', [''], ''],
        ['parentDirectory', [null], ''],
      ]),
    );
  });

  test('scan folders: first form of each folder wins; case and backslashes name different folders here', async ({ shell }) => {
    await shell.open();
    const got = await shell.withMain(([main]) => ({
      // D:\Photos\ and d:/photos differ in case (and in the backslash), so on Linux they are two folders.
      partExample: main.normalizeScanFolders(['D:\\Photos\\', 'd:/photos', '   ', 'E:/x']),
      // Blanks stay: the page cannot tell whether " /home/u/pics " exists as given; the native side decides.
      trailing: main.normalizeScanFolders(['/home/u/Pics/', '/home/u/Pics', ' /home/u/pics ', '/home/u/Pics//', '/home/u/Pics ', '\t ']),
      notAList: main.normalizeScanFolders('/home/u'),
      missingList: main.readScanFolderList(),
    }));
    expect(got).toEqual({
      partExample: ['D:\\Photos\\', 'd:/photos', 'E:/x'],
      trailing: ['/home/u/Pics/', ' /home/u/pics ', '/home/u/Pics '],
      notAList: [],
      missingList: [],
    });
  });

  test('the viewer\'s folder forms keep a folder\'s blanks: "/p/b " is not "/p/b"', async ({ shell }) => {
    await shell.open();
    const got = await shell.withMain(([main]) => {
      const v = main.library;
      return {
        key: [v.viewerFolderKey('/p/b '), v.viewerFolderKey('/p//b/'), v.viewerFolderKey(' /p/b')],
        parent: [v.viewerParentFolder('/p/b /x.jpg'), v.viewerParentFolder('/p/b/x.jpg '), v.viewerParentFolder('/p//b//x.jpg')],
        root: [v.normalizeBrowseRoot('/p/b /'), v.normalizeBrowseRoot('/'), v.normalizeBrowseRoot('/p//b ')],
        child: [v.isDirectChildOf('/p/b /x.jpg', '/p/b'), v.isDirectChildOf('/p/b /x.jpg', '/p/b /'), v.isDirectChildOf('/p/b/x.jpg', '/p/b ')],
        label: [v.folderLabel('/p/b /'), v.folderLabel('/p/ c')],
      };
    });
    expect(got).toEqual({
      key: ['/p/b ', '/p/b', ' /p/b'],
      parent: ['/p/b ', '/p/b', '/p/b'],
      root: ['/p/b ', '/', '/p/b '],
      child: [false, true, false],
      label: ['b ', ' c'],
    });
  });

  // An entry is encoded by encodePathComponent: an escaped byte that is no UTF-8 is a byte of the
  // folder's name (U+DC80 + the byte), a "%" without two hex digits stays as written.
  test('the scan-folder list reads each entry decoded, bytes that are no UTF-8 as their byte form', async ({ shell, page }) => {
    await shell.open();
    await page.evaluate(() => {
      const ul = document.createElement('ul');
      ul.id = 'scan-folder-list';
      for (const enc of [encodeURIComponent('/home/u/写真 2024'), '%E0%A4%A', null, encodeURIComponent("/mnt/o'neil")]) {
        const li = document.createElement('li');
        if (enc !== null) li.setAttribute('data-enc', enc);
        li.textContent = 'x';
        ul.appendChild(li);
      }
      document.body.appendChild(ul);
    });
    expect(await shell.withMain(([main]) => main.readScanFolderList())).toEqual(['/home/u/写真 2024', '\udce0\udca4%A', "/mnt/o'neil"]);
  });
});

test.describe('saving scan folders and thumbnail identity', () => {
  test.use({ locale: 'ja-JP' });

  test('saving scan folders keeps the other settings, cleans the list, rescans, then confirms', async ({ shell, page }) => {
    const stored = { quality: 70, format: 'webp', threads: 2, scan_folders: ['/old'], thumbnail_backfill_threads: '2' };
    shell.answer('load_settings', () => ({ ok: stored }));
    shell.answer('save_settings', () => ({ ok: null }));
    shell.answer('scan_all_images', () => ({ ok: 0 }));
    shell.answer('start_file_watcher', () => ({ ok: null }));
    await shell.open();
    // The start-up scan goes out 500 ms after the first screen; on a slow machine that can
    // fall inside the save, so it is waited for first and only the save's own calls are counted.
    await expect.poll(() => shell.callsOf('start_file_watcher').length).toBe(1);
    const before = shell.calls.length;
    // The confirmation leaves after 2,200 ms, which a loaded machine can spend on the checks
    // below: the wait for it starts before the save.
    const confirmed = page.getByText('設定を保存しました').waitFor({ state: 'visible' });
    await shell.withMain(([main]) => main.saveScanFolders([' /photos/ ', '', '/photos/', '/Photos', '/mnt/x']));
    const after = shell.calls.slice(before).map((c) => c.cmd);
    expect(after).toEqual(['load_settings', 'save_settings', 'scan_all_images']);
    expect(shell.callsOf('save_settings')[0].args).toEqual({
      settings: { ...stored, scan_folders: [' /photos/ ', '/photos/', '/Photos', '/mnt/x'] },
    });
    await confirmed;
  });

  test('a failed save answers its error and no confirmation; the folders still rescan for this run', async ({ shell, page }) => {
    shell.answer('load_settings', () => ({ ok: { scan_folders: [] } }));
    shell.answer('save_settings', () => ({ err: 'cannot write settings.json' }));
    await shell.open();
    const outcome = await shell.withMain(([main]) => main.saveScanFolders(['/a']).then(() => 'saved', (e) => String(e)));
    expect(outcome).toBe('cannot write settings.json');
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.lastIndexOf('scan_all_images')).toBeGreaterThan(cmds.indexOf('save_settings'));
    await expect(page.getByText('設定を保存しました')).toHaveCount(0);
  });

  test('two paths name one thumbnail when their keys match, or when the native key of the first does', async ({ shell }) => {
    shell.answer('thumb_identity_key', (args) =>
      args.path === '/p/link.jpg' ? { ok: '/p/real.jpg' } : args.path === '/p/broken.jpg' ? { err: 'no such file' } : { ok: args.path },
    );
    await shell.open();
    const cases = [
      ['/p/a.jpg', '/p/a.jpg/', true],
      ['/p/link.jpg', '/p/real.jpg', true],
      ['/p/broken.jpg', '/p/real.jpg', false],
      ['/p/A.jpg', '/p/a.jpg', false],
    ];
    const got = await shell.withMain(
      ([main, cases]) => Promise.all(cases.map(([a, b]) => main.sameThumbnailIdentity(a, b))),
      cases,
    );
    expect(got).toEqual(cases.map((c) => c[2]));
  });
});

test.describe('paths under a Windows user agent', () => {
  test.use({ userAgent: WINDOWS_UA });

  test('backslashes are separators and letter case does not tell paths apart', async ({ shell }) => {
    await shell.open();
    expectCases(
      await runCases(shell, [
        ['normalizePath', [' C:\\Users\\a\\b.jpg '], 'C:/Users/a/b.jpg'],
        ['pathIdentityKey', ['//?/C:/Pics/A.JPG/'], 'c:/pics/a.jpg'],
        ['pathIdentityKey', ['\\\\?\\C:\\Pics\\B.jpg'], 'c:/pics/b.jpg'],
        ['pathIdentityKey', ['/C:/X'], 'c:/x'],
        ['samePath', ['C:\\P\\A.jpg', 'c:/p/a.jpg/'], true],
        ['parentDirectory', ['C:\\a\\b.jpg'], 'C:/a'],
      ]),
    );
    expect(await shell.withMain(([main]) => main.normalizeScanFolders(['D:\\Photos\\', 'd:/photos', ' ', 'E:/x']))).toEqual([
      'D:/Photos/',
      'E:/x',
    ]);
  });
});

test.describe('escaping', () => {
  test('a file name set into markup stays text, in element content and in either attribute quote', async ({ shell, page }) => {
    await shell.open();
    const name = `<img src=x onerror='a'> & "q" x' onmouseover='b`;
    const got = await shell.withMain(([main, n]) => {
      const escaped = main.escapeHtml(n);
      const host = document.createElement('div');
      host.innerHTML = `<span title='${escaped}' data-x="${escaped}">${escaped}</span>`;
      const span = host.firstElementChild;
      return {
        escaped,
        attributes: [...span.attributes].map((a) => a.name),
        title: span.getAttribute('title'),
        data: span.getAttribute('data-x'),
        text: span.textContent,
        elements: host.querySelectorAll('*').length,
        nullText: main.escapeHtml(null),
      };
    }, name);
    expect(got).toEqual({
      escaped: '&lt;img src=x onerror=&#39;a&#39;&gt; &amp; &quot;q&quot; x&#39; onmouseover=&#39;b',
      attributes: ['title', 'data-x'],
      title: name,
      data: name,
      text: name,
      elements: 1,
      nullText: '',
    });
    void page;
  });
});

test.describe('toasts and the log pane', () => {
  test('two toasts 1 s apart lie on top of each other and each leaves after its own 2,200 ms', async ({ shell, page }) => {
    await page.clock.install();
    await shell.open();
    await pauseClockSoon(page);
    const toast = (text) => page.locator('body > div', { hasText: new RegExp(`^${text}$`) });
    await shell.withMain(([main]) => main.showAppToast('<b>first</b>'));
    await page.clock.runFor(1000);
    await shell.withMain(([main]) => main.showAppToast('second'));

    await expect(toast('<b>first</b>')).toBeVisible();
    await expect(toast('second')).toBeVisible();
    await expect(page.locator('body > div b')).toHaveCount(0);
    const look = await toast('second').evaluate((el) => {
      const s = getComputedStyle(el);
      return {
        position: s.position,
        bottom: s.bottom,
        zIndex: s.zIndex,
        pointerEvents: s.pointerEvents,
        className: el.className,
        lastChild: el === document.body.lastElementChild,
      };
    });
    expect(look).toEqual({ position: 'fixed', bottom: '88px', zIndex: '10000', pointerEvents: 'none', className: '', lastChild: true });
    const [a, b] = await Promise.all([toast('<b>first</b>').boundingBox(), toast('second').boundingBox()]);
    expect(Math.abs(a.y + a.height - (b.y + b.height))).toBeLessThan(1);

    await page.clock.runFor(1199); // 2,199 ms after the first
    await expect(toast('<b>first</b>')).toHaveCount(1);
    await page.clock.runFor(2); // 2,201 ms
    await expect(toast('<b>first</b>')).toHaveCount(0);
    await expect(toast('second')).toHaveCount(1);
    await page.clock.runFor(1000); // 2,201 ms after the second
    await expect(toast('second')).toHaveCount(0);
  });

  test('log pane lines take the colour of the first rule they match and the pane follows the last line', async ({ shell, page }) => {
    await shell.open();
    const cases = [
      ['OK: 12', 'rgb(102, 204, 255)'],
      ['Skipped: 3', 'rgb(102, 204, 255)'],
      ['変換完了', 'rgb(102, 204, 255)'],
      ['Failed: x', 'rgb(255, 102, 102)'],
      ['エラー: 読めません', 'rgb(255, 102, 102)'],
      ['Skipped', 'rgb(119, 119, 119)'],
      ['スキップしました', 'rgb(119, 119, 119)'],
      ['Failed: a, Skipped: b', 'rgb(102, 204, 255)'],
      ['<b>plain</b>', 'rgb(0, 255, 0)'],
    ];
    // Without the pane nothing happens and nothing throws.
    await shell.withMain(([main]) => main.log('nowhere'));
    const got = await shell.withMain(([main, list]) => {
      const pane = document.createElement('div');
      pane.id = 'log';
      pane.style.cssText = 'height:60px;overflow:auto';
      document.body.appendChild(pane);
      for (const [text] of list) main.log(text);
      return {
        lines: [...pane.children].map((d) => [d.textContent, getComputedStyle(d).color]),
        markup: pane.querySelectorAll('b').length,
        atBottom: Math.abs(pane.scrollTop + pane.clientHeight - pane.scrollHeight) <= 1,
        scrolled: pane.scrollTop > 0,
      };
    }, cases);
    expect(got.lines).toEqual(cases);
    expect(got).toMatchObject({ markup: 0, atBottom: true, scrolled: true });
    void page;
  });
});

test.describe('right-click menu on media paths', () => {
  test.use({ locale: 'en-US' });

  const A = '/p/My Pics/a b.jpg';

  /**
   * Puts timeline-like thumbnails and a plain element into the screen of the convert tab, whose
   * content neither library events redraw nor installs menu handlers; the handlers the first
   * screen (the timeline) installed are taken away again.
   */
  async function addThumbs(page, paths) {
    await page.locator('#bottomNav .navItem[data-tab=convert]').click();
    await expect(page.locator('#screen.screen--convert')).toBeVisible();
    await page.evaluate(async () => {
      const main = await import(document.querySelector('script[type=module]').src);
      main.setPathContextMenuHandlers({});
    });
    await page.evaluate((list) => {
      const screen = document.getElementById('screen');
      screen.innerHTML = '';
      for (const p of list) {
        const cell = document.createElement('div');
        cell.className = 'img-thumb-wrap';
        cell.dataset.path = p;
        cell.style.cssText = 'display:inline-block;width:60px;height:60px;background:#333;margin:2px';
        cell.innerHTML = '<img alt="" style="width:40px;height:40px">';
        screen.appendChild(cell);
      }
      const plain = document.createElement('div');
      plain.id = 'plain-space';
      plain.style.cssText = 'width:60px;height:60px';
      screen.appendChild(plain);
    }, paths);
  }

  const menu = (page) => page.locator('.path-context-menu');
  const entries = (page) => menu(page).locator('button').allTextContents();
  const thumb = (page, p) => page.locator(`.img-thumb-wrap[data-path="${p}"]`);

  /** Installs handlers that record what they were called with in window.__menuCalls. */
  async function installHandlers(shell, selected, members) {
    await shell.withMain(
      ([main, [sel, keys]]) => {
        window.__menuCalls = [];
        window.__selected = new Set(sel);
        const all = {
          onOpen: (p) => window.__menuCalls.push(['open', p]),
          onToggleSelect: (p) => window.__menuCalls.push(['toggle', p]),
          isPathSelected: (p) => window.__selected.has(p),
          getSelectedCount: () => window.__selected.size,
          onDelete: (paths) => window.__menuCalls.push(['delete', paths]),
        };
        main.setPathContextMenuHandlers(Object.fromEntries(keys.map((k) => [k, all[k]])));
      },
      [selected, members],
    );
  }

  test('before any handler only "Open in folder" is offered; empty space keeps the browser menu', async ({ shell, page }) => {
    await shell.open();
    await addThumbs(page, [A]);
    await page.evaluate(() => {
      window.__prevented = [];
      window.addEventListener('contextmenu', (e) => window.__prevented.push(e.defaultPrevented));
    });
    await page.locator('#plain-space').click({ button: 'right' });
    await expect(menu(page)).toHaveCount(0);
    await thumb(page, A).locator('img').click({ button: 'right' });
    await expect(menu(page)).toHaveCount(1);
    expect(await entries(page)).toEqual(['Open in folder']);
    expect(await page.evaluate(() => window.__prevented)).toEqual([false, true]);
  });

  test('entries follow the installed handlers and the selection; delete acts on the selection or the one path', async ({ shell, page }) => {
    await shell.open();
    const paths = ['/p/a.jpg', '/p/b.jpg', '/p/c.jpg', '/p/d.jpg', '/p/e%41.jpg'];
    await addThumbs(page, paths);
    const ALL = ['onOpen', 'onToggleSelect', 'isPathSelected', 'getSelectedCount', 'onDelete'];
    const cases = [
      { name: 'selected item, delete', members: ALL, on: '/p/b.jpg', entries: ['Open', 'Deselect', 'Delete', 'Open in folder'], pick: 'Delete', call: ['delete', []] },
      { name: 'unselected item, delete', members: ALL, on: '/p/d.jpg', entries: ['Open', 'Select', 'Delete', 'Open in folder'], pick: 'Delete', call: ['delete', ['/p/d.jpg']] },
      { name: 'open', members: ALL, on: '/p/a.jpg', entries: ['Open', 'Deselect', 'Delete', 'Open in folder'], pick: 'Open', call: ['open', '/p/a.jpg'] },
      { name: 'select', members: ALL, on: '/p/d.jpg', entries: ['Open', 'Select', 'Delete', 'Open in folder'], pick: 'Select', call: ['toggle', '/p/d.jpg'] },
      // A cell holds its path as it came: "%41" is part of the name, not an "A".
      { name: 'a name with a percent sign', members: ALL, on: '/p/e%41.jpg', entries: ['Open', 'Select', 'Delete', 'Open in folder'], pick: 'Delete', call: ['delete', ['/p/e%41.jpg']] },
      { name: 'delete without selection members', members: ['onDelete'], on: '/p/b.jpg', entries: ['Delete', 'Open in folder'], pick: 'Delete', call: ['delete', ['/p/b.jpg']] },
      { name: 'toggle without isPathSelected', members: ['onToggleSelect'], on: '/p/b.jpg', entries: ['Select', 'Open in folder'], pick: 'Select', call: ['toggle', '/p/b.jpg'] },
    ];
    for (const c of cases) {
      await test.step(c.name, async () => {
        await installHandlers(shell, ['/p/a.jpg', '/p/b.jpg', '/p/c.jpg'], c.members);
        await thumb(page, c.on).click({ button: 'right' });
        expect(await entries(page)).toEqual(c.entries);
        await menu(page).getByRole('button', { name: c.pick, exact: true }).click();
        await expect(menu(page)).toHaveCount(0);
        expect(await page.evaluate(() => window.__menuCalls)).toEqual([c.call]);
      });
    }
  });

  test('the menu stays wholly inside the window, 8 px from its edges', async ({ shell, page }) => {
    await shell.open();
    const { width, height } = page.viewportSize();
    const cases = [
      { at: [width - 1, height - 1], name: 'bottom-right corner' },
      { at: [-40, -40], name: 'above and left of the window' },
      { at: [100, 120], name: 'room enough', exact: [100, 120] },
    ];
    for (const c of cases) {
      await test.step(c.name, async () => {
        await shell.withMain(([main, [x, y]]) => main.showPathContextMenu(x, y, '/p/a.jpg'), c.at);
        const box = await menu(page).boundingBox();
        expect(await menu(page).count()).toBe(1);
        expect(box.x).toBeGreaterThanOrEqual(8);
        expect(box.y).toBeGreaterThanOrEqual(8);
        expect(box.x + box.width).toBeLessThanOrEqual(width - 8 + 0.5);
        expect(box.y + box.height).toBeLessThanOrEqual(height - 8 + 0.5);
        if (c.name === 'bottom-right corner') {
          expect(Math.round(box.x + box.width)).toBe(width - 8);
          expect(Math.round(box.y + box.height)).toBe(height - 8);
        }
        if (c.exact) expect([box.x, box.y]).toEqual(c.exact);
      });
    }
  });

  test('Escape, a click elsewhere, a scroll and a second right click each end the open menu', async ({ shell, page }) => {
    await shell.open();
    await addThumbs(page, [A, '/p/b.jpg']);
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'scroll-box';
      box.style.cssText = 'height:40px;overflow:auto';
      box.innerHTML = '<div style="height:400px"></div>';
      document.getElementById('screen').appendChild(box);
    });
    const closers = {
      Escape: () => page.keyboard.press('Escape'),
      click: () => page.locator('#plain-space').click(),
      scroll: () => page.evaluate(() => {
        document.getElementById('scroll-box').scrollTop = 100;
      }),
    };
    for (const [name, close] of Object.entries(closers)) {
      await test.step(name, async () => {
        await thumb(page, A).click({ button: 'right' });
        await expect(menu(page)).toHaveCount(1);
        await close();
        await expect(menu(page)).toHaveCount(0);
      });
    }
    // The menu opens to the right of the pointer, so A, left of b, stays free to click.
    await thumb(page, '/p/b.jpg').click({ button: 'right' });
    await thumb(page, A).click({ button: 'right' });
    await expect(menu(page)).toHaveCount(1);
    const shown = () => shell.callsOf('log_folder_open_client').filter((c) => c.args.phase === 'overlay-show');
    await expect.poll(() => shown().at(-1)?.args.detail).toBe(JSON.stringify({ path: A }));
    // Another key leaves it open.
    await page.keyboard.press('Shift');
    await expect(menu(page)).toHaveCount(1);
  });

  test('open in folder: the native error becomes a toast, no menu stays, and each step reaches the Linux log', async ({ shell, page }) => {
    let fail = true;
    shell.answer('open_containing_folder', (args) =>
      fail ? { err: `path not found: ${args.path}` } : { ok: null },
    );
    await shell.open();
    await addThumbs(page, [A]);

    await thumb(page, A).click({ button: 'right' });
    await menu(page).getByRole('button', { name: 'Open in folder' }).click();
    await expect(page.locator('body > div', { hasText: `path not found: ${A}` })).toBeVisible();
    await expect(menu(page)).toHaveCount(0);
    expect(shell.callsOf('open_containing_folder').map((c) => c.args)).toEqual([{ path: A }]);
    const steps = () => shell.callsOf('log_folder_open_client').map((c) => [c.args.phase, c.args.detail]);
    await expect.poll(() => steps().length).toBe(5);
    expect(steps()).toEqual([
      ['overlay-show', JSON.stringify({ path: A })],
      ['overlay-hide', JSON.stringify({ hadMenu: true })],
      ['request-start', JSON.stringify({ path: A })],
      ['invoke-reject', JSON.stringify({ path: A, reason: `path not found: ${A}` })],
      ['finally', JSON.stringify({ path: A })],
    ]);
    // The program takes these client log lines: none of them fell back to the console warning.
    expect(shell.consoleLines.filter((l) => l.text.startsWith('[linux-folder-open]'))).toEqual([]);

    fail = false;
    await thumb(page, A).click({ button: 'right' });
    await menu(page).getByRole('button', { name: 'Open in folder' }).click();
    await expect.poll(() => steps().length).toBe(10);
    expect(steps()[8]).toEqual(['invoke-resolve', JSON.stringify({ path: A, ok: true })]);
    await expect(page.locator('body > div', { hasText: 'path not found' })).toHaveCount(1);
  });
});

test.describe('right-click menu under a Windows user agent', () => {
  test.use({ userAgent: WINDOWS_UA, locale: 'en-US' });

  test('the folder-open steps go to the console, not to the native log', async ({ shell, page }) => {
    shell.answer('open_containing_folder', () => ({ ok: null }));
    await shell.open();
    await shell.withMain(([main]) => main.showPathContextMenu(200, 200, 'C:/p/a.jpg'));
    await page.locator('.path-context-menu button', { hasText: 'Open in folder' }).click();
    await expect.poll(() => shell.consoleLines.filter((l) => l.text.startsWith('[folder-open]')).length).toBe(5);
    expect(shell.callsOf('log_folder_open_client')).toEqual([]);
    expect(shell.callsOf('open_containing_folder').map((c) => c.args)).toEqual([{ path: 'C:/p/a.jpg' }]);
  });
});
