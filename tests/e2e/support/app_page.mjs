// Lumora's page as the user meets it, and what the page's bridge does for a screen.
import { expect } from '@playwright/test';

/** One listener living in the page, recording every event it hears. */
export class PageListener {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('@playwright/test').JSHandle} handle  { heard: LumoraEvent[], unlisten }
   */
  constructor(page, handle) {
    this.page = page;
    this.handle = handle;
  }

  /** The payloads heard so far, in arrival order. */
  async payloads() {
    return this.page.evaluate((rec) => rec.heard.map((e) => e.payload), this.handle);
  }

  /** The whole events heard so far ({event, id, payload}). */
  async events() {
    return this.page.evaluate((rec) => rec.heard, this.handle);
  }

  /** Waits until at least `count` events were heard. */
  async waitForCount(count) {
    await this.page.waitForFunction(([rec, n]) => rec.heard.length >= n, [this.handle, count]);
  }

  /** Stops listening, as a screen does at teardown. */
  async stop() {
    await this.page.evaluate((rec) => rec.unlisten(), this.handle);
  }
}

export class AppPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./lumora.mjs').RunningLumora} lumora
   */
  constructor(page, lumora) {
    this.page = page;
    this.lumora = lumora;
    this.root = page.locator('#app');
    /** Every frame on the page's sockets, in order: { dir: 'sent' | 'received', data }. */
    this.frames = [];
    /** Errors the page wrote to its console. */
    this.consoleErrors = [];
    page.on('websocket', (ws) => {
      ws.on('framesent', (f) => this.frames.push({ dir: 'sent', data: f.payload }));
      ws.on('framereceived', (f) => this.frames.push({ dir: 'received', data: f.payload }));
    });
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.consoleErrors.push(msg.text());
    });
  }

  /** Opens the address Lumora printed, session key included, as the user pastes it. */
  async open() {
    const response = await this.page.goto(this.lumora.url);
    await expect(this.page.locator('html')).toHaveAttribute('data-app', /^(ready|emergency)$/);
    return response;
  }

  /** Waits until the page has drawn its first screen. */
  async expectReady() {
    await expect(this.page.locator('html')).toHaveAttribute('data-app', 'ready');
  }

  /**
   * Calls a native command through the page's bridge.
   * @returns {Promise<{ ok: unknown } | { err: unknown }>}
   */
  async callNative(cmd, args) {
    return this.page.evaluate(
      async ([cmd, args]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        try {
          return { ok: await bridge.invoke(cmd, args) };
        } catch (err) {
          return { err };
        }
      },
      [cmd, args],
    );
  }

  /** Starts many calls at once and gathers every answer, in call order. */
  async callManyAtOnce(calls) {
    return this.page.evaluate(
      async ([calls]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        return Promise.all(
          calls.map(([cmd, args]) => bridge.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }))),
        );
      },
      [calls],
    );
  }

  /**
   * Calls a command with a raw byte body: `bytes` are the numbers of the whole
   * buffer, and the bridge gets the view [offset, offset + length) of it.
   */
  async callNativeWithBytes(cmd, bytes, offset = 0, length = bytes.length - offset) {
    return this.page.evaluate(
      async ([cmd, bytes, offset, length]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        const view = new Uint8Array(new Uint8Array(bytes).buffer, offset, length);
        try {
          return { ok: await bridge.invoke(cmd, view) };
        } catch (err) {
          return { err };
        }
      },
      [cmd, bytes, offset, length],
    );
  }

  /**
   * Starts a call without waiting for it; the returned handle settles to
   * { ok } or { err } in the page (see `settled`).
   */
  async startCall(cmd, args) {
    return this.page.evaluateHandle(
      async ([cmd, args]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        const rec = { done: false, result: null };
        bridge.invoke(cmd, args).then(
          (ok) => Object.assign(rec, { done: true, result: { ok } }),
          (err) => Object.assign(rec, { done: true, result: { err } }),
        );
        return rec;
      },
      [cmd, args],
    );
  }

  /** Waits for a call started with `startCall` and returns its outcome. */
  async settled(call) {
    await this.page.waitForFunction((rec) => rec.done, call);
    return this.page.evaluate((rec) => rec.result, call);
  }

  /**
   * Listens to an event as a screen does.
   * @param {string} name
   * @param {{ once?: boolean, throwing?: boolean }} [how]  once: `once` in place of `listen`;
   *   throwing: the callback records the event and then throws
   */
  async listenTo(name, how = {}) {
    const handle = await this.page.evaluateHandle(
      async ([name, how]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        const rec = { heard: [], unlisten: null };
        const cb = (event) => {
          rec.heard.push(event);
          if (how.throwing) throw new Error(`listener of ${name} broke on purpose`);
        };
        rec.unlisten = await (how.once ? bridge.once : bridge.listen)(name, cb);
        return rec;
      },
      [name, how],
    );
    return new PageListener(this.page, handle);
  }

  /** Starts `count` listeners of one event at the same moment, before any subscription was answered. */
  async listenersAtOnce(name, count) {
    const handles = await this.page.evaluateHandle(
      async ([name, count]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        const recs = Array.from({ length: count }, () => ({ heard: [], unlisten: null }));
        await Promise.all(
          recs.map(async (rec) => {
            rec.unlisten = await bridge.listen(name, (event) => rec.heard.push(event));
          }),
        );
        return recs;
      },
      [name, count],
    );
    const listeners = [];
    for (let i = 0; i < count; i++) {
      listeners.push(new PageListener(this.page, await handles.evaluateHandle((recs, i) => recs[i], i)));
    }
    return listeners;
  }

  /** Sends an event from the page (an undefined payload is left out of the call). */
  async announce(name, payload) {
    await this.page.evaluate(
      async ([name, hasPayload, payload]) => {
        const bridge = await import(document.querySelector('script[type=module]').src);
        await (hasPayload ? bridge.emit(name, payload) : bridge.emit(name));
      },
      [name, payload !== undefined, payload ?? null],
    );
  }

  /** The page's URL for a local file. */
  async fileUrlOf(path) {
    return this.page.evaluate(
      async ([path]) => (await import(document.querySelector('script[type=module]').src)).convertFileSrc(path),
      [path],
    );
  }

  /** Loads a URL from inside the page (same origin, with the page's cookie). */
  async fetchText(url) {
    return this.page.evaluate(async (url) => {
      const response = await fetch(url);
      return { status: response.status, text: await response.text() };
    }, url);
  }

  /** The text frames the page sent, parsed. */
  sentMessages() {
    return this.frames
      .filter((f) => f.dir === 'sent' && typeof f.data === 'string')
      .map((f) => JSON.parse(f.data));
  }

  /** The text frames the page received, parsed, with their place among all frames. */
  receivedMessages() {
    return this.frames.flatMap((f, at) =>
      f.dir === 'received' && typeof f.data === 'string' ? [{ at, msg: JSON.parse(f.data) }] : [],
    );
  }

  /** The binary frames the page sent. */
  sentBinaryFrames() {
    return this.frames.filter((f) => f.dir === 'sent' && typeof f.data !== 'string').map((f) => f.data);
  }

  /** The subscription calls ("plugin:event|listen") the page sent for `name`. */
  subscriptionsSentFor(name) {
    return this.sentMessages().filter((m) => m.cmd === 'plugin:event|listen' && m.args?.event === name);
  }

  /** The unsubscription calls ("plugin:event|unlisten") the page sent for `name`. */
  unsubscriptionsSentFor(name) {
    return this.sentMessages().filter((m) => m.cmd === 'plugin:event|unlisten' && m.args?.event === name);
  }

  /** The answer the page received for the call with this id. */
  answerTo(id) {
    return this.receivedMessages().find(({ msg }) => msg.id === id)?.msg;
  }
}
