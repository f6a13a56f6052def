// The import check of the front end (scripts/check-web-imports.mjs) on small source trees
// made here: it passes a tree that imports one way and names every fault of one that does not.
// No browser and no program: the check runs as `make test` runs it, as a node process.
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test, expect } from '@playwright/test';

const run = promisify(execFile);
const projectRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHECKER = path.join(projectRoot, 'scripts', 'check-web-imports.mjs');

// A tree in the shape of web/ that keeps every rule: each layer imports only the ones below.
const CLEAN = {
  'shell/index.js': `export const invoke = () => {};`,
  'common/index.js': `import { invoke } from '../shell/index.js'; export const log = () => invoke();`,
  'app/state.js': `export const appState = {};`,
  'app/navigation.js': `import { appState } from './state.js'; export const navigate = () => appState;`,
  'thumbs/index.js': `import { appState } from '../app/state.js'; export const load = () => import('./rebuild.js'); export { appState };`,
  'thumbs/rebuild.js': `import { log } from '../common/index.js'; export const rebuild = () => log();`,
  'library/index.js': `import { navigate } from '../app/navigation.js'; import { load } from '../thumbs/index.js'; export const open = () => [navigate, load];`,
  'page/page.js': `import { open } from '../library/index.js'; export const page = open;`,
  'main.js': `import { page } from './page/page.js'; page();`,
};

/** Runs the check on a tree: `changes` are written over the clean one (null removes a file). */
async function check(changes) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'lumora-imports-'));
  try {
    const files = { ...CLEAN, ...changes };
    for (const [rel, text] of Object.entries(files)) {
      if (text === null) continue;
      await mkdir(path.dirname(path.join(dir, rel)), { recursive: true });
      await writeFile(path.join(dir, rel), text);
    }
    try {
      const { stdout } = await run(process.execPath, [CHECKER, '--src', dir]);
      return { code: 0, out: stdout };
    } catch (err) {
      return { code: err.code, out: `${err.stdout}${err.stderr}` };
    }
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

test('a tree that imports one way passes', async () => {
  const { code, out } = await check({});
  expect(code).toBe(0);
  expect(out).toContain('9 modules, no cycle, no upward import');
});

test('a screen may import a screen ranked below it', async () => {
  const { code, out } = await check({
    'media/index.js': `export const play = () => 1;`,
    'library/index.js': `import { navigate } from '../app/navigation.js'; import { play } from '../media/index.js'; export const open = () => [navigate, play];`,
  });
  expect(code, out).toBe(0);
  expect(out).toContain('10 modules, no cycle, no upward import');
});

test.describe('each fault fails the check and is named', () => {
  // [what, files changed, texts the report holds]
  const CASES = [
    [
      'a screen importing the page',
      { 'library/index.js': `import { page } from '../page/page.js'; export const open = () => page;` },
      ['web/library/index.js (screens, layer 4) imports web/page/page.js (page, layer 5)', 'import cycle of 2 modules'],
    ],
    [
      'the thumbnail client importing a screen',
      { 'thumbs/rebuild.js': `import { open } from '../library/index.js'; export const rebuild = open;` },
      ['web/thumbs/rebuild.js (thumbs, layer 3) imports web/library/index.js (screens, layer 4)'],
    ],
    [
      'the bridge loading a helper on demand',
      { 'shell/index.js': `export const invoke = () => import('../common/index.js');` },
      ['web/shell/index.js (shell, layer 0) imports on demand web/common/index.js (i18n/common, layer 1)'],
    ],
    [
      'a cycle inside one layer',
      {
        'app/state.js': `import { navigate } from './navigation.js'; export const appState = { navigate };`,
      },
      ['import cycle of 2 modules: web/app/navigation.js -> web/app/state.js -> web/app/navigation.js'],
    ],
    [
      'a cycle through an on-demand import',
      { 'thumbs/rebuild.js': `import { load } from './index.js'; export const rebuild = load;` },
      ['import cycle of 2 modules: web/thumbs/index.js -> web/thumbs/rebuild.js -> web/thumbs/index.js'],
    ],
    [
      'a screen importing a screen ranked above it',
      {
        'actions/index.js': `export const slideshowBuilt = true;`,
        'library/index.js': `import { slideshowBuilt } from '../actions/index.js'; export const open = () => slideshowBuilt;`,
      },
      ['web/library/index.js (screen of rank 2) imports web/actions/index.js (screen of rank 3)'],
    ],
    [
      'a screen loading a screen of its own rank on demand',
      {
        'convert/index.js': `export const convert = 1;`,
        'settings/index.js': `export const open = () => import('../convert/index.js');`,
      },
      ['web/settings/index.js (screen of rank 0) imports on demand web/convert/index.js (screen of rank 0)'],
    ],
    [
      'a folder that is in no layer',
      { 'gallery/index.js': `export const gallery = 1;` },
      ['web/gallery/index.js: in no layer'],
    ],
  ];
  for (const [what, changes, texts] of CASES) {
    test(what, async () => {
      const { code, out } = await check(changes);
      expect(code, out).toBe(1);
      for (const text of texts) expect(out).toContain(text);
    });
  }
});
