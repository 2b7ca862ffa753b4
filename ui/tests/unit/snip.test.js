'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../lib.js');
const S = L.snip;

test('page rectangles become picture rectangles, halves rounding up, cut to the picture', () => {
  // A 150 % desktop: 2400 × 1500 picture pixels under a 1600 × 1000 page.
  const k = S.scale(2400, 1500, 1600, 1000);
  assert.deepEqual(k, { kx: 1.5, ky: 1.5 });
  const cases = [
    [{ x: 10, y: 20, w: 100, h: 50 }, { x: 15, y: 30, w: 150, h: 75 }],
    // 0.5 × 1.5 = 0.75 → 1; 1.5 × 1.5 = 2.25 → 2, (1 + 2) × 1.5 = 4.5 → 5
    [{ x: 0.5, y: 1, w: 2.5, h: 2 }, { x: 1, y: 2, w: 4, h: 3 }],
    // Past the edges: cut.
    [{ x: -10, y: -4, w: 20, h: 10 }, { x: 0, y: 0, w: 15, h: 9 }],
    [{ x: 1590, y: 990, w: 50, h: 50 }, { x: 2385, y: 1485, w: 15, h: 15 }],
    // Never less than one pixel.
    [{ x: 5, y: 5, w: 0, h: 0 }, { x: 8, y: 8, w: 1, h: 1 }],
  ];
  for (const [page, pic] of cases) assert.deepEqual(S.toPic(page, k, 2400, 1500), pic, JSON.stringify(page));
  assert.deepEqual(S.toPage({ x: 15, y: 30, w: 150, h: 75 }, k), { x: 10, y: 20, w: 100, h: 50 });
  assert.equal(S.round(2.5), 3);
  assert.equal(S.round(-2.5), -2);
  // A window not yet laid out maps one to one.
  assert.deepEqual(S.scale(800, 600, 0, 0), { kx: 1, ky: 1 });
});

test('inside is half-open; the first listed entry (topmost) wins', () => {
  const r = { x: 10, y: 10, w: 5, h: 5 };
  for (const [x, y, want] of [[10, 10, true], [14.9, 14.9, true], [15, 12, false], [12, 15, false], [9.9, 12, false]]) {
    assert.equal(S.inside(r, x, y), want, x + ',' + y);
  }
  assert.equal(S.inside(null, 1, 1), false);
  const list = [{ x: 0, y: 0, w: 50, h: 50, title: 'top' }, { x: 0, y: 0, w: 100, h: 100, title: 'below' }];
  assert.equal(S.at(list, 20, 20).title, 'top');
  assert.equal(S.at(list, 70, 70).title, 'below');
  assert.equal(S.at(list, 170, 70), null);
  assert.equal(S.at(undefined, 1, 1), null);
  assert.deepEqual(S.clipPic({ x: -10, y: 90, w: 30, h: 30 }, 100, 100), { x: 0, y: 90, w: 20, h: 10 });
  assert.equal(S.clipPic({ x: 100, y: 0, w: 30, h: 30 }, 100, 100), null);
});

test('monitors: the host\'s list, or the whole picture; the primary one first', () => {
  const res = { w: 3000, h: 1000, monitors: [{ x: 0, y: 0, w: 1000, h: 1000 }, { x: 1000, y: 0, w: 2000, h: 1000, primary: true }] };
  assert.equal(S.primary(res).x, 1000);
  assert.equal(S.primary({ w: 3000, h: 1000, monitors: [{ x: 0, y: 0, w: 1000, h: 1000 }] }).w, 1000);
  assert.deepEqual(S.monitors({ w: 640, h: 480, monitors: [] }), [{ x: 0, y: 0, w: 640, h: 480, primary: true }]);
  assert.deepEqual(S.monitors({ w: 640, h: 480 }), [{ x: 0, y: 0, w: 640, h: 480, primary: true }]);
});

