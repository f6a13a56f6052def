// The page's copy of the image list in Chromium against the real program: replacement after
// a scan, debounced and coalesced re-reads on images_updated, optimistic removals with undo,
// and the two extension filters. The list replies are the test's own, so each case
// controls exactly what get_all_images answers and when.
import { test as base, expect, WINDOWS_UA } from './support/fixtures.mjs';
import { ShellPage } from './support/shell_page.mjs';
import { openOnStoppedClock } from './support/quiet_shell.mjs';

const test = base.extend({
  shell: async ({ page, lumora }, use) => {
    const shell = new ShellPage(page, lumora);
    // The test sends the list events itself.
    shell.quietLibrary();
    await use(shell);
  },
});

const entry = (path, modified, extra = {}) => ({ path, name: path.split('/').pop(), modified, size: 10, ...extra });
const LIST_ABC = [entry('/p/a.jpg', 300), entry('/p/b.jpg', 200), entry('/p/c.jpg', 100)];

const allImages = (shell) => shell.withMain(([main]) => main.mainExports.allImages);
const paths = async (shell) => (await allImages(shell)).map((e) => e.path);

/** Counts the page's receipts of images_updated, so a test knows an event has arrived. */
async function countArrivals(shell) {
  await shell.withMain(async ([main]) => {
    window.__imagesUpdated = 0;
    await main.listen('images_updated', () => {
      window.__imagesUpdated++;
    });
  });
  let delivered = 0;
  return async (payload) => {
    await shell.deliver('images_updated', payload);
    delivered++;
    await expect.poll(() => shell.page.evaluate(() => window.__imagesUpdated)).toBe(delivered);
  };
}

/** Sends scan_complete with `list` as the native list and waits until the page holds it. */
async function scanWith(shell, list) {
  shell.answer('get_all_images', () => ({ ok: list }));
  await shell.deliver('scan_complete', list.length);
  await expect.poll(() => shell.withMain(([main]) => main.mainExports.scanComplete)).toBe(true);
}

test.describe('the list after a scan', () => {
  test('scan_complete replaces the list; a failing read changes nothing, a reply that is not a list is empty', async ({ shell }) => {
    shell.answer('get_all_images', () => ({ err: 'not ready' }));
    await shell.open();
    await shell.deliver('scan_complete', 3);
    await expect.poll(() => shell.callsOf('get_all_images').length).toBe(1);
    await shell.page.waitForTimeout(100);
    expect(await shell.withMain(([main]) => [main.mainExports.allImages, main.mainExports.scanComplete])).toEqual([[], false]);

    await scanWith(shell, LIST_ABC);
    expect(await allImages(shell)).toEqual(LIST_ABC);

    shell.answer('get_all_images', () => ({ ok: { not: 'a list' } }));
    await shell.deliver('timeline_hydrated');
    await expect.poll(() => paths(shell)).toEqual([]);
  });
});

