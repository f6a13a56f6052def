// The road of one "open this photo" start, read from `strace -f -ttt` of the program and from
// the film of the display: the program's own steps (exec, the display, the window module), the
// web view's processes and its page's requests to the program's server, the page's calls
// (readable in WebKit's own messages between its web and network processes, where they are not
// masked yet), the start-up file handed over, the photo's request, its bytes, the decode's pixel
// buffer, and the first frames that show the window and the photo.

/** The calls traced for a road. */
export const ROAD_CALLS = 'execve,clone,clone3,vfork,fork,openat,close,connect,read,recvfrom,recvmsg,write,writev,' +
  'sendto,sendmsg,sendfile,mmap';
/**
 * The calls of a light trace: the steps that need no reads, writes or messages (the exec, the
 * processes, the display, the page's requests, the photo opened, the decode's buffer), timed
 * with far fewer of the program's calls stopped.
 */
export const LIGHT_ROAD_CALLS = 'execve,clone,clone3,vfork,fork,openat,connect,sendto,mmap';
/** Bytes of each call's data that strace prints: a request's first line and a command's name fit. */
export const ROAD_STRING_SIZE = 600;

/**
 * The calls of a trace, unfinished calls joined with their resumption and timed at their
 * end: [{tid, pid, at (ms, epoch), call, text, ret}], with `names` (pid -> the program its last
 * exec ran) and `execAt` (the first exec's end).
 */
export function readTrace(text) {
  const open = new Map();
  const raw = [];
  for (const line of text.split('\n')) {
    const m = /^(\d+)\s+(\d+\.\d+) (.*)$/.exec(line);
    if (!m) continue;
    const tid = Number(m[1]);
    const at = Number(m[2]) * 1000;
    let body = m[3];
    if (body.startsWith('+++') || body.startsWith('---')) continue;
    if (body.endsWith('<unfinished ...>')) {
      open.set(tid, body.slice(0, -'<unfinished ...>'.length));
      continue;
    }
    const resumed = /^<\.\.\. (\w+) resumed>(.*)$/.exec(body);
    if (resumed) body = (open.get(tid) ?? `${resumed[1]}(`) + resumed[2];
    open.delete(tid);
    const call = /^(\w+)\(/.exec(body)?.[1];
    if (!call) continue;
    const ret = /\) = (-?\d+|0x[0-9a-f]+)(?: [A-Z]+.*)?$/.exec(body)?.[1] ?? null;
    raw.push({ tid, at, call, text: body, ret });
  }
  // A thread belongs to the process of the thread that made it; anything else made a process.
  const owner = new Map();
  for (const e of raw) {
    if (!['clone', 'clone3', 'vfork', 'fork'].includes(e.call) || !(Number(e.ret) > 0)) continue;
    owner.set(Number(e.ret), /CLONE_THREAD/.test(e.text) ? e.tid : null);
  }
  const pidOf = (tid) => {
    let t = tid;
    for (let i = 0; i < 64 && owner.get(t); i++) t = owner.get(t);
    return t;
  };
  const names = new Map();
  let execAt = null;
  const events = raw.map((e) => ({ ...e, pid: pidOf(e.tid) }));
  for (const e of events) {
    if (e.call !== 'execve' || e.ret !== '0') continue;
    execAt ??= e.at;
    names.set(e.pid, /execve\("([^"]*)"/.exec(e.text)[1].split('/').pop());
  }
  return { events, names, execAt };
}

/** A request line's target in the data of a call ("GET /x HTTP/1.1" gives "/x"). */
function requestTarget(e) {
  return /"GET (\S+) HTTP\/1\.1/.exec(e.text)?.[1] ?? null;
}

