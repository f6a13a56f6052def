// The foundation in a real browser: the entry ticket, the page, and the bridge's calls and events.
import { writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test, expect } from './support/fixtures.mjs';
import { AppPage } from './support/app_page.mjs';

const CONNECTION_LOST = 'connection to Lumora lost';

test.describe('opening Lumora', () => {
  test("the printed address shows Lumora's page, whose bridge reaches the native side", async ({ app, lumora, page }) => {
    const response = await app.open();
    expect(response?.status()).toBe(200);
    await app.expectReady();
    await expect(page.locator('#app #bottomNav .navItem')).toHaveCount(6);

    expect(await app.callNative('plugin:app|version')).toEqual({ ok: '1.4.0' });
    const cpus = await app.callNative('get_cpu_info');
    expect(cpus.ok).toBeGreaterThanOrEqual(1);
    expect(cpus.ok).toBeLessThanOrEqual(os.cpus().length);

    // The key leaves the address bar and stays out of reach of the page's scripts.
    expect(page.url()).toBe(`${lumora.origin}/`);
    expect(await page.evaluate(() => document.cookie)).toBe('');
  });

  test('the entry ticket is traded for a strict cookie and a redirect home', async ({ lumora, playwright }) => {
    const request = await playwright.request.newContext();
    try {
      const response = await request.get(lumora.url, { maxRedirects: 0 });
      expect(response.status()).toBe(303);
      expect(response.headers()['location']).toBe('/');
      const cookie = response.headers()['set-cookie'] ?? '';
      expect(cookie).toMatch(/;\s*HttpOnly/i);
      expect(cookie).toMatch(/;\s*SameSite=Strict/i);
      // The cookie alone now opens the page.
      const home = await request.get(`${lumora.origin}/`);
      expect(home.status()).toBe(200);
    } finally {
      await request.dispose();
    }
  });

  test('a browser without the ticket is refused everywhere', async ({ lumora, browser }) => {
    const stranger = await browser.newContext();
    try {
      const refused = [
        '/',
        `/?key=${'0'.repeat(64)}`,
        `/asset?path=${encodeURIComponent(path.join(lumora.home, 'anything.txt'))}`,
        '/ipc',
      ];
      for (const target of refused) {
        await test.step(target, async () => {
          // The context's own request client: same cookie jar as its pages, still empty.
          const response = await stranger.request.get(lumora.origin + target);
          expect(response.status()).toBe(403);
        });
      }
      // A page of the same origin (drawn by the test, since the server serves nothing
      // to a stranger) cannot open the bridge's socket either.
      const page = await stranger.newPage();
      await page.route(`${lumora.origin}/lx-blank`, (route) =>
        route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>blank</title>' }),
      );
      await page.goto(`${lumora.origin}/lx-blank`);
      const opened = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const ws = new WebSocket(`ws://${location.host}/ipc`);
            ws.onopen = () => {
              ws.close();
              resolve(true);
            };
            ws.onclose = () => resolve(false);
          }),
      );
      expect(opened).toBe(false);
    } finally {
      await stranger.close();
    }
  });
});

