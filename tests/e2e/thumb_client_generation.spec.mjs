// The thumbnail client's steering of the native side in Chromium against the real program:
// the generation mode by screen, and when the background backfill is paused and resumed,
// with the page's timers driven by the fake clock.
import { expect } from './support/fixtures.mjs';
import { BARRIER, openOnStoppedClock, test } from './support/quiet_shell.mjs';

const CONTROL = new Set([
  'set_thumbnail_generation_mode',
  'pause_all_thumbnail_work',
  'resume_thumbnail_work',
  'pause_backfill',
  'resume_backfill',
  'resume_timeline_backfill',
]);

/**
 * Runs steps and checks the control commands the program saw:
 * ['call', name, ...args] calls main.thumbs[name] ("PRED_TRUE"/"PRED_FALSE" become predicates),
 * ['screen', tab, type] sets the page's state, ['storage', key, value] sets a storage switch,
 * ['run', ms] lets the clock run, ['expect', [[cmd, args?], ...]] the calls since the last check.
 */
async function play(shell, steps) {
  let mark = shell.calls.length;
  for (const [i, step] of steps.entries()) {
    const [op, ...rest] = step;
    if (op === 'run') {
      await shell.page.clock.runFor(rest[0]);
    } else if (op === 'expect') {
      await shell.withMain(([main, barrier]) => main.invoke(barrier), BARRIER);
      const seen = shell.calls
        .slice(mark)
        .filter((c) => CONTROL.has(c.cmd))
        .map((c) => (c.args && Object.keys(c.args).length ? [c.cmd, c.args] : [c.cmd]));
      expect(seen, `calls checked at step ${i}`).toEqual(rest[0]);
      mark = shell.calls.length;
    } else {
      await shell.withMain(async ([main, s]) => {
        const [kind, ...a] = s;
        if (kind === 'screen') {
          main.appState.tab = a[0];
          main.appState.screen = a[1] === 'viewer' ? { type: 'viewer', images: ['/lib/a.jpg'], index: 0, path: '/lib/a.jpg' } : { type: a[1] };
        } else if (kind === 'storage') {
          if (a[1] === null) localStorage.removeItem(a[0]);
          else localStorage.setItem(a[0], a[1]);
        } else {
          const [name, ...args] = a;
          const real = args.map((x) => (x === 'PRED_TRUE' ? () => true : x === 'PRED_FALSE' ? () => false : x));
          await main.thumbs[name](...real);
        }
      }, [op, ...rest]);
    }
  }
}

const mode = (m) => ['set_thumbnail_generation_mode', { mode: m }];
const resumeTimeline = (size, caller) => ['resume_timeline_backfill', { size, caller }];

test.describe('generation mode by screen', () => {
  test('each screen gets its mode; an unchanged mode is not sent again until it is forgotten', async ({ shell }) => {
    await openOnStoppedClock(shell);
    // [tab, screen type, its mode, sent (false: the mode sent last already)]
    const ROWS = [
      ['timeline', 'nav', 'idle', true],
      ['favorites', 'nav', 'idle', false],
      ['albums', 'nav', 'interactive', true],
      ['map', 'nav', 'interactive', false],
      ['timeline', 'viewer', 'interactive', false],
      ['settings', 'nav', 'idle', true],
      ['convert', 'nav', 'idle', false],
      ['favorites', 'editor', 'interactive', true],
      ['timeline', 'slideshow', 'interactive', false],
      ['timeline', 'nav', 'idle', true],
    ];
    await play(shell, [['call', 'forgetSentMode'], ['expect', []]]);
    for (const [tab, type, want, sent] of ROWS) {
      await test.step(`${tab} / ${type}`, async () => {
        const screen = type === 'viewer' ? { type, images: ['/lib/a.jpg'], index: 0 } : { type };
        expect(await shell.withMain(([main, [t, s]]) => main.thumbs.modeForScreen(t, s), [tab, screen])).toBe(want);
        await play(shell, [['call', 'applyModeForScreen', tab, screen], ['expect', sent ? [mode(want)] : []]]);
      });
    }
    await play(shell, [
      ['call', 'applyModeForScreen', 'timeline', { type: 'nav' }],
      ['expect', []],
      ['call', 'forgetSentMode'],
      ['call', 'applyModeForScreen', 'timeline', { type: 'nav' }],
      ['expect', [mode('idle')]],
      // Pausing everything forgets the mode, so the screen drawn next sends its own.
      ['call', 'pauseAllThumbWork'],
      ['expect', [['pause_all_thumbnail_work']]],
      ['screen', 'timeline', 'nav'],
      ['call', 'enterScreenThumbWork', 'timeline', { type: 'nav' }],
      ['expect', [['resume_thumbnail_work'], mode('idle')]],
      ['call', 'enterScreenThumbWork', 'timeline', { type: 'nav' }],
      ['expect', [['resume_thumbnail_work']]],
    ]);
  });

  test('a failing mode command is not retried: the client carries on as if it had been set', async ({ shell }) => {
    await openOnStoppedClock(shell);
    shell.answer('set_thumbnail_generation_mode', () => ({ err: 'unavailable' }));
    await play(shell, [
      ['call', 'forgetSentMode'],
      ['call', 'setGenerationMode', 'interactive'],
      ['call', 'setGenerationMode', 'interactive'],
      ['expect', [mode('interactive')]],
    ]);
    expect(shell.consoleErrors).toEqual([]);
  });
});

