// SPDX-License-Identifier: MIT
// The conversion's worker: loads the core once, then answers the page.
//   { type: 'readExact', file }  -> { type: 'readExact', result }  (core.readExact)
//   { type: 'convert', rgb }     -> { type: 'progress', kind, a, b, c, error } ...
//                                   then { type: 'converted', result }
//   { type: 'search', rgb, first, end }  -> progress ... then { type: 'searched', result }  (core.search)
//   { type: 'finish', rgb, colours }     -> progress ... then { type: 'finished', result }  (core.finish)
// It posts { type: 'ready', choices } once the core is loaded (choices: the
// count of colour choices the search runs through), and { type: 'failed',
// message } when the core fails; the page ends a conversion by terminating
// the worker.
import { loadCore } from './core.js';

const loading = loadCore();

loading.then(
  (core) => postMessage({ type: 'ready', choices: core.choices }),
  (error) => postMessage({ type: 'failed', message: String(error) }),
);

const progress = (kind, a, b, c, error) => postMessage({ type: 'progress', kind, a, b, c, error });

onmessage = async ({ data }) => {
  try {
    const core = await loading;
    if (data.type === 'readExact') {
      postMessage({ type: 'readExact', result: core.readExact(data.file) });
    } else if (data.type === 'convert') {
      postMessage({ type: 'converted', result: core.convert(data.rgb, progress) });
    } else if (data.type === 'search') {
      postMessage({ type: 'searched', result: core.search(data.rgb, data.first, data.end, progress) });
    } else if (data.type === 'finish') {
      postMessage({ type: 'finished', result: core.finish(data.rgb, data.colours, progress) });
    }
  } catch (error) {
    postMessage({ type: 'failed', message: String(error && error.message ? error.message : error) });
  }
};
