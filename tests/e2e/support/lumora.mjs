// Starts the real program in browser mode with a private home and hands back its address.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

const ADDRESS_LINE = /^Lumora: (http:\/\/127\.0\.0\.1:(\d+)\/\?key=(\S+))\s*$/;
const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 5_000;

/**
 * @typedef {object} RunningLumora
 * @property {string} url     the printed address, session key included
 * @property {string} origin  "http://127.0.0.1:PORT"
 * @property {string} home    the private HOME of this run
 * @property {number} pid     the program's process id
 * @property {{root: string, dirs: Record<string, string>}} folders  the private folders, for a later start on them
 * @property {(options?: {keepFolders?: boolean}) => Promise<void>} stop  ends the program and removes its
 *   folders (kept with `keepFolders`, for a later start through the `folders` option)
 * @property {() => string} stderr  what the program wrote to standard error so far
 * @property {() => { code: number | null, signal: string | null }} exitState  how it ended, if it did
 */

/** Fresh per-user folders, so a run never reads or writes the developer's own. */
export async function makeHome() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'lumora-e2e-'));
  const dirs = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    TMPDIR: path.join(root, 'tmp'),
  };
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true, mode: 0o700 });
  return { root, dirs };
}

/**
 * Starts `lumora --headless --port 0` and waits for the line with its address. With `folders`
 * (an earlier start's, stopped with `keepFolders`) it runs on those folders again, as a user's
 * next start finds them.
 * @param {{ args?: string[], env?: Record<string, string>, folders?: {root: string, dirs: Record<string, string>} }} [options]
 * @returns {Promise<RunningLumora>}
 */
export async function startLumora(options = {}) {
  const bin = path.resolve(process.env.LUMORA_BIN || new URL('../../../build/lumora', import.meta.url).pathname);
  const { root, dirs } = options.folders ?? (await makeHome());
  const env = { ...process.env, ...dirs, ...options.env };
  // Browser mode must not depend on the developer's display.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, ['--headless', '--port', '0', ...(options.args ?? [])], {
    cwd: dirs.HOME,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });

  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const cleanUp = () => rm(root, { recursive: true, force: true });

  const stop = async ({ keepFolders = false } = {}) => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await exited;
      clearTimeout(timer);
    }
    if (!keepFolders) await cleanUp();
  };

  try {
    const match = await new Promise((resolve, reject) => {
      let buffered = '';
      const timer = setTimeout(
        () => reject(new Error(`${bin} printed no address within ${START_TIMEOUT_MS} ms\n${stderr}`)),
        START_TIMEOUT_MS,
      );
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(new Error(`cannot start ${bin}: ${err.message}`));
      });
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`${bin} ended before printing its address (code ${code}, signal ${signal})\n${stderr}`));
      });
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        buffered += chunk;
        let newline;
        while ((newline = buffered.indexOf('\n')) >= 0) {
          const line = buffered.slice(0, newline);
          buffered = buffered.slice(newline + 1);
          const found = ADDRESS_LINE.exec(line);
          if (found) {
            clearTimeout(timer);
            resolve(found);
          }
        }
      });
    });
    // Keep draining stdout so the program never blocks on a full pipe.
    child.stdout.resume();
    return {
      url: match[1],
      origin: `http://127.0.0.1:${match[2]}`,
      home: dirs.HOME,
      folders: { root, dirs },
      pid: child.pid,
      stop,
      stderr: () => stderr,
      exitState: () => ({ code: child.exitCode, signal: child.signalCode }),
    };
  } catch (err) {
    await stop();
    throw err;
  }
}
