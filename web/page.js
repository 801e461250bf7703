// SPDX-License-Identifier: MIT
// The page: takes a picture, frames it, converts it in workers and offers
// the results. Its own scripts are fetched once while the page loads and the
// worker is started from copies of them in memory, so that neither a
// conversion nor a new worker after a cancel makes any request.
//
// One picture at a time: taking a new file (chosen, dropped or refused)
// clears every result of the one before, and cancels its conversion.
import { frameOnto, paint, gridWidth, gridHeight, frameWidth, frameHeight } from './frame.js';
import { magicOf, kindName, readHeader, decodePpm } from './netpbm.js';
import { convertInWorkers, poolSize, startWorkers } from './pool.js';

const $ = (id) => document.getElementById(id);
const colourNames = ['black', 'white', 'red', 'cyan', 'purple', 'green', 'blue', 'yellow', 'orange',
  'light orange', 'pink', 'light cyan', 'light purple', 'light green', 'light blue', 'light yellow'];
const paletteRgb = [[0, 0, 0], [255, 255, 255], [182, 31, 33], [77, 240, 255], [180, 63, 255], [68, 226, 55],
  [26, 52, 255], [220, 215, 27], [202, 84, 0], [233, 176, 114], [231, 146, 147], [154, 247, 253],
  [224, 159, 255], [143, 228, 147], [130, 144, 255], [229, 222, 133]];
const searchShare = 0.985;  // of the conversion's time; the final pass takes the rest
const announcedSteps = [0.25, 0.5, 0.75];  // what the live region says of the progress

const state = {
  workerUrl: null,
  reader: null,   // the page's own worker, which reads the files taken
  ready: false,
  choices: 0,     // the count of colour choices the search runs through, as the core says
  taken: 0,       // counts the files taken: a file read after a newer one was taken is dropped
  name: 'picture',
  file: '',       // the file's own name
  bitmap: null,   // a decoded picture, framed again when the mode changes
  exact: false,   // a 192 x 416 P6 taken byte for byte: no framing
  rgb: null,      // what the next conversion takes
  started: 0,
  conversion: null,  // the running conversion's AbortController
  urls: [],
  cleared: 0,     // counts the clearings of results: a result finished after one is dropped
  pending: null,  // the answer a 'readExact' waits for
  announced: 0,   // of announcedSteps
};

// The live region: a handful of things per conversion. The details of the
// search go to a line of their own that is not announced.
function say(text) { $('status').textContent = text; }
function detail(text) { $('detail').textContent = text; }

function complain(text) {
  $('message').textContent = text;
  $('message').hidden = false;
}

function clearComplaint() {
  $('message').hidden = true;
  $('message').textContent = '';
}

// Blob URLs of the worker and the modules it imports, with each import
// pointed at the copy before it.
async function workerSource() {
  const text = async (file) => (await fetch(new URL(file, import.meta.url))).text();
  const blob = (source) => URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  const engine = blob(await text('vicfit-wasm.js'));
  const core = blob((await text('core.js')).replace("'./vicfit-wasm.js'", `'${engine}'`));
  return blob((await text('worker.js')).replace("'./core.js'", `'${core}'`));
}

function startReader() {
  state.ready = false;
  state.reader = new Worker(state.workerUrl, { type: 'module' });
  state.reader.onmessage = ({ data }) => answer(data);
  state.reader.onerror = (event) => {
    event.preventDefault();
    failed(`its worker stopped${event.message ? ` (${event.message})` : ''}`);
  };
}

// Ends the reader and whatever it was doing, and starts a new one.
function restartReader() {
  state.reader.terminate();
  if (state.pending) state.pending(null);
  state.pending = null;
  startReader();
}

function answer(data) {
  if (data.type === 'ready') {
    state.ready = true;
    state.choices = data.choices;
    if (state.taken === 0) say('Ready: choose or drop a picture.');
    updateButtons();
  } else if (data.type === 'readExact') {
    const resolve = state.pending;
    state.pending = null;
    if (resolve) resolve(data.result);
  } else if (data.type === 'failed') {
    failed(data.message);
  }
}