test.describe('the day groups read behind the list', () => {
  const days = (shell) =>
    shell.page.locator('#timeline-body > .timeline-day-anchor').evaluateAll((els) => els.map((el) => el.dataset.date));
  const groupsOf = (...dates) => dates.map((date, i) => ({ date, paths: [`/p/${i}.jpg`], total: 1 }));

  test('on the timeline the groups are asked for before the list has answered, and the redraw takes that answer', async ({ shell }) => {
    let groups = groupsOf('2026/03/10', '2026/03/09');
    shell.answer('get_date_groups', () => ({ ok: groups }));
    await shell.open();
    for (const event of ['scan_complete', 'timeline_hydrated']) {
      const reads = shell.callsOf('get_date_groups').length;
      const list = shell.holdAnswers('get_all_images');
      await shell.deliver(event, 1);
      await expect.poll(() => list.pending.length).toBe(1);
      await expect.poll(() => shell.callsOf('get_date_groups').length).toBe(reads + 1);
      list.release(list.pending[0], { ok: [entry('/p/0.jpg', 5)] });
      list.stop();
      await expect.poll(() => days(shell)).toEqual(groups.map((g) => g.date));
      await shell.page.waitForTimeout(200);
      // One read for the redraw: the one asked for ahead.
      expect(shell.callsOf('get_date_groups').length).toBe(reads + 1);
      groups = groupsOf('2026/03/08');
    }
  });

  test('only the refresh of the event that asked ahead takes the read; a redraw meanwhile asks for its own', async ({ shell, page }) => {
    let groups = groupsOf('2026/03/10');
    shell.answer('get_date_groups', () => ({ ok: groups }));
    await shell.open();
    await scanWith(shell, [entry('/p/0.jpg', 5)]);
    await expect.poll(() => days(shell)).toEqual(['2026/03/10']);

    // A scan whose list is on its way: its groups are read ahead and answered now.
    const list = shell.holdAnswers('get_all_images');
    const reads = shell.callsOf('get_date_groups').length;
    await shell.deliver('scan_complete', 1);
    await expect.poll(() => shell.callsOf('get_date_groups').length).toBe(reads + 1);
    await expect.poll(() => shell.callsOf('get_date_groups').at(-1).answered).toBe(true);
    // Meanwhile the files change, and a resync redraws the tab: it asks for the groups of now.
    groups = groupsOf('2026/03/07', '2026/03/06');
    await shell.deliver('images_updated', {});
    await expect.poll(() => list.pending.length, { timeout: 5_000 }).toBe(2);
    list.release(list.pending[1], { ok: [entry('/p/0.jpg', 5), entry('/p/1.jpg', 4)] });
    await expect.poll(() => days(shell)).toEqual(['2026/03/07', '2026/03/06']);
    expect(shell.callsOf('get_date_groups').length).toBe(reads + 2);
    // The scan's list fails: its groups, read before the change, are never drawn.
    list.release(list.pending[0], { err: 'not ready' });
    list.stop();
    await page.waitForTimeout(300);
    expect(await days(shell)).toEqual(['2026/03/07', '2026/03/06']);

    // A failed read's groups are not kept for a later drawing either: the next one asks anew.
    groups = groupsOf('2026/03/05');
    await page.locator('#bottomNav .navItem[data-tab="albums"]').click();
    // The albums are on show (the tab switched) before the scan's event comes.
    await expect(page.locator('#timeline-body')).toHaveCount(0);
    const onAlbums = shell.callsOf('get_date_groups').length;
    await shell.deliver('scan_complete', 1);
    await expect.poll(() => shell.callsOf('get_all_images').length).toBeGreaterThanOrEqual(4);
    await page.waitForTimeout(200);
    // Elsewhere than on the timeline nothing is read ahead.
    expect(shell.callsOf('get_date_groups').length).toBe(onAlbums);
    await page.locator('#bottomNav .navItem[data-tab="timeline"]').click();
    await expect.poll(() => days(shell)).toEqual(['2026/03/05']);
    expect(shell.callsOf('get_date_groups').length).toBe(onAlbums + 1);
  });

  test('a file gone after the groups were asked for ahead is not drawn back: the refresh asks again', async ({ shell }) => {
    const cells = () =>
      shell.page.locator('#timeline-body .img-thumb-wrap[data-path]').evaluateAll((els) => els.map((el) => el.dataset.path));
    const three = ['/p/0.jpg', '/p/1.jpg', '/p/2.jpg'];
    let groups = [{ date: '2026/03/10', paths: three, total: 3 }];
    shell.answer('get_date_groups', () => ({ ok: groups }));
    await shell.open();
    await scanWith(shell, three.map((p, i) => entry(p, 5 - i)));
    await expect.poll(cells).toEqual(three);

    // A scan whose list is on its way; its groups, read ahead, still name the three files.
    const list = shell.holdAnswers('get_all_images');
    const reads = shell.callsOf('get_date_groups').length;
    await shell.deliver('scan_complete', 3);
    await expect.poll(() => shell.callsOf('get_date_groups').length).toBe(reads + 1);
    await expect.poll(() => shell.callsOf('get_date_groups').at(-1).answered).toBe(true);
    // Then the program reports the third file gone; it leaves the drawn grid at once.
    groups = [{ date: '2026/03/10', paths: three.slice(0, 2), total: 2 }];
    await shell.deliver('images_updated', { removed_paths: ['/p/2.jpg'] });
    await expect.poll(cells).toEqual(three.slice(0, 2));

    await expect.poll(() => list.pending.length).toBe(1);
    list.release(list.pending[0], { ok: three.slice(0, 2).map((p, i) => entry(p, 5 - i)) });
    list.stop();
    await expect.poll(() => shell.callsOf('get_date_groups').length).toBe(reads + 2);
    await shell.page.waitForTimeout(300);
    expect(await cells()).toEqual(three.slice(0, 2));
  });
});

