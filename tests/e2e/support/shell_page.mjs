// The page shell as a test meets it: the real program's page, with its IPC socket routed
// through the test so that native events can be pushed to the page through the bridge's
// own receiving path, and so that the calls the page makes can be seen (and, where a test
// needs a native answer the program cannot give yet, answered by the test).
import { expect } from '@playwright/test';

/** The id at the head of an answer the program sends: `{"id":12,...`. */
const ANSWER_ID = /^\{"id":(\d+),/;

/**
 * @typedef {{ id: number, cmd: string, args: unknown, answered?: boolean }} SentCall
 */

/**
 * The answers to one command, held in the test (see ShellPage.holdAnswers). Each held call
 * remembers its socket, so its answer goes back the way the call came.
 */
class HeldAnswers {
  /** @param {boolean} program  true: the program answers and the answer waits; false: the test answers */
  constructor(program) {
    this.program = program;
    this.holding = true;
    /** Held calls by id, oldest first. @type {Map<number, {call: SentCall, ws: any, server: any, message: string}>} */
    this.held = new Map();
    /** The program's answers that arrived for held calls, in arrival order. @type {{id: number, message: string}[]} */
    this.answered = [];
  }

  /** Calls whose answer has not reached the page, oldest first. */
  get pending() {
    return [...this.held.values()].map((h) => h.call);
  }

  /** The `path` argument of each pending call. */
  get pendingPaths() {
    return this.pending.map((c) => /** @type {any} */ (c.args).path);
  }

  /** Answers waiting to go to the page: the program's that arrived, or the calls the test has to answer. */
  get waiting() {
    return this.program ? this.answered.length : this.held.size;
  }

  /** Answers one held call with `{ok}` or `{err}`, in place of the program. */
  release(call, reply) {
    const entry = this.held.get(call.id);
    if (!entry) throw new Error(`call ${call.id} (${call.cmd}) is not held`);
    this.held.delete(call.id);
    entry.ws.send(JSON.stringify({ id: call.id, ...reply }));
  }

  /** Later calls are no longer held; the ones held stay held. */
  stop() {
    this.holding = false;
  }

  /**
   * For a hold of the program's answers: later calls are no longer held, and the answers
   * held go to the page now, in the order they arrived; calls still on their way get theirs
   * as they come.
   */
  passThrough() {
    this.stop();
    for (const { id, message } of this.answered.splice(0)) this.held.get(id)?.ws.send(message);
    if (this.program) this.held.clear();
  }
}

export class ShellPage {
  /**
   * @param {import('@playwright/test').Page} page
   * @param {import('./lumora.mjs').RunningLumora} lumora
   */
  constructor(page, lumora) {
    this.page = page;
    this.lumora = lumora;
    /** Every command the page invoked, in order. @type {SentCall[]} */
    this.calls = [];
    /** The calls still waiting for the answer the program or the test sends on. @type {Map<number, SentCall>} */
    this.unanswered = new Map();
    /** Every event the page emitted, in order. @type {{ emit: string, payload: unknown }[]} */
    this.emits = [];
    /** Calls and emits in the order the page sent them: "call:NAME" or "emit:NAME". */
    this.sequence = [];
    /** Errors the page wrote to its console. */
    this.consoleErrors = [];
    /** Everything the page wrote to its console: { type, text }. */
    this.consoleLines = [];
    /** @type {Map<string, (args: any, call: SentCall) => ({ ok: unknown } | { err: unknown } | undefined)>} */
    this.answers = new Map();
    /** @type {Map<string, HeldAnswers>} */
    this.holds = new Map();
    /** @type {import('@playwright/test').WebSocketRoute[]} */
    this.sockets = [];
    page.on('console', (msg) => {
      this.consoleLines.push({ type: msg.type(), text: msg.text() });
      if (msg.type() === 'error') this.consoleErrors.push(msg.text());
    });
  }

  /**
   * Answers every call of `cmd` in the test instead of the program. The function gets the
   * call's arguments and returns { ok } or { err }, or undefined to let the program answer.
   */
  answer(cmd, fn) {
    this.answers.set(cmd, fn);
  }

  /**
   * Holds the answers to `cmd` from now on, so a test can act while calls are on their way.
   * By default a held call never reaches the program: it waits until the test answers it with
   * `release(call, reply)`. With `{ program: true }` the program answers as usual, and its
   * answer waits in the test until `passThrough()`. Either way `stop()` lets later calls go as
   * they would without the hold. Takes the place of an `answer` for the same command.
   * @param {string} cmd
   * @param {{ program?: boolean }} [options]
   */
  holdAnswers(cmd, { program = false } = {}) {
    const hold = new HeldAnswers(program);
    this.answers.delete(cmd);
    this.holds.set(cmd, hold);
    return hold;
  }

  /** The hold whose call `message` (a program's answer) answers, if that call is held. */
  heldAnswerOf(message) {
    if (typeof message !== 'string' || this.holds.size === 0) return null;
    let id = null;
    try {
      id = JSON.parse(message).id;
    } catch {
      return null;
    }
    for (const hold of this.holds.values()) if (hold.program && hold.held.has(id)) return { hold, id };
    return null;
  }

  /**
   * Keeps the program's own library work out of the test: its scan, watcher and date
   * hydration would send list events (and redraw the tab) at moments the test does not choose.
   */
  quietLibrary() {
    this.answer('scan_all_images', () => ({ ok: 0 }));
    this.answer('start_file_watcher', () => ({ ok: null }));
    this.answer('hydrate_timeline_sort_timestamps', () => ({ ok: null }));
  }

  /** Routes the socket and opens the printed address; waits until the first screen is drawn. */
  async open({ waitFor = 'ready' } = {}) {
    await this.page.routeWebSocket(/\/ipc$/, (ws) => {
      const server = ws.connectToServer();
      this.sockets.push(ws);
      ws.onMessage((message) => {
        if (typeof message === 'string') {
          let msg = null;
          try {
            msg = JSON.parse(message);
          } catch {
            /* not ours to judge: pass it on */
          }
          if (msg && typeof msg.cmd === 'string' && typeof msg.id === 'number') {
            const call = { id: msg.id, cmd: msg.cmd, args: msg.args };
            this.calls.push(call);
            this.unanswered.set(call.id, call);
            this.sequence.push(`call:${msg.cmd}`);
            const hold = this.holds.get(msg.cmd);
            if (hold?.holding) {
              hold.held.set(call.id, { call, ws, server, message });
              if (!hold.program) return;
              server.send(message);
              return;
            }
            const fn = this.answers.get(msg.cmd);
            const reply = fn ? fn(msg.args, call) : undefined;
            if (reply) {
              this.noteAnswered(msg.id);
              ws.send(JSON.stringify({ id: msg.id, ...reply }));
              return;
            }
          } else if (msg && typeof msg.emit === 'string') {
            this.emits.push({ emit: msg.emit, payload: msg.payload });
            this.sequence.push(`emit:${msg.emit}`);
          }
        }
        server.send(message);
      });
      server.onMessage((message) => {
        const held = this.heldAnswerOf(message);
        if (held) {
          held.hold.answered.push({ id: held.id, message });
          return;
        }
        if (typeof message === 'string' && this.unanswered.size > 0) {
          const reply = ANSWER_ID.exec(message);
          if (reply) this.noteAnswered(Number(reply[1]));
        }
        ws.send(message);
      });
    });
    await this.page.goto(this.lumora.url);
    if (waitFor) await expect(this.page.locator('html')).toHaveAttribute('data-app', waitFor);
  }

  /**
   * Marks a call answered as its answer goes on to the page. Answers a hold keeps back are not
   * marked: the test that holds them knows when it lets them go.
   * @param {number} id
   */
  noteAnswered(id) {
    const call = this.unanswered.get(id);
    if (!call) return;
    call.answered = true;
    this.unanswered.delete(id);
  }

  /** Pushes a native event to the page, as the program's socket would. */
  async deliver(event, payload) {
    const ws = this.sockets.at(-1);
    if (!ws) throw new Error('the page has no socket yet');
    ws.send(JSON.stringify(payload === undefined ? { event } : { event, payload }));
  }

  /** The calls of one command so far. */
  callsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** A handle on the page's main module (its ES exports). */
  async mainModule() {
    return this.page.evaluateHandle(() => import(document.querySelector('script[type=module]').src));
  }

  /**
   * Runs `fn([main, arg])` in the page, `main` being the page's main module. The function is
   * handed over as Playwright hands over any page function, so the page's content security
   * policy (no eval) holds for it as for the page's own code.
   */
  async withMain(fn, arg) {
    const main = await this.mainModule();
    try {
      return await this.page.evaluate(fn, [main, arg]);
    } finally {
      await main.dispose();
    }
  }
}
