// The timeline's thumbnail cells in Chromium against the real program, on a generated
// library: which cells ask the native side (counted at the socket), cancels when cells
// leave the near band, the request slots and the scrub rail's rest.
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';
import {
  PHOTO_SIZE,
  cellStates,
  cellsByBand,
  drawCells,
  jpegReply,
  readyCount,
  scrollScreenTo,
  traceOf,
} from './timeline_cells_fixture.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
// Each case writes hundreds of photos (up to 2,000) and has the program make dozens of real
// thumbnails: the limits fit a loaded 2-core machine, and every wait ends once its condition holds.
test.describe.configure({ timeout: 240_000 });

const PROBE = 'get_thumbnail_binary_disk_cache_only';
const GEN = 'get_thumbnail_binary';
const CANCEL = 'cancel_pending_thumbnail';

/** 15 days of 40 photos: 600 cells, most of them far below the screen. */
const DAYS_600 = consecutiveDays('2024-06-30', 15, () => 40);

/** Paths asked by `cmd` since call index `from`. */
const askedSince = (shell, cmd, from = 0) => shell.calls.slice(from).filter((c) => c.cmd === cmd).map((c) => c.args.path);

test.describe('which cells ask for a thumbnail', () => {
  test('with 600 cells only the near band asks, and every visible cell ends with its own thumbnail', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    await drawCells(shell, lib.days);
    const bands = await cellsByBand(shell);
    expect(bands.all).toHaveLength(600);
    expect(bands.core.length).toBeGreaterThan(0);
    expect(bands.near.length).toBeGreaterThan(bands.core.length);
    expect(bands.near.length).toBeLessThan(bands.all.length / 3);

    await expect.poll(() => readyCount(shell, bands.near), { timeout: 90_000 }).toBe(bands.near.length);

    const near = new Set(bands.near);
    const probed = askedSince(shell, PROBE);
    const generated = askedSince(shell, GEN);
    expect(probed.filter((p) => !near.has(p))).toEqual([]);
    expect(generated.filter((p) => !near.has(p))).toEqual([]);
    // The disk is asked once per near cell; nothing is generated that was not probed first.
    expect([...probed].sort()).toEqual([...bands.near].sort());
    expect(generated.filter((p) => !probed.includes(p))).toEqual([]);
    for (const call of shell.calls.filter((c) => c.cmd === PROBE || c.cmd === GEN)) expect(call.args.size).toBe(180);
    expect(shell.callsOf(CANCEL)).toEqual([]);
  });

  test('on the timeline of 2,000 photos over 30 days the first screen fills in and only the near band asks', async ({ shell, lumora, page }) => {
    await makeLibrary(lumora.home, consecutiveDays('2024-06-30', 30, () => 67), PHOTO_SIZE);
    await shell.open();
    await expect(page.locator('#timeline-body .img-thumb-wrap').first()).toBeVisible({ timeout: 90_000 });
    // 40 cells a day at most; the days below the first screens are appended in idle time.
    await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(30 * 40);
    const bands = await cellsByBand(shell);
    expect(bands.all).toHaveLength(30 * 40);
    await expect.poll(() => readyCount(shell, bands.near), { timeout: 90_000 }).toBe(bands.near.length);

    const after = await cellsByBand(shell);
    expect(after.near).toEqual(bands.near);
    const near = new Set(bands.near);
    const outside = (cmd) => askedSince(shell, cmd).filter((p) => !near.has(p));
    expect(outside(PROBE)).toEqual([]);
    expect(outside(GEN)).toEqual([]);
    const warmed = shell.callsOf('request_thumbnails_urgent').flatMap((c) => c.args.paths);
    expect(warmed.filter((p) => !near.has(p))).toEqual([]);
    expect(new Set(askedSince(shell, PROBE))).toEqual(near);
  });

  test('a waiting cell scrolled out of the near band gives up its job and loads again when it comes back', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    const gen = shell.holdAnswers(GEN);
    await drawCells(shell, lib.days);
    const bands = await cellsByBand(shell);
    // Every near cell has passed the disk probe: 16 wait for their answer, the rest for a slot.
    await expect.poll(async () => Object.values(await cellStates(shell, bands.near)).filter((c) => c.hint).length).toBe(bands.near.length);
    const inFlight = gen.pendingPaths[0];
    const waiting = bands.near.find((p) => !shell.callsOf(GEN).some((c) => c.args.path === p));
    expect(inFlight && waiting).toBeTruthy();

    await scrollScreenTo(shell, 'end');
    await expect
      .poll(() => shell.callsOf(CANCEL).filter((c) => [inFlight, waiting].includes(c.args.path)).map((c) => [c.args.path, c.args.size]).sort())
      .toEqual([inFlight, waiting].map((p) => [p, 180]).sort());
    for (const cell of Object.values(await cellStates(shell, [inFlight, waiting]))) {
      expect(cell).toMatchObject({ state: '', loading: false, hint: false });
    }

    // Answers for cells that left arrive and are not painted; from now on the program answers.
    gen.stop();
    for (const call of gen.pending) gen.release(call, await jpegReply(call.args.path));
    await expect.poll(async () => (await traceOf(shell, inFlight))?.lastReason).toBe('gen:leftNear');
    expect((await cellStates(shell, [inFlight]))[inFlight].src.startsWith('blob:')).toBe(false);

    const back = shell.calls.length;
    await scrollScreenTo(shell, 0);
    await expect.poll(() => readyCount(shell, [inFlight, waiting]), { timeout: 90_000 }).toBe(2);
    // Asked again after coming back (more than once when the native side answers "superseded").
    expect(askedSince(shell, PROBE, back).filter((p) => p === inFlight).length).toBeGreaterThan(0);
  });
});

