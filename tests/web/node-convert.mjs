// SPDX-License-Identifier: MIT
// The page's core in node: converts a Netpbm file as the page does and, given
// the expected program file, exits 1 unless the bytes are the same; and its
// search and final pass refuse a run of choices or colours the search does
// not have (status outOfRange), and take those at the edges. Prints the
// conversion's time. emscripten 3.1.6's ES module asks for require and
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
const read = core.readExact(new Uint8Array(readFileSync(source)));
if (read.status !== status.done) {
  console.log(`${source}: not taken (status ${read.status})`);
  process.exit(1);
}
const start = performance.now();
const result = core.convert(read.rgb);
const seconds = (performance.now() - start) / 1000;
console.log(`${path.basename(source)}: status ${result.status}, bck=${result.colours.bck}, brd=${result.colours.brd}, ` +
  `aux=${result.colours.aux}, ${seconds.toFixed(2)} s`);

const colours = (bck, brd, aux) => ({ bck, brd, aux });
const ranges = [
  ['search -1 to 5', () => core.search(read.rgb, -1, 5), status.outOfRange],
  ['search 5 to 4', () => core.search(read.rgb, 5, 4), status.outOfRange],
  ['search 0 to 2049', () => core.search(read.rgb, 0, 2049), status.outOfRange],
  ['search 7 to 7', () => core.search(read.rgb, 7, 7), status.done],
  ['search 2047 to 2048', () => core.search(read.rgb, 2047, 2048), status.done],
  ['finish bck 16', () => core.finish(read.rgb, colours(16, 0, 0)), status.outOfRange],
  ['finish bck -1', () => core.finish(read.rgb, colours(-1, 0, 0)), status.outOfRange],
  ['finish brd 8', () => core.finish(read.rgb, colours(0, 8, 0)), status.outOfRange],
  ['finish aux 16', () => core.finish(read.rgb, colours(0, 0, 16)), status.outOfRange],
  ['finish 15, 7, 15', () => core.finish(read.rgb, colours(15, 7, 15)), status.done],
];
const wrong = ranges.filter(([, call, wanted]) => call().status !== wanted).map(([what]) => what);
console.log(wrong.length ? `the range checks fail: ${wrong.join(', ')}` : 'the range checks hold');
let failed = wrong.length > 0;
if (expected !== undefined) {
  const same = Buffer.compare(Buffer.from(result.program), readFileSync(expected)) === 0;
  console.log(same ? 'program file: the same bytes' : 'program file: DIFFERENT bytes');
  failed ||= !same;
}
process.exit(failed ? 1 : 0);
