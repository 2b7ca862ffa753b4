// The markup editor's pointer gestures: drawing, shapes, erasing, moving and resizing marks, the
// crop frame, panning, pinching and the wheel.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const mk = app.mk;
  const { addMark, buildOptions, commit, commitText, devHit, ERASER_R, evPoint, GROUP, handlesOf, keepOnScreen,
    measure, newId, openText, protAngle, redraw, refreshCropSize, refreshZoom, replaceMark, selected, snapPoint,
    sx, sy, toPic, zoomTo } = mk;

  const DRAW_TOOLS = ['pen', 'pencil', 'hl', 'line', 'arrow'];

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

  Object.assign(mk, { addStep, cancelGesture, endPointer, onDown, onMove, onUp, onWheel, topMarkAt });
})();
