// SPDX-License-Identifier: MIT
// The page's pure parts in node's test runner: the framing geometry, the
// page's own PPM decoder, the server's answers, and the pool's merging of
// runs with scripted workers.
//   node --test tests/web/node-unit.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import { framing } from '../../web/frame.js';
import { decodePpm, readHeader, magicOf } from '../../web/netpbm.js';
import { convertInWorkers, poolSize } from '../../web/pool.js';
import { serve } from '../../web/serve.mjs';
import { request } from 'node:http';
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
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

// { status, location } of a GET.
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
