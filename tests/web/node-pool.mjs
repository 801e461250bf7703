// SPDX-License-Identifier: MIT
// The page's conversion on several workers (web/pool.js) in node, its
// workers worker_threads running web/worker.js: for one picture, the result
// with 2, 3 and 8 workers is that of one worker, and one worker's is the
// command line's (the program file, the preview, and the progress lines
// printed in its words are its standard error after "Starting ..."). The
// improvements and the lines of the final pass come in one worker's order,
// the choices done count up once each, and each run's best is passed on
// exactly as the core found it (its error that of the run's last
// improvement, not rounded on the way). Aborting ends every worker. Prints
// each conversion's time.
//
//   node --no-experimental-fetch tests/web/node-pool.mjs PAGE_DIR DATA_DIR NAME
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { Worker } from 'node:worker_threads';

const [pageDir, dataDir, name] = process.argv.slice(2);
const { convertInWorkers } = await import(pathToFileURL(path.join(pageDir, 'pool.js')).href);

function check(condition, what) {
  if (!condition) throw new Error(what);
}

// worker_threads behind the part of the Web Worker interface the pool uses.
// `ended` settles when the thread has exited; `heard` holds every message
// the thread sent.
function threadWorker() {
  const thread = new Worker(new URL('./node-worker.mjs', import.meta.url), { workerData: { pageDir } });
  const ended = new Promise((resolve) => thread.once('exit', resolve));
  const heard = [];
  thread.on('message', (data) => heard.push(data));
  return {
    ended,
    heard,
    postMessage: (message) => thread.postMessage(message),
    terminate: () => { thread.terminate(); },
    addEventListener(type, handler) {
      if (type === 'message') thread.on('message', (data) => handler({ data }));
      else if (type === 'error') thread.on('error', (error) => handler({ message: error.message }));
    },
  };
}

// A conversion on `count` workers, with every progress call it made.
async function convert(rgb, count) {
  const workers = Array.from({ length: count }, threadWorker);
  const calls = [];
  const start = performance.now();
  const result = await convertInWorkers(rgb, { workers, onProgress: (...call) => calls.push(call) });
  const seconds = (performance.now() - start) / 1000;
  await Promise.all(workers.map((worker) => worker.ended));
  return { result, calls, seconds, workers };
}

const kinds = (calls, wanted) => calls.filter(([kind]) => wanted.includes(kind)).map((call) => call.join(' '));
const ppmPixels = (file) => file.subarray(file.length - 3 * 192 * 416);

// The progress as the command line prints it (its %f being exact, as toFixed is).
function printed(calls) {
  return calls.filter(([kind]) => kind !== 'searched').map(([kind, a, b, c, error]) =>
    (kind === 'improved' ? `bck=${a}, brd=${b}, aux=${c}; error=${error.toFixed(6)}\n` : `Line ${a} ...\n`)).join('');
}

// Each run a worker searched ends with its best, whose error must be the
// very double of the run's last improvement: a best rounded on its way (to a
// float, say) could flip a near-tie between runs. Returns the runs checked.
function checkBests(workers, what) {
  let runs = 0;
  for (const { heard } of workers) {
    let last = null;
    for (const data of heard) {
      if (data.type === 'progress' && data.kind === 'improved') last = data.error;
      if (data.type !== 'searched') continue;
      check(last !== null && Object.is(data.result.error, last),
        `${what}: a run's best error ${data.result.error} is not its last improvement's, ${last}`);
      last = null;
      runs += 1;
    }
  }
  return runs;
}

const file = readFileSync(path.join(dataDir, `${name}.ppm`));
const rgb = new Uint8Array(ppmPixels(file));
const one = await convert(rgb, 1);
console.log(`${name}: 1 worker, ${one.seconds.toFixed(2)} s`);
check(one.result.status === 0, `status ${one.result.status}`);
check(Buffer.from(one.result.program).equals(readFileSync(path.join(dataDir, `${name}.expected.prg`))),
  'one worker: the program file differs from the command line\'s');
check(Buffer.from(one.result.preview).equals(ppmPixels(readFileSync(path.join(dataDir, `${name}.expected-preview.ppm`)))),
  'one worker: the preview differs from the command line\'s');
check(`Starting ...\n${printed(one.calls)}` === readFileSync(path.join(dataDir, `${name}.expected.stderr`), 'utf8'),
  'one worker: the progress differs from the command line\'s standard error');
const counted = Array.from({ length: 2048 }, (_, k) => `searched ${k + 1} 0 0 0`);
check(kinds(one.calls, ['searched']).join() === counted.join(), 'one worker: the choices done do not count 1 to 2048');

for (const count of [2, 3, 8]) {
  const many = await convert(rgb, count);
  const what = `${count} workers`;
  console.log(`${name}: ${what}, ${many.seconds.toFixed(2)} s`);
  check(many.result.status === 0, `${what}: status ${many.result.status}`);
  check(Buffer.from(many.result.program).equals(Buffer.from(one.result.program)), `${what}: another program file`);
  check(Buffer.from(many.result.preview).equals(Buffer.from(one.result.preview)), `${what}: another preview`);
  check(JSON.stringify(many.result.colours) === JSON.stringify(one.result.colours),
    `${what}: colours ${JSON.stringify(many.result.colours)}, not ${JSON.stringify(one.result.colours)}`);
  const lines = kinds(many.calls, ['improved', 'line']);
  const expected = kinds(one.calls, ['improved', 'line']);
  const differ = lines.findIndex((line, i) => line !== expected[i]);
  check(lines.length === expected.length && differ < 0,
    `${what}: the progress lines differ (${lines.length} against ${expected.length}; first at ${differ}: ` +
    `${lines[differ]} against ${expected[differ]})`);
  check(kinds(many.calls, ['searched']).join() === counted.join(), `${what}: the choices done do not count 1 to 2048`);
  const lastSearched = many.calls.findLastIndex(([kind]) => kind === 'searched');
  check(many.calls.slice(0, lastSearched).every(([kind]) => kind !== 'line'), `${what}: a line before the search ended`);
  const runs = checkBests(many.workers, what);
  check(runs === 64, `${what}: ${runs} runs searched, not 64`);
}

// Aborted a moment after the first choices are done, the conversion rejects
// with the signal's reason and every worker ends.
const workers = Array.from({ length: 3 }, threadWorker);
const controller = new AbortController();
let searched = 0;
const conversion = convertInWorkers(rgb, {
  workers,
  signal: controller.signal,
  onProgress: (kind) => { if (kind === 'searched' && ++searched === 5) controller.abort(new Error('cancelled')); },
});
const outcome = await conversion.then(() => 'resolved', (error) => error.message);
check(outcome === 'cancelled', `aborted, the conversion ${outcome}`);
const exits = await Promise.race([Promise.all(workers.map((worker) => worker.ended)),
  new Promise((resolve) => setTimeout(() => resolve(null), 20_000).unref())]);
check(exits !== null, 'a worker still runs after the abort');
check(searched === 5, `${searched} choices reported done after the abort`);
console.log(`${name}: the same with 1, 2, 3 and 8 workers; aborting ends all three`);
