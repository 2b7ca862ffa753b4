// The picture markup editor: marks kept as objects over a picture tab's bitmap until export, so
// they stay selectable and undoable; crop, turn, flip and resize change the bitmap itself.
// All drawing goes to one 2-D canvas; the geometry and history rules live in kxLib.mk.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const L = window.kxLib;
  const M = L.mk;
  const { h, go, errText, toast } = app;

  const ERASER_R = 10;
  const ZONE = 12;
  const PALETTE = ['#000000', '#767676', '#ffffff', '#e81123', '#f7630c', '#fff100', '#16c60c', '#00b7c3', '#0078d7',
    '#886ce4', '#e3008c', '#8e562e', '#750b1c', '#0b6a0b'];
  const TOOLS = [
    ['select', 'Select', 'V', 'Select, move and resize marks. Drag empty space to pan.', '↖'],
    ['pen', 'Ballpoint', 'B', 'Ballpoint pen: smooth, solid ink', '🖊'],
    ['pencil', 'Pencil', 'P', 'Pencil: soft, grainy line that reacts to pen pressure', '✏'],
    ['hl', 'Highlighter', 'H', 'Highlighter: see-through marker that darkens what is under it', '🖍'],
    ['eraser', 'Eraser', 'E', 'Eraser: drag over a mark to remove all of it', '⌫'],
    ['text', 'Text', 'T', 'Text: click to place, type, then click elsewhere or press Esc', '𝐓'],
    ['arrow', 'Arrow', 'A', 'Arrow (Shift keeps it at 45 degree steps)', '↗'],
    ['line', 'Line', 'L', 'Straight line (Shift keeps it at 45 degree steps)', '╱'],
    ['rect', 'Rectangle', 'R', 'Rectangle (Shift makes a square)', '▭'],
    ['ellipse', 'Ellipse', 'O', 'Ellipse (Shift makes a circle)', '◯'],
    ['blur', 'Hide area', 'X', 'Hide an area with pixelate, blur or a black box', '▦'],
    ['step', 'Step', 'N', 'Numbered step marker: click to add 1, 2, 3 ...', '①'],
    ['crop', 'Crop', 'C', 'Crop: drag the handles, Enter applies, Esc cancels', '✂'],
  ];
  const HINTS = {
    select: 'Click a mark to select it, drag to move it, Delete removes it. Drag empty space to pan.',
    pen: 'Draw with the mouse, a pen or a finger. Hold the pen on the ruler edge to draw straight.',
    pencil: 'Draw with the mouse, a pen or a finger. Pen pressure changes the line width.',
    hl: 'Drag over text to highlight it.',
    eraser: 'Drag over marks to remove them. Each mark goes in one piece.',
    text: 'Click where the text should go, type, then click elsewhere or press Esc.',
    arrow: 'Drag from the tail to the point. Shift snaps to 45 degrees.',
    line: 'Drag to draw a straight line. Shift snaps to 45 degrees.',
    rect: 'Drag a corner to the opposite corner. Shift makes a square.',
    ellipse: 'Drag a corner to the opposite corner. Shift makes a circle.',
    blur: 'Drag over what you want to hide. Pixelate and black box cannot be undone by anyone who gets the saved picture.',
    step: 'Click to place the next number.',
    crop: 'Drag the handles or the inside of the frame. Enter applies the crop, Esc cancels.',
  };
  const GROUP = { pen: 'pen', pencil: 'pencil', hl: 'hl', line: 'shape', arrow: 'shape', rect: 'shape', ellipse: 'shape',
    text: 'text', step: 'step', blur: 'blur' };
  const RANGE = { pen: [1, 24], pencil: [1, 24], hl: [3, 60], shape: [1, 24], text: [8, 96], step: [8, 40], blur: [1, 12] };
  const DRAW_TOOLS = ['pen', 'pencil', 'hl', 'line', 'arrow'];
  const BLUR_MODES = [['pixelate', 'Pixelate'], ['blur', 'Blur'], ['black', 'Black box']];
  const FONT = '"Segoe UI", Arial, sans-serif';

  let nextMarkId = 1;
  let nextOcrId = 1;
  const ocrWaiting = new Map();

  function newCfg() {
    return {
      pen: { color: '#e81123', size: 3 }, pencil: { color: '#1f1f1f', size: 3 }, hl: { color: '#fff100', size: 10 },
      shape: { color: '#e81123', size: 3, fill: false }, text: { color: '#e81123', size: 16, bold: false },
      step: { color: '#e81123', size: 12 }, blur: { mode: 'pixelate', str: 6 },
    };
  }
  function accent() {
    const v = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    return v || '#0b5c8a';
  }

  // ---- text measure ----
  const measureCtx = document.createElement('canvas').getContext('2d');
  function fontOf(size, bold) { return (bold ? '700 ' : '400 ') + size + 'px ' + FONT; }
  function measure(o) {
    measureCtx.font = fontOf(o.size, o.bold);
    const lines = String(o.text || '').split('\n');
    let w = 0;
    for (const ln of lines) w = Math.max(w, measureCtx.measureText(ln).width);
    const lh = o.size * 1.25;
    return { w: Math.max(w, o.size * 0.5), h: lh * lines.length, lh };
  }

  // ---- bitmaps ----
  let nextBaseId = 1;
  function newCanvas(w, hh) {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = hh;
    c.mkId = nextBaseId++;
    return c;
  }
  function ctx2d(c) { return c.getContext('2d'); }
  // Halves the region while both halves still reach the target, then draws it at the target.
  function shrink(src, sx, sy, sw, sh, tw, th) {
    let cur = newCanvas(sw, sh);
    ctx2d(cur).drawImage(src, sx, sy, sw, sh, 0, 0, sw, sh);
    for (const [w, hh] of M.shrinkSteps(sw, sh, tw, th)) {
      const n = newCanvas(w, hh);
      const c = ctx2d(n);
      c.imageSmoothingEnabled = true;
      c.imageSmoothingQuality = 'high';
      c.drawImage(cur, 0, 0, cur.width, cur.height, 0, 0, w, hh);
      cur = n;
    }
    const out = newCanvas(tw, th);
    const c = ctx2d(out);
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = 'high';
    c.drawImage(cur, 0, 0, cur.width, cur.height, 0, 0, tw, th);
    return out;
  }

  // ---- painting ----
  const grainTiles = new Map();
  let grainAlpha = null;
  function grainPattern(c, color, u) {
    const scale = Math.max(1, u);
    const key = color + '@' + scale;
    let tile = grainTiles.get(key);
    if (!tile) {
      if (!grainAlpha) grainAlpha = M.grain();
      tile = newCanvas(64, 64);
      const tc = ctx2d(tile);
      const img = tc.createImageData(64, 64);
      const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color) || [0, '00', '00', '00'];
      const [r, g, b] = [m[1], m[2], m[3]].map((x) => parseInt(x, 16));
      for (let i = 0; i < 4096; i++) {
        img.data[i * 4] = r; img.data[i * 4 + 1] = g; img.data[i * 4 + 2] = b; img.data[i * 4 + 3] = grainAlpha[i];
      }
      tc.putImageData(img, 0, 0);
      if (grainTiles.size > 60) grainTiles.clear();
      grainTiles.set(key, tile);
    }
    const p = c.createPattern(tile, 'repeat');
    if (p.setTransform) p.setTransform(new DOMMatrix().scale(scale));
    return p;
  }
  function trace(c, pts) {
    c.moveTo(pts[0][0], pts[0][1]);
    if (pts.length === 2) { c.lineTo(pts[1][0], pts[1][1]); return; }
    for (let i = 1; i < pts.length - 1; i++) {
      c.quadraticCurveTo(pts[i][0], pts[i][1], (pts[i][0] + pts[i + 1][0]) / 2, (pts[i][1] + pts[i + 1][1]) / 2);
    }
    const last = pts[pts.length - 1];
    c.lineTo(last[0], last[1]);
  }
  function paintStroke(c, o, u) {
    const pts = o.pts;
    if (!pts.length) return;
    if (o.type === 'hl') {
      c.globalCompositeOperation = 'multiply';
      c.globalAlpha *= 0.6;
      c.strokeStyle = c.fillStyle = o.color;
      if (pts.length === 1) { c.fillRect(pts[0][0] - o.size / 2, pts[0][1] - o.size / 2, o.size, o.size); return; }
      c.lineCap = 'square';
      c.lineJoin = 'round';
      c.lineWidth = o.size;
      c.beginPath();
      trace(c, pts);
      c.stroke();
      return;
    }
    const style = o.type === 'pencil' ? grainPattern(c, o.color, u) : o.color;
    c.strokeStyle = c.fillStyle = style;
    c.lineCap = 'round';
    c.lineJoin = 'round';
    const f = (p) => M.pressureFactor(o.type, p);
    if (pts.length === 1) {
      c.beginPath();
      c.arc(pts[0][0], pts[0][1], o.size * f(pts[0][2]) / 2, 0, Math.PI * 2);
      c.fill();
      return;
    }
    if (M.evenPressure(pts)) {
      c.lineWidth = o.size * f(pts[0][2]);
      c.beginPath();
      trace(c, pts);
      c.stroke();
      return;
    }
    // Piece by piece, midpoint to midpoint, each as wide as its two points' mean pressure.
    const mid = (a, b) => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
    const n = pts.length;
    let from = pts[0];
    for (let i = 1; i < n; i++) {
      c.beginPath();
      c.lineWidth = o.size * f((pts[i - 1][2] + pts[i][2]) / 2);
      c.moveTo(from[0], from[1]);
      if (i < n - 1) {
        const to = mid(pts[i], pts[i + 1]);
        if (n === 2) c.lineTo(pts[1][0], pts[1][1]);
        else c.quadraticCurveTo(pts[i][0], pts[i][1], to[0], to[1]);
        from = to;
      } else {
        c.lineTo(pts[i][0], pts[i][1]);
      }
      c.stroke();
    }
  }
  function paintMark(c, o, ed) {
    c.save();
    if (M.isStroke(o)) paintStroke(c, o, ed.u);
    else if (o.type === 'line') {
      c.strokeStyle = o.color;
      c.lineWidth = o.size;
      c.lineCap = 'round';
      c.beginPath();
      c.moveTo(o.x1, o.y1);
      c.lineTo(o.x2, o.y2);
      c.stroke();
    } else if (o.type === 'arrow') {
      const len = Math.hypot(o.x2 - o.x1, o.y2 - o.y1);
      if (len >= 0.5) {
        const hl = Math.min(Math.max(o.size * 4.5, 12), len);
        const ux = (o.x2 - o.x1) / len, uy = (o.y2 - o.y1) / len;
        c.strokeStyle = c.fillStyle = o.color;
        c.lineWidth = o.size;
        c.lineCap = 'round';
        c.beginPath();
        c.moveTo(o.x1, o.y1);
        c.lineTo(o.x2 - ux * hl * 0.85, o.y2 - uy * hl * 0.85);
        c.stroke();
        const bx = o.x2 - ux * hl, by = o.y2 - uy * hl, hw = hl * 0.5;
        c.beginPath();
        c.moveTo(o.x2, o.y2);
        c.lineTo(bx - uy * hw, by + ux * hw);
        c.lineTo(bx + uy * hw, by - ux * hw);
        c.closePath();
        c.fill();
      }
    } else if (o.type === 'rect') {
      const x = Math.min(o.x1, o.x2), y = Math.min(o.y1, o.y2), w = Math.abs(o.x2 - o.x1), hh = Math.abs(o.y2 - o.y1);
      c.lineJoin = 'miter';
      if (o.fill) { c.fillStyle = o.color; c.fillRect(x, y, w, hh); } else { c.strokeStyle = o.color; c.lineWidth = o.size; c.strokeRect(x, y, w, hh); }
    } else if (o.type === 'ellipse') {
      const rx = Math.max(0.5, Math.abs(o.x2 - o.x1) / 2), ry = Math.max(0.5, Math.abs(o.y2 - o.y1) / 2);
      c.beginPath();
      c.ellipse((o.x1 + o.x2) / 2, (o.y1 + o.y2) / 2, rx, ry, 0, 0, Math.PI * 2);
      if (o.fill) { c.fillStyle = o.color; c.fill(); } else { c.strokeStyle = o.color; c.lineWidth = o.size; c.stroke(); }
    } else if (o.type === 'text') {
      const m = measure(o);
      c.translate(o.x, o.y);
      c.rotate(o.rot || 0);
      c.font = fontOf(o.size, o.bold);
      c.fillStyle = o.color;
      c.textBaseline = 'top';
      c.textAlign = 'left';
      String(o.text).split('\n').forEach((ln, i) => c.fillText(ln, 0, i * m.lh + (m.lh - o.size) / 2));
    } else if (o.type === 'step') {
      const r = o.size;
      const dark = M.isDark(o.color);
      c.fillStyle = o.color;
      c.beginPath();
      c.arc(o.x, o.y, r, 0, Math.PI * 2);
      c.fill();
      c.lineWidth = Math.max(1, r * 0.1);
      c.strokeStyle = dark ? 'rgba(255,255,255,.85)' : 'rgba(0,0,0,.45)';
      c.stroke();
      c.fillStyle = dark ? '#ffffff' : '#000000';
      c.font = '700 ' + M.stepFont(o.n, r) + 'px "Segoe UI", Arial, sans-serif';
      c.textAlign = 'center';
      c.textBaseline = 'middle';
      c.fillText(String(o.n), o.x, o.y + r * 0.05);
    }
    c.restore();
  }
  // A hidden area's tile comes from the bitmap alone, never from other marks.
  const tiles = new Map();
  function blurTile(ed, o) {
    const a = M.area(o, ed.base.width, ed.base.height);
    if (!a) return null;
    const key = [ed.base.mkId, a.x, a.y, a.w, a.h, o.mode, o.str, ed.u].join(',');
    let t = tiles.get(key);
    if (t) return { a, t };
    t = newCanvas(a.w, a.h);
    const c = ctx2d(t);
    if (o.mode === 'black') {
      c.fillStyle = '#000';
      c.fillRect(0, 0, a.w, a.h);
    } else if (o.mode === 'blur') {
      const r = M.blurRadius(o.str, ed.u);
      const g = Math.ceil(r * 3);
      const gx = Math.max(0, a.x - g), gy = Math.max(0, a.y - g);
      const gw = Math.min(ed.base.width, a.x + a.w + g) - gx, gh = Math.min(ed.base.height, a.y + a.h + g) - gy;
      const big = newCanvas(gw, gh);
      const bc = ctx2d(big);
      bc.filter = 'blur(' + r + 'px)';
      bc.drawImage(ed.base, gx, gy, gw, gh, 0, 0, gw, gh);
      c.drawImage(big, a.x - gx, a.y - gy, a.w, a.h, 0, 0, a.w, a.h);
    } else {
      const block = M.pixelBlock(o.str, ed.u);
      const sw = Math.ceil(a.w / block), sh = Math.ceil(a.h / block);
      const small = shrink(ed.base, a.x, a.y, a.w, a.h, sw, sh);
      c.imageSmoothingEnabled = false;
      c.drawImage(small, 0, 0, sw, sh, 0, 0, sw * block, sh * block);
    }
    if (tiles.size > 60) tiles.clear();
    tiles.set(key, t);
    return { a, t };
  }
  function paintArea(c, ed, o) {
    const r = blurTile(ed, o);
    if (!r) return;
    c.save();
    c.imageSmoothingEnabled = o.mode === 'blur';
    c.drawImage(r.t, r.a.x, r.a.y);
    c.restore();
  }
  function drawScene(c, ed, forExport) {
    c.drawImage(ed.base, 0, 0);
    const list = ed.objs.slice();
    if (ed.draft && !forExport) list.push(ed.draft);
    const skip = !forExport && ed.te && ed.te.id ? ed.te.id : 0;
    const faded = (o) => !forExport && ed.erasing && ed.erasing.has(o.id);
    for (const o of list) {
      if (o.type !== 'blur') continue;
      c.save();
      if (faded(o)) c.globalAlpha = 0.22;
      paintArea(c, ed, o);
      c.restore();
    }
    for (const o of list) {
      if (o.type === 'blur' || o.id === skip) continue;
      c.save();
      if (faded(o)) c.globalAlpha = 0.22;
      paintMark(c, o, ed);
      c.restore();
    }
  }
  function flatten(ed, white) {
    const c = newCanvas(ed.base.width, ed.base.height);
    const x = ctx2d(c);
    if (white) { x.fillStyle = '#ffffff'; x.fillRect(0, 0, c.width, c.height); }
    drawScene(x, ed, true);
    return c;
  }
  function encodeFor(ed, p) {
    const jpg = M.isJpegPath(p), webp = M.isWebpPath(p);
    const mime = jpg ? 'image/jpeg' : webp ? 'image/webp' : 'image/png';
    let url = '';
    try { url = flatten(ed, jpg).toDataURL(mime, 0.92); } catch (e) { url = ''; }
    if (!url.startsWith('data:' + mime)) throw new Error('could not encode the picture');
    return url;
  }
  function pngURL(ed) { return encodeFor(ed, 'x.png'); }

  // ---- the editor ----
  function tabOfEditor(ed) { return ed.t; }
  function activeEditor() {
    const t = app.activeTab();
    return t && t.mk && t.mk.root.isConnected ? t.mk : null;
  }
  function stageSize(ed) { return { w: ed.stage.clientWidth, h: ed.stage.clientHeight }; }
  function toPic(ed, sx, sy) { return [(sx - ed.ox) / ed.zoom, (sy - ed.oy) / ed.zoom]; }
  function evPoint(ed, e) {
    const r = ed.stage.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  }
  function fitView(ed) {
    const s = stageSize(ed);
    if (!s.w || !s.h) { ed.fit = true; return; }
    const v = M.fit(s.w, s.h, ed.base.width, ed.base.height);
    ed.zoom = v.zoom; ed.ox = v.ox; ed.oy = v.oy; ed.fit = true;
    refreshZoom(ed);
    redraw(ed);
  }
  function keepOnScreen(ed) {
    const s = stageSize(ed);
    M.keepOnScreen(ed, s.w, s.h, ed.base.width, ed.base.height);
  }
  function zoomTo(ed, z, sx, sy) {
    const s = stageSize(ed);
    if (sx == null) { sx = s.w / 2; sy = s.h / 2; }
    M.zoomAbout(ed, z, sx, sy);
    ed.fit = false;
    keepOnScreen(ed);
    refreshZoom(ed);
    redraw(ed);
  }
  function refreshZoom(ed) {
    if (ed.zoomBtn) ed.zoomBtn.textContent = Math.round(ed.zoom * 100) + '%';
  }
  function redraw(ed) {
    if (ed.raf) return;
    ed.raf = requestAnimationFrame(() => { ed.raf = 0; render(ed); });
  }

  function render(ed) {
    if (!ed.root.isConnected) return;
    const s = stageSize(ed);
    if (!s.w || !s.h) return;
    const dpr = window.devicePixelRatio || 1;
    const cw = Math.round(s.w * dpr), ch = Math.round(s.h * dpr);
    if (ed.canvas.width !== cw || ed.canvas.height !== ch) { ed.canvas.width = cw; ed.canvas.height = ch; }
    const c = ctx2d(ed.canvas);
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, cw, ch);
    c.setTransform(dpr, 0, 0, dpr, 0, 0);
    const pw = ed.base.width * ed.zoom, ph = ed.base.height * ed.zoom;
    if (!ed.checker) {
      const t = document.createElement('canvas');
      t.width = t.height = 16;
      const tc = t.getContext('2d');
      tc.fillStyle = '#ffffff'; tc.fillRect(0, 0, 16, 16);
      tc.fillStyle = '#d0d4d8'; tc.fillRect(0, 0, 8, 8); tc.fillRect(8, 8, 8, 8);
      ed.checker = c.createPattern(t, 'repeat');
    }
    c.save();
    c.beginPath();
    c.rect(ed.ox, ed.oy, pw, ph);
    c.clip();
    c.fillStyle = ed.checker;
    c.fillRect(ed.ox, ed.oy, pw, ph);
    c.translate(ed.ox, ed.oy);
    c.scale(ed.zoom, ed.zoom);
    c.imageSmoothingEnabled = ed.zoom < 4;
    c.imageSmoothingQuality = 'high';
    drawScene(c, ed, false);
    c.restore();
    if (ed.te) styleTA(ed);
    drawOverlay(c, ed, s);
  }
  const sx = (ed, x) => ed.ox + x * ed.zoom;
  const sy = (ed, y) => ed.oy + y * ed.zoom;
  function handleSquare(c, x, y, col) {
    c.fillStyle = '#ffffff';
    c.strokeStyle = col;
    c.lineWidth = 1.5;
    c.fillRect(x - 4.5, y - 4.5, 9, 9);
    c.strokeRect(x - 4.5, y - 4.5, 9, 9);
  }
  function handlesOf(o) {
    if (M.isSeg(o)) return [['p1', o.x1, o.y1], ['p2', o.x2, o.y2]];
    if (M.isBox(o)) {
      const l = Math.min(o.x1, o.x2), r = Math.max(o.x1, o.x2), t = Math.min(o.y1, o.y2), b = Math.max(o.y1, o.y2);
      const mx = (l + r) / 2, my = (t + b) / 2;
      return [['nw', l, t], ['n', mx, t], ['ne', r, t], ['e', r, my], ['se', r, b], ['s', mx, b], ['sw', l, b], ['w', l, my]];
    }
    return [];
  }
  function drawOverlay(c, ed, s) {
    const col = accent();
    const ocr = ed.ocr;
    if (ocr && !ed.ocrStale && Array.isArray(ocr.lines)) {
      ocr.lines.forEach((ln, i) => {
        const b = lineBox(ln);
        if (!b) return;
        const ticked = ed.ocrTicks && ed.ocrTicks.has(i);
        c.fillStyle = ticked ? 'rgba(255,200,0,.45)' : 'rgba(40,140,255,.18)';
        c.strokeStyle = ticked ? '#e0a000' : 'rgba(40,140,255,.8)';
        c.lineWidth = 1;
        c.fillRect(sx(ed, b.x), sy(ed, b.y), b.w * ed.zoom, b.h * ed.zoom);
        c.strokeRect(sx(ed, b.x), sy(ed, b.y), b.w * ed.zoom, b.h * ed.zoom);
      });
    }
    const sel = selected(ed);
    if (sel && !ed.te) {
      const b = M.bbox(sel, measure);
      c.save();
      c.setLineDash([5, 4]);
      c.lineWidth = 1.5;
      c.strokeStyle = col;
      c.strokeRect(sx(ed, b.x1), sy(ed, b.y1), (b.x2 - b.x1) * ed.zoom, (b.y2 - b.y1) * ed.zoom);
      c.restore();
      for (const [, x, y] of handlesOf(sel)) handleSquare(c, sx(ed, x), sy(ed, y), col);
    }
    if (ed.crop) {
      const f = ed.crop;
      const x = sx(ed, f.x), y = sy(ed, f.y), w = f.w * ed.zoom, hh = f.h * ed.zoom;
      const px = ed.ox, py = ed.oy, pw = ed.base.width * ed.zoom, ph = ed.base.height * ed.zoom;
      c.save();
      c.fillStyle = 'rgba(0,0,0,.55)';
      c.beginPath();
      c.rect(px, py, pw, ph);
      c.rect(x, y, w, hh);
      c.fill('evenodd');
      c.strokeStyle = 'rgba(255,255,255,.45)';
      c.lineWidth = 1;
      c.beginPath();
      for (const k of [1, 2]) {
        c.moveTo(x + w * k / 3, y); c.lineTo(x + w * k / 3, y + hh);
        c.moveTo(x, y + hh * k / 3); c.lineTo(x + w, y + hh * k / 3);
      }
      c.stroke();
      c.strokeStyle = '#ffffff';
      c.lineWidth = 1.5;
      c.strokeRect(x, y, w, hh);
      c.restore();
      for (const hd of M.HANDLES) {
        const [hx, hy] = M.handlePoint(f, hd);
        handleSquare(c, sx(ed, hx), sy(ed, hy), col);
      }
    }
    if (ed.dev.ruler) drawRuler(c, ed, ed.dev.ruler);
    if (ed.dev.prot) drawProt(c, ed, ed.dev.prot);
    if (ed.angleLabel) {
      const { x, y, text } = ed.angleLabel;
      c.save();
      c.font = '12px ' + FONT;
      const w = c.measureText(text).width + 10;
      c.fillStyle = 'rgba(20,20,20,.85)';
      c.fillRect(x + 14, y - 28, w, 20);
      c.fillStyle = '#fff';
      c.textBaseline = 'middle';
      c.fillText(text, x + 19, y - 18);
      c.restore();
    }
    const ringTools = ['pen', 'pencil', 'hl', 'eraser', 'step'];
    if (ed.pointer && !ed.g && ringTools.includes(ed.tool) && !ed.space) {
      let r;
      if (ed.tool === 'eraser') r = ERASER_R;
      else {
        const g = ed.cfg[GROUP[ed.tool]];
        r = Math.max(2, g.size * ed.u * (ed.tool === 'step' ? 1 : 0.5) * ed.zoom);
      }
      const [x, y] = ed.pointer;
      c.save();
      c.lineWidth = 1;
      c.strokeStyle = 'rgba(0,0,0,.7)';
      c.beginPath(); c.arc(x, y, r, 0, Math.PI * 2); c.stroke();
      c.strokeStyle = 'rgba(255,255,255,.8)';
      c.beginPath(); c.arc(x, y, r + 1, 0, Math.PI * 2); c.stroke();
      c.restore();
    }
  }

  // ---- ruler and protractor (screen drawing; geometry in picture pixels) ----
  const RULER_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000];
  function drawRuler(c, ed, d) {
    const z = ed.zoom;
    const len = d.len * z, wid = d.wid * z;
    c.save();
    c.translate(sx(ed, d.x), sy(ed, d.y));
    c.rotate(d.ang);
    c.fillStyle = 'rgba(255,236,150,.72)';
    c.fillRect(-len / 2, -wid / 2, len, wid);
    c.strokeStyle = 'rgba(60,50,0,.85)';
    c.lineWidth = 1.2;
    c.strokeRect(-len / 2, -wid / 2, len, wid);
    const step = RULER_STEPS.find((s) => s * z >= 7) || 20000;
    c.lineWidth = 1;
    c.fillStyle = 'rgba(60,50,0,.95)';
    c.font = '10px ' + FONT;
    c.textAlign = 'center';
    c.textBaseline = 'top';
    c.beginPath();
    for (let i = 0; i * step <= d.len; i++) {
      const x = -len / 2 + i * step * z;
      const major = i % 5 === 0;
      c.moveTo(x, -wid / 2);
      c.lineTo(x, -wid / 2 + wid * (major ? 0.38 : 0.2));
      if (major && i > 0) c.fillText(String(i * step), x, -wid / 2 + wid * 0.4);
    }
    c.stroke();
    let deg = ((d.ang * 180 / Math.PI) % 360 + 360) % 360;
    c.textBaseline = 'bottom';
    c.fillText(deg.toFixed(1) + '°   ' + M.round(d.len) + ' px', 0, wid / 2 - 4);
    c.restore();
  }
  function drawProt(c, ed, d) {
    const r = d.r * ed.zoom;
    c.save();
    c.translate(sx(ed, d.x), sy(ed, d.y));
    c.rotate(d.ang);
    c.beginPath();
    c.moveTo(-r, 0);
    c.arc(0, 0, r, Math.PI, 2 * Math.PI);
    c.closePath();
    c.fillStyle = 'rgba(160,215,255,.45)';
    c.fill();
    c.strokeStyle = 'rgba(0,40,90,.9)';
    c.lineWidth = 1.2;
    c.stroke();
    c.beginPath();
    c.arc(0, 0, r * 0.12, Math.PI, 2 * Math.PI);
    c.moveTo(0, 0); c.lineTo(0, -Math.min(10, r * 0.1));
    c.stroke();
    c.lineWidth = 1;
    c.beginPath();
    for (let a = 0; a <= 180; a++) {
      const len = a % 10 === 0 ? 14 : a % 5 === 0 ? 9 : (r >= 160 ? 5 : 0);
      if (!len) continue;
      // Degrees count from the edge's positive direction over the disc.
      const t = -a * Math.PI / 180;
      c.moveTo(Math.cos(t) * r, Math.sin(t) * r);
      c.lineTo(Math.cos(t) * (r - len), Math.sin(t) * (r - len));
    }
    c.stroke();
    if (r > 90) {
      c.fillStyle = 'rgba(0,40,90,.95)';
      c.font = '10px ' + FONT;
      c.textAlign = 'center';
      c.textBaseline = 'middle';
      for (let a = 0; a <= 180; a += 30) {
        const t = -a * Math.PI / 180;
        c.fillText(String(a), Math.cos(t) * (r - 26), Math.sin(t) * (r - 26));
      }
    }
    c.restore();
  }
  // Which part of a device a screen point is on: { dev, part, edge } or null.
  function devHit(ed, spx, spy) {
    const z = ed.zoom;
    const local = (d) => {
      const dx = spx - sx(ed, d.x), dy = spy - sy(ed, d.y);
      const c = Math.cos(-d.ang), s = Math.sin(-d.ang);
      return [dx * c - dy * s, dx * s + dy * c];
    };
    const p = ed.dev.prot;
    if (p) {
      const [u, v] = local(p);
      const r = p.r * z;
      if (Math.abs(Math.hypot(u, v) - r) <= ZONE && v <= ZONE) return { dev: 'prot', part: 'arc', snap: true };
      if (Math.abs(v) <= ZONE && Math.abs(u) <= r + ZONE) return { dev: 'prot', part: 'edge', snap: true };
      if (Math.hypot(u, v) <= r && v <= 0) return { dev: 'prot', part: 'body' };
    }
    const rl = ed.dev.ruler;
    if (rl) {
      const [u, v] = local(rl);
      const len = rl.len * z, wid = rl.wid * z;
      if (Math.abs(u) <= len / 2 + ZONE) {
        if (Math.abs(Math.abs(v) - wid / 2) <= ZONE) return { dev: 'ruler', part: 'edge', side: v < 0 ? -1 : 1, snap: true };
        if (Math.abs(v) < wid / 2) return { dev: 'ruler', part: 'body' };
      }
    }
    return null;
  }
  // A picture point moved onto the edge being drawn along, s the mark's size.
  function snapPoint(ed, hit, x, y, s) {
    const d = ed.dev[hit.dev];
    if (!d) return [x, y];
    const c = Math.cos(d.ang), sn = Math.sin(d.ang);
    const dx = x - d.x, dy = y - d.y;
    let u = dx * c + dy * sn, v = -dx * sn + dy * c;
    if (hit.dev === 'ruler') {
      u = Math.max(-d.len / 2, Math.min(d.len / 2, u));
      v = hit.side * (d.wid / 2 + s / 2);
    } else if (hit.part === 'edge') {
      u = Math.max(-d.r, Math.min(d.r, u));
      v = s / 2;
    } else {
      let a = Math.atan2(v, u);
      if (v > 0) a = u >= 0 ? 0 : -Math.PI;
      const rr = d.r + s / 2;
      u = Math.cos(a) * rr; v = Math.sin(a) * rr;
    }
    return [d.x + u * c - v * sn, d.y + u * sn + v * c];
  }
  function protAngle(ed, x, y) {
    const d = ed.dev.prot;
    const c = Math.cos(d.ang), sn = Math.sin(d.ang);
    const dx = x - d.x, dy = y - d.y;
    const u = dx * c + dy * sn, v = -dx * sn + dy * c;
    if (v > 0) return u >= 0 ? 0 : 180;
    return Math.atan2(-v, u) * 180 / Math.PI;
  }
  function toggleDev(ed, which) {
    if (ed.dev[which]) { ed.dev[which] = null; redraw(ed); refreshDevButtons(ed); return; }
    const s = stageSize(ed);
    const [cx, cy] = toPic(ed, s.w / 2, s.h / 2);
    if (which === 'ruler') {
      ed.dev.ruler = { x: cx, y: cy, ang: 0, len: Math.max(120, 0.7 * s.w) / ed.zoom, wid: Math.max(1, 84 / ed.zoom) };
    } else {
      ed.dev.prot = { x: cx, y: cy + Math.min(0.18 * s.h, 140) / ed.zoom, ang: 0, r: 0.32 * Math.min(s.w, s.h) / ed.zoom };
    }
    refreshDevButtons(ed);
    redraw(ed);
  }
  function refreshDevButtons(ed) {
    ed.rulerBtn.classList.toggle('on', !!ed.dev.ruler);
    ed.rulerBtn.setAttribute('aria-pressed', String(!!ed.dev.ruler));
    ed.protBtn.classList.toggle('on', !!ed.dev.prot);
    ed.protBtn.setAttribute('aria-pressed', String(!!ed.dev.prot));
  }
  function turnDev(ed, deg) {
    const d = ed.dev.ruler || ed.dev.prot;
    if (!d) return;
    d.ang += deg * Math.PI / 180;
    redraw(ed);
  }

  // ---- selection, marks, history ----
  function selected(ed) { return ed.sel ? ed.objs.find((o) => o.id === ed.sel) || null : null; }
  function newId() { return nextMarkId++; }
  function replaceMark(ed, old, n) {
    ed.objs = ed.objs.map((o) => (o === old ? n : o));
  }
  function commit(ed, label) {
    const before = ed.base;
    const prevBase = ed.h.hist[ed.h.hi].base;
    if (!M.histCommit(ed.h, ed.base, ed.objs, label)) return;
    if (before !== prevBase) ed.ocrStale = true;
    afterChange(ed);
  }
  function restore(ed) {
    const e = ed.h.hist[ed.h.hi];
    ed.base = e.base;
    ed.objs = e.objs.slice();
    if (ed.sel && !ed.objs.some((o) => o.id === ed.sel)) ed.sel = 0;
    ed.crop = ed.tool === 'crop' ? M.cropInit(ed.base.width, ed.base.height, ed.aspect) : null;
    ed.g = null; ed.draft = null; ed.erasing = null; ed.angleLabel = null;
    ed.ocrStale = true;
    if (ed.fit) fitView(ed);
    afterChange(ed);
    buildOptions(ed);
  }
  function undo(ed) { if (ed.h.hi > 0) { ed.h.hi--; restore(ed); } }
  function redo(ed) { if (ed.h.hi < ed.h.hist.length - 1) { ed.h.hi++; restore(ed); } }
  function setDirty(t, d) {
    if (!!t.dirty === d) return;
    t.dirty = d;
    app.updateTab(t);
    app.updateDirtyCount();
  }
  function afterChange(ed) {
    setDirty(ed.t, ed.h.hi !== ed.h.savedIdx);
    const tips = M.histTips(ed.h);
    ed.undoBtn.disabled = !tips.canUndo;
    ed.undoBtn.title = tips.undo;
    ed.redoBtn.disabled = !tips.canRedo;
    ed.redoBtn.title = tips.redo;
    refreshFooter(ed);
    if (ed.ocr && !ed.side.hidden && ed.sideStale !== ed.ocrStale) drawSide(ed);
    redraw(ed);
  }
  function refreshFooter(ed) {
    ed.sizeEl.textContent = ed.base.width + ' × ' + ed.base.height + ' px';
    ed.stateEl.textContent = ed.t.dirty ? 'Unsaved changes' : (ed.savedOnce ? 'Saved' : '');
    refreshZoom(ed);
  }
  function addMark(ed, o, label) {
    ed.objs = ed.objs.concat([o]);
    commit(ed, label);
  }
  function deleteSel(ed) {
    const o = selected(ed);
    if (!o) return;
    ed.objs = ed.objs.filter((x) => x !== o);
    ed.sel = 0;
    commit(ed, 'delete');
    buildOptions(ed);
  }
  function duplicateSel(ed) {
    const o = selected(ed);
    if (!o) return;
    const n = M.move(o, 14 * ed.u, 14 * ed.u, measure);
    n.id = newId();
    ed.sel = n.id;
    addMark(ed, n, 'duplicate');
    buildOptions(ed);
  }

  // ---- tools ----
  function setTool(ed, tool) {
    commitText(ed);
    if (ed.tool === 'crop' && tool !== 'crop') ed.crop = null;
    ed.g = null; ed.draft = null; ed.erasing = null;
    if (tool !== 'select') ed.sel = 0;
    ed.tool = tool;
    if (tool === 'crop') ed.crop = M.cropInit(ed.base.width, ed.base.height, ed.aspect);
    for (const b of ed.toolBtns) {
      const on = b.dataset.tool === tool;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
    }
    ed.stage.style.cursor = tool === 'select' ? 'grab' : tool === 'text' ? 'text' : 'crosshair';
    buildOptions(ed);
    redraw(ed);
  }
  function cfgTarget(ed) {
    const sel = ed.tool === 'select' ? selected(ed) : null;
    if (sel) return { group: GROUP[sel.type], mark: sel };
    if (ed.te) return { group: 'text', mark: null };
    return { group: GROUP[ed.tool] || null, mark: null };
  }
  // Sets a group value for new marks and, when a mark is the target, on a copy of it.
  function setValue(ed, key, value, live) {
    const tg = cfgTarget(ed);
    if (!tg.group) return;
    ed.cfg[tg.group][key] = value;
    const markKey = key === 'str' ? 'str' : key;
    const markVal = key === 'size' ? value * ed.u : value;
    if (ed.te) {
      ed.te[markKey] = markVal;
      styleTA(ed);
      redraw(ed);
      ed.ta.focus();
      return;
    }
    const o = tg.mark;
    if (o) {
      if (key === 'size' && o.type === 'blur') return;
      const n = Object.assign({}, o, { [markKey]: markVal });
      replaceMark(ed, o, n);
      if (live) redraw(ed); else commit(ed, 'change');
    }
  }
  function buildOptions(ed) {
    const bar = ed.opts;
    bar.textContent = '';
    bar.append(h('span', 'mk-hint', HINTS[ed.tool]));
    const sel = ed.tool === 'select' ? selected(ed) : null;
    if (sel) {
      if (sel.type === 'text') bar.append(app.btn('Edit text', '', () => openText(ed, sel)));
      bar.append(app.btn('Delete', 'Remove the selected mark (Delete)', () => deleteSel(ed)),
        app.btn('Duplicate', 'Copy the selected mark next to itself (Ctrl+D)', () => duplicateSel(ed)));
    }
    if (ed.tool === 'crop') { buildCropOptions(ed, bar); return; }
    const tg = cfgTarget(ed);
    if (!tg.group) return;
    const g = ed.cfg[tg.group];
    const cur = tg.mark || (tg.group === 'text' && ed.te) || null;
    if (tg.group !== 'blur') {
      const sw = h('span', 'mk-swatches');
      const color = cur ? cur.color : g.color;
      for (const p of PALETTE) {
        const b = h('button', 'mk-sw');
        b.style.background = p;
        b.title = p;
        b.setAttribute('aria-label', 'Colour ' + p);
        b.setAttribute('aria-pressed', String(p === String(color).toLowerCase()));
        b.addEventListener('click', () => { setValue(ed, 'color', p, false); buildOptions(ed); });
        sw.append(b);
      }
      const pick = document.createElement('input');
      pick.type = 'color';
      pick.className = 'mk-pick';
      pick.title = 'Pick any colour';
      pick.value = /^#[0-9a-f]{6}$/i.test(color) ? color : '#000000';
      pick.addEventListener('input', () => setValue(ed, 'color', pick.value, true));
      pick.addEventListener('change', () => { setValue(ed, 'color', pick.value, false); buildOptions(ed); });
      sw.append(pick);
      bar.append(sw);
    }
    if (tg.group === 'blur') {
      const mode = cur ? cur.mode : g.mode;
      for (const [id, label] of BLUR_MODES) {
        const b = app.btn(label, '', () => { setValue(ed, 'mode', id, false); buildOptions(ed); });
        b.setAttribute('aria-pressed', String(mode === id));
        b.classList.toggle('on', mode === id);
        bar.append(b);
      }
      if (mode !== 'black') bar.append(slider(ed, 'Strength', 1, 12, cur ? cur.str : g.str, 'str'));
    } else {
      const [lo, hi] = RANGE[tg.group];
      const val = cur ? Math.round(cur.size / ed.u) : g.size;
      bar.append(slider(ed, tg.group === 'text' || tg.group === 'step' ? 'Size' : 'Thickness', lo, hi, val, 'size'));
    }
    const boxSel = sel && (sel.type === 'rect' || sel.type === 'ellipse');
    if (tg.group === 'shape' && (boxSel || (!sel && (ed.tool === 'rect' || ed.tool === 'ellipse')))) {
      const fill = sel ? sel.fill : g.fill;
      bar.append(app.btn(fill ? 'Filled' : 'Outline', 'Switch between an outline and a solid shape', () => {
        setValue(ed, 'fill', !fill, false);
        buildOptions(ed);
      }));
    }
    if (tg.group === 'text') {
      const bold = cur ? cur.bold : g.bold;
      const b = app.btn('Bold', '', () => { setValue(ed, 'bold', !bold, false); buildOptions(ed); });
      b.setAttribute('aria-pressed', String(!!bold));
      b.classList.toggle('on', !!bold);
      bar.append(b);
    }
  }
  function slider(ed, label, lo, hi, val, key) {
    const wrap = h('label', 'mk-slider');
    const r = document.createElement('input');
    r.type = 'range';
    r.min = String(lo); r.max = String(hi); r.step = '1';
    r.value = String(val);
    const out = h('span', 'mk-val', String(val));
    r.addEventListener('input', () => { out.textContent = r.value; setValue(ed, key, Number(r.value), true); });
    r.addEventListener('change', () => setValue(ed, key, Number(r.value), false));
    wrap.append(document.createTextNode(label + ' '), r, out);
    return wrap;
  }
  function buildCropOptions(ed, bar) {
    for (const [name, r] of M.ASPECTS) {
      const b = app.btn(name, '', () => {
        ed.aspect = r;
        ed.crop = M.cropInit(ed.base.width, ed.base.height, r);
        buildOptions(ed);
        redraw(ed);
      });
      b.classList.toggle('on', ed.aspect === r);
      b.setAttribute('aria-pressed', String(ed.aspect === r));
      bar.append(b);
    }
    ed.cropSize = h('span', 'mk-cropsize');
    bar.append(ed.cropSize,
      app.btn('Apply crop', 'Apply the crop (Enter)', () => applyCrop(ed)),
      app.btn('Cancel', 'Leave the picture as it is (Esc)', () => cancelCrop(ed)));
    refreshCropSize(ed);
  }
  function refreshCropSize(ed) {
    if (ed.cropSize && ed.crop) ed.cropSize.textContent = M.round(ed.crop.w) + ' × ' + M.round(ed.crop.h) + ' px';
  }
  function applyCrop(ed) {
    if (!ed.crop) return;
    const r = M.cropApply(ed.crop, ed.base.width, ed.base.height);
    if (r.whole) { toast('The crop frame covers the whole picture. Drag a handle in first.'); return; }
    const nb = newCanvas(r.w, r.h);
    ctx2d(nb).drawImage(ed.base, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    ed.base = nb;
    ed.objs = ed.objs.map((o) => M.move(o, -r.x, -r.y, measure));
    ed.crop = null;
    ed.sel = 0;
    commit(ed, 'crop');
    fitView(ed);
    setTool(ed, 'select');
  }
  function cancelCrop(ed) {
    ed.crop = null;
    setTool(ed, 'select');
  }
  // Rotate, flip and resize: one history step each.
  function bitmapChange(ed, nb, f, kind, arg, label) {
    ed.base = nb;
    ed.objs = ed.objs.map((o) => M.mapObj(o, f, kind, arg, measure));
    ed.dev.ruler = null; ed.dev.prot = null;
    refreshDevButtons(ed);
    ed.sel = 0;
    ed.crop = ed.tool === 'crop' ? M.cropInit(nb.width, nb.height, ed.aspect) : null;
    commit(ed, label);
    fitView(ed);
    buildOptions(ed);
  }
  function rotate(ed, dir) {
    commitText(ed);
    const b = ed.base;
    const nb = newCanvas(b.height, b.width);
    const c = ctx2d(nb);
    if (dir > 0) { c.translate(b.height, 0); c.rotate(Math.PI / 2); } else { c.translate(0, b.width); c.rotate(-Math.PI / 2); }
    c.drawImage(b, 0, 0);
    bitmapChange(ed, nb, M.rotMap(dir, b.width, b.height), 'rot', dir, dir > 0 ? 'rotate right' : 'rotate left');
  }
  function flip(ed, horizontal) {
    commitText(ed);
    const b = ed.base;
    const nb = newCanvas(b.width, b.height);
    const c = ctx2d(nb);
    if (horizontal) { c.translate(b.width, 0); c.scale(-1, 1); } else { c.translate(0, b.height); c.scale(1, -1); }
    c.drawImage(b, 0, 0);
    bitmapChange(ed, nb, M.flipMap(horizontal, b.width, b.height), 'flip', 0, 'flip');
  }
  function resizeTo(ed, w, hh) {
    const b = ed.base;
    const r = M.resizeCheck(w, hh, b.width, b.height);
    if (r.error) { toast(r.error, true); return false; }
    if (r.same) return true;
    let nb;
    if (r.w < b.width || r.h < b.height) nb = shrink(b, 0, 0, b.width, b.height, r.w, r.h);
    else {
      nb = newCanvas(r.w, r.h);
      const c = ctx2d(nb);
      c.imageSmoothingEnabled = true;
      c.imageSmoothingQuality = 'high';
      c.drawImage(b, 0, 0, r.w, r.h);
    }
    bitmapChange(ed, nb, (x, y) => [x * r.fx, y * r.fy], 'scale', r.fs, 'resize');
    return true;
  }

  // ---- text editing in place ----
  function openText(ed, o) {
    commitText(ed);
    if (o) {
      ed.te = Object.assign({}, o);
      ed.sel = o.id;
    } else {
      const [x, y] = ed.pendingText;
      const g = ed.cfg.text;
      ed.te = { id: 0, type: 'text', x, y, text: '', size: g.size * ed.u, color: g.color, bold: g.bold, rot: 0 };
    }
    const ta = document.createElement('textarea');
    ta.className = 'mk-ta';
    ta.spellcheck = false;
    ta.setAttribute('aria-label', 'Text to place on the picture');
    ta.value = ed.te.text;
    ta.addEventListener('input', () => { ed.te.text = ta.value; styleTA(ed); });
    ta.addEventListener('blur', (e) => {
      if (e.relatedTarget && ed.opts.contains(e.relatedTarget)) return;
      if (ed.te && ed.ta === ta) commitText(ed);
    });
    ed.ta = ta;
    ed.stage.append(ta);
    styleTA(ed);
    buildOptions(ed);
    redraw(ed);
    requestAnimationFrame(() => ta.focus());
    setTimeout(() => { if (ed.ta === ta && document.activeElement !== ta) ta.focus(); }, 0);
  }
  function styleTA(ed) {
    const te = ed.te, ta = ed.ta;
    if (!te || !ta) return;
    const m = measure(Object.assign({}, te, { text: te.text || 'M' }));
    const z = ed.zoom;
    Object.assign(ta.style, {
      left: sx(ed, te.x) + 'px', top: sy(ed, te.y) + 'px',
      font: fontOf(te.size * z, te.bold), lineHeight: (m.lh * z) + 'px', color: te.color,
      width: Math.max(40, (m.w + te.size) * z) + 'px', height: (m.h * z + 4) + 'px',
      transform: 'rotate(' + (te.rot || 0) + 'rad)', transformOrigin: '0 0',
    });
  }
  function commitText(ed) {
    const te = ed.te;
    if (!te) return;
    const ta = ed.ta;
    ed.te = null;
    ed.ta = null;
    const text = String(ta ? ta.value : te.text).replace(/\s+$/, '');
    if (ta) ta.remove();
    const old = te.id ? ed.objs.find((o) => o.id === te.id) : null;
    if (!text) {
      if (old) {
        ed.objs = ed.objs.filter((o) => o !== old);
        ed.sel = 0;
        commit(ed, 'delete text');
      }
    } else {
      const n = { id: old ? old.id : newId(), type: 'text', x: te.x, y: te.y, text, size: te.size, color: te.color, bold: !!te.bold, rot: te.rot || 0 };
      if (old) replaceMark(ed, old, n); else ed.objs = ed.objs.concat([n]);
      commit(ed, 'text');
    }
    buildOptions(ed);
    redraw(ed);
    ed.stage.focus({ preventScroll: true });
  }

  // ---- pointer gestures ----
  function topMarkAt(ed, x, y, tol, types) {
    let area = null;
    for (let i = ed.objs.length - 1; i >= 0; i--) {
      const o = ed.objs[i];
      if (types && !types.includes(o.type)) continue;
      if (!M.hit(o, x, y, tol, measure)) continue;
      if (o.type === 'blur') { if (!area) area = o; continue; }
      return o;
    }
    return area;
  }
  function handleAt(ed, o, spx, spy) {
    for (const [name, x, y] of handlesOf(o)) if (Math.hypot(sx(ed, x) - spx, sy(ed, y) - spy) <= 8) return name;
    return null;
  }
  function cropHandleAt(ed, spx, spy) {
    for (const hd of M.HANDLES) {
      const [x, y] = M.handlePoint(ed.crop, hd);
      if (Math.hypot(sx(ed, x) - spx, sy(ed, y) - spy) <= 11) return hd;
    }
    return null;
  }
  function eraseAt(ed, x, y) {
    const tol = ERASER_R / ed.zoom;
    for (const o of ed.objs) if (M.hit(o, x, y, tol, measure)) ed.erasing.add(o.id);
  }
  function startPan(ed, sp) { ed.g = { kind: 'pan', sx: sp[0], sy: sp[1], ox: ed.ox, oy: ed.oy }; }
  function onDown(ed, e) {
    if (ed.te) commitText(ed);
    if (e.button === 2) return;
    ed.stage.focus({ preventScroll: true });
    try { ed.stage.setPointerCapture(e.pointerId); } catch (x) { /* a synthetic pointer */ }
    const sp = evPoint(ed, e);
    ed.pointers.set(e.pointerId, sp);
    if (ed.pointers.size === 2) { cancelGesture(ed); startPinch(ed); return; }
    if (ed.pointers.size > 2) return;
    e.preventDefault();
    if (e.button === 1 || (e.button === 0 && ed.space)) { startPan(ed, sp); return; }
    const [x, y] = toPic(ed, sp[0], sp[1]);
    const tool = (e.buttons & 32) ? 'eraser' : ed.tool;
    const dh = devHit(ed, sp[0], sp[1]);
    let snap = null;
    if (dh) {
      if (DRAW_TOOLS.includes(tool) && dh.snap) snap = dh;
      else { const d = ed.dev[dh.dev]; ed.g = { kind: 'dev', d, dx: x - d.x, dy: y - d.y }; return; }
    }
    if (tool === 'crop') {
      const hd = cropHandleAt(ed, sp[0], sp[1]);
      const f = ed.crop;
      if (hd) ed.g = { kind: 'crop', hd, f0: Object.assign({}, f) };
      else if (x >= f.x && x <= f.x + f.w && y >= f.y && y <= f.y + f.h) ed.g = { kind: 'cropmove', f0: Object.assign({}, f), x, y };
      else startPan(ed, sp);
      return;
    }
    if (tool === 'select') {
      const cur = selected(ed);
      const hd = cur ? handleAt(ed, cur, sp[0], sp[1]) : null;
      if (hd) {
        let o = cur;
        if (M.isBox(o)) {
          o = Object.assign({}, o, { x1: Math.min(o.x1, o.x2), y1: Math.min(o.y1, o.y2), x2: Math.max(o.x1, o.x2), y2: Math.max(o.y1, o.y2) });
          replaceMark(ed, cur, o);
        }
        ed.g = { kind: 'handle', hd, orig: o, cur: o };
        return;
      }
      const o = topMarkAt(ed, x, y, 6 / ed.zoom);
      if (o) {
        ed.sel = o.id;
        ed.g = { kind: 'move', orig: o, cur: o, sx: sp[0], sy: sp[1], x, y, moved: false };
        buildOptions(ed);
        redraw(ed);
      } else {
        if (ed.sel) { ed.sel = 0; buildOptions(ed); }
        startPan(ed, sp);
        redraw(ed);
      }
      return;
    }
    if (tool === 'pen' || tool === 'pencil' || tool === 'hl') {
      const g = ed.cfg[GROUP[tool]];
      const size = g.size * ed.u;
      let p = [x, y];
      if (snap) p = snapPoint(ed, snap, x, y, size);
      ed.draft = { id: newId(), type: tool, color: g.color, size, pts: [[p[0], p[1], M.pressure(e.pointerType, e.pressure)]] };
      ed.g = { kind: 'stroke', snap };
      redraw(ed);
      return;
    }
    if (['line', 'arrow', 'rect', 'ellipse', 'blur'].includes(tool)) {
      let p = [x, y];
      const o = { id: newId(), type: tool };
      if (tool === 'blur') Object.assign(o, { mode: ed.cfg.blur.mode, str: ed.cfg.blur.str });
      else {
        const g = ed.cfg.shape;
        Object.assign(o, { color: g.color, size: g.size * ed.u, fill: (tool === 'rect' || tool === 'ellipse') ? g.fill : false });
      }
      if (snap && M.isSeg(o)) p = snapPoint(ed, snap, x, y, o.size);
      else snap = null;
      Object.assign(o, { x1: p[0], y1: p[1], x2: p[0], y2: p[1] });
      ed.draft = o;
      ed.g = { kind: 'shape', snap };
      redraw(ed);
      return;
    }
    if (tool === 'eraser') {
      ed.erasing = new Set();
      eraseAt(ed, x, y);
      ed.g = { kind: 'erase' };
      redraw(ed);
      return;
    }
    if (tool === 'step') { addStep(ed, x, y); endPointer(ed, e); return; }
    if (tool === 'text') {
      const o = topMarkAt(ed, x, y, 6 / ed.zoom, ['text']);
      ed.pendingText = [x, y];
      endPointer(ed, e);
      openText(ed, o);
    }
  }
  function addStep(ed, x, y) {
    const g = ed.cfg.step;
    addMark(ed, { id: newId(), type: 'step', x, y, n: M.nextStep(ed.objs), color: g.color, size: g.size * ed.u }, 'step number');
  }
  function endPointer(ed, e) {
    ed.pointers.delete(e.pointerId);
    try { ed.stage.releasePointerCapture(e.pointerId); } catch (x) { /* not captured */ }
  }
  function startPinch(ed) {
    const [a, b] = [...ed.pointers.values()];
    const mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
    ed.g = { kind: 'pinch', dist: Math.hypot(a[0] - b[0], a[1] - b[1]) || 1, zoom: ed.zoom, p: toPic(ed, mx, my) };
  }
  function onMove(ed, e) {
    const sp = evPoint(ed, e);
    ed.pointer = sp;
    if (ed.pointers.has(e.pointerId)) ed.pointers.set(e.pointerId, sp);
    const [x, y] = toPic(ed, sp[0], sp[1]);
    ed.posEl.textContent = M.round(x) + ', ' + M.round(y);
    const g = ed.g;
    if (!g) { setCursor(ed, sp, x, y); if (['pen', 'pencil', 'hl', 'eraser', 'step'].includes(ed.tool)) redraw(ed); return; }
    if (g.kind === 'pinch') {
      if (ed.pointers.size < 2) return;
      const [a, b] = [...ed.pointers.values()];
      const mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
      ed.zoom = M.clampZoom(g.zoom * Math.hypot(a[0] - b[0], a[1] - b[1]) / g.dist);
      ed.ox = mx - g.p[0] * ed.zoom;
      ed.oy = my - g.p[1] * ed.zoom;
      ed.fit = false;
      keepOnScreen(ed);
      refreshZoom(ed);
    } else if (g.kind === 'pan') {
      ed.ox = g.ox + sp[0] - g.sx;
      ed.oy = g.oy + sp[1] - g.sy;
      ed.fit = false;
      keepOnScreen(ed);
    } else if (g.kind === 'dev') {
      g.d.x = x - g.dx;
      g.d.y = y - g.dy;
    } else if (g.kind === 'stroke') {
      const evs = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
      for (const ce of (evs.length ? evs : [e])) {
        const cp = evPoint(ed, ce);
        let p = toPic(ed, cp[0], cp[1]);
        if (g.snap) p = snapPoint(ed, g.snap, p[0], p[1], ed.draft.size);
        const last = ed.draft.pts[ed.draft.pts.length - 1];
        if (Math.hypot(p[0] - last[0], p[1] - last[1]) < 0.8 / ed.zoom) continue;
        ed.draft = Object.assign({}, ed.draft, { pts: ed.draft.pts.concat([[p[0], p[1], M.pressure(ce.pointerType, ce.pressure)]]) });
      }
      labelAngle(ed, g, sp, x, y);
    } else if (g.kind === 'shape') {
      const d = ed.draft;
      let p = [x, y];
      if (g.snap) p = snapPoint(ed, g.snap, x, y, d.size);
      else if (e.shiftKey) p = M.isSeg(d) ? M.snap45(d.x1, d.y1, x, y) : M.square(d.x1, d.y1, x, y);
      ed.draft = Object.assign({}, d, { x2: p[0], y2: p[1] });
      labelAngle(ed, g, sp, x, y);
    } else if (g.kind === 'erase') {
      eraseAt(ed, x, y);
    } else if (g.kind === 'move') {
      if (!g.moved && Math.hypot(sp[0] - g.sx, sp[1] - g.sy) < 3) return;
      g.moved = true;
      const n = M.move(g.orig, x - g.x, y - g.y, measure);
      replaceMark(ed, g.cur, n);
      g.cur = n;
    } else if (g.kind === 'handle') {
      const n = Object.assign({}, g.cur);
      if (g.hd === 'p1') { n.x1 = x; n.y1 = y; } else if (g.hd === 'p2') { n.x2 = x; n.y2 = y; } else {
        if (g.hd.includes('n')) n.y1 = y;
        if (g.hd.includes('s')) n.y2 = y;
        if (g.hd.includes('w')) n.x1 = x;
        if (g.hd.includes('e')) n.x2 = x;
      }
      replaceMark(ed, g.cur, n);
      g.cur = n;
    } else if (g.kind === 'crop') {
      ed.crop = M.cropDrag(g.f0, g.hd, x, y, ed.base.width, ed.base.height, ed.aspect);
      refreshCropSize(ed);
    } else if (g.kind === 'cropmove') {
      ed.crop = M.cropMove(g.f0, x - g.x, y - g.y, ed.base.width, ed.base.height);
    }
    redraw(ed);
  }
  function labelAngle(ed, g, sp, x, y) {
    ed.angleLabel = g.snap && g.snap.dev === 'prot' ? { x: sp[0], y: sp[1], text: Math.round(protAngle(ed, x, y) * 10) / 10 + '°' } : null;
  }
  function setCursor(ed, sp, x, y) {
    let c = 'crosshair';
    const dh = devHit(ed, sp[0], sp[1]);
    if (ed.space) c = 'grab';
    else if (dh) c = DRAW_TOOLS.includes(ed.tool) && dh.snap ? 'crosshair' : 'move';
    else if (ed.tool === 'select') {
      const cur = selected(ed);
      if (cur && handleAt(ed, cur, sp[0], sp[1])) c = 'pointer';
      else c = topMarkAt(ed, x, y, 6 / ed.zoom) ? 'move' : 'grab';
    } else if (ed.tool === 'crop' && ed.crop) {
      const hd = cropHandleAt(ed, sp[0], sp[1]);
      const f = ed.crop;
      if (hd) c = hd.length === 2 ? hd + '-resize' : hd + '-resize';
      else c = x >= f.x && x <= f.x + f.w && y >= f.y && y <= f.y + f.h ? 'move' : 'crosshair';
    } else if (ed.tool === 'text') c = 'text';
    else if (['pen', 'pencil', 'hl', 'eraser', 'step'].includes(ed.tool)) c = 'none';
    ed.stage.style.cursor = c;
  }
  function onUp(ed, e) {
    const had = ed.pointers.has(e.pointerId);
    endPointer(ed, e);
    const g = ed.g;
    if (!g || !had) return;
    if (g.kind === 'pinch') { if (ed.pointers.size < 2) ed.g = null; return; }
    ed.g = null;
    ed.angleLabel = null;
    if (g.kind === 'stroke') {
      const d = ed.draft;
      ed.draft = null;
      addMark(ed, d, d.type === 'hl' ? 'highlight' : 'pen stroke');
    } else if (g.kind === 'shape') {
      const d = ed.draft;
      ed.draft = null;
      const small = M.isSeg(d) ? Math.hypot(d.x2 - d.x1, d.y2 - d.y1) * ed.zoom < 4
        : Math.min(Math.abs(d.x2 - d.x1), Math.abs(d.y2 - d.y1)) * ed.zoom < 4;
      if (!small) addMark(ed, d, d.type === 'blur' ? 'hidden area' : d.type);
    } else if (g.kind === 'erase') {
      const gone = ed.erasing;
      ed.erasing = null;
      if (gone && gone.size) {
        ed.objs = ed.objs.filter((o) => !gone.has(o.id));
        if (gone.has(ed.sel)) { ed.sel = 0; buildOptions(ed); }
        commit(ed, 'erase');
      }
    } else if (g.kind === 'move') {
      if (g.moved) commit(ed, 'move');
    } else if (g.kind === 'handle') {
      commit(ed, 'resize');
    } else if (g.kind === 'crop' || g.kind === 'cropmove') {
      refreshCropSize(ed);
    }
    redraw(ed);
  }
  // The marks go back to the current history entry; panning and the like simply stop.
  function cancelGesture(ed) {
    const g = ed.g;
    if (!g) return false;
    ed.g = null;
    ed.angleLabel = null;
    if (['stroke', 'shape', 'erase', 'move', 'handle'].includes(g.kind)) {
      ed.draft = null;
      ed.erasing = null;
      ed.objs = ed.h.hist[ed.h.hi].objs.slice();
    }
    redraw(ed);
    return true;
  }
  function onWheel(ed, e) {
    e.preventDefault();
    const sp = evPoint(ed, e);
    const dh = devHit(ed, sp[0], sp[1]);
    if (dh) {
      const d = ed.dev[dh.dev];
      d.ang += Math.sign(e.deltaY) * (e.shiftKey ? 1 : 5) * Math.PI / 180;
      redraw(ed);
      return;
    }
    if (e.ctrlKey) { zoomTo(ed, ed.zoom * Math.exp(-e.deltaY * 0.0022), sp[0], sp[1]); return; }
    if (e.shiftKey) ed.ox -= e.deltaY || e.deltaX;
    else { ed.ox -= e.deltaX; ed.oy -= e.deltaY; }
    ed.fit = false;
    keepOnScreen(ed);
    redraw(ed);
  }

  // ---- pop-ups ----
  function closePop(ed) {
    if (!ed.pop) return false;
    ed.pop.remove();
    ed.pop = null;
    ed.stage.focus({ preventScroll: true });
    return true;
  }
  function openResize(ed) {
    commitText(ed);
    closePop(ed);
    const pop = h('div', 'mk-pop');
    pop.setAttribute('role', 'dialog');
    pop.setAttribute('aria-label', 'Resize picture');
    const bw = ed.base.width, bh = ed.base.height;
    let pct = true;
    const byPct = document.createElement('input'); byPct.type = 'radio'; byPct.name = 'mk-by-' + ed.t.id; byPct.checked = true;
    const byPx = document.createElement('input'); byPx.type = 'radio'; byPx.name = byPct.name;
    const wIn = document.createElement('input'); wIn.type = 'number'; wIn.min = '1';
    const hIn = document.createElement('input'); hIn.type = 'number'; hIn.min = '1';
    const wLab = h('span', '', ''), hLab = h('span', '', '');
    const keep = document.createElement('input'); keep.type = 'checkbox'; keep.checked = true;
    const line = h('div', 'mk-newsize');
    const target = () => {
      const a = Number(wIn.value) || 0, b = Number(hIn.value) || 0;
      return pct ? [bw * a / 100, bh * b / 100] : [a, b];
    };
    const showLine = () => { const [w, hh] = target(); line.textContent = 'New size: ' + M.round(w) + ' × ' + M.round(hh) + ' px'; };
    const fill = () => {
      wLab.textContent = pct ? 'Width %' : 'Width px';
      hLab.textContent = pct ? 'Height %' : 'Height px';
      wIn.value = String(pct ? 100 : bw);
      hIn.value = String(pct ? 100 : bh);
      showLine();
    };
    byPct.addEventListener('change', () => { pct = true; fill(); });
    byPx.addEventListener('change', () => { pct = false; fill(); });
    wIn.addEventListener('input', () => {
      if (keep.checked) hIn.value = String(pct ? wIn.value : M.round((Number(wIn.value) || 0) * bh / bw));
      showLine();
    });
    hIn.addEventListener('input', () => {
      if (keep.checked) wIn.value = String(pct ? hIn.value : M.round((Number(hIn.value) || 0) * bw / bh));
      showLine();
    });
    const doIt = () => { const [w, hh] = target(); if (resizeTo(ed, w, hh)) closePop(ed); };
    pop.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target.tagName === 'INPUT') { e.preventDefault(); doIt(); }
    });
    const lab = (el, text) => { const l = h('label'); l.append(el, document.createTextNode(' ' + text)); return l; };
    const fld = (lb, el) => { const l = h('label', 'mk-fld'); l.append(lb, el); return l; };
    pop.append(h('h3', '', 'Resize picture'),
      (() => { const d = h('div', 'mk-by'); d.append(document.createTextNode('Resize by '), lab(byPct, 'Percent'), lab(byPx, 'Pixels')); return d; })(),
      fld(wLab, wIn), fld(hLab, hIn), lab(keep, 'Keep the proportions'), line,
      (() => { const d = h('div', 'mk-popbtns'); d.append(app.btn('Resize', '', doIt, 'primary'), app.btn('Cancel', '', () => closePop(ed))); return d; })());
    fill();
    ed.pop = pop;
    ed.root.append(pop);
    wIn.focus();
    wIn.select();
  }

  // ---- text recognition ----
  function lineBox(ln) {
    if (!ln) return null;
    const b = ln.box || ln.bbox || ln;
    const x = Number(b.x ?? b.left), y = Number(b.y ?? b.top), w = Number(b.w ?? b.width), hh = Number(b.h ?? b.height);
    if (![x, y, w, hh].every(Number.isFinite)) return null;
    return { x, y, w, h: hh };
  }
  function readText(ed) {
    commitText(ed);
    ed.side.hidden = false;
    ed.side.textContent = '';
    ed.side.append(sideHead(ed), h('p', '', 'Reading the text…'));
    let url;
    try { url = pngURL(ed); } catch (e) { ed.side.append(h('p', 'mk-err', errText(e))); return; }
    const id = nextOcrId++;
    ocrWaiting.set(id, ed);
    go('kxOcrImage', url, id).catch((e) => {
      ocrWaiting.delete(id);
      takeOcr(ed, { error: errText(e), lines: [] });
    });
  }
  function takeOcr(ed, r) {
    ed.ocr = r || { lines: [] };
    ed.ocrTicks = new Set();
    ed.ocrStale = false;
    drawSide(ed);
    redraw(ed);
  }
  function sideHead(ed) {
    const hd = h('div', 'mk-sidehead');
    hd.append(h('h3', '', 'Text in the picture'), app.btn('×', 'Close this panel', () => {
      ed.side.hidden = true; ed.ocr = null; redraw(ed);
    }));
    return hd;
  }
  function drawSide(ed) {
    const p = ed.side;
    const r = ed.ocr;
    ed.sideStale = ed.ocrStale;
    p.textContent = '';
    p.append(sideHead(ed));
    if (!r) return;
    if (r.error) { p.append(h('p', 'mk-err', String(r.error))); return; }
    const lines = Array.isArray(r.lines) ? r.lines : [];
    if (!lines.length) { p.append(h('p', '', 'No text was found in this picture.')); return; }
    if (ed.ocrStale) p.append(h('p', 'mk-stale', 'The picture changed after reading. Read the text again to see boxes on it.'));
    const lineText = (ln) => String(ln.text != null ? ln.text : '');
    const btns = h('div', 'mk-ocrbtns');
    btns.append(
      app.btn('Copy all text', '', () => app.copyText(r.text != null ? r.text : lines.map(lineText).join('\n'), 'Text copied')),
      app.btn('Copy selected', '', () => {
        if (!ed.ocrTicks.size) { toast('Tick some lines first'); return; }
        app.copyText(lines.filter((l, i) => ed.ocrTicks.has(i)).map(lineText).join('\n'), 'Selected text copied');
      }),
      app.btn('Select all', '', () => { lines.forEach((l, i) => ed.ocrTicks.add(i)); drawSide(ed); redraw(ed); }),
      app.btn('Select none', '', () => { ed.ocrTicks.clear(); drawSide(ed); redraw(ed); }),
      app.btn('Hide selected text', 'Cover the ticked lines with pixelation', () => hideText(ed)));
    p.append(btns, h('p', 'mk-count', lines.length + ' lines' + (r.lang || r.language ? ' · ' + (r.lang || r.language) : '')));
    const list = h('div', 'mk-lines');
    lines.forEach((ln, i) => {
      const row = h('label', 'mk-line');
      const cb = document.createElement('input');
      cb.type = 'checkbox';
      cb.checked = ed.ocrTicks.has(i);
      cb.addEventListener('change', () => { if (cb.checked) ed.ocrTicks.add(i); else ed.ocrTicks.delete(i); redraw(ed); });
      const copy = app.btn('', 'Copy this line', (e) => { e.preventDefault(); app.copyText(lineText(ln), 'Line copied'); });
      copy.append(app.copyIcon());
      copy.setAttribute('aria-label', 'Copy this line');
      row.append(cb, h('span', '', lineText(ln)), copy);
      list.append(row);
    });
    p.append(list);
  }
  function hideText(ed) {
    if (!ed.ocr || !ed.ocrTicks || !ed.ocrTicks.size) { toast('Tick some lines first'); return; }
    if (ed.ocrStale) { toast('Read the text again first'); return; }
    const pad = 2 * ed.u;
    const add = [];
    ed.ocr.lines.forEach((ln, i) => {
      if (!ed.ocrTicks.has(i)) return;
      const b = lineBox(ln);
      if (!b) return;
      add.push({ id: newId(), type: 'blur', mode: 'pixelate', str: 4, x1: b.x - pad, y1: b.y - pad, x2: b.x + b.w + pad, y2: b.y + b.h + pad });
    });
    ed.ocrTicks.clear();
    ed.objs = ed.objs.concat(add);
    commit(ed, 'hide text');
    drawSide(ed);
  }
  window.kx = window.kx || {};
  window.kx.annotateOcrDone = function (id, result) {
    const ed = ocrWaiting.get(id);
    if (!ed) return;
    ocrWaiting.delete(id);
    if (ed.root.isConnected) takeOcr(ed, result);
  };

  // ---- copy, save, print ----
  async function copyPicture(ed) {
    commitText(ed);
    let url;
    try { url = pngURL(ed); } catch (e) { toast('Could not copy the picture: ' + errText(e), true); return; }
    try {
      await go('kxClipboardImage', url);
      toast('Picture copied. Paste it into another app with Ctrl+V.');
    } catch (first) {
      try {
        const blob = blobOf(url);
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
        toast('Picture copied.');
      } catch (e) {
        toast('Could not copy the picture: ' + errText(first), true);
      }
    }
  }
  function savedNow(ed, fi) {
    const t = ed.t;
    if (fi) { t.mod = fi.mod || t.mod; t.size = fi.size || t.size; }
    ed.h.savedIdx = ed.h.hi;
    ed.savedOnce = true;
    ed.frames = 1;
    setDirty(t, false);
    afterChange(ed);
  }
  async function save(ed, force) {
    commitText(ed);
    if (ed.busy) return;
    const t = ed.t;
    if (!M.isPicturePath(t.path)) { saveAs(ed); return; }
    ed.busy = true;
    try {
      if (ed.frames > 1 && !force) {
        const ok = await go('kxConfirm', '"' + t.name + '" is an animated GIF.\n\nSaving keeps only its first picture, with your marks on it. Save it like that?', 'Save a still picture', 'Cancel');
        if (ok !== true) return;
      }
      let r = await go('kxImageSave', t.path, encodeFor(ed, t.path), t.mod || '', !!force);
      if (r && r.conflict) {
        const ok = await go('kxConfirm', '"' + t.name + '" changed on disk since you opened it.\n\nOverwrite it with your version? The disk version is copied to the backup folder first.', 'Overwrite', 'Cancel');
        if (ok !== true) return;
        r = await go('kxImageSave', t.path, encodeFor(ed, t.path), t.mod || '', true);
      }
      savedNow(ed, r && r.file);
      toast('Saved ' + t.name);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
    } finally {
      ed.busy = false;
    }
  }
  async function saveAs(ed) {
    commitText(ed);
    if (ed.busy) return;
    const t = ed.t;
    let p;
    try { p = await go('kxImageSaveAsDialog', t.path); } catch (e) { toast(errText(e), true); return; }
    if (!p) return;
    if (!M.isPicturePath(p)) p += '.png';
    ed.busy = true;
    try {
      const r = await go('kxImageSave', p, encodeFor(ed, p), '', true);
      for (const o of app.tabs()) if (o !== t && app.same(o.path, p)) app.reloadTab(o);
      const fi = (r && r.file) || {};
      t.path = fi.path || p;
      t.name = fi.name || app.base(t.path);
      t.dir = fi.dir || app.dirOf(t.path);
      t.kind = fi.kind || 'image';
      t.url = fi.url || t.url;
      t.size = fi.size || 0;
      t.mod = fi.mod || '';
      t.siblings = null;
      t.sibDir = null;
      ed.root.setAttribute('aria-label', 'Picture markup editor for ' + t.name);
      savedNow(ed, fi);
      app.updateTab(t);
      toast('Saved as ' + t.name);
      app.pushRecent(t.path);
      app.refreshDir(t.dir);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
    } finally {
      ed.busy = false;
    }
  }
  let printImg = null;
  async function print(ed) {
    commitText(ed);
    const body = document.body;
    try {
      const url = pngURL(ed);
      if (!printImg) {
        printImg = document.createElement('img');
        printImg.id = 'mk-print';
        printImg.className = 'mk-print';
        printImg.alt = '';
        body.append(printImg);
      }
      printImg.src = url;
      await printImg.decode();
      body.classList.add('mk-printing');
      let done = false;
      const end = () => {
        if (done) return;
        done = true;
        body.classList.remove('mk-printing');
        printImg.removeAttribute('src');
        window.removeEventListener('afterprint', end);
      };
      window.addEventListener('afterprint', end);
      setTimeout(end, 120000);
      window.print();
    } catch (e) {
      body.classList.remove('mk-printing');
      toast('Could not print: ' + errText(e), true);
    }
  }
  // The shell's own "Print / PDF" prints the marked-up picture while an editor is active.
  document.addEventListener('click', (e) => {
    const ed = activeEditor();
    if (!ed || !e.target.closest || !e.target.closest('#btn-print')) return;
    e.stopPropagation();
    e.preventDefault();
    print(ed);
  }, true);

  // ---- building, entering, leaving ----
  function build(t, bmp, frames) {
    const ed = {
      t, base: bmp, objs: [], sel: 0, tool: 'pen', cfg: newCfg(), u: M.unit(bmp.width, bmp.height),
      zoom: 1, ox: 0, oy: 0, fit: true, pointers: new Map(), dev: { ruler: null, prot: null },
      g: null, draft: null, crop: null, aspect: 0, frames: frames || 1, te: null, ta: null, clip: null,
      erasing: null, ocr: null, ocrStale: false, ocrTicks: new Set(), space: false, pop: null, busy: false,
      savedOnce: false, pointer: null, raf: 0,
    };
    ed.h = M.histNew(bmp);
    const root = h('div', 'mk');
    root.setAttribute('role', 'region');
    root.setAttribute('aria-label', 'Picture markup editor for ' + t.name);
    const top = h('div', 'mk-top');
    ed.toolBtns = [];
    for (const [id, label, key, tip, icon] of TOOLS) {
      const b = h('button', 'mk-tool');
      b.dataset.tool = id;
      b.title = tip + ' (' + key + ')';
      b.append(h('span', 'mk-ico', icon), h('span', 'mk-lab', label));
      b.addEventListener('click', () => setTool(ed, id));
      ed.toolBtns.push(b);
      top.append(b);
    }
    top.append(h('span', 'mk-sep'));
    ed.rulerBtn = app.btn('Ruler', 'Ruler: drag it, turn it with the mouse wheel, draw along its edge to get a straight line (U)', () => toggleDev(ed, 'ruler'));
    ed.protBtn = app.btn('Protractor', 'Protractor: drag it, turn it with the mouse wheel, draw along its arc to get a perfect curve (G)', () => toggleDev(ed, 'prot'));
    ed.undoBtn = app.btn('Undo', '', () => undo(ed));
    ed.redoBtn = app.btn('Redo', '', () => redo(ed));
    const right = h('span', 'mk-right');
    right.append(
      app.btn('Copy picture', 'Copy the marked-up picture to the clipboard (Ctrl+C with nothing selected)', () => copyPicture(ed)),
      app.btn('Save', 'Save over the original (the old file is backed up first) (Ctrl+S)', () => save(ed, false), 'primary'),
      app.btn('Save as…', 'Save as a new file: PNG, JPEG, GIF, BMP or WebP (Ctrl+Shift+S)', () => saveAs(ed)),
      app.btn('Print', 'Print the marked-up picture (Ctrl+P)', () => print(ed)),
      app.btn('Text from picture', 'Read the text in the picture, copy it, or hide it', () => readText(ed)),
      app.btn('Show in folder', 'Show the file in the file manager', () => app.reveal(ed.t.path)),
      app.btn('Done', 'Leave markup (Esc)', () => leave(t, false)));
    top.append(ed.rulerBtn, ed.protBtn, h('span', 'mk-sep'),
      app.btn('Left', 'Rotate a quarter turn to the left', () => rotate(ed, -1)),
      app.btn('Right', 'Rotate a quarter turn to the right', () => rotate(ed, 1)),
      app.btn('Flip ↔', 'Flip left to right', () => { commitText(ed); flip(ed, true); }),
      app.btn('Flip ↕', 'Flip top to bottom', () => { commitText(ed); flip(ed, false); }),
      app.btn('Resize', 'Change the size of the picture', () => openResize(ed)),
      h('span', 'mk-sep'), ed.undoBtn, ed.redoBtn, right);
    const opts = h('div', 'mk-opts');
    const mid = h('div', 'mk-mid');
    const stage = h('div', 'mk-stage');
    stage.tabIndex = 0;
    stage.setAttribute('aria-label', 'Picture. Pick a tool, then draw with the mouse, pen or finger. Arrow keys move the selected mark; Enter adds a mark in the middle.');
    const canvas = document.createElement('canvas');
    stage.append(canvas);
    const side = h('div', 'mk-side');
    side.hidden = true;
    mid.append(stage, side);
    const foot = h('div', 'mk-foot');
    ed.zoomBtn = app.btn('100%', 'Fit the window (0)', () => fitView(ed));
    ed.sizeEl = h('span', 'mk-size');
    ed.posEl = h('span', 'mk-pos');
    ed.stateEl = h('span', 'mk-state');
    foot.append(app.btn('−', 'Zoom out (-)', () => zoomTo(ed, ed.zoom / 1.25)), ed.zoomBtn,
      app.btn('+', 'Zoom in (+)', () => zoomTo(ed, ed.zoom * 1.25)), app.btn('1:1', 'Actual pixels (1)', () => zoomTo(ed, 1)),
      ed.sizeEl, ed.posEl, ed.stateEl, h('span', 'mk-tip', 'Ctrl+wheel zooms, Space+drag or middle button pans'));
    root.append(top, opts, mid, foot);
    Object.assign(ed, { root, opts, stage, canvas, side });
    stage.addEventListener('pointerdown', (e) => onDown(ed, e));
    stage.addEventListener('pointermove', (e) => onMove(ed, e));
    stage.addEventListener('pointerup', (e) => onUp(ed, e));
    stage.addEventListener('pointercancel', (e) => { endPointer(ed, e); if (ed.g && ed.g.kind !== 'pinch') cancelGesture(ed); else if (ed.pointers.size < 2) ed.g = null; });
    stage.addEventListener('pointerleave', () => { ed.pointer = null; redraw(ed); });
    stage.addEventListener('wheel', (e) => onWheel(ed, e), { passive: false });
    stage.addEventListener('contextmenu', (e) => e.preventDefault());
    stage.addEventListener('dblclick', (e) => {
      if (ed.tool !== 'select' && ed.tool !== 'text') return;
      const sp = evPoint(ed, e);
      const [x, y] = toPic(ed, sp[0], sp[1]);
      const o = topMarkAt(ed, x, y, 6 / ed.zoom, ['text']);
      if (o) openText(ed, o);
    });
    ed.ro = new ResizeObserver(() => { if (ed.fit) fitView(ed); else redraw(ed); });
    ed.ro.observe(stage);
    return ed;
  }

  function bytesOf(b64) {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }
  // A data URL's bytes as a Blob (the page may not fetch data URLs).
  function blobOf(url) {
    const i = url.indexOf(',');
    const mime = (/^data:([^;,]+)/.exec(url) || [0, 'application/octet-stream'])[1];
    return new Blob([bytesOf(url.slice(i + 1))], { type: mime });
  }
  // Decodes the file's bytes into a canvas, the picture's own orientation applied.
  async function decode(data, mime) {
    return createImageBitmap(new Blob([bytesOf(data)], { type: mime }), { imageOrientation: 'from-image' });
  }
  async function open(t) {
    if (!t) return null;
    if (t.mk && t.mk.root.isConnected) { app.activate(t.id); t.mk.stage.focus({ preventScroll: true }); return t.mk; }
    if (!M.isPicturePath(t.path)) { toast('Markup works on PNG, JPEG, GIF, BMP and WebP pictures.', true); return null; }
    if (t.dirty) { toast('Save or close the changes in this tab first.', true); return null; }
    if (t.mkOpening) return null;
    t.mkOpening = true;
    try {
      let d;
      try { d = await go('kxImageRead', t.path); } catch (e) { toast('Cannot open the picture for markup: ' + errText(e), true); return null; }
      let img;
      try { img = await decode(d.data, d.mime); } catch (e) { toast('This picture could not be decoded: ' + errText(e), true); return null; }
      if (img.width * img.height > M.MAX_PIXELS) {
        toast('This picture is too large to mark up (over ' + Math.round(M.MAX_PIXELS / 1e6) + ' megapixels).', true);
        return null;
      }
      if (!app.tabs().includes(t) || (t.mk && t.mk.root.isConnected)) return t.mk || null;
      const bmp = newCanvas(img.width, img.height);
      ctx2d(bmp).drawImage(img, 0, 0);
      if (img.close) img.close();
      const ed = build(t, bmp, d.frames);
      t.mk = ed;
      t.pane.classList.add('mk-on');
      t.pane.append(ed.root);
      app.activate(t.id);
      setTool(ed, 'pen');
      afterChange(ed);
      syncBody();
      requestAnimationFrame(() => { fitView(ed); render(ed); ed.stage.focus({ preventScroll: true }); });
      if (d.frames > 1) toast('This is an animated GIF. Markup edits its first picture only; Save as keeps the original.');
      return ed;
    } finally {
      t.mkOpening = false;
    }
  }
  function drop(t) {
    const ed = t.mk;
    if (!ed) return;
    if (ed.te) { ed.te = null; if (ed.ta) ed.ta.remove(); ed.ta = null; }
    closePop(ed);
    if (ed.ro) ed.ro.disconnect();
    ed.root.remove();
    for (const [id, e] of ocrWaiting) if (e === ed) ocrWaiting.delete(id);
    t.mk = null;
    if (t.pane) t.pane.classList.remove('mk-on');
    setDirty(t, false);
    syncBody();
  }
  async function leave(t, discard) {
    const ed = t && t.mk;
    if (!ed) return true;
    commitText(ed);
    if (t.dirty && !discard) {
      let ok = false;
      try {
        ok = await go('kxConfirm', 'Leave markup and lose your changes to "' + t.name + '"?', 'Discard changes', 'Keep editing');
      } catch (e) { toast(errText(e), true); ok = false; }
      if (ok !== true) return false;
    }
    const saved = ed.savedOnce;
    drop(t);
    if (saved) {
      await app.reloadTab(t);
      const s = t.img;
      if (s) {
        if (s.img) s.img.src = t.url + (t.url.includes('?') ? '&' : '?') + 'v=' + Date.now();
        s.ocr = null;
      }
    }
    if (t.body) t.body.focus({ preventScroll: true });
    return true;
  }
  function syncBody() {
    document.body.classList.toggle('mk-active', !!activeEditor());
  }

  // ---- the button on every picture view, and the watch on the content area ----
  let retry = 0;
  function addButtons() {
    let later = false;
    for (const bar of document.querySelectorAll('#content .imgbar')) {
      if (bar.querySelector('.mk-open')) continue;
      const pane = bar.closest('.pane');
      const t = pane ? app.tabById(Number(pane.dataset.id)) : null;
      // A pane drawn before its tab is listed gets its button once the tab is there.
      if (!t) { later = true; continue; }
      const b = h('button', 'mk-open primary', '✎ Edit / Markup');
      if (M.isPicturePath(t.path)) {
        b.title = 'Draw, write, crop, hide parts and save this picture';
        b.addEventListener('click', () => { const x = app.tabById(Number(pane.dataset.id)); if (x) open(x); });
      } else {
        b.disabled = true;
        b.title = 'Markup works on PNG, JPEG, GIF, BMP and WebP pictures';
      }
      const firstPrimary = bar.querySelector('button.primary');
      bar.insertBefore(b, firstPrimary || null);
    }
    for (const t of app.tabs()) if (t.mk && !t.mk.root.isConnected) drop(t);
    syncBody();
    if (later && !retry) retry = setTimeout(() => { retry = 0; addButtons(); }, 100);
  }
  const content = document.getElementById('content');
  if (content) {
    new MutationObserver(addButtons).observe(content, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
    // A picture view drawn before this script ran gets its button too.
    addButtons();
  }

  window.kx.annotateImage = async function (p) {
    const t = await app.openPath(p);
    if (!t) return undefined;
    if (t.kind !== 'image') { toast('Markup works on pictures.', true); return undefined; }
    return (await open(t)) || undefined;
  };

  // ---- keys, before the page's other handlers ----
  function textSelected() {
    const s = window.getSelection();
    return !!s && String(s).length > 0;
  }
  function enterAdd(ed) {
    const s = stageSize(ed);
    const [cx, cy] = toPic(ed, s.w / 2, s.h / 2);
    const d = 0.15 * Math.min(s.w, s.h) / ed.zoom;
    const tool = ed.tool;
    if (tool === 'crop') { if (ed.crop) applyCrop(ed); return; }
    if (tool === 'step') { addStep(ed, cx, cy); return; }
    if (tool === 'text') { ed.pendingText = [cx, cy]; openText(ed, null); return; }
    const o = { id: newId(), type: tool };
    if (tool === 'rect' || tool === 'ellipse' || tool === 'blur') Object.assign(o, { x1: cx - d, y1: cy - d, x2: cx + d, y2: cy + d });
    else if (tool === 'line' || tool === 'arrow') Object.assign(o, { x1: cx - d, y1: cy, x2: cx + d, y2: cy });
    else return;
    if (tool === 'blur') Object.assign(o, { mode: ed.cfg.blur.mode, str: ed.cfg.blur.str });
    else Object.assign(o, { color: ed.cfg.shape.color, size: ed.cfg.shape.size * ed.u, fill: (tool === 'rect' || tool === 'ellipse') ? ed.cfg.shape.fill : false });
    addMark(ed, o, tool === 'blur' ? 'blur' : tool);
    setTool(ed, 'select');
    ed.sel = o.id;
    buildOptions(ed);
    redraw(ed);
  }
  function nudge(ed, dx, dy, alt) {
    const o = selected(ed);
    if (!o) {
      ed.ox -= dx * 20; ed.oy -= dy * 20;
      ed.fit = false;
      keepOnScreen(ed);
      redraw(ed);
      return;
    }
    let n;
    if (alt && (M.isBox(o) || M.isSeg(o))) n = Object.assign({}, o, { x2: o.x2 + dx, y2: o.y2 + dy });
    else n = M.move(o, dx, dy, measure);
    replaceMark(ed, o, n);
    commit(ed, 'move');
  }
  function zoomKey(ed, k) {
    if (k === '+' || k === '=') zoomTo(ed, ed.zoom * 1.25);
    else if (k === '-' || k === '_') zoomTo(ed, ed.zoom / 1.25);
    else if (k === '0') fitView(ed);
    else if (k === '1') zoomTo(ed, 1);
    else return false;
    return true;
  }
  function onKey(e) {
    const ed = activeEditor();
    // The snip picker over the page takes its own keys.
    if (!ed || app.hook('settingsOpen') || document.body.classList.contains('snip-on')) return;
    const k = e.key;
    const low = k.length === 1 ? k.toLowerCase() : k;
    const ctrl = e.ctrlKey || e.metaKey;
    const stop = () => { e.preventDefault(); e.stopPropagation(); };
    const inTA = ed.ta && e.target === ed.ta;
    if (inTA) {
      if (k === 'Escape' || (k === 'Enter' && ctrl)) { stop(); commitText(ed); }
      else e.stopPropagation();
      return;
    }
    const field = app.isTextField(e.target) || (e.target && e.target.tagName === 'SELECT');
    if (ctrl) {
      if (low === 's') { stop(); if (e.shiftKey) saveAs(ed); else save(ed, false); return; }
      if (low === 'p') { stop(); print(ed); return; }
      if (low === 'e') { stop(); return; }
      if (field) return;
      if (low === 'z') { stop(); if (e.shiftKey) redo(ed); else undo(ed); return; }
      if (low === 'y') { stop(); redo(ed); return; }
      if (low === 'c') {
        if (textSelected()) return;
        stop();
        const o = selected(ed);
        if (ed.tool === 'select' && o) { ed.clip = o; toast('Mark copied. Ctrl+V pastes it. Use Copy picture for the whole picture.'); } else copyPicture(ed);
        return;
      }
      if (low === 'v') {
        if (!ed.clip) return;
        stop();
        const n = M.move(ed.clip, 14 * ed.u, 14 * ed.u, measure);
        n.id = newId();
        ed.clip = n;
        setTool(ed, 'select');
        ed.sel = n.id;
        addMark(ed, n, 'paste');
        buildOptions(ed);
        return;
      }
      if (low === 'd') { stop(); duplicateSel(ed); return; }
      if (low === 'x') {
        const o = selected(ed);
        if (!o) return;
        stop();
        ed.clip = o;
        deleteSel(ed);
        return;
      }
      if (zoomKey(ed, k)) { stop(); return; }
      return;
    }
    if (k === 'Tab') return;
    if (k === 'Escape') {
      stop();
      if (ed.te) commitText(ed);
      else if (closePop(ed)) { /* closed */ }
      else if (cancelGesture(ed)) { /* cancelled */ }
      else if (ed.crop) cancelCrop(ed);
      else leave(ed.t, false);
      return;
    }
    if (field) return;
    if ((k === 'Enter' || k === ' ') && e.target && e.target.tagName === 'BUTTON') return;
    if (ed.pop && ed.pop.contains(e.target)) return;
    e.stopPropagation();
    // The browser's own function keys (reload, find) would act on the page behind the editor.
    if (/^F([1-9]|10)$/.test(k)) { e.preventDefault(); return; }
    if (k === ' ') { e.preventDefault(); if (!ed.space) { ed.space = true; ed.stage.style.cursor = 'grab'; redraw(ed); } return; }
    if (k === 'Enter') { e.preventDefault(); enterAdd(ed); return; }
    if (k === 'Delete' || k === 'Backspace') { e.preventDefault(); deleteSel(ed); return; }
    const arrows = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (arrows[k]) {
      e.preventDefault();
      const f = e.shiftKey ? 10 : 1;
      nudge(ed, arrows[k][0] * f, arrows[k][1] * f, e.altKey);
      return;
    }
    if (zoomKey(ed, k)) { e.preventDefault(); return; }
    if (k === '[' || k === ']' || k === '{' || k === '}') {
      e.preventDefault();
      turnDev(ed, (k === '[' || k === '{' ? -1 : 1) * (e.shiftKey ? 1 : 5));
      return;
    }
    if (e.altKey) return;
    if (low === 'u') { e.preventDefault(); toggleDev(ed, 'ruler'); return; }
    if (low === 'g') { e.preventDefault(); toggleDev(ed, 'prot'); return; }
    const tool = TOOLS.find((x) => x[2].toLowerCase() === low);
    if (tool) { e.preventDefault(); setTool(ed, tool[0]); }
  }
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keyup', (e) => {
    const ed = activeEditor();
    if (ed && e.key === ' ' && ed.space) { ed.space = false; ed.stage.style.cursor = ed.tool === 'select' ? 'grab' : 'crosshair'; redraw(ed); }
  }, true);
})();
