// SPDX-License-Identifier: MIT
// The page's core in node: converts a Netpbm file as the page does and, given
// the expected program file, exits 1 unless the bytes are the same. Prints
// the conversion's time. emscripten 3.1.6's ES module asks for require and
// __dirname in node, which an ES module lacks: they are lent before import.
//
//   node --no-experimental-fetch tests/web/node-convert.mjs CORE_DIR FILE.ppm [EXPECTED.prg]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [coreDir, source, expected] = process.argv.slice(2);
globalThis.require = createRequire(import.meta.url);
globalThis.__dirname = path.resolve(coreDir);
const { loadCore, status } = await import(pathToFileURL(path.join(coreDir, 'core.js')).href);

const core = await loadCore();
const read = core.readPpm(new Uint8Array(readFileSync(source)));
if (read.status !== status.done) {
  console.log(`${source}: not taken (status ${read.status})`);
  process.exit(1);
}
const start = performance.now();
const result = core.convert(read.rgb);
const seconds = (performance.now() - start) / 1000;
console.log(`${path.basename(source)}: status ${result.status}, bck=${result.colours.bck}, brd=${result.colours.brd}, ` +
  `aux=${result.colours.aux}, ${seconds.toFixed(2)} s`);
if (expected !== undefined) {
  const same = Buffer.compare(Buffer.from(result.program), readFileSync(expected)) === 0;
  console.log(same ? 'program file: the same bytes' : 'program file: DIFFERENT bytes');
  process.exit(same ? 0 : 1);
}
