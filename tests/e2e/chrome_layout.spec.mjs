// The chrome's layout variables in Chromium against the real program: title-bar floor and
// caption room, the top inset that keeps the first top-bar button clear of the top edge,
// the viewer overlay insets, and the observers that keep them in step.
import { test, expect, WINDOWS_UA } from './support/fixtures.mjs';
const WINDOW_QUERIES = ['plugin:window|outer_size', 'plugin:window|inner_size', 'plugin:window|scale_factor'];

/** The chrome variables as written on the document element. */
const vars = (page) =>
  page.evaluate(() => {
    const s = document.documentElement.style;
    const read = (n) => s.getPropertyValue(n);
    return {
      captionRight: read('--lx-caption-right'),
      floor: read('--lx-app-chrome-top-floor'),
      top: read('--lx-app-chrome-top'),
      overlayTop: read('--lx-viewer-overlay-top'),
      overlayBottom: read('--lx-viewer-overlay-bottom'),
    };
  });

/** Resolves after `n` animation frames. */
const frames = (page, n) =>
  page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
        step(count);
      }),
    n,
  );

/** Puts one button into the top bar's actions, its top edge `top` px below the top bar's content. */
async function addTopBarButton(page, top) {
  await page.evaluate((offset) => {
    const actions = document.querySelector('#app-top-bar .app-top-bar-actions');
    actions.style.cssText = `align-self:flex-start;margin-top:${offset}px`;
    actions.innerHTML = '<button type="button" style="height:20px;margin:0">x</button>';
  }, top);
}

/** Empties the top bar's buttons (their inset is tested on its own) and lets the inset settle at 0. */
async function withoutTopBarButtons(shell, page) {
  await shell.withMain(([main]) => {
    document.querySelector('#app-top-bar .app-top-bar-actions').replaceChildren();
    main.syncAppChromeTopSoon();
  });
  await frames(page, 3);
}

