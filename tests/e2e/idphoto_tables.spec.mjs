// The ID photo maker's pure arithmetic in node (no browser, no program): frame placement and
// resizing, the saved rectangle's shape after a tilt, mask statistics, colours, offsets, file
// names, sheet counts, the skin filter, the switches, the report line, the log lines and the
// debug panel's lines.
import { test, expect } from '@playwright/test';
import { dragCrop, frameFractionAspect, placeCrop, pointerModeAt, refitCrop, rotatedSize } from '../../web/idphoto/crop.js';
import { ID_PHOTO_SIZES, mmToPx, offsetLabel, outputNames, photoPixels, sheetLayout } from '../../web/idphoto/sizes.js';
import { MaskStats, parseColor, skinFilter, cornerSamples } from '../../web/idphoto/pixels.js';
import { deriveSwitches } from '../../web/idphoto/switches.js';
import { formatTfInitReportLine } from '../../web/idphoto/tf_report.js';
import { bridgeLine, logValueText } from '../../web/idphoto/log_text.js';
import { hudLines } from '../../web/idphoto/hud_text.js';

const close = (a, b, eps = 1e-9) => Math.abs(a - b) < eps;

test('the frame is placed at 0.75 of the limiting side, centred', () => {
  const cases = [
    { name: '30×40 on 4:3', size: ID_PHOTO_SIZES[0], aspect: 4 / 3, w: 0.421875, h: 0.75 },
    { name: '51×51 on 3:2', size: ID_PHOTO_SIZES[3], aspect: 3 / 2, w: 0.5, h: 0.75 },
    { name: '51×51 on 2:3 portrait', size: ID_PHOTO_SIZES[3], aspect: 2 / 3, w: 0.75, h: 0.5 },
    { name: '30×40 on 3:4 portrait', size: ID_PHOTO_SIZES[0], aspect: 3 / 4, w: 0.75, h: 0.75 },
  ];
  for (const c of cases) {
    const r = placeCrop(c.size.wMm / c.size.hMm, c.aspect);
    expect([c.name, close(r.cropW, c.w), close(r.cropH, c.h)]).toEqual([c.name, true, true]);
    expect([c.name, close(r.cropX, (1 - c.w) / 2), close(r.cropY, (1 - c.h) / 2)]).toEqual([c.name, true, true]);
  }
});

test('dragging a corner resizes with the aspect locked and stops at the edges', () => {
  const k = frameFractionAspect(30 / 40, 4 / 3);
  const start = placeCrop(30 / 40, 4 / 3);
  const cases = [
    { name: 'br straight down changes nothing', mode: 'resize-br', dx: 0, dy: 0.2, expect: start },
    { name: 'br far left stops at the minimum width', mode: 'resize-br', dx: -0.9, dy: 0, width: 0.05 },
    { name: 'br past the right edge stops there', mode: 'resize-br', dx: 0.8, dy: 0, right: 1 },
    { name: 'tl past the left edge keeps right and bottom', mode: 'resize-tl', dx: -0.8, dy: 0, keepsRightBottom: true },
    { name: 'move far outside moves by the same amount, clamped', mode: 'move', dx: 0.1, dy: -0.5, moved: true },
  ];
  for (const c of cases) {
    const r = dragCrop(c.mode, start, c.dx, c.dy, k);
    const row = [c.name];
    if (c.expect) row.push(r);
    if (c.width !== undefined) row.push(close(r.cropW, c.width));
    if (c.right !== undefined) row.push(close(r.cropX + r.cropW, c.right) || r.cropY + r.cropH <= 1 + 1e-9);
    if (c.keepsRightBottom) {
      row.push(close(r.cropX + r.cropW, start.cropX + start.cropW), close(r.cropY + r.cropH, start.cropY + start.cropH));
      row.push(r.cropX >= 0 && r.cropY >= 0);
    }
    if (c.moved) row.push(close(r.cropX, start.cropX + 0.1), close(r.cropY, 0));
    const want = [c.name];
    if (c.expect) want.push(c.expect);
    for (let i = want.length; i < row.length; i++) want.push(true);
    expect(row).toEqual(want);
    if (c.mode !== 'move') expect([c.name, close(r.cropW / r.cropH, k, 1e-9) || r.cropW === 0.05]).toEqual([c.name, true]);
  }
});

test('a press picks its mode by the nearest corner, else moving', () => {
  const r = { cropX: 0.2, cropY: 0.2, cropW: 0.4, cropH: 0.5 };
  const cases = [
    [0.21, 0.19, 'resize-tl'],
    [0.6, 0.22, 'resize-tr'],
    [0.18, 0.7, 'resize-bl'],
    [0.63, 0.68, 'resize-br'],
    [0.4, 0.4, 'move'],
    [0.95, 0.95, 'move'],
  ];
  expect(cases.map(([x, y]) => pointerModeAt(r, x, y))).toEqual(cases.map((c) => c[2]));
});

