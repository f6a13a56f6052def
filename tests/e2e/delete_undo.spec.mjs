// Deletes with undo from the timeline, against the real program and its trash: the bulk bar and
// the right-click menu, the undo window on a stopped clock, two batches at once, a delete that
// fails when its window closes, and deletes still pending when the page goes away.
import { readdir, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { test, expect, pauseClockSoon } from './support/fixtures.mjs';
import { LIBRARY_ENV, consecutiveDays, makeLibrary } from './support/library.mjs';
import { listedPaths, openSettledTimeline } from './support/screens.mjs';

test.use({ lumoraOptions: { env: LIBRARY_ENV } });
test.describe.configure({ timeout: 60_000 });

const PHOTO_SIZE = { width: 320, height: 240 };
// 2026/01/05: 4 photos, 2026/01/04: 2, 2026/01/03: 2.
const COUNTS = [4, 2, 2];
const DAYS = consecutiveDays('2026-01-05', 3, (i) => COUNTS[i]);
const TOTAL = COUNTS.reduce((a, b) => a + b, 0);
const WINDOW_MS = 5000;

/** The program's trash: GIO keeps it under XDG_DATA_HOME, which the test harness sets beside HOME. */
const trashOf = (lumora) => path.join(path.dirname(lumora.home), 'data', 'Trash');

/** Names in the trash's files folder (none when the trash does not exist yet). */
async function trashedNames(lumora) {
  try {
    return (await readdir(path.join(trashOf(lumora), 'files'))).sort();
  } catch {
    return [];
  }
}

/** The original path the trash's info file of `name` records. */
async function trashedFrom(lumora, name) {
  const info = await readFile(path.join(trashOf(lumora), 'info', `${name}.trashinfo`), 'utf8');
  const line = info.split('\n').find((l) => l.startsWith('Path='));
  return line ? decodeURIComponent(line.slice('Path='.length)) : '';
}

const cell = (page, p) => page.locator(`.img-thumb-wrap[data-path="${p}"]`);

/**
 * The timeline of the small library, scanned, with the page's clock stopped afterwards so that
 * the undo window passes only when the test says so.
 */
async function openTimeline(page, shell, lumora) {
  const lib = await openSettledTimeline(page, shell, lumora, { days: DAYS, size: PHOTO_SIZE, total: TOTAL });
  await pauseClockSoon(page);
  return lib;
}

/** Lets a few frames run (the timeline applies removals once per frame). */
const frames = (page) => page.clock.runFor(50);

/**
 * The bulk bar's delete without a question; the delete has been made once its toast shows
 * (the button starts it asynchronously).
 */
async function bulkDelete(page) {
  // Each delete puts up a toast of its own in place of the one before.
  await page.evaluate(() => document.getElementById('delete-undo-toast')?.setAttribute('data-seen', '1'));
  await page.locator('#btnTlBulkDelete').click();
  await expect(page.locator('#delete-undo-toast:not([data-seen])')).toHaveCount(1);
}

/** Ctrl-clicks the cells of `paths` so that they are the selection. */
async function select(page, paths) {
  for (const p of paths) await cell(page, p).click({ modifiers: ['Control'] });
}

/** The ways a delete starts on the timeline. */
const STARTS = [
  {
    name: 'the bulk bar',
    async start(page, paths) {
      await select(page, paths);
      const button = page.locator('#tl-bulk-select-bar.is-visible #btnTlBulkDelete');
      await expect(button).toHaveText(`🗑 Delete ${paths.length} selected`);
      await button.click();
    },
  },
  {
    name: 'the context menu on a selected cell',
    async start(page, paths) {
      await select(page, paths);
      const entry = page.locator('.path-context-menu button', { hasText: /^Delete$/ });
      // A scroll closes the menu; one that Playwright's own scrolling set off may land late,
      // even between the menu showing and the click on its entry, so the click is retried too.
      await expect(async () => {
        await cell(page, paths[0]).click({ button: 'right' });
        await entry.click({ timeout: 1000 });
      }).toPass();
    },
  },
];

for (const { name, start } of STARTS) {
  test(`a delete from ${name} waits out the undo window, then moves the files to the trash`, async ({ page, shell, lumora }) => {
    const lib = await openTimeline(page, shell, lumora);
    const doomed = [lib.days[0].paths[1], lib.days[2].paths[0]];
    const asked = [];
    page.on('dialog', (dialog) => {
      asked.push(dialog.message());
      void dialog.accept();
    });
    await start(page, doomed);
    await expect.poll(() => asked).toEqual(['Move 2 item(s) to the trash?\n\nYou can restore them from the trash later.']);

    const toast = page.locator('#delete-undo-toast');
    await expect(toast).toContainText('2 items deleted');
    await expect(toast.locator('button')).toHaveText('Undo');
    await frames(page);
    for (const p of doomed) await expect(cell(page, p)).toHaveCount(0);
    expect(await listedPaths(shell)).toEqual(lib.paths.filter((p) => !doomed.includes(p)));
    await expect(page.locator('#tl-bulk-select-bar.is-visible')).toHaveCount(0);

    // Nothing has gone to the trash during the window.
    await page.clock.runFor(WINDOW_MS - 100);
    expect(shell.callsOf('delete_to_trash')).toEqual([]);
    expect(await trashedNames(lumora)).toEqual([]);

    await page.clock.runFor(200);
    await expect(toast).toHaveCount(0);
    await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual(doomed);
    await expect.poll(() => trashedNames(lumora)).toEqual(doomed.map((p) => path.basename(p)).sort());
    for (const p of doomed) expect(await trashedFrom(lumora, path.basename(p))).toBe(p);
    // The program's own removal event changes nothing more; the list and grid stay without them.
    await frames(page);
    expect(await listedPaths(shell)).toEqual(lib.paths.filter((p) => !doomed.includes(p)));
    await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(TOTAL - 2);
    const native = await shell.withMain(([main]) => main.invoke('get_all_images'));
    expect(native.map((e) => e.path).sort()).toEqual(lib.paths.filter((p) => !doomed.includes(p)).sort());
  });
}

test('a refused confirmation deletes nothing; without the preference nothing is asked', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  const p = lib.days[1].paths[0];
  const asked = [];
  page.on('dialog', (dialog) => {
    asked.push(dialog.type());
    void dialog.dismiss();
  });
  await select(page, [p]);
  await page.locator('#btnTlBulkDelete').click();
  await expect.poll(() => asked).toEqual(['confirm']);
  await frames(page);
  await expect(cell(page, p)).toHaveCount(1);
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  expect(await listedPaths(shell)).toContain(p);

  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  await bulkDelete(page);
  await expect(page.locator('#delete-undo-toast')).toContainText('1 item deleted');
  expect(asked).toEqual(['confirm']);
});

