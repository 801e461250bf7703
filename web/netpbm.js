// SPDX-License-Identifier: MIT
// The page's own decoder of Netpbm files, for framing a PPM like a photo: a
// P3 (text) or P6 (binary) PPM of any size, 8 or 16 bits a sample, decoded
// to RGBA pixels. A 192 x 416 P6 does not come here: the command line's
// reader in the core takes it byte for byte (core.js, readExact).
export const maxPixels = 40_000_000;

const names = {
  P1: 'a black-and-white PBM (P1, text)', P2: 'a grey PGM (P2, text)', P3: 'a PPM (P3, text)',
  P4: 'a black-and-white PBM (P4)', P5: 'a grey PGM (P5)', P6: 'a PPM (P6)', P7: 'a PAM (P7)',
  PF: 'a colour PFM (floating point)', Pf: 'a grey PFM (floating point)',
};

// 'P1' ... 'P7', 'PF', 'Pf', or null: the magic at the file's start.
export function magicOf(bytes) {
  if (bytes.length < 2 || bytes[0] !== 0x50) return null;
  const magic = String.fromCharCode(bytes[0], bytes[1]);
  return names[magic] ? magic : null;
}

export const kindName = (magic) => names[magic];

const isSpace = (b) => b === 0x20 || b === 0x09 || b === 0x0a || b === 0x0b || b === 0x0c || b === 0x0d;

// Reads the header's numbers after the magic: { values, end }, end the
// offset of the single whitespace byte that ends the last one. Comments
// (# to the end of the line) count as whitespace.
function headerNumbers(bytes, count) {
  const values = [];
  let at = 2;
  while (values.length < count) {
    while (at < bytes.length && (isSpace(bytes[at]) || bytes[at] === 0x23)) {
      if (bytes[at] === 0x23) while (at < bytes.length && bytes[at] !== 0x0a && bytes[at] !== 0x0d) ++at;
      else ++at;
    }
    let value = 0;
    const start = at;
    while (at < bytes.length && bytes[at] >= 0x30 && bytes[at] <= 0x39 && at - start < 9) value = value * 10 + bytes[at++] - 0x30;
    if (at === start || (at < bytes.length && !isSpace(bytes[at]) && bytes[at] !== 0x23)) return null;
    values.push(value);
  }
  return { values, end: at };
}

// { magic, width, height, maxval } of a P3 or P6 file, or { magic, error }
// saying in words what is wrong with it (magic null when it is no Netpbm
// file at all).
export function readHeader(bytes) {
  const magic = magicOf(bytes);
  if (magic !== 'P3' && magic !== 'P6') return { magic, error: 'not a PPM' };
  const header = headerNumbers(bytes, 3);
  if (header === null) return { magic, error: 'its header (width, height, maximum value) does not read as numbers' };
  const [width, height, maxval] = header.values;
  if (width < 1 || height < 1) return { magic, error: `its size ${width} × ${height} holds no pixel` };
  if (maxval < 1 || maxval > 65535) return { magic, error: `its maximum value ${maxval} is not within 1 to 65535` };
  if (width * height > maxPixels)
    return { magic, width, height, error: `${width} × ${height} is more than the page takes (${maxPixels / 1e6} megapixels)` };
  return { magic, width, height, maxval, end: header.end };
}

// { width, height, rgba } of a P3 or P6 file, its samples scaled to 0..255,
// or { magic, error } as readHeader says, or when its pixels are cut short.
export function decodePpm(bytes) {
  const header = readHeader(bytes);
  if (header.error) return header;
  const { magic, width, height, maxval } = header;
  const samples = 3 * width * height;
  const rgba = new Uint8ClampedArray(4 * width * height).fill(255);
  const scale = (v) => (maxval === 255 ? v : Math.round((Math.min(v, maxval) * 255) / maxval));
  let at = header.end + 1;
  if (magic === 'P6') {
    const wide = maxval > 255;
    const needed = samples * (wide ? 2 : 1);
    if (bytes.length - at < needed)
      return { magic, error: `its pixels are cut short: ${bytes.length - at} bytes where ${width} × ${height} needs ${needed}` };
    for (let s = 0, o = 0; s < samples; ++s, o += (s % 3 === 0 ? 2 : 1)) {
      rgba[o] = scale(wide ? (bytes[at] << 8) | bytes[at + 1] : bytes[at]);
      at += wide ? 2 : 1;
    }
  } else {
    at = header.end;
    for (let s = 0, o = 0; s < samples; ++s, o += (s % 3 === 0 ? 2 : 1)) {
      while (at < bytes.length && isSpace(bytes[at])) ++at;
      let value = 0;
      const start = at;
      while (at < bytes.length && bytes[at] >= 0x30 && bytes[at] <= 0x39 && at - start < 6) value = value * 10 + bytes[at++] - 0x30;
      if (at === start) {
        return { magic, error: at >= bytes.length ? `its pixels are cut short: ${s} of ${samples} samples`
          : `sample ${s + 1} of ${samples} is not a number` };
      }
      rgba[o] = scale(value);
    }
  }
  return { magic, width, height, rgba };
}
