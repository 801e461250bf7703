// SPDX-License-Identifier: MIT
// The web page in a real browser: Debian's chromium or firefox-esr, driven
// by puppeteer-core (over CDP or WebDriver BiDi), on the page served from
// 127.0.0.1 by web/serve.mjs. One case a run:
//
//   node browser-test.mjs CASE PAGE_DIR DATA_DIR BROWSER VICFIT
//
// PAGE_DIR holds the assembled page, DATA_DIR the sample pictures and their
// expected outputs, BROWSER the browser's executable (firefox when its name
// says so, chromium otherwise), VICFIT the command-line converter. Cases:
//   ppm          a sample PPM through the page gives the command line's program file and preview; the PNG
//                preview decodes to the same pixels, opaque; converted from the keyboard, the focus goes to
//                Cancel and then to the result
//   framing      PNGs framed both ways: the pixels the converter would take, bars and all, and cover's crop
//                to the pixel
//   cancel       the progress bar moves, cancel (from the keyboard) ends every converting worker and gives
//                the focus back to Convert, the page's own worker lives on
//   undecodable  a text file named .png and refused PPMs give their messages, then a PNG converts to
//                the command line's bytes
//   offline      after loading, framing, converting, cancelling and downloading make no request; opened from
//                a file, the page either works (Firefox) or says only how to serve it (chromium)
//   onepicture   on a phone (375 px) with a phone's long file names: a new file clears the old one's
//                results, a file taken during a conversion replaces it, the same file chosen again is read
//                again; the names wrap, each result comes into view, files dropped during a conversion
//                are refused and the refusal goes with its end
//   kinds        SVG, P3 and P6 PPMs of other sizes are framed, a 192 x 416 P6 is taken byte for byte with
//                the framing controls off, each refusal says what the file is, two dropped files are refused
//   access       (chromium) the accessibility tree: named pictures and progress bar, the chooser described
//                by the file taken, a handful of announcements a conversion, no dead tab stop, 24 px
//                targets, the result in view on a phone zoomed in on the controls
//   screenshot   (not a test) writes the page after a conversion to the PNG named by VICFIT
// Exits 0 when the case passes, 1 with the reason when it fails.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, existsSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { inflateSync } from 'node:zlib';
import puppeteer from 'puppeteer-core';
import { cover, fit, moveBy, zoomAbout } from '../../web/frame.js';
import { serve } from '../../web/serve.mjs';
import { dropMadeJpeg, photo, png, pngOf, referenceFramed } from './framing-reference.mjs';

const [which, pageDir, dataDir, browserPath, vicfit] = process.argv.slice(2);
const firefox = /firefox/.test(path.basename(browserPath));
const scratch = mkdtempSync(path.join(tmpdir(), 'vicfit-browser-'));
const minute = 60_000;

function check(condition, what) {
  if (!condition) throw new Error(what);
}

function scratchFile(name, bytes) {
  const file = path.join(scratch, name);
  writeFileSync(file, bytes);
  return file;
}

// A fresh browser on the served page, ready to convert. The downloads go
// to a folder of the scratch directory. `phone`: chromium lays the page out
// as a phone's browser does (a page wider than the screen widens the layout
// viewport, the visual viewport stays the screen); Firefox has no such mode.
async function open({ width = 1240, height = 1000, phone = false } = {}) {
  const server = await serve(pageDir, 0);
  const served = [];
  server.on('request', (request) => served.push(request.url));
  const downloads = path.join(scratch, 'downloads');
  const profile = path.join(scratch, `profile-${Date.now()}`);
  let browser;
  if (firefox) {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: browserPath, headless: true, userDataDir: profile,
      extraPrefsFirefox: {
        'browser.download.dir': downloads, 'browser.download.folderList': 2, 'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
      },
    });
  } else {
    const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-default-apps', `--user-data-dir=${profile}`];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: browserPath, args, headless: true });
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  }
  const page = await browser.newPage();
  await page.setViewport({ width, height, ...(phone && !firefox ? { isMobile: true, hasTouch: true } : {}) });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    // Chromium warns of a canvas read back without willReadFrequently.
    if (message.type() === 'error' || /willReadFrequently/.test(message.text())) errors.push(message.text());
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
  await page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent), { timeout: minute });
  return { server, served, browser, page, errors, downloads };
}

