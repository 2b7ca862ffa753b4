// The markup editor's changes to the picture itself: crop, quarter turns, flips and resize, each
// one history step.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const { h, toast } = app;
  const mk = app.mk;
  const { buildOptions, commit, ctx2d, fitView, measure, newCanvas, redraw, refreshDevButtons, setTool, shrink } = mk;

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
    if (!ed.cropSize || !ed.crop) return;
    // What Apply gives, to the pixel.
    const r = M.cropApply(ed.crop, ed.base.width, ed.base.height);
    ed.cropSize.textContent = r.w + ' × ' + r.h + ' px';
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
    mk.commitText(ed);
    const b = ed.base;
    const nb = newCanvas(b.height, b.width);
    const c = ctx2d(nb);
    if (dir > 0) { c.translate(b.height, 0); c.rotate(Math.PI / 2); } else { c.translate(0, b.width); c.rotate(-Math.PI / 2); }
    c.drawImage(b, 0, 0);
    bitmapChange(ed, nb, M.rotMap(dir, b.width, b.height), 'rot', dir, dir > 0 ? 'rotate right' : 'rotate left');
  }
  function flip(ed, horizontal) {
    mk.commitText(ed);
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

  // ---- pop-ups ----
  function closePop(ed) {
    if (!ed.pop) return false;
    ed.pop.remove();
    ed.pop = null;
    ed.stage.focus({ preventScroll: true });
    return true;
  }
  function openResize(ed) {
    mk.commitText(ed);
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

  Object.assign(mk, { applyCrop, buildCropOptions, cancelCrop, closePop, flip, openResize, refreshCropSize, rotate });
})();