// A failure of the reader's core: the read it ran fails, the reader is
// replaced and the page goes on; a core that fails before it is ready would
// only fail again.
function failed(message) {
  if (!state.ready) {
    complain(`The converter failed: ${message}.`);
    say('');
    return;
  }
  restartReader();
  complain(`The converter failed: ${message}.`);
}

// The one door to a conversion: 192 x 416 RGB bytes in, a promise of the
// core's result out ({ status, preview, program, colours }); onProgress gets
// each progress message ({ kind, a, b, c, error }) in the search's order.
// The search is spread over fresh workers, one a core up to 8, which end
// with the conversion; when `signal` aborts, they end and the promise
// rejects. The reader goes on reading files meanwhile.
function startConversion(rgb, { onProgress, signal }) {
  const workers = startWorkers(state.workerUrl, poolSize(navigator.hardwareConcurrency));
  return convertInWorkers(rgb, {
    workers,
    onProgress: (kind, a, b, c, error) => onProgress({ kind, a, b, c, error }),
    signal,
  });
}

let searched = 0;
let lines = 0;

function progress({ kind, a, b, c, error }) {
  if (kind === 'improved') {
    detail(`Searching: best so far bck=${a}, brd=${b}, aux=${c} (error ${error.toFixed(0)})`);
  } else if (kind === 'searched') {
    searched = a;
  } else if (kind === 'line') {
    lines = a + 1;
    detail(`Final pass: line ${a + 1} of ${gridHeight}`);
  }
  const done = (searched / state.choices) * searchShare + (lines / gridHeight) * (1 - searchShare);
  $('progress').value = done;
  while (state.announced < announcedSteps.length && done >= announcedSteps[state.announced])
    say(`Converting ${state.file}: ${Math.round(announcedSteps[state.announced++] * 100)} % done.`);
  const elapsed = (performance.now() - state.started) / 1000;
  if (done > 0.02) $('time-left').textContent = `about ${Math.ceil((elapsed / done) * (1 - done))} s left`;
}

function converting() { return state.conversion !== null; }

// A button that disables itself (Convert as a conversion starts, Cancel as
// it ends) would drop the focus to the page's body: it moves on to the
// control that takes over, unless the user has put it somewhere else.
function passFocus(from, to) {
  const at = document.activeElement;
  if (at === from || at === null || at === document.body) to.focus({ preventScroll: true });
}

function updateButtons() {
  $('convert').disabled = !state.ready || !state.rgb || converting();
  $('cancel').disabled = !converting();
  $('framing').disabled = converting() || state.exact;
}

// Clears the results of a conversion: preview, colours, downloads, progress.
function clearResults() {
  ++state.cleared;
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls = [];
  $('downloads').hidden = true;
  $('colours').textContent = 'The VIC-20 picture';
  $('preview').getContext('2d').clearRect(0, 0, gridWidth, gridHeight);
  $('preview').setAttribute('aria-label', 'The VIC-20 picture: none yet');
  $('progress').value = 0;
  $('time-left').textContent = '';
  detail('');
}

// Clears the picture taken before, and all that came of it.
function clearPicture() {
  clearResults();
  clearComplaint();
  state.rgb = null;
  state.bitmap = null;
  state.exact = false;
  $('source').getContext('2d').clearRect(0, 0, gridWidth, gridHeight);
  $('source').setAttribute('aria-label', 'The picture, as the converter takes it: none yet');
  $('framing-note').textContent = '';
  $('chosen').textContent = '';
  say('');
  updateButtons();
}