test.describe('what the viewport observers watch', () => {
  /** Records, per observer, the elements it watches now. */
  const recordObserved = (page) =>
    page.addInitScript(() => {
      const watched = new Map();
      window.__watched = watched;
      const proto = IntersectionObserver.prototype;
      const { observe, unobserve, disconnect } = proto;
      proto.observe = function (el) {
        if (!watched.has(this)) watched.set(this, new Set());
        watched.get(this).add(el);
        return observe.call(this, el);
      };
      proto.unobserve = function (el) {
        watched.get(this)?.delete(el);
        return unobserve.call(this, el);
      };
      proto.disconnect = function () {
        watched.delete(this);
        return disconnect.call(this);
      };
    });
  /** The dates of the days whose cells some observer watches, and how many cells that is. */
  const watchedCells = (shell) =>
    shell.page.evaluate(() => {
      const cells = new Set();
      for (const set of window.__watched.values()) {
        for (const el of set) if (el.isConnected && el.matches('#timeline-body .img-thumb-wrap')) cells.add(el);
      }
      const days = new Set([...cells].map((c) => c.closest('.timeline-day-anchor').dataset.date));
      return { cells: cells.size, days: [...days].sort() };
    });
  /** The dates of the days whose cells' content is held back, as the style computes it. */
  const heldBackDays = (shell) =>
    shell.page.evaluate(() =>
      [...document.querySelectorAll('#timeline-body .timeline-day-anchor')]
        .filter((d) => [...d.querySelectorAll('.img-thumb-wrap')].every((c) => getComputedStyle(c).contentVisibility === 'hidden'))
        .map((d) => d.dataset.date)
        .sort(),
    );
  /** The dates of the days that overlap the near band. */
  const nearDays = (shell) =>
    shell.page.evaluate(() => {
      const s = document.getElementById('screen').getBoundingClientRect();
      return [...document.querySelectorAll('#timeline-body .timeline-day-anchor')]
        .filter((d) => {
          const r = d.getBoundingClientRect();
          return r.bottom > s.top - 300 && r.top < s.bottom + 1280;
        })
        .map((d) => d.dataset.date)
        .sort();
    });

  test('only the open cells of days near the screen are watched and drawn, and a day that comes near is watched and loads', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await recordObserved(page);
    await shell.open();
    const gen = shell.holdAnswers(GEN);
    await drawCells(shell, lib.days);
    const top = await nearDays(shell);
    expect(top.length).toBeLessThan(lib.days.length / 2);
    // The near cells wait for their answers, so none of them is done and none left the watch.
    await expect.poll(() => watchedCells(shell)).toEqual({ cells: top.length * 40, days: top });
    const others = (near) => lib.days.map((d) => d.date).filter((d) => !near.includes(d)).sort();
    // The far days' cells are not drawn; the near days' have content-visibility auto.
    await expect.poll(() => heldBackDays(shell)).toEqual(others(top));

    await scrollScreenTo(shell, 'end');
    const bottom = await nearDays(shell);
    expect(bottom.filter((d) => top.includes(d))).toEqual([]);
    // The cells of the days that left are no longer watched; the days now near are.
    await expect.poll(() => watchedCells(shell)).toEqual({ cells: bottom.length * 40, days: bottom });
    await expect.poll(() => heldBackDays(shell)).toEqual(others(bottom));
    gen.stop();
    for (const call of gen.pending) gen.release(call, await jpegReply(call.args.path));
    const bands = await cellsByBand(shell);
    await expect.poll(() => readyCount(shell, bands.near), { timeout: 90_000 }).toBe(bands.near.length);
    // Done cells are watched no more.
    await expect.poll(async () => (await watchedCells(shell)).cells).toBe(bottom.length * 40 - bands.near.length);
  });
});