// Ends the session; fails when the page threw or logged an error (a script
// error, a refusal of the content security policy, a missing file, a canvas
// read back that was not made for it).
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
const focused = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);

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
    if (existsSync(file) && !readdirSync(session.downloads).some((f) => /\.(crdownload|part)$/.test(f)))
      return readFileSync(file);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} was not downloaded`);
}

// The RGB bytes on the page's source canvas: what the converter takes.
// They come as base64, which WebDriver BiDi carries much faster than an array.
async function framed(page) {
  const base64 = await page.$eval('#source', (canvas) => {
    const rgba = canvas.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < rgba.length; i += 4) text += String.fromCharCode(rgba[i], rgba[i + 1], rgba[i + 2]);
    return btoa(text);
  });
  return Buffer.from(base64, 'base64');
}

// The command line's program file for 192 x 416 RGB bytes.
function commandLineProgram(rgb) {
  const base = path.join(scratch, 'framed');
  writeFileSync(`${base}.ppm`, Buffer.concat([Buffer.from('P6\n192 416\n255\n'), rgb]));
  execFileSync(vicfit, [base, `${base}-preview`, `${base}.prg`], { stdio: 'ignore' });
  return readFileSync(`${base}.prg`);
}

// Converts the picture taken; checks the framed PPM the page offers beside
// the other downloads (NAME-framed.ppm, the picture converted) and that the
// command line it names, run on that file, writes the page's program file
// and preview. Returns the framed picture's RGB bytes and the preview's.
async function convertFramed(session, name) {
  const { page } = session;
  const shown = await framed(page);
  await convert(page);
  const framedFile = await download(session, 'download-framed');
  check((await page.$eval('#download-framed', (a) => a.download)) === `${name}-framed.ppm`, `${name}: the framed PPM's name`);
  check(framedFile.equals(Buffer.concat([Buffer.from('P6\n192 416\n255\n'), shown])), `${name}: the framed PPM is not the picture converted`);
  const command = `vicfit ${name}-framed ${name}-preview ${name}.bin`;
  check((await text(page, 'framed-command')) === command, `${name}: the page names ${await text(page, 'framed-command')}`);
  const folder = mkdtempSync(path.join(scratch, 'command-'));
  writeFileSync(path.join(folder, `${name}-framed.ppm`), framedFile);
  execFileSync(vicfit, command.split(' ').slice(1), { cwd: folder, stdio: 'ignore' });
  const program = await download(session, 'download-bin');
  const preview = await download(session, 'download-ppm');
  check(program.equals(readFileSync(path.join(folder, `${name}.bin`))), `${name}: the command line's program file differs from the page's`);
  check(preview.equals(readFileSync(path.join(folder, `${name}-preview.ppm`))), `${name}: the command line's preview differs from the page's`);
  return { framed: shown, preview: preview.subarray(preview.length - 3 * 192 * 416) };
}

