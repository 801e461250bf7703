// SPDX-License-Identifier: MIT
// The conversion on several workers. The search's colour choices are cut
// into runs, handed out in the search's order to whichever worker is free,
// and merged in that order; then one worker runs the final pass for the
// winner. The winner, the program file, the preview and the progress lines
// come out exactly as one worker's convert gives them: an improvement of a
// run is one of the whole search where its error is below the best of every
// earlier run (on a tie the earlier choice stays the best), so each run's
// improvements are held until every run before it is done. The count of
// choices done goes up by one for each choice any worker finishes.
//
//   convertInWorkers(rgb, { workers, onProgress, signal })
//
// takes the 192 x 416 RGB bytes and workers just started from worker.js in
// the same task (Web Workers, or anything with their postMessage, terminate
// and addEventListener for 'message' and 'error'), and returns a Promise of
// what one worker's 'converted' message gives: { status, preview, program,
// colours: { bck, brd, aux } }. A worker gets its first run when it says it
// is ready, which also tells how many colour choices its core searches.
// onProgress(kind, a, b, c, error) is called as for one worker's progress
// messages: 'improved' a new best (a, b, c = bck, brd, aux; error),
// 'searched' the choices done (a), 'line' a line of the final pass starting
// (a). The conversion ends every worker when it settles: done, failed (the
// Promise rejects with the worker's message, or at once when there is no
// worker) or aborted through `signal` (it rejects with the signal's reason).
// With one worker it is that worker's convert, as the page has always run it.

// Choices a run: the last run to end holds the search up by at most one run
// (about 0.1 s in a browser), and reading the picture again for each run
// (about 1.5 ms against 3 to 4 ms a choice) costs little more than 1%.
const runLength = 32;

// How many workers a conversion takes with `cores` logical cores (the
// browser's navigator.hardwareConcurrency, which may be missing): one a
// core, at most 8. Each worker holds about 21 MiB (measured in node, its
// core loaded and run), and a laptop's logical cores past its physical ones
// add little.
export function poolSize(cores) {
  return Math.max(1, Math.min(8, Math.floor(cores) || 1));
}

// `count` workers of the page's worker script (a URL).
export function startWorkers(url, count) {
  return Array.from({ length: count }, () => new Worker(url, { type: 'module' }));
}

// The choices 0 to choices - 1 cut into runs [first, end) of runLength, the
// last one shorter when they do not divide evenly, in the search's order.
function cut(choices) {
  return Array.from({ length: Math.ceil(choices / runLength) }, (_, i) =>
    [i * runLength, Math.min(choices, (i + 1) * runLength)]);
}

// What a conversion is doing: one worker's convert, the search spread over
// the workers, one worker's final pass for the winner, or nothing more.
const phase = Object.freeze({
  converting: 'converting', searching: 'searching', finishing: 'finishing', settled: 'settled',
});

export function convertInWorkers(rgb, { workers, onProgress = () => {}, signal } = {}) {
  return new Promise((resolve, reject) => {
    const conversion = {
      rgb, workers, onProgress, signal, resolve, reject,
      phase: workers.length === 1 ? phase.converting : phase.searching,
      aborted: () => settle(conversion, reject, signal.reason ?? new Error('the conversion was cancelled')),
      runs: null,          // [first, end) of each run, cut when the first worker is ready
      held: [],            // improvements of each run, until the runs before it are done
      bests: [],           // each finished run's best, or null
      merged: null,        // the best of the runs before `open`, null before the first
      open: 0,             // the first run not yet merged
      next: 0,             // the next run to hand out
      done: 0,             // choices done by all workers
      runOf: new Map(),    // each searching worker's run
    };
    if (workers.length === 0) {
      settle(conversion, reject, new Error('no worker to convert on'));
      return;
    }
    if (signal?.aborted) {
      conversion.aborted();
      return;
    }
    signal?.addEventListener('abort', conversion.aborted);
    for (const worker of workers) listen(conversion, worker);
    if (conversion.phase === phase.converting) workers[0].postMessage({ type: 'convert', rgb });
  });
}