test('after a tilt the saved rectangle keeps the preset shape', () => {
  // A 3:4 portrait of 3000 × 4000; the save cuts the frame's fractions of the rotated picture.
  const [w, h] = [3000, 4000];
  for (const size of [ID_PHOTO_SIZES[0], ID_PHOTO_SIZES[3]]) {
    for (const deg of [0, 4, 10, -10]) {
      const aspect = size.wMm / size.hMm;
      const placed = placeCrop(aspect, w / h);
      const q = rotatedSize(w, h, deg);
      const r = refitCrop(placed, aspect, q.w / q.h);
      const saved = (r.cropW * q.w) / (r.cropH * q.h);
      expect([size.label, deg, close(saved, aspect, 1e-9)]).toEqual([size.label, deg, true]);
      expect([size.label, deg, r.cropX >= 0 && r.cropY >= 0 && r.cropX + r.cropW <= 1 && r.cropY + r.cropH <= 1 + 1e-12]).toEqual([
        size.label,
        deg,
        true,
      ]);
      // Centre and width are kept when the refitted frame fits.
      expect([deg, close(r.cropW, placed.cropW)]).toEqual([deg, true]);
    }
  }
});

test('mask statistics', () => {
  const rgba = (alphas) => ({ data: Uint8ClampedArray.from(alphas.flatMap((a) => [0, 0, 0, a])), width: alphas.length, height: 1 });
  const cases = [
    { name: 'empty', mask: { data: new Uint8ClampedArray(0), width: 0, height: 0 }, want: { alphaMin: 255, alphaMax: 0, alphaAvg: 0, personPixelCount: 0, totalPixels: 0, personPct: 0 } },
    { name: 'halves', mask: rgba([255, 255, 0, 0]), want: { alphaMin: 0, alphaMax: 255, alphaAvg: 127.5, personPixelCount: 2, totalPixels: 4, personPct: 50 } },
    { name: '127 is background, 128 person', mask: rgba([127, 128, 128]), want: { alphaMin: 127, alphaMax: 128, alphaAvg: 127.7, personPixelCount: 2, totalPixels: 3, personPct: 66.7 } },
    { name: 'one of eight', mask: rgba([200, 0, 0, 0, 0, 0, 0, 0]), want: { alphaMin: 0, alphaMax: 200, alphaAvg: 25, personPixelCount: 1, totalPixels: 8, personPct: 12.5 } },
  ];
  for (const c of cases) {
    const { width, height, ...rest } = MaskStats(c.mask);
    expect([c.name, rest]).toEqual([c.name, c.want]);
  }
});

test('colours, offsets, names, sheets and the skin filter', () => {
  expect(
    ['#abc', '#4a90d9', '#4A90D9ff', '#12345', 'red', '', null].map((c) => parseColor(c)),
  ).toEqual([
    { r: 0xaa, g: 0xbb, b: 0xcc },
    { r: 0x4a, g: 0x90, b: 0xd9 },
    { r: 0x4a, g: 0x90, b: 0xd9 },
    { r: 255, g: 255, b: 255 },
    { r: 255, g: 255, b: 255 },
    { r: 255, g: 255, b: 255 },
    { r: 255, g: 255, b: 255 },
  ]);
  expect([2.5, -2.5, 10, -10, 0.5, 0].map(mmToPx)).toEqual([34, -34, 138, -138, 7, 0]);
  expect([2.5, -10, 0].map(offsetLabel)).toEqual(['上 +2.5mm', '下 -10mm', '0mm']);
  expect(
    ['D:/p/me.jpg', '/home/u/p.old/me', '/home/u/me.tar.gz', '/home/u/.hidden', '/x/a\\b.png'].map((p) => outputNames(p, 1700000000123)),
  ).toEqual([
    { photo: 'D:/p/me_idphoto_1700000000123.png', sheet: 'D:/p/me_layout_L_1700000000123.png' },
    { photo: '/home/u/p.old/me_idphoto_1700000000123.png', sheet: '/home/u/p.old/me_layout_L_1700000000123.png' },
    { photo: '/home/u/me.tar_idphoto_1700000000123.png', sheet: '/home/u/me.tar_layout_L_1700000000123.png' },
    { photo: '/home/u/_idphoto_1700000000123.png', sheet: '/home/u/_layout_L_1700000000123.png' },
    { photo: '/x/a\\b_idphoto_1700000000123.png', sheet: '/x/a\\b_layout_L_1700000000123.png' },
  ]);
  expect(
    ID_PHOTO_SIZES.map((s) => {
      const { w, h } = photoPixels(s);
      return [w, h, sheetLayout(w, h)];
    }),
  ).toEqual([
    [413, 551, { cols: 2, rows: 2, right: 908, bottom: 1184 }],
    [482, 620, { cols: 2, rows: 2, right: 1046, bottom: 1322 }],
    [331, 413, { cols: 3, rows: 3, right: 1116, bottom: 1362 }],
    [703, 703, { cols: 1, rows: 2, right: 744, bottom: 1488 }],
    [455, 661, { cols: 2, rows: 2, right: 992, bottom: 1404 }],
  ]);
  expect(sheetLayout(1300, 500).cols).toBe(0);
  expect([0, 40, 100].map(skinFilter)).toEqual(['', 'blur(1.00px) brightness(1.032)', 'blur(2.50px) brightness(1.080)']);
});

