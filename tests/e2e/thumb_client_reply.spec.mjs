// Thumbnail replies as the page uses them, in Chromium against the real program: object URLs
// of the right type made and released, file URLs with refresh stamps, the failure
// classification, and the viewer's decoded thumbnail cache.
import { execFile } from 'node:child_process';
import { mkdir, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { expect } from './support/fixtures.mjs';
import { test } from './support/quiet_shell.mjs';

const run = promisify(execFile);

const hex = (s) => s.replace(/\s+/g, '');

// [name, first bytes (hex), reply mime or undefined, blob type]
const SNIFF = [
  ['PNG bytes under a JPEG mime', '89504e470d0a1a0a0000', 'image/jpeg', 'image/png'],
  ['JPEG bytes under a PNG mime', 'ffd8ffe000104a464946', 'image/png', 'image/jpeg'],
  ['WebP', hex('52494646 24000000 57454250 5650384c'), undefined, 'image/webp'],
  ['RIFF that is not WebP keeps the mime', hex('52494646 24000000 57415645 666d7420'), 'image/x-riff', 'image/x-riff'],
  ['GIF', '474946383961', 'image/jpeg', 'image/gif'],
  ['BMP', '424d3600000000000000', undefined, 'image/bmp'],
  ['little-endian TIFF', '49492a0008000000', undefined, 'image/tiff'],
  ['big-endian TIFF', '4d4d002a00000008', 'image/png', 'image/tiff'],
  ['II without the TIFF marker is not TIFF', '4949000008000000', 'image/avif', 'image/avif'],
  ['unknown bytes with a mime', '000000206674797061766966', 'image/avif', 'image/avif'],
  ['unknown bytes without a mime', '0102030405', undefined, 'application/octet-stream'],
  ['no bytes, no mime', '', undefined, 'application/octet-stream'],
];

test.describe('replies as object URLs', () => {
  test('the type the bytes announce wins over the mime', async ({ shell }) => {
    await shell.open();
    const got = await shell.withMain(([main, rows]) => {
      // The page may not fetch its own object URLs, so the blobs are caught on their way in.
      const made = [];
      const create = URL.createObjectURL;
      URL.createObjectURL = (blob) => {
        made.push(blob);
        return create.call(URL, blob);
      };
      try {
        return rows.map(([name, hexBytes, mime]) => {
          const bytes = hexBytes.match(/../g)?.map((h) => parseInt(h, 16)) ?? [];
          const reply = { base64: btoa(String.fromCharCode(...bytes)), ...(mime ? { mime } : {}) };
          const url = main.thumbs.replyToObjectUrl(reply);
          const blob = made.at(-1);
          URL.revokeObjectURL(url);
          return [name, url.startsWith('blob:'), blob.type, blob.size === bytes.length];
        });
      } finally {
        URL.createObjectURL = create;
      }
    }, SNIFF);
    expect(got).toEqual(SNIFF.map(([name, , , type]) => [name, true, type, true]));
  });

  test('a reply that is not base64 throws instead of making an empty picture', async ({ shell }) => {
    await shell.open();
    const err = await shell.withMain(([main]) => {
      try {
        main.thumbs.replyToObjectUrl({ mime: 'image/jpeg', base64: '%%% not base64 %%%' });
        return null;
      } catch (e) {
        return String(e.message);
      }
    });
    expect(err).toBe('thumbnail reply is not valid base64');
  });

  test('an element releases its object URL when it gets another one or is cleared', async ({ shell }) => {
    await shell.open();
    const steps = await shell.withMain(async ([main]) => {
      const th = main.thumbs;
      // A live object URL loads as a picture; a released one does not.
      const canvas = document.createElement('canvas');
      canvas.width = 4;
      canvas.height = 4;
      const png = canvas.toDataURL('image/png').split(',')[1];
      const live = (url) =>
        new Promise((resolve) => {
          const probe = new Image();
          probe.onload = () => resolve(true);
          probe.onerror = () => resolve(false);
          probe.src = url;
        });
      const make = () => th.replyToObjectUrl({ mime: 'image/png', base64: png });
      const img = document.createElement('img');
      const u1 = make();
      const u2 = make();
      th.setImgObjectUrl(img, u1);
      th.setImgObjectUrl(img, u1); // the same URL again is not released
      const a = [await live(u1), img.dataset.objUrl === u1, img.src === u1];
      th.setImgObjectUrl(img, u2);
      const b = [await live(u1), await live(u2), img.dataset.objUrl === u2];
      th.releaseImgObjectUrl(img);
      const c = [await live(u2), 'objUrl' in img.dataset, img.src === u2];
      const u3 = make();
      th.setImgObjectUrl(img, u3);
      th.clearImgSource(img);
      const d = [await live(u3), 'objUrl' in img.dataset, img.hasAttribute('src')];
      return { a, b, c, d };
    });
    expect(steps).toEqual({
      a: [true, true, true],
      b: [false, true, true],
      c: [false, false, true],
      d: [false, false, false],
    });
  });

  test('reply hashes under either spelling; absent ones are empty', async ({ shell }) => {
    await shell.open();
    const rows = [
      [{ pathHash: 'p1', contentHash: 'c1' }, { pathHash: 'p1', contentHash: 'c1' }],
      [{ path_hash: 'p2', content_hash: 'c2' }, { pathHash: 'p2', contentHash: 'c2' }],
      [{ pathHash: 'p3' }, { pathHash: 'p3', contentHash: '' }],
      [null, { pathHash: '', contentHash: '' }],
    ];
    const got = await shell.withMain(([main, list]) => list.map(([r]) => main.thumbs.readReplyHashes(r)), rows);
    expect(got).toEqual(rows.map(([, want]) => want));
  });

  test('a forced refresh from the native side stamps that file\'s asset URL', async ({ shell }) => {
    await shell.open();
    const before = await shell.withMain(([main]) => [
      main.thumbs.fileAssetUrl('/lib/a b.jpg'),
      main.convertFileSrc('/lib/a b.jpg'),
    ]);
    expect(before[0]).toBe(before[1]);
    await shell.deliver('thumb_force_refresh', { path: '/lib/a b.jpg', ts: 1234 });
    await shell.deliver('thumb_force_refresh', { path: '/lib/other.jpg', ts: 'not a number' });
    await expect
      .poll(() => shell.withMain(([main]) => main.thumbs.fileAssetUrl('/lib/a b.jpg')))
      .toBe(`${before[1]}&t=1234`);
    const [other, untouched] = await shell.withMain(([main]) => [
      main.thumbs.fileAssetUrl('/lib/other.jpg'),
      main.thumbs.fileAssetUrl('/lib/c.jpg'),
    ]);
    expect(other).toMatch(/&t=\d+$/);
    expect(untouched).not.toContain('&t=');
  });
});

test.describe('failure classification', () => {
  // [function, path (for isHeifRuntimeFailure), reason, expected]
  const ROWS = [
    ['isHeifRuntimeFailure', '/p/IMG.HEIC', 'ffmpeg: no decoder for hevc', true],
    ['isHeifRuntimeFailure', '/p/a.heif', 'Codec not found', true],
    ['isHeifRuntimeFailure', '/p/a.heic', 'blob decode failed after ffmpeg heic fallback', true],
    ['isHeifRuntimeFailure', '/p/a.heic', 'superseded', false],
    ['isHeifRuntimeFailure', '/p/a.heic', 'RequestKey mismatch (heic)', false],
    ['isHeifRuntimeFailure', '/p/a.heic', 'Img Decode Error', false],
    ['isHeifRuntimeFailure', '/p/a.heic', 'video thumb blob decode failed', false],
    ['isHeifRuntimeFailure', '/p/a.heic', '   ', false],
    ['isHeifRuntimeFailure', '/p/a.heic', 'permission denied', false],
    ['isHeifRuntimeFailure', '/p/a.jpg', 'unsupported heic', false],
    ['isHeifRuntimeFailure', '/p/heic.d/a.jpg', 'heic', false],
    ['isDecoderErrorText', '', 'Invalid data found when processing input', true],
    ['isDecoderErrorText', '', 'codec missing', true],
    ['isDecoderErrorText', '', 'codec ok', false],
    ['isDecoderErrorText', '', 'ffmpeg failed', false],
    ['isDecoderErrorText', '', 'No such file or directory', false],
    // A word of the file's own path is no control answer; the answer's own words are.
    ['controlAnswerKind', '/p/Abandoned places/a.jpg', 'thumb open failed: /p/Abandoned places/a.jpg: not a JPEG', null],
    ['controlAnswerKind', '/p/superseded.jpg', 'image file not found: /p/superseded.jpg', null],
    ['controlAnswerKind', '/p/superseded.jpg', 'superseded', 'superseded'],
    ['controlAnswerKind', '/p/a.jpg', 'thumbnail request superseded', 'superseded'],
    ['controlAnswerKind', '/p/paused for ui/a.jpg', 'thumbnail paused for ui', 'paused'],
    ['controlAnswerKind', '/p/a.jpg', 'thumbnail generation previously failed (cooldown)', 'cooldown'],
    ['controlAnswerKind', '/p/a.jpg', 'thumbnail paused for ui ; ffmpeg fallback failed: no stream', null],
  ];
  test('decoder failures and control answers are told apart from broken or overtaken requests', async ({ shell }) => {
    await shell.open();
    const got = await shell.withMain(
      ([main, rows]) =>
        rows.map(([fn, p, reason]) =>
          fn === 'isHeifRuntimeFailure' ? main.thumbs[fn](p, reason) : fn === 'controlAnswerKind' ? main.thumbs[fn](reason, p) : main.thumbs[fn](reason),
        ),
      ROWS,
    );
    expect(got).toEqual(ROWS.map((r) => r[3]));
  });
});

/** PNG or JPEG bytes of the given sizes drawn on a canvas in the page, as base64. */
async function pictures(shell, sizes, type = 'image/png') {
  return shell.withMain(
    async ([, [list, mime]]) => {
      const out = [];
      for (const [w, h] of list) {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const ctx = canvas.getContext('2d');
        ctx.fillStyle = '#3a7';
        ctx.fillRect(0, 0, w, h);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, mime));
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let bin = '';
        for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        out.push(btoa(bin));
      }
      return out;
    },
    [sizes, type],
  );
}

