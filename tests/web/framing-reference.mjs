// SPDX-License-Identifier: MIT
// What the page's framing tests share: a plain reference of the page's
// resampler (colour/resample.hpp), written straight from its rules, each
// copy pixel and each grid pixel on its own; PNG files made from pixels; and
// a photo-like test picture.
//
//   referenceCopy(width, height, reduction, rgba)   -> { width, height, rgb }
//   referenceFrame(copy, frame, adjustments)        -> the grid's RGB bytes
//   referenceFramed(width, height, rgba, view)      -> both, for a view of
//                                                      frame.js, no adjustments
//   png(width, height, colour), pngOf(width, height, rgb), photo(width, height)
import { deflateSync } from 'node:zlib';
import { framing, gridWidth, gridHeight, reduction } from '../../web/frame.js';

// ---- The reference -----------------------------------------------------------
// Sums of samples and of weighted samples are whole Numbers, exact while they
// are safe integers (checked); the roundings are done in BigInt.
const big = BigInt;
const linear = Array.from({ length: 256 }, (_, x) => Math.floor((257 * x * x + 127) / 255));

// The nearest sample to a linear value, the darker on a tie, for every value.
const encoded = Uint8Array.from({ length: 65536 }, (_, value) => {
  let x = 0;
  while (x < 255 && linear[x] + linear[x + 1] < 2 * value) ++x;
  return x;
});

const floorDivide = (n, d) => (n >= 0n ? n / d : -((-n + d - 1n) / d));
const rounded = (n, d) => floorDivide(2n * n + d, 2n * d);  // halves upwards
const clamp = (v) => (v < 0n ? 0n : v > 65535n ? 65535n : v);
const overlap = (a0, a1, b0, b1) => Math.max(0, Math.min(a1, b1) - Math.max(a0, b0));

function roundedSqrt(n) {
  let r = big(Math.floor(Math.sqrt(Number(n))));
  while (r * r > n) --r;
  while ((r + 1n) * (r + 1n) <= n) ++r;
  return n - r * r > r ? r + 1n : r;
}

// The copy: each k x k block's pixels (fewer at the edges) put on black,
// averaged in light.
export function referenceCopy(width, height, k, rgba) {
  const copyWidth = Math.ceil(width / k);
  const copyHeight = Math.ceil(height / k);
  const rgb = new Uint8Array(3 * copyWidth * copyHeight);
  for (let by = 0; by < copyHeight; ++by)
    for (let bx = 0; bx < copyWidth; ++bx)
      for (let ch = 0; ch < 3; ++ch) {
        let sum = 0;
        let count = 0;
        for (let y = by * k; y < Math.min(height, by * k + k); ++y)
          for (let x = bx * k; x < Math.min(width, bx * k + k); ++x) {
            const p = 4 * (y * width + x);
            sum += linear[Math.floor((rgba[p + ch] * rgba[p + 3] + 127) / 255)];
            ++count;
          }
        rgb[3 * (by * copyWidth + bx) + ch] = count === 1 ? encoded[sum] : encoded[Number(rounded(big(sum), big(count)))];
      }
  return { width: copyWidth, height: copyHeight, rgb };
}

function referenceAdjust(pixel, { brightness, contrast, saturation }) {
  let [r, g, b] = pixel;
  if (saturation !== 0) {
    const luma = 299n * r + 587n * g + 114n * b;
    [r, g, b] = [r, g, b].map((v) => clamp(rounded(100n * luma + big(100 + saturation) * (1000n * v - luma), 100000n)));
  }
  if (brightness !== 0 || contrast !== 0) {
    const up = big(brightness > 0 ? 100 + brightness : 100);
    const down = big(brightness < 0 ? 100 - brightness : 100);
    [r, g, b] = [r, g, b].map((v) => {
      const moved = 3276800n + (roundedSqrt(65535n * v) - 32768n) * big(100 + contrast);
      const lit = clamp(rounded(moved * up, 100n * down));
      return rounded(lit * lit, 65535n);
    });
  }
  return [r, g, b];
}

// The grid: each destination pixel the mean of the copy pixels under it in
// light, each weighted by the area they share, in units of 1 / (16 dw) of a
// copy pixel across and 1 / (16 dh) down; black outside the destination.
export function referenceFrame(copy, f, adjustments) {
  const [sx, sy, sw, sh] = [f.sx, f.sy, f.sw, f.sh].map((v) => 16 * v);
  const { dw, dh } = f;
  const total = big(sw * sh);
  const grid = new Uint8Array(3 * gridWidth * gridHeight);
  for (let j = 0; j < dh; ++j)
    for (let i = 0; i < dw; ++i) {
      const x0 = dw * sx + i * sw;
      const y0 = dh * sy + j * sh;
      const sums = [0, 0, 0];
      for (let y = Math.floor(y0 / (16 * dh)); y <= Math.floor((y0 + sh - 1) / (16 * dh)); ++y)
        for (let x = Math.floor(x0 / (16 * dw)); x <= Math.floor((x0 + sw - 1) / (16 * dw)); ++x) {
          const weight = overlap(x0, x0 + sw, 16 * dw * x, 16 * dw * (x + 1)) *
            overlap(y0, y0 + sh, 16 * dh * y, 16 * dh * (y + 1));
          for (let ch = 0; ch < 3; ++ch) sums[ch] += weight * linear[copy.rgb[3 * (y * copy.width + x) + ch]];
        }
      if (!sums.every(Number.isSafeInteger)) throw new Error(`sums past 2^53: ${sums}`);
      const pixel = referenceAdjust(sums.map((s) => rounded(big(s), total)), adjustments);
      const at = 3 * (gridWidth * (f.dy + j) + f.dx + i);
      for (let ch = 0; ch < 3; ++ch) grid[at + ch] = encoded[Number(pixel[ch])];
    }
  return grid;
}

