// The web page in a real browser: Debian's chromium, driven by puppeteer-core,
// on the page served from 127.0.0.1 by web/serve.mjs. One case a run:
//
//   node browser-test.mjs CASE PAGE_DIR DATA_DIR CHROMIUM VICFIT
//
// PAGE_DIR holds the page with its built core, DATA_DIR the sample pictures
// and their expected outputs, VICFIT the command-line converter. Cases:
//   ppm          a sample PPM through the page gives the command line's program file and preview
//   framing      PNGs framed both ways: the pixels the converter would take, bars and all
//   cancel       the progress bar moves, cancel ends the worker, a new one is ready
//   undecodable  a text file named .png and refused PPMs give their messages, then a PNG converts to
//                the command line's bytes
//   offline      after loading, framing, converting, cancelling and downloading make no request
//   screenshot   (not a test) writes the page after a conversion to the PNG named by VICFIT
// Exits 0 when the case passes, 1 with the reason when it fails.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';
import { serve } from '../../web/serve.mjs';

const [which, pageDir, dataDir, chromium, vicfit] = process.argv.slice(2);
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-browser-'));
const minute = 60_000;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

// A PNG of width x height whose pixel (x, y) is colour(x, y) = [r, g, b].
function png(width, height, colour) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bits a sample
  header[9] = 2;  // RGB
  const raw = Buffer.alloc((3 * width + 1) * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x) Buffer.from(colour(x, y)).copy(raw, y * (3 * width + 1) + 1 + 3 * x);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

function scratchFile(name, bytes) {
  const file = path.join(scratch, name);
  writeFileSync(file, bytes);
  return file;
}

async function open() {
  const server = await serve(pageDir, 0);
  const served = [];
  server.on('request', (request) => served.push(request.url));
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-default-apps', `--user-data-dir=${path.join(scratch, 'profile')}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
  const page = await browser.newPage();
  await page.setViewport({ width: 1240, height: 1000 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  const downloads = path.join(scratch, 'downloads');
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: minute });
  return { server, served, browser, page, errors, downloads };
}

// Ends the session; fails when the page threw or logged an error (a script
// error, a refusal of the content security policy, a missing file).
async function close(session) {
  await session.browser.close();
  session.server.close();
  check(session.errors.length === 0, `the page reported: ${session.errors.join('; ')}`);
}

async function choose(page, file) {
  const input = await page.$('#file');
  await input.uploadFile(file);
}

const text = (page, id) => page.$eval(`#${id}`, (element) => element.textContent);

async function convert(page) {
  await page.waitForFunction(() => !document.getElementById('convert').disabled, { timeout: minute });
  await page.click('#convert');
  await page.waitForFunction(() => !document.getElementById('downloads').hidden, { timeout: 5 * minute });
}

