// SPDX-License-Identifier: MIT
// web/worker.js in a node worker thread, with the little of a Web Worker's
// global scope it uses: postMessage and onmessage, over the thread's port.
// emscripten 3.1.6's ES module asks for require and __dirname in node, which
// an ES module lacks: they are lent before import. workerData names the
// folder of the page and its built core.
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parentPort, workerData } from 'node:worker_threads';

globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = path.resolve(workerData.pageDir);
globalThis.postMessage = (message) => parentPort.postMessage(message);
globalThis.onmessage = null;
// As a browser does for a module worker, messages wait until the script has run.
let waiting = [];
parentPort.on('message', (data) => (waiting ? waiting.push(data) : globalThis.onmessage({ data })));
await import(pathToFileURL(path.join(workerData.pageDir, 'worker.js')).href);
for (const data of waiting) globalThis.onmessage({ data });
waiting = null;
