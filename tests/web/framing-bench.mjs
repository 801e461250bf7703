// SPDX-License-Identifier: MIT
// Times the page's framing and weighs a photo shown (not a test), in
// Chromium, Firefox ESR or WebKit's MiniBrowser (under xvfb-run): the page's
// folder served from 127.0.0.1, its own modules imported in the page.
//   - framing: a 4000 x 3000 photo (12 megapixels, the copy at its own
//     size) framed at cover, moved, zoomed, and with the sliders off 0;
//     each the median of ROUNDS, taken in turn;
//   - taking: a 4000 x 3000 JPEG made in the page, from its drop to the
//     picture framed (the checks, the browser's decoding and the copy);
//   - memory (Chromium and Firefox): the browser's processes' proportional
//     set size, by kind, once the page is ready and once an 8000 x 6000
//     JPEG made in the page is shown, each after garbage collection.
//
//   node tests/web/framing-bench.mjs PAGE_DIR chromium|firefox|webkit BROWSER [ROUNDS]
//
// BROWSER is the browser's executable (WebKitWebDriver for webkit, which
// finds Debian's MiniBrowser itself).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { serve } from '../../web/serve.mjs';
import { dropMadeJpeg } from './framing-reference.mjs';

const [pageDir, engine, executable, rounds = '9'] = process.argv.slice(2);
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-framing-bench-'));
const server = await serve(pageDir, 0);
const url = `http://127.0.0.1:${server.address().port}/index.html`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// In the page: medians in ms of framing a 4000 x 3000 photo in four ways.
async function timeFraming(rounds) {
  const { loadCore } = await import('./core.js');
  const { readPhoto } = await import('./decode.js');
  const { cover, framing, moveBy, zoomAbout } = await import('./frame.js');
  const core = await loadCore();
  const [width, height] = [4000, 3000];
  const band = new Uint8Array(4 * width * 64);
  const photo = readPhoto(core, width, height, (first, count) => {
    for (let i = 0; i < 4 * width * count; ++i) band[i] = (i % 4 === 3) ? 255 : (i * 7 + first * 13) & 255;
    return band.subarray(0, 4 * width * count);
  });
  const still = { brightness: 0, contrast: 0, saturation: 0 };
  const start = cover(photo.width, photo.height);
  const ways = {
    cover: [start, still],
    moved: [moveBy(photo.width, photo.height, start, 123.4, -56.7), still],
    zoomed: [zoomAbout(photo.width, photo.height, start, 2.5, 100, 100), still],
    adjusted: [start, { brightness: 30, contrast: -20, saturation: 40 }],
  };
  const times = Object.fromEntries(Object.keys(ways).map((way) => [way, []]));
  for (let round = 0; round < rounds; ++round) {
    for (const [way, [view, adjustments]] of Object.entries(ways)) {
      const begun = performance.now();
      core.framePhoto(photo, framing(photo.width, photo.height, view), adjustments);
      times[way].push(performance.now() - begun);
    }
  }
  core.freePhoto(photo);
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  return Object.fromEntries(Object.entries(times).map(([way, values]) => [way, median(values)]));
}

// In the page: watches the status for the picture framed (or refused) and
// notes when, in window.takenAt.
function watchStatus() {
  window.takenAt = 0;
  const status = document.getElementById('status');
  new MutationObserver((_, observer) => {
    if (!/framed|not taken/.test(status.textContent)) return;
    window.takenAt = performance.now();
    observer.disconnect();
  }).observe(status, { childList: true, characterData: true, subtree: true });
  return true;
}

// In the page, after watchStatus: ms from the drop to the picture framed, once it is.
async function taken() {
  while (!window.takenAt) await new Promise((resolve) => setTimeout(resolve, 10));
  return { ms: Math.round(window.takenAt - window.droppedAt), status: document.getElementById('status').textContent };
}

