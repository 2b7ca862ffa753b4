// The markup editor's frame: its toolbar and footer, copy, save and print, entering and leaving
// markup on a picture tab, and its keys.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const { h, go, errText, toast } = app;
  const mk = app.mk;
  const { activeEditor, addMark, addStep, afterChange, applyCrop, blobOf, buildOptions, cancelCrop, cancelGesture,
    closePop, commit, commitText, ctx2d, decode, deleteSel, duplicateSel, encodeFor, endPointer, evPoint, fitView,
    flip, keepOnScreen, measure, newCanvas, newCfg, newId, ocrWaiting, onDown, onMove, onUp, onWheel, openResize,
    openText, pngURL, readText, redo, redraw, render, replaceMark, rotate, selected, setDirty, setTool, stageSize,
    toggleDev, toPic, topMarkAt, turnDev, undo, zoomTo } = mk;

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
      t.name = L.shown(fi.name || app.base(t.path));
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
