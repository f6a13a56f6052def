// The two stylesheets in a real browser: the frame, the state classes, the breakpoint and button states.
//
// The stylesheets are put into a probe frame inside the page the real program serves: the linked
// base file first, then the app stylesheet through its own installAppStylesheet. The probe frame is
// a document of its own, so the page's screens never draw into it, and its width is the viewport
// the media queries see.
import { readFile } from 'node:fs/promises';
import * as esbuild from 'esbuild';
import { test, expect } from './support/fixtures.mjs';

const STYLES = new URL('../../web/styles/', import.meta.url);
const PROBE = 'lx-style-probe';

/** The app stylesheet module, bundled as esbuild bundles it for the page, exposed as `lxAppStyles`. */
const bundled = (async () => {
  const result = await esbuild.build({
    entryPoints: [new URL('app_stylesheet.js', STYLES).pathname],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: 'lxAppStyles',
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
})();
const baseCss = readFile(new URL('base.css', STYLES), 'utf8');

const NAV = ['timeline', 'albums', 'favorites', 'convert', 'map', 'settings']
  .map(
    (tab, i) =>
      `<div class="navItem${i === 0 ? ' active' : ''}" data-tab="${tab}">` +
      '<span class="nav-icon-slot nav-icon-slot--pill"><svg class="nav-svg" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true"><path d="M4 4h16v16H4z" fill="currentColor"/></svg></span>' +
      `<span class="nav-label">${tab}</span></div>`,
  )
  .join('');

// The page frame as the shell builds it, plus one element of each screen rule the cases look at.
const MARKUP = `
<div id="app">
  <header id="app-top-bar">
    <div class="app-top-bar-spacer"></div>
    <div class="app-top-bar-actions">
      <button type="button" id="btnHeaderSimilar" class="btn-header-similar">Similar</button>
      <button type="button" id="btnHeaderSupport" class="btn-header-support">Support</button>
    </div>
  </header>
  <div id="screen">
    <button type="button" id="probe-plain">Plain</button>
    <button type="button" id="probe-secondary" class="secondary">Secondary</button>
    <div class="img-grid">
      <div id="probe-cell" class="img-thumb-wrap thumb-broken selected"><img alt=""></div>
    </div>
    <div class="container settings-screen">
      <details class="linux-compat-install-others" open>
        <summary class="linux-compat-install-others-summary">Other distributions</summary>
        <div class="linux-compat-install-others-body"><pre class="linux-compat-pre">apt install x</pre></div>
      </details>
    </div>
  </div>
  <div id="bottomNav">${NAV}</div>
  <div id="tl-bulk-select-bar"><span class="tl-bulk-count">2</span><button id="btnTlBulkDelete">Delete</button></div>
  <div id="viewer-overlay" style="display:flex">
    <div id="viewer-toolbar"></div>
    <div id="viewer-main">
      <div id="viewer-media-slot">
        <img id="viewer-img" alt="" style="display:none">
        <canvas id="viewer-fast-canvas"></canvas>
        <button id="viewer-video-play" style="display:flex"><span class="viewer-cc-glyph"></span></button>
      </div>
    </div>
    <div id="viewer-video-chrome"><div class="viewer-video-chrome__inner"></div></div>
  </div>
  <div id="bottom-sheet-overlay"><div id="bottom-sheet"><div class="sheet-handle"></div></div></div>
</div>`;

/** Opens the real page, then the probe frame with both stylesheets and the markup above. */
async function openProbe(page, lumora, { width = 800, height = 600 } = {}) {
  await page.goto(lumora.url);
  // The page's policy refuses inline scripts, so the bundle runs through the debugger instead.
  await page.evaluate(`${await bundled}\nwindow.lxAppStyles = lxAppStyles;`);
  await page.evaluate(
    async ({ name, base, markup, width, height }) => {
      const frame = document.createElement('iframe');
      frame.name = name;
      frame.id = name;
      frame.style.cssText = `position:fixed;left:0;top:0;border:0;margin:0;width:${width}px;height:${height}px;z-index:2147483647`;
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      frame.srcdoc = '<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>';
      document.body.append(frame);
      await loaded;
      const doc = frame.contentDocument;
      const linked = doc.createElement('style');
      linked.dataset.probeBase = '';
      linked.textContent = base;
      doc.head.append(linked);
      doc.body.innerHTML = markup;
      window.lxAppStyles.installAppStylesheet(doc);
    },
    { name: PROBE, base: await baseCss, markup: MARKUP, width, height },
  );
  return page.frame({ name: PROBE });
}

/**
 * In the probe: applies classes and root variables, reads computed properties, then undoes it all.
 * `read` maps a selector to property names (camelCase, or "--x" custom properties).
 */
function probe(frame, { classes = {}, vars = {}, read }) {
  return frame.evaluate(
    ({ classes, vars, read }) => {
      const undo = [];
      for (const [sel, names] of Object.entries(classes)) {
        const el = document.querySelector(sel);
        const added = names.split(' ').filter((n) => !el.classList.contains(n));
        el.classList.add(...added);
        undo.push(() => el.classList.remove(...added));
      }
      const root = document.documentElement.style;
      for (const [name, value] of Object.entries(vars)) {
        root.setProperty(name, value);
        undo.push(() => root.removeProperty(name));
      }
      const out = {};
      for (const [sel, props] of Object.entries(read)) {
        const el = document.querySelector(sel);
        const cs = getComputedStyle(el);
        out[sel] = Object.fromEntries(
          props.map((p) => [p, p.startsWith('--') || p.includes('-') ? cs.getPropertyValue(p).trim() : cs[p]]),
        );
      }
      undo.reverse().forEach((f) => f());
      return out;
    },
    { classes, vars, read },
  );
}

test.describe('page frame', () => {
  test('the run-time tokens start at 0px and the frame fills the window in a column', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora, { width: 800, height: 600 });
    const root = await probe(frame, {
      read: {
        ':root': [
          '--lx-viewer-overlay-top',
          '--lx-viewer-overlay-bottom',
          '--lx-caption-right',
          '--lx-app-chrome-top',
          '--lx-app-chrome-top-floor',
          '--lx-accent',
          '--lx-accent-rgb',
          '--lx-danger',
          '--lx-text-sub',
        ],
        '#app': ['--app-header-h'],
        '#bottomNav': ['--nav-icon-box'],
      },
    });
    expect(root[':root']).toEqual({
      '--lx-viewer-overlay-top': '0px',
      '--lx-viewer-overlay-bottom': '0px',
      '--lx-caption-right': '0px',
      '--lx-app-chrome-top': '0px',
      '--lx-app-chrome-top-floor': '0px',
      '--lx-accent': '#5b9bd5',
      '--lx-accent-rgb': '91, 155, 213',
      '--lx-danger': '#e05555',
      '--lx-text-sub': '#9aa0a6',
    });
    expect(root['#app']['--app-header-h']).toBe('32px');
    expect(root['#bottomNav']['--nav-icon-box']).toBe('44px');

    // Top bar, content and navigation stack without gaps from the top edge to the bottom edge.
    const boxes = await frame.evaluate(() =>
      Object.fromEntries(
        ['#app-top-bar', '#screen', '#bottomNav', '.navItem.active .nav-icon-slot--pill'].map((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return [sel, { top: r.top, bottom: r.bottom, height: r.height }];
        }),
      ),
    );
    expect(boxes['#app-top-bar'].top).toBe(0);
    expect(boxes['#screen'].top).toBe(boxes['#app-top-bar'].bottom);
    expect(boxes['#bottomNav'].top).toBe(boxes['#screen'].bottom);
    expect(boxes['#bottomNav'].bottom).toBe(600);
    expect(boxes['#bottomNav'].height).toBeGreaterThanOrEqual(64);
    expect(boxes['.navItem.active .nav-icon-slot--pill'].height).toBe(44);
    // Six equal items across the whole width.
    const widths = await frame
      .locator('#bottomNav .navItem')
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    expect(widths).toHaveLength(6);
    for (const w of widths) expect(w).toBeCloseTo(800 / 6, 1);
  });

  test('the top bar keeps the largest top inset and room for caption buttons', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora);
    // The safe-area insets are 0 here, so the tokens alone decide.
    const cases = [
      { vars: {}, top: '0px', right: '8px' },
      { vars: { '--lx-app-chrome-top-floor': '32px' }, top: '32px', right: '8px' },
      { vars: { '--lx-app-chrome-top-floor': '32px', '--lx-app-chrome-top': '40px' }, top: '40px', right: '8px' },
      { vars: { '--lx-app-chrome-top-floor': '31px', '--lx-app-chrome-top': '6px' }, top: '31px', right: '8px' },
      { vars: { '--lx-caption-right': '138px' }, top: '0px', right: '138px' },
      { vars: { '--lx-caption-right': '4px' }, top: '0px', right: '8px' },
    ];
    for (const c of cases) {
      await test.step(JSON.stringify(c.vars), async () => {
        const got = await probe(frame, {
          vars: c.vars,
          read: { '#app-top-bar': ['paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft', 'zIndex'] },
        });
        expect(got['#app-top-bar']).toEqual({
          paddingTop: c.top,
          paddingRight: c.right,
          paddingBottom: '0px',
          paddingLeft: '10px',
          zIndex: '99999',
        });
      });
    }
    // The bar drags the window; its buttons do not.
    const regions = await probe(frame, {
      read: { '#app-top-bar': ['-webkit-app-region'], '#btnHeaderSimilar': ['-webkit-app-region'] },
    });
    expect(regions['#app-top-bar']['-webkit-app-region']).toBe('drag');
    expect(regions['#btnHeaderSimilar']['-webkit-app-region']).toBe('no-drag');
  });
});

