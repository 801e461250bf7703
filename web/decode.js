// SPDX-License-Identifier: MIT
// Decoding a picture file for framing, the same way in every browser, into
// the core's copy of it (core.js, newPhoto):
//   - the file is checked before the browser decodes it: a PNG chunk by
//     chunk, each against its checksum, up to IEND; a JPEG segment by
//     segment up to its end marker; a WebP against the length it declares.
//     One that fails is damaged or cut short, and is not taken;
//   - a PNG loses its colour chunks and a JPEG its ICC profile: with
//     colorSpaceConversion 'none' Chromium and Firefox pass over them, and
//     WebKit does once they are gone;
//   - an SVG without a width and a height of its own is drawn at the
//     frame's 576 x 416, its view box kept;
//   - the browser decodes the rest once, at the picture's own size
//     (createImageBitmap: no colour conversion, alpha not premultiplied,
//     orientation from the file), and its pixels are read in bands of about
//     4 MiB into the copy, so that no second whole copy of them is made and
//     the decoded picture is let go at once.
import { context2d, frameWidth, frameHeight, reduction } from './frame.js';

const bandBytes = 4 << 20;

const ascii = (bytes, from, text) => [...text].every((ch, i) => bytes[from + i] === ch.charCodeAt(0));
const word = (bytes, at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
const littleWord = (bytes, at) => (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
const textOf = (bytes, from, to) => String.fromCharCode(...bytes.subarray(from, to));
const isText = (bytes) => bytes.every((b) => b === 9 || b === 10 || b === 13 || b >= 32);

// 'png', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'heic', 'avif', 'jxl', 'tiff',
// 'psd' or 'media' (another file of the HEIC family, a video mostly): the
// kind of picture the bytes begin as (an SVG is text with <svg in its
// first 4 KiB, or named or typed as SVG), or null.
export function kindOf(bytes, file = { name: '', type: '' }) {
  if (ascii(bytes, 0, '\x89PNG')) return 'png';
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return 'jpeg';
  if (ascii(bytes, 0, 'GIF8')) return 'gif';
  if (ascii(bytes, 0, 'RIFF') && ascii(bytes, 8, 'WEBP')) return 'webp';
  if (ascii(bytes, 0, 'BM') && littleWord(bytes, 2) === bytes.length) return 'bmp';
  if (ascii(bytes, 4, 'ftyp')) {
    // The major brand, then the compatible ones.
    const brands = textOf(bytes, 8, Math.min(bytes.length, word(bytes, 0)));
    if (/^(avif|avis)/.test(brands)) return 'avif';
    if (/heic|heix|hevc|hevx|heim|heis|mif1|msf1/.test(brands)) return 'heic';
    return /avif|avis/.test(brands) ? 'avif' : 'media';
  }
  if ((bytes[0] === 0xff && bytes[1] === 0x0a) || ascii(bytes, 4, 'JXL ')) return 'jxl';
  if (ascii(bytes, 0, 'II*\0') || ascii(bytes, 0, 'MM\0*')) return 'tiff';
  if (ascii(bytes, 0, '8BPS')) return 'psd';
  const head = bytes.subarray(0, 4096);
  const svgNamed = file.type === 'image/svg+xml' || /\.svgz?$/i.test(file.name);
  if (isText(head) && (svgNamed || /<svg/i.test(new TextDecoder().decode(head)))) return 'svg';
  return null;
}

export const kindNames = {
  png: 'a PNG', jpeg: 'a JPEG', gif: 'a GIF', webp: 'a WebP picture', bmp: 'a BMP picture', svg: 'an SVG picture',
  heic: 'an HEIC picture', avif: 'an AVIF picture', jxl: 'a JPEG XL picture', tiff: 'a TIFF picture',
  psd: 'a Photoshop document', media: 'a video or another file of the HEIC family',
};

// What a file of no kind above is, in words.
export function notAPicture(file, bytes) {
  if (bytes.length === 0) return 'an empty file';
  if (ascii(bytes, 0, '%PDF')) return 'a PDF document, not a picture';
  if (ascii(bytes, 0, 'PK\x03\x04')) return 'a ZIP archive (or a document made of one), not a picture';
  if (isText(bytes.subarray(0, 4096))) return 'a text file, not a picture';
  return `a file of ${bytes.length} bytes${file.type ? ` (${file.type})` : ''} that is no picture this browser decodes`;
}

let crcTable = null;

function crc32(bytes, from, to) {
  crcTable ??= Int32Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c;
  });
  let c = -1;
  for (let i = from; i < to; ++i) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function join(parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The chunks that would change a PNG's samples.
const colourChunks = new Set(['gAMA', 'cHRM', 'iCCP', 'sRGB', 'cICP', 'mDCv', 'cLLi']);

// A PNG's chunks checked up to IEND: { damaged } or { incomplete } in
// words, or { bytes } without its colour chunks.
export function checkPng(bytes) {
  const signature = '\x89PNG\r\n\x1a\n';
  if (bytes.length < 8 && ascii(bytes, 0, signature.slice(0, bytes.length)))
    return { incomplete: `it ends at byte ${bytes.length}, inside its signature` };
  if (!ascii(bytes, 0, signature)) return { damaged: 'its first 8 bytes are not those of a PNG' };
  const kept = [bytes.subarray(0, 8)];
  let dropped = false;
  for (let at = 8; ;) {
    if (at + 12 > bytes.length) return { incomplete: `it ends at byte ${bytes.length}, before its last chunk` };
    const type = textOf(bytes, at + 4, at + 8);
    if (!/^[A-Za-z]{4}$/.test(type)) return { damaged: `byte ${at} does not begin a chunk` };
    const end = at + 12 + word(bytes, at);
    if (end > bytes.length) return { incomplete: `it ends at byte ${bytes.length}, inside its chunk ${type}` };
    if (crc32(bytes, at + 4, end - 4) !== word(bytes, end - 4))
      return { damaged: `its chunk ${type} at byte ${at} does not match its checksum` };
    if (colourChunks.has(type)) dropped = true;
    else kept.push(bytes.subarray(at, end));
    if (type === 'IEND') return { bytes: dropped ? join(kept) : bytes };
    at = end;
  }
}

// A JPEG's segments walked to its end marker: { damaged } or { incomplete }
// in words, or { bytes } without its ICC profile (APP2 segments named
// ICC_PROFILE). A scan's coded data runs to the next marker that is no
// restart marker (0xd0 to 0xd7) and no stuffed 0xff 0x00.
export function checkJpeg(bytes) {
  const cut = { incomplete: `it ends at byte ${bytes.length}, before its end marker` };
  const kept = [bytes.subarray(0, 2)];
  let dropped = false;
  for (let at = 2; ;) {
    if (at >= bytes.length) return cut;
    if (bytes[at] !== 0xff) return { damaged: `byte ${at} does not begin a segment` };
    const start = at;
    while (bytes[at] === 0xff) ++at;
    if (at >= bytes.length) return cut;
    const marker = bytes[at++];
    if (marker === 0xd9) return { bytes: dropped ? join([...kept, bytes.subarray(start, at)]) : bytes };
    if (marker !== 0x01 && !(marker >= 0xd0 && marker <= 0xd7)) {
      if (at + 2 > bytes.length) return cut;
      const length = (bytes[at] << 8) | bytes[at + 1];
      if (length < 2) return { damaged: `its segment at byte ${start} is ${length} bytes long` };
      at += length;
      if (marker === 0xda) {
        const coded = (i) => bytes[i] !== 0xff || bytes[i + 1] === 0 || (bytes[i + 1] >= 0xd0 && bytes[i + 1] <= 0xd7);
        while (at < bytes.length && coded(at)) at += bytes[at] === 0xff ? 2 : 1;
      }
      if (at > bytes.length) return cut;
    }
    if (marker === 0xe2 && ascii(bytes, start + 4, 'ICC_PROFILE\0')) dropped = true;
    else kept.push(bytes.subarray(start, at));
  }
}

// { damaged } or { incomplete } in words, or { bytes } to decode.
export function check(kind, bytes) {
  if (kind === 'png') return checkPng(bytes);
  if (kind === 'jpeg') return checkJpeg(bytes);
  if (kind === 'webp' && bytes.length < 8 + littleWord(bytes, 4))
    return { incomplete: `it is ${bytes.length} bytes long, where its header says ${8 + littleWord(bytes, 4)}` };
  return { bytes };
}

// The SVG's text with the frame's size given to its root when it lacks a
// width or a height of its own (a length, not a percentage), or null when
// it does not parse as SVG.
export function sizedSvg(text) {
  const svg = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = svg.documentElement;
  if (root.localName !== 'svg' || svg.getElementsByTagName('parsererror').length > 0) return null;
  const own = (name) => /^\s*[+]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*(px|pt|pc|cm|mm|in|em|ex|q)?\s*$/i
    .test(root.getAttribute(name) || '');
  if (own('width') && own('height')) return text;
  root.setAttribute('width', String(frameWidth));
  root.setAttribute('height', String(frameHeight));
  return new XMLSerializer().serializeToString(svg);
}

// A canvas with the SVG drawn at its own size, or null.
async function drawSvg(bytes) {
  const text = sizedSvg(new TextDecoder().decode(bytes));
  if (text === null) return null;
  const url = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth || frameWidth;
    canvas.height = image.naturalHeight || frameHeight;
    context2d(canvas).drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas;
  } catch {
    return null;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// Rows of a band: whole blocks of the reduction, about bandBytes of RGBA.
const bandRows = (width, height) => {
  const k = reduction(width, height);
  return k * Math.max(1, Math.floor(bandBytes / (4 * width * k)));
};

// A new photo of the core for a width x height picture whose RGBA rows
// `band(first, count)` gives, read a band at a time; null when the core
// has no memory for it or refuses a band.
export function readPhoto(core, width, height, band) {
  const photo = core.newPhoto(width, height, reduction(width, height));
  if (photo === null) return null;
  const rows = bandRows(width, height);
  for (let first = 0; first < height; first += rows) {
    const count = Math.min(rows, height - first);
    if (core.addPhotoRows(photo, band(first, count), count) !== 0) {
      core.freePhoto(photo);
      return null;
    }
  }
  return photo;
}

// The photo of a decoded picture (an ImageBitmap or a canvas), its bands
// drawn one at a time onto a canvas of their own.
function readDecoded(core, source) {
  const { width, height } = source;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = Math.min(height, bandRows(width, height));
  const context = context2d(canvas);
  context.imageSmoothingEnabled = false;
  try {
    return readPhoto(core, width, height, (first, count) => {
      context.clearRect(0, 0, width, count);
      context.drawImage(source, 0, first, width, count, 0, 0, width, count);
      return context.getImageData(0, 0, width, count).data;
    });
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

// Decodes a file of the given kind (kindOf; null for one of no kind known
// here, which the browser may still decode) into a photo of the core:
// { photo } (its decoded size in photo.decodedWidth, photo.decodedHeight),
// or { refused } saying in words what the file is: damaged, incomplete, a
// kind this browser does not decode, no picture, or too large.
export async function decodePhoto(core, file, bytes, kind) {
  const name = kindNames[kind] || 'a picture';
  const bare = name.replace(/^an? /, '');
  const checked = check(kind, bytes);
  if (checked.damaged) return { refused: `a damaged ${bare}: ${checked.damaged}; take an undamaged copy of the file` };
  if (checked.incomplete) return { refused: `an incomplete ${bare}, cut short: ${checked.incomplete}; take the whole file` };
  let source = null;
  try {
    source = kind === 'svg' ? await drawSvg(checked.bytes)
      : await createImageBitmap(new Blob([checked.bytes]),
        { colorSpaceConversion: 'none', premultiplyAlpha: 'none', imageOrientation: 'from-image' });
  } catch {
    source = null;
  }
  if (source === null) {
    if (kind === null) return { refused: `${notAPicture(file, bytes)}: this browser cannot decode it as a picture` };
    if (kind === 'png' || kind === 'jpeg' || kind === 'gif')
      return { refused: `${name} that this browser cannot decode (damaged or cut short); take an undamaged copy of the file` };
    return { refused: `${name}, which this browser cannot decode: convert it to JPEG or PNG first` };
  }
  const { width, height } = source;
  let photo = null;
  try {
    photo = readDecoded(core, source);
  } catch {
    photo = null;
  } finally {
    if (source.close) source.close();
  }
  if (photo === null) return { refused: `${name} of ${width} × ${height}, more than this browser can read into memory: scale it down first` };
  return { photo: Object.assign(photo, { decodedWidth: width, decodedHeight: height }) };
}