test.describe('commands through the bridge', () => {
  test.beforeEach(async ({ app }) => {
    await app.open();
    await app.expectReady();
  });

  test('an unknown command is refused with the native text, exactly as sent', async ({ app }) => {
    const cases = [
      { cmd: 'no_such_command', err: 'Command no_such_command not found' },
      // Names match byte for byte: no case folding, no trimming.
      { cmd: 'Get_cpu_info', err: 'Command Get_cpu_info not found' },
      { cmd: 'get_cpu_info ', err: 'Command get_cpu_info  not found' },
      { cmd: '写真', err: 'Command 写真 not found' },
    ];
    for (const c of cases) {
      await test.step(JSON.stringify(c.cmd), async () => {
        expect(await app.callNative(c.cmd, {})).toEqual({ err: c.err });
      });
    }
  });

  test('many calls in flight each get their own answer', async ({ app }) => {
    const cpus = (await app.callNative('get_cpu_info')).ok;
    const calls = [];
    const expected = [];
    for (let i = 0; i < 30; i++) {
      if (i % 3 === 0) {
        calls.push(['plugin:app|version', {}]);
        expected.push({ ok: '1.4.0' });
      } else if (i % 3 === 1) {
        calls.push(['get_cpu_info', undefined]);
        expected.push({ ok: cpus });
      } else {
        calls.push([`no_such_command_${i}`, { i }]);
        expected.push({ err: `Command no_such_command_${i} not found` });
      }
    }
    expect(await app.callManyAtOnce(calls)).toEqual(expected);
  });

  test('a raw byte body travels as one binary frame and is answered like any call', async ({ app }) => {
    const cpus = (await app.callNative('get_cpu_info')).ok;
    const buffer = [0, 1, 2, 3, 4, 5, 6, 7, 255];
    // A view into the middle of its buffer: only the viewed bytes may leave.
    expect(await app.callNativeWithBytes('get_cpu_info', buffer, 2, 5)).toEqual({ ok: cpus });
    expect(await app.callNativeWithBytes('no_such_command', buffer)).toEqual({
      err: 'Command no_such_command not found',
    });
    expect(await app.callNativeWithBytes('get_cpu_info', [], 0, 0)).toEqual({ ok: cpus });

    const frames = app.sentBinaryFrames().map((frame) => {
      const headerLength = frame.readUInt32BE(0);
      return {
        header: JSON.parse(frame.subarray(4, 4 + headerLength).toString('utf8')),
        body: [...frame.subarray(4 + headerLength)],
      };
    });
    expect(frames.map((f) => [f.header.cmd, f.body])).toEqual([
      ['get_cpu_info', [2, 3, 4, 5, 6]],
      ['no_such_command', buffer],
      ['get_cpu_info', []],
    ]);
    for (const f of frames) expect(Object.keys(f.header).sort()).toEqual(['cmd', 'id']);
  });

  test('a local file opens through its file URL', async ({ app, lumora }) => {
    const file = path.join(lumora.home, '写真 #1 100%&.txt');
    await writeFile(file, 'hello from disk');
    const url = await app.fileUrlOf(file);
    expect(url).toBe(`${lumora.origin}/asset?path=${encodeURIComponent(file)}`);
    expect(await app.fetchText(url)).toEqual({ status: 200, text: 'hello from disk' });
    // Screens add a refresh stamp after a thumbnail was rebuilt.
    expect(await app.fetchText(`${url}&t=1700000000000`)).toEqual({ status: 200, text: 'hello from disk' });
  });
});