test.describe('re-reading the list on images_updated', () => {
  test('a burst within 64 ms reads once; one more event during the read gives exactly one more read', async ({ shell, page }) => {
    await openOnStoppedClock(shell);
    const arrive = await countArrivals(shell);
    // get_all_images is answered in the test, each read held until answered, so the test
    // can act while a read is still on its way.
    const held = shell.holdAnswers('get_all_images');
    const reads = () => shell.callsOf('get_all_images').length;

    for (let i = 0; i < 3; i++) {
      if (i > 0) await page.clock.runFor(20);
      await arrive({});
    }
    await page.clock.runFor(63); // 63 ms after the last event
    await page.waitForTimeout(100);
    expect(reads()).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(reads).toBe(1);
    await expect.poll(() => held.waiting).toBe(1);

    // While the read is on its way: one more event, and its debounce runs out.
    await arrive(undefined);
    await page.clock.runFor(200);
    await page.waitForTimeout(100);
    expect(reads()).toBe(1);

    // The read fails: the failure is logged and the wanted follow-up still runs, once.
    held.release(held.pending[0], { err: 'list busy' });
    await expect.poll(reads).toBe(2);
    await expect
      .poll(() => shell.consoleErrors.some((e) => e.includes('[main] images_updated full resync failed:')))
      .toBe(true);
    await expect.poll(() => held.waiting).toBe(1);
    held.release(held.pending[0], { ok: LIST_ABC });
    await expect.poll(() => paths(shell)).toEqual(['/p/a.jpg', '/p/b.jpg', '/p/c.jpg']);
    await page.clock.runFor(500);
    await page.waitForTimeout(100);
    expect(reads()).toBe(2);
  });

  test('no payload, no list, an empty list or a list that is not a list each ask for one debounced read', async ({ shell, page }) => {
    await openOnStoppedClock(shell);
    const arrive = await countArrivals(shell);
    let reply = [];
    shell.answer('get_all_images', () => ({ ok: reply }));
    const payloads = [undefined, {}, { removed_paths: [] }, { removed_paths: '/p/a.jpg' }, { removed_paths: null }];
    for (const [i, payload] of payloads.entries()) {
      await test.step(JSON.stringify(payload) ?? 'no payload', async () => {
        reply = [entry(`/p/${i}.jpg`, i + 1)];
        await arrive(payload);
        await page.waitForTimeout(50);
        expect(shell.callsOf('get_all_images')).toHaveLength(i);
        await page.clock.runFor(64);
        await expect.poll(() => shell.callsOf('get_all_images').length).toBe(i + 1);
        await expect.poll(() => paths(shell)).toEqual([`/p/${i}.jpg`]);
        // The re-read ends after the timeline has followed the new list; an event that came
        // before that would be read at once as its follow-up, without a debounce of its own.
        await expect.poll(() => shell.withMain(([main]) => main.mainExports.imageListResyncBusy)).toBe(false);
      });
    }
  });

  test('only a reply equal entry for entry leaves the list untouched; a rename, a replaced file or a new order replaces it', async ({ shell, page }) => {
    await openOnStoppedClock(shell);
    await scanWith(shell, LIST_ABC);
    const arrive = await countArrivals(shell);
    const cases = [
      { name: 'the same entries, read again', reply: LIST_ABC.map((e) => ({ ...e })), replaced: false },
      // b.jpg renamed to b2.jpg keeping its time: count and newest time are unchanged
      { name: 'a rename', reply: [LIST_ABC[0], entry('/p/b2.jpg', 200), LIST_ABC[2]], replaced: true },
      { name: 'a file replaced by one of another size', reply: [LIST_ABC[0], entry('/p/b2.jpg', 200, { size: 99 }), LIST_ABC[2]], replaced: true },
      { name: 'a new capture date', reply: [LIST_ABC[0], entry('/p/b2.jpg', 200, { size: 99, timeline_sort_ts: 50 }), LIST_ABC[2]], replaced: true },
      { name: 'the same files in another order', reply: [LIST_ABC[2], entry('/p/b2.jpg', 200, { size: 99, timeline_sort_ts: 50 }), LIST_ABC[0]], replaced: true },
      { name: 'a newer file', reply: [entry('/p/d.jpg', 400), LIST_ABC[2]], replaced: true },
    ];
    for (const [i, c] of cases.entries()) {
      await test.step(c.name, async () => {
        await shell.withMain(([main]) => {
          window.__listBefore = main.mainExports.allImages;
        });
        shell.answer('get_all_images', () => ({ ok: c.reply }));
        await arrive({});
        await page.clock.runFor(64);
        await expect.poll(() => shell.callsOf('get_all_images').length).toBe(i + 2);
        await expect.poll(() => shell.withMain(([main]) => main.mainExports.imageListResyncBusy)).toBe(false);
        expect(await shell.withMain(([main]) => main.mainExports.allImages === window.__listBefore)).toBe(!c.replaced);
        expect(await allImages(shell)).toEqual(c.reply);
      });
    }
  });
});

