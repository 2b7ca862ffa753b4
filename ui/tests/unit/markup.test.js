'use strict';
// The picture markup editor's model: geometry, history, view and crop arithmetic.
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../lib.js').mk;

const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
// Texts measured as a fixed box, the way the page's canvas would give them.
const measure = (o) => ({ w: 100, h: o.size * 1.25, lh: o.size * 1.25 });

test('the unit follows the larger side; halves round up', () => {
  const cases = [[4000, 3000, 4], [1000, 800, 1], [100, 100, 1], [1500, 10, 2], [2499, 2499, 2], [2500, 100, 3]];
  for (const [w, h, u] of cases) assert.equal(M.unit(w, h), u, w + ' × ' + h);
  assert.equal(M.round(2.5), 3);
  assert.equal(M.round(-2.5), -2);
  assert.equal(M.round(218.75), 219);
});

test('picture paths', () => {
  for (const p of ['a.png', 'b.JPG', 'c.jpeg', 'd.jfif', 'e.gif', 'f.BMP', 'g.webp']) assert.ok(M.isPicturePath(p), p);
  for (const p of ['a.tif', 'b.svg', 'c', 'png', 'x.png.txt']) assert.ok(!M.isPicturePath(p), p);
  assert.ok(M.isJpegPath('x.JFIF') && !M.isJpegPath('x.png'));
});

test('crop 16:9 on 1000 × 1000 gives 1000 × 563, marks up by 219', () => {
  const f = M.cropInit(1000, 1000, 16 / 9);
  assert.deepEqual(f, { x: 0, y: 218.75, w: 1000, h: 562.5 });
  const r = M.cropApply(f, 1000, 1000);
  assert.deepEqual(r, { x: 0, y: 219, w: 1000, h: 563, whole: false });
  const moved = M.move({ id: 1, type: 'step', x: 500, y: 500, n: 1, size: 12 }, -r.x, -r.y, measure);
  assert.equal(moved.y, 281);
  // The whole frame is refused by the page.
  assert.equal(M.cropApply(M.cropInit(640, 480, 0), 640, 480).whole, true);
  // A tall aspect on a wide picture uses the whole height.
  assert.deepEqual(M.cropInit(1600, 900, 9 / 16), { x: (1600 - 506.25) / 2, y: 0, w: 506.25, h: 900 });
});

test('an applied crop has the size its frame shows, also where the frame ends at the picture\'s edge', () => {
  // [frame, bitmap width, height, the piece]
  const rows = [
    // The reported case: the frame starts on a half pixel and runs to the bottom edge.
    [{ x: 50, y: 50.5, w: 550, h: 349.5 }, 600, 400, { x: 50, y: 50, w: 550, h: 350 }],
    [{ x: 10.5, y: 0, w: 589.5, h: 400 }, 600, 400, { x: 10, y: 0, w: 590, h: 400 }],
    // Inside the picture the start rounds as it always did.
    [{ x: 20.5, y: 30.4, w: 100, h: 99.6 }, 600, 400, { x: 21, y: 30, w: 100, h: 100 }],
    // A frame a hair narrower than the picture is the picture.
    [{ x: 0.3, y: 0, w: 599.7, h: 400 }, 600, 400, { x: 0, y: 0, w: 600, h: 400 }],
  ];
  for (const [f, bw, bh, want] of rows) {
    const r = M.cropApply(f, bw, bh);
    assert.deepEqual({ x: r.x, y: r.y, w: r.w, h: r.h }, want, JSON.stringify(f));
    assert.deepEqual([r.w, r.h], [M.round(f.w), M.round(f.h)], 'the size shown while dragging');
    assert.ok(r.x + r.w <= bw && r.y + r.h <= bh);
  }
});

