// SPDX-License-Identifier: MIT
// The converter's core behind two calls, for the page's worker and for node:
// readExact(bytes) reads a Netpbm file as the command line reads it (a
// 192 x 416 P6 gives the RGB bytes the converter takes, exactly), and
// convert(rgb, onProgress) turns 192 x 416 RGB bytes into the preview's RGB
// bytes, the program file and the winning colours. Both run synchronously
// on the calling thread; the page runs them in a worker. Two more split a
// conversion over several workers (pool.js): search(rgb, first, end,
// onProgress) searches one run of the colour choices, and finish(rgb,
// colours, onProgress) runs the final pass for the winner; `choices` is the
// count of colour choices the search runs through. Four frame a photo for
// the page (newPhoto, addPhotoRows, framePhoto, freePhoto).
import createVicfitCore from './vicfit-wasm.js';

export const width = 192;
export const height = 416;
export const rgbBytes = 3 * width * height;
export const programBytes = 10610;

// What the core's functions return.
export const status = { done: 0, notNetpbm: 1, refused: 2, noMemory: 3, outOfRange: 4 };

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
  const coloursOut = (at) => {
    const [bck, brd, aux] = core.HEAP32.subarray(at / 4, at / 4 + 3);
    return { bck, brd, aux };
  };

  // { status, width, height, kind, rgb }: rgb only when status is done.
  function readExact(file) {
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
  // onProgress(kind, a, b, c, error) as the core reports, kind named:
  // 'improved' a new best (a, b, c = bck, brd, aux; error), 'searched' the
  // colour choices done (a), 'line' a line of the final pass starting (a).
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
      result.colours = coloursOut(coloursAt);
    }
    [rgbAt, previewAt, programAt, coloursAt].forEach((at) => core._free(at));
    return result;
  }

  // { status, colours: { bck, brd, aux }, error }: the best of the colour
  // choices first to end - 1 in the search's order (choice k is bck =
  // k / 128, brd = k / 16 % 8, aux = k % 16), the first of them on a tie.
  // onProgress as for convert: an improvement over the run's earlier
  // choices, and the count of the run's choices done.
  function search(rgb, first, end, onProgress) {
    const rgbAt = take(rgbBytes);
    const coloursAt = take(12);
    const errorAt = take(8);
    core.HEAPU8.set(rgb, rgbAt);
    progress.handler = onProgress || null;
    const result = { status: core._vicfit_search(rgbAt, first, end, coloursAt, errorAt) };
    progress.handler = null;
    if (result.status === status.done) {
      result.colours = coloursOut(coloursAt);
      result.error = new Float64Array(core.HEAPU8.buffer, errorAt, 1)[0];
    }
    [rgbAt, coloursAt, errorAt].forEach((at) => core._free(at));
    return result;
  }

  // The final pass for the winning colours: what convert gives, its
  // onProgress reporting the lines.
  function finish(rgb, colours, onProgress) {
    const rgbAt = take(rgbBytes);
    const previewAt = take(rgbBytes);
    const programAt = take(programBytes);
    const coloursAt = take(12);
    core.HEAPU8.set(rgb, rgbAt);
    core.HEAP32.set([colours.bck, colours.brd, colours.aux], coloursAt / 4);
    progress.handler = onProgress || null;
    const result = { status: core._vicfit_finish(rgbAt, coloursAt, previewAt, programAt) };
    progress.handler = null;
    if (result.status === status.done) {
      result.preview = copyOut(previewAt, rgbBytes);
      result.program = copyOut(programAt, programBytes);
      result.colours = { bck: colours.bck, brd: colours.brd, aux: colours.aux };
    }
    [rgbAt, previewAt, programAt, coloursAt].forEach((at) => core._free(at));
    return result;
  }

  // A decoded width x height picture, reduced by `reduction` (frame.js),
  // held on the core's heap for framing: { at, width, height } with the
  // copy's size, or null when the core has no memory for it.
  function newPhoto(width, height, reduction) {
    const sizeAt = take(8);
    const at = core._vicfit_new_photo(width, height, reduction, sizeAt);
    const [copyWidth, copyHeight] = core.HEAPU32.subarray(sizeAt / 4, sizeAt / 4 + 2);
    core._free(sizeAt);
    return at === 0 ? null : { at, width: copyWidth, height: copyHeight };
  }

  // The photo's next decoded rows, RGBA bytes of whole rows. Returns a status.
  function addPhotoRows(photo, rgba, rows) {
    const rgbaAt = take(rgba.length);
    core.HEAPU8.set(rgba, rgbaAt);
    const result = core._vicfit_photo_rows(photo.at, rgbaAt, rows);
    core._free(rgbaAt);
    return result;
  }

  // The grid's RGB bytes of the photo framed by `frame` (frame.js, framing)
  // with `adjustments` ({ brightness, contrast, saturation }), or null when
  // they do not fit the photo.
  function framePhoto(photo, frame, adjustments) {
    const frameAt = take(32);
    const adjustmentsAt = take(12);
    const rgbAt = take(rgbBytes);
    core.HEAPU32.set([16 * frame.sx, 16 * frame.sy, 16 * frame.sw, 16 * frame.sh, frame.dx, frame.dy, frame.dw,
      frame.dh], frameAt / 4);
    core.HEAP32.set([adjustments.brightness, adjustments.contrast, adjustments.saturation], adjustmentsAt / 4);
    const result = core._vicfit_frame_photo(photo.at, frameAt, adjustmentsAt, rgbAt);
    const rgb = result === status.done ? copyOut(rgbAt, rgbBytes) : null;
    [frameAt, adjustmentsAt, rgbAt].forEach((at) => core._free(at));
    return rgb;
  }

  function freePhoto(photo) { core._vicfit_free_photo(photo.at); }

  return {
    readExact, convert, search, finish, choices: core._vicfit_colour_choices(),
    newPhoto, addPhotoRows, framePhoto, freePhoto,
  };
}
