// SPDX-License-Identifier: MIT
// Serves the assembled page in DIR (this script's own folder unless given) on
// 127.0.0.1 only, for opening it in a browser:
//   node web/serve.mjs [DIR] [PORT]    (PORT 8020 unless given; 0 for any free one)
// The page is assembled by the emscripten build (README, "In a web browser"),
// in build-web/page. Answers GET and HEAD for files inside DIR, nothing else;
// a folder named without its closing slash is redirected to it (301), and a
// request whose path does not decode gets 400.
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.png': 'image/png', '.ppm': 'image/x-portable-pixmap',
};

// Resolves to the listening server; its address().port is the port taken.
export function serve(dir, port) {
  const root = path.resolve(dir);
  const server = createServer(async (request, response) => {
    let url;
    let name;
    try {
      url = new URL(request.url, 'http://127.0.0.1');
      name = decodeURIComponent(url.pathname);
    } catch {
      // A path that is no URL, or whose %-escapes are no UTF-8.
      response.writeHead(400).end();
      return;
    }
    const file = path.join(root, name.endsWith('/') ? `${name}index.html` : name);
    if ((request.method !== 'GET' && request.method !== 'HEAD') || !file.startsWith(root + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch (error) {
      if (error.code === 'EISDIR' && !name.endsWith('/')) {
        // Relative to the folder's own path, and always a path: it cannot lead off this server.
        response.writeHead(301, { Location: `./${url.pathname.split('/').pop()}/${url.search}` }).end();
        return;
      }
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2] || path.dirname(fileURLToPath(import.meta.url));
  if (!existsSync(path.join(dir, 'vicfit-wasm.js')))
    console.warn(`${dir} has no vicfit-wasm.js: the page cannot convert there. Serve the assembled page, build-web/page.`);
  const server = await serve(dir, Number(process.argv[3] || 8020));
  console.log(`Serving ${dir} on http://127.0.0.1:${server.address().port}/ (Ctrl-C ends it)`);
}
