// SPDX-License-Identifier: MIT
// The page's pure parts in node's test runner: the framing geometry, the
// page's own PPM decoder, the server's answers, and the pool's merging of
// runs with scripted workers.
//   node --test tests/web/node-unit.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import { framing, cover, fit, fitZoom, clampView, moveBy, zoomAbout, maxZoom, reduction } from '../../web/frame.js';
import { decodePpm, readHeader, magicOf } from '../../web/netpbm.js';
import { check, checkJpeg, checkPng, kindOf } from '../../web/decode.js';
import { convertInWorkers, poolSize } from '../../web/pool.js';
import { pngOf } from './framing-reference.mjs';
import { serve } from '../../web/serve.mjs';
import { request } from 'node:http';
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

test('framing: the source and destination rectangles, exactly', () => {
  const cases = [
    // A 576 x 416 picture is the frame itself: all of it onto the whole grid.
    ['576 x 416 cover', 576, 416, cover, { sx: 0, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['576 x 416 fit', 576, 416, fit, { sx: 0, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    // Twice as wide: cover keeps the middle half of the width; fit pads above and below.
    ['1152 x 416 cover', 1152, 416, cover, { sx: 288, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['1152 x 416 fit', 1152, 416, fit, { sx: 0, sy: 0, sw: 1152, sh: 416, dx: 0, dy: 104, dw: 192, dh: 208 }],
    // Twice as tall: cover keeps the middle half of the height; fit pads left and right.
    ['576 x 832 cover', 576, 832, cover, { sx: 0, sy: 208, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['576 x 832 fit', 576, 832, fit, { sx: 0, sy: 0, sw: 576, sh: 832, dx: 48, dy: 0, dw: 96, dh: 416 }],
    // A square: 416 x 416 on the TV is 138.67 grid pixels wide, rounded to 139, centred at 26.
    ['1000 x 1000 fit', 1000, 1000, fit, { sx: 0, sy: 0, sw: 1000, sh: 1000, dx: 26, dy: 0, dw: 139, dh: 416 }],
    // Cover takes 722.22 rows, 722.25 in sixteenths, from row 138.875 (the
    // rows left over, 277.75, halved).
    ['1000 x 1000 cover', 1000, 1000, cover, { sx: 0, sy: 138.875, sw: 1000, sh: 722.25, dx: 0, dy: 0, dw: 192, dh: 416 }],
    // 1 x 1 and a line of one pixel keep at least one grid pixel.
    ['1 x 1 fit', 1, 1, fit, { sx: 0, sy: 0, sw: 1, sh: 1, dx: 26, dy: 0, dw: 139, dh: 416 }],
    ['6000 x 1 fit', 6000, 1, fit, { sx: 0, sy: 0, sw: 6000, sh: 1, dx: 0, dy: 207, dw: 192, dh: 1 }],
    // Zoomed in twice on the frame-sized picture, at its middle and moved
    // as far as it goes to the top left.
    ['576 x 416 zoomed 2', 576, 416, () => ({ zoom: 2, x: 288, y: 208 }),
      { sx: 144, sy: 104, sw: 288, sh: 208, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['576 x 416 zoomed 2, top left', 576, 416, () => clampView(576, 416, { zoom: 2, x: -50, y: -50 }),
      { sx: 0, sy: 0, sw: 288, sh: 208, dx: 0, dy: 0, dw: 192, dh: 416 }],
    // Half way from cover to fit on a square, at 0.496 frame pixels a
    // pixel: the width shows whole on 165.33 grid pixels, rounded to 165 and
    // centred at 13, and 838.71 of the rows show, 838.6875 in sixteenths,
    // from row 80.6875.
    ['1000 x 1000 half way', 1000, 1000, () => ({ zoom: (1 + 416 / 576) / 2, x: 500, y: 500 }),
      { sx: 0, sy: 80.6875, sw: 1000, sh: 838.6875, dx: 13, dy: 0, dw: 165, dh: 416 }],
  ];
  for (const [what, width, height, view, expected] of cases)
    assert.deepEqual(framing(width, height, view(width, height)), expected, what);
});

// Every 4:3, 3:2 and 16:9 picture whose long side is 100 to 8000 pixels,
// wide and tall, in eight views: cover, fit, as close as it goes at its
// middle and in two corners, half way between cover and fit, and two views
// whose middle lies off the picture.
test('framing: the source rectangle lies inside the picture, in sixteenths, for every common size', () => {
  let sizes = 0;
  for (const [a, b] of [[4, 3], [3, 2], [16, 9]]) {
    for (let n = Math.ceil(100 / a); a * n <= 8000; ++n) {
      for (const [width, height] of [[a * n, b * n], [b * n, a * n]]) {
        ++sizes;
        const views = [
          ['cover', cover(width, height)], ['fit', fit(width, height)],
          ['closest', clampView(width, height, { zoom: maxZoom, x: width / 2, y: height / 2 })],
          ['top left', clampView(width, height, { zoom: maxZoom, x: 0, y: 0 })],
          ['bottom right', clampView(width, height, { zoom: 1.7, x: width, y: height })],
          ['between', clampView(width, height, { zoom: (1 + fitZoom(width, height)) / 2, x: width, y: 0 })],
          // framing() itself keeps the rectangle inside, whatever the view.
          ['past the bottom right', { zoom: 2, x: 10 * width, y: 10 * height }],
          ['past the top left', { zoom: 3, x: -width, y: -height }],
        ];
        for (const [name, view] of views) {
          const f = framing(width, height, view);
          const what = `${width} x ${height} ${name}: ${JSON.stringify(f)}`;
          for (const key of ['sx', 'sy', 'sw', 'sh']) assert.ok(Number.isInteger(16 * f[key]), `${what}: ${key}`);
          assert.ok(f.sx >= 0 && f.sy >= 0 && f.sw > 0 && f.sh > 0, what);
          assert.ok(f.sx + f.sw <= width && f.sy + f.sh <= height, what);
          for (const key of ['dx', 'dy', 'dw', 'dh']) assert.ok(Number.isInteger(f[key]), `${what}: ${key}`);
          assert.ok(f.dx >= 0 && f.dy >= 0 && f.dw >= 1 && f.dh >= 1 && f.dx + f.dw <= 192 && f.dy + f.dh <= 416, what);
          // The part taken has the shape of the grid part it fills, to the
          // sixteenth or the grid pixel it is rounded to.
          const shape = (3 * f.dw) / f.dh;
          const slack = 1 / (16 * Math.min(f.sw, f.sh)) + 1 / Math.min(f.dw, f.dh);
          assert.ok(Math.abs(f.sw / f.sh / shape - 1) < 2 * slack, `${what}: ${f.sw / f.sh} against ${shape}`);
        }
        const c = framing(width, height, cover(width, height));
        assert.ok(c.dw === 192 && c.dh === 416 && (c.sw === width || c.sh === height), `${width} x ${height}: cover`);
        const f = framing(width, height, fit(width, height));
        assert.ok(f.sw === width && f.sh === height && (f.dw === 192 || f.dh === 416), `${width} x ${height}: fit`);
      }
    }
  }
  assert.ok(sizes > 6000, `${sizes} sizes`);
});

test('framing: moving and zooming the view', () => {
  const [width, height] = [1000, 500];
  const start = cover(width, height);
  // Cover of 1000 x 500 takes 692.3 x 500 at 0.832 frame pixels a pixel:
  // 100 frame pixels to the right move the middle 120.2 pixels to the left.
  assert.ok(Math.abs(moveBy(width, height, start, 100, 0).x - (500 - 100 / 0.832)) < 1e-9);
  // Not past the picture's edge, and not at all where the picture shows whole.
  assert.equal(moveBy(width, height, start, 1e6, 0).x, 576 / 0.832 / 2);
  assert.equal(moveBy(width, height, start, 0, 50).y, 250);
  // The zoom stays within fit and maxZoom.
  assert.equal(zoomAbout(width, height, start, 100, 288, 208).zoom, maxZoom);
  assert.equal(zoomAbout(width, height, start, 0.01, 288, 208).zoom, fitZoom(width, height));
  // The picture's point under the pointer stays under it.
  const under = (view, fx, fy) => {
    const scale = view.zoom * 0.832;
    return [view.x + (fx - 288) / scale, view.y + (fy - 208) / scale];
  };
  const zoomed = zoomAbout(width, height, start, 2, 400, 100);
  assert.equal(zoomed.zoom, 2);
  under(zoomed, 400, 100).forEach((v, i) => assert.ok(Math.abs(v - under(start, 400, 100)[i]) < 1e-9));
});

test('reduction: as many pixels a block as leave a copy row for each grid line at the closest zoom', () => {
  // 8000 x 6000 covers the frame with 5777.8 rows, 3.47 times 1664 (416
  // lines at maxZoom); 6000 x 8000 with 4333.3.
  const cases = [[8000, 6000, 3], [6000, 8000, 2], [4000, 3000, 1], [6000, 4000, 2], [12000, 9000, 5],
    [100, 100, 1], [40000, 300, 1], [4607, 3328, 1], [4608, 3328, 2]];
  for (const [width, height, k] of cases) assert.equal(reduction(width, height), k, `${width} x ${height}`);
  for (let width = 1000; width <= 20000; width += 997)
    for (const height of [width / 4, (width * 3) / 4, width, width * 2].map(Math.round)) {
      const k = reduction(width, height);
      const rows = Math.min(height, (width * 416) / 576);  // the rows that cover the frame
      assert.ok(rows / k >= 416 * maxZoom || k === 1, `${width} x ${height}: ${k} leaves too few rows`);
      assert.ok(rows / (k + 1) < 416 * maxZoom, `${width} x ${height}: ${k} could be more`);
    }
});

const bytes = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p)))));
const rgbOf = (rgba) => Array.from(rgba).filter((_, i) => i % 4 !== 3);

test('the page\'s PPM decoder: P3 and P6 of any size, 8 and 16 bits', () => {
  const cases = [
    ['P6 2 x 1', bytes('P6\n2 1\n255\n', [1, 2, 3, 250, 251, 252]), 2, 1, [1, 2, 3, 250, 251, 252]],
    ['P6 with a comment', bytes('P6 # made by hand\n2 1 255\n', [9, 8, 7, 6, 5, 4]), 2, 1, [9, 8, 7, 6, 5, 4]],
    ['P6 16 bits', bytes('P6\n1 1\n65535\n', [0xff, 0xff, 0x80, 0x00, 0x00, 0x01]), 1, 1, [255, 128, 0]],
    ['P6 maximum 15', bytes('P6\n1 1\n15\n', [15, 0, 8]), 1, 1, [255, 0, 136]],
    ['P3', bytes('P3\n# text\n2 2\n255\n1 2 3  4 5 6\n7 8 9\n10 11 12\n'), 2, 2, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]],
    ['P3 maximum 1', bytes('P3 1 1 1 1 0 1'), 1, 1, [255, 0, 255]],
    ['P3 of 192 x 416', bytes(`P3\n192 416\n255\n${'7 7 7\n'.repeat(192 * 416)}`), 192, 416, null],
  ];
  for (const [what, file, width, height, rgb] of cases) {
    const got = decodePpm(file);
    assert.equal(got.error, undefined, `${what}: ${got.error}`);
    assert.equal(got.width, width, what);
    assert.equal(got.height, height, what);
    assert.equal(got.rgba.length, 4 * width * height, what);
    assert.ok(Array.from(got.rgba).every((v, i) => i % 4 !== 3 || v === 255), `${what}: not opaque`);
    if (rgb) assert.deepEqual(rgbOf(got.rgba), rgb, what);
  }
});

test('the page\'s PPM decoder: what it refuses, in words', () => {
  const cases = [
    ['P6 cut short', bytes('P6\n2 2\n255\n', [1, 2, 3]), /cut short: 3 bytes where 2 × 2 needs 12/],
    ['P3 cut short', bytes('P3\n2 1\n255\n1 2 3 4\n'), /cut short: 4 of 6 samples/],
    ['P3 with a word', bytes('P3\n1 1\n255\n1 x 3\n'), /sample 2 of 3 is not a number/],
    ['no size', bytes('P6\nwide tall\n255\n'), /does not read as numbers/],
    ['zero width', bytes('P6\n0 5\n255\n'), /holds no pixel/],
    ['maximum 0', bytes('P6\n1 1\n0\n', [0, 0, 0]), /maximum value 0/],
    ['maximum 65536', bytes('P6\n1 1\n65536\n', [0, 0, 0]), /maximum value 65536/],
    ['too large', bytes('P6\n10000 5000\n255\n'), /more than the page takes/],
    ['a PGM', bytes('P5\n1 1\n255\n', [0]), /not a PPM/],
  ];
  for (const [what, file, message] of cases) {
    const got = decodePpm(file);
    assert.match(String(got.error), message, what);
  }
  assert.deepEqual(readHeader(bytes('P6\n192 416\n255\n')).width, 192);
  assert.deepEqual(['P1', 'P3', 'P6', 'P7', 'PF', 'Pf', 'P8', 'PX', 'Q6'].map((m) => magicOf(bytes(m))),
    ['P1', 'P3', 'P6', 'P7', 'PF', 'Pf', null, null, null]);
});

test('kindOf: what the first bytes say a picture is', () => {
  const ftyp = (brands) => bytes([0, 0, 0, 8 + brands.length], 'ftyp', brands);
  const cases = [
    ['PNG', bytes([137], 'PNG\r\n'), 'png'], ['JPEG', bytes([0xff, 0xd8, 0xff]), 'jpeg'], ['GIF', bytes('GIF89a'), 'gif'],
    ['WebP', bytes('RIFF', [4, 0, 0, 0], 'WEBP'), 'webp'], ['BMP of its size', bytes('BM', [10, 0, 0, 0], [0, 0, 0, 0]), 'bmp'],
    ['text beginning BM', bytes('BMW: a car\n'), null], ['an iPhone photo', ftyp('heic\0\0\0\0mif1heic'), 'heic'],
    ['HEIF', ftyp('mif1\0\0\0\0mif1'), 'heic'], ['AVIF', ftyp('avif\0\0\0\0avifmif1'), 'avif'],
    ['a video', ftyp('isom\0\0\0\0isomavc1'), 'media'], ['JPEG XL', bytes([0xff, 0x0a]), 'jxl'],
    ['TIFF', bytes('II*\0'), 'tiff'], ['big-endian TIFF', bytes('MM\0*'), 'tiff'], ['Photoshop', bytes('8BPS'), 'psd'],
    ['SVG', bytes('<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg"/>'), 'svg'],
    ['text', bytes('just words\n'), null], ['nothing', bytes(''), null],
  ];
  for (const [what, file, kind] of cases) assert.equal(kindOf(file), kind, what);
});

// Every prefix of a file is cut short; a changed byte is damage.
test('checkPng: chunks and checksums up to IEND, colour chunks dropped', () => {
  const gamma = Buffer.from([0, 0, 0xb1, 0x8f]);
  const plain = pngOf(3, 2, Buffer.alloc(18, 90));
  const coloured = pngOf(3, 2, Buffer.alloc(18, 90), [['gAMA', gamma], ['sRGB', Buffer.from([0])], ['tEXt', Buffer.from('a\0b')]]);
  assert.equal(checkPng(plain).bytes, plain, 'a PNG without colour chunks is taken as it is');
  const dropped = checkPng(coloured).bytes;
  assert.equal(dropped.length, coloured.length - (12 + 4) - (12 + 1), 'gAMA and sRGB are dropped');
  assert.ok(Buffer.from(dropped).includes('tEXt') && !Buffer.from(dropped).includes('gAMA'));
  assert.deepEqual(Buffer.from(dropped).subarray(-12), plain.subarray(-12), 'IEND ends it');
  for (let length = 1; length < plain.length; ++length)
    assert.ok(checkPng(plain.subarray(0, length)).incomplete, `cut at ${length}`);
  assert.deepEqual(checkPng(Buffer.concat([plain, Buffer.from('trailing')])).bytes.length, plain.length + 8);
  const idat = plain.indexOf('IDAT');
  for (const [what, at, message] of [['a pixel byte', idat + 6, /chunk IDAT at byte \d+ does not match its checksum/],
    ['a checksum', plain.length - 14, /chunk IDAT .* checksum/], ['a chunk type', idat, /byte \d+ does not begin a chunk/],
    ['the signature', 1, /first 8 bytes/]]) {
    const damaged = Buffer.from(plain);
    damaged[at] = 0x31;
    assert.match(String(checkPng(damaged).damaged), message, what);
  }
});

test('checkJpeg: segments to the end marker, the ICC profile dropped', () => {
  const segment = (marker, body) => bytes([0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff], body);
  const coded = [0x12, 0xff, 0x00, 0x34, 0xff, 0xd0, 0x56, 0xff, 0xd1, 0x78];  // a stuffed 0xff and two restarts
  const parts = [
    [0xff, 0xd8], segment(0xe0, bytes('JFIF\0', [1, 2, 0, 0, 1, 0, 1, 0, 0])),
    segment(0xe2, bytes('ICC_PROFILE\0', [1, 1], new Uint8Array(40).fill(3))), segment(0xdb, new Uint8Array(65).fill(1)),
    segment(0xc2, new Uint8Array(15).fill(2)), segment(0xda, new Uint8Array(10).fill(4)), coded,
    [0xff, 0xff], segment(0xc4, new Uint8Array(20).fill(5)), segment(0xda, new Uint8Array(10).fill(4)), coded, [0xff, 0xd9],
  ];
  const jpeg = bytes(...parts);
  const withoutProfile = bytes(...parts.filter((_, i) => i !== 2));
  assert.deepEqual(checkJpeg(jpeg).bytes, withoutProfile, 'two scans, the ICC profile dropped');
  assert.equal(checkJpeg(withoutProfile).bytes, withoutProfile, 'a JPEG without a profile is taken as it is');
  assert.equal(checkJpeg(bytes(withoutProfile, 'trailing')).bytes.length, withoutProfile.length + 8);
  for (let length = 2; length < withoutProfile.length - 1; ++length)
    assert.match(String(checkJpeg(withoutProfile.subarray(0, length)).incomplete), /before its end marker/, `cut at ${length}`);
  const damaged = Buffer.from(withoutProfile);
  damaged[withoutProfile.indexOf(0xdb) + 2] += 9;  // a segment's length that misses the next marker
  assert.match(String(checkJpeg(damaged).damaged), /does not begin a segment/);
  assert.match(String(check('webp', bytes('RIFF', [100, 0, 0, 0], 'WEBPVP8 ')).incomplete), /16 bytes long, where its header says 108/);
});

function get(port, url) {
  return new Promise((resolve, reject) => {
    const ask = request({ host: '127.0.0.1', port, path: url }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, location: response.headers.location }));
    });
    ask.on('error', reject);
    ask.end();
  });
}

