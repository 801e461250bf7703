// The page: takes a picture, frames it, converts it in a worker and offers
// the results. Its own scripts are fetched once while the page loads and the
// worker is started from copies of them in memory, so that neither a
// conversion nor a new worker after a cancel makes any request.
import { frameOnto, paint, gridWidth, gridHeight } from './frame.js';

const $ = (id) => document.getElementById(id);
const colourNames = ['black', 'white', 'red', 'cyan', 'purple', 'green', 'blue', 'yellow', 'orange',
  'light orange', 'pink', 'light cyan', 'light purple', 'light green', 'light blue', 'light yellow'];
const paletteRgb = [[0, 0, 0], [255, 255, 255], [182, 31, 33], [77, 240, 255], [180, 63, 255], [68, 226, 55],
  [26, 52, 255], [220, 215, 27], [202, 84, 0], [233, 176, 114], [231, 146, 147], [154, 247, 253],
  [224, 159, 255], [143, 228, 147], [130, 144, 255], [229, 222, 133]];
const choices = 16 * 8 * 16;
const searchShare = 0.985;  // of the conversion's time; the final pass takes the rest

const state = {
  workerUrl: null,
  worker: null,
  ready: false,
  name: 'picture',
  bitmap: null,   // a decoded picture, framed again when the mode changes
  rgb: null,      // what the next conversion takes
  started: 0,
  urls: [],
  pending: null,  // the answer a 'read' waits for
};

function say(text) { $('status').textContent = text; }

function complain(text) {
  $('message').textContent = text;
  $('message').hidden = false;
}

function clearComplaint() { $('message').hidden = true; }

// Blob URLs of the worker and the modules it imports, with each import
// pointed at the copy before it.
async function workerSource() {
  const text = async (file) => (await fetch(new URL(file, import.meta.url))).text();
  const blob = (source) => URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  const engine = blob(await text('vicfit-wasm.js'));
  const core = blob((await text('core.js')).replace("'./vicfit-wasm.js'", `'${engine}'`));
  return blob((await text('worker.js')).replace("'./core.js'", `'${core}'`));
}

function startWorker() {
  state.ready = false;
  state.worker = new Worker(state.workerUrl, { type: 'module' });
  state.worker.onmessage = ({ data }) => answer(data);
  state.worker.onerror = (event) => {
    event.preventDefault();
    fail(`The converter failed: ${event.message || 'its worker stopped'}.`);
  };
}

function answer(data) {
  if (data.type === 'ready') {
    state.ready = true;
    say(state.rgb ? 'Ready to convert.' : 'Ready: choose or drop a picture.');
    updateButtons();
  } else if (data.type === 'read') {
    const resolve = state.pending;
    state.pending = null;
    if (resolve) resolve(data.result);
  } else if (data.type === 'progress') {
    progress(data);
  } else if (data.type === 'converted') {
    converted(data.result);
  } else if (data.type === 'failed') {
    fail(`The converter failed: ${data.message}.`);
  }
}

// After a failure of the core the worker is replaced, and the page goes on;
// a core that fails before it is ready would only fail again.
function fail(text) {
  complain(text);
  if (!state.ready) {
    say('');
    return;
  }
  if (state.worker) state.worker.terminate();
  if (state.pending) state.pending(null);
  state.pending = null;
  endConversion();
  startWorker();
}

let searched = 0;
let lines = 0;

function progress({ kind, a, b, c, error }) {
  if (kind === 0) {
    say(`Searching: best so far bck=${a}, brd=${b}, aux=${c} (error ${error.toFixed(0)})`);
  } else if (kind === 1) {
    searched = a;
  } else {
    lines = a + 1;
    say(`Final pass: line ${a} of 416`);
  }
  const done = (searched / choices) * searchShare + (lines / gridHeight) * (1 - searchShare);
  $('progress').value = done;
  const elapsed = (performance.now() - state.started) / 1000;
  if (done > 0.02) $('time-left').textContent = `about ${Math.ceil((elapsed / done) * (1 - done))} s left`;
}

function converting() { return state.started !== 0; }

function updateButtons() {
  $('convert').disabled = !state.ready || !state.rgb || converting();
  $('cancel').disabled = !converting();
  $('framing').disabled = converting();
}

function endConversion() {
  state.started = 0;
  $('time-left').textContent = '';
  updateButtons();
}

function convert() {
  clearComplaint();
  for (const url of state.urls) URL.revokeObjectURL(url);
  state.urls = [];
  $('downloads').hidden = true;
  $('colours').textContent = 'The VIC-20 picture';
  $('preview').getContext('2d').clearRect(0, 0, gridWidth, gridHeight);
  searched = 0;
  lines = 0;
  $('progress').value = 0;
  state.started = performance.now();
  say('Searching the colours ...');
  updateButtons();
  state.worker.postMessage({ type: 'convert', rgb: state.rgb });
}

