// SPDX-License-Identifier: MIT
// The page: takes a picture, frames it, converts it in workers and offers
// the results. Its own scripts are fetched once while the page loads and the
// worker is started from copies of them in memory, so that neither a
// conversion nor a new worker after a cancel makes any request.
//
// One picture at a time: taking a new file (chosen, dropped or refused)
// clears every result of the one before, and cancels its conversion.
//
// A photo is framed by the page's own copy of the core, loaded here in the
// page itself (a frame takes a few tens of milliseconds, and gestures want
// it at once): decode.js reads the decoded photo into it, frame.js turns the
// view into rectangles, gestures.js and the framing controls change the
// view and the adjustments, and each change frames the photo again at the
// next animation frame.
import { loadCore } from './core.js';
import { decodePhoto, kindOf, kindNames, notAPicture, readPhoto } from './decode.js';
import { clampView, context2d, cover, fit, framing, paint, gridWidth, gridHeight } from './frame.js';
import { wireGestures } from './gestures.js';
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
  framer: null,   // the page's own core, which frames photos, once loaded
  photo: null,    // the core's copy of the photo taken (core.js, newPhoto)
  view: null,     // where the frame lies on it (frame.js)
  described: '',  // the photo in words, for the status
  framing: 0,     // an animation frame asked for to frame the photo again, or 0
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
// Whether the frame can be moved on a photo now.
const framable = () => state.photo !== null && !converting();

function updateButtons() {
  $('convert').disabled = !state.ready || !state.rgb || converting();
  $('cancel').disabled = !converting();
  $('framing').disabled = !framable();
  // The picture is a tab stop only while it moves.
  if (framable()) $('source').tabIndex = 0;
  else $('source').removeAttribute('tabindex');
}

// Clears the results of a conversion: preview, colours, downloads, progress.
function clearResults() {
  ++state.cleared;
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls = [];
  $('downloads').hidden = true;
  $('colours').textContent = 'The VIC-20 picture';
  context2d($('preview')).clearRect(0, 0, gridWidth, gridHeight);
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
  dropPhoto();
  resetControls();
  state.exact = false;
  context2d($('source')).clearRect(0, 0, gridWidth, gridHeight);
  $('source').setAttribute('aria-label', 'The picture, as the converter takes it: none yet');
  $('framing-note').textContent = '';
  $('chosen').textContent = '';
  say('');
  updateButtons();
}

async function convert() {
  clearComplaint();
  clearResults();
  const rgb = state.rgb;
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
    const result = await startConversion(rgb, { onProgress: progress, signal: conversion.signal });
    const seconds = ((performance.now() - state.started) / 1000).toFixed(1);
    endConversion();
    if (result.status !== 0) throw new Error('it ran out of memory');
    await converted(result, rgb, seconds);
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

// A name as the command line takes it, quoted when a shell would split it.
const shellWord = (name) => (/^[\w.,+@%/-]+$/.test(name) ? name : `"${name}"`);

async function converted(result, rgb, seconds) {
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
  link('download-framed', ppmOf(rgb), 'image/x-portable-pixmap', `${state.name}-framed.ppm`);
  $('framed-command').textContent =
    `vicfit ${shellWord(`${state.name}-framed`)} ${shellWord(`${state.name}-preview`)} ${shellWord(`${state.name}.bin`)}`;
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
  const framer = await framerLoaded;
  if (!current() || framer === null) return false;
  const photo = readPhoto(framer, ppm.width, ppm.height,
    (first, count) => ppm.rgba.subarray(4 * ppm.width * first, 4 * ppm.width * (first + count)));
  if (photo === null) {
    complain(`${file.name} is ${kindName(magic)} of ${ppm.width} × ${ppm.height}, more than this browser can frame.`);
    return false;
  }
  startFraming(photo, `${kindName(magic)} of ${ppm.width} × ${ppm.height}`);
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
    let ok = false;
    if (magic) ok = await takeNetpbm(file, bytes, magic, taken);
    else complain(`${file.name} is named as a Netpbm file but is ${kindNames[kindOf(bytes, file)] || notAPicture(file, bytes)}.`);
    if (taken !== state.taken) return;
    if (!ok) refused(file);
    updateButtons();
    return;
  }
  const framer = await framerLoaded;
  if (framer === null) {
    refused(file);
    return;
  }
  const decoded = await decodePhoto(framer, file, bytes, kindOf(bytes, file));
  if (taken !== state.taken) {
    if (decoded.photo) framer.freePhoto(decoded.photo);
    return;
  }
  if (decoded.refused) {
    complain(`${file.name} is ${decoded.refused}.`);
    refused(file);
    return;
  }
  startFraming(decoded.photo, `${decoded.photo.decodedWidth} × ${decoded.photo.decodedHeight}`);
}