test.describe('removals and undo', () => {
  test.beforeEach(async ({ page }) => {
    // The delete timing switch makes each hand-over to the timeline visible as a console timer.
    await page.addInitScript(() => localStorage.setItem('lumora_delete_perf', '1'));
  });

  const timelineUpdates = (shell) =>
    shell.consoleLines.filter((l) => l.text.startsWith('[delete-perf] thumbnail update')).length;

  test('a path removed in the viewer and then reported gone is not removed from the timeline twice', async ({ shell }) => {
    await shell.open();
    await scanWith(shell, [...LIST_ABC, entry('/p/d.jpg', 50)]);

    await shell.withMain(([main]) => main.mainExports.applyViewerOptimisticRemovalToCaches('/p/b.jpg'));
    expect(await paths(shell)).toEqual(['/p/a.jpg', '/p/c.jpg', '/p/d.jpg']);

    // The native side confirms: already gone here, so nothing goes to the timeline.
    await shell.deliver('images_updated', { removed_paths: ['/p/b.jpg'] });
    // A removal the page did not make itself goes to the timeline.
    await shell.deliver('images_updated', { removed_paths: ['/p/c.jpg', '/p/c.jpg/'] });
    await expect.poll(() => paths(shell)).toEqual(['/p/a.jpg', '/p/d.jpg']);
    await expect.poll(() => timelineUpdates(shell)).toBe(1);

    // The confirmation took b's key out of the pending set: a later report of it is handed on.
    await shell.deliver('images_updated', { removed_paths: ['/p/b.jpg'] });
    await expect.poll(() => timelineUpdates(shell)).toBe(2);

    // An undone optimistic removal is no longer pending either.
    await shell.withMain(([main]) => {
      main.mainExports.applyViewerOptimisticRemovalToCaches('/p/d.jpg');
      main.mainExports.revertOptimisticTimelineRemoval('/p/d.jpg');
    });
    await shell.deliver('images_updated', { removed_paths: ['/p/d.jpg'] });
    await expect.poll(() => timelineUpdates(shell)).toBe(3);
    expect(await paths(shell)).toEqual(['/p/a.jpg']);
    // Removals never read the whole list again.
    expect(shell.callsOf('get_all_images')).toHaveLength(1);
  });

  test('restoring puts entries back once each, newest first by sort time, in the list in place', async ({ shell }) => {
    await shell.open();
    await scanWith(shell, [entry('/p/keep.jpg', 1, { timeline_sort_ts: 1_800_000_000 })]);
    const got = await shell.withMain(([main]) => {
      const before = main.mainExports.allImages;
      const restored = [
        { path: '/p/a.jpg', name: 'a.jpg', modified: 1, size: 1, timeline_sort_ts: 1_700_000_000 },
        { path: '/p/b.jpg', name: 'b.jpg', modified: 1, size: 1, timeline_sort_ts: 1_600_000_000 },
        { path: '/p/c.jpg', name: 'c.jpg', modified: 1_650_000_000, size: 1 },
        { path: '/p/zero.jpg', name: 'zero.jpg', modified: 1_900_000_000, size: 1, timeline_sort_ts: 0 },
        { path: '/p/keep.jpg', name: 'keep.jpg', modified: 1, size: 1, timeline_sort_ts: 1 },
        { path: '/p/a.jpg/', name: 'a.jpg', modified: 1, size: 1, timeline_sort_ts: 1_700_000_000 },
      ];
      main.mainExports.restorePathsToAllImages(restored);
      restored[0].name = 'changed after the restore';
      main.mainExports.restorePathsToAllImages([]);
      const after = main.mainExports.allImages;
      return { inPlace: before === after, order: after.map((e) => e.path), names: after.map((e) => e.name) };
    });
    expect(got.order).toEqual(['/p/keep.jpg', '/p/a.jpg', '/p/c.jpg', '/p/b.jpg', '/p/zero.jpg']);
    expect(got.names[1]).toBe('a.jpg');
    expect(got.inPlace).toBe(true);
  });

  test('bulk delete: nothing selected asks nothing; a refusal keeps every file; a yes removes them', async ({ shell, page }) => {
    await shell.open();
    await scanWith(shell, LIST_ABC);
    const dialogs = [];
    let accept = false;
    page.on('dialog', async (dialog) => {
      dialogs.push(dialog.message());
      if (accept) await dialog.accept();
      else await dialog.dismiss();
    });

    await shell.withMain(([main]) => main.mainExports.applyTimelineBulkTrashDelete([]));
    await shell.withMain(([main]) => main.mainExports.applyTimelineBulkTrashDelete(['', '']));
    expect(dialogs).toEqual([]);
    expect(await paths(shell)).toEqual(['/p/a.jpg', '/p/b.jpg', '/p/c.jpg']);

    await shell.withMain(([main]) => main.mainExports.applyTimelineBulkTrashDelete(['/p/a.jpg', '/p/a.jpg/', '/p/c.jpg']));
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]).toBe(await shell.withMain(([main]) => main.t('timelineBulkDeleteConfirm', { n: 2 })));
    expect(await paths(shell)).toEqual(['/p/a.jpg', '/p/b.jpg', '/p/c.jpg']);

    accept = true;
    await shell.withMain(([main]) => main.mainExports.applyTimelineBulkTrashDelete(['/p/a.jpg', '/p/c.jpg']));
    expect(dialogs).toHaveLength(2);
    expect(await paths(shell)).toEqual(['/p/b.jpg']);
    // The deleted paths are pending: their confirmation does not reach the timeline.
    await shell.deliver('images_updated', { removed_paths: ['/p/a.jpg', '/p/c.jpg'] });
    await shell.deliver('images_updated', { removed_paths: ['/p/b.jpg'] });
    await expect.poll(() => paths(shell)).toEqual([]);
    await expect.poll(() => timelineUpdates(shell)).toBe(1);
  });
});

