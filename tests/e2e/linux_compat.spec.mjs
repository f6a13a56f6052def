// The settings screen's Linux compatibility panel in Chromium against the real program: a
// full status, the value tables, the install section, copying a command, the probe-failed
// form and refresh, and no panel under a Windows user agent.
//
// The status is answered by the test (a record built here), so every branch of the panel can
// be shown on any machine; the last test asks this machine's own probe when the program has it.
import { execFileSync } from 'node:child_process';
import { test, expect, WINDOWS_UA } from './support/fixtures.mjs';

const BARRIER = 'lumora_test_barrier';
const SETTINGS = { quality: 85, format: 'auto', threads: 4, scan_folders: [], thumbnail_backfill_threads: 'auto' };

/** A full status as the probe answers it on a Mint desktop with two problems. */
function fullStatus(over = {}) {
  return {
    ok: false,
    probedAtMs: Date.UTC(2026, 0, 2, 3, 4, 5),
    distroLabel: 'Linux Mint 21.3',
    appimage: true,
    distroFamily: 'linuxMint',
    issues: ['gst_libav', 'some_new_code'],
    ffmpeg: {
      path: '/usr/bin/ffmpeg',
      source: 'PATH',
      versionLine: 'ffmpeg version 5.1.6-0+deb12u1',
      hevcHeifDecoderListed: true,
      heicConvertTest: 'failed',
      heicConvertFailureKind: 'decodeFailed',
      heicConvertDetail: 'Invalid data found when processing input',
      heicConvertCommand: 'ffmpeg -i probe.heic -frames:v 1 out.png',
      heicProbeSample: '/tmp/probe.heic',
      heicProbeSampleFormat: 'heif',
      decodersSummary: 'hevc, h264',
    },
    libheif: {
      heicReadTest: 'success',
      toolPath: 'libheif 1.15.1 in this process (libvips heifload)',
      toolAvailable: true,
      heicReadDetail: 'unused',
    },
    heicFallbackHint: null,
    gstreamer: {
      gstInspectAvailable: true,
      pluginPath: '(unset)',
      pluginSystemPath: '/opt/gst',
      discoveredDirs: ['/usr/lib/x86_64-linux-gnu/gstreamer-1.0', '/opt/gst'],
      autoaudiosink: true,
      pluginLibav: false,
      pluginGood: true,
      pluginBad: true,
      pluginUgly: null,
      pluginBase: true,
    },
    webkit: { webkit2gtkVersion: '2.46.5', videoPolicy: 'video-accel', compositingEnabled: true, dmabufEnabled: false, gdkBackend: 'x11' },
    installHints: [
      { family: 'debian', label: 'Debian / Ubuntu', command: 'sudo apt install gstreamer1.0-libav' },
      { family: 'mint', label: 'Linux Mint', command: '  sudo apt install gstreamer1.0-libav ffmpeg  ' },
      { family: 'arch', label: 'Arch', command: 'sudo pacman -S gst-libav' },
    ],
    ...over,
  };
}

/** Resolves once the page has handled every answer sent before it (one more round trip). */
const settle = (shell) => shell.withMain(([main, cmd]) => main.invoke(cmd), BARRIER);

/**
 * Opens the settings tab with the panel's command answered by `status` (a function of the
 * call's arguments giving { ok } or { err }).
 */
async function openPanel(shell, page, status) {
  shell.quietLibrary();
  shell.answer(BARRIER, () => ({ ok: null }));
  shell.answer('load_settings', () => ({ ok: SETTINGS }));
  shell.answer('plugin:app|version', () => ({ ok: '1.4.0' }));
  shell.answer('get_linux_compat_status', status);
  await shell.open();
  await page.locator('#bottomNav .navItem[data-tab=settings]').click();
  await expect(page.locator('.settings-screen #save')).toBeVisible();
}

const panel = (page) => page.locator('#linux-compat-section');