test('undo inside the window puts the files back in the list and their cells back in their days', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const doomed = [lib.days[0].paths[0], lib.days[1].paths[1]];
  await select(page, doomed);
  await bulkDelete(page);
  await frames(page);
  for (const p of doomed) await expect(cell(page, p)).toHaveCount(0);

  await page.clock.runFor(WINDOW_MS - 500);
  await page.locator('#delete-undo-toast button').click();
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  expect(await listedPaths(shell)).toEqual(lib.paths);
  await frames(page);
  for (const day of lib.days) {
    const shown = page.locator(`.timeline-day-anchor[data-date="${day.date.replaceAll('-', '/')}"] .img-thumb-wrap`);
    expect(await shown.evaluateAll((els) => els.map((e) => e.getAttribute('data-path')))).toEqual(day.paths);
  }

  // The window passes: nothing is sent to the trash, and a late undo finds nothing.
  await page.clock.runFor(WINDOW_MS * 2);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  expect(await trashedNames(lumora)).toEqual([]);
  expect(await shell.withMain(([main]) => main.library.undoLastPendingTrashDelete())).toBe(false);
});

test('inside the window a full re-read of the list and a redraw of the days leave the deleted files out', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const doomed = [lib.days[0].paths[0], lib.days[2].paths[0], lib.days[2].paths[1]];
  await select(page, doomed);
  await bulkDelete(page);
  await frames(page);
  const kept = lib.paths.filter((p) => !doomed.includes(p));

  // The native side still lists the files until their move: an images_updated without paths
  // asks for a full re-read, and a redraw reads the days again.
  const reads = shell.callsOf('get_all_images').length;
  await shell.deliver('images_updated', { removed_paths: [] });
  await expect
    .poll(async () => {
      await page.clock.runFor(100);
      return shell.callsOf('get_all_images').length;
    })
    .toBeGreaterThan(reads);
  await shell.withMain(([main]) => main.library.refreshTimeline());
  await frames(page);
  expect(await listedPaths(shell)).toEqual(kept);
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(kept.length);
  // The last day lost both its photos and is gone with them.
  await expect(page.locator('.timeline-day-anchor[data-date="2026/01/03"]')).toHaveCount(0);

  // Undo brings them back into both.
  await page.locator('#delete-undo-toast button').click();
  await frames(page);
  expect(await listedPaths(shell)).toEqual(lib.paths);
  await shell.withMain(([main]) => main.library.refreshTimeline());
  await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(TOTAL);
});

