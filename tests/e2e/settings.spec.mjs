// The settings tab in Chromium against the real program: the controls filled from the stored
// settings and preferences, what each control stores, the Save confirmation, the scan-folder
// list through the folder dialog, the About section's update check and the support page.
//
// The native settings, the dialog and the release feed are answered by the test (a small
// in-test store stands for settings.json), so each test chooses when and how they answer.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';

const BARRIER = 'lumora_test_barrier';
const RELEASE_PAGE = 'https://github.com/lumora-app/lumora/releases/latest';
const SUPPORT_PAGE = 'https://github.com/sponsors/lumora-app';

/** A settings record as the native side answers it, every field set. */
const record = (over = {}) => ({
  quality: 70,
  format: 'webp',
  threads: 2,
  scan_folders: [],
  thumbnail_backfill_threads: 'auto',
  ...over,
});

/**
 * Holds every call of `cmd` until the test answers it. The routed socket is answered with an
 * id no call carries, so the page keeps waiting; `reply` later answers the held call itself.
 */
function hold(shell, cmd) {
  const held = [];
  shell.answer(cmd, (_args, call) => {
    held.push(call);
    return { id: 0 };
  });
  return {
    held,
    count: () => held.length,
    reply(index, answer) {
      shell.sockets.at(-1).send(JSON.stringify({ id: held[index].id, ...answer }));
    },
  };
}

/**
 * Resolves once the page has handled every answer sent before it: one more round trip on the
 * same socket, whose reply arrives after theirs and after the handlers they woke have run.
 */
const settle = (shell) => shell.withMain(([main, cmd]) => main.invoke(cmd), BARRIER);

/**
 * Opens the page with the test's settings store and shows the settings tab.
 * @returns {Promise<{ store: { settings: object | null } }>}
 */
async function openSettings(shell, page, { settings = record(), version = '1.4.0', linux = { err: 'no probe' } } = {}) {
  const store = { settings };
  shell.quietLibrary();
  shell.answer(BARRIER, () => ({ ok: null }));
  shell.answer('load_settings', () => ({ ok: store.settings ?? record({ quality: 85, format: 'auto', threads: 4 }) }));
  shell.answer('save_settings', (args) => {
    store.settings = args.settings;
    return { ok: null };
  });
  shell.answer('plugin:app|version', () => ({ ok: version }));
  shell.answer('get_linux_compat_status', () => linux);
  await shell.open();
  await showSettingsTab(page);
  await settle(shell);
  // The page's own start asks for its first scan half a second in; it lies before the mark.
  await expect.poll(() => shell.callsOf('scan_all_images').length).toBeGreaterThan(0);
  // The calls of the page's own start (its first scan among them) lie before this mark.
  const mark = shell.calls.length;
  return { store, since: (cmd) => shell.calls.slice(mark).filter((c) => c.cmd === cmd) };
}

async function showSettingsTab(page) {
  await page.locator('#bottomNav .navItem[data-tab=settings]').click();
  await expect(page.locator('#screen.screen--settings .settings-screen #save')).toBeVisible();
}

/** Draws the tab again from scratch, as leaving it and coming back does. */
async function redrawSettings(page) {
  await page.locator('#bottomNav .navItem[data-tab=albums]').click();
  await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'albums');
  await showSettingsTab(page);
}

/** The values the seven preference controls and the worker select show. */
const controlValues = (page) =>
  page.evaluate(() => {
    const v = (id) => /** @type {HTMLSelectElement} */ (document.getElementById(id)).value;
    const c = (id) => /** @type {HTMLInputElement} */ (document.getElementById(id)).checked;
    return {
      thumbSize: v('thumbSize'),
      thumbBackfillThreads: v('thumbBackfillThreads'),
      confirmDelete: c('confirmDelete'),
      gridColumns: v('gridColumns'),
      dateTimezone: v('dateTimezone'),
      ssInterval: v('ssInterval'),
      ssTransition: v('ssTransition'),
      ssLoop: c('ssLoop'),
    };
  });