/** Backfill scheduling scenarios, each on a fresh page on the timeline grid. */
const BACKFILL = [
  {
    name: 'after a scroll the backfill resumes 64 ms later with the caller',
    steps: [
      ['call', 'scheduleBackfillAfterScroll', 240],
      ['run', 63],
      ['expect', []],
      ['run', 1],
      ['expect', [resumeTimeline(240, 'scheduleDebouncedBackgroundThumbnails')]],
    ],
  },
  {
    name: 'a scroll pause cancels the resume waiting and holds back kicks until the next schedule',
    steps: [
      ['call', 'scheduleBackfillAfterScroll', 180],
      ['run', 30],
      ['call', 'pauseBackfillForScroll'],
      ['run', 200],
      ['call', 'kickTimelineBackfillNow'],
      ['expect', [['pause_backfill']]],
      ['call', 'scheduleBackfillAfterScroll', 180],
      ['run', 64],
      ['call', 'kickTimelineBackfillNow', 'test-kick'],
      ['expect', [resumeTimeline(180, 'scheduleDebouncedBackgroundThumbnails'), resumeTimeline(180, 'test-kick')]],
    ],
  },
  {
    name: 'a later schedule replaces the earlier one; the predicate is asked when the timer fires',
    steps: [
      ['call', 'scheduleDebouncedBackgroundThumbnails', 100, 'PRED_TRUE', 120],
      ['run', 90],
      ['call', 'scheduleDebouncedBackgroundThumbnails', 100, 'PRED_TRUE', 240],
      ['run', 99],
      ['expect', []],
      ['run', 1],
      ['call', 'scheduleDebouncedBackgroundThumbnails', 10, 'PRED_FALSE', 240],
      ['run', 50],
      ['expect', [resumeTimeline(240, 'scheduleDebouncedBackgroundThumbnails')]],
    ],
  },
  {
    name: 'suppression keeps resumes back until its deadline; a shorter one does not shorten it',
    steps: [
      ['call', 'scheduleBackfillAfterScroll', 180],
      ['call', 'suppressBackfillResume', 1000],
      ['call', 'suppressBackfillResume', 10],
      ['run', 100],
      ['call', 'scheduleBackfillAfterScroll', 180],
      ['call', 'kickTimelineBackfillNow'],
      ['call', 'scheduleInitialBackgroundThumbnailsAfterScan', 'PRED_TRUE', 180],
      ['run', 800],
      ['expect', []],
      ['run', 100],
      ['call', 'scheduleBackfillAfterScroll', 180],
      ['run', 64],
      ['expect', [resumeTimeline(180, 'scheduleDebouncedBackgroundThumbnails')]],
    ],
    check: [['isBackfillResumeSuppressed', false]],
  },
  {
    name: 'kicks act only on the timeline grid, with the last scheduled size',
    steps: [
      ['call', 'scheduleBackfillAfterScroll', 120],
      ['screen', 'albums', 'nav'],
      ['run', 64],
      ['call', 'kickTimelineBackfillNow'],
      ['screen', 'timeline', 'viewer'],
      ['call', 'kickTimelineBackfillNow'],
      ['expect', []],
      ['screen', 'timeline', 'nav'],
      ['call', 'kickTimelineBackfillNow'],
      ['expect', [resumeTimeline(120, 'kickTimelineBackfillNow')]],
    ],
  },
  {
    name: 'the first run after a scan comes 15,000 ms after the last scan, while its predicate holds',
    steps: [
      ['call', 'scheduleInitialBackgroundThumbnailsAfterScan', 'PRED_TRUE', 180],
      ['run', 10_000],
      ['call', 'scheduleInitialBackgroundThumbnailsAfterScan', 'PRED_TRUE', 240],
      ['run', 14_999],
      ['expect', []],
      ['run', 1],
      ['expect', [resumeTimeline(240, 'scheduleInitialBackgroundThumbnailsAfterScan')]],
      ['call', 'scheduleInitialBackgroundThumbnailsAfterScan', 'PRED_FALSE', 180],
      ['run', 20_000],
      ['expect', []],
    ],
  },
  {
    name: 'fast delete: the throttle pauses the backfill once; its end on the grid restores idle and kicks',
    steps: [
      ['call', 'setGenerationMode', 'interactive'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['expect', [mode('interactive'), ['pause_backfill']]],
      ['call', 'endFastDeleteThumbnailThrottle', 'timeline', { type: 'nav' }],
      ['expect', [
        ['resume_backfill'], ['resume_thumbnail_work'], mode('idle'),
        resumeTimeline(180, 'endFastDeleteThumbnailThrottle-immediate'),
      ]],
    ],
  },
  {
    name: 'fast delete ended in the viewer: the kick waits for the grid to be entered',
    steps: [
      ['screen', 'timeline', 'viewer'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'endFastDeleteThumbnailThrottle', 'timeline', { type: 'viewer' }],
      ['run', 100],
      ['expect', [['pause_backfill'], ['resume_backfill'], ['resume_thumbnail_work'], mode('idle')]],
      ['screen', 'timeline', 'nav'],
      ['call', 'enterScreenThumbWork', 'timeline', { type: 'nav' }],
      ['call', 'enterScreenThumbWork', 'timeline', { type: 'nav' }],
      ['expect', [
        ['resume_thumbnail_work'], resumeTimeline(180, 'kickTimelineBackfillNow'), ['resume_thumbnail_work'],
      ]],
    ],
  },
  {
    name: 'fast delete with the switches: no pause at the begin, an immediate kick at the end',
    steps: [
      ['storage', 'lumora_fast_delete_no_thumb_pause', '1'],
      ['storage', 'lumora_thumb_backfill_immediate', '1'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'endFastDeleteThumbnailThrottle', 'timeline', { type: 'viewer' }],
      ['expect', [
        ['resume_backfill'], ['resume_thumbnail_work'], mode('idle'),
        resumeTimeline(180, 'endFastDeleteThumbnailThrottle-immediate'),
      ]],
    ],
  },
  {
    name: 'fast delete off the timeline: the grid gets the mode of before the throttle, other screens their own',
    steps: [
      ['screen', 'settings', 'nav'],
      ['call', 'forgetSentMode'],
      ['call', 'setGenerationMode', 'interactive'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'endFastDeleteThumbnailThrottle', 'settings', { type: 'nav' }],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'endFastDeleteThumbnailThrottle', 'favorites', { type: 'viewer' }],
      ['run', 100],
      ['expect', [
        mode('interactive'), ['pause_backfill'], ['resume_backfill'], ['resume_thumbnail_work'], mode('interactive'),
        ['pause_backfill'], ['resume_backfill'], ['resume_thumbnail_work'], mode('interactive'),
      ]],
    ],
  },
];

test.describe('backfill scheduling', () => {
  for (const c of BACKFILL) {
    test(c.name, async ({ shell }) => {
      await openOnStoppedClock(shell);
      await play(shell, [['screen', 'timeline', 'nav'], ['call', 'forgetSentMode'], ['expect', []], ...c.steps]);
      for (const [fn, want] of c.check ?? []) {
        expect(await shell.withMain(([main, name]) => main.thumbs[name](), fn)).toBe(want);
      }
    });
  }

  test('the pipeline debug switch logs the fast-delete begin and end with the native statistics', async ({ shell }) => {
    await openOnStoppedClock(shell);
    await play(shell, [
      ['storage', 'lumora_thumb_pipeline_debug', '1'],
      ['call', 'beginFastDeleteThumbnailThrottle'],
      ['call', 'endFastDeleteThumbnailThrottle', 'timeline', { type: 'nav' }],
    ]);
    await expect.poll(() => shell.consoleLines.filter((l) => l.text.startsWith('[thumb-pipeline]')).length).toBe(2);
    expect(shell.callsOf('get_thumbnail_pipeline_stats')).toHaveLength(2);
  });
});