async function convert() {
  clearComplaint();
  clearResults();
  const conversion = new AbortController();
  state.conversion = conversion;
  searched = 0;
  lines = 0;
  state.announced = 0;
  state.started = performance.now();
  say(`Converting ${state.file} ...`);
  updateButtons();
  passFocus($('convert'), $('cancel'));
  try {
    const result = await startConversion(state.rgb, { onProgress: progress, signal: conversion.signal });
    const seconds = ((performance.now() - state.started) / 1000).toFixed(1);
    endConversion();
    if (result.status !== 0) throw new Error('it ran out of memory');
    await converted(result, seconds);
  } catch (error) {
    if (conversion.signal.aborted) return;
    endConversion();
    passFocus($('cancel'), $('convert'));
    clearResults();
    complain(`The converter failed: ${error.message}.`);
    say(`The conversion of ${state.file} failed.`);
  }
}

function endConversion() {
  state.conversion = null;
  state.started = 0;
  $('time-left').textContent = '';
  updateButtons();
}

function cancel(text = 'Cancelled.') {
  if (!converting()) return;
  state.conversion.abort();
  endConversion();
  clearResults();
  say(text);
}

function link(id, bytes, type, name) {
  const url = URL.createObjectURL(bytes instanceof Blob ? bytes : new Blob([bytes], { type }));
  state.urls.push(url);
  $(id).href = url;
  $(id).download = name;
  $(id).textContent = name;
}

// The preview file as the command line writes it.
function ppmOf(rgb) {
  const header = new TextEncoder().encode(`P6\n${gridWidth} ${gridHeight}\n255\n`);
  const file = new Uint8Array(header.length + rgb.length);
  file.set(header);
  file.set(rgb, header.length);
  return file;
}

const colourText = (label, n) => `${label} = ${n} (${colourNames[n]})`;

// "NAME = " and a swatch of colour n with its number and name. The swatch's
// colour is set through its style object: the page's content security policy
// refuses style attributes.
function named(label, n) {
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.backgroundColor = `rgb(${paletteRgb[n].join(', ')})`;
  return [`${label} = `, swatch, `${n} (${colourNames[n]})`];
}

async function converted(result, seconds) {
  $('progress').value = 1;
  const cleared = state.cleared;
  paint($('preview'), result.preview);
  const { bck, brd, aux } = result.colours;
  const colours = `${colourText('bck', bck)}, ${colourText('brd', brd)}, ${colourText('aux', aux)}`;
  $('preview').setAttribute('aria-label', `The VIC-20 picture of ${state.file}, in its colours ${colours}`);
  $('colours').replaceChildren(...named('bck', bck), ', ', ...named('brd', brd), ', ', ...named('aux', aux));
  const png = await new Promise((resolve) => $('preview').toBlob(resolve, 'image/png'));
  if (cleared !== state.cleared) return;
  link('download-bin', result.program, 'application/octet-stream', `${state.name}.bin`);
  link('download-ppm', ppmOf(result.preview), 'image/x-portable-pixmap', `${state.name}-preview.ppm`);
  link('download-png', png, 'image/png', `${state.name}-preview.png`);
  $('downloads').hidden = false;
  detail('');
  // What a drop refused meanwhile, or a failure of the reader, is past.
  clearComplaint();
  say(`Converted ${state.file} in ${seconds} s: ${colours}.`);
  passFocus($('cancel'), $('result'));
  showResult();
}

// On a narrow screen the preview lies below the fold. What the user sees is
// the visual viewport, which on a phone may be a part of the page's layout
// (zoomed in, or the page laid out wider than the screen).
function showResult() {
  const view = window.visualViewport ?? { offsetLeft: 0, offsetTop: 0, width: innerWidth, height: innerHeight };
  const box = $('result').getBoundingClientRect();
  if (box.top < view.offsetTop || box.bottom > view.offsetTop + view.height ||
      box.left < view.offsetLeft || box.right > view.offsetLeft + view.width)
    $('result').scrollIntoView({ block: 'start', inline: 'nearest' });
}