test.describe('a jump', () => {
  test('the days it lands on draw their cells in its first frame', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    await drawCells(shell, lib.days);
    const height = await shell.page.evaluate(() => document.getElementById('screen').scrollHeight);
    // To the end, back to the top, to the middle, then one screen up as Page Up does.
    for (const to of [1e9, 0, Math.round(height / 2), -800]) {
      // Settled first: the day observer has reported where the days stand.
      await shell.page.waitForTimeout(300);
      const heldOnScreen = await shell.page.evaluate(
        (to) =>
          new Promise((resolve) => {
            const screen = document.getElementById('screen');
            screen.scrollTop = to < 0 ? screen.scrollTop + to : to;
            requestAnimationFrame(() => {
              const s = screen.getBoundingClientRect();
              resolve(
                [...document.querySelectorAll('#timeline-body .timeline-day-anchor')]
                  .filter((d) => {
                    const r = d.getBoundingClientRect();
                    return r.bottom > s.top && r.top < s.bottom;
                  })
                  .filter((d) => [...d.querySelectorAll('.img-thumb-wrap')].some((c) => getComputedStyle(c).contentVisibility === 'hidden'))
                  .map((d) => d.dataset.date),
              );
            });
          }),
        to,
      );
      expect(heldOnScreen, `after the jump to ${to}`).toEqual([]);
    }
  });

  test('days that the layout brings onto the screen without a scroll draw in the next frame', async ({ shell, lumora }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    await drawCells(shell, lib.days);
    await shell.page.waitForTimeout(300);
    // The first six days leave the grid in place, as a bulk delete takes them; the screen stays
    // at the top, so no scroll happens, and days that were far come onto the screen.
    const heldOnScreen = await shell.withMain(
      ([main]) =>
        new Promise((resolve) => {
          const days = [...document.querySelectorAll('#timeline-body .timeline-day-anchor')];
          const far = days.filter((d) => d.classList.contains('timeline-day-far')).map((d) => d.dataset.date);
          for (const day of days.slice(0, 6)) day.remove();
          main.thumbs.primeViewportThumbnailsIfNeeded();
          requestAnimationFrame(() => {
            const s = document.getElementById('screen').getBoundingClientRect();
            const onScreen = [...document.querySelectorAll('#timeline-body .timeline-day-anchor')].filter((d) => {
              const r = d.getBoundingClientRect();
              return r.bottom > s.top && r.top < s.bottom;
            });
            resolve({
              cameFromFar: onScreen.filter((d) => far.includes(d.dataset.date)).length,
              held: onScreen
                .filter((d) => [...d.querySelectorAll('.img-thumb-wrap')].some((c) => getComputedStyle(c).contentVisibility === 'hidden'))
                .map((d) => d.dataset.date),
            });
          });
        }),
    );
    expect(heldOnScreen.cameFromFar).toBeGreaterThan(0);
    expect(heldOnScreen.held).toEqual([]);
  });
});

test.describe('the flags of the cells', () => {
  test('after jumps to any place every cell is flagged by where it stands, far days included', async ({ shell, lumora }) => {
    // 60 days of 12: the near band spans a few of them wherever the screen stands.
    const lib = await makeLibrary(lumora.home, consecutiveDays('2024-06-30', 60, () => 12), PHOTO_SIZE);
    shell.quietLibrary();
    await shell.open();
    await drawCells(shell, lib.days);
    const mismatches = () =>
      shell.withMain(([main]) => {
        main.thumbs.forceViewportThumbnailPromotion('test');
        const s = document.getElementById('screen').getBoundingClientRect();
        const near = { top: s.top - 300, bottom: s.bottom + 1280, left: s.left - 140, right: s.right + 140 };
        const hits = (r, b) => r.width >= 0.5 && r.height >= 0.5 && r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
        const wrong = [];
        for (const wrap of document.querySelectorAll('#timeline-body .img-thumb-wrap')) {
          const img = wrap.querySelector('img');
          const r = wrap.getBoundingClientRect();
          const want = `${hits(r, s) ? 1 : 0}${hits(r, near) ? 1 : 0}`;
          if (`${img.dataset.thumbVpCore}${img.dataset.thumbVpNear}` !== want) wrong.push(img.dataset.src);
        }
        return wrong;
      });
    const height = await shell.page.evaluate(() => document.getElementById('screen').scrollHeight);
    for (const top of [0, Math.round(height / 2), 'end', Math.round(height / 5), 0]) {
      await scrollScreenTo(shell, top);
      await expect.poll(mismatches).toEqual([]);
    }
  });
});