function refused(file) {
  $('chosen').textContent = '';
  say(`${file.name} was not taken; choose or drop another picture.`);
  updateButtons();
}

// Lets the photo go, and any framing of it still to come.
function dropPhoto() {
  if (state.framing) cancelAnimationFrame(state.framing);
  state.framing = 0;
  if (state.photo) state.framer.freePhoto(state.photo);
  state.photo = null;
  state.view = null;
}

// What the status says of a framed photo that waits for its conversion.
const framedStatus = () => `${state.file}: ${state.described}, framed; ready to convert.`;

// A new photo starts at cover with the sliders at 0.
function startFraming(photo, described) {
  state.photo = photo;
  state.described = described;
  resetFraming();
  say(framedStatus());
}

const sliders = ['brightness', 'contrast', 'saturation'];

// The framing controls as a new picture finds them.
function resetControls() {
  for (const id of sliders) {
    $(id).value = '0';
    $(`${id}-value`).textContent = '0';
  }
  $('framing').querySelector('input[value="cover"]').checked = true;
}

function resetFraming() {
  resetControls();
  state.view = cover(state.photo.width, state.photo.height);
  frame();
}

const adjustments = () => Object.fromEntries(sliders.map((id) => [id, Number($(id).value)]));

// Frames the photo in its view, now, and shows it.
function frame() {
  const { width, height } = state.photo;
  state.rgb = state.framer.framePhoto(state.photo, framing(width, height, state.view), adjustments());
  if (state.rgb === null) {
    complain(`The framing of ${state.file} failed.`);
    return;
  }
  paint($('source'), state.rgb);
  for (const id of sliders) $(`${id}-value`).textContent = $(id).value;
  const mode = document.querySelector('input[name="mode"]:checked');
  $('source').setAttribute('aria-label', `The picture, as the converter takes it: ${state.file}, ` +
    (mode ? `framed to ${mode.value === 'cover' ? 'cover' : 'fit'} the screen` : `zoomed ${state.view.zoom.toFixed(2)} times`));
  updateButtons();
}

// A change of the framing: the photo is framed again at the next animation
// frame (many changes before it make one framing), and whatever was
// converted before goes.
function reframe(update) {
  if (!framable()) return;
  if (update) {
    state.view = clampView(state.photo.width, state.photo.height, update(state.photo.width, state.photo.height, state.view));
    for (const radio of document.querySelectorAll('input[name="mode"]')) radio.checked = false;
  }
  if (!$('downloads').hidden || $('status').textContent !== framedStatus()) {
    clearResults();
    say(framedStatus());
  }
  if (!state.framing) state.framing = requestAnimationFrame(() => {
    state.framing = 0;
    frame();
  });
}

function wire() {
  // The input forgets its file once taken, so that choosing the same file
  // again (changed, perhaps) reads it again; the page names it instead.
  $('file').addEventListener('change', () => {
    const file = $('file').files[0];
    $('file').value = '';
    if (file) take(file);
  });
  for (const radio of document.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener('change', () => {
      if (!framable()) return;
      state.view = (radio.value === 'cover' ? cover : fit)(state.photo.width, state.photo.height);
      reframe();
    });
  }
  for (const id of sliders) $(id).addEventListener('input', () => reframe());
  $('reset').addEventListener('click', () => {
    if (!framable()) return;
    resetControls();
    state.view = cover(state.photo.width, state.photo.height);
    reframe();
  });
  $('choose').addEventListener('click', () => $('file').click());
  wireGestures($('source'), { active: framable, change: reframe });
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

// Resolves to the page's own core once it is loaded, or to null when it
// cannot be, having said so.
const framerLoaded = loadCore().then((framer) => {
  state.framer = framer;
  return framer;
}, (error) => {
  complain(`The framing could not be loaded (${error.message}).`);
  return null;
});
wire();
try {
  state.workerUrl = await workerSource();
  startReader();
} catch (error) {
  complain(`The converter could not be loaded (${error.message}). Open the page through a web server: see the README.`);
}
