// SPDX-License-Identifier: MIT
// The page's conversion in WebKit: Debian's WebKitWebDriver drives its
// MiniBrowser (under xvfb-run, which gives it a display) through classic
// WebDriver, spoken here over fetch. A sample PPM through the page must give
// the command line's program file and preview, byte for byte.
//
//   xvfb-run -a node tests/web/webkit-test.mjs PAGE_DIR DATA_DIR WEBDRIVER MINIBROWSER
//
// The downloads' bytes are read from the Blobs the page makes: the test
// wraps URL.createObjectURL before converting, so that no request is needed.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { serve } from '../../web/serve.mjs';
import { startWebKit } from './webkit.mjs';

const [pageDir, dataDir, webdriver, minibrowser] = process.argv.slice(2);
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
  } finally {
    await webkit?.end();
    server.close();
  }
}

try {
  await main();
  console.log('browser.webkit.ppm: passed');
} catch (error) {
  console.log(`browser.webkit.ppm: FAILED: ${error.message}`);
  process.exit(1);
}