const START_VALUES = {
  thumbSize: '180',
  thumbBackfillThreads: 'auto',
  confirmDelete: true,
  gridColumns: '0',
  dateTimezone: 'local',
  ssInterval: '4',
  ssTransition: 'ken_burns',
  ssLoop: true,
};

/** The folders the list shows and the folders its entries carry. */
const listed = (page) =>
  page.locator('#scan-folder-list li').evaluateAll((lis) =>
    lis.map((li) => ({ shown: li.querySelector('.scan-path').textContent, enc: decodeURIComponent(li.dataset.enc) })),
  );

const toast = (page, text) => page.locator('body > div', { hasText: new RegExp(`^${text}$`) });

test.describe('settings screen', () => {
  test.use({ locale: 'en-US' });

  test('layout: heading, four sections with the Linux panel before About, Save and the credit line', async ({ shell, page }) => {
    await openSettings(shell, page);
    const screen = page.locator('#screen > .container.settings-screen');
    await expect(screen.locator('> h2')).toHaveText('Settings');
    await expect(screen.locator('> .settings-section > .settings-section-title')).toHaveText([
      '📂 Scan Folders',
      '🖼️ Viewer',
      '▶ Slideshow',
      '🐧 Linux compatibility',
      'ℹ️ About',
    ]);
    expect(await screen.evaluate((el) => [...el.children].map((c) => c.id || c.className))).toEqual([
      '',
      'settings-section',
      'settings-section',
      'settings-section',
      'linux-compat-section',
      'settings-section',
      'save',
      'ffmpeg-credit',
    ]);
    await expect(screen.locator('.ffmpeg-credit')).toHaveText('Powered by FFmpeg (LGPL)');
    await expect(page.locator('#thumbBackfillThreads option')).toHaveText([
      'Auto (CPU cores − 1)',
      '1 (HDD)',
      '2 (HDD)',
      '4 (SSD)',
      '8 (fast SSD)',
    ]);
    await expect(page.locator('#ssInterval option')).toHaveText(['2s', '3s', '4s', '5s', '8s', '10s']);
    // The About section: the version arrives after the screen is drawn; the release button waits hidden.
    await expect(page.locator('#app-version-label')).toHaveText('v1.4.0');
    await expect(page.locator('#btnOpenReleasePage')).toBeHidden();
    await expect(page.locator('#update-check-status')).toHaveText('');
    // The hint names the very page the release button opens.
    await expect(page.locator('.settings-about-source-hint')).toHaveText(
      `Checks the latest stable release at ${RELEASE_PAGE} (manual only).`,
    );
  });

  test('the first visit shows at once while the Linux probe still runs; the panel fills in when it answers', async ({ shell, page }) => {
    // The probe's answer is held: the program's first probe takes seconds.
    await openSettings(shell, page, { linux: { id: 0 } });
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'settings');
    const panel = page.locator('#linux-compat-section');
    await expect(panel.locator('.settings-section-title')).toHaveText('🐧 Linux compatibility');
    await expect(panel).toContainText('Checking…');
    const [probe] = shell.callsOf('get_linux_compat_status');
    shell.sockets.at(-1).send(JSON.stringify({ id: probe.id, err: 'no probe' }));
    await expect(panel).not.toContainText('Checking…');
    await expect(panel.locator('#btnLinuxCompatRefresh')).toBeVisible();
    await expect(page.locator('#linux-compat-section')).toHaveCount(1);
  });

  test('every select shows its longest option whole', async ({ shell, page }) => {
    await openSettings(shell, page);
    const cut = await page.evaluate(() =>
      [...document.querySelectorAll('.settings-screen select')]
        .map((sel) => {
          const cs = getComputedStyle(sel);
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
          const widest = Math.max(...[...sel.options].map((o) => ctx.measureText(o.text).width));
          const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          return { id: sel.id, widest: Math.ceil(widest), room };
        })
        .filter((s) => s.widest > s.room),
    );
    expect(cut).toEqual([]);
    expect(await page.locator('.settings-screen select').count()).toBeGreaterThanOrEqual(6);
  });

  test('without settings.json: no folders, automatic workers, and the preferences at their start values', async ({ shell, page }) => {
    await openSettings(shell, page, { settings: null });
    await expect(page.locator('#scan-folder-list li')).toHaveCount(0);
    expect(await controlValues(page)).toEqual(START_VALUES);
  });

  test('stored folders are listed as received, backslashes and markup included', async ({ shell, page }) => {
    const folders = ['/home/u/Pics', '/mnt/a\\b', "/x/<b>&'q\"", '/写真 2024/'];
    await openSettings(shell, page, { settings: record({ scan_folders: folders }) });
    // A backslash is a file-name character on Linux: the folder shows and saves as it is.
    expect(await listed(page)).toEqual(folders.map((f) => ({ shown: f, enc: f })));
    await expect(page.locator('#scan-folder-list b')).toHaveCount(0);
    await expect(page.locator('#scan-folder-list li.settings-scan-folder-row .btn-remove-scan-folder')).toHaveText(
      folders.map(() => 'Remove'),
    );
  });

  test('the worker select shows only the five known choices, anything else as automatic', async ({ shell, page }) => {
    const { store } = await openSettings(shell, page);
    const cases = [
      [' 4 ', '4'],
      ['8', '8'],
      ['1', '1'],
      ['3', 'auto'],
      ['16', 'auto'],
      ['Auto', 'auto'],
      ['', 'auto'],
      [4, 'auto'],
      [null, 'auto'],
    ];
    const got = [];
    for (const [stored] of cases) {
      store.settings = record({ thumbnail_backfill_threads: stored });
      await redrawSettings(page);
      got.push([stored, await page.locator('#thumbBackfillThreads').inputValue()]);
    }
    expect(got).toEqual(cases);
  });

  test('choosing a worker count saves the record read just before, with only that field changed', async ({ shell, page }) => {
    const { store, since } = await openSettings(shell, page, { settings: record({ scan_folders: ['/a'] }) });
    // Another screen changed the record after this one was drawn: its values pass through.
    store.settings = record({ quality: 55, format: 'png', threads: 6, scan_folders: ['/a', '/b'] });
    await page.locator('#thumbBackfillThreads').selectOption('4');
    await expect.poll(() => shell.callsOf('save_settings').length).toBe(1);
    expect(shell.callsOf('save_settings')[0].args).toEqual({
      settings: record({ quality: 55, format: 'png', threads: 6, scan_folders: ['/a', '/b'], thumbnail_backfill_threads: '4' }),
    });
    await settle(shell);
    expect(since('scan_all_images')).toHaveLength(0);
    await expect(page.locator('body > div', { hasText: 'Settings Saved' })).toHaveCount(0);
    await expect(page.locator('#save')).toHaveText('Save');
  });

  test('a preference change stores all seven preferences, and the screen shows them when drawn again', async ({ shell, page }) => {
    await openSettings(shell, page);
    await page.locator('#ssInterval').selectOption('8');
    await page.locator('#confirmDelete').uncheck();
    await page.locator('#gridColumns').selectOption('3');
    await page.locator('#dateTimezone').selectOption('utc');
    await page.locator('#ssTransition').selectOption('pan_right');
    await page.locator('#ssLoop').uncheck();
    await page.locator('#thumbSize').selectOption('240');
    await redrawSettings(page);
    expect(await controlValues(page)).toEqual({
      thumbSize: '240',
      thumbBackfillThreads: 'auto',
      confirmDelete: false,
      gridColumns: '3',
      dateTimezone: 'utc',
      ssInterval: '8',
      ssTransition: 'pan_right',
      ssLoop: false,
    });
    // Preferences live in the page only: none of these changes reached settings.json.
    expect(shell.callsOf('save_settings')).toHaveLength(0);
  });

  test('Save sends the whole record with the listed folders and confirms only once the save has answered', async ({ shell, page }) => {
    // Two forms of one folder and one with blanks: Save keeps the first form of each. The blanks
    // stay: on Linux " /q " can be a folder of its own, and the program trims only a text that
    // names no folder.
    const stored = record({ scan_folders: ['/p/', '/p', ' /q '], thumbnail_backfill_threads: '2' });
    const { since } = await openSettings(shell, page, { settings: stored });
    const saves = hold(shell, 'save_settings');
    await page.locator('#thumbBackfillThreads').selectOption('8');
    await expect.poll(saves.count).toBe(1);
    saves.reply(0, { ok: null });
    await page.locator('#ssLoop').uncheck();

    await page.locator('#save').click();
    await expect.poll(saves.count).toBe(2);
    expect(saves.held[1].args).toEqual({
      settings: { ...stored, scan_folders: ['/p/', ' /q '], thumbnail_backfill_threads: '8' },
    });
    await settle(shell);
    await expect(page.locator('#save')).toHaveText('Save');

    saves.reply(1, { ok: null });
    await expect(page.locator('#save')).toHaveText('✅ Saved');
    await expect(page.locator('#save')).toHaveText('Save');
    // Save starts no rescan and shows no toast.
    expect(since('scan_all_images')).toHaveLength(0);
    await expect(page.locator('body > div', { hasText: 'Settings Saved' })).toHaveCount(0);
    await redrawSettings(page);
    expect((await controlValues(page)).ssLoop).toBe(false);
  });

  test('a failing load_settings stops Save silently: no confirmation, no save', async ({ shell, page }) => {
    const { since } = await openSettings(shell, page, { settings: record({ scan_folders: ['/a'] }) });
    shell.answer('load_settings', () => ({ err: 'settings.json: Permission denied' }));
    await page.locator('#save').click();
    await expect.poll(() => shell.callsOf('load_settings').length).toBeGreaterThan(1);
    await settle(shell);
    await expect(page.locator('#save')).toHaveText('Save');
    expect(shell.callsOf('save_settings')).toHaveLength(0);
    expect(since('scan_all_images')).toHaveLength(0);
    await expect(page.locator('body > div', { hasText: 'Permission denied' })).toHaveCount(0);
    await expect(page.locator('#screen .settings-screen')).toBeVisible();
  });

  test('a settings file that cannot be written shows the save\'s error, never a confirmation', async ({ shell, page, lumora }) => {
    await mkdir(path.join(lumora.home, 'Trips'));
    const failure = 'cannot write /cfg/settings.json: Permission denied';
    const cases = [
      { name: 'Save', act: () => page.locator('#save').click(), rescans: 0 },
      { name: 'a worker count', act: () => page.locator('#thumbBackfillThreads').selectOption('2'), rescans: 0 },
      {
        // The folders are in effect for this run although the file kept the old list: the
        // library is rescanned, and the error stands in place of the confirmation.
        name: 'a scan folder removed',
        act: () => page.locator('#scan-folder-list li', { hasText: '/a' }).locator('.btn-remove-scan-folder').click(),
        rescans: 1,
      },
      {
        name: 'a scan folder added',
        act: async () => {
          await page.locator('#btnAddScanFolder').click();
          const dialog = page.locator('.file-dialog.file-dialog-folder');
          await dialog.locator('.file-dialog-row[data-name="Trips"]').click();
          await dialog.locator('.file-dialog-ok').click();
        },
        rescans: 1,
      },
    ];
    const { since } = await openSettings(shell, page, { settings: record({ scan_folders: ['/a', '/b'] }) });
    shell.answer('save_settings', () => ({ err: failure }));
    for (const c of cases) {
      await test.step(c.name, async () => {
        const saves = shell.callsOf('save_settings').length;
        const scans = since('scan_all_images').length;
        await c.act();
        await expect(toast(page, failure).last()).toBeVisible();
        expect(shell.callsOf('save_settings')).toHaveLength(saves + 1);
        await settle(shell);
        expect(since('scan_all_images')).toHaveLength(scans + c.rescans);
        await expect(page.locator('#save')).toHaveText('Save');
        await expect(page.locator('body > div', { hasText: 'Settings Saved' })).toHaveCount(0);
        // The error leaves with its toast's time, so the next case starts without it.
        await expect(toast(page, failure)).toHaveCount(0);
      });
    }
  });

  test('adding a folder through the dialog: a new one is listed, saved and rescanned; cancelling or repeating one changes nothing', async ({ shell, page, lumora }) => {
    // Real folders in the program's private home; the page's own dialog lists them.
    const names = ['Pics', 'pics', 'a\\b', 'Trips'];
    for (const name of names) await mkdir(path.join(lumora.home, name));
    const home = (name) => `${lumora.home}/${name}`;
    const { store, since } = await openSettings(shell, page, { settings: record({ scan_folders: [home('Pics')] }) });
    const cases = [
      { name: 'cancelled', pick: null, list: ['Pics'] },
      { name: 'a folder already listed', pick: 'Pics', list: ['Pics'] },
      // A backslash is part of the name on Linux.
      { name: 'a new folder', pick: 'a\\b', list: ['Pics', 'a\\b'] },
      // Letter case names another folder on Linux.
      { name: 'the same in other case', pick: 'pics', list: ['Pics', 'a\\b', 'pics'] },
    ];
    for (const c of cases) {
      await test.step(c.name, async () => {
        const saves = since('save_settings').length;
        const scans = since('scan_all_images').length;
        const saved = c.list.length > store.settings.scan_folders.length;
        await page.locator('#btnAddScanFolder').click();
        const dialog = page.locator('.file-dialog.file-dialog-folder');
        await expect(dialog.locator('.file-dialog-row[data-name="Trips"]')).toBeVisible();
        if (c.pick === null) {
          await dialog.locator('.file-dialog-cancel').click();
        } else {
          await dialog.locator(`.file-dialog-row[data-name="${c.pick.replace(/\\/g, '\\\\')}"]`).click();
          await dialog.locator('.file-dialog-ok').click();
        }
        await expect(page.locator('.file-dialog-overlay')).toHaveCount(0);
        if (saved) await expect.poll(() => since('scan_all_images').length).toBe(scans + 1);
        await settle(shell);
        expect((await listed(page)).map((e) => e.enc)).toEqual(c.list.map(home));
        expect(since('save_settings').length).toBe(saves + (saved ? 1 : 0));
        expect(store.settings).toEqual(record({ scan_folders: c.list.map(home) }));
      });
    }
    // The entry added last carries the list's own markup for a new row.
    const added = page.locator('#scan-folder-list li').last();
    await expect(added.locator('span.scan-path')).toHaveText(home('pics'));
    await expect(added.locator('button.btn-remove-scan-folder')).toHaveText('Remove');
    await expect(toast(page, 'Settings Saved').first()).toBeVisible();
    await redrawSettings(page);
    expect((await listed(page)).map((e) => e.enc)).toEqual(['Pics', 'a\\b', 'pics'].map(home));
  });

  test('removing folders saves the rest and rescans, down to an empty list', async ({ shell, page }) => {
    const { store } = await openSettings(shell, page, { settings: record({ scan_folders: ['/a', '/b', '/c'] }) });
    for (const [remove, rest] of [
      ['/b', ['/a', '/c']],
      ['/a', ['/c']],
      ['/c', []],
    ]) {
      const scans = shell.callsOf('scan_all_images').length;
      await page.locator('#scan-folder-list li', { hasText: remove }).locator('.btn-remove-scan-folder').click();
      await expect.poll(() => shell.callsOf('scan_all_images').length).toBe(scans + 1);
      expect(store.settings).toEqual(record({ scan_folders: rest }));
      expect((await listed(page)).map((e) => e.enc)).toEqual(rest);
    }
    await expect(toast(page, 'Settings Saved').first()).toBeVisible();
  });
});

