// SPDX-License-Identifier: MIT
// The conversion on several workers. The search's 2048 colour choices are cut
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
// takes the 192 x 416 RGB bytes and workers started from worker.js (Web
// Workers, or anything with their postMessage, terminate and
// addEventListener for 'message' and 'error'), and returns a Promise of what
// one worker's 'converted' message gives: { status, preview, program,
// colours: { bck, brd, aux } }. onProgress(kind, a, b, c, error) is called as
// for one worker's progress messages: kind 0 an improvement (bck, brd, aux,
// error), 1 the choices done (a), 2 a line of the final pass starting (a).
// The conversion ends every worker when it settles: done, failed (the
// Promise rejects with the worker's message) or aborted through `signal`
// (it rejects with the signal's reason). With one worker it is that worker's
// convert, as the page has always run it.

export const choices = 16 * 8 * 16;

// The search's starting best, which no picture error reaches (624 cells of
// 1000 * 2^39 each).
const searchStart = 624 * 1000 * 2 ** 39;

// Choices a run: the last run to end holds the search up by at most one run
// (about 0.1 s in a browser), and reading the picture again for each run
// (about 1.5 ms against 3 to 4 ms a choice) costs little more than 1%.
const runLength = 32;

// How many workers a conversion takes with `cores` logical cores (the
// browser's navigator.hardwareConcurrency): one a core, at most 8. Each
// worker holds about 21 MiB (measured in node, its core loaded and run),
// and a laptop's logical cores past its physical ones add little.
export function poolSize(cores) {
  return Math.max(1, Math.min(8, Math.floor(cores) || 1));
}

// `count` workers of the page's worker script (a URL).
export function startWorkers(url, count) {
  return Array.from({ length: count }, () => new Worker(url, { type: 'module' }));
}

// The choices cut into `count` runs [first, end) of nearly equal length, in
// the search's order.
export function cut(count) {
  return Array.from({ length: count }, (_, i) =>
    [Math.floor((i * choices) / count), Math.floor(((i + 1) * choices) / count)]);
}

export function convertInWorkers(rgb, { workers, onProgress = () => {}, signal } = {}) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const end = (settle) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', aborted);
      for (const worker of workers) worker.terminate();
      settle();
    };
    const aborted = () => end(() => reject(signal.reason ?? new Error('the conversion was cancelled')));
    const failed = (message) => end(() => reject(new Error(message)));
    if (signal?.aborted) {
      aborted();
      return;
    }
    signal?.addEventListener('abort', aborted);
    const hear = (worker, handle) => {
      worker.addEventListener('message', ({ data }) => {
        if (settled) return;
        if (data.type === 'failed') failed(data.message);
        else handle(data);
      });
      worker.addEventListener('error', (event) => {
        event.preventDefault?.();
        if (!settled) failed(event.message || 'a worker stopped');
      });
    };

    if (workers.length === 1) {
      hear(workers[0], (data) => {
        if (data.type === 'progress') onProgress(data.kind, data.a, data.b, data.c, data.error);
        else if (data.type === 'converted') end(() => resolve(data.result));
      });
      workers[0].postMessage({ type: 'convert', rgb });
      return;
    }

    const runs = cut(choices / runLength);
    const held = runs.map(() => []);       // improvements of each run, until the runs before it are done
    const bests = runs.map(() => null);    // each finished run's best
    let merged = { colours: { bck: 0, brd: 0, aux: 0 }, error: searchStart };  // of the runs before `open`
    let open = 0;                          // the first run not yet merged
    let next = 0;                          // the next run to hand out
    let done = 0;                          // choices done by all workers

    const improve = ({ a, b, c, error }) => {
      if (error < merged.error) onProgress(0, a, b, c, error);
    };
    const merge = () => {
      while (open < runs.length && bests[open] !== null) {
        if (bests[open].error < merged.error) merged = bests[open];
        open += 1;
        if (open < runs.length) {
          held[open].forEach(improve);
          held[open] = [];
        }
      }
    };
    const finish = (worker) => {
      for (const other of workers) if (other !== worker) other.terminate();
      worker.postMessage({ type: 'finish', rgb, colours: merged.colours });
    };
    const handOut = (state) => {
      if (next === runs.length) return false;
      const [first, last] = runs[next];
      state.run = next;
      next += 1;
      state.worker.postMessage({ type: 'search', rgb, first, end: last });
      return true;
    };

    const states = workers.map((worker) => ({ worker, run: -1 }));
    for (const state of states) {
      hear(state.worker, (data) => {
        if (data.type === 'progress') {
          if (data.kind === 0) {
            if (state.run === open) improve(data);
            else held[state.run].push(data);
          } else if (data.kind === 1) {
            done += 1;
            onProgress(1, done, 0, 0, 0);
          } else {
            onProgress(data.kind, data.a, data.b, data.c, data.error);
          }
        } else if (data.type === 'searched') {
          if (data.result.status !== 0) {
            end(() => resolve({ status: data.result.status }));
            return;
          }
          bests[state.run] = { colours: data.result.colours, error: data.result.error };
          merge();
          if (open === runs.length) finish(state.worker);
          else handOut(state);
        } else if (data.type === 'finished') {
          end(() => resolve(data.result));
        }
      });
    }
    for (const state of states) if (!handOut(state)) break;
  });
}
