// The long list answers travel packed (each text's folder once) and reach the page's callers as
// exactly the value the plain form gives, whatever the names (one that is no valid UTF-8 is
// listed with its replacement character either way); packed forms the bridge cannot read.
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';

/** In the page: each call through the bridge, and the same call made plainly on a socket of its own. */
async function bothRoads(page, calls) {
  return page.evaluate(async (calls) => {
    const main = await import(document.querySelector('script[type=module]').src);
    const ws = new WebSocket(`ws://${location.host}/ipc`);
    await new Promise((resolve) => ws.addEventListener('open', resolve, { once: true }));
    const plain = (id, cmd, args, packed) =>
      new Promise((resolve) => {
        const onMessage = (e) => {
          const msg = JSON.parse(e.data);
          if (msg.id !== id) return;
          ws.removeEventListener('message', onMessage);
          resolve(msg);
        };
        ws.addEventListener('message', onMessage);
        ws.send(JSON.stringify({ id, cmd, args, ...(packed ? { packed: true } : {}) }));
      });
    const out = [];
    for (const [i, [cmd, args]] of calls.entries()) {
      const bridged = await main.invoke(cmd, args);
      const answer = await plain(2 * i + 1, cmd, args, false);
      const asPacked = await plain(2 * i + 2, cmd, args, true);
      out.push({ cmd, bridged, plain: answer.ok, plainKeys: Object.keys(answer), packedKeys: Object.keys(asPacked) });
    }
    ws.close();
    return out;
  }, calls);
}

test('long lists travel packed and read as the plain answer, whatever the names', async ({ app, lumora, page }) => {
  const folder = path.join(lumora.home, 'Pictures', 'odd "names"');
  await mkdir(folder, { recursive: true });
  const names = ['it\'s.jpg', '"quoted".jpg', 'line\nbreak.jpg', '-dash.jpg', 'back\\slash.jpg', '写真.JPG',
    `${'n'.repeat(251)}.jpg`, 'trailing .png', '0.jpg'];
  for (const name of names) await writeFile(path.join(folder, name), 'not really a picture');
  await app.open();
  await app.expectReady();
  const calls = [
    ['get_all_images', {}],
    ['get_date_groups', { query: { thumbSize: 180 } }],
    ['get_images_in_folder', { folder }],
    ['get_images_directly_in_folder', { folder }],
  ];

  for (const step of ['utf-8 names', 'a name that is no valid UTF-8']) {
    await test.step(step, async () => {
      if (step !== 'utf-8 names') await writeFile(Buffer.from(path.join(folder, 'caf\xe9.jpg'), 'latin1'), 'x');
      expect((await app.callNative('scan_all_images')).ok).toBe(names.length + (step === 'utf-8 names' ? 0 : 1));
      const got = await bothRoads(page, calls);
      for (const { cmd, bridged, plain, plainKeys, packedKeys } of got) {
        expect(plainKeys, cmd).toEqual(['id', 'ok']);
        expect(packedKeys, cmd).toEqual(['id', 'packed']);
        expect(bridged, cmd).toEqual(plain);
        expect(Array.isArray(plain) && plain.length > 0, cmd).toBe(true);
      }
      const lists = got.find((g) => g.cmd === 'get_all_images').plain;
      expect(lists.map((e) => e.name).sort()).toEqual(
        // A stray byte travels as U+DC80 + the byte, in the packed form as in the plain one.
        [...names, ...(step === 'utf-8 names' ? [] : ['caf\udce9.jpg'])].sort(),
      );
    });
  }
});

test('packed forms: every code reads; a form that does not read fails the call with its reason', async ({ shell }) => {
  const forms = {
    good: {
      keys: ['path', 'name', 'n', 'paths'], codes: 'pnvl', count: 2, prefixes: ['/p/', '/q/'],
      values: [0, 'a.jpg', 0, 1, 2, 0, 'x', 1, 'y', 1, 'b.jpg', 'other', null, 0],
    },
    none: { keys: [], codes: '', count: 0, prefixes: [], values: [] },
    leftOver: { keys: ['a'], codes: 'v', count: 1, prefixes: [], values: [1, 2] },
    unknownCode: { keys: ['a'], codes: 'z', count: 1, prefixes: [], values: [1] },
    noPrefix: { keys: ['a'], codes: 'p', count: 1, prefixes: [], values: [3, 'x'] },
    textIndex: { keys: ['a'], codes: 'p', count: 1, prefixes: ['/p/'], values: ['0', 'x'] },
    hugeCount: { keys: [], codes: '', count: 1e15, prefixes: [], values: [] },
    notAForm: 'text',
  };
  for (const [name, form] of Object.entries(forms)) shell.answer(`packed_${name}`, () => ({ packed: form }));
  await shell.open();
  const got = await shell.withMain(async ([main, names]) => {
    const out = {};
    for (const name of names) {
      try {
        out[name] = { ok: await main.invoke(`packed_${name}`, {}) };
      } catch (err) {
        out[name] = { err };
      }
    }
    return out;
  }, Object.keys(forms));
  expect(got.good).toEqual({
    ok: [
      { path: '/p/a.jpg', name: 'a.jpg', n: 1, paths: ['/p/x', '/q/y'] },
      { path: '/q/b.jpg', name: 'other', n: null, paths: [] },
    ],
  });
  expect(got.none).toEqual({ ok: [] });
  expect(got.leftOver).toEqual({ err: 'unreadable answer: 1 values left over' });
  expect(got.unknownCode).toEqual({ err: 'unreadable answer: unknown code z' });
  expect(got.noPrefix).toEqual({ err: 'unreadable answer: no text at 0' });
  expect(got.textIndex).toEqual({ err: 'unreadable answer: no text at 0' });
  expect(got.hugeCount).toEqual({ err: 'unreadable answer: 1000000000000000 records in 0 values' });
  expect(got.notAForm).toEqual({ err: 'unreadable answer: not a packed list' });
});