// The core's readExact, run in the reader: its result, or null when the
// reader failed or was replaced meanwhile.
function readExact(bytes) {
  return new Promise((resolve) => {
    if (state.pending) state.pending(null);
    state.pending = resolve;
    state.reader.postMessage({ type: 'readExact', file: bytes });
  });
}

const coreKinds = { 4: 'a grey PGM (P5)', 6: 'a PAM (P7)', 17: 'a PPM (P6)' };

// What a file that is no picture this browser decodes is, in words.
function whatItIs(file, bytes) {
  const ascii = (from, text) => [...text].every((ch, i) => bytes[from + i] === ch.charCodeAt(0));
  if (bytes.length === 0) return 'an empty file';
  if (ascii(0, '\x89PNG')) return 'a PNG that this browser cannot decode (damaged or cut short)';
  if (bytes[0] === 0xff && bytes[1] === 0xd8) return 'a JPEG that this browser cannot decode (damaged or cut short)';
  if (ascii(0, 'GIF8')) return 'a GIF that this browser cannot decode (damaged or cut short)';
  if (ascii(0, 'RIFF') && ascii(8, 'WEBP')) return 'a WebP that this browser cannot decode';
  if (ascii(4, 'ftyp')) return 'an HEIC, AVIF or video file that this browser cannot decode';
  if (ascii(0, 'II*\0') || ascii(0, 'MM\0*')) return 'a TIFF, which browsers do not decode';
  if (ascii(0, '%PDF')) return 'a PDF document, not a picture';
  if (ascii(0, 'PK\x03\x04')) return 'a ZIP archive (or a document made of one), not a picture';
  const head = bytes.subarray(0, 4096);
  const text = head.every((b) => b === 9 || b === 10 || b === 13 || b >= 32);
  if (text && /<svg/i.test(new TextDecoder().decode(head))) return 'an SVG that this browser cannot draw';
  if (text) return 'a text file, not a picture';
  return `a file of ${bytes.length} bytes${file.type ? ` (${file.type})` : ''} that is no picture this browser decodes`;
}

// A decoded picture that drawImage takes, with its width and height, or
// null. What createImageBitmap refuses, SVG above all, goes through an image
// element, at its own size or at the frame's when it has none.
async function decode(file) {
  try {
    return await createImageBitmap(file);
  } catch {
    const url = URL.createObjectURL(file);
    try {
      const image = new Image();
      image.src = url;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth || frameWidth;
      canvas.height = image.naturalHeight || frameHeight;
      canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height);
      return canvas;
    } catch {
      return null;
    } finally {
      URL.revokeObjectURL(url);
    }
  }
}

// Reads a Netpbm file: a 192 x 416 P6 goes to the command line's reader in
// the core; a PPM of another size or P3 is framed like a photo. Returns
// true when the picture was taken.
async function takeNetpbm(file, bytes, magic, taken) {
  const current = () => taken === state.taken;
  const header = readHeader(bytes);
  if (magic === 'P6' && header.width === gridWidth && header.height === gridHeight) {
    const read = await readExact(bytes);
    if (!current() || read === null) return false;
    if (read.status === 0) {
      state.rgb = read.rgb;
      state.exact = true;
      paint($('source'), read.rgb);
      $('source').setAttribute('aria-label', `The picture, as the converter takes it: ${file.name}, byte for byte`);
      $('framing-note').textContent = 'A 192 × 416 PPM (P6) is taken as it is, byte for byte: no framing.';
      say(`${file.name}: a 192 × 416 PPM, taken byte for byte; ready to convert.`);
      return true;
    }
    complain(read.status === 1
      ? `${file.name} is a 192 × 416 PPM (P6) whose header the converter does not read: its first line must be ` +
        'exactly P6, then the size line 192 416 and the maximum value, each on a line of its own.'
      : `${file.name} is ${coreKinds[read.kind] || 'a Netpbm file'} of ${read.width} × ${read.height} that the ` +
        'converter does not take: a 192 × 416 PPM (P6) must have the maximum value 255.');
    return false;
  }
  if (magic !== 'P3' && magic !== 'P6') {
    complain(`${file.name} is ${kindName(magic)}: the page reads PPM files (P3 or P6), and photos. ` +
      'Save it as PNG or PPM to convert it.');
    return false;
  }
  const ppm = decodePpm(bytes);
  if (ppm.error) {
    complain(`${file.name} is ${kindName(magic)} that cannot be read: ${ppm.error}.`);
    return false;
  }
  state.bitmap = await createImageBitmap(new ImageData(ppm.rgba, ppm.width, ppm.height));
  if (!current()) return false;
  frame();
  say(`${file.name}: ${kindName(magic)} of ${ppm.width} × ${ppm.height}, framed; ready to convert.`);
  return true;
}