test.describe('on Linux', () => {
  test('no caption room and no title-bar floor, and the window is never asked', async ({ shell, page }) => {
    await shell.open();
    await withoutTopBarButtons(shell, page);
    expect(await vars(page)).toMatchObject({ captionRight: '0px', floor: '0px', top: '0px' });
    await page.setViewportSize({ width: 700, height: 500 });
    await frames(page, 3);
    expect(await vars(page)).toMatchObject({ captionRight: '0px', floor: '0px' });
    expect(shell.calls.filter((c) => WINDOW_QUERIES.includes(c.cmd))).toEqual([]);
  });

  test('the top inset keeps the first top-bar button 10 px down, and holds still once it has', async ({ shell, page }) => {
    await shell.open();
    const buttonTop = () => page.locator('#app-top-bar .app-top-bar-actions button').evaluate((b) => b.getBoundingClientRect().top);
    const cases = [
      { name: 'button at 4 px, no floor', button: 4, floor: '0px', top: '6px', settledButton: 10 },
      { name: 'button at 4 px, floor 31 px', button: 4, floor: '31px', top: '31px', settledButton: 35 },
      { name: 'button clear of the edge', button: 14, floor: '0px', top: '0px', settledButton: 14 },
      { name: 'a floor that is not a positive number counts as 0', button: 7, floor: '-5px', top: '3px', settledButton: 10 },
    ];
    for (const c of cases) {
      await test.step(c.name, async () => {
        await addTopBarButton(page, c.button);
        await shell.withMain(([main, floor]) => {
          document.documentElement.style.setProperty('--lx-app-chrome-top', '0px');
          document.documentElement.style.setProperty('--lx-app-chrome-top-floor', floor);
          main.syncAppChromeTopSoon();
        }, c.floor);
        // Every pass over the following frames gives the same value: the inset it sets
        // does not feed back into its own measurement.
        const seen = [];
        for (let i = 0; i < 6; i++) {
          await frames(page, 1);
          seen.push((await vars(page)).top);
        }
        expect(seen).toEqual(Array(6).fill(c.top));
        expect(await buttonTop()).toBeCloseTo(c.settledButton, 0);
      });
    }
  });

  test('the ID photo tool: no overlay top, and the inset is measured on its toolbar', async ({ shell, page }) => {
    await shell.open();
    await addTopBarButton(page, 4);
    await page.evaluate(() => {
      const overlay = document.createElement('div');
      overlay.id = 'idphoto-overlay';
      overlay.style.cssText = 'position:fixed;inset:0;padding-top:var(--lx-app-chrome-top, 0px)';
      overlay.innerHTML =
        '<div class="idphoto-toolbar" style="padding-top:1px"><button type="button" style="height:20px;margin:0">y</button></div>';
      document.body.appendChild(overlay);
      document.body.classList.add('lx-idphoto-open');
    });
    await shell.withMain(([main]) => main.syncViewerOverlayInsetsSoon());
    await frames(page, 3);
    expect(await vars(page)).toMatchObject({ top: '9px', overlayTop: '0px' });

    await page.evaluate(() => document.body.classList.remove('lx-idphoto-open'));
    await shell.withMain(([main]) => main.syncViewerOverlayInsetsSoon());
    await frames(page, 3);
    const bottom = await page.locator('#app-top-bar').evaluate((el) => Math.ceil(el.getBoundingClientRect().bottom));
    expect(await vars(page)).toMatchObject({ top: '6px', overlayTop: `${bottom}px` });
  });

  test('the viewer: insets follow the top bar and the navigation, and closing clears both before the next frame', async ({ shell, page }) => {
    await shell.open();
    await shell.withMain(([main]) => main.setViewerOpen(true));
    await frames(page, 3);
    const sizes = await page.evaluate(() => ({
      bar: Math.ceil(document.getElementById('app-top-bar').getBoundingClientRect().bottom),
      nav: Math.ceil(document.getElementById('bottomNav').getBoundingClientRect().height),
      open: document.body.classList.contains('lx-viewer-open'),
    }));
    expect(sizes.open).toBe(true);
    expect(sizes.bar).toBeGreaterThan(0);
    expect(sizes.nav).toBeGreaterThan(0);
    expect(await vars(page)).toMatchObject({ overlayTop: `${sizes.bar}px`, overlayBottom: `${sizes.nav}px` });

    const closed = await shell.withMain(([main]) => {
      main.setViewerOpen(false);
      const s = document.documentElement.style;
      return [
        s.getPropertyValue('--lx-viewer-overlay-top'),
        s.getPropertyValue('--lx-viewer-overlay-bottom'),
        document.body.classList.contains('lx-viewer-open'),
      ];
    });
    expect(closed).toEqual(['0px', '0px', false]);

    // A navigation that measures 0 high counts as 64 px; no navigation at all as 0.
    await page.evaluate(() => {
      document.getElementById('bottomNav').style.display = 'none';
    });
    await shell.withMain(([main]) => main.setViewerOpen(true));
    await frames(page, 3);
    expect((await vars(page)).overlayBottom).toBe('64px');
    await page.evaluate(() => document.getElementById('bottomNav').remove());
    await shell.withMain(([main]) => main.syncViewerOverlayInsetsSoon());
    await frames(page, 3);
    expect((await vars(page)).overlayBottom).toBe('0px');
  });

  test('hundreds of changes under #app cost nothing; one resize of the top bar syncs once', async ({ shell, page }) => {
    await shell.open();
    // A button near the bar's edge would move with the resize and ask for a second, settling pass.
    await withoutTopBarButtons(shell, page);
    await frames(page, 5);
    // Each sync pass reads the top bar's box once, for the overlay's top.
    await page.evaluate(() => {
      const bar = document.getElementById('app-top-bar');
      const read = bar.getBoundingClientRect.bind(bar);
      window.__barReads = 0;
      bar.getBoundingClientRect = () => {
        window.__barReads++;
        return read();
      };
    });
    await page.evaluate(async () => {
      const screen = document.getElementById('screen');
      for (let i = 0; i < 300; i++) {
        const cell = document.createElement('div');
        cell.textContent = `cell ${i}`;
        screen.appendChild(cell);
        if (i % 3 === 0) screen.firstElementChild.remove();
        if (i % 50 === 0) await new Promise((r) => requestAnimationFrame(r));
      }
      screen.innerHTML = '<div>fresh content</div>';
    });
    await frames(page, 5);
    expect(await page.evaluate(() => window.__barReads)).toBe(0);

    await page.evaluate(() => {
      document.getElementById('app-top-bar').style.minHeight = '60px';
    });
    await expect.poll(() => page.evaluate(() => window.__barReads)).toBe(3);
    await frames(page, 6);
    expect(await page.evaluate(() => window.__barReads)).toBe(3);
    const bottom = await page.evaluate(() => Math.ceil(document.getElementById('app-top-bar').getBoundingClientRect().bottom));
    expect((await vars(page)).overlayTop).toBe(`${bottom}px`);
  });

  test('a top bar built anew is watched too, once', async ({ shell, page }) => {
    // A scan completing on the albums tab would redraw it, replacing the bar under test.
    shell.quietLibrary();
    await shell.open();
    await page.locator('#bottomNav .navItem[data-tab=albums]').click();
    await expect(page.locator('#bottomNav .navItem.active')).toHaveAttribute('data-tab', 'albums');
    await frames(page, 5);
    await page.evaluate(() => {
      document.getElementById('app-top-bar').style.minHeight = '70px';
    });
    await expect
      .poll(async () => {
        const bottom = await page.evaluate(() => Math.ceil(document.getElementById('app-top-bar').getBoundingClientRect().bottom));
        return (await vars(page)).overlayTop === `${bottom}px` && bottom >= 70;
      })
      .toBe(true);
  });
});

