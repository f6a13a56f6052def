// Checks that the front end's modules under web/ import one way: no import cycle, no module
// importing one of a higher layer, and no screen importing another screen of its rank or above. The imports come from esbuild's metafile, so
// what is checked is exactly what the bundle resolves (static and on-demand imports alike).
//
// Usage: node scripts/check-web-imports.mjs [--src DIR] [--graph]
//   --src    the front-end source folder (default: web/ beside this script's folder)
//   --graph  also print every module with its layer and what it imports
//
// Exits 0 when the imports are in order, 1 with one line per fault otherwise.
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const projectRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The layers from the bottom up. A module may import its own layer and the ones below it.
// The first rule whose prefix matches a module's path (relative to web/) decides its layer;
// a file prefix ends in ".js", a folder prefix in "/".
//
// The screens (layer 4) are ranked among themselves, the third number: a screen's folder may
// import the folder of a screen ranked below it, and no other screen's (not one of its own
// rank either). A screen that needs one ranked at or above it goes through the page's
// navigation (web/app/navigation.js) or a hook the page fills.
const LAYERS = [
  // 0: the bridge to the native side.
  ['shell/', 0],
  // 1: texts, helpers with no screen knowledge, styles, the debug switch.
  ['i18n/', 1],
  ['common/', 1],
  ['styles/', 1],
  ['debug.js', 1],
  // 2: app services: state, the image store, navigation, the frame (top bar, bottom navigation,
  // chrome layout) and the viewer preferences: what every screen may call.
  ['app/', 2],
  // 3: the thumbnail client.
  ['thumbs/', 3],
  // 4: the screens, and the video player the viewer and the timeline share (it takes the
  // viewer's state through hooks, so it imports no screen). Rank 0: the video player and the
  // PDF pages, which the viewer drives through hooks, and the screens no other screen uses;
  // 1: the ID photo maker and the map tab, over the video player's elements; 2: the library's
  // screens with the viewer, which open those below; 3: the editor and the slideshow, which
  // show the viewer's toast.
  ['media/', 4, 0],
  ['pdf/', 4, 0],
  ['settings/', 4, 0],
  ['convert/', 4, 0],
  ['rename/', 4, 0],
  ['similar/', 4, 0],
  ['idphoto/', 4, 1],
  ['map/', 4, 1],
  ['library/', 4, 2],
  ['actions/', 4, 3],
  // The travel replay page of an export folder: a script of its own, outside the bundle, that
  // imports nothing.
  ['replay/', 4, 0],
  // 5: the page that imports every screen and wires them, start-up (the native events'
  // table among it) and the main module.
  ['page/', 5],
  ['main.js', 5],
];

const LAYER_NAMES = ['shell', 'i18n/common', 'app services', 'thumbs', 'screens', 'page'];
const SCREENS = 4;

function parseArgs(argv) {
  const args = { src: path.join(projectRoot, 'web'), graph: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--graph') args.graph = true;
    else if (argv[i] === '--src' && argv[i + 1] !== undefined) args.src = path.resolve(argv[++i]);
    else {
      console.error(`check-web-imports: unknown argument "${argv[i]}"`);
      process.exit(2);
    }
  }
  return args;
}

function ruleOf(rel) {
  for (const rule of LAYERS) {
    const prefix = rule[0];
    if (prefix.endsWith('/') ? rel.startsWith(prefix) : rel === prefix) return rule;
  }
  return null;
}

function layerOf(rel) {
  return ruleOf(rel)?.[1] ?? null;
}

/** A screen's folder and rank, or null for a module of another layer. */
function screenOf(rel) {
  const rule = ruleOf(rel);
  return rule && rule[1] === SCREENS ? { folder: rule[0], rank: rule[2] } : null;
}

// Every JavaScript module under `dir`, as paths relative to it with "/" separators, sorted.
function listModules(dir, rel = '') {
  const found = [];
  for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
    if (rel === '' && name === 'public') continue; // library files copied verbatim, not ours
    const child = rel ? `${rel}/${name}` : name;
    const stat = fs.statSync(path.join(dir, child));
    if (stat.isDirectory()) found.push(...listModules(dir, child));
    else if (/\.m?js$/.test(name)) found.push(child);
  }
  return found;
}

