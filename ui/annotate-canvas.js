// The picture markup editor: marks kept as objects over a picture tab's bitmap until export, so
// they stay selectable and undoable; crop, turn, flip and resize change the bitmap itself.
// All drawing goes to one 2-D canvas; the geometry and history rules live in kxLib.mk.
// This script holds the canvas and its marks: text measure, bitmaps, painting, the view and its
// overlay. The markup scripts after it (annotate-*.js, then annotate.js) each add their part to
// kxApp.mk; a call into a later one goes through that object, at run time.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const L = window.kxLib;
  const M = L.mk;
  const mk = {};
  app.mk = mk;

  const ERASER_R = 10;
  const GROUP = { pen: 'pen', pencil: 'pencil', hl: 'hl', line: 'shape', arrow: 'shape', rect: 'shape', ellipse: 'shape',
    text: 'text', step: 'step', blur: 'blur' };
  const FONT = '"Segoe UI", Arial, sans-serif';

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
    if (ed.te) mk.styleTA(ed);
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
        const b = mk.lineBox(ln);
        if (!b) return;
        const ticked = ed.ocrTicks && ed.ocrTicks.has(i);
        c.fillStyle = ticked ? 'rgba(255,200,0,.45)' : 'rgba(40,140,255,.18)';
        c.strokeStyle = ticked ? '#e0a000' : 'rgba(40,140,255,.8)';
        c.lineWidth = 1;
        c.fillRect(sx(ed, b.x), sy(ed, b.y), b.w * ed.zoom, b.h * ed.zoom);
        c.strokeRect(sx(ed, b.x), sy(ed, b.y), b.w * ed.zoom, b.h * ed.zoom);
      });
    }
    const sel = mk.selected(ed);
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
    if (ed.dev.ruler) mk.drawRuler(c, ed, ed.dev.ruler);
    if (ed.dev.prot) mk.drawProt(c, ed, ed.dev.prot);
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

  Object.assign(mk, { activeEditor, blobOf, ctx2d, decode, encodeFor, ERASER_R, evPoint, fitView, FONT, fontOf,
    GROUP, handlesOf, keepOnScreen, measure, newCanvas, newCfg, pngURL, redraw, refreshZoom, render, shrink,
    stageSize, sx, sy, toPic, zoomTo });
})();
