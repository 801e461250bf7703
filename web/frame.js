// SPDX-License-Identifier: MIT
// Framing a picture for the VIC-20's screen. The 192 x 416 grid fills a frame
// of about 576 x 416 square pixels on a TV (a pixel is about three times as
// wide as a line is high), so a picture is first framed at 576 x 416 and then
// squeezed to 192 x 416:
//   cover  scales the picture to cover the frame and crops the middle
//   fit    scales it to fit inside the frame and pads with black
export const gridWidth = 192;
export const gridHeight = 416;
export const frameWidth = 576;   // the grid's width on the TV, in square pixels
export const frameHeight = 416;

// The part of a width x height picture to take and where it goes on the
// grid, as drawImage's source and destination rectangles; fit's destination
// lies on whole grid pixels, so its bars are pure black.
export function framing(width, height, mode) {
  if (mode === 'cover') {
    const scale = Math.max(frameWidth / width, frameHeight / height);
    const sw = frameWidth / scale;
    const sh = frameHeight / scale;
    return { sx: (width - sw) / 2, sy: (height - sh) / 2, sw, sh, dx: 0, dy: 0, dw: gridWidth, dh: gridHeight };
  }
  const scale = Math.min(frameWidth / width, frameHeight / height);
  const dw = Math.max(1, Math.round((width * scale) / (frameWidth / gridWidth)));
  const dh = Math.max(1, Math.round(height * scale));
  return {
    sx: 0, sy: 0, sw: width, sh: height,
    dx: Math.floor((gridWidth - dw) / 2), dy: Math.floor((gridHeight - dh) / 2), dw, dh,
  };
}

// The grid's RGB bytes of a decoded picture (an ImageBitmap), drawn on black
// so that transparency shows black; also leaves them on `canvas`.
export function frameOnto(canvas, bitmap, mode) {
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const f = framing(bitmap.width, bitmap.height, mode);
  context.fillStyle = '#000';
  context.fillRect(0, 0, gridWidth, gridHeight);
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = 'high';
  context.drawImage(bitmap, f.sx, f.sy, f.sw, f.sh, f.dx, f.dy, f.dw, f.dh);
  const rgba = context.getImageData(0, 0, gridWidth, gridHeight).data;
  return rgbOf(rgba);
}

export function rgbOf(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return rgb;
}

// Paints RGB bytes of the grid onto `canvas`.
export function paint(canvas, rgb) {
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const image = context.createImageData(gridWidth, gridHeight);
  for (let i = 0, j = 0; j < rgb.length; i += 4, j += 3) {
    image.data[i] = rgb[j];
    image.data[i + 1] = rgb[j + 1];
    image.data[i + 2] = rgb[j + 2];
    image.data[i + 3] = 255;
  }
  context.putImageData(image, 0, 0);
}