test('corner samples against the background colour', () => {
  const solid = (w, h, [r, g, b, a]) => ({ data: Uint8ClampedArray.from({ length: w * h * 4 }, (_, i) => [r, g, b, a][i % 4]), width: w, height: h });
  expect(cornerSamples(solid(4, 3, [74, 144, 217, 255]), '#4a90d9').share).toBe(100);
  // 14 off in each channel still matches; 15 does not.
  expect(cornerSamples(solid(4, 3, [88, 130, 203, 255]), '#4a90d9').share).toBe(100);
  expect(cornerSamples(solid(4, 3, [89, 144, 217, 255]), '#4a90d9').share).toBe(0);
  expect(cornerSamples(solid(2, 2, [255, 255, 255, 199]), '#fff').share).toBe(0);
  expect(cornerSamples(solid(1, 1, [1, 2, 3, 4]), '#fff').text).toBe('TL(1,2,3,4) TR(1,2,3,4) BL(1,2,3,4) BR(1,2,3,4) TC(1,2,3,4) ML(1,2,3,4)');
  expect(cornerSamples({ data: [], width: 0, height: 0 }, '#fff').text).toBe('(empty canvas)');
});

test('the storage switches', () => {
  const cases = [
    { name: 'nothing set, Linux', set: {}, linux: true, want: { debug: false, flow: true, autoRotate: true, tfjsSegmenter: false } },
    { name: 'nothing set, elsewhere', set: {}, linux: false, want: { debug: false, flow: false, autoRotate: false, tfjsSegmenter: false } },
    { name: 'debug elsewhere turns the tilt log on', set: { LUMORA_IDPHOTO_DEBUG: '1' }, linux: false, want: { debug: true, flow: false, autoRotate: true, tfjsSegmenter: false } },
    {
      name: 'trace off beats debug and flow',
      set: { LUMORA_IDPHOTO_DEBUG: '1', LUMORA_IDPHOTO_FLOW_LOG: '1', LUMORA_IDPHOTO_TRACE_OFF: '1' },
      linux: true,
      want: { debug: false, flow: false, autoRotate: true, tfjsSegmenter: false },
    },
    { name: 'tilt log 0 on Linux', set: { LUMORA_IDPHOTO_AUTO_ROTATE_LOG: '0' }, linux: true, want: { debug: false, flow: true, autoRotate: false, tfjsSegmenter: false } },
    { name: 'only "1" counts', set: { LUMORA_IDPHOTO_DEBUG: 'true', LUMORA_IDPHOTO_FLOW_LOG: 'yes' }, linux: false, want: { debug: false, flow: false, autoRotate: false, tfjsSegmenter: false } },
    { name: 'the TensorFlow.js segmenter only on Linux', set: { LUMORA_IDPHOTO_TFJS_SEGMENTER: '1' }, linux: false, want: { debug: false, flow: false, autoRotate: false, tfjsSegmenter: false } },
    { name: 'the TensorFlow.js segmenter on Linux', set: { LUMORA_IDPHOTO_TFJS_SEGMENTER: '1' }, linux: true, want: { debug: false, flow: true, autoRotate: true, tfjsSegmenter: true } },
  ];
  for (const c of cases) expect([c.name, deriveSwitches((k) => c.set[k] ?? null, c.linux)]).toEqual([c.name, c.want]);
});