test.describe('state classes', () => {
  // Inline styles in the markup stand for "other rules": the viewer overlay, the still image and the
  // play button all carry an inline display that the state classes must still beat.
  const cases = [
    {
      name: 'no state: navigation in the flow, overlay shown',
      read: { '#bottomNav': ['position', 'zIndex'], '#app-top-bar': ['display'], '#viewer-overlay': ['display'] },
      want: {
        '#bottomNav': { position: 'relative', zIndex: '50' },
        '#app-top-bar': { display: 'flex' },
        '#viewer-overlay': { display: 'flex' },
      },
    },
    {
      name: 'ID photo open hides the top bar and the viewer overlay',
      classes: { body: 'lx-idphoto-open lx-viewer-open' },
      read: { '#app-top-bar': ['display'], '#viewer-overlay': ['display'] },
      want: { '#app-top-bar': { display: 'none' }, '#viewer-overlay': { display: 'none' } },
    },
    {
      name: 'viewer open fixes the navigation above the overlay and ends sheets above it',
      classes: { body: 'lx-viewer-open' },
      vars: { '--lx-viewer-overlay-top': '50px', '--lx-viewer-overlay-bottom': '64px' },
      read: {
        '#bottomNav': ['position', 'zIndex', 'bottom', 'left', 'right', 'pointerEvents'],
        '#app-top-bar': ['zIndex'],
        '#viewer-overlay': ['top', 'bottom', 'zIndex'],
        '#bottom-sheet-overlay': ['paddingBottom'],
        // min(72vh = 288px, 400 - 50 - 64 - 12 = 274px)
        '#bottom-sheet': ['maxHeight'],
      },
      want: {
        '#bottomNav': { position: 'fixed', zIndex: '500', bottom: '0px', left: '0px', right: '0px', pointerEvents: 'auto' },
        '#app-top-bar': { zIndex: '99999' },
        '#viewer-overlay': { top: '50px', bottom: '64px', zIndex: '100' },
        '#bottom-sheet-overlay': { paddingBottom: '64px' },
        '#bottom-sheet': { maxHeight: '274px' },
      },
    },
    {
      name: 'a sheet without the viewer stays below the chrome top',
      vars: { '--lx-app-chrome-top': '100px' },
      // min(78vh = 312px, 400 - 100 - 12 = 288px)
      read: { '#bottom-sheet': ['maxHeight'], '#bottom-sheet-overlay': ['paddingBottom'] },
      want: { '#bottom-sheet': { maxHeight: '288px' }, '#bottom-sheet-overlay': { paddingBottom: '0px' } },
    },
    {
      name: 'frozen timeline blocks input but stays displayed',
      classes: { '#screen': 'screen--timeline-frozen' },
      read: { '#screen': ['display', 'pointerEvents', 'contain'] },
      want: { '#screen': { display: 'block', pointerEvents: 'none', contain: 'strict' } },
    },
    {
      name: 'frozen timeline in display mode is not displayed',
      classes: { '#screen': 'screen--timeline-frozen-display' },
      read: { '#screen': ['display', 'pointerEvents'] },
      want: { '#screen': { display: 'none', pointerEvents: 'none' } },
    },
    {
      name: 'scrub rail padding hides the native scroll bar',
      classes: { '#screen': 'timeline-scrub-content-pad' },
      read: { '#screen': ['paddingRight', 'scrollbarWidth'] },
      want: { '#screen': { paddingRight: '72px', scrollbarWidth: 'none' } },
    },
    {
      name: 'settings and convert backgrounds',
      classes: { '#screen': 'screen--convert' },
      read: { '#screen': ['backgroundColor', 'overflowX', 'overflowY'] },
      want: { '#screen': { backgroundColor: 'rgb(15, 17, 21)', overflowX: 'hidden', overflowY: 'auto' } },
    },
    {
      name: 'cell switches: no content visibility, no containment',
      classes: { '#app': 'thumb-exp-no-cv thumb-exp-no-contain' },
      read: { '#probe-cell': ['contentVisibility', 'contain'], '.img-grid': ['contain'] },
      want: { '#probe-cell': { contentVisibility: 'visible', contain: 'none' }, '.img-grid': { contain: 'none' } },
    },
    {
      name: 'a broken and selected cell shows its image at 0.35',
      read: { '#probe-cell img': ['opacity'], '#probe-cell': ['outlineStyle', 'outlineOffset'] },
      want: { '#probe-cell img': { opacity: '0.35' }, '#probe-cell': { outlineStyle: 'solid', outlineOffset: '-2px' } },
    },
    {
      name: 'a bulk bar shows only while visible',
      read: { '#tl-bulk-select-bar': ['display'] },
      want: { '#tl-bulk-select-bar': { display: 'none' } },
    },
    {
      name: 'a visible bulk bar',
      classes: { '#tl-bulk-select-bar': 'is-visible' },
      read: { '#tl-bulk-select-bar': ['display', 'zIndex'], '#btnTlBulkDelete': ['backgroundColor'] },
      want: { '#tl-bulk-select-bar': { display: 'flex', zIndex: '220' }, '#btnTlBulkDelete': { backgroundColor: 'rgb(192, 64, 64)' } },
    },
    {
      name: 'fast sort before the canvas is painted: faint still image over a shown canvas',
      classes: { '#viewer-overlay': 'viewer-overlay--fast-delete' },
      read: { '#viewer-img': ['display', 'opacity', 'pointerEvents'], '#viewer-fast-canvas': ['display'] },
      want: { '#viewer-img': { display: 'block', opacity: '0.18', pointerEvents: 'none' }, '#viewer-fast-canvas': { display: 'block' } },
    },
    {
      name: 'fast sort after the canvas is painted: no still image',
      classes: { '#viewer-overlay': 'viewer-overlay--fast-delete viewer-fast-canvas-painted' },
      read: { '#viewer-img': ['display'] },
      want: { '#viewer-img': { display: 'none' } },
    },
    {
      name: 'an idle control bar that is not active stays out of the layout',
      classes: { '#viewer-video-chrome': 'viewer-video-chrome--idle-hidden' },
      read: { '#viewer-video-chrome': ['display'] },
      want: { '#viewer-video-chrome': { display: 'none' } },
    },
    {
      name: 'an active idle control bar fades and lets clicks through',
      classes: { '#viewer-video-chrome': 'viewer-video-chrome--active viewer-video-chrome--idle-hidden' },
      read: { '#viewer-video-chrome': ['display', 'opacity', 'pointerEvents'] },
      want: { '#viewer-video-chrome': { display: 'flex', opacity: '0', pointerEvents: 'none' } },
    },
    {
      name: 'the big play button stays hidden while a video is prepared',
      classes: { '#viewer-main': 'viewer-main--video-prepare' },
      read: { '#viewer-video-play': ['display', 'pointerEvents'] },
      want: { '#viewer-video-play': { display: 'none', pointerEvents: 'none' } },
    },
  ];

  test('each state class gives its look over other rules', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora, { width: 800, height: 400 });
    for (const c of cases) {
      await test.step(c.name, async () => {
        expect(await probe(frame, c)).toEqual(c.want);
      });
    }
    // Hidden parts take no room either.
    const heights = await frame.evaluate(() => {
      document.body.classList.add('lx-idphoto-open');
      const out = ['#app-top-bar', '#viewer-overlay'].map((s) => document.querySelector(s).getBoundingClientRect().height);
      document.body.classList.remove('lx-idphoto-open');
      return out;
    });
    expect(heights).toEqual([0, 0]);
  });
});