test.describe('events through the bridge', () => {
  test.beforeEach(async ({ app }) => {
    await app.open();
    await app.expectReady();
  });

  test("a page hears its own announcements, payloads intact and in order", async ({ app }) => {
    const echo = await app.listenTo('lx-test-echo');
    const sent = [
      { text: '写真 ✓ <b>&amp;</b>', n: 3.5, list: [1, null, true], nested: { deep: ['x'] } },
      'plain text',
      0,
      false,
      [],
      null,
      undefined, // an event without payload
    ];
    for (const payload of sent) await app.announce('lx-test-echo', payload);
    await echo.waitForCount(sent.length);

    expect(await echo.payloads()).toEqual(sent.map((p) => (p === undefined ? null : p)));
    const [subscribe] = app.subscriptionsSentFor('lx-test-echo');
    const eventId = app.answerTo(subscribe.id)?.ok;
    expect(typeof eventId).toBe('number');
    for (const event of await echo.events()) {
      expect(event.event).toBe('lx-test-echo');
      expect(event.id).toBe(eventId);
    }
  });

  test('listeners of one event share one subscription, which ends with the last of them', async ({ app }) => {
    const [first, second] = await app.listenersAtOnce('lx-test-shared', 2);
    const third = await app.listenTo('lx-test-shared');
    expect(app.subscriptionsSentFor('lx-test-shared')).toHaveLength(1);

    await app.announce('lx-test-shared', 1);
    for (const listener of [first, second, third]) await listener.waitForCount(1);

    await first.stop();
    await second.stop();
    expect(app.unsubscriptionsSentFor('lx-test-shared')).toHaveLength(0);
    await app.announce('lx-test-shared', 2);
    await third.waitForCount(2);
    expect(await first.payloads()).toEqual([1]);
    expect(await second.payloads()).toEqual([1]);

    await third.stop();
    const [subscribe] = app.subscriptionsSentFor('lx-test-shared');
    const eventId = app.answerTo(subscribe.id)?.ok;
    const unsubscribes = app.unsubscriptionsSentFor('lx-test-shared');
    expect(unsubscribes.map((m) => m.args)).toEqual([{ event: 'lx-test-shared', eventId }]);

    // The socket preserves order, so once the fence is heard an earlier event would have arrived.
    const fence = await app.listenTo('lx-test-fence');
    await app.announce('lx-test-shared', 3);
    await app.announce('lx-test-fence', 'end');
    await fence.waitForCount(1);
    const pushed = app.receivedMessages().filter(({ msg }) => msg.event === 'lx-test-shared');
    expect(pushed.map(({ msg }) => msg.payload)).toEqual([1, 2]);
    expect(await third.payloads()).toEqual([1, 2]);
  });

  test('a one-time listener hears the first event only and then unsubscribes', async ({ app }) => {
    const fence = await app.listenTo('lx-test-fence');
    const first = await app.listenTo('lx-test-once', { once: true });
    await app.announce('lx-test-once', 'first');
    await app.announce('lx-test-once', 'second');
    await app.announce('lx-test-fence', 'end');
    await fence.waitForCount(1);
    expect(await first.payloads()).toEqual(['first']);
    await expect.poll(() => app.unsubscriptionsSentFor('lx-test-once').length).toBe(1);
  });

  test('a listener that throws does not keep the others from hearing', async ({ app }) => {
    const broken = await app.listenTo('lx-test-throw', { throwing: true });
    const healthy = await app.listenTo('lx-test-throw');
    await app.announce('lx-test-throw', 'a');
    await app.announce('lx-test-throw', 'b');
    await healthy.waitForCount(2);
    expect(await healthy.payloads()).toEqual(['a', 'b']);
    expect(await broken.payloads()).toEqual(['a', 'b']);
    await expect
      .poll(() => app.consoleErrors.filter((text) => text.includes('listener of "lx-test-throw" failed')).length)
      .toBe(2);
  });
});

test.describe('a dropped connection', () => {
  test('calls on their way fail at once, and the page reconnects and listens again', async ({ page, lumora }) => {
    // The test stands between page and program, so it can hold a call back and cut the line.
    const lines = [];
    let heldArrived;
    const held = new Promise((resolve) => {
      heldArrived = resolve;
    });
    await page.routeWebSocket(/\/ipc$/, (ws) => {
      const server = ws.connectToServer();
      lines.push({ ws, server });
      ws.onMessage((message) => {
        if (typeof message === 'string' && JSON.parse(message).cmd === 'lx_held_call') {
          heldArrived();
          return;
        }
        server.send(message);
      });
    });

    const app = new AppPage(page, lumora);
    await app.open();
    await app.expectReady();
    const echo = await app.listenTo('lx-test-echo');
    const call = await app.startCall('lx_held_call', {});
    await held;

    await lines[0].server.close();
    await lines[0].ws.close();
    expect(await app.settled(call)).toEqual({ err: CONNECTION_LOST });

    await expect.poll(() => lines.length).toBe(2);
    expect(await app.callNative('plugin:app|version')).toEqual({ ok: '1.4.0' });
    await app.announce('lx-test-echo', 'after the drop');
    await echo.waitForCount(1);
    expect(await echo.payloads()).toEqual(['after the drop']);
    expect(app.subscriptionsSentFor('lx-test-echo')).toHaveLength(2);
  });
});
