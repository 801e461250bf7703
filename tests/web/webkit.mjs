// SPDX-License-Identifier: MIT
// WebKit's MiniBrowser, driven by Debian's WebKitWebDriver through classic
// WebDriver spoken over fetch; run under xvfb-run, which gives it a display.
//
//   const { call, at, end } = await startWebKit(WEBDRIVER, MINIBROWSER);
//   await call('POST', `${at}/url`, { url });    a command: its answer's value
//   await end();                                 the session and the driver
//
// `at` is the session's path; call rejects with the driver's answer when the
// command fails, and startWebKit when no session starts.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const freePort = () => new Promise((resolve) => {
  const probe = createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startWebKit(webdriver, minibrowser) {
  const port = await freePort();
  const driver = spawn(webdriver, [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  const call = async (method, url, body) => {
    const response = await fetch(base + url, {
      method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${url}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  let at;
  try {
    for (let waited = 0; ; waited += 100) {
      try {
        await call('GET', '/status');
        break;
      } catch (error) {
        if (waited > 20_000) throw new Error(`WebKitWebDriver does not answer: ${error.message}`);
        await sleep(100);
      }
    }
    at = `/session/${(await call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: minibrowser, args: ['--automation'] } } },
    })).sessionId}`;
  } catch (error) {
    driver.kill();
    throw error;
  }
  return {
    call,
    at,
    async end() {
      await call('DELETE', at).catch(() => {});
      driver.kill();
    },
  };
}
