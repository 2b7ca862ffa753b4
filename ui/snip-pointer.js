// The snip picker's pointer and keys: dragging a rectangle or a free shape, picking a window or
// the whole screen.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const S = L.snip;
  const { state } = app;
  const sn = app.sn;
  const { cancel, inChrome, kOf, refresh, refreshBar, setMode, winH, winW } = sn;

  // ---- the pointer ----
  function hoverAt(o, x, y) {
    const k = kOf(o);
    const px = x * k.kx, py = y * k.ky;
    const list = o.mode === 'window' ? o.res.windows : S.monitors(o.res);
    const e = S.at(list, px, py);
    if (!e) return null;
    const pic = S.clipPic(e, o.res.w, o.res.h);
    if (!pic) return null;
    return { r: S.toPage(pic, k), pic, title: o.mode === 'window' ? String(e.title || '') : '', entry: e };
  }

  function onDown(o, e) {
    if (o.done || !o.loaded || e.button !== 0 || inChrome(o, e.target)) return;
    e.preventDefault();
    try { o.root.setPointerCapture(e.pointerId); } catch (x) { /* a pointer that is gone */ }
    const x = e.clientX, y = e.clientY;
    o.lastPt = [x, y];
    if (o.mode === 'rect') {
      const hd = S.handleAt(o.sel, x, y, 7);
      if (hd) o.drag = { kind: 'resize', hd, x0: x, y0: y, r0: o.sel };
      else if (S.inside(o.sel, x, y)) o.drag = { kind: 'move', x0: x, y0: y, r0: o.sel };
      else {
        o.drag = { kind: 'new', x0: x, y0: y };
        o.sel = null;
      }
    } else if (o.mode === 'free') {
      o.path = [[x, y]];
      o.drag = { kind: 'free' };
    } else {
      o.drag = { kind: 'click', x0: x, y0: y, shift: e.shiftKey };
    }
    refresh(o);
  }

  function onMove(o, e) {
    if (o.done) return;
    const x = e.clientX, y = e.clientY, W = winW(), H = winH();
    o.lastPt = [x, y];
    const d = o.drag;
    if (!d) {
      if (o.mode === 'window' || o.mode === 'full') o.hover = hoverAt(o, x, y);
      refresh(o);
      return;
    }
    if (d.kind === 'new') o.sel = S.span(d.x0, d.y0, x, y, W, H);
    else if (d.kind === 'move') o.sel = S.move(d.r0, x - d.x0, y - d.y0, W, H);
    else if (d.kind === 'resize') o.sel = S.resize(d.r0, d.hd, x - d.x0, y - d.y0, W, H);
    else if (d.kind === 'free') o.path.push([x, y]);
    else if (d.kind === 'click') o.hover = hoverAt(o, x, y);
    refresh(o);
  }

  function onUp(o, e) {
    const d = o.drag;
    if (o.done || !d || e.button !== 0) return;
    o.drag = null;
    const x = e.clientX, y = e.clientY;
    if (d.kind === 'new' || d.kind === 'resize' || d.kind === 'move') {
      if (o.sel && (o.sel.w < 4 || o.sel.h < 4)) o.sel = null;
    } else if (d.kind === 'free') {
      if (S.pathOk(o.path)) { sn.acceptPath(o); return; }
      o.path = [];
    } else if (d.kind === 'click') {
      if (o.mode === 'full' && d.shift) { pick(o, { x: 0, y: 0, w: o.res.w, h: o.res.h }); return; }
      const hv = hoverAt(o, x, y);
      if (hv) { pick(o, hv.pic); return; }
    }
    refresh(o);
  }

  // A picked window or screen, in picture pixels. A video switches to rect mode with it selected,
  // for adjusting before recording; a screenshot takes it at once.
  function pick(o, pic) {
    if (o.kind === 'video') {
      o.mode = 'rect';
      o.sel = S.toPage(pic, kOf(o));
      o.path = [];
      o.drag = null;
      o.hover = null;
      state.snipMode = 'rect';
      app.saveState();
      refreshBar(o);
      sn.refreshButton();
      refresh(o);
      return;
    }
    sn.save(o, { x: pic.x, y: pic.y, w: pic.w, h: pic.h, points: [] });
  }

  // ---- keys, before the page's other handlers ----
  function onKey(o, e) {
    if (o !== sn.ov) return;
    const k = e.key;
    const low = k.length === 1 ? k.toLowerCase() : k;
    const take = () => { e.preventDefault(); e.stopImmediatePropagation(); };
    // While the save runs the picker takes no input: a cancel then would let a new snip start,
    // and the save's own end would close that one.
    if (k === 'Escape') { take(); if (!o.done) cancel(); return; }
    if (k === 'Enter') {
      take();
      if (o.sel && (o.mode === 'rect' || o.kind === 'video')) sn.accept(o);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && low === 'a') {
      take();
      if (o.done || !o.loaded) return;
      // The whole window; a video leaves it selected in rect mode for adjusting.
      o.sel = { x: 0, y: 0, w: winW(), h: winH() };
      pick(o, S.toPic({ x: 0, y: 0, w: winW(), h: winH() }, kOf(o), o.res.w, o.res.h));
      return;
    }
    if (!e.ctrlKey && !e.altKey && !e.metaKey) {
      const m = { r: 'rect', w: 'window', f: 'full', d: 'free' }[low];
      if (m) { take(); setMode(o, m); }
    }
  }

  Object.assign(sn, { onDown, onKey, onMove, onUp });
})();