test.describe('extension filters', () => {
  test('openable media and still images', async ({ shell }) => {
    await shell.open();
    const openable = [
      ['/p/a.HEIC', true],
      ['/p/b.m4v', true],
      ['/p/c.TIFF', true],
      ['/p/d.pdf', true],
      ['C:\\x\\y.JPG', true],
      ['/p/c.tif', true],
      ['/p/e.Tif', true],
      ['/p/d.', false],
      ['/p/noext', false],
      ['/p.jpg/readme', false],
      ['/p/x.txt', false],
      ['/p/x.docx', false],
      ['', false],
      [null, false],
    ];
    const got = await shell.withMain(
      async ([main, list]) => {
        const extensions = await main.loadOpenableExtensions();
        return {
          openable: list.map(([p]) => main.isOpenableMediaPath(p, extensions)),
          still: main.stillImagePaths([
            '/p/a.jpg', '/p/v.mp4', '/p/d.pdf', ' /p/a.jpg ', '/p/b.PNG', '', '/p/c.tif', '/p/A.jpg', '/p/x.svg', null,
          ]),
          notAList: main.stillImagePaths('/p/a.jpg'),
        };
      },
      openable,
    );
    expect(got.openable).toEqual(openable.map(([, ok]) => ok));
    // On Linux /p/A.jpg and /p/a.jpg are two files.
    expect(got.still).toEqual(['/p/a.jpg', '/p/b.PNG', '/p/A.jpg', '/p/x.svg']);
    expect(got.notAList).toEqual([]);
  });
});

test.describe('extension filters under a Windows user agent', () => {
  test.use({ userAgent: WINDOWS_UA });

  test('still images that differ only in slash direction or letter case are one', async ({ shell }) => {
    await shell.open();
    const still = await shell.withMain(([main]) => main.stillImagePaths(['C:\\p\\A.jpg', 'c:/p/a.jpg', 'C:/p/b.gif', 'C:/p/v.mov']));
    expect(still).toEqual(['C:/p/A.jpg', 'C:/p/b.gif']);
  });
});