test.describe('under a Windows user agent', () => {
  test.use({ userAgent: WINDOWS_UA });

  test('caption room, and a floor measured from the window on start and on every resize', async ({ shell, page }) => {
    /** @type {{outer?: number, inner?: number, scale?: number, fail?: boolean}} */
    let win = { outer: 711, inner: 680, scale: 1 };
    const size = (height) => ({ ok: { width: 900, height } });
    shell.answer('plugin:window|outer_size', () => (win.fail ? { err: 'no window' } : win.outer === undefined ? undefined : size(win.outer)));
    shell.answer('plugin:window|inner_size', () => (win.inner === undefined ? undefined : size(win.inner)));
    shell.answer('plugin:window|scale_factor', () => (win.scale === undefined ? undefined : { ok: win.scale }));
    await shell.open();
    await expect.poll(async () => (await vars(page)).floor).toBe('31px');
    expect(await vars(page)).toMatchObject({ captionRight: '138px' });
    await expect.poll(async () => (await vars(page)).top).toBe('31px');

    const cases = [
      // The program's own headless window: outer and inner size are equal, which gives 32 px.
      { name: 'outer and inner equal', win: {}, floor: '32px' },
      { name: 'scale 1.5', win: { outer: 725, inner: 680, scale: 1.5 }, floor: '30px' },
      { name: 'a query fails', win: { fail: true }, floor: '32px' },
      { name: 'scale 0 counts as 1', win: { outer: 690, inner: 680, scale: 0 }, floor: '10px' },
      { name: 'inner taller than outer', win: { outer: 600, inner: 680, scale: 1 }, floor: '32px' },
    ];
    let width = 800;
    for (const c of cases) {
      await test.step(c.name, async () => {
        win = c.win;
        width = width === 800 ? 820 : 800;
        await page.setViewportSize({ width, height: 600 });
        await expect.poll(async () => (await vars(page)).floor).toBe(c.floor);
        await expect.poll(async () => (await vars(page)).top).toBe(c.floor);
      });
    }
    expect(shell.callsOf('plugin:window|outer_size').length).toBeGreaterThanOrEqual(cases.length + 1);
  });
});