test('dragging crop handles keeps the frame inside, at least 8 px and in its aspect', () => {
  const f0 = { x: 100, y: 100, w: 400, h: 300 };
  // Free: the edge follows the pointer, kept 8 px from the other side and inside the bitmap.
  assert.deepEqual(M.cropDrag(f0, 'e', 900, 0, 800, 600, 0), { x: 100, y: 100, w: 700, h: 300 });
  assert.deepEqual(M.cropDrag(f0, 'w', 600, 0, 800, 600, 0), { x: 492, y: 100, w: 8, h: 300 });
  assert.deepEqual(M.cropDrag(f0, 'nw', -50, -50, 800, 600, 0), { x: 0, y: 0, w: 500, h: 400 });
  // 1:1 corner: the larger of the two wins, anchored at the opposite corner.
  const sq = M.cropDrag(f0, 'se', 600, 450, 800, 600, 1);
  assert.deepEqual(sq, { x: 100, y: 100, w: 500, h: 500 });
  // Overflow at the bottom shrinks it, the width following.
  const big = M.cropDrag(f0, 'se', 800, 600, 800, 600, 1);
  assert.deepEqual(big, { x: 100, y: 100, w: 500, h: 500 });
  // An edge handle sets the other side, keeping the middle of the other axis.
  const e = M.cropDrag({ x: 100, y: 100, w: 200, h: 200 }, 'e', 400, 0, 800, 600, 1);
  assert.deepEqual(e, { x: 100, y: 50, w: 300, h: 300 });
  for (const f of [sq, big, e]) {
    assert.ok(f.x >= 0 && f.y >= 0 && f.x + f.w <= 800 && f.y + f.h <= 600);
    assert.ok(near(f.w / f.h, 1));
  }
  // Moving keeps it inside.
  assert.deepEqual(M.cropMove(f0, 1000, -1000, 800, 600), { x: 400, y: 0, w: 400, h: 300 });
});

test('resizing: 20000 × 10000 is refused naming 10954; 50 % halves points and sizes', () => {
  assert.equal(M.resizeCheck(20000, 10000, 100, 100).error, 'That size is not possible. Use 1 to 10954 pixels on a side.');
  assert.ok(M.resizeCheck(0, 10, 100, 100).error);
  assert.ok(M.resizeCheck(10954, 10954, 100, 100).w === 10954);
  assert.deepEqual(M.resizeCheck(100.4, 99.6, 100, 100), { same: true, w: 100, h: 100 });
  const r = M.resizeCheck(50, 40, 100, 80);
  assert.equal(r.fs, 0.5);
  const o = M.mapObj({ id: 1, type: 'rect', x1: 10, y1: 20, x2: 60, y2: 70, size: 6, color: '#000', fill: false },
    (x, y) => [x * r.fx, y * r.fy], 'scale', r.fs, measure);
  assert.deepEqual([o.x1, o.y1, o.x2, o.y2, o.size], [5, 10, 30, 35, 3]);
});

test('rotating right twice equals flipping both ways, except texts turn by 180°', () => {
  const w = 300, h = 200;
  const marks = [
    { id: 1, type: 'pen', color: '#000', size: 3, pts: [[10, 20, 0.5], [40, 60, 0.7]] },
    { id: 2, type: 'arrow', x1: 5, y1: 6, x2: 100, y2: 150, color: '#000', size: 3, fill: false },
    { id: 3, type: 'step', x: 250, y: 30, n: 1, color: '#000', size: 12 },
    { id: 4, type: 'text', x: 50, y: 50, text: 'hi', size: 16, color: '#000', bold: false, rot: 0 },
  ];
  const r1 = marks.map((o) => M.mapObj(o, M.rotMap(1, w, h), 'rot', 1, measure));
  const r2 = r1.map((o) => M.mapObj(o, M.rotMap(1, h, w), 'rot', 1, measure));
  const f1 = marks.map((o) => M.mapObj(o, M.flipMap(true, w, h), 'flip', 0, measure));
  const f2 = f1.map((o) => M.mapObj(o, M.flipMap(false, w, h), 'flip', 0, measure));
  for (let i = 0; i < 3; i++) assert.deepEqual(r2[i], f2[i], marks[i].type);
  assert.deepEqual(r2[0].pts.map((p) => p[2]), [0.5, 0.7], 'pressure kept');
  // The text: turned by 180° about its corner, its box where the flips put it, not mirrored.
  assert.ok(near(r2[3].rot, Math.PI));
  assert.equal(f2[3].rot, 0);
  const m = measure(marks[3]);
  assert.deepEqual([f2[3].x, f2[3].y], [w - 50 - m.w, h - 50 - m.h]);
  assert.deepEqual([r2[3].x, r2[3].y], [w - 50, h - 50]);
  // Rotate left undoes rotate right.
  const back = M.mapObj(r1[1], M.rotMap(-1, h, w), 'rot', -1, measure);
  assert.deepEqual([back.x1, back.y1, back.x2, back.y2], [5, 6, 100, 150]);
});