test('the server: files, a folder named without its slash redirected to it, 400 for a malformed path', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vicfit-serve-'));
  writeFileSync(path.join(dir, 'index.html'), '<p>page</p>');
  for (const folder of ['page', 'two words']) {
    mkdirSync(path.join(dir, folder));
    writeFileSync(path.join(dir, folder, 'index.html'), '<p>page</p>');
  }
  const server = await serve(dir, 0);
  const { port } = server.address();
  try {
    const cases = [['/%E0%A4%A', 400], ['/%', 400], ['/%C3%28', 400], ['/', 200], ['/index.html', 200],
      ['/missing.js', 404], ['/../etc/passwd', 404], ['/%2e%2e/%2e%2e/etc/passwd', 404],
      ['/page', 301, './page/'], ['/page?v=1', 301, './page/?v=1'], ['/two%20words', 301, './two%20words/'],
      ['/page/', 200], ['/page/index.html', 200], ['/page/missing/', 404]];
    for (const [url, status, location] of cases) {
      const answer = await get(port, url);
      assert.deepEqual(answer, { status, location }, url);
      // Followed, the redirect reaches the folder's page.
      if (location) assert.equal((await get(port, new URL(location, `http://127.0.0.1${url}`).pathname)).status, 200, url);
    }
  } finally {
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('poolSize: one worker a core, 1 to 8, whatever the browser says of its cores', () => {
  const cases = [[undefined, 1], [null, 1], [NaN, 1], [0, 1], [-4, 1], [1, 1], [3.7, 3], [8, 8], [15, 8], [Infinity, 8]];
  for (const [cores, size] of cases) assert.equal(poolSize(cores), size, `${cores} cores`);
});

// Workers that speak worker.js's messages to the pool without a core: each
// says it is ready with `choices` colour choices, then answers every message
// it is posted with answer(message, send, n) (n: which worker it is), until
// it is terminated. send({ stopped: text }) is the worker's error event.
function fakeWorkers(count, answer, choices = 2048) {
  return Array.from({ length: count }, (_, n) => {
    const listeners = { message: [], error: [] };
    const worker = {
      ended: false,
      terminate() { worker.ended = true; },
      addEventListener(type, listen) { listeners[type].push(listen); },
      postMessage(message) { answer(message, send, n); },
    };
    function send(data) {
      if (worker.ended) return;
      if (data.stopped) listeners.error.forEach((listen) => listen({ message: data.stopped }));
      else listeners.message.forEach((listen) => listen({ data }));
    }
    setTimeout(() => send({ type: 'ready', choices }));
    return worker;
  });
}

const coloursOf = (k) => ({ bck: k >> 7, brd: (k >> 4) & 7, aux: k & 15 });

// A search scripted run by run: improvements(first, end) gives the run's
// improvements as the core reports them, [choice, error] with falling
// errors, its first choice first. A run answers after delay(first) ms, so
// that runs end out of order; the final pass reports two lines.
function scripted(improvements, delay) {
  return (message, send) => {
    if (message.type === 'finish') {
      setTimeout(() => {
        for (const y of [0, 1]) send({ type: 'progress', kind: 'line', a: y, b: 0, c: 0, error: 0 });
        send({ type: 'finished', result: { status: 0, colours: message.colours } });
      });
      return;
    }
    const { first, end } = message;
    setTimeout(() => {
      const found = new Map(improvements(first, end));
      let best = null;
      for (let k = first; k < end; ++k) {
        if (found.has(k)) {
          best = { colours: coloursOf(k), error: found.get(k) };
          const { bck, brd, aux } = best.colours;
          send({ type: 'progress', kind: 'improved', a: bck, b: brd, c: aux, error: best.error });
        }
        send({ type: 'progress', kind: 'searched', a: k - first + 1, b: 0, c: 0, error: 0 });
      }
      send({ type: 'searched', result: { status: 0, ...best } });
    }, delay(first));
  };
}

test('the pool reports the whole search\'s improvements in order, from every run, the last ones too', async () => {
  const cases = [
    // Every run beats every run before it, twice.
    ['a new best in every run', (first) => [[first, 10_000 - first * 3], [first + 7, 10_000 - first * 3 - 1]]],
    // A run's first choice beats no earlier run's; every other run ties the one before it, and the earlier stays.
    ['ties and worse runs', (first) => [[first, 20_000 + first], [first + 3, 9_000 - Math.floor(first / 64)]]],
    // The best comes in the last run, at its last choice.
    ['the best at the very end', (first, end) => [[first, 500], ...(end === 2048 ? [[end - 1, 100]] : [])]],
  ];
  for (const [what, improvements] of cases) {
    // The whole search as one worker's core reports it.
    const expected = [];
    let best = null;
    for (let first = 0; first < 2048; first += 32) {
      for (const [k, error] of improvements(first, first + 32)) {
        if (best !== null && error >= best.error) continue;
        best = { k, error };
        const { bck, brd, aux } = coloursOf(k);
        expected.push(['improved', bck, brd, aux, error]);
      }
    }
    const workers = fakeWorkers(3, scripted(improvements, (first) => ((first / 32) * 7) % 5));
    const calls = [];
    const result = await convertInWorkers(new Uint8Array(3 * 192 * 416), {
      workers, onProgress: (...call) => calls.push(call),
    });
    assert.deepEqual(calls.filter(([kind]) => kind === 'improved'), expected, what);
    assert.deepEqual(calls.filter(([kind]) => kind === 'searched').map(([, a]) => a),
      Array.from({ length: 2048 }, (_, k) => k + 1), `${what}: the choices done`);
    assert.deepEqual(calls.filter(([kind]) => kind === 'line').map(([, a]) => a), [0, 1], `${what}: the lines`);
    assert.deepEqual(result.colours, coloursOf(best.k), `${what}: the winner`);
    assert.ok(workers.every((worker) => worker.ended), `${what}: a worker was left running`);
  }
});

test('the pool settles on a failure, ending every worker, and at once without workers', async () => {
  // Workers that answer each search with `reply`, the second of three failing.
  const cases = [
    ['a failed core', { type: 'failed', message: 'broken' }, 'rejected: broken'],
    ['a run out of memory', { type: 'searched', result: { status: 3 } }, 'resolved: {"status":3}'],
    ['a worker that stopped', { stopped: 'stopped' }, 'rejected: stopped'],
  ];
  const outcome = (conversion) => conversion.then(
    (result) => `resolved: ${JSON.stringify(result)}`, (error) => `rejected: ${error.message}`);
  for (const [what, reply, expected] of cases) {
    const workers = fakeWorkers(3, (message, send, n) => n === 1 && setTimeout(() => send(reply), 10));
    assert.equal(await outcome(convertInWorkers(new Uint8Array(3 * 192 * 416), { workers })), expected, what);
    assert.ok(workers.every((worker) => worker.ended), `${what}: a worker was left running`);
  }
  assert.equal(await outcome(convertInWorkers(new Uint8Array(3 * 192 * 416), { workers: [] })),
    'rejected: no worker to convert on');
});
