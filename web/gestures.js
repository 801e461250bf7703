// SPDX-License-Identifier: MIT
// The framed picture's gestures, which place the frame on the photo: a drag
// (mouse, pen or one finger) moves the photo in the frame, the wheel and a
// pinch of two fingers zoom it about the point under them, and from the
// keyboard the arrow keys move the frame across the photo by a tenth of
// itself (a hundredth with Shift) and + and - zoom. Each gesture hands
// `change` a function that gives the new view (frame.js) from the photo's
// width, height and view; while `active()` is false the gestures do nothing.
import { frameWidth, frameHeight, moveBy, zoomAbout } from './frame.js';

const keyZoom = 1.25;
const wheelHalving = 400;  // wheel pixels that halve or double the zoom

export function wireGestures(canvas, { active, change }) {
  const pointers = new Map();  // pointerId -> its place on the frame, in frame pixels
  const onFrame = (event) => {
    const box = canvas.getBoundingClientRect();
    return { x: ((event.clientX - box.left) * frameWidth) / box.width, y: ((event.clientY - box.top) * frameHeight) / box.height };
  };
  // The middle of the pointers down and their spread (0 for one).
  const middle = () => {
    const all = [...pointers.values()];
    return { x: all.reduce((sum, p) => sum + p.x, 0) / all.length, y: all.reduce((sum, p) => sum + p.y, 0) / all.length };
  };
  const spread = () => {
    const [a, b] = pointers.values();
    return b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
  };

  canvas.addEventListener('pointerdown', (event) => {
    if (!active() || (event.pointerType === 'mouse' && event.button !== 0)) return;
    event.preventDefault();
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, onFrame(event));
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!pointers.has(event.pointerId)) return;
    const [from, spreadFrom] = [middle(), spread()];
    pointers.set(event.pointerId, onFrame(event));
    const [to, spreadTo] = [middle(), spread()];
    if (!active()) return;
    change((width, height, view) => {
      const moved = moveBy(width, height, view, to.x - from.x, to.y - from.y);
      return spreadFrom > 0 ? zoomAbout(width, height, moved, spreadTo / spreadFrom, to.x, to.y) : moved;
    });
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture'])
    canvas.addEventListener(type, (event) => pointers.delete(event.pointerId));

  canvas.addEventListener('wheel', (event) => {
    if (!active()) return;
    event.preventDefault();
    const pixels = event.deltaY * (event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? frameHeight : 1);
    const at = onFrame(event);
    change((width, height, view) => zoomAbout(width, height, view, 2 ** (-pixels / wheelHalving), at.x, at.y));
  }, { passive: false });

  const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  canvas.addEventListener('keydown', (event) => {
    if (!active() || event.ctrlKey || event.metaKey || event.altKey) return;
    const step = event.shiftKey ? 0.01 : 0.1;
    const zoom = { '+': keyZoom, '=': keyZoom, '-': 1 / keyZoom, _: 1 / keyZoom }[event.key];
    let update = null;
    if (arrows[event.key]) {
      const [dx, dy] = arrows[event.key];
      update = (width, height, view) => moveBy(width, height, view, -dx * step * frameWidth, -dy * step * frameHeight);
    } else if (zoom) {
      update = (width, height, view) => zoomAbout(width, height, view, zoom, frameWidth / 2, frameHeight / 2);
    }
    if (update === null) return;
    event.preventDefault();
    change(update);
  });
}