const pixel = (rgb, x, y) => Array.from(rgb.subarray(3 * (192 * y + x), 3 * (192 * y + x) + 3));
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// { width, height, rgb, alpha } of an 8-bit RGB or RGBA PNG, unfiltered.
function unpng(file) {
  check(file.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), 'not a PNG');
  let at = 8;
  let header = null;
  const data = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString('ascii', at + 4, at + 8);
    const body = file.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  check(header && header.depth === 8 && (header.colour === 2 || header.colour === 6) && header.interlace === 0,
    `a PNG this test does not decode: ${JSON.stringify(header)}`);
  const { width, height } = header;
  const channels = header.colour === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = inflateSync(Buffer.concat(data));
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; ++i) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? out[y * stride + i - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? out[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
        : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      out[y * stride + i] = (x + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  const rgb = Buffer.alloc(3 * width * height);
  const alpha = Buffer.alloc(width * height, 255);
  for (let n = 0; n < width * height; ++n) {
    out.copy(rgb, 3 * n, channels * n, channels * n + 3);
    if (channels === 4) alpha[n] = out[4 * n + 3];
  }
  return { width, height, rgb, alpha };
}

// The alpha bytes of a canvas: all 0 when it was cleared.
const canvasAlpha = (page, id) => page.$eval(`#${id}`, (canvas) =>
  Array.from(canvas.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, canvas.width, canvas.height).data).filter((_, i) => i % 4 === 3));

const waitFor = (page, test, arg) => page.waitForFunction(test, { timeout: minute }, arg);
const statusSays = (page, pattern) => waitFor(page, (p) => new RegExp(p).test(document.getElementById('status').textContent), pattern.source)
  .catch(async () => { throw new Error(`the status says "${await text(page, 'status')}", not ${pattern}`); });

// Drops the given files ([name, bytes]) on the page at once.
async function dropFiles(page, files) {
  await page.evaluate((all) => {
    const transfer = new DataTransfer();
    for (const [name, bytes] of all) transfer.items.add(new File([new Uint8Array(bytes)], name));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, files.map(([name, bytes]) => [name, Array.from(bytes)]));
}

// On a phone's screen of 375 px: the page no wider than the screen, and
// once converted, the preview within what the user sees (the visual
// viewport): its top left corner, and all of it where it fits.
async function checkPhone(page, what, { converted = false } = {}) {
  const { width, box, view } = await page.evaluate(() => {
    const r = document.getElementById('preview').getBoundingClientRect();
    const v = window.visualViewport;
    return { width: document.documentElement.scrollWidth, box: [r.left, r.top, r.right, r.bottom],
      view: [v.offsetLeft, v.offsetTop, v.offsetLeft + v.width, v.offsetTop + v.height] };
  });
  check(width <= 375, `${what}: the page is ${width} px wide on a screen of 375`);
  if (!converted) return;
  const fits = (low, high) => box[low] >= view[low] - 1 && box[low] <= view[high] &&
    (box[high] <= view[high] + 1 || box[high] - box[low] > view[high] - view[low]);
  check(fits(0, 2) && fits(1, 3), `${what}: the preview at ${box.map(Math.round)} is out of view, ${view.map(Math.round)}`);
}

// Frames the picture taken to cover or fit, and waits until it is.
async function setMode(page, mode) {
  await page.click(`input[name="mode"][value="${mode}"]`);
  await waitFor(page, (m) => document.getElementById('source').getAttribute('aria-label').endsWith(`framed to ${m} the screen`), mode);
}

// A PNG with a byte of its pixels changed.
function damagedPng() {
  const file = png(300, 200, (x, y) => [x, y, (x * y) % 256]);
  file[file.indexOf('IDAT') + 100] ^= 0x55;
  return file;
}

// Checks that nothing of a former conversion is shown.
async function checkNoResults(page, what) {
  check((await canvasAlpha(page, 'preview')).every((a) => a === 0), `${what}: the old preview stays`);
  check((await text(page, 'colours')) === 'The VIC-20 picture', `${what}: the old colours stay`);
  check(await page.$eval('#downloads', (n) => n.hidden), `${what}: the old downloads stay`);
  check((await page.$eval('#progress', (p) => p.value)) === 0, `${what}: the progress bar stays`);
}

// The frame where the user wants it, and the same bytes in every browser:
// photos framed as the reference frames their pixels, moved, zoomed and
// adjusted as the reference does it; a 4000 x 3000 JPEG made here framed
// and converted as the command line converts the framed PPM. The same
// framed picture is the same program file: the PNGs are converted in
// Chromium alone, which takes the least time.
async function frameWhereWanted(session) {
  const { page } = session;
  const untouched = { brightness: 0, contrast: 0, saturation: 0 };
  const label = () => page.$eval('#source', (canvas) => canvas.getAttribute('aria-label'));
  // Waits until the picture shows `expected`, and says what differs when it does not.
  const shows = async (what, expected) => {
    try {
      await waitFor(page, (base64) => {
        const rgba = document.getElementById('source').getContext('2d', { willReadFrequently: true }).getImageData(0, 0, 192, 416).data;
        const bytes = atob(base64);
        for (let i = 0; i < bytes.length; ++i) if (rgba[i + Math.floor(i / 3)] !== bytes.charCodeAt(i)) return false;
        return true;
      }, Buffer.from(expected).toString('base64'));
    } catch {
      const got = await framed(page);
      const at = got.findIndex((v, i) => v !== expected[i]);
      throw new Error(`${what}: byte ${at} of the framed picture is ${got[at]}, not ${expected[at]} (${await label()})`);
    }
  };
  for (const [width, height] of [[576, 416], [1600, 1200]]) {
    const { rgb, rgba } = photo(width, height);
    const name = `photo-${width}`;
    await choose(page, scratchFile(`${name}.png`, pngOf(width, height, rgb)));
    await statusSays(page, new RegExp(`^${name}\\.png: ${width} × ${height}, framed; ready to convert`));
    await shows(`${name}.png at cover`, referenceFramed(width, height, rgba, cover));
    if (!firefox) await convertFramed(session, name);
    if (width === 576) continue;

    // At cover the photo's width shows whole; zoomed, the arrows move the frame.
    const [w, h] = [width, height];
    let view = cover(w, h);
    await page.focus('#source');
    await page.keyboard.press('+');
    view = zoomAbout(w, h, view, 1.25, 288, 208);
    await shows('the + key', referenceFramed(w, h, rgba, () => view));
    check(await page.$$eval('input[name="mode"]', (all) => all.every((r) => !r.checked)), 'a zoomed frame is still cover or fit');
    await page.keyboard.press('ArrowRight');
    view = moveBy(w, h, view, -1 * 0.1 * 576, 0);
    await shows('the right arrow', referenceFramed(w, h, rgba, () => view));
    await page.keyboard.down('Shift');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.up('Shift');
    view = moveBy(w, h, view, 0, 1 * 0.01 * 416);
    await shows('Shift and the up arrow', referenceFramed(w, h, rgba, () => view));
    // A drag moves the photo with the pointer, the wheel zooms about it.
    const box = await page.$eval('#source', (c) => { const r = c.getBoundingClientRect(); return { left: r.left, top: r.top, width: r.width, height: r.height }; });
    const onFrame = (x, y) => ({ x: ((x - box.left) * 576) / box.width, y: ((y - box.top) * 416) / box.height });
    const [x0, y0] = [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x0 - 100, y0 + 40);
    await page.mouse.up();
    const [from, to] = [onFrame(x0, y0), onFrame(x0 - 100, y0 + 40)];
    view = moveBy(w, h, view, to.x - from.x, to.y - from.y);
    await shows('the drag', referenceFramed(w, h, rgba, () => view));
    await page.mouse.wheel({ deltaY: -200 });
    view = zoomAbout(w, h, view, 2 ** (200 / 400), to.x, to.y);
    await shows('the wheel', referenceFramed(w, h, rgba, () => view));
    if (!firefox) {
      // A pinch: two fingers moving apart zoom in.
      const before = view.zoom;
      const cdp = await page.createCDPSession();
      const fingers = (spread) => [{ x: x0 - spread, y: y0, id: 1 }, { x: x0 + spread, y: y0, id: 2 }];
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(20) });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(40) });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      await waitFor(page, (z) => Number(/zoomed ([\d.]+) times/.exec(document.getElementById('source').getAttribute('aria-label'))?.[1]) > z + 0.5, before)
        .catch(async () => { throw new Error(`the pinch did not zoom in: ${await label()}`); });
    }
    // Reset returns to cover, with the sliders at 0; fit stays.
    await page.click('#reset');
    await shows('the reset', referenceFramed(w, h, rgba, cover));
    await setMode(page, 'fit');
    // The sliders, live.
    const adjustments = { brightness: 35, contrast: -20, saturation: 60 };
    for (const [id, value] of Object.entries(adjustments)) {
      await page.$eval(`#${id}`, (slider, v) => {
        slider.value = String(v);
        slider.dispatchEvent(new Event('input', { bubbles: true }));
      }, value);
    }
    await shows('the sliders', referenceFramed(w, h, rgba, fit, adjustments));
    check((await text(page, 'saturation-value')) === '60', 'the saturation slider does not show its value');
  }

  // A photo from a camera, 4000 x 3000: framed, converted, not black; a new
  // picture starts at cover with the sliders at 0.
  await page.evaluate(dropMadeJpeg, 'camera.jpg', 4000, 3000, null);
  await statusSays(page, /^camera\.jpg: 4000 × 3000, framed; ready to convert/);
  check(await page.$eval('input[value="cover"]', (r) => r.checked), 'a new picture is not at cover');
  check(await page.$$eval('input[type="range"]', (all) => all.every((s) => s.value === '0')), 'a new picture keeps the sliders');
  const { framed: camera, preview } = await convertFramed(session, 'camera');
  const lit = (rgb) => rgb.filter((v) => v > 16).length / rgb.length;
  check(lit(camera) > 0.9 && lit(preview) > 0.5, `camera.jpg is dark: ${lit(camera)} of the framed picture lit, ${lit(preview)} of the preview`);
  // Zooming after a conversion clears its results and its status.
  await page.focus('#source');
  await page.keyboard.press('-');
  await waitFor(page, () => / zoomed /.test(document.getElementById('source').getAttribute('aria-label')));
  check(await page.$eval('#downloads', (d) => d.hidden), 'zooming left the downloads');
  check(/^camera\.jpg: 4000 × 3000, framed; ready to convert\.$/.test(await text(page, 'status')), `zooming left: ${await text(page, 'status')}`);
}