test('two deletes in one window: the toast and the undo take the second, the first still commits on its own time', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const first = lib.days[0].paths[2];
  const second = [lib.days[0].paths[3], lib.days[2].paths[1]];
  await select(page, [first]);
  await bulkDelete(page);
  await page.clock.runFor(2000);
  await select(page, second);
  await bulkDelete(page);

  const toast = page.locator('#delete-undo-toast');
  await expect(toast).toHaveCount(1);
  await expect(toast).toContainText('2 items deleted');
  expect(await shell.withMain(([main]) => main.library.undoLastPendingTrashDelete())).toBe(true);
  await expect(toast).toHaveCount(0);
  const listed = await listedPaths(shell);
  for (const p of second) expect(listed).toContain(p);
  expect(listed).not.toContain(first);

  // 5,000 ms after its own delete, and not before, the first goes to the trash.
  await page.clock.runFor(WINDOW_MS - 2000 - 50);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  await page.clock.runFor(100);
  await expect.poll(() => shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([first]);
  await expect.poll(() => trashedNames(lumora)).toEqual([path.basename(first)]);
  // The newest pending batch is gone; an undo now has nothing to take back.
  expect(await shell.withMain(([main]) => main.library.undoLastPendingTrashDelete())).toBe(false);
});

// How the trash refuses a file when the window closes.
const FAILURES = [
  {
    name: 'the command answers an error',
    async arrange(shell) {
      shell.answer('delete_to_trash', () => ({ err: 'Permission denied' }));
    },
  },
  {
    name: 'the file was removed behind the page',
    async arrange(_shell, doomed) {
      for (const p of doomed) await rm(p);
    },
  },
];

for (const { name, arrange } of FAILURES) {
  test(`a failed commit (${name}) puts the entries back with one error toast`, async ({ page, shell, lumora }) => {
    const lib = await openTimeline(page, shell, lumora);
    await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
    const doomed = [lib.days[0].paths[1], lib.days[1].paths[0]];
    await select(page, doomed);
    await bulkDelete(page);
    await frames(page);
    
    for (const p of doomed) await expect(cell(page, p)).toHaveCount(0);
    await arrange(shell, doomed);
    const failed = page.getByText('Could not delete', { exact: true });

    await page.clock.runFor(WINDOW_MS + 10);
    await expect.poll(() => shell.callsOf('delete_to_trash').length).toBe(2);
    await expect(failed).toHaveCount(1);
    await expect.poll(() => listedPaths(shell)).toEqual(lib.paths);
    await frames(page);
    for (const p of doomed) await expect(cell(page, p)).toHaveCount(1);
    expect(await trashedNames(lumora)).toEqual([]);
  });
}

