// SPDX-License-Identifier: MIT
// The conversion's worker: loads the core once, then answers the page.
//   { type: 'read', file }      -> { type: 'read', result }      (core.readPpm)
//   { type: 'convert', rgb }    -> { type: 'progress', kind, a, b, c, error } ...
//                                  then { type: 'converted', result }
//   { type: 'search', rgb, first, end }  -> progress ... then { type: 'searched', result }  (core.search)
//   { type: 'finish', rgb, colours }     -> progress ... then { type: 'finished', result }  (core.finish)
// It posts { type: 'ready' } once the core is loaded, and { type: 'failed',
// message } when the core fails; the page ends a conversion by terminating
// the worker.
import { loadCore } from './core.js';

const loading = loadCore();

loading.then(
  () => postMessage({ type: 'ready' }),
  (error) => postMessage({ type: 'failed', message: String(error) }),
);

onmessage = async ({ data }) => {
  try {
    const core = await loading;
    if (data.type === 'read') {
      postMessage({ type: 'read', result: core.readPpm(data.file) });
    } else if (data.type === 'convert') {
      const result = core.convert(data.rgb, (kind, a, b, c, error) =>
        postMessage({ type: 'progress', kind, a, b, c, error }));
      postMessage({ type: 'converted', result });
    } else if (data.type === 'search') {
      const result = core.search(data.rgb, data.first, data.end, (kind, a, b, c, error) =>
        postMessage({ type: 'progress', kind, a, b, c, error }));
      postMessage({ type: 'searched', result });
    } else if (data.type === 'finish') {
      const result = core.finish(data.rgb, data.colours, (kind, a, b, c, error) =>
        postMessage({ type: 'progress', kind, a, b, c, error }));
      postMessage({ type: 'finished', result });
    }
  } catch (error) {
    postMessage({ type: 'failed', message: String(error && error.message ? error.message : error) });
  }
};
