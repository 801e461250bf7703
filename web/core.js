// The converter's core behind two calls, for the page's worker and for node:
// readPpm(bytes) reads a Netpbm file as the command line reads it, and
// convert(rgb, onProgress) turns 192 x 416 RGB bytes into the preview's RGB
// bytes, the program file and the winning colours. Both run synchronously
// on the calling thread; the page runs them in a worker.
import createVicfitCore from './vicfit-wasm.js';

export const width = 192;
export const height = 416;
export const rgbBytes = 3 * width * height;
export const programBytes = 10610;

// What the core's functions return.
export const status = { done: 0, notNetpbm: 1, refused: 2, noMemory: 3 };

export async function loadCore() {
  const progress = { handler: null };
  const core = await createVicfitCore({
    onProgress: (kind, a, b, c, error) => progress.handler && progress.handler(kind, a, b, c, error),
  });
  const take = (bytes) => {
    const at = core._malloc(Math.max(bytes, 1));
    if (at === 0) throw new Error('the core ran out of memory');
    return at;
  };
  const copyOut = (at, bytes) => core.HEAPU8.slice(at, at + bytes);

  // { status, width, height, kind, rgb }: rgb only when status is done.
  function readPpm(file) {
    const fileAt = take(file.length);
    const rgbAt = take(rgbBytes);
    const headerAt = take(12);
    core.HEAPU8.set(file, fileAt);
    const result = { status: core._vicfit_read_ppm(fileAt, file.length, rgbAt, headerAt) };
    if (result.status !== status.notNetpbm) {
      [result.width, result.height, result.kind] = core.HEAPU32.subarray(headerAt / 4, headerAt / 4 + 3);
    }
    if (result.status === status.done) result.rgb = copyOut(rgbAt, rgbBytes);
    [fileAt, rgbAt, headerAt].forEach((at) => core._free(at));
    return result;
  }

  // { status, preview, program, colours: { bck, brd, aux } }.
  // onProgress(kind, a, b, c, error) as the core reports: kind 0 an
  // improvement (bck, brd, aux, error), 1 the colour choices done (a), 2 a
  // line of the final pass starting (a).
  function convert(rgb, onProgress) {
    const rgbAt = take(rgbBytes);
    const previewAt = take(rgbBytes);
    const programAt = take(programBytes);
    const coloursAt = take(12);
    core.HEAPU8.set(rgb, rgbAt);
    progress.handler = onProgress || null;
    const result = { status: core._vicfit_convert(rgbAt, previewAt, programAt, coloursAt) };
    progress.handler = null;
    if (result.status === status.done) {
      result.preview = copyOut(previewAt, rgbBytes);
      result.program = copyOut(programAt, programBytes);
      const [bck, brd, aux] = core.HEAP32.subarray(coloursAt / 4, coloursAt / 4 + 3);
      result.colours = { bck, brd, aux };
    }
    [rgbAt, previewAt, programAt, coloursAt].forEach((at) => core._free(at));
    return result;
  }

  return { readPpm, convert };
}
