// SPDX-License-Identifier: MIT
// Times the page's conversion on several workers (not a test): the page's
// folder served from 127.0.0.1, its workers started from in-memory copies of
// its scripts as the page starts its own, and each conversion timed from
// starting its workers to the result, the counts taken in turn round after
// round so that all of them see the same load. In Chromium on 1, 2, 4 and 8
// workers; in Firefox and WebKit on 1 and on the page's own count for the
// browser's cores (poolSize). Prints each count's median and its ratio to
// one worker's; checks every program file against EXPECTED.prg.
//
//   node tests/web/workers-bench.mjs PAGE_DIR PICTURE.ppm EXPECTED.prg BROWSER [ROUNDS]
//
// BROWSER is chromium's or firefox's executable, or WebKit's MiniBrowser
// (then driven by WebKitWebDriver from the PATH, under xvfb-run -a).
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from '../../web/serve.mjs';
import { startWebKit } from './webkit.mjs';

const [pageDir, picture, expected, browserPath, rounds = '5'] = process.argv.slice(2);
const engine = /MiniBrowser/.test(browserPath) ? 'webkit' : /firefox/.test(path.basename(browserPath)) ? 'firefox' : 'chromium';
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-bench-'));
const server = await serve(pageDir, 0);
const address = `http://127.0.0.1:${server.address().port}/index.html`;

// In the page: one conversion of the picture (base64 RGB) on `count`
// workers, 0 for the page's own count: { count, seconds, program (base64) }.
async function convertOnce(rgbBase64, count) {
  const { convertInWorkers, poolSize, startWorkers } = await import('./pool.js');
  const text = async (name) => (await fetch(name)).text();
  const blob = (source) => URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  window.workerUrl ??= await (async () => {
    const wasm = blob(await text('vicfit-wasm.js'));
    const core = blob((await text('core.js')).replace("'./vicfit-wasm.js'", `'${wasm}'`));
    return blob((await text('worker.js')).replace("'./core.js'", `'${core}'`));
  })();
  const rgb = Uint8Array.from(atob(rgbBase64), (ch) => ch.charCodeAt(0));
  const workers = count || poolSize(navigator.hardwareConcurrency);
  const start = performance.now();
  const result = await convertInWorkers(rgb, { workers: startWorkers(window.workerUrl, workers) });
  const seconds = (performance.now() - start) / 1000;
  return { count: workers, seconds, program: btoa(String.fromCharCode(...result.program)) };
}

// { name, evaluate(fn, ...args), close() } of the browser on the page.
async function openBrowser() {
  if (engine === 'webkit') {
    const { call, at, end } = await startWebKit('WebKitWebDriver', browserPath);
    await call('POST', `${at}/url`, { url: address });
    // A conversion on one worker takes longer than WebDriver's 30 s for a script on a loaded machine.
    await call('POST', `${at}/timeouts`, { script: 10 * 60_000 });
    const evaluate = (fn, ...args) => call('POST', `${at}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        (${fn})(...Array.from(arguments).slice(0, -1)).then(done, (error) => done({ error: String(error) }));`,
      args,
    });
    return { name: 'WebKit MiniBrowser', evaluate, close: end };
  }
  const browser = engine === 'firefox'
    ? await puppeteer.launch({ browser: 'firefox', executablePath: browserPath, headless: true,
      userDataDir: path.join(scratch, 'profile') })
    : await puppeteer.launch({ executablePath: browserPath, headless: true,
      args: ['--headless', '--disable-gpu', '--no-first-run', `--user-data-dir=${path.join(scratch, 'profile')}`,
        ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])] });
  const page = await browser.newPage();
  await page.goto(address);
  return { name: await browser.version(), evaluate: (fn, ...args) => page.evaluate(fn, ...args), close: () => browser.close() };
}

const file = readFileSync(picture);
const rgb = file.subarray(file.length - 3 * 192 * 416).toString('base64');
const program = readFileSync(expected);
const counts = engine === 'chromium' ? [1, 2, 4, 8] : [1, 0];
const browser = await openBrowser();
const times = new Map();
try {
  // The page's reader ready: the core loads in this browser.
  await browser.evaluate(async () => {
    while (!/^Ready/.test(document.getElementById('status').textContent)) await new Promise((r) => setTimeout(r, 100));
  });
  console.log(`${browser.name}, navigator.hardwareConcurrency ` +
    `${await browser.evaluate(async () => navigator.hardwareConcurrency)}`);
  for (let round = 0; round < Number(rounds); ++round) {
    for (const count of counts) {
      const run = await browser.evaluate(convertOnce, rgb, count);
      if (run.error) throw new Error(run.error);
      if (!Buffer.from(run.program, 'base64').equals(program)) throw new Error(`${run.count} workers: another program file`);
      if (!times.has(run.count)) times.set(run.count, []);
      times.get(run.count).push(run.seconds);
      console.log(`round ${round + 1}, ${run.count} workers${count ? '' : ' (the page\'s own count)'}: ${run.seconds.toFixed(2)} s`);
    }
  }
} finally {
  await browser.close();
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
for (const [count, seconds] of times) {
  console.log(`${count} workers: median ${median(seconds).toFixed(2)} s, ` +
    `${(median(times.get(1)) / median(seconds)).toFixed(2)} times as fast as one`);
}
