// Bundles the front end under web/ into a folder of content-named files that the asset embedder builds into the program.
//
// Usage: node scripts/build-web.mjs --out DIR [--src DIR] [--meta FILE]
//   --out   the output folder; it is emptied first, so nothing stale gets embedded
//   --src   the front-end source folder (default: web/ beside this script's folder)
//   --meta  where to write esbuild's metafile, for looking into what went into the bundles
// With LUMORA_WEB_READABLE=1 in the environment of the build the bundles keep their names and
// layout (no minifying), so a profile of the page names its functions.
//
// The same sources give the same bytes: esbuild's names are content hashes, and nothing
// here depends on time, the working folder or the order a folder is listed in.
import * as esbuild from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const projectRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// On-demand modules (relative to the source folder) that the page preloads all the same, once
// its first screen is drawn (so they never compete with it): the ID photo maker's face detector,
// which its first tilt run would otherwise wait for.
const PRELOADED_ON_DEMAND = ['idphoto/face-api.js'];

function fail(message) {
  console.error(`build-web: ${message}`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = { out: null, src: path.join(projectRoot, 'web'), meta: null };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!['--out', '--src', '--meta'].includes(name)) fail(`unknown argument "${name}"`);
    if (value === undefined) fail(`${name} needs a value`);
    args[name.slice(2)] = path.resolve(value);
    i++;
  }
  if (!args.out) fail('--out DIR is required');
  return args;
}

// Emptying the output folder is a recursive delete, so refuse anything that holds the
// sources or the project itself (a mistyped --out must not take the tree with it).
function checkOutDir(out, src) {
  const inside = (dir, parent) => {
    const rel = path.relative(parent, dir);
    return rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel));
  };
  if (inside(projectRoot, out) || inside(src, out) || inside(out, src)) {
    fail(`refusing to use ${out} as the output folder: it overlaps the sources`);
  }
}

// Copies a folder verbatim, in sorted order, following links so the output holds real files.
function copyTree(from, to) {
  fs.mkdirSync(to, { recursive: true });
  for (const name of fs.readdirSync(from).sort()) {
    const source = path.join(from, name);
    const target = path.join(to, name);
    const stat = fs.statSync(source);
    if (stat.isDirectory()) copyTree(source, target);
    else if (stat.isFile()) fs.copyFileSync(source, target);
  }
}

// A metafile path (relative to the project) as a page-relative URL inside `out`.
function pageUrl(out, file) {
  return './' + path.relative(out, path.resolve(projectRoot, file)).split(path.sep).join('/');
}

// esbuild names entry points by their real path, so symbolic links are resolved on both sides.
function isEntry(info, entry) {
  return info.entryPoint !== undefined && fs.realpathSync(path.resolve(projectRoot, info.entryPoint)) === entry;
}

// The output file built from `entry` with the given extension, as a page-relative URL.
function outputFor(metafile, out, entry, extension) {
  for (const [file, info] of Object.entries(metafile.outputs)) {
    if (isEntry(info, entry) && file.endsWith(extension)) return pageUrl(out, file);
  }
  return null;
}

// The stylesheet a JavaScript entry pulled in through `import './x.css'`, if any.
function cssBundleOf(metafile, out, entry) {
  for (const info of Object.values(metafile.outputs)) {
    if (isEntry(info, entry) && info.cssBundle) return pageUrl(out, info.cssBundle);
  }
  return null;
}

// The chunks that the output built from `entry` imports statically, as page-relative URLs.
function preloadedChunks(metafile, out, entry) {
  for (const [file, info] of Object.entries(metafile.outputs)) {
    if (!isEntry(info, entry) || !file.endsWith('.js')) continue;
    return info.imports
      .filter((imp) => imp.kind === 'import-statement' && !imp.external)
      .map((imp) => pageUrl(out, imp.path))
      .sort();
  }
  return [];
}

