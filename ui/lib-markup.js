// The picture markup editor's model: geometry, history, view, crop and the rules it rounds by. Pure,
// like lib.js: in the page it becomes window.kxLib.mk, under Node the module's exports.
(function (root) {
  'use strict';

  const MK_MAX_HIST = 400;
  const MK_MAX_PIXELS = 120e6;
  const MK_ZOOM_MIN = 0.02;
  const MK_ZOOM_MAX = 32;
  // Halves go up, also below zero.
  function mkRound(x) { return Math.floor(x + 0.5); }
  function mkUnit(w, h) { return Math.max(1, mkRound(Math.max(w, h) / 1000)); }
  function mkIsPicturePath(p) { return /\.(png|jpe?g|jfif|gif|bmp|webp)$/i.test(String(p == null ? '' : p)); }
  function mkIsJpegPath(p) { return /\.(jpe?g|jfif)$/i.test(String(p == null ? '' : p)); }
  function mkIsWebpPath(p) { return /\.webp$/i.test(String(p == null ? '' : p)); }
  const MK_STROKES = ['pen', 'pencil', 'hl'];
  const MK_BOXES = ['rect', 'ellipse', 'blur'];
  function mkIsStroke(o) { return MK_STROKES.includes(o.type); }
  function mkIsSeg(o) { return o.type === 'line' || o.type === 'arrow'; }
  function mkIsBox(o) { return MK_BOXES.includes(o.type); }

  // Distance from p to the segment a-b.
  function mkSegDist(px, py, ax, ay, bx, by) {
    const dx = bx - ax, dy = by - ay;
    const l2 = dx * dx + dy * dy;
    let t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
    t = Math.max(0, Math.min(1, t));
    return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
  }
  // The four corners of a text's measured box, turned about its top-left corner.
  function mkTextCorners(o, m) {
    const c = Math.cos(o.rot || 0), s = Math.sin(o.rot || 0);
    return [[0, 0], [m.w, 0], [m.w, m.h], [0, m.h]].map(([u, v]) => [o.x + u * c - v * s, o.y + u * s + v * c]);
  }
  function boxOf(pts, pad) {
    let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
    for (const p of pts) {
      x1 = Math.min(x1, p[0]); y1 = Math.min(y1, p[1]); x2 = Math.max(x2, p[0]); y2 = Math.max(y2, p[1]);
    }
    return { x1: x1 - pad, y1: y1 - pad, x2: x2 + pad, y2: y2 + pad };
  }
  // The selection frame's box; measure(o) gives a text's { w, h, lh }.
  function mkBBox(o, measure) {
    if (mkIsStroke(o)) return boxOf(o.pts, o.size / 2 * 1.4);
    if (mkIsSeg(o) || mkIsBox(o)) return boxOf([[o.x1, o.y1], [o.x2, o.y2]], o.type === 'blur' ? 0 : o.size / 2);
    if (o.type === 'text') return boxOf(mkTextCorners(o, measure(o)), 2);
    if (o.type === 'step') return { x1: o.x - o.size, y1: o.y - o.size, x2: o.x + o.size, y2: o.y + o.size };
    return { x1: 0, y1: 0, x2: 0, y2: 0 };
  }
  function mkHit(o, x, y, tol, measure) {
    const r = (o.size || 0) / 2;
    if (mkIsStroke(o)) {
      const p = o.pts;
      if (p.length === 1) return Math.hypot(x - p[0][0], y - p[0][1]) <= r + tol;
      for (let i = 1; i < p.length; i++) if (mkSegDist(x, y, p[i - 1][0], p[i - 1][1], p[i][0], p[i][1]) <= r + tol) return true;
      return false;
    }
    if (mkIsSeg(o)) {
      const d = mkSegDist(x, y, o.x1, o.y1, o.x2, o.y2);
      return d <= r + tol + (o.type === 'arrow' ? o.size : 0);
    }
    const lx = Math.min(o.x1, o.x2), rx = Math.max(o.x1, o.x2), ty = Math.min(o.y1, o.y2), by = Math.max(o.y1, o.y2);
    if (o.type === 'blur') return x >= lx && x <= rx && y >= ty && y <= by;
    if (o.type === 'rect') {
      const t = r + tol;
      const inOuter = x >= lx - t && x <= rx + t && y >= ty - t && y <= by + t;
      if (o.fill) return inOuter;
      const inInner = x > lx + t && x < rx - t && y > ty + t && y < by - t;
      return inOuter && !inInner;
    }
    if (o.type === 'ellipse') {
      const rx2 = (rx - lx) / 2, ry2 = (by - ty) / 2, cx = (lx + rx) / 2, cy = (ty + by) / 2;
      const t = r + tol;
      if (rx2 < 1 || ry2 < 1) return Math.hypot(x - cx, y - cy) <= t + Math.max(rx2, ry2);
      const d = Math.hypot((x - cx) / rx2, (y - cy) / ry2);
      const m = Math.min(rx2, ry2);
      return o.fill ? d <= 1 + t / m : Math.abs(d - 1) * m <= t;
    }
    if (o.type === 'text') {
      const m = measure(o);
      const c = Math.cos(-(o.rot || 0)), s = Math.sin(-(o.rot || 0));
      const dx = x - o.x, dy = y - o.y;
      const u = dx * c - dy * s, v = dx * s + dy * c;
      return u >= -tol && u <= m.w + tol && v >= -tol && v <= m.h + tol;
    }
    if (o.type === 'step') return Math.hypot(x - o.x, y - o.y) <= o.size + tol;
    return false;
  }
  // A new mark with every point through f; kind "rot" (arg ±1 quarter turns), "flip" or "scale"
  // (arg the size factor); anything else only moves points.
  function mkMapObj(o, f, kind, arg, measure) {
    const n = Object.assign({}, o);
    if (mkIsStroke(o)) n.pts = o.pts.map((p) => { const q = f(p[0], p[1]); return [q[0], q[1], p[2]]; });
    else if (mkIsSeg(o) || mkIsBox(o)) {
      const a = f(o.x1, o.y1), b = f(o.x2, o.y2);
      n.x1 = a[0]; n.y1 = a[1]; n.x2 = b[0]; n.y2 = b[1];
    } else if (o.type === 'step') {
      const c = f(o.x, o.y);
      n.x = c[0]; n.y = c[1];
    } else if (o.type === 'text') {
      if (kind === 'flip') {
        const m = measure(o);
        const c = Math.cos(o.rot || 0), s = Math.sin(o.rot || 0);
        const ox = (m.w / 2) * c - (m.h / 2) * s, oy = (m.w / 2) * s + (m.h / 2) * c;
        const q = f(o.x + ox, o.y + oy);
        n.x = q[0] - ox; n.y = q[1] - oy;
      } else {
        const q = f(o.x, o.y);
        n.x = q[0]; n.y = q[1];
        if (kind === 'rot') n.rot = (o.rot || 0) + arg * Math.PI / 2;
      }
    }
    if (kind === 'scale' && typeof o.size === 'number') n.size = o.size * arg;
    return n;
  }
  function mkMove(o, dx, dy, measure) { return mkMapObj(o, (x, y) => [x + dx, y + dy], 'move', 0, measure); }

  // The point maps of the bitmap changes, for a bitmap of w × h.
  function mkRotMap(dir, w, h) {
    return dir > 0 ? (x, y) => [h - y, x] : (x, y) => [y, w - x];
  }
  function mkFlipMap(horizontal, w, h) {
    return horizontal ? (x, y) => [w - x, y] : (x, y) => [x, h - y];
  }
  const MK_SIDE = Math.floor(Math.sqrt(MK_MAX_PIXELS));
  // A resize asked for: the rounded size, or an error, or same when nothing would change.
  function mkResizeCheck(w, h, ow, oh) {
    const nw = mkRound(Number(w)), nh = mkRound(Number(h));
    if (!(nw >= 1) || !(nh >= 1) || nw * nh > MK_MAX_PIXELS) {
      return { error: 'That size is not possible. Use 1 to ' + MK_SIDE + ' pixels on a side.' };
    }
    if (nw === ow && nh === oh) return { same: true, w: nw, h: nh };
    return { w: nw, h: nh, fx: nw / ow, fy: nh / oh, fs: Math.sqrt((nw / ow) * (nh / oh)) };
  }

  // History of { base, objs, label }: commit adds an entry unless it equals the current one.
  function mkHistNew(base) { return { hist: [{ base, objs: [], label: 'start' }], hi: 0, savedIdx: 0 }; }
  function mkSameEntry(e, base, objs) {
    if (e.base !== base || e.objs.length !== objs.length) return false;
    for (let i = 0; i < objs.length; i++) if (e.objs[i] !== objs[i]) return false;
    return true;
  }
  function mkHistCommit(h, base, objs, label) {
    const cur = h.hist[h.hi];
    if (mkSameEntry(cur, base, objs)) return false;
    h.hist.length = h.hi + 1;
    // A saved entry among the dropped redo steps can never come back.
    if (h.savedIdx > h.hi) h.savedIdx = -1;
    h.hist.push({ base, objs: objs.slice(), label });
    h.hi++;
    while (h.hist.length > MK_MAX_HIST) {
      h.hist.shift();
      h.hi--;
      h.savedIdx = h.savedIdx > 0 ? h.savedIdx - 1 : -1;
    }
    return true;
  }
  function mkHistTips(h) {
    const undo = h.hi > 0 ? 'Undo ' + h.hist[h.hi].label + ' (Ctrl+Z)' : 'Nothing to undo';
    const redo = h.hi < h.hist.length - 1 ? 'Redo ' + h.hist[h.hi + 1].label + ' (Ctrl+Y)' : 'Nothing to redo';
    return { undo, redo, canUndo: h.hi > 0, canRedo: h.hi < h.hist.length - 1 };
  }

  // ---- view: picture point = (screen point - (ox, oy)) / zoom ----
  function mkClampZoom(z) { return Math.max(MK_ZOOM_MIN, Math.min(MK_ZOOM_MAX, z)); }
  function mkFit(sw, sh, pw, ph) {
    const zoom = mkClampZoom(Math.min((sw - 32) / pw, (sh - 32) / ph, 1));
    return { zoom, ox: (sw - pw * zoom) / 2, oy: (sh - ph * zoom) / 2 };
  }
  function mkKeepOnScreen(v, sw, sh, pw, ph) {
    const clamp = (a, lo, hi) => (lo > hi ? Math.max(hi, Math.min(lo, a)) : Math.max(lo, Math.min(hi, a)));
    v.ox = clamp(v.ox, 60 - pw * v.zoom, sw - 60);
    v.oy = clamp(v.oy, 60 - ph * v.zoom, sh - 60);
    return v;
  }
  function mkZoomAbout(v, z, sx, sy) {
    z = mkClampZoom(z);
    const px = (sx - v.ox) / v.zoom, py = (sy - v.oy) / v.zoom;
    v.ox = sx - px * z;
    v.oy = sy - py * z;
    v.zoom = z;
    return v;
  }

  // ---- drawing aids ----
  function mkSnap45(x1, y1, x2, y2) {
    const len = Math.hypot(x2 - x1, y2 - y1);
    const a = Math.round(Math.atan2(y2 - y1, x2 - x1) / (Math.PI / 4)) * (Math.PI / 4);
    return [x1 + len * Math.cos(a), y1 + len * Math.sin(a)];
  }
  function mkSquare(x1, y1, x2, y2) {
    const dx = x2 - x1, dy = y2 - y1;
    const side = Math.max(Math.abs(dx), Math.abs(dy));
    return [x1 + (dx < 0 ? -side : side), y1 + (dy < 0 ? -side : side)];
  }
  function mkNextStep(objs) {
    let n = 0;
    for (const o of objs) if (o.type === 'step' && o.n > n) n = o.n;
    return n + 1;
  }
  // Pen pressure of a pointer event: a stylus' own (at least 0.05; 0 reads as 0.5), else 0.5.
  function mkPressure(pointerType, pressure) {
    if (pointerType !== 'pen') return 0.5;
    if (!(pressure > 0)) return 0.5;
    return Math.max(0.05, Math.min(1, pressure));
  }
  function mkPressureFactor(type, p) { return type === 'pencil' ? 0.3 + 1.4 * p : 0.7 + 0.6 * p; }
  // One width for the whole stroke when every pressure lies within 0.02 of the first.
  function mkEvenPressure(pts) {
    const p0 = pts[0][2];
    return pts.every((p) => Math.abs(p[2] - p0) <= 0.02);
  }
  // The pencil's grain: 64 × 64 alphas from a fixed sequence.
  function mkGrain() {
    const a = new Uint8Array(64 * 64);
    let s = 12345;
    for (let i = 0; i < a.length; i++) {
      s = (s * 1103515245 + 12345) & 0x7fffffff;
      a[i] = 120 + ((s >> 8) % 136);
    }
    return a;
  }
  function mkIsDark(hex) {
    const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(hex || ''));
    if (!m) return true;
    const [r, g, b] = [m[1], m[2], m[3]].map((x) => parseInt(x, 16));
    return 0.299 * r + 0.587 * g + 0.114 * b < 150;
  }
  function mkStepFont(n, r) { return mkRound(n >= 10 ? r * 1.0 : r * 1.25); }
  // The shrunk size of a hidden area's pixelation and the block it is drawn back at.
  function mkPixelBlock(str, u) { return Math.max(2, mkRound(str * 2 * u)); }
  function mkBlurRadius(str, u) { return Math.max(2, str * 1.6 * u); }
  // A hidden area's pixel rectangle, cut to the bitmap; null when empty.
  function mkArea(o, bw, bh) {
    const x1 = Math.max(0, Math.floor(Math.min(o.x1, o.x2))), y1 = Math.max(0, Math.floor(Math.min(o.y1, o.y2)));
    const x2 = Math.min(bw, Math.ceil(Math.max(o.x1, o.x2))), y2 = Math.min(bh, Math.ceil(Math.max(o.y1, o.y2)));
    if (x2 <= x1 || y2 <= y1) return null;
    return { x: x1, y: y1, w: x2 - x1, h: y2 - y1 };
  }
  // The halvings of a shrink: sizes from the source down to (not below) the target.
  function mkShrinkSteps(sw, sh, tw, th) {
    const out = [];
    let w = sw, h = sh;
    while (Math.floor(w / 2) >= tw && Math.floor(h / 2) >= th) {
      w = Math.max(tw, Math.floor(w / 2));
      h = Math.max(th, Math.floor(h / 2));
      out.push([w, h]);
    }
    return out;
  }

  // ---- crop frames ----
  const MK_ASPECTS = [['Free', 0], ['1:1', 1], ['4:3', 4 / 3], ['3:4', 3 / 4], ['16:9', 16 / 9], ['9:16', 9 / 16]];
  function mkCropInit(bw, bh, r) {
    if (!r) return { x: 0, y: 0, w: bw, h: bh };
    let w = bw, h = bw / r;
    if (h > bh) { h = bh; w = bh * r; }
    return { x: (bw - w) / 2, y: (bh - h) / 2, w, h };
  }
  function mkCropMove(f, dx, dy, bw, bh) {
    return { x: Math.max(0, Math.min(bw - f.w, f.x + dx)), y: Math.max(0, Math.min(bh - f.h, f.y + dy)), w: f.w, h: f.h };
  }
  // Drags a handle (n, s, e, w or a corner like "nw") of the frame f0 to the picture point (px, py).
  function mkCropDrag(f0, hd, px, py, bw, bh, r) {
    px = Math.max(0, Math.min(bw, px));
    py = Math.max(0, Math.min(bh, py));
    let l = f0.x, t = f0.y, rt = f0.x + f0.w, b = f0.y + f0.h;
    const W = hd.includes('w'), E = hd.includes('e'), N = hd.includes('n'), S = hd.includes('s');
    if (W) l = Math.min(px, rt - 8);
    if (E) rt = Math.max(px, l + 8);
    if (N) t = Math.min(py, b - 8);
    if (S) b = Math.max(py, t + 8);
    if (!r) return { x: l, y: t, w: rt - l, h: b - t };
    const cx = f0.x + f0.w / 2, cy = f0.y + f0.h / 2;
    const ax = W ? 'r' : E ? 'l' : 'c', ay = N ? 'b' : S ? 't' : 'c';
    const fixL = f0.x, fixR = f0.x + f0.w, fixT = f0.y, fixB = f0.y + f0.h;
    let w = rt - l, h = b - t;
    if ((W || E) && (N || S)) w = Math.max(w, h * r);
    else if (N || S) w = h * r;
    h = w / r;
    const place = () => {
      w = Math.max(8, w); h = Math.max(8, h);
      if (ax === 'r') { rt = fixR; l = rt - w; } else if (ax === 'l') { l = fixL; rt = l + w; } else { l = cx - w / 2; rt = cx + w / 2; }
      if (ay === 'b') { b = fixB; t = b - h; } else if (ay === 't') { t = fixT; b = t + h; } else { t = cy - h / 2; b = cy + h / 2; }
    };
    place();
    // Overflow shrinks the frame, the other side following the aspect; left, top, right, bottom.
    if (l < 0) { w = ax === 'c' ? 2 * cx : rt; h = w / r; place(); }
    if (t < 0) { h = ay === 'c' ? 2 * cy : b; w = h * r; place(); }
    if (rt > bw) { w = ax === 'c' ? 2 * (bw - cx) : bw - l; h = w / r; place(); }
    if (b > bh) { h = ay === 'c' ? 2 * (bh - cy) : bh - t; w = h * r; place(); }
    return { x: l, y: t, w: rt - l, h: b - t };
  }
  // The piece a crop frame cuts; whole is true when it is the whole bitmap. The piece has the size
  // the frame shows (its rounded width and height): a frame that starts on a half pixel and ends at
  // the bitmap's edge would lose a row to the rounded start otherwise, so the start moves back.
  function mkCropApply(f, bw, bh) {
    const w = Math.max(1, Math.min(bw, mkRound(f.w)));
    const h = Math.max(1, Math.min(bh, mkRound(f.h)));
    const x = Math.max(0, Math.min(mkRound(f.x), bw - w));
    const y = Math.max(0, Math.min(mkRound(f.y), bh - h));
    return { x, y, w, h, whole: x === 0 && y === 0 && w === bw && h === bh };
  }
  const MK_HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
  function mkHandlePoint(f, hd) {
    const x = hd.includes('w') ? f.x : hd.includes('e') ? f.x + f.w : f.x + f.w / 2;
    const y = hd.includes('n') ? f.y : hd.includes('s') ? f.y + f.h : f.y + f.h / 2;
    return [x, y];
  }

  const mk = {
    MAX_HIST: MK_MAX_HIST, MAX_PIXELS: MK_MAX_PIXELS, SIDE: MK_SIDE, ASPECTS: MK_ASPECTS, HANDLES: MK_HANDLES,
    round: mkRound, unit: mkUnit, isPicturePath: mkIsPicturePath, isJpegPath: mkIsJpegPath, isWebpPath: mkIsWebpPath,
    isStroke: mkIsStroke, isSeg: mkIsSeg, isBox: mkIsBox, segDist: mkSegDist, textCorners: mkTextCorners,
    bbox: mkBBox, hit: mkHit, mapObj: mkMapObj, move: mkMove, rotMap: mkRotMap, flipMap: mkFlipMap,
    resizeCheck: mkResizeCheck, histNew: mkHistNew, histCommit: mkHistCommit, histTips: mkHistTips,
    clampZoom: mkClampZoom, fit: mkFit, keepOnScreen: mkKeepOnScreen, zoomAbout: mkZoomAbout,
    snap45: mkSnap45, square: mkSquare, nextStep: mkNextStep, pressure: mkPressure, pressureFactor: mkPressureFactor,
    evenPressure: mkEvenPressure, grain: mkGrain, isDark: mkIsDark, stepFont: mkStepFont, pixelBlock: mkPixelBlock,
    blurRadius: mkBlurRadius, area: mkArea, shrinkSteps: mkShrinkSteps, cropInit: mkCropInit, cropMove: mkCropMove,
    cropDrag: mkCropDrag, cropApply: mkCropApply, handlePoint: mkHandlePoint,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = mk;
  else root.kxLib.mk = mk;
})(typeof window !== 'undefined' ? window : globalThis);