/** The panel's lists as [term, value] pairs, in order. */
const entries = (page) =>
  panel(page)
    .locator('dl.linux-compat-dl')
    .evaluateAll((dls) =>
      dls.map((dl) => [...dl.querySelectorAll(':scope > dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    );

const toast = (page, text) => page.locator('body > div', { hasText: new RegExp(`^${text}$`) });

test.describe('Linux panel', () => {
  test.use({ locale: 'en-US', timezoneId: 'Asia/Tokyo' });

  test('a full status: overall line, probe line, issues, the three lists and the install section', async ({ shell, page }) => {
    await openPanel(shell, page, () => ({ ok: fullStatus() }));
    expect(shell.callsOf('get_linux_compat_status').map((c) => c.args)).toEqual([{ refresh: false }]);
    const p = panel(page);
    await expect(p.locator('.settings-section-title')).toHaveText('🐧 Linux compatibility');
    await expect(p.locator('.linux-compat-overall--warn')).toHaveText('⚠️ Some items need attention');
    await expect(p.locator('.linux-compat-probed')).toHaveText('Last run: 1/2/2026, 12:04:05 PM · Linux Mint 21.3 · AppImage');
    // A known code reads as its text; a code the panel does not know is shown as it came.
    await expect(p.locator('.linux-compat-issues li')).toHaveText(['gst-libav is missing; many videos cannot play', 'some_new_code']);
    await expect(p.locator('.settings-section-subtitle')).toHaveText(['FFmpeg', 'GStreamer', 'WebKitGTK', 'How to install']);

    const [ffmpeg, gst, webkit] = await entries(page);
    expect(ffmpeg.map(([term]) => term)).toEqual([
      'Path',
      'Found via',
      'Version',
      'HEVC/HEIF decoder listed',
      'HEIC read test (ffmpeg)',
      'HEIC read test (libheif)',
      'Decoders',
    ]);
    expect(ffmpeg.filter(([term]) => !term.startsWith('HEIC'))).toEqual([
      ['Path', '/usr/bin/ffmpeg'],
      ['Found via', 'PATH'],
      ['Version', 'ffmpeg version 5.1.6-0+deb12u1'],
      ['HEVC/HEIF decoder listed', '✅ Yes'],
      ['Decoders', 'hevc, h264'],
    ]);
    expect(gst).toEqual([
      ['Plug-in registry read', '✅ Yes'],
      ['GST_PLUGIN_PATH', '(not set)'],
      ['GST_PLUGIN_SYSTEM_PATH', '/opt/gst'],
      ['Plug-in folders', '/usr/lib/x86_64-linux-gnu/gstreamer-1.0\n/opt/gst'],
      ['autoaudiosink (audio output)', '✅ Yes'],
      ['gst-libav', '⚠️ No'],
      ['gst-plugins-good', '✅ Yes'],
      ['gst-plugins-bad', '✅ Yes'],
      ['gst-plugins-ugly (optional)', '⚠️ —'],
      ['gst-plugins-base', '✅ Yes'],
    ]);
    expect(webkit).toEqual([
      ['Version', '2.46.5'],
      ['Video policy', 'Video acceleration'],
      ['Compositing', '✅ Yes'],
      ['DMA-BUF renderer', '⚠️ No'],
      ['GDK backend', 'x11'],
    ]);
    await expect(p.locator('dl pre.linux-compat-pre')).toHaveText(['ffmpeg -i probe.heic -frames:v 1 out.png', /gstreamer-1.0\n\/opt\/gst/]);

    // Install: the Mint hint leads for this Mint desktop; the others wait folded.
    const primary = p.locator('.linux-compat-install-primary');
    await expect(primary.locator('.linux-compat-install-primary-title')).toHaveText('✔ For this system (Linux Mint 21.3)');
    await expect(primary.locator('pre#linux-compat-cmd-mint')).toHaveText('sudo apt install gstreamer1.0-libav ffmpeg');
    await expect(primary.locator('.linux-compat-copy-btn')).toHaveAttribute('data-copy-target', 'linux-compat-cmd-mint');
    const others = p.locator('details.linux-compat-install-others');
    await expect(others).not.toHaveAttribute('open');
    await expect(others.locator('summary')).toHaveText('Other distributions');
    await expect(others.locator('.linux-compat-install-label')).toHaveText(['Debian / Ubuntu', 'Arch']);
    expect(await others.locator('pre').evaluateAll((els) => els.map((e) => e.id))).toEqual([
      'linux-compat-cmd-debian',
      'linux-compat-cmd-arch',
    ]);
    await expect(p.locator('.linux-compat-install-unknown')).toHaveCount(0);
  });

  test('the HEIC read tests: each result with its failure kind, hint and details', async ({ shell, page }) => {
    const cases = [
      { ffmpeg: { heicConvertTest: 'success', heicConvertFailureKind: 'decodeFailed' }, want: ['✅ Passed'] },
      { ffmpeg: { heicConvertTest: 'failed', heicConvertFailureKind: 'sampleInvalid' }, want: ['⚠️ Bundled probe file is not HEIF (often MP4/MOV mislabeled). Run scripts/gen-linux-heic-probe.sh at build time', 'Failure type: Bundled probe file is not HEIF (often MP4/MOV mislabeled). Run scripts/gen-linux-heic-probe.sh at build time'] },
      { ffmpeg: { heicConvertTest: 'failed', heicConvertFailureKind: 'codecUnavailable' }, want: ['⚠️ ffmpeg has no HEVC/HEIF decoder', 'Failure type: ffmpeg has no HEVC/HEIF decoder'] },
      { ffmpeg: { heicConvertTest: 'failed', heicConvertFailureKind: 'emptyOutput' }, want: ['⚠️ Failed', 'Failure type: The conversion produced no output'] },
      { ffmpeg: { heicConvertTest: 'failed', heicConvertFailureKind: 'newKind' }, want: ['⚠️ Failed', 'Failure type: newKind'] },
      { ffmpeg: { heicConvertTest: 'skipped', heicConvertFailureKind: 'sampleMissing' }, want: ['⚠️ No HEIC test picture could be made', 'Failure type: No HEIC test picture could be made'] },
      { ffmpeg: { heicConvertTest: 'skipped' }, want: ['⚠️ Skipped'] },
      { ffmpeg: {}, want: ['⚠️ Not run'] },
      // With the libheif hint on, the hint takes the failure kind's place.
      {
        ffmpeg: { heicConvertTest: 'failed', heicConvertFailureKind: 'codecUnavailable' },
        fallback: { show: true, command: 'sudo apt install libheif1 libde265-0' },
        want: ['⚠️ ffmpeg has no HEVC/HEIF decoder', 'Some HEIC photos may need an extra package (optional, not required for Lumora)'],
      },
    ];
    let current = cases[0];
    await openPanel(shell, page, () => ({ ok: fullStatus({ ffmpeg: current.ffmpeg, heicFallbackHint: current.fallback ?? null }) }));
    const got = [];
    for (const c of cases) {
      current = c;
      await page.locator('#btnLinuxCompatRefresh').click();
      await expect.poll(() => shell.callsOf('get_linux_compat_status').length).toBe(got.length + 2);
      await settle(shell);
      const cell = panel(page).locator('dt', { hasText: 'HEIC read test (ffmpeg)' }).locator('xpath=following-sibling::dd[1]');
      got.push(await cell.locator(':scope > div').allTextContents());
      // The three blank paths of the ffmpeg record read "—".
      if (!c.ffmpeg.path) {
        const [ffmpeg] = await entries(page);
        expect(ffmpeg.filter(([t]) => ['Path', 'Found via', 'Version', 'Decoders'].includes(t)).map(([, v]) => v)).toEqual(['—', '—', '—', '—']);
      }
    }
    for (const [i, c] of cases.entries()) {
      expect(got[i].length, JSON.stringify(c)).toBe(c.want.length);
      c.want.forEach((w, j) => expect(got[i][j], JSON.stringify(c)).toMatch(w instanceof RegExp ? w : new RegExp(`^${escapeRe(w)}$`)));
    }
  });

  test('the HEIC details and the fallback block: every line the probe gave, escaped', async ({ shell, page }) => {
    const status = fullStatus({
      ffmpeg: {
        ...fullStatus().ffmpeg,
        heicConvertDetail: '<img src=x onerror="window.__hit=1">',
      },
      heicFallbackHint: {
        show: true,
        command: 'sudo apt install libheif1 libde265-0',
        gates: { debianLike: true, testFailed: true, decoderListed: false, sampleHeif: true, failureKind: null },
      },
      libheif: {
        heicReadTest: 'failed',
        toolPath: '',
        toolAvailable: false,
        heicReadDetail: 'libheif.so.1: cannot open shared object file',
      },
    });
    await openPanel(shell, page, () => ({ ok: status }));
    const debug = panel(page).locator('details.linux-compat-heic-debug');
    await expect(debug).not.toHaveAttribute('open');
    await expect(debug.locator('summary')).toHaveText('Diagnostic details');
    await expect(debug.locator(':scope > div')).toHaveText([
      'ffmpeg output: <img src=x onerror="window.__hit=1">',
      'Sample file: /tmp/probe.heic',
      'Sample format: heif',
      'failureKind: decodeFailed',
      'Hint gates: debianLike=yes testFailed=yes decoder=no sampleHeif=yes kind=—',
    ]);
    await expect(panel(page).locator('img')).toHaveCount(0);
    expect(await page.evaluate(() => window.__hit)).toBeUndefined();

    const libheif = panel(page).locator('dt', { hasText: 'HEIC read test (libheif)' }).locator('xpath=following-sibling::dd[1]');
    await expect(libheif.locator(':scope > div')).toHaveText([
      '⚠️ Failed',
      'Skipped (libheif could not be used)',
      'libheif.so.1: cannot open shared object file',
    ]);

    // Mint without libheif: the note, then the fallback block inside the leading hint.
    const primary = panel(page).locator('.linux-compat-install-primary');
    await expect(primary.locator('> .linux-compat-heic-user-hint')).toHaveText('Some HEIC photos may need an extra package (optional, not required for Lumora)');
    await expect(primary.locator('.linux-compat-heic-fallback pre#linux-compat-cmd-heic-fallback')).toHaveText(
      'sudo apt install libheif1 libde265-0',
    );
    await expect(primary.locator('.linux-compat-heic-fallback .linux-compat-copy-btn')).toHaveAttribute(
      'data-copy-target',
      'linux-compat-cmd-heic-fallback',
    );
  });

  test('the value tables, an empty issue list and the install section for other families', async ({ shell, page }) => {
    const cases = [
      {
        name: 'all well, unknown family: every hint folded under the notice',
        over: { ok: true, issues: [], distroFamily: 'gentoo', appimage: false },
        check: async (p) => {
          await expect(p.locator('.linux-compat-overall--ok')).toHaveText('✅ No problems found');
          await expect(p.locator('.linux-compat-ok-line')).toHaveText('No issues detected');
          await expect(p.locator('.linux-compat-issues')).toHaveCount(0);
          await expect(p.locator('.linux-compat-probed')).not.toContainText('AppImage');
          await expect(p.locator('.linux-compat-install-unknown')).toHaveText(/Could not detect your distribution/);
          await expect(p.locator('.linux-compat-install-primary')).toHaveCount(0);
          await expect(p.locator('.linux-compat-install-others .linux-compat-install-label')).toHaveText(['Debian / Ubuntu', 'Linux Mint', 'Arch']);
        },
      },
      {
        name: 'Debian family picks the debian hint',
        over: { distroFamily: 'debianUbuntu', distroLabel: 'Debian GNU/Linux 12 (bookworm)' },
        check: async (p) => {
          await expect(p.locator('.linux-compat-install-primary pre')).toHaveAttribute('id', 'linux-compat-cmd-debian');
          await expect(p.locator('.linux-compat-install-primary-title')).toHaveText('✔ For this system (Debian GNU/Linux 12 (bookworm))');
          await expect(p.locator('.linux-compat-install-others .linux-compat-install-label')).toHaveText(['Linux Mint', 'Arch']);
        },
      },
      {
        name: 'no hints and no fallback: no install section',
        over: { installHints: [] },
        check: async (p) => {
          await expect(p.locator('.linux-compat-install-section')).toHaveCount(0);
          await expect(p.locator('.settings-section-subtitle')).toHaveText(['FFmpeg', 'GStreamer', 'WebKitGTK']);
        },
      },
      {
        name: 'no hints but the fallback: only the fallback block',
        over: { installHints: [], heicFallbackHint: { show: true, command: 'sudo apt install libheif1 libde265-0' } },
        check: async (p) => {
          await expect(p.locator('.linux-compat-install-section > .linux-compat-heic-fallback pre')).toHaveText('sudo apt install libheif1 libde265-0');
          await expect(p.locator('.linux-compat-install-unknown, .linux-compat-install-others, .linux-compat-install-primary')).toHaveCount(0);
        },
      },
      {
        name: 'the webkit and gstreamer values through their tables',
        over: {
          webkit: { webkit2gtkVersion: 'pkg-config unavailable: exit 1', videoPolicy: 'safe-page', gdkBackend: '(unset)' },
          gstreamer: { discoveredDirs: [], pluginPath: '/a' },
        },
        check: async (p, page) => {
          const [, gst, webkit] = await entries(page);
          expect(webkit).toEqual([
            ['Version', 'Unavailable'],
            ['Video policy', 'Safe page (compatibility first)'],
            ['Compositing', '⚠️ —'],
            ['DMA-BUF renderer', '⚠️ —'],
            ['GDK backend', '(not set)'],
          ]);
          expect(gst.slice(0, 4)).toEqual([
            ['Plug-in registry read', '⚠️ —'],
            ['GST_PLUGIN_PATH', '/a'],
            ['GST_PLUGIN_SYSTEM_PATH', '—'],
            ['Plug-in folders', 'None'],
          ]);
        },
      },
      {
        name: 'other webkit values as they came, an unknown ffmpeg source too',
        over: {
          webkit: { webkit2gtkVersion: '(unknown)', videoPolicy: 'custom' },
          ffmpeg: { ...fullStatus().ffmpeg, source: 'bundled-sidecar' },
        },
        check: async (p, page) => {
          const [ffmpeg, , webkit] = await entries(page);
          expect(webkit.slice(0, 2)).toEqual([
            ['Version', 'Unavailable'],
            ['Video policy', 'custom'],
          ]);
          expect(ffmpeg[1]).toEqual(['Found via', 'Bundled']);
        },
      },
    ];
    let current = cases[0];
    await openPanel(shell, page, () => ({ ok: fullStatus(current.over) }));
    for (const [i, c] of cases.entries()) {
      await test.step(c.name, async () => {
        current = c;
        if (i > 0) {
          await page.locator('#btnLinuxCompatRefresh').click();
          await expect.poll(() => shell.callsOf('get_linux_compat_status').length).toBe(i + 1);
          await settle(shell);
        }
        await c.check(panel(page), page);
      });
    }
  });

  test('a failed probe shows the short form; refresh asks again, says when it fails, and replaces the form when it works', async ({ shell, page }) => {
    let answer = { err: 'Command get_linux_compat_status not found' };
    await openPanel(shell, page, () => answer);
    const p = panel(page);
    await expect(p.locator('.settings-section-title')).toHaveText('🐧 Linux compatibility');
    await expect(p.locator('.hint')).toHaveText('Could not run the compatibility check');
    await expect(p.locator('dl')).toHaveCount(0);
    const refresh = page.locator('#btnLinuxCompatRefresh');
    await expect(refresh).toHaveText('Check again');
    expect(shell.consoleLines.some((l) => l.type === 'warning' && l.text.startsWith('[linux-compat] probe failed'))).toBe(true);
    // The panel sits where it belongs even in its short form.
    expect(await page.evaluate(() => document.getElementById('linux-compat-section').nextElementSibling.textContent)).toContain('About');

    await refresh.click();
    await expect(toast(page, 'Could not run the compatibility check')).toBeVisible();
    await expect(refresh).toBeEnabled();
    await expect(refresh).toHaveText('Check again');
    expect(shell.consoleLines.some((l) => l.type === 'warning' && l.text.startsWith('[linux-compat] refresh failed'))).toBe(true);

    answer = { ok: fullStatus({ ok: true, issues: [] }) };
    await refresh.click();
    await expect(p.locator('.linux-compat-overall--ok')).toBeVisible();
    await expect(page.locator('#linux-compat-section')).toHaveCount(1);
    // The new panel is bound: its own refresh asks again.
    answer = { ok: fullStatus({ ok: false, issues: ['gst_plugins_bad'] }) };
    await page.locator('#btnLinuxCompatRefresh').click();
    await expect(p.locator('.linux-compat-issues li')).toHaveText(['gst-plugins-bad is missing (needed for some formats)']);
    expect(shell.callsOf('get_linux_compat_status').map((c) => c.args)).toEqual([
      { refresh: false },
      { refresh: true },
      { refresh: true },
      { refresh: true },
    ]);
  });

  test('while a refresh runs its button is disabled and says so', async ({ shell, page }) => {
    const held = [];
    await openPanel(shell, page, (args, call) => {
      if (!args.refresh) return { ok: fullStatus() };
      held.push(call);
      return { id: 0 }; // an id no call carries: the page keeps waiting until the reply below
    });
    await page.locator('#btnLinuxCompatRefresh').click();
    await expect.poll(() => held.length).toBe(1);
    await expect(page.locator('#btnLinuxCompatRefresh')).toBeDisabled();
    await expect(page.locator('#btnLinuxCompatRefresh')).toHaveText('Checking…');
    shell.sockets.at(-1).send(JSON.stringify({ id: held[0].id, ok: fullStatus({ ok: true }) }));
    await expect(panel(page).locator('.linux-compat-overall--ok')).toBeVisible();
    await expect(page.locator('#btnLinuxCompatRefresh')).toBeEnabled();
    await expect(page.locator('#btnLinuxCompatRefresh')).toHaveText('Check again');
  });

  test('a copy button puts its command, trimmed, on the clipboard and says so', async ({ shell, page, context, lumora }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: lumora.origin });
    await openPanel(shell, page, () => ({ ok: fullStatus() }));
    await panel(page).locator('.linux-compat-install-primary .linux-compat-copy-btn').click();
    await expect(toast(page, 'Command copied')).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('sudo apt install gstreamer1.0-libav ffmpeg');
  });

  test('a copy the clipboard refuses says it could not copy', async ({ shell, page, browser, context, lumora }) => {
    await openPanel(shell, page, () => ({ ok: fullStatus() }));
    // The browser's own permission for this page's context, set to denied.
    const { targetInfo } = await (await context.newCDPSession(page)).send('Target.getTargetInfo');
    const cdp = await browser.newBrowserCDPSession();
    await cdp.send('Browser.setPermission', {
      permission: { name: 'clipboard-write' },
      setting: 'denied',
      origin: lumora.origin,
      browserContextId: targetInfo.browserContextId,
    });
    await panel(page).locator('.linux-compat-install-primary .linux-compat-copy-btn').click();
    await expect(toast(page, 'Could not copy')).toBeVisible();
    await expect(toast(page, 'Command copied')).toHaveCount(0);
  });
});

test.describe('Linux panel under a Windows user agent', () => {
  test.use({ locale: 'en-US', userAgent: WINDOWS_UA });

  test('there is no panel and its command is never asked', async ({ shell, page }) => {
    await openPanel(shell, page, () => ({ ok: fullStatus() }));
    await expect(page.locator('.settings-screen .settings-section-title')).toHaveText([
      '📂 Scan Folders',
      '🖼️ Viewer',
      '▶ Slideshow',
      'ℹ️ About',
    ]);
    await expect(page.locator('#linux-compat-section')).toHaveCount(0);
    expect(shell.callsOf('get_linux_compat_status')).toHaveLength(0);
  });
});

test.describe('Linux panel with this machine\'s probe', () => {
  test.use({ locale: 'en-US' });

  test('the panel shows what the program found here, and refreshing probes again', async ({ shell, page }) => {
    // This machine has what the package depends on and recommends (scripts/setup installs it):
    // nothing needs attention, and HEIC is read by libheif in the program's own process.
    // The probe runs ffmpeg and GStreamer's inspector twice, and the inspector builds its plugin
    // registry afresh in each test's private home; give a loaded machine room.
    test.slow();
    const PROBE_MS = 60_000;
    shell.quietLibrary();
    await shell.open();
    await page.locator('#bottomNav .navItem[data-tab=settings]').click();
    const p = panel(page);
    await expect(p.locator('dl.linux-compat-dl')).toHaveCount(3, { timeout: PROBE_MS });
    let ffmpeg = '—';
    try {
      ffmpeg = execFileSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).trim() || '—';
    } catch {
      /* no ffmpeg on this machine: the panel says so with "—" */
    }
    const [list] = await entries(page);
    expect(list[0]).toEqual(['Path', ffmpeg]);
    await expect(p.locator('.linux-compat-overall--ok')).toHaveText('✅ No problems found');
    await expect(p.locator('.linux-compat-ok-line')).toHaveText('No issues detected');
    const libheif = p.locator('dt', { hasText: 'HEIC read test (libheif)' }).locator('xpath=following-sibling::dd[1]');
    await expect(libheif.locator(':scope > div')).toHaveText([
      '✅ Passed',
      /^Decoded by: libheif 1\.[0-9.]+ in this process \(libvips heifload\)$/,
    ]);
    await expect(p.locator('.linux-compat-install-section')).toHaveCount(0);
    await page.locator('#btnLinuxCompatRefresh').click();
    await expect(page.locator('#btnLinuxCompatRefresh')).toHaveText('Check again', { timeout: PROBE_MS });
    await expect(p.locator('dl.linux-compat-dl')).toHaveCount(3, { timeout: PROBE_MS });
    expect(shell.callsOf('get_linux_compat_status').map((c) => c.args)).toEqual([{ refresh: false }, { refresh: true }]);
  });
});

/** @param {string} text */
function escapeRe(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