// The proportional set size, in MiB, of a process and its descendants, by kind.
function memory(pid) {
  const parentOf = (p) => {
    const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  };
  const all = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number);
  const tree = (p) => [p, ...all.filter((c) => { try { return parentOf(c) === p; } catch { return false; } }).flatMap(tree)];
  const kinds = {};
  for (const p of tree(pid)) {
    try {
      const kb = Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))[1]);
      const command = readFileSync(`/proc/${p}/cmdline`, 'utf8').replace(/\0/g, ' ');
      const kind = (/--type=([a-z-]+)/.exec(command) || /-(isForBrowser|contentproc)\b.*?\b(tab|gpu|rdd|socket|utility)\b/.exec(command) || [0, 'main'])
        .slice(1).pop();
      kinds[kind] = (kinds[kind] || 0) + kb / 1024;
    } catch {
      // a process that ended meanwhile
    }
  }
  return Object.fromEntries(Object.entries(kinds).map(([kind, mib]) => [kind, Math.round(mib)]));
}

if (engine === 'webkit') {
  const port = await new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const driver = spawn(executable, [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
  const call = async (method, at, body) => {
    const response = await fetch(`http://127.0.0.1:${port}${at}`, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const answer = await response.json();
    if (!response.ok) throw new Error(JSON.stringify(answer.value));
    return answer.value;
  };
  for (let waited = 0; ; waited += 100) {
    try {
      await call('GET', '/status');
      break;
    } catch (error) {
      if (waited > 20_000) throw error;
      await sleep(100);
    }
  }
  const minibrowser = ['4.1', '4.0'].map((v) => `/usr/lib/x86_64-linux-gnu/webkit2gtk-${v}/MiniBrowser`)
    .find((file) => { try { readFileSync(file, { flag: 'r' }); return true; } catch { return false; } });
  const session = (await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: minibrowser, args: ['--automation'] } } },
  })).sessionId;
  try {
    await call('POST', `/session/${session}/timeouts`, { script: 300_000 });
    await call('POST', `/session/${session}/url`, { url });
    while (!(await call('POST', `/session/${session}/execute/sync`, { script: "return /^Ready/.test(document.getElementById('status').textContent)", args: [] })))
      await sleep(200);
    const evaluate = (fn, ...args) => call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; ${watchStatus}
        (${fn})(...arguments).then(done, (e) => done(String(e)));`, args,
    });
    console.log('WebKit framing, ms:', JSON.stringify(await evaluate(timeFraming, Number(rounds))));
    await evaluate(async () => watchStatus());
    await evaluate(dropMadeJpeg, 'camera.jpg', 4000, 3000, null);
    console.log('taking a 4000 x 3000 JPEG:', JSON.stringify(await evaluate(taken)));
  } finally {
    await call('DELETE', `/session/${session}`).catch(() => {});
    driver.kill();
  }
} else {
  const firefox = engine === 'firefox';
  const browser = await puppeteer.launch(firefox
    ? { browser: 'firefox', executablePath: executable, headless: true, userDataDir: path.join(scratch, 'profile') }
    : { executablePath: executable, headless: true, args: ['--headless', '--disable-gpu', '--no-first-run', `--user-data-dir=${path.join(scratch, 'profile')}`,
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])] });
  const page = await browser.newPage();
  const ready = async () => {
    await page.goto(url);
    await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: 60_000 });
  };
  await ready();
  const take = async (name, width, height) => {
    await page.evaluate(watchStatus);
    await page.evaluate(dropMadeJpeg, name, width, height, null);
    return page.evaluate(taken);
  };
  console.log(`${await browser.version()} framing, ms:`, JSON.stringify(await page.evaluate(timeFraming, Number(rounds))));
  console.log('taking a 4000 x 3000 JPEG:', JSON.stringify(await take('camera.jpg', 4000, 3000)));
  // The tab's memory: a fresh page, then an 8000 x 6000 JPEG shown.
  // Garbage collected: through CDP in Chromium; in Firefox, which has no
  // such command, by allocating and dropping 4 GiB in the page a few times.
  const settle = async () => {
    for (let round = 0; round < 4; ++round) {
      if (firefox) await page.evaluate(() => Array.from({ length: 1000 }, () => new ArrayBuffer(4 << 20).byteLength).length);
      else await (await page.createCDPSession()).send('HeapProfiler.collectGarbage');
      await sleep(2000);
    }
  };
  await ready();
  await settle();
  const before = memory(browser.process().pid);
  console.log('ready, MiB:', JSON.stringify(before));
  const shown = await take('large.jpg', 8000, 6000);
  await settle();
  console.log(`an 8000 x 6000 JPEG shown after ${shown.ms} ms, MiB:`, JSON.stringify(memory(browser.process().pid)));
  await browser.close();
}
server.close();
rmSync(scratch, { recursive: true, force: true });