// The import graph: module -> [{ to, kind }], both relative to `src`. Every module is an
// entry point, so a module that nothing imports yet is checked too.
async function importGraph(src, modules) {
  const result = await esbuild.build({
    absWorkingDir: projectRoot,
    entryPoints: modules.map((rel) => path.join(src, rel)),
    bundle: true,
    write: false,
    format: 'esm',
    splitting: true,
    outdir: path.join(projectRoot, '.check-web-imports'),
    platform: 'browser',
    metafile: true,
    logLevel: 'error',
    // Only our own modules matter; packages and stylesheets stay out of the graph.
    plugins: [
      {
        name: 'outside-web',
        setup(build) {
          build.onResolve({ filter: /^[^./]/ }, (a) => ({ path: a.path, external: true }));
          build.onResolve({ filter: /\.css$/ }, (a) => ({ path: a.path, external: true }));
        },
      },
    ],
    loader: Object.fromEntries(['.png', '.jpg', '.svg', '.wasm'].map((ext) => [ext, 'file'])),
  });
  const realSrc = fs.realpathSync(src);
  const relOf = (file) => path.relative(realSrc, fs.realpathSync(path.resolve(projectRoot, file))).split(path.sep).join('/');
  const graph = new Map(modules.map((rel) => [rel, []]));
  for (const [file, info] of Object.entries(result.metafile.inputs)) {
    if (!/\.m?js$/.test(file)) continue;
    const from = relOf(file);
    if (!graph.has(from)) continue;
    const edges = graph.get(from);
    for (const imp of info.imports) {
      if (imp.external || !/\.m?js$/.test(imp.path)) continue;
      const to = relOf(imp.path);
      // One edge per pair; a static import wins over an on-demand one in the message.
      const known = edges.find((e) => e.to === to);
      if (!known) edges.push({ to, kind: imp.kind });
      else if (imp.kind !== 'dynamic-import') known.kind = imp.kind;
    }
  }
  return graph;
}

// Every cycle's modules, one strongly connected component each (Tarjan's algorithm),
// with one concrete circle through it for the message.
function findCycles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const components = [];
  const visit = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter++;
    stack.push(v);
    onStack.add(v);
    for (const { to } of graph.get(v) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(v, Math.min(low.get(v), low.get(to)));
      } else if (onStack.has(to)) {
        low.set(v, Math.min(low.get(v), index.get(to)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      const selfLoop = (graph.get(v) ?? []).some(({ to }) => to === v);
      if (component.length > 1 || selfLoop) components.push(component.sort());
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return components.map((members) => ({ members, circle: circleThrough(graph, new Set(members)) }));
}

// A shortest path from the component's first module back to itself, inside the component.
function circleThrough(graph, members) {
  const start = [...members].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const { to } of graph.get(v) ?? []) {
      if (!members.has(to)) continue;
      if (to === start) {
        const circle = [start];
        for (let w = v; w !== start; w = previous.get(w)) circle.splice(1, 0, w);
        return [...circle, start];
      }
      if (!previous.has(to)) {
        previous.set(to, v);
        queue.push(to);
      }
    }
  }
  return [start, start];
}

async function main() {
  const { src, graph: printGraph } = parseArgs(process.argv.slice(2));
  const modules = listModules(src);
  const faults = [];

  for (const rel of modules) {
    if (layerOf(rel) === null) faults.push(`web/${rel}: in no layer; add it to the table in scripts/check-web-imports.mjs`);
  }

  const graph = await importGraph(src, modules);
  for (const [from, imports] of graph) {
    const fromLayer = layerOf(from);
    for (const { to, kind } of imports) {
      const toLayer = layerOf(to);
      const how = kind === 'dynamic-import' ? 'imports on demand' : 'imports';
      if (fromLayer === null || toLayer === null) continue;
      if (toLayer > fromLayer) {
        faults.push(
          `web/${from} (${LAYER_NAMES[fromLayer]}, layer ${fromLayer}) ${how} web/${to} ` +
            `(${LAYER_NAMES[toLayer]}, layer ${toLayer}): a lower layer offers a hook or an event instead`,
        );
        continue;
      }
      const a = screenOf(from);
      const b = screenOf(to);
      if (a && b && a.folder !== b.folder && b.rank >= a.rank) {
        faults.push(
          `web/${from} (screen of rank ${a.rank}) ${how} web/${to} (screen of rank ${b.rank}): ` +
            'a screen reaches one of its rank or above through the navigation or a hook the page fills',
        );
      }
    }
  }
  for (const { members, circle } of findCycles(graph)) {
    faults.push(`import cycle of ${members.length} modules: ${circle.map((m) => `web/${m}`).join(' -> ')}`);
  }

  if (printGraph) {
    for (const [from, imports] of graph) {
      console.log(`${layerOf(from)} web/${from}`);
      for (const { to, kind } of imports) console.log(`    ${layerOf(to)} web/${to}${kind === 'dynamic-import' ? ' (on demand)' : ''}`);
    }
  }
  if (faults.length > 0) {
    for (const fault of faults) console.error(`check-web-imports: ${fault}`);
    console.error(`check-web-imports: ${faults.length} fault(s) in ${modules.length} modules`);
    process.exit(1);
  }
  console.log(`check-web-imports: ${modules.length} modules, no cycle, no upward import`);
}

await main();