test('the bring-up report line', () => {
  const registry = { registryFactoryKeys: ['cpu', 'webgl', 'wasm'], findBackendFactory: { cpu: true, webgl: true, wasm: true }, getBackendBefore: null };
  const base = {
    tfVersion: '4.22.0',
    attempted: ['cpu'],
    activeBackend: 'cpu',
    wasmBaseUrl: '',
    wasmFiles: {},
    wasmFetch: [{ url: 'x', ok: true, status: 200 }],
    registryAfterSetup: registry,
    registryAfterAttempts: registry,
    segmenterRuntime: 'tfjs',
    probeOk: true,
    setBackendResults: [],
    error: null,
  };
  const cases = [
    [null, 'tf: (not initialized)'],
    [base, 'tf@4.22.0 backend=cpu probe=OK runtime=tfjs registry=[cpu,webgl,wasm] find=cpu+gl+wasm tried=[cpu] wasmFetch=200ok'],
    [
      {
        ...base,
        activeBackend: null,
        probeOk: false,
        attempted: ['cpu', 'webgl', 'wasm'],
        wasmFetch: [{ url: 'x', ok: false, status: 404 }],
        registryAfterAttempts: { registryFactoryKeys: [], findBackendFactory: { cpu: false, webgl: false, wasm: false }, getBackendBefore: null },
        error: 'no working backend',
      },
      'tf@4.22.0 backend=null probe=FAIL runtime=tfjs registry=[empty] find=none tried=[cpu→webgl→wasm] wasmFetch=404fail err=no working backend',
    ],
    [{ ...base, attempted: [], wasmFetch: [] }, 'tf@4.22.0 backend=cpu probe=OK runtime=tfjs registry=[cpu,webgl,wasm] find=cpu+gl+wasm'],
  ];
  expect(cases.map(([r]) => formatTfInitReportLine(r))).toEqual(cases.map((c) => c[1]));
});

test('console arguments as one bridged line', () => {
  const circular = { a: 1 };
  circular.self = circular;
  class Quota extends Error {
    constructor() {
      super('storage full');
      this.name = 'QuotaExceededError';
    }
  }
  const cases = [
    [['[idPhoto][flow] x', { a: 1 }], '[idPhoto][flow] x {"a":1}'],
    [['[idPhoto] save failed:', new Error('disk gone')], '[idPhoto] save failed: Error: disk gone'],
    [['[idPhoto] save failed:', new Quota()], '[idPhoto] save failed: QuotaExceededError: storage full'],
    [['[idPhoto][flow] c', circular], '[idPhoto][flow] c [object Object]'],
    [['[idPhoto][flow] t', 'text', 3, null], '[idPhoto][flow] t text 3 null'],
    [['[idPhoto][flow] only'], '[idPhoto][flow] only'],
    [['[idPhoto][flow] empty', ''], '[idPhoto][flow] empty'],
    [['[viewer] other', { a: 1 }], null],
    [[{ tag: '[idPhoto]' }], null],
  ];
  expect(cases.map(([args]) => bridgeLine(args))).toEqual(cases.map((c) => c[1]));
  expect(logValueText(undefined)).toBe('undefined');
});

test('the debug panel lines', () => {
  const stats = { width: 4, height: 2, alphaMin: 0, alphaMax: 255, alphaAvg: 127.5, personPixelCount: 4, totalPixels: 8, personPct: 50 };
  const cases = [
    [
      {},
      ['build: v1.4.0  ②: —', '[] bg= hasMask=N', 'fn:   path:   redraw=—', 'rot mask=0 curr=0 match=Y', 'mask: (none)', 'canvas:   cornerMatchBg: '],
    ],
    [
      {
        removeBgState: 'done',
        lastEvent: 'drawPreview',
        bgColor: '#4a90d9',
        hasMask: true,
        compositePersonPct: 38.5,
        lastFn: 'buildIdPhotoCompositeSource',
        compositePath: 'mask:rotated(-5.70deg)',
        redrawScheduled: true,
        maskRotationDeg: 0,
        rotationDeg: -5.7,
        maskStats: stats,
        compositeSize: '600×800',
        cornerShare: '100%',
        cornerText: 'TL(74,144,217,255)',
        note: 'mask ok op=1',
      },
      [
        'build: v1.4.0  ②: done',
        '[drawPreview] bg=#4a90d9 hasMask=Y compositePerson=38.5%',
        'fn: buildIdPhotoCompositeSource  path: mask:rotated(-5.70deg)  redraw=scheduled',
        'rot mask=0 curr=-5.7 match=N',
        'mask 4×2 α[0..255] avg=127.5 person≥128: 4/8 (50%)',
        'canvas: 600×800  cornerMatchBg: 100%',
        'px: TL(74,144,217,255)',
        'note: mask ok op=1',
      ],
    ],
  ];
  expect(cases.map(([state]) => hudLines(state))).toEqual(cases.map((c) => c[1]));
});