export const unchanged = { brightness: 0, contrast: 0, saturation: 0 };

// The grid the page gives for a decoded width x height picture (RGBA) in a
// view of its copy, chosen by `view(copyWidth, copyHeight)`.
export function referenceFramed(width, height, rgba, view, adjustments = unchanged) {
  const copy = referenceCopy(width, height, reduction(width, height), rgba);
  return referenceFrame(copy, framing(copy.width, copy.height, view(copy.width, copy.height)), adjustments);
}

// ---- Pictures ------------------------------------------------------------------
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc(body), body.length + 4);
  return out;
};

// An 8-bit RGB PNG of width x height pixels given as RGB bytes, row after
// row; `extra` chunks ([type, data]) go before the pixels.
export function pngOf(width, height, rgb, extra = []) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bits a sample
  header[9] = 2;  // RGB
  const raw = Buffer.alloc((3 * width + 1) * height);
  for (let y = 0; y < height; ++y) raw.set(rgb.subarray(3 * width * y, 3 * width * (y + 1)), y * (3 * width + 1) + 1);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    ...extra.map(([type, data]) => chunk(type, data)), chunk('IDAT', deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0))]);
}

// A PNG of width x height whose pixel (x, y) is colour(x, y) = [r, g, b].
export function png(width, height, colour) {
  const rgb = Buffer.alloc(3 * width * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) rgb.set(colour(x, y), 3 * (y * width + x));
  return pngOf(width, height, rgb);
}

// A picture like a photo, the same on every run: a sky, a darker ground,
// discs of colour and fine noise. { rgb, rgba }.
export function photo(width, height) {
  const rgb = Buffer.alloc(3 * width * height);
  const rgba = new Uint8Array(4 * width * height);
  const discs = Array.from({ length: 12 }, (_, i) => ({
    x: ((i * 7919) % 997) / 997 * width, y: ((i * 104729) % 991) / 991 * height,
    r: (0.03 + ((i * 31) % 17) / 170) * Math.min(width, height), colour: [(i * 67) % 256, (i * 151) % 256, (i * 29) % 256],
  }));
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) {
      let hash = Math.imul(x + 1, 374761393) ^ Math.imul(y + 1, 668265263);
      hash = Math.imul(hash ^ (hash >>> 13), 1274126177) >>> 24;
      const ground = y > height * 0.6;
      let colour = ground ? [90 - (60 * y) / height, 70, 30] : [60 + (120 * y) / height, 120 + (100 * y) / height, 230];
      for (const d of discs) if ((x - d.x) ** 2 + (y - d.y) ** 2 < d.r ** 2) colour = d.colour;
      for (let ch = 0; ch < 3; ++ch) {
        const v = Math.max(0, Math.min(255, Math.round(colour[ch] + (hash % 24) - 12)));
        rgb[3 * (y * width + x) + ch] = v;
        rgba[4 * (y * width + x) + ch] = v;
      }
      rgba[4 * (y * width + x) + 3] = 255;
    }
  return { rgb, rgba };
}

// Run in the page (its source passed as it is): draws a picture like a
// photo of width x height, encodes it as a JPEG, cuts it to `cut` bytes
// (keeps it whole for null) and drops it on the page as `name`. Resolves to
// the whole JPEG's length; window.droppedAt is when it was dropped.
export async function dropMadeJpeg(name, width, height, cut) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  const sky = context.createLinearGradient(0, 0, 0, height);
  sky.addColorStop(0, '#3d6fc4');
  sky.addColorStop(0.6, '#d7e7f4');
  sky.addColorStop(0.6, '#5a4a20');
  sky.addColorStop(1, '#1e1a0c');
  context.fillStyle = sky;
  context.fillRect(0, 0, width, height);
  for (let i = 0; i < 400; ++i) {
    context.fillStyle = `hsl(${(i * 47) % 360} 70% ${20 + (i % 60)}%)`;
    context.beginPath();
    context.arc((((i * 7919) % 1000) / 1000) * width, (((i * 104729) % 1000) / 1000) * height,
      (0.004 + (i % 13) / 400) * width, 0, 2 * Math.PI);
    context.fill();
  }
  const jpeg = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92));
  const transfer = new DataTransfer();
  transfer.items.add(new File([cut === null ? jpeg : jpeg.slice(0, cut)], name, { type: 'image/jpeg' }));
  window.droppedAt = performance.now();
  document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  return jpeg.size;
}