test.describe('request slots', () => {
  test('16 image loads wait at once for the first 3 s, then 12; videos 2 on Linux', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    const videos = [1, 2, 3, 4].map((i) => `${lumora.home}/Pictures/clips/clip${i}.mp4`);
    shell.quietLibrary();
    await page.clock.install();
    await shell.open();
    const gen = shell.holdAnswers(GEN);
    // The page's clock stands still: the first 3 s after binding last until the test moves it.
    await pauseClockSoon(page);
    await drawCells(shell, [{ date: '2024/07/01', paths: videos }, ...lib.days]);
    const bands = await cellsByBand(shell);
    const nearImages = bands.near.filter((p) => !p.endsWith('.mp4'));
    expect(nearImages.length).toBeGreaterThan(16);
    expect(bands.near).toEqual(expect.arrayContaining(videos));

    await expect.poll(async () => Object.values(await cellStates(shell, bands.near)).filter((c) => c.hint).length).toBe(bands.near.length);
    const slots = () => shell.withMain(([main]) => main.thumbs.timelineSlotCounts());
    const heldOf = (video) => gen.pending.filter((c) => c.args.path.endsWith('.mp4') === video);
    await expect.poll(() => heldOf(false).length).toBe(16);
    await expect.poll(() => heldOf(true).length).toBe(2);
    expect(await slots()).toMatchObject({
      image: { active: 16, waiting: nearImages.length - 16 },
      video: { active: 2, waiting: 2, limit: 2 },
    });

    await page.clock.runFor(3000);
    const released = heldOf(false).slice(0, 5);
    for (const call of released) gen.release(call, await jpegReply(call.args.path));
    await expect.poll(() => readyCount(shell, released.map((c) => c.args.path))).toBe(5);
    // 11 still out, so exactly one more leaves: 12 at a time after the first seconds.
    await expect.poll(() => heldOf(false).length).toBe(12);
    expect((await slots()).image).toMatchObject({ active: 12, limit: 12 });
    expect(shell.callsOf(GEN).filter((c) => !c.args.path.endsWith('.mp4'))).toHaveLength(17);
  });
});

test.describe('scrubbing the rail', () => {
  test('only the visible cells load, and only once the pointer has rested 72 ms', async ({ shell, lumora, page }) => {
    const lib = await makeLibrary(lumora.home, DAYS_600, PHOTO_SIZE);
    shell.quietLibrary();
    await page.clock.install();
    await shell.open();
    await drawCells(shell, lib.days);
    const top = await cellsByBand(shell);
    await expect.poll(() => readyCount(shell, top.core), { timeout: 90_000 }).toBe(top.core.length);
    await pauseClockSoon(page);

    const loadingOutsideTop = async () => {
      const states = await cellStates(shell, top.all);
      return top.all.filter((p) => !top.near.includes(p) && states[p].state !== '');
    };
    const callsBefore = shell.calls.length;
    await shell.withMain(([main]) => {
      main.thumbs.beginTimelineScrub();
      document.getElementById('screen').scrollTop = 6000;
    });
    const mid = await cellsByBand(shell);
    expect(mid.core.some((p) => top.near.includes(p))).toBe(false);
    // The observers have seen the jump: the visible cells are flagged, none loads.
    await expect
      .poll(() =>
        shell.page.evaluate(
          (paths) => paths.filter((p) => document.querySelector(`img[data-src="${p}"]`).dataset.thumbVpCore !== '1'),
          mid.core,
        ),
      )
      .toEqual([]);
    expect(await loadingOutsideTop()).toEqual([]);
    await page.clock.runFor(40);
    await shell.withMain(([main]) => {
      main.thumbs.restartScrubSettleTimer();
      document.getElementById('screen').scrollTop = 6200;
    });
    const rest = await cellsByBand(shell);
    await page.clock.runFor(71);
    expect(await loadingOutsideTop()).toEqual([]);

    await page.clock.runFor(1);
    await expect.poll(async () => (await loadingOutsideTop()).sort()).toEqual([...rest.core].sort());
    await expect.poll(() => readyCount(shell, rest.core), { timeout: 90_000 }).toBe(rest.core.length);
    const scrubProbes = askedSince(shell, PROBE, callsBefore);
    expect([...scrubProbes].sort()).toEqual([...rest.core].sort());

    // The rail lets go: the near band below the screen fills in.
    await shell.withMain(([main]) => {
      main.thumbs.endTimelineScrub();
      main.thumbs.requestLoadNearCells();
    });
    await expect.poll(() => readyCount(shell, rest.near), { timeout: 90_000 }).toBe(rest.near.length);
  });
});