test.describe('breakpoint', () => {
  test('only the Linux panel indent changes at 520px and below', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora, { width: 521 });
    const setWidth = (w) => page.evaluate(([id, w]) => (document.getElementById(id).style.width = `${w}px`), [PROBE, w]);
    const indent = async () =>
      (await probe(frame, { read: { '.linux-compat-install-others-body': ['paddingLeft'] } }))[
        '.linux-compat-install-others-body'
      ].paddingLeft;

    for (const [width, want] of [
      [521, '0px'],
      [520, '8px'],
      [400, '8px'],
      [900, '0px'],
    ]) {
      await test.step(`${width}px`, async () => {
        await setWidth(width);
        await expect.poll(indent).toBe(want);
      });
    }

    // Nothing else depends on the width: the app stylesheet has that one query with that one rule,
    // and the linked file only its colour-scheme block.
    const queries = await frame.evaluate(() =>
      [...document.styleSheets].map((sheet) =>
        [...sheet.cssRules]
          .filter((r) => r instanceof CSSMediaRule)
          .map((r) => ({
            when: r.conditionText,
            rules: [...r.cssRules].map((inner) => `${inner.selectorText} { ${inner.style.cssText} }`),
          })),
      ),
    );
    expect(queries[0].map((q) => q.when)).toEqual(['(prefers-color-scheme: dark)']);
    expect(queries[1]).toEqual([
      { when: '(max-width: 520px)', rules: ['.linux-compat-install-others-body { padding-left: 8px; }'] },
    ]);
  });
});