function cancel() {
  state.worker.terminate();
  endConversion();
  $('progress').value = 0;
  say('Cancelled.');
  startWorker();
}

function link(id, bytes, type, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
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

// "NAME = " and a swatch of colour n with its number and name. The swatch's
// colour is set through its style object: the page's content security policy
// refuses style attributes.
function named(label, n) {
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.backgroundColor = `rgb(${paletteRgb[n].join(', ')})`;
  return [`${label} = `, swatch, `${n} (${colourNames[n]})`];
}

function converted(result) {
  const seconds = ((performance.now() - state.started) / 1000).toFixed(1);
  endConversion();
  if (result.status !== 0) {
    fail('The converter ran out of memory.');
    return;
  }
  $('progress').value = 1;
  paint($('preview'), result.preview);
  const { bck, brd, aux } = result.colours;
  $('colours').replaceChildren(...named('bck', bck), ', ', ...named('brd', brd), ', ', ...named('aux', aux));
  link('download-prg', result.program, 'application/octet-stream', `${state.name}.prg`);
  link('download-ppm', ppmOf(result.preview), 'image/x-portable-pixmap', `${state.name}-preview.ppm`);
  $('preview').toBlob((png) => {
    const url = URL.createObjectURL(png);
    state.urls.push(url);
    $('download-png').href = url;
    $('download-png').download = `${state.name}-preview.png`;
    $('download-png').textContent = `${state.name}-preview.png`;
    $('downloads').hidden = false;
    say(`Converted in ${seconds} s.`);
  }, 'image/png');
}

function isNetpbm(file, head) {
  return /\.(ppm|pgm|pnm|pfm|pam)$/i.test(file.name) || (head[0] === 0x50 && head[1] >= 0x31 && head[1] <= 0x37);
}

function readPpm(bytes) {
  return new Promise((resolve) => {
    state.pending = resolve;
    state.worker.postMessage({ type: 'read', file: bytes });
  });
}

const kinds = { 4: 'a grey PGM (P5)', 6: 'a P7 file', 17: 'a PPM (P6)' };

async function take(file) {
  if (converting()) return;
  clearComplaint();
  state.name = file.name.replace(/\.[^.]*$/, '') || 'picture';
  state.rgb = null;
  state.bitmap = null;
  updateButtons();
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (isNetpbm(file, bytes)) {
    const read = await readPpm(bytes);
    if (read === null) return;
    if (read.status === 1) {
      complain(`${file.name} cannot be read as a 192 × 416 binary PPM: its first line must be exactly P6, then the ` +
        'size line 192 416 and the maximum value, each on a line of its own.');
    } else if (read.status === 2) {
      complain(`${file.name} is ${kinds[read.kind] || 'a Netpbm file'} of ${read.width} × ${read.height}; only a ` +
        '192 × 416 PPM (P6) is taken as it is. Save it as PNG to have it framed.');
    } else {
      state.rgb = read.rgb;
      paint($('source'), read.rgb);
      $('framing-note').textContent = 'A 192 × 416 PPM is taken as it is, byte for byte.';
      say(`${file.name}: a 192 × 416 PPM, ready to convert.`);
    }
    updateButtons();
    return;
  }
  try {
    state.bitmap = await createImageBitmap(file);
  } catch {
    complain(`This browser cannot decode ${file.name} as a picture.`);
    say('Ready: choose or drop a picture.');
    return;
  }
  frame();
  say(`${file.name}: ${state.bitmap.width} × ${state.bitmap.height}, framed; ready to convert.`);
}

function frame() {
  const mode = document.querySelector('input[name="mode"]:checked').value;
  state.rgb = frameOnto($('source'), state.bitmap, mode);
  $('framing-note').textContent = '';
  updateButtons();
}

function wire() {
  $('file').addEventListener('change', () => { if ($('file').files[0]) take($('file').files[0]); });
  for (const radio of document.querySelectorAll('input[name="mode"]'))
    radio.addEventListener('change', () => { if (state.bitmap) frame(); });
  $('convert').addEventListener('click', convert);
  $('cancel').addEventListener('click', cancel);
  const drop = $('drop');
  for (const type of ['dragenter', 'dragover']) {
    document.addEventListener(type, (event) => { event.preventDefault(); drop.classList.add('over'); });
  }
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const file = event.dataTransfer.files[0];
    if (file) take(file);
  });
}

wire();
try {
  state.workerUrl = await workerSource();
  startWorker();
} catch (error) {
  complain(`The converter could not be loaded (${error.message}). Open the page through a web server: see the README.`);
}
