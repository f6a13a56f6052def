// Test fixtures: a program of the test's own and its page opened in the browser.
import { test as base, expect } from '@playwright/test';
import { startLumora } from './lumora.mjs';
import { AppPage } from './app_page.mjs';

export const test = base.extend({
  // One program per test: the session key, subscriptions and files never leak between tests.
  lumora: async ({}, use) => {
    const lumora = await startLumora();
    try {
      await use(lumora);
    } finally {
      await lumora.stop();
    }
  },
  app: async ({ page, lumora }, use) => {
    await use(new AppPage(page, lumora));
  },
});

export { expect };
