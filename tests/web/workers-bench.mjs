// SPDX-License-Identifier: MIT
// Times the page's conversion on 1, 2, 4 and 8 workers in Chromium (not a
// test): the page's folder served from 127.0.0.1, its workers started from
// in-memory copies of its scripts as the page starts its own, and each
// conversion timed from starting its workers to the result, the counts taken
// in turn round after round so that all of them see the same load. Prints
// each count's median and its ratio to one worker's; checks every program
// file against EXPECTED.prg.
//
//   node tests/web/workers-bench.mjs PAGE_DIR PICTURE.ppm EXPECTED.prg CHROMIUM [ROUNDS]
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from '../../web/serve.mjs';

const [pageDir, picture, expected, chromium, rounds = '5'] = process.argv.slice(2);
const counts = [1, 2, 4, 8];
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-bench-'));
const server = await serve(pageDir, 0);
const args = ['--headless', '--disable-gpu', '--no-first-run', `--user-data-dir=${path.join(scratch, 'profile')}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent));

const file = readFileSync(picture);
const rgb = Array.from(file.subarray(file.length - 3 * 192 * 416));
const program = readFileSync(expected);
const times = Object.fromEntries(counts.map((count) => [count, []]));
console.log(`Chromium ${await browser.version()}, navigator.hardwareConcurrency ` +
  `${await page.evaluate(() => navigator.hardwareConcurrency)}`);
for (let round = 0; round < Number(rounds); ++round) {
  for (const count of counts) {
    const { seconds, bytes } = await page.evaluate(async (rgbArray, count) => {
      const { convertInWorkers, startWorkers } = await import('./pool.js');
      const text = async (name) => (await fetch(name)).text();
      const blob = (source) => URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
      window.workerUrl ??= await (async () => {
        const engine = blob(await text('vicfit-wasm.js'));
        const core = blob((await text('core.js')).replace("'./vicfit-wasm.js'", `'${engine}'`));
        return blob((await text('worker.js')).replace("'./core.js'", `'${core}'`));
      })();
      const rgb = new Uint8Array(rgbArray);
      const start = performance.now();
      const result = await convertInWorkers(rgb, { workers: startWorkers(window.workerUrl, count) });
      return { seconds: (performance.now() - start) / 1000, bytes: Array.from(result.program) };
    }, rgb, count);
    if (!Buffer.from(bytes).equals(program)) throw new Error(`${count} workers: another program file`);
    times[count].push(seconds);
    console.log(`round ${round + 1}, ${count} workers: ${seconds.toFixed(2)} s`);
  }
}
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
for (const count of counts) {
  console.log(`${count} workers: median ${median(times[count]).toFixed(2)} s, ` +
    `${(median(times[1]) / median(times[count])).toFixed(2)} times as fast as one`);
}
await browser.close();
server.close();
rmSync(scratch, { recursive: true, force: true });