async function main() {
  const { out, src, meta } = parseArgs(process.argv.slice(2));
  checkOutDir(out, src);

  const mainJs = path.join(src, 'main.js');
  const stylesCss = path.join(src, 'styles.css');
  const indexHtml = path.join(src, 'index.html');
  const publicDir = path.join(src, 'public');
  if (!fs.existsSync(mainJs)) fail(`${mainJs} is missing`);
  if (!fs.existsSync(indexHtml)) fail(`${indexHtml} is missing`);

  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });

  // Library files (leaflet/, models, wasm) go in first, unchanged; the bundles and the page
  // are written over them, so a public file can never shadow the application's own output.
  if (fs.existsSync(publicDir)) copyTree(publicDir, out);

  // Both entry points are named "index" so the page loads index-HASH.js and index-HASH.css.
  const entryPoints = [{ in: mainJs, out: 'index' }];
  const hasStyles = fs.existsSync(stylesCss);
  if (hasStyles) entryPoints.push({ in: stylesCss, out: 'index' });

  const fileLoaders = Object.fromEntries(
    ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg', '.woff', '.woff2', '.ttf', '.wasm'].map((ext) => [ext, 'file']),
  );

  let result;
  try {
    result = await esbuild.build({
      absWorkingDir: projectRoot,
      entryPoints,
      outdir: out,
      bundle: true,
      format: 'esm',
      splitting: true,
      platform: 'browser',
      // The window is WebKitGTK and the browser-mode tests run Chromium; both take ES2022.
      target: ['es2022', 'chrome110', 'safari16'],
      entryNames: 'assets/[name]-[hash]',
      chunkNames: 'assets/[name]-[hash]',
      assetNames: 'assets/[name]-[hash]',
      minify: process.env.LUMORA_WEB_READABLE !== '1',
      charset: 'utf8',
      legalComments: 'eof',
      sourcemap: false,
      metafile: true,
      loader: fileLoaders,
      logLevel: 'warning',
    });
  } catch {
    // esbuild has already printed the errors with their locations.
    fail('bundling failed');
  }
  const { metafile } = result;
  if (meta) fs.writeFileSync(meta, JSON.stringify(metafile, null, 2) + '\n');

  const mainEntry = fs.realpathSync(mainJs);
  const jsUrl = outputFor(metafile, out, mainEntry, '.js');
  if (!jsUrl) fail('esbuild wrote no output for main.js');
  const cssUrl = hasStyles
    ? outputFor(metafile, out, fs.realpathSync(stylesCss), '.css')
    : cssBundleOf(metafile, out, mainEntry);

  // The chunks the main module imports at once are preloaded, so they load beside it. The
  // on-demand modules named in PRELOADED_ON_DEMAND are listed for the page, which preloads them
  // once its first screen is up (their first use should not wait, nor the first screen for them).
  const onDemand = PRELOADED_ON_DEMAND.map((rel) => path.join(src, rel))
    .filter((file) => fs.existsSync(file))
    .map((file) => outputFor(metafile, out, fs.realpathSync(file), '.js'))
    .filter((url) => url !== null);
  const preloads = preloadedChunks(metafile, out, mainEntry)
    .map((url) => `<link rel="modulepreload" crossorigin href="${url}">`)
    .join('\n  ');

  let page = fs.readFileSync(indexHtml, 'utf8');
  page = page.replaceAll('%PRELOADS%', preloads);
  page = page.replaceAll('%LATER_PRELOADS%', onDemand.join(' '));
  if (!page.includes('%MAIN_JS%')) fail(`${indexHtml} has no %MAIN_JS% placeholder`);
  page = page.replaceAll('%MAIN_JS%', jsUrl);
  if (cssUrl) {
    page = page.replaceAll('%MAIN_CSS%', cssUrl);
  } else {
    // Without any stylesheet, drop the tag that would load one rather than leave a dead link.
    page = page.replace(/[ \t]*<link\b[^>]*%MAIN_CSS%[^>]*>[ \t]*\r?\n?/g, '').replaceAll('%MAIN_CSS%', '');
  }
  fs.writeFileSync(path.join(out, 'index.html'), page);
}

await main();
