// SPDX-License-Identifier: MIT
// The page's conversion on several workers (web/pool.js) in Chromium, with
// real Web Workers started as the page starts its own: three workers give
// the command line's program file for a sample, and aborting a conversion on
// four ends all four (the page's own worker lives on).
//
//   node tests/web/browser-workers.mjs PAGE_DIR PICTURE.ppm EXPECTED.prg CHROMIUM
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from '../../web/serve.mjs';

const [pageDir, picture, expected, chromium] = process.argv.slice(2);
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-workers-'));

function check(condition, what) {
  if (!condition) throw new Error(what);
}

const server = await serve(pageDir, 0);
const args = ['--headless', '--disable-gpu', '--no-first-run', `--user-data-dir=${path.join(scratch, 'profile')}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: 60_000 });
  // The pool and a worker script from in-memory copies, as the page has them.
  await page.evaluate(async () => {
    const text = async (name) => (await fetch(name)).text();
    const blob = (source) => URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    const engine = blob(await text('vicfit-wasm.js'));
    const core = blob((await text('core.js')).replace("'./vicfit-wasm.js'", `'${engine}'`));
    window.workerUrl = blob((await text('worker.js')).replace("'./core.js'", `'${core}'`));
    window.pool = await import('./pool.js');
  });
  const file = readFileSync(picture);
  const rgb = Array.from(file.subarray(file.length - 3 * 192 * 416));

  const converted = await page.evaluate(async (rgbArray) => {
    const { convertInWorkers, startWorkers } = window.pool;
    const lines = [];
    const result = await convertInWorkers(new Uint8Array(rgbArray), {
      workers: startWorkers(window.workerUrl, 3),
      onProgress: (kind, a) => kind === 'line' && lines.push(a),
    });
    return { program: Array.from(result.program), lines: lines.length };
  }, rgb);
  check(Buffer.from(converted.program).equals(readFileSync(expected)), 'three workers: another program file');
  check(converted.lines === 416, `three workers: ${converted.lines} lines of the final pass reported`);

  // The three have ended when the conversion settled; Chromium may report it late.
  for (let waited = 0; waited < 20_000 && page.workers().length > 1; waited += 100)
    await new Promise((resolve) => setTimeout(resolve, 100));
  const own = page.workers();
  check(own.length === 1, `${own.length} workers after the conversion, not the page's own`);
  const started = [];
  const destroyed = [];
  page.on('workercreated', (worker) => started.push(worker));
  page.on('workerdestroyed', (worker) => destroyed.push(worker));
  const outcome = await page.evaluate(async (rgbArray) => {
    const { convertInWorkers, startWorkers } = window.pool;
    const controller = new AbortController();
    let done = 0;
    window.afterAbort = 0;
    return convertInWorkers(new Uint8Array(rgbArray), {
      workers: startWorkers(window.workerUrl, 4),
      signal: controller.signal,
      onProgress: (kind) => {
        if (controller.signal.aborted) window.afterAbort += 1;
        else if (kind === 'searched' && ++done === 20) controller.abort();
      },
    }).then(() => 'resolved', (error) => error.name);
  }, rgb);
  check(outcome === 'AbortError', `aborted, the conversion ended with ${outcome}`);
  // Chromium reports the end of a worker busy in WebAssembly a moment later.
  for (let waited = 0; waited < 20_000 && destroyed.length < 4; waited += 100)
    await new Promise((resolve) => setTimeout(resolve, 100));
  check(started.length === 4 && started.every((worker) => destroyed.includes(worker)),
    `${destroyed.length} of the ${started.length} workers ended on the abort`);
  const afterAbort = await page.evaluate(() => window.afterAbort);
  check(afterAbort === 0, `${afterAbort} progress calls after the abort`);
  check(page.workers().length === own.length && own.every((worker) => page.workers().includes(worker)),
    'the page\'s own worker did not live on');
  check(errors.length === 0, `the page reported: ${errors.join('; ')}`);
  console.log('browser.workers: passed');
} catch (error) {
  console.log(`browser.workers: FAILED: ${error.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