test('a batch where one file fails keeps the others in the trash and brings back only that one', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const [gone, kept] = [lib.days[0].paths[0], lib.days[0].paths[1]];
  await select(page, [gone, kept]);
  await bulkDelete(page);
  shell.answer('delete_to_trash', (args) => (args.path === kept ? { err: 'Device busy' } : undefined));
  await page.clock.runFor(WINDOW_MS + 10);
  await expect(page.getByText('Could not delete', { exact: true })).toHaveCount(1);
  await expect.poll(() => listedPaths(shell)).toEqual(lib.paths.filter((p) => p !== gone));
  await frames(page);
  await expect(cell(page, kept)).toHaveCount(1);
  await expect(cell(page, gone)).toHaveCount(0);
  expect(await trashedNames(lumora)).toEqual([path.basename(gone)]);
});

// How the page goes away with a delete still inside its window.
const EXITS = [
  { name: 'the page is closed', leave: (page) => page.close({ runBeforeUnload: true }) },
  { name: 'the page navigates away', leave: (page) => page.goto('about:blank') },
];

for (const { name, leave } of EXITS) {
  test(`a pending delete is committed when ${name}`, async ({ page, lumora }) => {
    // The page talks to the program directly here: nothing between them may hold back the
    // calls it sends while it goes away.
    const lib = await makeLibrary(lumora.home, DAYS, PHOTO_SIZE);
    await page.clock.install();
    await page.goto(lumora.url);
    await expect(page.locator('html')).toHaveAttribute('data-app', 'ready');
    await expect(page.locator('#timeline-body .img-thumb-wrap')).toHaveCount(TOTAL, { timeout: 20_000 });
    await pauseClockSoon(page);
    const doomed = [lib.days[2].paths[0], lib.days[2].paths[1]];
    await page.evaluate(async (paths) => {
      const main = await import(document.querySelector('script[type=module]').src);
      main.library.updateViewerSettings({ confirmDelete: false });
      await main.mainExports.applyTimelineBulkTrashDelete(paths);
    }, doomed);
    await expect(page.locator('#delete-undo-toast')).toHaveCount(1);
    expect(await trashedNames(lumora)).toEqual([]);

    await leave(page);
    await expect.poll(() => trashedNames(lumora)).toEqual(doomed.map((p) => path.basename(p)).sort());
  });
}

test('a hidden page keeps the undo window; the window close commits at once and answers when done', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const [undone, doomed] = [lib.days[1].paths[0], lib.days[1].paths[1]];
  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);

  // Minimised inside the window: nothing goes to the trash, and the delete can still be undone.
  await select(page, [undone]);
  await bulkDelete(page);
  await setVisibility('hidden');
  await page.clock.runFor(WINDOW_MS - 500);
  expect(shell.callsOf('delete_to_trash')).toEqual([]);
  await setVisibility('visible');
  expect(await shell.withMain(([main]) => main.library.undoLastPendingTrashDelete())).toBe(true);
  await expect.poll(() => listedPaths(shell)).toContain(undone);

  // The window's close asks the page first: the pending delete is committed before it answers.
  await select(page, [doomed]);
  await bulkDelete(page);
  await setVisibility('hidden');
  await page.evaluate(() => window.__lumoraBeforeClose());
  expect(shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([doomed]);
  await expect(page.locator('#delete-undo-toast')).toHaveCount(0);
  await expect.poll(() => trashedNames(lumora)).toEqual([path.basename(doomed)]);
  // Committed means final: neither the toast's batch nor Ctrl+Z can take it back.
  expect(await shell.withMain(([main]) => main.library.undoLastPendingTrashDelete())).toBe(false);
  // Nothing left to commit: the clock passing sends nothing more.
  await page.clock.runFor(WINDOW_MS * 2);
  expect(shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([doomed]);
});

