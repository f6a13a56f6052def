// The thumbnail client's urgent warm-up queue in Chromium against the real program: which
// request_thumbnails_urgent calls reach the program for a sequence of calls, with the page's
// timers driven by the fake clock.
import { expect } from './support/fixtures.mjs';
import { BARRIER, openOnStoppedClock, test } from './support/quiet_shell.mjs';

/** Waits until the queue has sent and heard back every batch, and the program has seen them. */
async function settle(shell) {
  await shell.withMain(async ([main, barrier]) => {
    await main.thumbs.urgentQueueSettled();
    await main.invoke(barrier);
  }, BARRIER);
}

/**
 * Runs page steps in one go: ['now' | 'debounced', paths, size], ['forget', paths, size],
 * ['mark', path, size], ['reset'].
 */
async function runPageSteps(shell, steps) {
  await shell.withMain(([main, list]) => {
    const q = main.thumbs;
    for (const [op, a, b] of list) {
      if (op === 'now') q.requestUrgentNow(a, b);
      else if (op === 'debounced') q.requestUrgentDebounced(a, b);
      else if (op === 'forget') q.forgetUrgentSent(a, b);
      else if (op === 'mark') q.markUrgentSent(a, b);
      else if (op === 'reset') q.resetUrgentQueue();
      else throw new Error(`unknown step ${op}`);
    }
  }, steps);
}

const A = '/lib/a.jpg';
const B = '/lib/b.jpg';
const C = '/lib/c.jpg';

/**
 * Each case: steps, then the calls the program must have seen, in order. Node steps:
 * ['run', ms] lets the page's clock run; ['sent', n] checks that n calls have been made so far.
 */
const BATCHING = [
  {
    // On Linux " a.jpg " and "a.jpg" are two files: a listed path is sent as it is.
    name: 'now: paths as given, empty and blank ones and duplicates dropped, first kept',
    steps: [['now', [` ${A} `, A, '', '   ', B, A], 180]],
    calls: [{ paths: [` ${A} `, A, B], size: 180 }],
  },
  {
    name: 'now twice with the same path and size before the first is answered sends it once',
    steps: [['now', [A], 180], ['now', [A, B], 180]],
    calls: [{ paths: [A], size: 180 }, { paths: [B], size: 180 }],
  },
  {
    name: 'sizes are rounded and clamped; another size is another key',
    steps: [['now', [A], 20], ['now', [A], 180.4], ['now', [A], 9000], ['now', [A], 180]],
    calls: [{ paths: [A], size: 64 }, { paths: [A], size: 180 }, { paths: [A], size: 4096 }],
  },
  {
    name: 'letter case tells two files apart',
    steps: [['now', ['/lib/Photo.JPG', '/lib/photo.jpg'], 180]],
    calls: [{ paths: ['/lib/Photo.JPG', '/lib/photo.jpg'], size: 180 }],
  },
  {
    name: 'debounced: nothing before 32 + 48 ms of quiet, then one batch',
    steps: [['debounced', [A, B], 180], ['run', 31], ['sent', 0], ['run', 1], ['run', 47], ['sent', 0], ['run', 1]],
    calls: [{ paths: [A, B], size: 180 }],
  },
  {
    name: 'a newer debounced call replaces the one waiting; its paths are dropped',
    steps: [['debounced', [A], 180], ['run', 20], ['debounced', [B], 180], ['run', 31], ['sent', 0], ['run', 100]],
    calls: [{ paths: [B], size: 180 }],
  },
  {
    name: 'the same signature again (in another order) is ignored and does not restart the timers',
    // Taken up again, the repeat would restart the 48 ms flush at 72 ms and delay the batch to 120 ms.
    steps: [['debounced', [A, B], 180], ['run', 40], ['debounced', [B, A], 180], ['run', 40], ['sent', 1], ['run', 200]],
    calls: [{ paths: [A, B], size: 180 }],
  },
  {
    name: 'a debounced batch of 180 waiting is replaced by one of 240, not merged',
    steps: [['debounced', [A], 180], ['run', 32], ['debounced', [B], 240], ['run', 32], ['run', 48], ['run', 200]],
    calls: [{ paths: [B], size: 240 }],
  },
  {
    name: 'now with another size discards the waiting batch; with the same size it takes it along',
    steps: [
      ['debounced', [A], 180], ['run', 32], ['now', [B], 240], ['run', 200],
      ['debounced', [C], 180], ['run', 32], ['now', [A], 180], ['run', 200],
    ],
    calls: [{ paths: [B], size: 240 }, { paths: [C, A], size: 180 }],
  },
  {
    name: 'paths already sent or marked are left out of later batches',
    steps: [['now', [A], 180], ['sent', 1], ['mark', C, 180], ['debounced', [A, B, C], 180], ['run', 80]],
    calls: [{ paths: [A], size: 180 }, { paths: [B], size: 180 }],
  },
  {
    name: 'a forgotten path is sent again, and forgetting lets the same debounced signature through',
    steps: [
      ['debounced', [A, B], 180], ['run', 80], ['sent', 1],
      ['now', [A], 180], ['sent', 1],
      ['forget', [A, B], 180], ['debounced', [A, B], 180], ['run', 80],
    ],
    calls: [{ paths: [A, B], size: 180 }, { paths: [A, B], size: 180 }],
  },
  {
    name: 'a reset drops what waits and lets every path be sent again',
    steps: [['now', [A], 180], ['sent', 1], ['debounced', [B], 180], ['run', 40], ['reset'], ['run', 200], ['sent', 1], ['now', [A], 180]],
    calls: [{ paths: [A], size: 180 }, { paths: [A], size: 180 }],
  },
  {
    name: 'a failing call still marks its paths as sent',
    fail: true,
    steps: [['now', [A, B], 180], ['sent', 1], ['now', [A], 180], ['debounced', [B], 180], ['run', 200]],
    calls: [{ paths: [A, B], size: 180 }],
  },
];