test.describe('settings screen with the program\'s own settings', () => {
  test.use({ locale: 'en-US' });

  test('what the screen stores is what the program then holds; a folder under Pictures is dropped by the program', async ({ shell, page, lumora }) => {
    for (const dir of ['Trips', 'Pictures/Sub']) await mkdir(path.join(lumora.home, dir), { recursive: true });
    shell.quietLibrary();
    await shell.open();
    await showSettingsTab(page);
    await expect(page.locator('#scan-folder-list li')).toHaveCount(0);
    await expect(page.locator('#thumbBackfillThreads')).toHaveValue('auto');

    const pick = async (...steps) => {
      await page.locator('#btnAddScanFolder').click();
      const dialog = page.locator('.file-dialog.file-dialog-folder');
      for (const [i, name] of steps.entries()) {
        const row = dialog.locator(`.file-dialog-row[data-name="${name}"]`);
        if (i < steps.length - 1) await row.dblclick();
        else await row.click();
      }
      await dialog.locator('.file-dialog-ok').click();
      await expect(toast(page, 'Settings Saved').last()).toBeVisible();
    };
    await pick('Trips');
    await pick('Pictures', 'Sub');
    await page.locator('#thumbBackfillThreads').selectOption('4');
    await page.locator('#save').click();
    await expect(page.locator('#save')).toHaveText('✅ Saved');

    const held = await shell.withMain(([main]) => main.invoke('load_settings'));
    expect(held).toEqual({
      quality: 85,
      format: 'auto',
      threads: 4,
      scan_folders: [`${lumora.home}/Trips`],
      thumbnail_backfill_threads: '4',
    });
    // The folder under Pictures was listed and saved, and is gone once the tab is drawn again.
    await redrawSettings(page);
    expect((await listed(page)).map((e) => e.enc)).toEqual([`${lumora.home}/Trips`]);
    await expect(page.locator('#thumbBackfillThreads')).toHaveValue('4');
  });
});