/** The file descriptor a call names first. */
const fdOf = (e) => Number(/^\w+\((\d+)/.exec(e.text)?.[1]);

/**
 * The moments of one start (ms from the exec) and the facts read beside them. `photo` is
 * {path, width, height, bytes}; `film` holds the epoch moments of the film's marks.
 */
export function startRoad(trace, photo, film) {
  const { events, names, execAt } = trace;
  const program = events.find((e) => e.call === 'execve' && e.ret === '0')?.pid;
  const named = (name) => [...names].filter(([, n]) => n === name).map(([pid]) => pid);
  const web = new Set(named('WebKitWebProcess'));
  const ms = (e) => (e ? e.at - execAt : null);
  const first = (test) => events.find(test) ?? null;
  const steps = [];
  const facts = [];
  const step = (name, e, note = '') => steps.push([name, ms(e), note]);
  const lumora = names.get(program) === 'lumora' || events.some((e) => /lumora-window\.so"/.test(e.text));

  step('exec', first((e) => e.call === 'execve' && e.ret === '0'));
  if (lumora) step('window module opened', first((e) => e.call === 'openat' && /lumora-window\.so"/.test(e.text)));
  step('display connected (GTK started)', first((e) => e.pid === program && e.call === 'connect' && /X11-unix/.test(e.text)));
  steps.push(['window shown (film: first frame off the empty display)', film.window ? film.window - execAt : null, '']);
  if (lumora) {
    step('network process started', first((e) => e.call === 'execve' && e.ret === '0' && /WebKitNetworkProcess"/.test(e.text)));
    step('web process started', first((e) => e.call === 'execve' && e.ret === '0' && /WebKitWebProcess"/.test(e.text)));
    step('web process connects to the display', first((e) => web.has(e.pid) && e.call === 'connect' && /X11-unix/.test(e.text)));
    const gets = events.filter((e) => e.pid !== program && e.call === 'sendto' && requestTarget(e));
    const ipc = gets.find((e) => requestTarget(e) === '/ipc');
    step('page asked for (GET /?key=...)', gets.find((e) => requestTarget(e).startsWith('/?key=')));
    const scripts = gets.filter((e) => /\.js$/.test(requestTarget(e)) && (!ipc || e.at < ipc.at));
    const cached = scripts.length ? '' : 'none: each from the web view\'s cache';
    step('main script requested', gets.find((e) => /^\/assets\/index-.*\.js$/.test(requestTarget(e))), cached);
    step(`last script of the first load requested (${scripts.length} scripts)`, scripts.at(-1), cached);
    step('page opens its socket (GET /ipc): its script runs', ipc);
    const calls = [];
    for (const e of events) {
      if (!web.has(e.pid) || e.call !== 'sendmsg') continue;
      for (const c of e.text.matchAll(/\{\\"id\\":\d+,\\"cmd\\":\\"([^\\]+)\\"(?:,\\"args\\":\{\\"event\\":\\"([^\\]+)\\")?/g)) {
        calls.push({ at: e.at, name: c[2] ? `${c[1]}(${c[2]})` : c[1] });
      }
      for (const c of e.text.matchAll(/\{\\"emit\\":\\"([^\\]+)\\"/g)) calls.push({ at: e.at, name: `emit ${c[1]}` });
    }
    step('first call to the program', calls[0] ?? null, calls[0]?.name ?? '');
    step('webview-ready emitted by the page', calls.find((c) => c.name === 'emit webview-ready'));
    step('open-files sent by the program', first((e) => e.pid === program && /^(sendmsg|write|writev)$/.test(e.call) &&
      /\{\\"event\\":\\"open-files\\"/.test(e.text)));
    const encoded = encodeURIComponent(photo.path);
    const request = gets.find((e) => requestTarget(e).includes(encoded));
    step('photo requested', request, request ? decodeURIComponent(requestTarget(request)) +
      (/\\r\\nRange: /.test(request.text) ? ' (with a Range header)' : '') : '');
    // The program's side of that request: the connection it read it on, then its answer there.
    const got = request && first((e) => e.pid === program && e.at >= request.at &&
      /^(recvmsg|recvfrom|read)$/.test(e.call) && e.text.includes(requestTarget(request)));
    let sent = 0;
    let sends = 0;
    let last = null;
    for (const e of got ? events : []) {
      if (e.at < got.at || e.pid !== program || fdOf(e) !== fdOf(got)) continue;
      if (!/^(sendmsg|write|writev|sendto|sendfile)$/.test(e.call) || !(Number(e.ret) > 0)) continue;
      sent += Number(e.ret);
      sends++;
      last = e;
      if (sent >= photo.bytes) break;
    }
    step('photo\'s last byte sent by the program', last, last ? `${sent.toLocaleString('en-US')} bytes in ${sends} writes` : '');
  }
  const opened = first((e) => e.call === 'openat' && e.text.includes(`"${photo.path}"`) && Number(e.ret) >= 0);
  step('photo file opened', opened, opened ? `by ${names.get(opened.pid) ?? opened.pid}` : '');
  if (!lumora) {
    let read = 0;
    let reads = 0;
    let last = null;
    for (const e of opened ? events : []) {
      if (e.at < opened.at || e.pid !== opened.pid || fdOf(e) !== Number(opened.ret)) continue;
      if (e.call === 'close') break;
      if (e.call === 'read' && Number(e.ret) > 0) {
        read += Number(e.ret);
        reads++;
        last = e;
      }
    }
    step('photo\'s last byte read', last, last ? `${read.toLocaleString('en-US')} bytes in ${reads} reads` : '');
  }
  const length = (e) => Number(/^mmap\(NULL, (\d+)/.exec(e.text)?.[1]);
  if (lumora) {
    // The page's image gets its bytes whole in one buffer of the file's size (rounded to pages).
    const whole = first((e) => web.has(e.pid) && e.call === 'mmap' && opened && e.at >= opened.at &&
      length(e) >= photo.bytes && length(e) < photo.bytes + 65_536);
    step('photo\'s bytes whole in the web process (a file-sized buffer mapped)', whole);
  }
  // The decoded picture needs one buffer of width x height pixels (3 or 4 bytes each).
  const pixels = photo.width * photo.height;
  const buffers = events.filter((e) => e.call === 'mmap' && opened && e.at >= opened.at && !/PROT_NONE/.test(e.text) &&
    length(e) >= pixels * 3 && length(e) <= pixels * 6);
  const mapped = (e) => `${names.get(e.pid) ?? e.pid} ${(length(e) / 1e6).toFixed(1)} MB`;
  step('picture-sized buffer mapped (the decode)', buffers[0] ?? null, buffers[0] ? mapped(buffers[0]) : '');
  facts.push(['picture-sized buffers mapped after the photo was opened', buffers.length ? buffers.map((e) =>
    `${Math.round(ms(e))} (${mapped(e)})`).join(', ') : 'none']);
  steps.push(['photo on screen (film)', film.photo ? film.photo - execAt : null, '']);

  if (lumora) {
    const photoAt = film.photo ?? Infinity;
    const calls = [];
    for (const e of events) {
      if (!web.has(e.pid) || e.call !== 'sendmsg' || e.at > photoAt) continue;
      for (const c of e.text.matchAll(/\{\\"id\\":\d+,\\"cmd\\":\\"([^\\]+)\\"/g)) calls.push(`${c[1]} ${Math.round(e.at - execAt)}`);
    }
    facts.push(['calls before the photo showed', calls.filter((c) => !c.startsWith('plugin:event|')).join(', ')]);
    const lazy = events.filter((e) => e.pid !== program && e.call === 'sendto' && requestTarget(e) && e.at <= photoAt)
      .map((e) => requestTarget(e)).filter((t) => t.startsWith('/assets/'));
    facts.push(['assets the page fetched before the photo showed', `${lazy.length}: ${lazy.map((t) => t.slice(8)).join(' ')}`]);
    const outside = events.filter((e) => e.call === 'connect' && /sin6?_addr/.test(e.text) && !/127\.0\.0\.1|::1/.test(e.text) &&
      e.at <= photoAt);
    facts.push(['connections off this machine before the photo showed', outside.length ? outside.map((e) =>
      `${names.get(e.pid)} ${Math.round(e.at - execAt)}`).join(', ') : 'none']);
  }
  return { steps, facts };
}