test('history: 400 entries, the 401st change drops "start", a dropped save stays dirty', () => {
  const base = {};
  const h = M.histNew(base);
  assert.deepEqual(M.histTips(h), { undo: 'Nothing to undo', redo: 'Nothing to redo', canUndo: false, canRedo: false });
  let objs = [];
  // The same bitmap and marks change nothing.
  assert.equal(M.histCommit(h, base, objs, 'x'), false);
  for (let i = 1; i <= 399; i++) {
    objs = objs.concat([{ id: i }]);
    assert.equal(M.histCommit(h, base, objs, 'pen stroke'), true);
  }
  assert.equal(h.hist.length, 400);
  assert.equal(h.hist[0].label, 'start');
  assert.equal(h.savedIdx, 0);
  objs = objs.concat([{ id: 400 }]);
  M.histCommit(h, base, objs, 'arrow');
  assert.equal(h.hist.length, 400);
  assert.notEqual(h.hist[0].label, 'start');
  assert.equal(h.hi, 399);
  assert.equal(h.savedIdx, -1, 'the saved state fell off');
  assert.equal(M.histTips(h).undo, 'Undo arrow (Ctrl+Z)');
  h.hi = 0;
  assert.notEqual(h.hi, h.savedIdx, 'dirty even at the oldest entry');
  assert.equal(M.histTips(h).undo, 'Nothing to undo');
  assert.equal(M.histTips(h).redo, 'Redo pen stroke (Ctrl+Y)');
});

test('history: a save among dropped redo steps cannot come back; entries copy the list', () => {
  const base = {};
  const h = M.histNew(base);
  const a = [{ id: 1 }], b = [{ id: 1 }, { id: 2 }];
  M.histCommit(h, base, a, 'line');
  M.histCommit(h, base, b, 'rect');
  h.savedIdx = 2;
  h.hi = 1;
  M.histCommit(h, base, [a[0], { id: 3 }], 'ellipse');
  assert.equal(h.hi, 2);
  assert.equal(h.savedIdx, -1);
  b.push({ id: 9 });
  assert.equal(h.hist[1].objs.length, 1);
  // A new bitmap alone is a change.
  assert.equal(M.histCommit(h, {}, h.hist[2].objs, 'crop'), true);
});

test('hit tests', () => {
  const rect = { type: 'rect', x1: 10, y1: 10, x2: 110, y2: 60, size: 4, fill: false };
  assert.ok(M.hit(rect, 10, 30, 0, measure));
  assert.ok(!M.hit(rect, 60, 35, 2, measure), 'inside an outline is a miss');
  assert.ok(M.hit(Object.assign({}, rect, { fill: true }), 60, 35, 0, measure));
  const el = { type: 'ellipse', x1: 0, y1: 0, x2: 200, y2: 100, size: 2, fill: false };
  assert.ok(M.hit(el, 200, 50, 0, measure));
  assert.ok(!M.hit(el, 100, 50, 3, measure));
  assert.ok(M.hit({ type: 'ellipse', x1: 5, y1: 5, x2: 5.5, y2: 5.5, size: 2, fill: false }, 6, 5, 0, measure));
  const arrow = { type: 'arrow', x1: 0, y1: 0, x2: 100, y2: 0, size: 4 };
  assert.ok(M.hit(arrow, 50, 6, 0, measure) && !M.hit({ ...arrow, type: 'line' }, 50, 6, 0, measure));
  assert.ok(M.hit({ type: 'blur', x1: 0, y1: 0, x2: 10, y2: 10 }, 10, 10, 0, measure));
  assert.ok(M.hit({ type: 'pen', size: 4, pts: [[0, 0, 0.5], [10, 0, 0.5]] }, 5, 3, 1, measure));
  assert.ok(M.hit({ type: 'step', x: 0, y: 0, size: 10 }, 7, 7, 0, measure));
  const tx = { type: 'text', x: 0, y: 0, size: 16, rot: Math.PI / 2, text: 'a' };
  assert.ok(M.hit(tx, -10, 50, 0, measure), 'in the turned frame');
  assert.ok(!M.hit(tx, 50, 10, 0, measure));
});

