// SPDX-License-Identifier: MIT
// The page's framing in the core (core.js: newPhoto, addPhotoRows,
// framePhoto), built for the page, against the plain reference of the same
// resampler (framing-reference.mjs), which computes every copy pixel and
// every grid pixel on its own, straight from the rules. Photos of many
// sizes, reductions, transparencies and bands, framed in views from
// frame.js, with and without adjustments, must come out byte for byte the
// same. emscripten 3.1.6's ES module asks for require and __dirname in node,
// which an ES module lacks: they are lent before import.
//
//   node --no-experimental-fetch tests/web/node-frame.mjs CORE_DIR
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { framing, cover, fit, clampView, maxZoom, gridWidth, gridHeight } from '../../web/frame.js';
import { referenceCopy, referenceFrame, unchanged } from './framing-reference.mjs';

const coreDir = process.argv.at(-1);
globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = path.resolve(coreDir);
const { loadCore } = await import(pathToFileURL(path.join(coreDir, 'core.js')).href);
const core = await loadCore();

// A small generator, so that every run frames the same photos.
function random(seed) {
  let state = seed >>> 0;
  return (below) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor((state / 2 ** 32) * below);
  };
}

// A photo: smooth colour, noise, and (when `alpha`) transparency of every degree.
function photoRgba(width, height, alpha, next) {
  const rgba = new Uint8Array(4 * width * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      const p = 4 * (y * width + x);
      rgba[p] = (x * 255) / width + next(24);
      rgba[p + 1] = (y * 255) / height + next(24);
      rgba[p + 2] = next(256);
      rgba[p + 3] = alpha ? next(4) * 85 : 255;
    }
  return rgba;
}

// The photo given to the core in bands of random whole blocks.
function corePhoto(width, height, k, rgba, next) {
  const photo = core.newPhoto(width, height, k);
  assert.ok(photo, `no photo of ${width} x ${height} / ${k}`);
  for (let row = 0; row < height;) {
    const rows = Math.min(height - row, k * (1 + next(4)));
    assert.equal(core.addPhotoRows(photo, rgba.subarray(4 * width * row, 4 * width * (row + rows)), rows), 0);
    row += rows;
  }
  return photo;
}

// [what, width, height, reduction, transparent]
const photos = [
  ['the frame\'s own size', 576, 416, 1, false],
  ['smaller than the grid, upscaled', 37, 23, 1, false],
  ['tall and narrow', 40, 300, 1, true],
  ['wide, reduced by 2 with part blocks', 701, 161, 2, false],
  ['reduced by 3, transparent', 302, 257, 3, true],
  ['one pixel', 1, 1, 1, true],
];

for (const [what, width, height, k, alpha] of photos) {
  test(`framePhoto: ${what} (${width} x ${height}, reduction ${k})`, () => {
    const next = random(width * 7919 + height);
    const rgba = photoRgba(width, height, alpha, next);
    const photo = corePhoto(width, height, k, rgba, next);
    const copy = referenceCopy(width, height, k, rgba);
    try {
      assert.equal(photo.width, copy.width);
      assert.equal(photo.height, copy.height);
      const views = [
        ['cover', cover(copy.width, copy.height), unchanged],
        ['fit', fit(copy.width, copy.height), unchanged],
        ['zoomed in, moved to a corner', clampView(copy.width, copy.height, { zoom: maxZoom, x: 0, y: 1e9 }), unchanged],
        ['half way to fit, moved', clampView(copy.width, copy.height,
          { zoom: (1 + fit(copy.width, copy.height).zoom) / 2, x: copy.width / 3, y: copy.height / 5 }), unchanged],
      ];
      for (let n = 0; n < 2; ++n) {
        const view = clampView(copy.width, copy.height,
          { zoom: 0.3 + next(400) / 100, x: next(copy.width * 16) / 16, y: next(copy.height * 16) / 16 });
        const adjustments = { brightness: next(201) - 100, contrast: next(201) - 100, saturation: next(201) - 100 };
        views.push([`random view and adjustments ${JSON.stringify(adjustments)}`, view, adjustments]);
      }
      views.push(['the adjustments at their ends', cover(copy.width, copy.height),
        { brightness: -100, contrast: 100, saturation: -100 }]);
      for (const [how, view, adjustments] of views) {
        const f = framing(copy.width, copy.height, view);
        const got = core.framePhoto(photo, f, adjustments);
        assert.ok(got, `${how}: refused ${JSON.stringify(f)}`);
        const expected = referenceFrame(copy, f, adjustments);
        const differ = got.findIndex((v, i) => v !== expected[i]);
        assert.equal(differ, -1, `${how} ${JSON.stringify(f)}: byte ${differ} is ${got[differ]}, not ${expected[differ]}`);
      }
    } finally {
      core.freePhoto(photo);
    }
  });
}

test('framePhoto: the copy a reduction keeps is the reference\'s, pixel for pixel', () => {
  // Through a 1:1 framing of a copy that is the grid's own size, every copy
  // pixel shows: 384 x 832 reduced by 2, 576 x 1248 by 3.
  for (const k of [2, 3]) {
    const next = random(k);
    const [width, height] = [gridWidth * k, gridHeight * k];
    const rgba = photoRgba(width, height, true, next);
    const photo = corePhoto(width, height, k, rgba, next);
    try {
      const got = core.framePhoto(photo, { sx: 0, sy: 0, sw: gridWidth, sh: gridHeight, dx: 0, dy: 0, dw: gridWidth, dh: gridHeight }, unchanged);
      assert.deepEqual(got, referenceCopy(width, height, k, rgba).rgb, `reduction ${k}`);
    } finally {
      core.freePhoto(photo);
    }
  }
});