// Clicks a download link and returns the downloaded file's bytes.
async function download(session, id) {
  const name = await session.page.$eval(`#${id}`, (a) => a.download);
  const file = path.join(session.downloads, name);
  rmSync(file, { force: true });
  await session.page.click(`#${id}`);
  for (let waited = 0; waited < 30_000; waited += 100) {
    if (existsSync(file) && !readdirSync(session.downloads).some((f) => f.endsWith('.crdownload')))
      return readFileSync(file);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} was not downloaded`);
}

// The RGB bytes on the page's source canvas: what the converter takes.
async function framed(page) {
  const rgba = await page.$eval('#source', (canvas) =>
    Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data));
  return Buffer.from(rgba.filter((_, i) => i % 4 !== 3));
}

// The command line's program file for 192 x 416 RGB bytes.
function commandLineProgram(rgb) {
  const base = path.join(scratch, 'framed');
  writeFileSync(`${base}.ppm`, Buffer.concat([Buffer.from('P6\n192 416\n255\n'), rgb]));
  execFileSync(vicfit, [base, `${base}-preview`, `${base}.prg`], { stdio: 'ignore' });
  return readFileSync(`${base}.prg`);
}

const pixel = (rgb, x, y) => Array.from(rgb.subarray(3 * (192 * y + x), 3 * (192 * y + x) + 3));
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

const cases = {
  async ppm() {
    const session = await open();
    await choose(session.page, path.join(dataDir, 'chelsea.ppm'));
    await convert(session.page);
    const program = await download(session, 'download-prg');
    check(program.equals(readFileSync(path.join(dataDir, 'chelsea.expected.prg'))),
      'the program file differs from the command line\'s');
    const preview = await download(session, 'download-ppm');
    check(preview.equals(readFileSync(path.join(dataDir, 'chelsea.expected-preview.ppm'))),
      'the preview differs from the command line\'s');
    const pngFile = await download(session, 'download-png');
    check(pngFile.subarray(1, 4).toString() === 'PNG' && pngFile.readUInt32BE(16) === 192 &&
      pngFile.readUInt32BE(20) === 416, 'the PNG preview is not a 192 x 416 PNG');
    const colours = await text(session.page, 'colours');
    check(/bck = 9 \(light orange\), brd = 0 \(black\), aux = 14 \(light blue\)/.test(colours),
      `the colours are named wrongly: ${colours}`);
    const swatches = await session.page.$$eval('#colours .swatch', (all) =>
      all.map((swatch) => getComputedStyle(swatch).backgroundColor));
    check(swatches.join('; ') === 'rgb(233, 176, 114); rgb(0, 0, 0); rgb(130, 144, 255)',
      `the colours are shown as ${swatches.join('; ')}`);
    await close(session);
  },

  async framing() {
    const session = await open();
    const red = [255, 0, 0];
    const blue = [0, 0, 255];
    const black = [0, 0, 0];
    // Left half red, right half blue; a wide and a tall picture.
    const wide = scratchFile('wide.png', png(400, 100, (x) => (x < 200 ? red : blue)));
    const tall = scratchFile('tall.png', png(100, 400, (x) => (x < 50 ? red : blue)));
    const expectations = [
      // cover fills the grid, cropping the sides; fit pads above and below:
      // 400 x 100 at 1.44 is 576 x 144 on the TV, 192 x 144 on the grid, 136 rows of black above.
      { file: wide, mode: 'cover', bars: () => false, probes: [[10, 0, red], [180, 0, blue], [10, 415, red], [180, 415, blue]] },
      { file: wide, mode: 'fit', bars: (x, y) => y < 136 || y >= 280, probes: [[10, 208, red], [180, 208, blue]] },
      // 100 x 400 at 1.04 is 104 x 416 on the TV, 35 x 416 on the grid, 78 columns of black on the left.
      { file: tall, mode: 'cover', bars: () => false, probes: [[10, 0, red], [180, 415, blue]] },
      { file: tall, mode: 'fit', bars: (x) => x < 78 || x >= 113, probes: [[85, 208, red], [105, 208, blue]] },
    ];
    for (const e of expectations) {
      await session.page.click(`input[name="mode"][value="${e.mode}"]`);
      await choose(session.page, e.file);
      await session.page.waitForFunction(() => /framed/.test(document.getElementById('status').textContent));
      const rgb = await framed(session.page);
      const what = `${path.basename(e.file)} ${e.mode}`;
      check(rgb.length === 3 * 192 * 416, `${what}: the framed picture is not 192 x 416`);
      for (let y = 0; y < 416; ++y)
        for (let x = 0; x < 192; ++x) {
          const isBlack = same(pixel(rgb, x, y), black);
          check(isBlack === e.bars(x, y), `${what}: pixel ${x}, ${y} is ${pixel(rgb, x, y)}`);
        }
      for (const [x, y, colour] of e.probes)
        check(same(pixel(rgb, x, y), colour), `${what}: pixel ${x}, ${y} is ${pixel(rgb, x, y)}, not ${colour}`);
      // Switching the mode frames the same picture again.
      const other = e.mode === 'cover' ? 'fit' : 'cover';
      await session.page.click(`input[name="mode"][value="${other}"]`);
      check(!(await framed(session.page)).equals(rgb), `${what}: switching to ${other} kept the framing`);
      await session.page.reload();
      await session.page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent));
    }
    await close(session);
  },

  async cancel() {
    const session = await open();
    const { page } = session;
    const destroyed = [];
    page.on('workerdestroyed', (worker) => destroyed.push(worker));
    await choose(page, path.join(dataDir, 'chelsea.ppm'));
    await page.waitForFunction(() => !document.getElementById('convert').disabled, { timeout: minute });
    await page.click('#convert');
    await page.waitForFunction(() => document.getElementById('progress').value > 0.02, { timeout: minute });
    const first = await page.$eval('#progress', (p) => p.value);
    await page.waitForFunction((v) => document.getElementById('progress').value > v, { timeout: minute }, first);
    check(/about \d+ s left/.test(await text(page, 'time-left')), 'no time left is shown');
    const running = page.workers();
    check(running.length === 1, `${running.length} workers, not the one converting`);
    await page.click('#cancel');
    check((await text(page, 'status')) === 'Cancelled.', 'the page does not say it cancelled');
    await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: minute });
    // Chromium reports the end of a worker busy in WebAssembly a moment later.
    for (let waited = 0; waited < 20_000 && destroyed.length === 0; waited += 100)
      await new Promise((resolve) => setTimeout(resolve, 100));
    check(destroyed.length === 1 && destroyed[0] === running[0], `the converting worker did not end on cancel (${destroyed.length} ended; ${page.workers().length} now)`);
    check(page.workers().length === 1 && page.workers()[0] !== running[0], 'no new worker took the old one\'s place');
    check((await page.$eval('#progress', (p) => p.value)) === 0, 'the progress bar moved after the cancel');
    check(await page.$eval('#downloads', (n) => n.hidden), 'a cancelled conversion offered downloads');
    await close(session);
  },

  async undecodable() {
    const session = await open();
    const { page } = session;
    const refused = [
      ['letter.png', 'Dear reader, this is text, not a picture.\n', /cannot decode letter\.png as a picture/],
      ['small.ppm', Buffer.concat([Buffer.from('P6\n100 100\n255\n'), Buffer.alloc(30000)]),
        /small\.ppm is a PPM \(P6\) of 100 × 100; only a 192 × 416 PPM/],
      ['grey.ppm', Buffer.concat([Buffer.from('P5\n192 416\n255\n'), Buffer.alloc(192 * 416)]),
        /grey\.ppm is a grey PGM \(P5\) of 192 × 416/],
      ['windows.ppm', Buffer.concat([Buffer.from('P6\r\n192 416\r\n255\r\n'), Buffer.alloc(3 * 192 * 416)]),
        /windows\.ppm cannot be read as a 192 × 416 binary PPM/],
    ];
    for (const [name, bytes, expected] of refused) {
      await choose(page, scratchFile(name, bytes));
      await page.waitForFunction(() => !document.getElementById('message').hidden);
      const message = await text(page, 'message');
      check(expected.test(message), `${name}: unexpected message: ${message}`);
      check(await page.$eval('#convert', (b) => b.disabled), `${name} can be converted`);
      await page.reload();
      await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent));
    }
    const photo = scratchFile('photo.png', png(300, 200, (x, y) => [(x * 255) / 299, (y * 255) / 199, 128]));
    await choose(page, photo);
    await page.waitForFunction(() => document.getElementById('message').hidden);
    await convert(page);
    const program = await download(session, 'download-prg');
    check(program.equals(commandLineProgram(await framed(page))),
      'the program file differs from the command line\'s for the same framed picture');
    await close(session);
  },

  async offline() {
    const session = await open();
    const { page } = session;
    const asked = [];
    page.on('request', (request) => {
      if (!/^(blob|data):/.test(request.url())) asked.push(request.url());
    });
    const servedAtLoad = session.served.length;
    await choose(page, scratchFile('photo.png', png(200, 300, (x, y) => [x, y % 256, 90])));
    await page.click('input[name="mode"][value="fit"]');
    await page.click('#convert');
    await page.waitForFunction(() => document.getElementById('progress').value > 0.02, { timeout: minute });
    await page.click('#cancel');
    await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: minute });
    await convert(page);
    for (const id of ['download-prg', 'download-ppm', 'download-png']) await download(session, id);
    check(asked.length === 0, `the page asked for ${asked.join(', ')}`);
    check(session.served.length === servedAtLoad, `the server was asked for ${session.served.slice(servedAtLoad)}`);
    await close(session);
  },

  async screenshot() {
    const session = await open();
    await choose(session.page, path.join(dataDir, 'chelsea.ppm'));
    await convert(session.page);
    await session.page.screenshot({ path: vicfit, fullPage: true });
    await close(session);
  },
};

try {
  if (!cases[which]) throw new Error(`no case ${which}`);
  await cases[which]();
  console.log(`browser.${which}: passed`);
  rmSync(scratch, { recursive: true, force: true });
} catch (error) {
  console.log(`browser.${which}: FAILED: ${error.message}`);
  process.exitCode = 1;
  process.exit(1);
}