test.describe('buttons', () => {
  // Pressing, then moving away with the button still held, keeps :active without :hover.
  const cases = [
    { name: 'plain, light scheme', id: '#probe-plain', scheme: 'light', hover: 'rgb(74, 139, 196)', pressedAway: 'rgb(232, 232, 232)' },
    { name: 'plain, dark scheme', id: '#probe-plain', scheme: 'dark', hover: 'rgb(74, 139, 196)', pressedAway: 'rgba(15, 15, 15, 0.41)' },
    { name: 'secondary, light scheme', id: '#probe-secondary', scheme: 'light', hover: 'rgb(51, 51, 51)', pressedAway: 'rgb(42, 42, 42)' },
    { name: 'secondary, dark scheme', id: '#probe-secondary', scheme: 'dark', hover: 'rgb(51, 51, 51)', pressedAway: 'rgb(42, 42, 42)' },
  ];

  test('a pressed button under the mouse keeps its hover fill', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora);
    // The fixed overlays of the probe would lie over the buttons.
    await frame.evaluate(() => ['#viewer-overlay', '#bottom-sheet-overlay'].forEach((s) => document.querySelector(s).remove()));
    for (const c of cases) {
      await test.step(c.name, async () => {
        await page.emulateMedia({ colorScheme: c.scheme });
        const fill = async () => (await probe(frame, { read: { [c.id]: ['backgroundColor'] } }))[c.id].backgroundColor;
        const box = await frame.locator(c.id).boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await expect.poll(fill).toBe(c.hover);
        await page.mouse.down();
        await expect.poll(fill).toBe(c.hover);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
        await expect.poll(fill).toBe(c.pressedAway);
        await page.mouse.up();
      });
    }
  });
});

