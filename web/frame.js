// SPDX-License-Identifier: MIT
// Framing a picture for the VIC-20's screen. The 192 x 416 grid fills a frame
// of about 576 x 416 square pixels on a TV (a pixel is about three times as
// wide as a line is high), so a picture is framed at 576 x 416 and then
// squeezed to 192 x 416. A view says how: its zoom (1 covers the frame and
// crops what sticks out, fitZoom fits the whole picture inside and pads with
// black, and maxZoom comes closest) and x, y, the point of the picture at
// the frame's middle, in the picture's pixels. framing() turns a view into
// the rectangles the core frames with (core.js, framePhoto): the part of the
// picture taken, in sixteenths of a pixel and always inside the picture, and
// where it goes on the grid, in whole grid pixels, so that bars are pure black.
export const gridWidth = 192;
export const gridHeight = 416;
export const frameWidth = 576;   // the grid's width on the TV, in square pixels
export const frameHeight = 416;
export const maxZoom = 4;

// Frame pixels a picture pixel spans at zoom 1.
const coverScale = (width, height) => Math.max(frameWidth / width, frameHeight / height);

export const fitZoom = (width, height) => Math.min(frameWidth / width, frameHeight / height) / coverScale(width, height);
export const cover = (width, height) => ({ zoom: 1, x: width / 2, y: height / 2 });
export const fit = (width, height) => ({ zoom: fitZoom(width, height), x: width / 2, y: height / 2 });

// Along one axis of `size` picture pixels with `seen` of them across the
// frame (of `cells` grid pixels), the frame's middle at `middle`: the
// picture's part taken [start, start + length) and the grid pixels it fills
// [at, at + cells). A picture narrower than the frame is centred.
function axis(size, seen, middle, cells) {
  if (seen >= size) {
    const filled = Math.max(1, Math.round((cells * size) / seen));
    return { start: 0, length: size, at: Math.floor((cells - filled) / 2), filled };
  }
  const length = Math.min(16 * size, Math.max(1, Math.round(16 * seen)));
  const start = Math.min(Math.max(0, Math.round(16 * middle - length / 2)), 16 * size - length);
  return { start: start / 16, length: length / 16, at: 0, filled: cells };
}

// The source rectangle (sx, sy, sw, sh: picture pixels, multiples of 1/16)
// and the destination (dx, dy, dw, dh: grid pixels) of a width x height
// picture in `view`.
export function framing(width, height, view) {
  const scale = view.zoom * coverScale(width, height);
  const across = axis(width, frameWidth / scale, view.x, gridWidth);
  const down = axis(height, frameHeight / scale, view.y, gridHeight);
  return {
    sx: across.start, sy: down.start, sw: across.length, sh: down.length,
    dx: across.at, dy: down.at, dw: across.filled, dh: down.filled,
  };
}

// The view brought within its limits: the zoom from fitZoom to maxZoom,
// and along each axis the frame on the picture, or the picture centred
// where it is narrower than the frame.
export function clampView(width, height, view) {
  const zoom = Math.min(maxZoom, Math.max(fitZoom(width, height), view.zoom));
  const scale = zoom * coverScale(width, height);
  const place = (size, seen, middle) => (seen >= size ? size / 2 : Math.min(size - seen / 2, Math.max(seen / 2, middle)));
  return { zoom, x: place(width, frameWidth / scale, view.x), y: place(height, frameHeight / scale, view.y) };
}

// The view with the picture moved by dx, dy frame pixels (as a drag moves it).
export function moveBy(width, height, view, dx, dy) {
  const scale = view.zoom * coverScale(width, height);
  return clampView(width, height, { zoom: view.zoom, x: view.x - dx / scale, y: view.y - dy / scale });
}

// The view zoomed by `factor` about the frame point fx, fy (frame pixels
// from the top left), which keeps the picture's point under it there.
export function zoomAbout(width, height, view, factor, fx, fy) {
  const scale = view.zoom * coverScale(width, height);
  const zoom = Math.min(maxZoom, Math.max(fitZoom(width, height), view.zoom * factor));
  const after = zoom * coverScale(width, height);
  const px = view.x + (fx - frameWidth / 2) / scale;
  const py = view.y + (fy - frameHeight / 2) / scale;
  return clampView(width, height, { zoom, x: px - (fx - frameWidth / 2) / after, y: py - (fy - frameHeight / 2) / after });
}

// How many decoded pixels a side one pixel of the page's copy of a
// width x height picture stands for: the most that still leave a copy row
// or more for each grid line at maxZoom.
export function reduction(width, height) {
  const covered = Math.min(frameWidth * height, frameHeight * width);  // the cover height, times 576
  return Math.max(1, Math.floor(covered / (frameWidth * frameHeight * maxZoom)));
}

// A canvas's 2D context, made to be read back (getImageData, toBlob): every
// canvas of the page gets its context here first.
export const context2d = (canvas) => canvas.getContext('2d', { willReadFrequently: true });

// Paints RGB bytes of the grid onto `canvas`.
export function paint(canvas, rgb) {
  const context = context2d(canvas);
  const image = context.createImageData(gridWidth, gridHeight);
  for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3) {
    image.data[i] = rgb[j];
    image.data[i + 1] = rgb[j + 1];
    image.data[i + 2] = rgb[j + 2];
    image.data[i + 3] = 255;
  }
  context.putImageData(image, 0, 0);
}
