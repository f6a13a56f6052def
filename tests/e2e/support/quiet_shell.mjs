// The page shell with the program's own library work kept out of the test (its scan, watcher
// and date hydration answered by the test), a barrier command, and the page's timers on a
// stopped fake clock when a test wants them there.
import { test as base, pauseClockSoon } from './fixtures.mjs';
import { ShellPage } from './shell_page.mjs';

/**
 * A command the test answers itself, in the order the page sent it: once its answer is back,
 * every call the page made before it has been seen.
 */
export const BARRIER = 'test_barrier';

export const test = base.extend({
  shell: async ({ page, lumora }, use) => {
    const shell = new ShellPage(page, lumora);
    shell.quietLibrary();
    shell.answer(BARRIER, () => ({ ok: null }));
    await use(shell);
  },
});

/** Opens the page with its timers stopped: they run only when the test lets time pass. */
export async function openOnStoppedClock(shell) {
  await shell.page.clock.install();
  await shell.open();
  await pauseClockSoon(shell.page);
}