test('handles: found within 7 pixels both ways, tried nw first; each moves its own edges', () => {
  const r = { x: 100, y: 100, w: 200, h: 100 };
  const pts = S.handlePoints(r);
  assert.deepEqual(pts.map((p) => p[0]), ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w']);
  assert.deepEqual(pts[4], ['se', 300, 200]);
  const cases = [[100, 100, 'nw'], [107, 93, 'nw'], [108, 100, null], [200, 104, 'n'], [300, 150, 'e'], [296, 204, 'se'],
    [100, 150, 'w'], [200, 150, null]];
  for (const [x, y, want] of cases) assert.equal(S.handleAt(r, x, y, 7), want, x + ',' + y);
  assert.equal(S.handleAt(null, 1, 1), null);
  // A tiny selection: nw comes before the others that are just as near.
  assert.equal(S.handleAt({ x: 10, y: 10, w: 4, h: 4 }, 12, 12, 7), 'nw');

  const W = 1000, H = 800;
  assert.deepEqual(S.resize(r, 'se', 50, 20, W, H), { x: 100, y: 100, w: 250, h: 120 });
  assert.deepEqual(S.resize(r, 'n', 30, -40, W, H), { x: 100, y: 60, w: 200, h: 140 });
  // Past the opposite edge: it stops 2 pixels short.
  assert.deepEqual(S.resize(r, 'w', 500, 0, W, H), { x: 298, y: 100, w: 2, h: 100 });
  assert.deepEqual(S.resize(r, 'ne', -500, 500, W, H), { x: 100, y: 198, w: 2, h: 2 });
  // And the result is cut to the window.
  assert.deepEqual(S.resize(r, 'nw', -300, -300, W, H), { x: 0, y: 0, w: 300, h: 200 });
  assert.deepEqual(S.resize(r, 'e', 900, 0, W, H), { x: 100, y: 100, w: 900, h: 100 });
});

test('a moved selection keeps its size and stays in the window; a new one spans its two points', () => {
  const r = { x: 100, y: 100, w: 200, h: 100 };
  assert.deepEqual(S.move(r, 10, -20, 1000, 800), { x: 110, y: 80, w: 200, h: 100 });
  assert.deepEqual(S.move(r, -500, 900, 1000, 800), { x: 0, y: 700, w: 200, h: 100 });
  // Dragged up and to the left.
  assert.deepEqual(S.span(300, 200, 100, 120, 1000, 800), { x: 100, y: 120, w: 200, h: 80 });
  assert.deepEqual(S.span(10, 10, -5, 900, 1000, 800), { x: 0, y: 10, w: 10, h: 790 });
  const shapes = [['nw', false, 'nwse-resize'], ['se', false, 'nwse-resize'], ['ne', false, 'nesw-resize'],
    ['s', false, 'ns-resize'], ['w', true, 'ew-resize'], [null, true, 'move'], [null, false, 'crosshair']];
  for (const [hd, inside, want] of shapes) assert.equal(S.cursor(hd, inside), want);
});

test('labels sit below (the title above), else inside the rectangle, and never off the window', () => {
  const W = 1000, H = 800, lw = 80, lh = 20;
  const cases = [
    [{ x: 100, y: 100, w: 200, h: 100 }, false, { x: 100, y: 206 }],
    [{ x: 100, y: 100, w: 200, h: 100 }, true, { x: 100, y: 74 }],
    // Near the bottom: inside the rectangle's bottom.
    [{ x: 100, y: 600, w: 200, h: 190 }, false, { x: 100, y: 764 }],
    // The title at the top edge: inside the rectangle's top.
    [{ x: 100, y: 10, w: 200, h: 100 }, true, { x: 100, y: 16 }],
    // Left and right edges.
    [{ x: -50, y: 100, w: 200, h: 100 }, false, { x: 4, y: 206 }],
    [{ x: 980, y: 100, w: 20, h: 100 }, false, { x: 916, y: 206 }],
  ];
  for (const [r, above, want] of cases) assert.deepEqual(S.labelPos(r, lw, lh, W, H, above), want, JSON.stringify(r));
});

test('the action buttons sit under the size label, else above, else inside the bottom, and keep off the screen\'s edges', () => {
  const bw = 150, bh = 30;
  const one = { x: 0, y: 0, w: 1000, h: 800 };
  // Two screens side by side, the right one lower.
  const left = { x: 0, y: 0, w: 1000, h: 800 }, right = { x: 1000, y: 100, w: 800, h: 600 };
  const cases = [
    [{ x: 100, y: 100, w: 300, h: 200 }, one, { x: 250, y: 334 }],
    // Too near the bottom: above the selection.
    [{ x: 100, y: 500, w: 300, h: 250 }, one, { x: 250, y: 436 }],
    // Neither fits: inside its bottom.
    [{ x: 0, y: 20, w: 1000, h: 760 }, one, { x: 834, y: 738 }],
    // A selection higher than the window less 120, even with room below it.
    [{ x: 0, y: 0, w: 500, h: 690 }, one, { x: 350, y: 648 }],
    // A narrow one at the left edge.
    [{ x: 0, y: 100, w: 50, h: 50 }, one, { x: 16, y: 184 }],
    // The whole screen: in its bottom right corner, the edge's width away from both edges.
    [{ x: 0, y: 0, w: 1000, h: 800 }, one, { x: 834, y: 754 }],
    // A whole screen beside another: inside its own, not at the edge the two share.
    [{ x: 0, y: 0, w: 1000, h: 800 }, left, { x: 834, y: 754 }],
    [{ x: 1000, y: 100, w: 800, h: 600 }, right, { x: 1634, y: 654 }],
  ];
  for (const [r, s, want] of cases) {
    const got = S.actionPos(r, bw, bh, s);
    assert.deepEqual(got, want, JSON.stringify(r));
    assert.ok(got.x >= s.x + S.EDGE && got.y >= s.y + S.EDGE && got.x + bw <= s.x + s.w - S.EDGE && got.y + bh <= s.y + s.h - S.EDGE,
      'inside its screen: ' + JSON.stringify(r));
  }
  assert.equal(S.EDGE, 16);
  // The screen of a selection: the one holding most of it, none when it is off them all.
  const screens = [left, right];
  assert.equal(S.screenOf({ x: 900, y: 200, w: 300, h: 100 }, screens), right);
  assert.equal(S.screenOf({ x: 800, y: 200, w: 300, h: 100 }, screens), left);
  assert.equal(S.screenOf({ x: 1200, y: 0, w: 100, h: 50 }, screens), null);
  assert.equal(S.screenOf({ x: 0, y: 0, w: 10, h: 10 }, []), null);
});

test('free-form strokes: 3 points and a 4 × 4 box, saved in picture pixels unrounded', () => {
  assert.equal(S.pathOk([[0, 0], [10, 10]]), false);
  assert.equal(S.pathOk([[0, 0], [10, 0], [0, 3]]), false);
  assert.equal(S.pathOk([[0, 0], [10, 0], [0, 4]]), true);
  assert.deepEqual(S.box([]), { x: 0, y: 0, w: 0, h: 0 });
  const k = S.scale(3000, 1500, 2000, 1000);
  const sel = S.pathSel([[10, 10], [30.5, 10], [10, 21]], k, 3000, 1500);
  assert.deepEqual(sel, { x: 15, y: 15, w: 31, h: 17, points: [[15, 15], [45.75, 15], [15, 31.5]] });
});

test('hints by mode, and the saved choices with their defaults', () => {
  assert.equal(S.hint('rect', false), 'Drag to choose the area. Adjust it with the handles, then press Enter.  Esc cancels.');
  assert.equal(S.hint('window', false), 'Point at a window and click it.  Esc cancels.');
  assert.equal(S.hint('full', true), 'Click a screen. Ctrl+A takes all screens. Then Record.  Esc cancels.');
  assert.equal(S.hint('free', false), 'Hold the button and draw around what you want.  Esc cancels.');
  const defaults = { kind: 'shot', mode: 'rect', delay: 0, hide: true, cursor: false, copy: true, markup: true, dir: '',
    global: true, key: 'printscreen' };
  assert.deepEqual(S.settings({}, false), defaults);
  assert.deepEqual(S.settings(undefined, false), defaults);
  const odd = { snipKind: 'movie', snipMode: 'lasso', snipDelay: 4, snipHide: 0, snipCursor: 'yes', snipCopy: null,
    snipMarkup: false, snipDir: 7, snipGlobal: false, snipKey: '' };
  assert.deepEqual(S.settings(odd, false), { ...defaults, markup: false, global: false });
  const set = { snipKind: 'shot', snipMode: 'free', snipDelay: 10, snipHide: false, snipCursor: true, snipDir: '/p', snipKey: 'ctrl+f9' };
  assert.deepEqual(S.settings(set, false), { ...defaults, mode: 'free', delay: 10, hide: false, cursor: true, dir: '/p', key: 'ctrl+f9' });
  // A video never draws free-form; without the recorder there is no video.
  assert.deepEqual([S.settings({ snipKind: 'video', snipMode: 'free' }, true).kind, S.settings({ snipKind: 'video', snipMode: 'free' }, true).mode], ['video', 'rect']);
  assert.equal(S.settings({ snipKind: 'video', snipMode: 'free' }, false).mode, 'free');
  assert.equal(S.settings({ snipKind: 'video' }, false).kind, 'shot');
});

test('requests from outside: empty or "last" take the saved choices', () => {
  const cases = [['', null], ['last', null], [' LAST ', null], [undefined, null], ['video', { kind: 'video' }],
    ['window', { kind: 'shot', mode: 'window' }], ['Full', { kind: 'shot', mode: 'full' }], ['odd', { kind: 'shot' }]];
  for (const [mode, want] of cases) assert.deepEqual(S.outside(mode), want, String(mode));
});

test('the menu sits under its arrow, right-aligned, 8 pixels inside the window', () => {
  assert.deepEqual(S.menuPos({ right: 500, bottom: 40 }, 200, 1000), { left: 300, top: 44 });
  assert.deepEqual(S.menuPos({ right: 100, bottom: 40 }, 200, 1000), { left: 8, top: 44 });
  assert.deepEqual(S.menuPos({ right: 1200, bottom: 40 }, 200, 1000), { left: 792, top: 44 });
});

test('key texts in their display form', () => {
  const cases = [['printscreen', 'Print Screen'], ['ctrl+shift+r', 'Ctrl+Shift+R'], ['alt+pageup', 'Alt+Page Up'],
    ['win+pagedown', 'Super+Page Down'], ['f5', 'F5'], ['ctrl+home', 'Ctrl+Home'], ['shift+backspace', 'Shift+Backspace'],
    ['ctrl+alt+1', 'Ctrl+Alt+1'], ['pause', 'Pause']];
  for (const [key, want] of cases) assert.equal(L.keyDisplay(key), want, key);
});

test('the key box: what each press gives', () => {
  const ev = (key, code, mods = '') => ({ key, code, ctrlKey: mods.includes('c'), altKey: mods.includes('a'),
    shiftKey: mods.includes('s'), metaKey: mods.includes('m') });
  const cases = [
    [ev('F12', 'F12'), { key: 'f12' }],
    [ev('F7', 'F7'), { key: 'f7' }],
    [ev('F10', 'F10', 'c'), { key: 'ctrl+f10' }],
    [ev('F24', 'F24'), { key: 'f24' }],
    [ev('Pause', 'Pause'), { key: 'pause' }],
    [ev('Print', 'PrintScreen'), { key: 'printscreen' }],
    [ev('å', 'KeyA', 'ca'), { key: 'ctrl+alt+a' }],
    // The letter by its place: a French keyboard's A key reads "q" here.
    [ev('a', 'KeyQ', 'c'), { key: 'ctrl+q' }],
    [ev('!', 'Digit1', 'cs'), { key: 'ctrl+shift+1' }],
    [ev('ArrowLeft', 'ArrowLeft', 'acsm'), { key: 'ctrl+alt+shift+win+left' }],
    [ev('PageDown', 'PageDown', 's'), { key: 'shift+pagedown' }],
    [ev(' ', 'Space', 'c'), { key: 'ctrl+space' }],
    [ev('Enter', 'Enter', 'a'), { key: 'alt+enter' }],
    [ev('Delete', 'Delete', 'm'), { key: 'win+delete' }],
    [ev('Shift', 'ShiftLeft', 's'), { ignore: true }],
    [ev('Control', 'ControlLeft', 'c'), { ignore: true }],
    [ev('Meta', 'MetaLeft', 'm'), { ignore: true }],
    [ev('Alt', 'AltLeft', 'a'), { ignore: true }],
    [ev('Escape', 'Escape'), { cancel: true }],
    [ev('a', 'KeyA'), { error: 'Add Ctrl, Alt or Shift: a single letter or arrow key would stop you typing.' }],
    [ev('ArrowUp', 'ArrowUp'), { error: 'Add Ctrl, Alt or Shift: a single letter or arrow key would stop you typing.' }],
    [ev('Home', 'Home'), { error: 'Add Ctrl, Alt or Shift: a single letter or arrow key would stop you typing.' }],
    [ev('F25', 'F25'), { error: 'That key cannot be used.' }],
    [ev('-', 'Minus', 'c'), { error: 'That key cannot be used.' }],
    [ev('1', 'Numpad1', 'c'), { error: 'That key cannot be used.' }],
    [ev('CapsLock', 'CapsLock'), { error: 'That key cannot be used.' }],
  ];
  for (const [e, want] of cases) assert.deepEqual(L.keyChoice(e), want, JSON.stringify(e));
});
