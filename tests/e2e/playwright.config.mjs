// Browser tests of the front end in Debian's Chromium against a real `lumora --headless`.
import os from 'node:os';
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: '.',
  testMatch: '**/*.spec.mjs',
  // Each test starts its own program, so tests share nothing and can run side by side;
  // Chromium itself spreads over several cores, so more workers than a quarter of
  // them only slows every test down (measured: 8 workers on 8 cores take twice as long as 2).
  workers: Math.max(1, Math.floor(os.availableParallelism() / 4)),
  fullyParallel: true,
  reporter: 'list',
  forbidOnly: !!process.env.CI,
  // Limits for a loaded 2-core machine: every wait ends on its condition, so a passing test
  // takes no longer for them, and a slow machine does not turn a sound test into a failure.
  timeout: 60_000,
  // A test that fails once and then passes is reported as flaky in the summary, not as passed:
  // on a loaded machine a sound test can still miss a wait, and one such miss must not hide
  // the result of the other four hundred. A fault that fails every time still fails.
  retries: 1,
  expect: { timeout: 15_000 },
  outputDir: '../../test-results',
  use: {
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
    trace: 'retain-on-failure',
  },
});
