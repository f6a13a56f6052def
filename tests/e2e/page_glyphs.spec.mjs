// Every character the page can draw has a font: each one that web/ puts on screen (texts, markup,
// CSS content, the replay page) is in a font of a package the Debian package depends on, and in
// the browser none comes out as the missing-glyph box.
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { test, expect } from './support/fixtures.mjs';

const ROOT = new URL('../../', import.meta.url).pathname;
const WEB = path.join(ROOT, 'web');

// Code points that select or join the ones beside them and have no glyph of their own.
const UNDRAWN = [
  [0x00ad, 0x00ad], [0x034f, 0x034f], [0x061c, 0x061c], [0x180b, 0x180f], [0x200b, 0x200f], [0x202a, 0x202e],
  [0x2060, 0x206f], [0xd800, 0xdfff], [0xfe00, 0xfe0f], [0xfeff, 0xfeff], [0xfff0, 0xfff8], [0xe0000, 0xe0fff],
];

/** What a file can put on screen: its code without comments, strings and escapes as the browser reads them. */
function drawnText(file) {
  const source = readFileSync(file, 'utf8');
  const kind = path.extname(file).slice(1);
  if (kind === 'js' || kind === 'css') {
    return esbuild.transformSync(source, { loader: kind, minifyWhitespace: true, legalComments: 'none', charset: 'utf8' }).code;
  }
  if (kind === 'html') {
    return source
      .replace(/<!--[\s\S]*?-->/g, '')
      .replace(/&#(x[0-9a-f]+|[0-9]+);/gi, (_, n) => String.fromCodePoint(/^x/i.test(n) ? parseInt(n.slice(1), 16) : Number(n)));
  }
  return '';
}

/** Every character beyond ASCII that web/ can draw → the files it comes from. */
function pageCharacters() {
  const found = new Map();
  const visit = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(file);
      else {
        for (const ch of drawnText(file)) {
          const cp = ch.codePointAt(0);
          if (cp < 0xa0 || UNDRAWN.some(([lo, hi]) => cp >= lo && cp <= hi)) continue;
          if (!found.has(cp)) found.set(cp, new Set());
          found.get(cp).add(path.relative(ROOT, file));
        }
      }
    }
  };
  visit(WEB);
  return found;
}

const name = (cp) => `U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${String.fromCodePoint(cp)}`;
const where = (files) => [...files].slice(0, 3).join(', ');

/** The fonts fontconfig knows: each file with the code point ranges it covers. */
function installedFonts() {
  const listing = execFileSync('fc-list', ['--format', '%{file}\t%{charset}\n'], { encoding: 'utf8' });
  return listing
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [file, charset = ''] = line.split('\t');
      const ranges = charset
        .split(' ')
        .filter(Boolean)
        .map((range) => range.split('-').map((hex) => parseInt(hex, 16)));
      return { file, ranges: ranges.map(([lo, hi = lo]) => [lo, hi]) };
    });
}

/** The Debian package each font file comes from (files outside any package are left out). */
function packagesOf(files) {
  const real = new Map(files.map((file) => [realpathSync(file), file]));
  // dpkg fails for a file no package owns and still lists the others.
  const out = spawnSync('dpkg', ['-S', ...real.keys()], { encoding: 'utf8' }).stdout ?? '';
  const owner = new Map();
  for (const line of out.split('\n')) {
    const at = line.indexOf(': ');
    if (at > 0 && real.has(line.slice(at + 2))) owner.set(real.get(line.slice(at + 2)), line.slice(0, at).split(':')[0]);
  }
  return owner;
}

/** The packages the Debian package names in its Depends line, alternatives included. */
function declaredDepends() {
  const install = readFileSync(path.join(ROOT, 'cmake/install.cmake'), 'utf8');
  const line = install.match(/set\(CPACK_DEBIAN_PACKAGE_DEPENDS "([^"]*)"\)/);
  if (!line) throw new Error('cmake/install.cmake sets no CPACK_DEBIAN_PACKAGE_DEPENDS');
  return new Set(line[1].split(/[,|]/).map((dep) => dep.trim().split(/[\s(]/)[0]));
}

test('every character the page draws is in a font of a package the Debian package depends on', () => {
  const fonts = installedFonts();
  const owner = packagesOf(fonts.map((font) => font.file));
  const depends = declaredDepends();
  const problems = [];
  for (const [cp, files] of [...pageCharacters()].sort(([a], [b]) => a - b)) {
    const covering = fonts.filter((font) => font.ranges.some(([lo, hi]) => cp >= lo && cp <= hi));
    const packages = [...new Set(covering.map((font) => owner.get(font.file) ?? font.file))];
    if (covering.length === 0) problems.push(`${name(cp)} (${where(files)}): no font on this machine has it`);
    else if (!packages.some((pkg) => depends.has(pkg)))
      problems.push(`${name(cp)} (${where(files)}): only in ${packages.join(', ')}, which the package does not depend on`);
  }
  expect(problems).toEqual([]);
});

test('in the browser no character the page draws comes out as the missing-glyph box', async ({ app, page }) => {
  await app.open();
  await app.expectReady();
  const characters = [...pageCharacters()];
  const boxes = await page.evaluate((codePoints) => {
    // Each character alone in the body's font, its coverage compared with that of characters
    // no font has: those all come out as the same box.
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 72;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.font = `48px ${getComputedStyle(document.body).fontFamily}`;
    ctx.textBaseline = 'top';
    const shape = (text) => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.fillText(text, 8, 8);
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      let hash = 0;
      for (let i = 3; i < data.length; i += 4) hash = (Math.imul(hash, 31) + data[i]) | 0;
      return hash;
    };
    const box = shape('\u{10FFFD}');
    if (shape('\u0378') !== box) return { error: 'two characters without a font draw differently: no box to compare' };
    return { missing: codePoints.filter((cp) => shape(String.fromCodePoint(cp)) === box) };
  }, characters.map(([cp]) => cp));
  expect(boxes.error).toBeUndefined();
  const files = new Map(characters);
  expect(boxes.missing.map((cp) => `${name(cp)} (${where(files.get(cp))})`)).toEqual([]);
});
