// Open-with in browser mode against the real program: the viewer's entry lists the applications
// of the file's type in the page, and the one picked is started with the file as one argument.
// The applications are desktop entries of the test's own data folder whose program writes down
// the arguments it got, so nothing real is launched.
import { chmod, mkdir, mkdtemp, readFile, readdir, rename, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { LIBRARY_ENV } from './support/library.mjs';
import { ViewerPage, makePhotos } from './viewer_page.mjs';

const data = await mkdtemp(path.join(os.tmpdir(), 'lumora-open-with-'));
const records = path.join(data, 'records');

/** Two recording applications for JPEG files; each run leaves "{name}.{pid}" in `records`. */
async function installRecorders() {
  await mkdir(path.join(data, 'applications'), { recursive: true });
  await mkdir(records, { recursive: true });
  const recorder = path.join(data, 'recorder.sh');
  // Each argument followed by a NUL, so blanks and quotes inside one stay visible.
  await writeFile(
    recorder,
    `#!/bin/sh\nname=$1; shift\nout="${records}/$name.$$"\nprintf '%s\\0' "$@" > "$out.part" && mv "$out.part" "$out"\n`,
  );
  await chmod(recorder, 0o755);
  for (const name of ['Alpha', 'Beta']) {
    await writeFile(
      path.join(data, 'applications', `rec-${name.toLowerCase()}.desktop`),
      `[Desktop Entry]\nType=Application\nName=Recorder ${name}\nExec=${recorder} ${name} %f\nMimeType=image/jpeg;\n`,
    );
  }
  // GIO finds a folder's applications for a type through the folder's cache of types.
  await writeFile(
    path.join(data, 'applications', 'mimeinfo.cache'),
    '[MIME Cache]\nimage/jpeg=rec-alpha.desktop;rec-beta.desktop;\n',
  );
}
await installRecorders();

// The recorders' folder is made once per worker and removed after its tests: the tests of this
// file run in one worker, in order, so none of them finds the folder already removed.
test.describe.configure({ mode: 'default' });
test.afterAll(() => rm(data, { recursive: true, force: true }));

// The system's types, and no applications but the recorders.
const systemData = path.join(data, 'system');
await mkdir(systemData, { recursive: true });
for (const part of ['mime', 'glib-2.0']) await symlink(path.join('/usr/share', part), path.join(systemData, part));
test.use({ lumoraOptions: { env: { ...LIBRARY_ENV, XDG_DATA_DIRS: `${data}:${systemData}` } } });

/** The argument lists the recorders got, by application name. */
async function recorded() {
  const out = [];
  for (const name of (await readdir(records)).filter((n) => !n.endsWith('.part')).sort()) {
    const args = (await readFile(path.join(records, name), 'utf8')).split('\0').slice(0, -1);
    out.push({ app: name.split('.')[0], args });
  }
  return out;
}

/** How many picks the program turned away. */
const ignored = (lumora) => lumora.stderr().split('[open-with] ignored a choice that was not offered').length - 1;

test.beforeEach(async () => {
  for (const name of await readdir(records)) await rm(path.join(records, name));
});

test('the type\'s applications are listed; the one picked gets the file as one argument, Cancel starts none', async ({ page, shell, lumora }) => {
  const [photo] = await makePhotos(lumora.home, 1);
  // A name a shell or a quoting rule would break.
  const awkward = path.join(path.dirname(photo), `it's "a" & b.jpg`);
  await rename(photo, awkward);
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open([awkward]);
  const chooser = page.locator('.file-dialog.file-dialog-apps-box');

  await test.step('Cancel', async () => {
    await page.locator('#btnMenu').click();
    await page.locator('#si-open').click();
    await expect(chooser.locator('.file-dialog-app')).toHaveCount(2);
    // The type's default comes first; without one set, GIO's own order.
    expect((await chooser.locator('.file-dialog-app').allInnerTexts()).sort()).toEqual(['Recorder Alpha', 'Recorder Beta']);
    await expect(chooser.locator('.file-dialog-title')).toHaveText(`Open it's "a" & b.jpg with`);
    await chooser.locator('.file-dialog-cancel').click();
    await expect(page.locator('.file-dialog-overlay')).toHaveCount(0);
  });

  await test.step('a pick', async () => {
    await page.locator('#btnMenu').click();
    await page.locator('#si-open').click();
    await chooser.locator('.file-dialog-app', { hasText: 'Recorder Beta' }).click();
    await expect(page.locator('.file-dialog-overlay')).toHaveCount(0);
    await expect.poll(recorded, { timeout: 15_000 }).toEqual([{ app: 'Beta', args: [awkward] }]);
  });
  expect(shell.callsOf('open_with_default').map((c) => c.args)).toEqual([{ path: awkward }, { path: awkward }]);
  // The offer was used up: the same pick sent again starts nothing.
  await shell.withMain(([main, p]) => main.emit('open_with_chosen', { path: p, id: 'rec-beta.desktop' }), awkward);
  await expect.poll(() => ignored(lumora)).toBe(1);
  expect(await recorded()).toEqual([{ app: 'Beta', args: [awkward] }]);
});

test('a pick that was not offered for the file starts nothing; a type without applications is said', async ({ page, shell, lumora }) => {
  const [photo] = await makePhotos(lumora.home, 1);
  const notes = path.join(path.dirname(photo), 'notes.txt');
  await writeFile(notes, 'plain words\n');
  const viewer = new ViewerPage(page, shell);
  await viewer.start();
  await viewer.open([photo]);
  await page.locator('#btnMenu').click();
  await page.locator('#si-open').click();
  const chooser = page.locator('.file-dialog.file-dialog-apps-box');
  await expect(chooser.locator('.file-dialog-app')).toHaveCount(2);
  // Another file, and an application the offer did not hold: both are ignored.
  await shell.withMain(([main, p]) => main.emit('open_with_chosen', { path: p, id: 'rec-alpha.desktop' }), notes);
  await shell.withMain(([main, p]) => main.emit('open_with_chosen', { path: p, id: 'other.desktop' }), photo);
  await expect.poll(() => ignored(lumora)).toBe(2);
  expect(await recorded()).toEqual([]);
  await chooser.locator('.file-dialog-cancel').click();

  await viewer.open([notes]);
  await page.locator('#btnMenu').click();
  await page.locator('#si-open').click();
  await expect(viewer.toasts.filter({ hasText: 'text/plain' })).toHaveCount(1);
  await expect(page.locator('.file-dialog-overlay')).toHaveCount(0);
});