test('commitAllPendingTrashDeletes sends every pending batch at once and resolves after all answered', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  await shell.withMain(([main]) => main.library.updateViewerSettings({ confirmDelete: false }));
  const firstBatch = [lib.days[0].paths[0], lib.days[0].paths[1]];
  const refused = lib.days[1].paths[0];
  await select(page, firstBatch);
  await bulkDelete(page);
  await select(page, [refused]);
  await bulkDelete(page);
  shell.answer('delete_to_trash', (args) => (args.path === refused ? { err: 'Read-only file system' } : undefined));

  // Whatever the answers do to the page has happened by the time the call resolves: the
  // refused file is back in the list before the test reads it.
  const after = await shell.withMain(async ([main, refused]) => {
    await main.library.commitAllPendingTrashDeletes();
    return {
      refusedListed: main.mainExports.allImages.some((e) => e.path === refused),
      toast: document.getElementById('delete-undo-toast') !== null,
    };
  }, refused);
  expect(after).toEqual({ refusedListed: true, toast: false });
  expect(shell.callsOf('delete_to_trash').map((c) => c.args.path)).toEqual([...firstBatch, refused]);
  expect(await trashedNames(lumora)).toEqual(firstBatch.map((p) => path.basename(p)).sort());
  await expect(page.getByText('Could not delete', { exact: true })).toHaveCount(1);
  // The timers of the committed batches are gone.
  await page.clock.runFor(WINDOW_MS * 2);
  expect(shell.callsOf('delete_to_trash')).toHaveLength(3);
});

test('the trash command itself: a blank path and a missing file answer errors and change nothing', async ({ page, shell, lumora }) => {
  const lib = await openTimeline(page, shell, lumora);
  const missing = path.join(lib.root, 'not-there.jpg');
  const cases = [
    { path: '   ', expected: 'path is empty' },
    { path: '', expected: 'path is empty' },
    { path: missing, expected: /\S/ },
  ];
  for (const c of cases) {
    const answer = await shell.withMain(
      ([main, p]) => main.invoke('delete_to_trash', { path: p }).then(() => ({ ok: true }), (err) => ({ err: String(err) })),
      c.path,
    );
    expect(answer.err, c.path).toMatch(c.expected);
  }
  const native = await shell.withMain(([main]) => main.invoke('get_all_images'));
  expect(native).toHaveLength(TOTAL);
  expect(await trashedNames(lumora)).toEqual([]);
});

test('F outside the viewer does nothing, and in a text field it is a letter', async ({ page, shell, lumora }) => {
  await openTimeline(page, shell, lumora);
  await page.evaluate(() => {
    window.__keys = [];
    // The first listener of all sees every key; a listener in the bubble phase sees what got through.
    window.addEventListener('keydown', (e) => window.__keys.push({ e, key: e.key, through: false }), true);
    document.body.addEventListener('keydown', (e) => {
      const seen = window.__keys.find((k) => k.e === e);
      if (seen) seen.through = true;
    });
  });
  const outcome = () =>
    page.evaluate(() => window.__keys.splice(0).map(({ e, key, through }) => ({ key, prevented: e.defaultPrevented, through })));

  // [keys pressed, what the page does with each]
  const cases = [
    ['f', { key: 'f', prevented: true, through: false }],
    ['Shift+F', { key: 'F', prevented: true, through: false }],
    ['Control+f', { key: 'f', prevented: false, through: true }],
    ['Alt+f', { key: 'f', prevented: false, through: true }],
    ['g', { key: 'g', prevented: false, through: true }],
  ];
  for (const [press, expected] of cases) {
    await page.keyboard.press(press);
    const seen = (await outcome()).filter((k) => k.key !== 'Shift' && k.key !== 'Control' && k.key !== 'Alt');
    expect(seen, press).toEqual([expected]);
  }
  // Another layout: the key under F still counts by its code.
  const byCode = await page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'а', code: 'KeyF', bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  expect(byCode).toBe(true);
  await outcome();

  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'typing-test';
    document.body.appendChild(input);
  });
  const input = page.locator('#typing-test');
  await input.focus();
  await page.keyboard.type('fF');
  await expect(input).toHaveValue('fF');
  expect(await shell.withMain(([main]) => main.library.isKeyboardShortcutTargetIgnored())).toBe(true);
  await input.blur();
  expect(await shell.withMain(([main]) => main.library.isKeyboardShortcutTargetIgnored())).toBe(false);
});