test('bounding boxes', () => {
  assert.deepEqual(M.bbox({ type: 'pen', size: 10, pts: [[0, 0, 0.5], [10, 20, 0.5]] }, measure), { x1: -7, y1: -7, x2: 17, y2: 27 });
  assert.deepEqual(M.bbox({ type: 'blur', x1: 5, y1: 5, x2: 1, y2: 1 }, measure), { x1: 1, y1: 1, x2: 5, y2: 5 });
  assert.deepEqual(M.bbox({ type: 'line', x1: 0, y1: 0, x2: 10, y2: 0, size: 4 }, measure), { x1: -2, y1: -2, x2: 12, y2: 2 });
  assert.deepEqual(M.bbox({ type: 'text', x: 0, y: 0, size: 16, rot: 0, text: 'a' }, measure), { x1: -2, y1: -2, x2: 102, y2: 22 });
});

test('view: fit, zoom about a point, keep on screen', () => {
  const v = M.fit(1032, 632, 2000, 1000);
  assert.equal(v.zoom, 0.5);
  assert.deepEqual([v.ox, v.oy], [16, 66]);
  assert.equal(M.fit(800, 600, 100, 100).zoom, 1, 'never above 1:1');
  const z = M.zoomAbout({ zoom: 1, ox: 0, oy: 0 }, 2, 100, 50);
  assert.deepEqual(z, { zoom: 2, ox: -100, oy: -50 });
  assert.equal(M.zoomAbout({ zoom: 1, ox: 0, oy: 0 }, 100, 0, 0).zoom, 32);
  const k = M.keepOnScreen({ zoom: 1, ox: 5000, oy: -5000 }, 800, 600, 400, 300);
  assert.deepEqual(k, { zoom: 1, ox: 740, oy: -240 });
});

test('drawing aids: 45° steps, squares, step numbers, pressure, colours', () => {
  const [x, y] = M.snap45(0, 0, Math.cos(40 * Math.PI / 180) * 10, Math.sin(40 * Math.PI / 180) * 10);
  assert.ok(near(x, Math.SQRT1_2 * 10, 1e-9) && near(y, Math.SQRT1_2 * 10, 1e-9));
  assert.deepEqual(M.square(100, 100, 60, 90), [60, 60], 'up and left of the start');
  assert.equal(M.nextStep([{ type: 'step', n: 1 }, { type: 'step', n: 2 }, { type: 'step', n: 5 }, { type: 'rect' }]), 6);
  assert.equal(M.nextStep([]), 1);
  assert.equal(M.pressure('mouse', 0.9), 0.5);
  assert.equal(M.pressure('pen', 0), 0.5);
  assert.equal(M.pressure('pen', 0.01), 0.05);
  assert.equal(M.pressure('pen', 0.8), 0.8);
  assert.equal(M.pressureFactor('pencil', 0.5), 1);
  assert.ok(near(M.pressureFactor('pen', 0.5), 1));
  assert.ok(M.evenPressure([[0, 0, 0.5], [1, 1, 0.5]]));
  assert.ok(!M.evenPressure([[0, 0, 0.5], [1, 1, 0.53]]));
  assert.equal(M.isDark('#fff100'), false);
  assert.equal(M.isDark('#0078d7'), true);
  assert.equal(M.stepFont(9, 12), 15);
  assert.equal(M.stepFont(10, 12), 12);
});

test('the pencil grain is a fixed pattern of alphas 120 to 255', () => {
  const g = M.grain();
  assert.equal(g.length, 4096);
  assert.deepEqual(Array.from(g.slice(0, 4)), Array.from(M.grain().slice(0, 4)));
  // The first value by hand: s = (12345 × 1103515245 + 12345) & 0x7fffffff in double arithmetic.
  const s1 = (12345 * 1103515245 + 12345) & 0x7fffffff;
  assert.equal(g[0], 120 + ((s1 >> 8) % 136));
  assert.ok(g.every((a) => a >= 120 && a <= 255));
  assert.ok(new Set(g).size > 100);
});

test('hidden areas: rectangles cut to the bitmap, blocks and shrinking steps', () => {
  assert.deepEqual(M.area({ x1: 10.7, y1: -5, x2: 2.2, y2: 20.1 }, 100, 100), { x: 2, y: 0, w: 9, h: 21 });
  assert.equal(M.area({ x1: 200, y1: 0, x2: 300, y2: 10 }, 100, 100), null);
  assert.equal(M.pixelBlock(6, 1), 12);
  assert.equal(M.pixelBlock(1, 0.5), 2);
  assert.equal(M.blurRadius(1, 1), 2);
  assert.deepEqual(M.shrinkSteps(1000, 800, 100, 100), [[500, 400], [250, 200], [125, 100]]);
  assert.deepEqual(M.shrinkSteps(100, 100, 60, 60), []);
});