test.describe('urgent warm-up batches', () => {
  test('each call sequence gives exactly its request_thumbnails_urgent calls', async ({ shell, page }) => {
    await openOnStoppedClock(shell);
    let fail = false;
    shell.answer('request_thumbnails_urgent', () => (fail ? { err: 'urgent queue unavailable' } : undefined));
    for (const c of BATCHING) {
      await test.step(c.name, async () => {
        await runPageSteps(shell, [['reset']]);
        await settle(shell);
        fail = Boolean(c.fail);
        const mark = shell.calls.length;
        const seen = () => shell.calls.slice(mark).filter((x) => x.cmd === 'request_thumbnails_urgent').map((x) => x.args);
        let pageSteps = [];
        const flushPageSteps = async () => {
          if (pageSteps.length) await runPageSteps(shell, pageSteps);
          pageSteps = [];
        };
        for (const step of c.steps) {
          if (step[0] === 'run') {
            await flushPageSteps();
            await page.clock.runFor(step[1]);
          } else if (step[0] === 'sent') {
            await flushPageSteps();
            await settle(shell);
            expect(seen(), `calls before step ${c.steps.indexOf(step)}`).toHaveLength(step[1]);
          } else {
            pageSteps.push(step);
          }
        }
        await flushPageSteps();
        await settle(shell);
        expect(seen()).toEqual(c.calls);
      });
    }
  });

  test('isUrgentSent follows marking, forgetting and resetting, per size', async ({ shell }) => {
    await openOnStoppedClock(shell);
    const states = await shell.withMain(([main, [a, b]]) => {
      const q = main.thumbs;
      const row = () => [q.isUrgentSent(a, 180), q.isUrgentSent(a, 240), q.isUrgentSent(b, 180)];
      const out = [row()];
      q.markUrgentSent(a, 180);
      q.markUrgentSent(b, 180.2);
      out.push(row());
      q.forgetUrgentSent([b], 180);
      out.push(row());
      q.resetUrgentQueue();
      out.push(row());
      return out;
    }, [A, B]);
    expect(states).toEqual([
      [false, false, false],
      [true, false, true],
      [true, false, false],
      [false, false, false],
    ]);
  });
});
