// SPDX-License-Identifier: MIT
// The page's conversion in WebKit: Debian's WebKitWebDriver drives its
// MiniBrowser (under xvfb-run, which gives it a display) through classic
// WebDriver, spoken here over fetch. A sample PPM through the page must give
// the command line's program file and preview, byte for byte; PNG photos
// (one with a gamma, 576 x 416, 1600 x 1200) must be framed as the
// reference frames them (framing-reference.mjs), as Chromium and Firefox
// frame them, and so give the program files Chromium's test converts; a
// 4000 x 3000 JPEG made in the page must be framed and converted, not black,
// as the command line converts the framed PPM the page offers. A cut JPEG,
// a damaged PNG and an SVG without a size are checked too.
//
//   xvfb-run -a node tests/web/webkit-test.mjs PAGE_DIR DATA_DIR WEBDRIVER MINIBROWSER VICFIT
//
// The downloads' bytes are read from the Blobs the page makes: the test
// wraps URL.createObjectURL before converting, so that no request is needed.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { cover } from '../../web/frame.js';
import { serve } from '../../web/serve.mjs';
import { startWebKit } from './webkit.mjs';
import { dropMadeJpeg, photo, png, pngOf, referenceFramed } from './framing-reference.mjs';

const [pageDir, dataDir, webdriver, minibrowser, vicfit] = process.argv.slice(2);
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-webkit-'));
const minute = 60_000;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const server = await serve(pageDir, 0);
  let webkit = null;
  try {
    webkit = await startWebKit(webdriver, minibrowser);
    const { call, at } = webkit;
    const run = (script, ...args) => call('POST', `${at}/execute/sync`, { script, args });
    const until = async (script, timeout, what) => {
      for (const start = Date.now(); !(await run(script));) {
        if (Date.now() - start > timeout) throw new Error(`${what}: ${await run("return document.getElementById('status').textContent + ' / ' + document.getElementById('message').textContent")}`);
        await sleep(200);
      }
    };
    await call('POST', `${at}/url`, { url: `http://127.0.0.1:${server.address().port}/index.html` });
    await until("return /^Ready/.test(document.getElementById('status').textContent)", minute, 'the page is not ready');
    await run(`window.blobs = new Map();
      const make = URL.createObjectURL;
      URL.createObjectURL = (blob) => { const url = make(blob); window.blobs.set(url, blob); return url; };`);
    const input = await call('POST', `${at}/element`, { using: 'css selector', value: '#file' });
    const element = Object.values(input)[0];
    await call('POST', `${at}/element/${element}/value`, { text: path.resolve(dataDir, 'chelsea.ppm') });
    await until("return !document.getElementById('convert').disabled", minute, 'the sample is not taken');
    await run("document.getElementById('convert').click()");
    await until("return !document.getElementById('downloads').hidden", 5 * minute, 'the conversion does not end');
    const bytesOf = async (id) => Buffer.from(await call('POST', `${at}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        window.blobs.get(document.getElementById('${id}').href).arrayBuffer()
          .then((buffer) => done(Array.from(new Uint8Array(buffer))));`,
      args: [],
    }));
    check((await bytesOf('download-bin')).equals(readFileSync(path.join(dataDir, 'chelsea.expected.prg'))),
      'the program file differs from the command line\'s');
    check((await bytesOf('download-ppm')).equals(readFileSync(path.join(dataDir, 'chelsea.expected-preview.ppm'))),
      'the preview differs from the command line\'s');

    const choose = async (file) => call('POST', `${at}/element/${element}/value`, { text: file });
    const status = () => run("return document.getElementById('status').textContent");
    const says = (pattern, what) => until(`return ${pattern}.test(document.getElementById('status').textContent)`, minute, what);
    const framed = async () => Buffer.from(await run(`const rgba = document.getElementById('source')
      .getContext('2d', { willReadFrequently: true }).getImageData(0, 0, 192, 416).data;
      let text = '';
      for (let i = 0; i < rgba.length; i += 4) text += String.fromCharCode(rgba[i], rgba[i + 1], rgba[i + 2]);
      return btoa(text);`), 'base64');
    // Converts the picture taken; the framed PPM offered is the picture
    // converted, and the command line it names gives the page's bytes.
    const convertFramed = async (name) => {
      const shown = await framed();
      await run("document.getElementById('convert').click()");
      await until("return !document.getElementById('downloads').hidden", 5 * minute, `${name} is not converted`);
      const framedFile = await bytesOf('download-framed');
      check(framedFile.equals(Buffer.concat([Buffer.from('P6\n192 416\n255\n'), shown])), `${name}: the framed PPM is not the picture converted`);
      const folder = mkdtempSync(path.join(scratch, 'command-'));
      writeFileSync(path.join(folder, `${name}-framed.ppm`), framedFile);
      execFileSync(vicfit, [`${name}-framed`, `${name}-preview`, `${name}.bin`], { cwd: folder, stdio: 'ignore' });
      check((await bytesOf('download-bin')).equals(readFileSync(path.join(folder, `${name}.bin`))),
        `${name}: the command line's program file differs from the page's`);
      const preview = await bytesOf('download-ppm');
      check(preview.equals(readFileSync(path.join(folder, `${name}-preview.ppm`))), `${name}: the command line's preview differs`);
      return { shown, preview: preview.subarray(preview.length - 3 * 192 * 416) };
    };
    // A PNG with a gamma of 1.0 and its chromaticities (which WebKit would
    // apply) is framed as its samples are, as in the other browsers.
    const colourChunks = [['gAMA', Buffer.from([0, 1, 0x86, 0xa0])], ['cHRM', Buffer.alloc(32, 1)]];
    for (const [width, height, extra] of [[300, 200, colourChunks], [576, 416, []], [1600, 1200, []]]) {
      const { rgb, rgba } = photo(width, height);
      const file = path.join(scratch, `photo-${width}.png`);
      writeFileSync(file, pngOf(width, height, rgb, extra));
      await choose(file);
      await says(`/^photo-${width}\\.png: ${width} × ${height}, framed/`, `photo-${width}.png is not framed`);
      const expected = Buffer.from(referenceFramed(width, height, rgba, cover));
      const got = await framed();
      const at = got.findIndex((v, i) => v !== expected[i]);
      check(at === -1, `photo-${width}.png: byte ${at} of the framing is ${got[at]}, not the reference's ${expected[at]}`);
    }
    const dropJpeg = (name, width, height, cut) => call('POST', `${at}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (${dropMadeJpeg})(...arguments).then(done);`,
      args: [name, width, height, cut],
    });
    await dropJpeg('camera.jpg', 4000, 3000, null);
    await says('/^camera\\.jpg: 4000 × 3000, framed/', 'camera.jpg is not framed');
    const { shown, preview } = await convertFramed('camera');
    const lit = (rgb) => rgb.filter((v) => v > 16).length / rgb.length;
    check(lit(shown) > 0.9 && lit(preview) > 0.5, `camera.jpg is dark: ${lit(shown)} framed, ${lit(preview)} of the preview lit`);
    // Cut, damaged and unsized.
    const message = () => run("return document.getElementById('message').textContent");
    for (const cut of [3000, 30000]) {
      await dropJpeg(`cut${cut}.jpg`, 1000, 750, cut);
      await says(`/^cut${cut}\\.jpg was not taken/`, `cut${cut}.jpg is taken`);
      check(new RegExp(`^cut${cut}\\.jpg is an incomplete JPEG, cut short: it ends at byte ${cut}`).test(await message()),
        `cut${cut}.jpg: ${await message()}`);
    }
    const damaged = png(300, 200, (x, y) => [x, y, (x * y) % 256]);
    damaged[damaged.indexOf('IDAT') + 100] ^= 0x55;
    writeFileSync(path.join(scratch, 'damaged.png'), damaged);
    await choose(path.join(scratch, 'damaged.png'));
    await says('/^damaged\\.png was not taken/', 'damaged.png is taken');
    check(/^damaged\.png is a damaged PNG: its chunk IDAT/.test(await message()), `damaged.png: ${await message()}`);
    writeFileSync(path.join(scratch, 'square.svg'),
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#008000"/></svg>');
    await choose(path.join(scratch, 'square.svg'));
    await says('/^square\\.svg: 576 × 416, framed/', `square.svg is not drawn at 576 x 416: ${await status()}`);
    const square = await framed();
    const colour = (x, y) => Array.from(square.subarray(3 * (192 * y + x), 3 * (192 * y + x) + 3)).join(',');
    check(colour(10, 200) === '0,0,0' && colour(96, 200) === '0,128,0' && colour(180, 200) === '0,0,0',
      `square.svg: ${colour(10, 200)} / ${colour(96, 200)} / ${colour(180, 200)}, not its view box in the middle`);
  } finally {
    await webkit?.end();
    server.close();
    rmSync(scratch, { recursive: true, force: true });
  }
}

try {
  await main();
  console.log('browser.webkit.ppm: passed');
} catch (error) {
  console.log(`browser.webkit.ppm: FAILED: ${error.message}`);
  process.exit(1);
}