// Takes a new file: whatever was before is cleared, a conversion running is
// cancelled.
async function take(file) {
  const taken = ++state.taken;
  const replaced = converting() ? ` (the conversion of ${state.file} is cancelled)` : '';
  cancel();
  clearPicture();
  state.file = file.name;
  state.name = file.name.replace(/\.[^.]*$/, '') || 'picture';
  $('chosen').textContent = `Taken: ${file.name}`;
  say(`Reading ${file.name}${replaced} ...`);
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (taken !== state.taken) return;
  const magic = magicOf(bytes);
  if (magic || /\.(ppm|pgm|pnm|pbm|pfm|pam)$/i.test(file.name)) {
    const ok = magic ? await takeNetpbm(file, bytes, magic, taken)
      : (complain(`${file.name} is named as a Netpbm file but is ${whatItIs(file, bytes)}.`), false);
    if (taken !== state.taken) return;
    if (!ok) refused(file);
    updateButtons();
    return;
  }
  const picture = await decode(file);
  if (taken !== state.taken) return;
  if (picture === null) {
    complain(`${file.name} is ${whatItIs(file, bytes)}: this browser cannot decode it as a picture.`);
    refused(file);
    return;
  }
  state.bitmap = picture;
  frame();
  say(`${file.name}: ${picture.width} × ${picture.height}, framed; ready to convert.`);
}

function refused(file) {
  $('chosen').textContent = '';
  say(`${file.name} was not taken; choose or drop another picture.`);
  updateButtons();
}

function frame() {
  const mode = document.querySelector('input[name="mode"]:checked').value;
  state.rgb = frameOnto($('source'), state.bitmap, mode);
  $('source').setAttribute('aria-label', `The picture, as the converter takes it: ${state.file}, framed to ` +
    (mode === 'cover' ? 'cover the screen' : 'fit the screen'));
  $('framing-note').textContent = '';
  updateButtons();
}

function wire() {
  // The input forgets its file once taken, so that choosing the same file
  // again (changed, perhaps) reads it again; the page names it instead.
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    $('file').value = '';
    if (file) take(file);
  });
  for (const radio of document.querySelectorAll('input[name="mode"]'))
    radio.addEventListener('change', () => { if (state.bitmap) { clearResults(); frame(); } });
  $('choose').addEventListener('click', () => $('file').click());
  $('convert').addEventListener('click', convert);
  $('cancel').addEventListener('click', () => {
    cancel();
    passFocus($('cancel'), $('convert'));
  });
  const drop = $('drop');
  for (const type of ['dragenter', 'dragover']) {
    document.addEventListener(type, (event) => { event.preventDefault(); drop.classList.add('over'); });
  }
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const files = event.dataTransfer.files;
    if (files.length > 1) {
      complain(`${files.length} files were dropped; the page converts one picture at a time: drop just one.`);
    } else if (files.length === 1) {
      take(files[0]);
    }
  });
}

wire();
try {
  state.workerUrl = await workerSource();
  startReader();
} catch (error) {
  complain(`The converter could not be loaded (${error.message}). Open the page through a web server: see the README.`);
}