const reply = (base64, requestKey, mime = 'image/png') => ({ ok: { mime, base64, pathHash: 'ph', contentHash: 'ch', requestKey } });
const thumbCalls = (shell) =>
  shell.calls
    .filter((c) => c.cmd === 'get_thumbnail_binary_disk_cache_only' || c.cmd === 'get_thumbnail_binary')
    .map((c) => [c.cmd === 'get_thumbnail_binary' ? 'full' : 'disk', c.args]);

test.describe('the decoded thumbnail cache', () => {
  test('the 49th bitmap evicts and closes the least recently used one', async ({ shell }) => {
    await shell.open();
    const [big] = await pictures(shell, [[1280, 16]]);
    shell.answer('get_thumbnail_binary_disk_cache_only', (args) => reply(big, args.path));
    const result = await shell.withMain(async ([main]) => {
      const th = main.thumbs;
      const p = (i) => `/lib/pic${i}.heic`;
      const first = await th.loadDecodedThumb(p(0));
      const second = await th.loadDecodedThumb(p(1));
      for (let i = 2; i < 48; i++) await th.loadDecodedThumb(p(i));
      const full = [th.peekDecodedThumb(p(0)) === first, first.width, second.width];
      // pic0 is used again, so pic1 is now the least recently used one.
      const again = await th.loadDecodedThumb(p(0));
      const fortyNinth = await th.loadDecodedThumb(p(48));
      return {
        full,
        again: again === first,
        after: [th.peekDecodedThumb(p(1)), th.peekDecodedThumb(p(0)) === first, first.width, second.width, fortyNinth.width],
        kept: Array.from({ length: 49 }, (_, i) => th.peekDecodedThumb(p(i)) !== null).filter(Boolean).length,
      };
    });
    expect(result).toEqual({ full: [true, 1280, 1280], again: true, after: [null, true, 1280, 0, 1280], kept: 48 });
    // One look-up per file: the hit on pic0 asked nothing.
    expect(shell.callsOf('get_thumbnail_binary_disk_cache_only')).toHaveLength(49);
    expect(shell.callsOf('get_thumbnail_binary')).toHaveLength(0);
  });

  // Each row: the loader, the file, the disk-cache reply (size, or null for no entry), the full
  // reply (size, 'err' or 'other' for a reply naming another file), the calls, the bitmap's width.
  const ROUTES = [
    {
      name: 'a HEIC disk entry of 1024 px is too small: the thumbnail is made at 1920',
      loader: 'loadDecodedThumb', file: '/lib/IMG_1.HEIC', disk: [1024, 768], full: [1920, 1440],
      calls: ['disk', 'full'], bypass: false, width: 1920,
    },
    {
      name: 'a HEIC disk entry of 1280 px is taken as it is',
      loader: 'loadDecodedThumb', file: '/lib/IMG_2.heic', disk: [960, 1280], full: null,
      calls: ['disk'], width: 960,
    },
    {
      name: 'a video poster in the disk cache is taken whatever its size',
      loader: 'loadVideoPosterThumb', file: '/lib/clip.mp4', disk: [320, 180], full: null,
      calls: ['disk'], width: 320,
    },
    {
      name: 'a video poster not cached is made without the poster memory cache',
      loader: 'loadVideoPosterThumb', file: '/lib/clip2.MOV', disk: null, full: [640, 360],
      calls: ['disk', 'full'], bypass: true, width: 640,
    },
    {
      name: 'a failure on both routes gives nothing and caches nothing',
      loader: 'loadDecodedThumb', file: '/lib/bad.heic', disk: null, full: 'err',
      calls: ['disk', 'full'], bypass: false, width: null,
    },
    {
      name: 'replies whose requestKey names another file are dropped',
      loader: 'loadDecodedThumb', file: '/lib/mine.heic', disk: 'other', full: 'other',
      calls: ['disk', 'full'], bypass: false, width: null,
    },
  ];

  test('the thumbnail route: disk cache first, the size test, then the pipeline at 1920', async ({ shell }) => {
    await shell.open();
    const sizes = [...new Set(ROUTES.flatMap((r) => [r.disk, r.full]).filter(Array.isArray).map(String))].map((s) => s.split(',').map(Number));
    const b64 = await pictures(shell, sizes);
    const bySize = new Map(sizes.map((s, i) => [String(s), b64[i]]));
    const answerWith = (spec, args) => {
      if (spec === null) return { ok: null };
      if (spec === 'err') return { err: 'thumbnail generation failed: no decoder' };
      if (spec === 'other') return reply(bySize.get('1920,1440'), '/lib/someone-else.heic');
      return reply(bySize.get(String(spec)), args.path);
    };
    for (const r of ROUTES) {
      await test.step(r.name, async () => {
        shell.answer('get_thumbnail_binary_disk_cache_only', (args) => answerWith(r.disk, args));
        shell.answer('get_thumbnail_binary', (args) => answerWith(r.full ?? 'err', args));
        const mark = thumbCalls(shell).length;
        const got = await shell.withMain(async ([main, [loader, file]]) => {
          const bmp = await main.thumbs[loader](file);
          const cached = main.thumbs.peekDecodedThumb(file);
          return { width: bmp ? bmp.width : null, cached: cached !== null && cached === bmp };
        }, [r.loader, r.file]);
        expect(got).toEqual({ width: r.width, cached: r.width !== null });
        const calls = thumbCalls(shell).slice(mark);
        const want = r.calls.map((kind) =>
          kind === 'disk'
            ? ['disk', { path: r.file, size: 1920 }]
            : ['full', { path: r.file, size: 1920, viewerBypassVideoPosterCache: r.bypass }],
        );
        expect(calls).toEqual(want);
      });
    }
  });

  test('files the web view decodes are read directly; a symlinked file keeps the native requestKey', async ({ shell, lumora }) => {
    // A real JPEG (read directly through its asset URL) and a real SVG reached through a
    // symbolic link (made by the pipeline: its requestKey names the link's target).
    const pics = path.join(lumora.home, 'Pictures', 'real');
    await mkdir(pics, { recursive: true });
    const jpg = path.join(pics, 'Photo.jpg');
    await run('convert', ['-size', '300x200', 'gradient:red-blue', jpg]);
    const svg = path.join(pics, 'Drawing.svg');
    // The pipeline leaves files under 1,000 bytes alone, so the drawing carries a long comment.
    await writeFile(
      svg,
      `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><!-- ${'x'.repeat(1200)} -->` +
        '<rect width="200" height="100" fill="teal"/></svg>',
    );
    const link = path.join(lumora.home, 'Pictures', 'Link To Drawing.svg');
    await symlink(svg, link);
    await shell.open();

    const got = await shell.withMain(async ([main, [j, l]]) => {
      const a = await main.thumbs.loadDecodedThumb(j);
      const b = await main.thumbs.loadDecodedThumb(l);
      return [a && [a.width, a.height], b !== null && b.width > 0];
    }, [jpg, link]);
    expect(got).toEqual([[300, 200], true]);
    expect(thumbCalls(shell).filter(([, a]) => a.path === jpg)).toEqual([]);
    const full = shell.callsOf('get_thumbnail_binary').filter((c) => c.args.path === link);
    expect(full).toHaveLength(1);
    // The page's key of the link differs from the reply's, so the native side was asked.
    expect(shell.callsOf('thumb_identity_key').map((c) => c.args.path)).toContain(link);
  });

  test('neighbours load nearest first, skipping what is cached; clearing closes every bitmap', async ({ shell }) => {
    await shell.open();
    const [big] = await pictures(shell, [[1280, 8]]);
    shell.answer('get_thumbnail_binary_disk_cache_only', (args) => reply(big, args.path));
    const list = Array.from({ length: 8 }, (_, i) => `/lib/n${i}.heic`);
    const kept = await shell.withMain(async ([main, paths]) => {
      const first = await main.thumbs.loadDecodedThumb(paths[4]);
      main.thumbs.preloadNeighbourThumbs(3, paths.map((p) => ({ path: p })));
      main.thumbs.preloadNeighbourThumbs(0, paths); // -1 and -2 do not exist
      while (paths.slice(0, 6).some((p) => main.thumbs.peekDecodedThumb(p) === null)) {
        await new Promise((r) => requestAnimationFrame(r));
      }
      main.thumbs.clearDecodedThumbs();
      return [first.width, paths.filter((p) => main.thumbs.peekDecodedThumb(p) !== null).length];
    }, list);
    expect(kept).toEqual([0, 0]);
    const order = shell.callsOf('get_thumbnail_binary_disk_cache_only').map((c) => c.args.path);
    expect(order).toEqual([list[4], list[3], list[2], list[5], list[1], list[0]]);
  });
});