test.describe('update check', () => {
  test.use({ locale: 'en-US' });

  const NEWER = 'A newer version is available: v';
  const LATEST = 'You’re on the latest version (v';
  const FAILED = 'Could not check for updates';

  test('what the check reports for each release, and which page the release button opens', async ({ shell, page }) => {
    let version = { ok: '1.4.0' };
    await openSettings(shell, page);
    shell.answer('plugin:app|version', () => version);
    shell.answer('plugin:opener|open_url', () => ({ ok: null }));
    const cases = [
      { reply: { ok: { tag_name: 'v1.5.0', html_url: 'https://example.org/r/1.5.0' } }, status: `${NEWER}1.5.0`, opens: 'https://example.org/r/1.5.0' },
      { reply: { err: 'HTTP 503' }, status: FAILED },
      { reply: { ok: { tag_name: '1.4.0', html_url: 'https://example.org/r' } }, status: `${LATEST}1.4.0)` },
      { reply: { ok: { tag_name: 'v1.4.0', html_url: '' } }, status: `${LATEST}1.4.0)` },
      { reply: { ok: { tag_name: '1.4.0-rc1', html_url: '' } }, status: `${LATEST}1.4.0)` },
      { reply: { ok: { tag_name: '1.3.12', html_url: '' } }, status: `${LATEST}1.4.0)` },
      { reply: { ok: { tag_name: '1.10.0', html_url: '' } }, local: '1.9.9', status: `${NEWER}1.10.0`, opens: RELEASE_PAGE },
      { reply: { ok: { tag_name: 'release-2024' } }, status: `${NEWER}release-2024`, opens: RELEASE_PAGE },
      { reply: { ok: { tag_name: 'V2.0.0', html_url: 'https://example.org/r/2' } }, status: `${NEWER}2.0.0`, opens: 'https://example.org/r/2' },
      { reply: { ok: { tag_name: '', html_url: 'https://example.org/r' } }, status: FAILED },
      { reply: { ok: { html_url: 'https://example.org/r' } }, status: FAILED },
      { reply: { ok: { tag_name: '9.9.9' } }, local: null, status: FAILED },
    ];
    for (const c of cases) {
      await test.step(`${JSON.stringify(c.reply)} against ${c.local === undefined ? '1.4.0' : c.local}`, async () => {
        version = c.local === null ? { err: 'no version' } : { ok: c.local ?? '1.4.0' };
        shell.answer('check_github_latest_release', () => c.reply);
        await page.locator('#btnCheckUpdates').click();
        await expect(page.locator('#update-check-status')).toHaveText(c.status);
        await expect(page.locator('#btnCheckUpdates')).toBeEnabled();
        if (!c.opens) {
          await expect(page.locator('#btnOpenReleasePage')).toBeHidden();
          return;
        }
        const release = page.locator('#btnOpenReleasePage');
        await expect(release).toBeVisible();
        // Shown as an inline block (which the stacked row, a flex column, lays out as a block).
        expect(await release.evaluate((el) => el.style.display)).toBe('inline-block');
        const opens = shell.callsOf('plugin:opener|open_url').length;
        await release.click();
        await expect.poll(() => shell.callsOf('plugin:opener|open_url').length).toBe(opens + 1);
        expect(shell.callsOf('plugin:opener|open_url').at(-1).args).toEqual({ url: c.opens });
      });
    }
  });

  test('while a check runs its button is disabled and says it is checking; the feed is asked only on a click', async ({ shell, page }) => {
    await openSettings(shell, page);
    expect(shell.callsOf('check_github_latest_release')).toHaveLength(0);
    const checks = hold(shell, 'check_github_latest_release');
    await page.locator('#btnCheckUpdates').click();
    await expect.poll(checks.count).toBe(1);
    await expect(page.locator('#btnCheckUpdates')).toBeDisabled();
    await expect(page.locator('#update-check-status')).toHaveText('Checking…');
    checks.reply(0, { ok: { tag_name: '1.4.1', html_url: 'https://example.org/r' } });
    await expect(page.locator('#update-check-status')).toHaveText(`${NEWER}1.4.1`);
    await expect(page.locator('#btnCheckUpdates')).toBeEnabled();
    await expect(page.locator('#btnOpenReleasePage')).toBeEnabled();
  });

  test('the top bar opens the support page through the opener, with no program named', async ({ shell, page }) => {
    await openSettings(shell, page);
    shell.answer('plugin:opener|open_url', () => ({ ok: null }));
    await page.locator('#btnHeaderSupport').click();
    await expect.poll(() => shell.callsOf('plugin:opener|open_url').length).toBe(1);
    expect(shell.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: SUPPORT_PAGE });
  });
});

test.describe('settings screen in Japanese', () => {
  test.use({ locale: 'ja-JP' });

  test('texts come from the Japanese table, the update status included', async ({ shell, page }) => {
    await openSettings(shell, page, { settings: record({ scan_folders: ['/写真'] }) });
    await expect(page.locator('.settings-screen > h2')).toHaveText('設定');
    await expect(page.locator('#btnAddScanFolder')).toHaveText('フォルダを追加');
    await expect(page.locator('#save')).toHaveText('保存');
    shell.answer('check_github_latest_release', () => ({ ok: { tag_name: 'v1.4.0', html_url: '' } }));
    await page.locator('#btnCheckUpdates').click();
    await expect(page.locator('#update-check-status')).toHaveText('最新版です（v1.4.0）');
    await page.locator('#save').click();
    await expect(page.locator('#save')).toHaveText('✅ 保存しました');
  });
});
