// Test fixtures: a program of the test's own and its page opened in the browser.
import { test as base, expect } from '@playwright/test';
import { startLumora } from './lumora.mjs';
import { AppPage } from './app_page.mjs';
import { ShellPage } from './shell_page.mjs';

export const test = base.extend({
  // What the program is started with; a file sets it with test.use({ lumoraOptions: {...} }).
  lumoraOptions: [{}, { option: true }],
  // One program per test: the session key, subscriptions and files never leak between tests.
  lumora: async ({ lumoraOptions }, use, testInfo) => {
    const lumora = await startLumora(lumoraOptions);
    try {
      await use(lumora);
    } finally {
      // A failed test carries the program's own account: whether it was still running, and
      // what it wrote to standard error.
      if (testInfo.status !== testInfo.expectedStatus) {
        const { code, signal } = lumora.exitState();
        const ended = code === null && signal === null ? 'still running' : `ended: code ${code}, signal ${signal}`;
        await testInfo.attach('lumora-stderr', { body: `${ended}\n${lumora.stderr()}`, contentType: 'text/plain' });
      }
      await lumora.stop();
    }
  },
  app: async ({ page, lumora }, use) => {
    await use(new AppPage(page, lumora));
  },
  // The page with its socket routed through the test (see ShellPage).
  shell: async ({ page, lumora }, use) => {
    await use(new ShellPage(page, lumora));
  },
});

export { expect };

/**
 * Stops the page's installed fake clock a second past the page's own time. The page's clock
 * is not the test's: on a loaded machine it can run ahead of the test's `Date.now()`, and
 * pausing it at a time it has passed fails.
 */
export async function pauseClockSoon(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

/**
 * Makes the page's next loads look as Lumora's own window shows them (the mark the window sets
 * before any script runs), for the window's branches of desktop actions.
 */
export async function markAsNativeWindow(page) {
  await page.addInitScript(() => {
    Object.defineProperty(globalThis, '__LUMORA_NATIVE_WINDOW__', { value: true, writable: false });
  });
}

/** The Windows user agent, for the branches the page takes under it. */
export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