test.describe('app stylesheet', () => {
  test('is installed once as the last element of the head and fetches nothing', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora);
    const installed = await page.evaluate((name) => {
      const doc = document.getElementById(name).contentDocument;
      window.lxAppStyles.installAppStylesheet(doc);
      const styles = doc.head.querySelectorAll('style[data-lx-app-stylesheet]');
      return {
        count: styles.length,
        last: doc.head.lastElementChild === styles[0],
        afterBase: doc.head.querySelector('style[data-probe-base]').nextElementSibling === styles[0],
        same: styles[0].textContent === window.lxAppStyles.appStylesheet,
      };
    }, PROBE);
    expect(installed).toEqual({ count: 1, last: true, afterBase: true, same: true });

    const texts = { app: await page.evaluate(() => window.lxAppStyles.appStylesheet), base: await baseCss };
    for (const [name, text] of Object.entries(texts)) {
      await test.step(name, () => {
        expect(text).not.toMatch(/@import/i);
        // Every url() is an inline data image.
        const urls = [...text.matchAll(/url\(\s*(['"]?)([^'")]*)/gi)].map((m) => m[2]);
        expect(urls.filter((u) => !u.startsWith('data:'))).toEqual([]);
      });
    }
    // The stylesheet parsed whole: the frame's rules are live in the probe.
    expect((await probe(frame, { read: { body: ['backgroundColor', 'overflow'] } })).body).toEqual({
      backgroundColor: 'rgb(18, 18, 18)',
      overflow: 'hidden',
    });
  });
});

test.describe('timeline cell', () => {
  test('a waiting cell is veiled to its corners at every size while its ring turns', async ({ page, lumora }) => {
    const frame = await openProbe(page, lumora, { width: 1280, height: 800 });
    // White cells of the smallest grid size and of a large one, over a black page.
    const cells = await frame.evaluate(() => {
      const grid = document.createElement('div');
      grid.className = 'img-grid';
      grid.style.cssText = 'position:fixed;left:10px;top:10px;z-index:2147483647;grid-template-columns:180px 520px;gap:20px';
      grid.innerHTML = '<div class="img-thumb-wrap thumb-loading"><img alt=""></div>'.repeat(2);
      // Through the object model: the page's policy refuses style attributes in markup.
      for (const cell of grid.children) cell.style.background = '#fff';
      document.body.style.background = '#000';
      document.body.append(grid);
      return [...grid.children].map((cell) => {
        const r = cell.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, turning: getComputedStyle(cell, '::before').animationName };
      });
    });
    const shot = await page.screenshot({ clip: { x: 0, y: 0, width: 760, height: 560 }, animations: 'disabled' });
    const points = cells.flatMap((c) => {
      const [l, t, r, b] = [c.x + 2, c.y + 2, c.x + c.w - 3, c.y + c.h - 3].map(Math.round);
      const [cx, cy] = [Math.round(c.x + c.w / 2), Math.round(c.y + c.h / 2)];
      // The four corners, the middle of each side, and the ring's top just above the middle.
      return [[l, t], [r, t], [l, b], [r, b], [cx, t], [cx, b], [l, cy], [r, cy], [cx, cy - 10]];
    });
    const pixels = await page.evaluate(
      async ({ png, points }) => {
        const image = new Image();
        image.src = `data:image/png;base64,${png}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        [canvas.width, canvas.height] = [image.width, image.height];
        const g = canvas.getContext('2d');
        g.drawImage(image, 0, 0);
        return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]);
      },
      { png: shot.toString('base64'), points },
    );
    for (const [i, cell] of cells.entries()) {
      await test.step(`${cell.w} px cell`, () => {
        expect(cell.turning).toBe('spin');
        const own = pixels.slice(i * 9, i * 9 + 9);
        // White under a 40 % black veil: 0.6 x 255.
        for (const [k, rgb] of own.slice(0, 8).entries()) {
          for (const v of rgb) expect(Math.abs(v - 153), `point ${k}: ${rgb}`).toBeLessThanOrEqual(3);
        }
        const [r, g, b] = own[8];
        expect(b - r, `ring ${own[8]}`).toBeGreaterThan(60);
        expect(g).toBeLessThan(200);
      });
    }
  });
});
