// SPDX-License-Identifier: MIT
// The page's pure parts in node's test runner: the framing geometry, the
// page's own PPM reader and the server's answers.
//   node --test tests/web/node-unit.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import { framing } from '../../web/frame.js';
import { readPpm, readHeader, magicOf } from '../../web/netpbm.js';
import { serve } from '../../web/serve.mjs';
import { request } from 'node:http';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

test('framing: the source and destination rectangles, exactly', () => {
  const cases = [
    // A 576 x 416 picture is the frame itself: all of it onto the whole grid.
    ['576 x 416 cover', 576, 416, 'cover', { sx: 0, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['576 x 416 fit', 576, 416, 'fit', { sx: 0, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    // Twice as wide: cover keeps the middle half of the width; fit pads above and below.
    ['1152 x 416 cover', 1152, 416, 'cover', { sx: 288, sy: 0, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['1152 x 416 fit', 1152, 416, 'fit', { sx: 0, sy: 0, sw: 1152, sh: 416, dx: 0, dy: 104, dw: 192, dh: 208 }],
    // Twice as tall: cover keeps the middle half of the height; fit pads left and right.
    ['576 x 832 cover', 576, 832, 'cover', { sx: 0, sy: 208, sw: 576, sh: 416, dx: 0, dy: 0, dw: 192, dh: 416 }],
    ['576 x 832 fit', 576, 832, 'fit', { sx: 0, sy: 0, sw: 576, sh: 832, dx: 48, dy: 0, dw: 96, dh: 416 }],
    // A square: 416 x 416 on the TV is 138.67 grid pixels wide, rounded to 139, centred at 26.
    ['1000 x 1000 fit', 1000, 1000, 'fit', { sx: 0, sy: 0, sw: 1000, sh: 1000, dx: 26, dy: 0, dw: 139, dh: 416 }],
    ['1000 x 1000 cover', 1000, 1000, 'cover',
      { sx: 0, sy: 1000 * (1 - 416 / 576) / 2, sw: 1000, sh: 1000 * 416 / 576, dx: 0, dy: 0, dw: 192, dh: 416 }],
    // 1 x 1 and a line of one pixel keep at least one grid pixel.
    ['1 x 1 fit', 1, 1, 'fit', { sx: 0, sy: 0, sw: 1, sh: 1, dx: 26, dy: 0, dw: 139, dh: 416 }],
    ['6000 x 1 fit', 6000, 1, 'fit', { sx: 0, sy: 0, sw: 6000, sh: 1, dx: 0, dy: 207, dw: 192, dh: 1 }],
  ];
  for (const [what, width, height, mode, expected] of cases) {
    const got = framing(width, height, mode);
    for (const key of Object.keys(expected))
      assert.ok(Math.abs(got[key] - expected[key]) < 1e-9, `${what}: ${key} is ${got[key]}, not ${expected[key]}`);
  }
});

test('framing: cover always takes a rectangle of the frame\'s shape from inside the picture', () => {
  for (const [width, height] of [[400, 100], [100, 400], [6000, 4000], [4000, 6000], [3, 2], [1, 1]]) {
    const f = framing(width, height, 'cover');
    assert.ok(Math.abs(f.sw / f.sh - 576 / 416) < 1e-9, `${width} x ${height}: ${f.sw} x ${f.sh}`);
    assert.ok(f.sx >= -1e-9 && f.sy >= -1e-9 && f.sx + f.sw <= width + 1e-9 && f.sy + f.sh <= height + 1e-9);
    assert.ok(Math.abs(f.sw - width) < 1e-9 || Math.abs(f.sh - height) < 1e-9, 'cover crops one way only');
  }
});

const bytes = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p)))));
const rgbOf = (rgba) => Array.from(rgba).filter((_, i) => i % 4 !== 3);

test('the page\'s PPM reader: P3 and P6 of any size, 8 and 16 bits', () => {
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
    const got = readPpm(file);
    assert.equal(got.error, undefined, `${what}: ${got.error}`);
    assert.equal(got.width, width, what);
    assert.equal(got.height, height, what);
    assert.equal(got.rgba.length, 4 * width * height, what);
    assert.ok(Array.from(got.rgba).every((v, i) => i % 4 !== 3 || v === 255), `${what}: not opaque`);
    if (rgb) assert.deepEqual(rgbOf(got.rgba), rgb, what);
  }
});

test('the page\'s PPM reader: what it refuses, in words', () => {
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
    const got = readPpm(file);
    assert.match(String(got.error), message, what);
  }
  assert.deepEqual(readHeader(bytes('P6\n192 416\n255\n')).width, 192);
  assert.deepEqual(['P1', 'P3', 'P6', 'P7', 'PF', 'Pf', 'P8', 'PX', 'Q6'].map((m) => magicOf(bytes(m))),
    ['P1', 'P3', 'P6', 'P7', 'PF', 'Pf', null, null, null]);
});

function get(port, url) {
  return new Promise((resolve, reject) => {
    const ask = request({ host: '127.0.0.1', port, path: url }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    ask.on('error', reject);
    ask.end();
  });
}

test('the server answers a malformed request with 400 and serves on', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vicfit-serve-'));
  writeFileSync(path.join(dir, 'index.html'), '<p>page</p>');
  const server = await serve(dir, 0);
  const { port } = server.address();
  try {
    const cases = [['/%E0%A4%A', 400], ['/%', 400], ['/%C3%28', 400], ['/', 200], ['/index.html', 200],
      ['/missing.js', 404], ['/../etc/passwd', 404], ['/%2e%2e/%2e%2e/etc/passwd', 404]];
    for (const [url, status] of cases) assert.equal(await get(port, url), status, url);
  } finally {
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