// Settles the conversion once, with `how` (its resolve or reject) and
// `value`, and ends every worker; does nothing when it has settled.
function settle(conversion, how, value) {
  if (conversion.phase === phase.settled) return;
  conversion.phase = phase.settled;
  conversion.signal?.removeEventListener('abort', conversion.aborted);
  for (const worker of conversion.workers) worker.terminate();
  how(value);
}

function listen(conversion, worker) {
  worker.addEventListener('message', ({ data }) => heard(conversion, worker, data));
  worker.addEventListener('error', (event) => {
    event.preventDefault?.();
    settle(conversion, conversion.reject, new Error(event.message || 'a worker stopped'));
  });
}

function heard(conversion, worker, data) {
  if (conversion.phase === phase.settled) return;
  if (data.type === 'failed') settle(conversion, conversion.reject, new Error(data.message));
  else if (data.type === 'ready') ready(conversion, worker, data.choices);
  else if (data.type === 'progress') progressed(conversion, worker, data);
  else if (data.type === 'searched') searched(conversion, worker, data.result);
  else if (data.type === 'converted' || data.type === 'finished') settle(conversion, conversion.resolve, data.result);
}

function ready(conversion, worker, choices) {
  if (conversion.phase !== phase.searching) return;
  if (conversion.runs === null) {
    conversion.runs = cut(choices);
    conversion.held = conversion.runs.map(() => []);
    conversion.bests = conversion.runs.map(() => null);
  }
  handOut(conversion, worker);
}

// Gives the worker the next run, when one is left.
function handOut(conversion, worker) {
  if (conversion.next === conversion.runs.length) return;
  const [first, end] = conversion.runs[conversion.next];
  conversion.runOf.set(worker, conversion.next);
  conversion.next += 1;
  worker.postMessage({ type: 'search', rgb: conversion.rgb, first, end });
}

function progressed(conversion, worker, data) {
  if (conversion.phase !== phase.searching) {
    conversion.onProgress(data.kind, data.a, data.b, data.c, data.error);
  } else if (data.kind === 'improved') {
    const run = conversion.runOf.get(worker);
    if (run === conversion.open) improve(conversion, data);
    else conversion.held[run].push(data);
  } else if (data.kind === 'searched') {
    conversion.done += 1;
    conversion.onProgress('searched', conversion.done, 0, 0, 0);
  }
}

// Reports a run's improvement when it is one of the whole search: the runs
// before it are merged.
function improve(conversion, { a, b, c, error }) {
  if (conversion.merged === null || error < conversion.merged.error) conversion.onProgress('improved', a, b, c, error);
}

function searched(conversion, worker, result) {
  if (result.status !== 0) {
    settle(conversion, conversion.resolve, { status: result.status });
    return;
  }
  conversion.bests[conversion.runOf.get(worker)] = { colours: result.colours, error: result.error };
  conversion.runOf.delete(worker);
  merge(conversion);
  if (conversion.open < conversion.runs.length) {
    handOut(conversion, worker);
    return;
  }
  conversion.phase = phase.finishing;
  for (const other of conversion.workers) if (other !== worker) other.terminate();
  worker.postMessage({ type: 'finish', rgb: conversion.rgb, colours: conversion.merged.colours });
}

// Merges the finished runs from `open` on, in order, and reports the held
// improvements of the run that is open then.
function merge(conversion) {
  const { runs, bests, held } = conversion;
  while (conversion.open < runs.length && bests[conversion.open] !== null) {
    const best = bests[conversion.open];
    if (conversion.merged === null || best.error < conversion.merged.error) conversion.merged = best;
    conversion.open += 1;
    if (conversion.open < runs.length) {
      held[conversion.open].forEach((improvement) => improve(conversion, improvement));
      held[conversion.open] = [];
    }
  }
}