const cases = {
  async ppm() {
    const session = await open();
    const { page } = session;
    await choose(page, path.join(dataDir, 'chelsea.ppm'));
    // From the keyboard: Convert disables itself, and the focus goes on to Cancel, then to the result.
    await waitFor(page, () => !document.getElementById('convert').disabled);
    await page.focus('#convert');
    await page.keyboard.press('Enter');
    check((await focused(page)) === 'cancel', `converting, the focus is on ${await focused(page)}, not Cancel`);
    await page.waitForFunction(() => !document.getElementById('downloads').hidden, { timeout: 5 * minute });
    check((await focused(page)) === 'result', `converted, the focus is on ${await focused(page)}, not the result`);
    const program = await download(session, 'download-bin');
    check(program.equals(readFileSync(path.join(dataDir, 'chelsea.expected.prg'))),
      'the program file differs from the command line\'s');
    const preview = await download(session, 'download-ppm');
    check(preview.equals(readFileSync(path.join(dataDir, 'chelsea.expected-preview.ppm'))),
      'the preview differs from the command line\'s');
    const pngFile = await download(session, 'download-png');
    const decoded = unpng(pngFile);
    check(decoded.width === 192 && decoded.height === 416, 'the PNG preview is not a 192 x 416 PNG');
    check(decoded.alpha.every((a) => a === 255), 'the PNG preview is not opaque');
    check(decoded.rgb.equals(preview.subarray(preview.length - 3 * 192 * 416)),
      'the PNG preview\'s pixels differ from the PPM preview\'s');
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
    // Cover's crop to the pixel: 400 x 100 covers the frame at 4.16, so it
    // takes x from 130.77 to 269.23, and its red edge at x = 150 lands at
    // grid column 26.67; the resampling blurs it by two columns at most.
    const edge = scratchFile('edge.png', png(400, 100, (x) => (x < 150 ? red : blue)));
    expectations.push({ file: edge, mode: 'cover', bars: () => false,
      probes: Array.from({ length: 192 }, (_, x) => x).filter((x) => x <= 24 || x >= 29)
        .flatMap((x) => [[x, 0, x <= 24 ? red : blue], [x, 300, x <= 24 ? red : blue]]) });
    for (const e of expectations) {
      await choose(session.page, e.file);
      await session.page.waitForFunction(() => /framed/.test(document.getElementById('status').textContent));
      await setMode(session.page, e.mode);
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
      await setMode(session.page, other);
      check(!(await framed(session.page)).equals(rgb), `${what}: switching to ${other} kept the framing`);
      await session.page.reload();
      await session.page.waitForFunction(() => /^Ready/.test(document.getElementById('status').textContent));
    }
    await frameWhereWanted(session);
    await close(session);
  },

  async cancel() {
    const session = await open();
    const { page } = session;
    const destroyed = [];
    page.on('workerdestroyed', (worker) => destroyed.push(worker));
    await choose(page, path.join(dataDir, 'chelsea.ppm'));
    await page.waitForFunction(() => !document.getElementById('convert').disabled, { timeout: minute });
    const own = page.workers();
    check(own.length === 1, `${own.length} workers before converting, not the page's own`);
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    await page.focus('#convert');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('progress').value > 0.02, { timeout: minute });
    const first = await page.$eval('#progress', (p) => p.value);
    await page.waitForFunction((v) => document.getElementById('progress').value > v, { timeout: minute }, first);
    check(/about \d+ s left/.test(await text(page, 'time-left')), 'no time left is shown');
    const running = page.workers().filter((worker) => worker !== own[0]);
    const expected = Math.max(1, Math.min(8, cores));
    check(running.length === expected, `${running.length} workers converting, not ${expected} for ${cores} cores`);
    // Enter again, on Cancel, where the focus went: it comes back to Convert.
    await page.keyboard.press('Enter');
    check((await text(page, 'status')) === 'Cancelled.', 'the page does not say it cancelled');
    check((await focused(page)) === 'convert', `cancelled, the focus is on ${await focused(page)}, not Convert`);
    await page.waitForFunction(() => !document.getElementById('convert').disabled, { timeout: minute });
    // Chromium reports the end of a worker busy in WebAssembly a moment later.
    for (let waited = 0; waited < 20_000 && destroyed.length < running.length; waited += 100)
      await new Promise((resolve) => setTimeout(resolve, 100));
    check(running.every((worker) => destroyed.includes(worker)),
      `the converting workers did not all end on cancel (${destroyed.length} of ${running.length} ended)`);
    check(page.workers().length === 1 && page.workers()[0] === own[0], 'the page\'s own worker did not live on alone');
    check((await page.$eval('#progress', (p) => p.value)) === 0, 'the progress bar moved after the cancel');
    check(await page.$eval('#downloads', (n) => n.hidden), 'a cancelled conversion offered downloads');
    await close(session);
  },

  async undecodable() {
    const session = await open();
    const { page } = session;
    const refused = [
      ['letter.png', 'Dear reader, this is text, not a picture.\n', /letter\.png is a text file, not a picture: this browser cannot decode it/],
      ['grey.ppm', Buffer.concat([Buffer.from('P5\n192 416\n255\n'), Buffer.alloc(192 * 416)]),
        /grey\.ppm is a grey PGM \(P5\): the page reads PPM files/],
      ['windows.ppm', Buffer.concat([Buffer.from('P6\r\n192 416\r\n255\r\n'), Buffer.alloc(3 * 192 * 416)]),
        /windows\.ppm is a 192 × 416 PPM \(P6\) whose header the converter does not read/],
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
    const program = await download(session, 'download-bin');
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
    await convert(page);
    for (const id of ['download-bin', 'download-ppm', 'download-png']) await download(session, id);
    check(asked.length === 0, `the page asked for ${asked.join(', ')}`);
    check(session.served.length === servedAtLoad, `the server was asked for ${session.served.slice(servedAtLoad)}`);
    // Opened from a file, Firefox runs the page's modules and the page works; chromium refuses them (and
    // logs that as errors), and the page says only how to serve it.
    const logged = session.errors.length;
    await page.goto(pathToFileURL(path.join(pageDir, 'index.html')).href);
    if (firefox) {
      await statusSays(page, /^Ready/);
      check(await page.$eval('#message', (m) => m.hidden), `opened from a file, the page says: ${await text(page, 'message')}`);
    } else {
      await waitFor(page, () => !document.getElementById('message').hidden);
      const message = await text(page, 'message');
      check(/run node serve\.mjs/.test(message) && /node web\/serve\.mjs build-web\/page/.test(message),
        `opened from a file, the page says: ${message}`);
      check((await text(page, 'status')) === '', `opened from a file, the page also says: ${await text(page, 'status')}`);
      const refusals = session.errors.splice(logged);
      check(refusals.every((error) => /CORS policy|ERR_FAILED/.test(error)), `opened from a file: ${refusals.join('; ')}`);
    }
    await close(session);
  },

  async onepicture() {
    const session = await open({ width: 375, height: 740, phone: true });
    const { page } = session;
    // A phone's names, one word each, of 35 and 73 characters: the sample under them.
    const sample = readFileSync(path.join(dataDir, 'chelsea.ppm'));
    const shortName = 'IMG_20240315_123456789_HDR_0001.ppm';
    const longName = 'Screenshot_20240315_123456_com_android_chrome_IMG_20240315_1234567890.ppm';
    const photo = scratchFile('photo.png', png(300, 200, (x, y) => [x % 256, y, 200]));
    await choose(page, scratchFile(shortName, sample));
    await statusSays(page, /taken byte for byte/);
    await checkPhone(page, `${shortName} taken`);
    await convert(page);
    await checkPhone(page, `${shortName} converted`, { converted: true });
    // A new picture: nothing of the old one's conversion stays.
    await choose(page, photo);
    await statusSays(page, /^photo\.png: 300 × 200, framed/);
    await checkNoResults(page, 'a new photo');
    check((await text(page, 'chosen')).includes('photo.png'), 'the page does not name the new file');
    check(await page.$eval('#file', (input) => input.files.length === 0), 'the input still holds a file');
    // A refused file: the former picture goes too, and nothing is ready.
    await choose(page, scratchFile('letter.png', 'plain text\n'));
    await waitFor(page, () => !document.getElementById('message').hidden);
    check((await canvasAlpha(page, 'source')).every((a) => a === 0), 'a refused file left the former picture');
    check(!/ready to convert/i.test(await text(page, 'status')), 'a refused file left the page ready to convert');
    check(await page.$eval('#convert', (b) => b.disabled), 'a refused file can be converted');
    // A file taken during a conversion replaces it: its downloads are its own.
    await choose(page, photo);
    await statusSays(page, /framed/);
    await page.click('#convert');
    await waitFor(page, () => document.getElementById('progress').value > 0.02);
    await choose(page, scratchFile(longName, sample));
    await statusSays(page, /^Screenshot_\w+\.ppm: a 192 × 416 PPM, taken byte for byte/);
    check(await page.$eval('#cancel', (b) => b.disabled), 'the replaced conversion still runs');
    await checkNoResults(page, 'a file taken during a conversion');
    // Two files dropped during its conversion are refused; the refusal goes when the conversion ends.
    await page.click('#convert');
    await waitFor(page, () => document.getElementById('progress').value > 0.02);
    await dropFiles(page, [['a.png', png(10, 10, () => [9, 9, 9])], ['b.png', png(10, 10, () => [9, 9, 9])]]);
    await waitFor(page, () => /2 files were dropped/.test(document.getElementById('message').textContent));
    await page.waitForFunction(() => !document.getElementById('downloads').hidden, { timeout: 5 * minute });
    check(await page.$eval('#message', (m) => m.hidden), `the refusal stays beside the result: ${await text(page, 'message')}`);
    await checkPhone(page, `${longName} converted`, { converted: true });
    const program = await download(session, 'download-bin');
    check(program.equals(readFileSync(path.join(dataDir, 'chelsea.expected.prg'))),
      'after a replaced conversion the program file is not the new picture\'s');
    // The same file chosen again, changed on disk, is read again.
    const red = [255, 0, 0];
    const blue = [0, 0, 255];
    const again = scratchFile('again.png', png(576, 416, () => red));
    await choose(page, again);
    await waitFor(page, () => document.getElementById('source').getContext('2d', { willReadFrequently: true }).getImageData(5, 5, 1, 1).data[0] === 255);
    writeFileSync(again, png(576, 416, () => blue));
    await choose(page, again);
    await waitFor(page, () => document.getElementById('source').getContext('2d', { willReadFrequently: true }).getImageData(5, 5, 1, 1).data[2] === 255);
    check(same(pixel(await framed(page), 5, 5), blue), 'the same file chosen again was not read again');
    await close(session);
  },

  async kinds() {
    const session = await open();
    const { page } = session;
    const red = [255, 0, 0];
    const blue = [0, 0, 255];
    const green = [0, 128, 0];
    const black = [0, 0, 0];
    const framingOff = () => page.$eval('#framing', (f) => f.disabled);
    // Pictures framed like photos, fitted: [name, bytes, status, the rows or columns of black, probes].
    const ppmOf = (magic, width, height, colour) => {
      if (magic === 'P6') {
        const body = Buffer.alloc(3 * width * height);
        for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) Buffer.from(colour(x, y)).copy(body, 3 * (y * width + x));
        return Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), body]);
      }
      const lines = [];
      for (let y = 0; y < height; ++y) for (let x = 0; x < width; ++x) lines.push(colour(x, y).join(' '));
      return Buffer.from(`P3\n# by hand\n${width} ${height}\n255\n${lines.join('\n')}\n`);
    };
    const halves = (width) => (x) => (x < width / 2 ? red : blue);
    const framedCases = [
      // 200 x 100 fits at 2.88: 576 x 288 on the TV, 192 x 288 on the grid, 64 rows of black above.
      ['sized.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><rect width="100" height="100" fill="#f00"/>' +
        '<rect x="100" width="100" height="100" fill="#00f"/></svg>', /^sized\.svg: 200 × 100, framed/,
      (x, y) => y < 64 || y >= 352, [[10, 200, red], [180, 200, blue]]],
      // Without a size of its own it is drawn at the frame's, filling the grid,
      // in every browser; its view box kept, a square is 416 x 416 in the
      // middle of 576 x 416, grid columns 26.67 to 165.33.
      ['unsized.svg', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" preserveAspectRatio="none">' +
        '<rect width="10" height="10" fill="#008000"/></svg>', /^unsized\.svg: 576 × 416, framed/, null, [[96, 208, green]]],
      ['square.svg', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#008000"/></svg>',
        /^square\.svg: 576 × 416, framed/, (x) => x <= 25 || x >= 166, [[28, 0, green], [96, 208, green], [164, 415, green]]],
      // A P3 of 4 x 2: 576 x 288 too.
      ['text.ppm', ppmOf('P3', 4, 2, halves(4)), /^text\.ppm: a PPM \(P3, text\) of 4 × 2, framed/,
        (x, y) => y < 64 || y >= 352, [[10, 200, red], [180, 200, blue]]],
      // A P6 of 400 x 200 (larger than the grid) and one of 100 x 100 (smaller).
      ['large.ppm', ppmOf('P6', 400, 200, halves(400)), /^large\.ppm: a PPM \(P6\) of 400 × 200, framed/,
        (x, y) => y < 64 || y >= 352, [[10, 200, red], [180, 200, blue]]],
      // 100 x 100 fits at 4.16: 416 x 416 on the TV, 139 x 416 on the grid, 26 columns of black on the left.
      ['small.ppm', ppmOf('P6', 100, 100, halves(100)), /^small\.ppm: a PPM \(P6\) of 100 × 100, framed/,
        (x) => x < 26 || x >= 165, [[30, 200, red], [160, 200, blue]]],
    ];
    for (const [name, bytes, status, bars, probes] of framedCases) {
      await choose(page, scratchFile(name, bytes));
      await statusSays(page, status);
      await setMode(page, 'fit');
      const rgb = await framed(page);
      if (bars) {
        for (let y = 0; y < 416; ++y)
          for (let x = 0; x < 192; ++x)
            if (bars(x, y)) check(same(pixel(rgb, x, y), black), `${name}: pixel ${x}, ${y} is ${pixel(rgb, x, y)}, not black`);
      }
      for (const [x, y, colour] of probes)
        check(same(pixel(rgb, x, y), colour), `${name}: pixel ${x}, ${y} is ${pixel(rgb, x, y)}, not ${colour}`);
      check(!(await framingOff()), `${name}: the framing controls are off`);
      check(!(await page.$eval('#convert', (b) => b.disabled)), `${name} cannot be converted`);
    }
    // A 192 x 416 P6 is taken byte for byte, and framing is off until the next picture.
    await choose(page, path.join(dataDir, 'chelsea.ppm'));
    await statusSays(page, /taken byte for byte/);
    check(await framingOff(), 'the framing controls stay live for a 192 x 416 P6');
    const sample = readFileSync(path.join(dataDir, 'chelsea.ppm'));
    check((await framed(page)).equals(sample.subarray(sample.length - 3 * 192 * 416)), 'the P6 was not taken as it is');
    await choose(page, scratchFile('small.ppm', ppmOf('P6', 100, 100, halves(100))));
    await statusSays(page, /framed/);
    check(!(await framingOff()), 'the framing controls stay off after a 192 x 416 P6');
    // Refusals say what the file is.
    const refused = [
      ['bits.pbm', 'P1\n2 2\n0 1 1 0\n', /bits\.pbm is a black-and-white PBM \(P1, text\)/],
      ['cut.ppm', Buffer.concat([Buffer.from('P6\n300 200\n255\n'), Buffer.alloc(1000)]),
        /cut\.ppm is a PPM \(P6\) that cannot be read: its pixels are cut short: 1000 bytes where 300 × 200 needs 180000/],
      ['empty.ppm', '', /empty\.ppm is named as a Netpbm file but is an empty file/],
      ['empty.png', '', /empty\.png is an empty file/],
      ['paper.png', '%PDF-1.4\n%\xe2\xe3\n', /paper\.png is a PDF document/],
      ['broken.png', Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), Buffer.alloc(40, 7)]),
        /broken\.png is a damaged PNG: byte 8 does not begin a chunk/],
      ['noise.jpg', Buffer.from([1, 2, 3, 0, 200, 17, 0, 0, 9]), /noise\.jpg is a file of 9 bytes .*that is no picture/],
      // Damaged and cut short: the browsers decode these black, white, in
      // strips or not at all; the page says so, and takes nothing.
      ['damaged.png', damagedPng(), /^damaged\.png is a damaged PNG: its chunk IDAT at byte 33 does not match its checksum; take an undamaged copy of the file\.$/],
      ['short.png', png(300, 200, (x, y) => [x, y, 7]).subarray(0, 5000), /^short\.png is an incomplete PNG, cut short: it ends at byte 5000, inside its chunk IDAT; take the whole file\.$/],
      // Kinds no browser here decodes: one sentence, and a way on.
      ['photo.heic', Buffer.concat([Buffer.from([0, 0, 0, 24]), Buffer.from('ftypheic\0\0\0\0mif1heic'), Buffer.alloc(400, 9)]),
        /^photo\.heic is an HEIC picture, which this browser cannot decode: convert it to JPEG or PNG first\.$/],
      ['scan.tif', Buffer.concat([Buffer.from('II*\0'), Buffer.alloc(400, 1)]),
        /^scan\.tif is a TIFF picture, which this browser cannot decode: convert it to JPEG or PNG first\.$/],
    ];
    const tookNothing = async (name) => {
      await waitFor(page, () => !document.getElementById('message').hidden || /framed/.test(document.getElementById('status').textContent));
      check(!(await page.$eval('#message', (m) => m.hidden)), `${name} was taken: ${await text(page, 'status')}`);
      check(await page.$eval('#convert', (b) => b.disabled), `${name} can be converted`);
      check((await canvasAlpha(page, 'source')).every((a) => a === 0), `${name} left a picture`);
      check(!/ready to convert/.test(await text(page, 'status')), `${name}: ${await text(page, 'status')}`);
      return text(page, 'message');
    };
    for (const [name, bytes, expected] of refused) {
      await choose(page, scratchFile(name, bytes));
      const message = await tookNothing(name);
      check(expected.test(message), `${name}: unexpected message: ${message}`);
    }
    // A JPEG cut to 3000 and to 30000 bytes, made here; whole, it is taken.
    for (const cut of [3000, 30000]) {
      const whole = await page.evaluate(dropMadeJpeg, `cut${cut}.jpg`, 1000, 750, cut);
      check(whole > 30000, `the JPEG made is ${whole} bytes`);
      const message = await tookNothing(`cut${cut}.jpg`);
      check(new RegExp(`^cut${cut}\\.jpg is an incomplete JPEG, cut short: it ends at byte ${cut}, before its end marker; take the whole file\\.$`).test(message),
        `cut${cut}.jpg: unexpected message: ${message}`);
    }
    await page.evaluate(dropMadeJpeg, 'whole.jpg', 1000, 750, null);
    await statusSays(page, /^whole\.jpg: 1000 × 750, framed; ready to convert/);
    // Two files dropped at once are refused; one is taken.
    await dropFiles(page, [['a.png', png(10, 10, () => red)], ['b.png', png(10, 10, () => blue)]]);
    await waitFor(page, () => /2 files were dropped/.test(document.getElementById('message').textContent));
    await dropFiles(page, [['one.png', png(10, 10, () => red)]]);
    await statusSays(page, /^one\.png: 10 × 10, framed/);
    check(await page.$eval('#message', (m) => m.hidden), `the refusal stays beside the next picture: ${await text(page, 'message')}`);
    await close(session);
  },

  async access() {
    const session = await open({ width: 375, height: 740, phone: true });
    const { page } = session;
    const tree = async () => {
      const nodes = [];
      const walk = (node) => { nodes.push(node); (node.children || []).forEach(walk); };
      walk(await page.accessibility.snapshot());
      return nodes;
    };
    const named = (nodes, role) => nodes.filter((n) => n.role === role).map((n) => n.name);
    // No tab stop that does nothing: the keyboard reaches the chooser, then the controls.
    const stops = [];
    for (let i = 0; i < 6; ++i) {
      await page.keyboard.press('Tab');
      stops.push(await focused(page));
    }
    check(!stops.includes('drop'), `the drop zone is a tab stop: ${stops.join(', ')}`);
    check(stops.includes('choose'), `the keyboard does not reach the chooser: ${stops.join(', ')}`);
    // Targets of 24 px at least, on a phone.
    for (const selector of ['#choose', '#convert', '#cancel', 'input[value="cover"]', 'input[value="fit"]', '#brightness', '#reset']) {
      const box = await (await page.$(selector)).boundingBox();
      check(box.width >= 24 && box.height >= 24, `${selector} is ${box.width} x ${box.height}`);
    }
    let nodes = await tree();
    check(named(nodes, 'image').some((n) => /picture, as the converter takes it: none yet/.test(n)),
      `the source has no text alternative: ${named(nodes, 'image')}`);
    check(named(nodes, 'progressbar').includes('Conversion'), `the progress bar is named ${named(nodes, 'progressbar')}`);
    // What the live region announces during one conversion.
    await page.evaluate(() => {
      window.announced = [];
      const region = document.getElementById('status');
      new MutationObserver(() => window.announced.push(region.textContent))
        .observe(region, { childList: true, characterData: true, subtree: true });
    });
    await choose(page, path.join(dataDir, 'chelsea.ppm'));
    await statusSays(page, /taken byte for byte/);
    // The chooser says which file it took, and nothing says there is none.
    nodes = await tree();
    const chooser = nodes.find((n) => n.name === 'Choose a picture');
    check(chooser && chooser.role === 'button' && chooser.description === 'Taken: chelsea.ppm' && !chooser.value,
      `the chooser says ${JSON.stringify(chooser)}`);
    const none = nodes.filter((n) => /no file/i.test(`${n.name} ${n.value} ${n.description}`));
    check(none.length === 0, `the page says: ${JSON.stringify(none)}`);
    // Zoomed in on the controls, as one is to hit a button on a phone: the
    // preview lies in the layout viewport, below what the user sees.
    await page.evaluate(() => window.scrollTo(0, document.getElementById('preview').getBoundingClientRect().top - 400));
    await (await page.createCDPSession()).send('Emulation.setPageScaleFactor', { pageScaleFactor: 2 });
    const below = await page.evaluate(() => {
      const { top, bottom } = document.getElementById('preview').getBoundingClientRect();
      return top > visualViewport.offsetTop + visualViewport.height && bottom < innerHeight;
    });
    check(below, 'zoomed in, the preview is not where this case wants it');
    await page.evaluate(() => { window.announced = []; });
    await page.$eval('#convert', (button) => button.click());
    await page.waitForFunction(() => /^Converted/.test(document.getElementById('status').textContent), { timeout: 5 * minute });
    const announced = await page.evaluate(() => window.announced);
    check(announced.length >= 2 && announced.length <= 6,
      `${announced.length} announcements: ${announced.slice(0, 8).join(' | ')} ...`);
    check(/^Converted chelsea\.ppm in \d+\.\d s: bck = 9 \(light orange\), brd = 0 \(black\), aux = 14 \(light blue\)/
      .test(announced.at(-1)), `the conversion ends with: ${announced.at(-1)}`);
    nodes = await tree();
    check(named(nodes, 'image').some((n) => /VIC-20 picture of chelsea\.ppm.*bck = 9 \(light orange\)/.test(n)),
      `the preview has no text alternative with its colours: ${named(nodes, 'image')}`);
    const bar = nodes.find((n) => n.role === 'progressbar');
    check(bar && bar.value === 1 && bar.valuemax === 1, `the progress bar says ${JSON.stringify(bar)}`);
    for (const selector of ['#download-bin', '#download-ppm', '#download-png']) {
      const link = await (await page.$(selector)).boundingBox();
      check(link.width >= 24 && link.height >= 24, `${selector} is ${link.width} x ${link.height}`);
    }
    // On the phone, zoomed in, the result comes into view.
    await checkPhone(page, 'converted', { converted: true });
    // A photo's framing: named sliders, and the picture a tab stop with its
    // focus shown (it was none while nothing could move).
    check(!(await page.$eval('#source', (c) => c.hasAttribute('tabindex'))), 'a picture that cannot move is a tab stop');
    await choose(page, scratchFile('photo.png', png(300, 200, (x, y) => [x % 256, y, 90])));
    await statusSays(page, /^photo\.png: 300 × 200, framed/);
    const sliders = named(await tree(), 'slider');
    check(['Brightness', 'Contrast', 'Saturation'].every((name) => sliders.includes(name)), `the sliders are named ${sliders}`);
    await page.focus('#convert');
    await page.keyboard.press('Tab');
    check((await page.evaluate(() => document.activeElement.id)) === 'source', 'the keyboard does not reach the picture');
    const outline = await page.$eval('#source', (c) => getComputedStyle(c).outlineStyle);
    check(outline !== 'none', `the picture's focus is not shown (outline ${outline})`);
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
