// The snip tool's page side: starting a snip, the hooks the program calls, the picker drawn over
// the frozen desktop on the cover window, saving the screenshot or starting a recording, the
// recorder's control bar, the Snip button and its menu, Ctrl+Shift+S and the Snipping settings.
// The pure parts are in kxLib (lib.js).
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const L = window.kxLib;
  const S = L.snip;
  const R = L.rec;
  const { errText, h, plog, state, toast } = app;
  // Looked up at each call, so the page tests can watch the calls.
  const go = (...a) => app.go(...a);
  const byId = (id) => document.getElementById(id);

  const settings = () => S.settings(state, true);
  const recSettings = () => R.settings(state);

  let busy = false; // a snip is starting or the picker is open
  let ov = null; // the open picker
  // The recorder's control bar sets recActive while it shows; starts are ignored meanwhile.
  let recActive = false;

  const MODES = [['rect', '▭', 'Rectangle'], ['window', '◫', 'Window'], ['full', '▣', 'Full screen'], ['free', '✎', 'Freeform']];
  const DELAYS = [[0, 'None'], [3, '3 seconds'], [5, '5 seconds'], [10, '10 seconds']];

  // ---- starting ----
  let badgeTimers = [];
  function removeBadges() {
    for (const t of badgeTimers) clearInterval(t);
    badgeTimers = [];
    for (const b of document.querySelectorAll('.snip-count')) b.remove();
  }
  function showCountdown(delay) {
    const b = h('div', 'snip-count');
    let n = delay;
    const show = () => { b.textContent = 'Snipping in ' + n + '…'; };
    show();
    document.body.append(b);
    const t = setInterval(() => {
      if (!b.isConnected) { clearInterval(t); return; }
      if (n > 0) n -= 1;
      show();
    }, 1000);
    badgeTimers.push(t);
  }

  function start(o) {
    o = o || {};
    if (busy || recActive) return;
    if (o.kind) state.snipKind = o.kind === 'video' ? 'video' : 'shot';
    if (S.MODES.includes(o.mode)) state.snipMode = o.mode;
    const st = settings();
    state.snipKind = st.kind;
    state.snipMode = st.mode;
    app.saveState();
    const delay = typeof o.delay === 'number' && o.delay >= 0 && o.delay <= 60 ? o.delay : st.delay;
    busy = true;
    closeMenu();
    refreshButton();
    if (delay > 0 && !st.hide) showCountdown(delay);
    else if (delay > 0) {
      toast('Marrowquill hides now and takes the ' + (st.kind === 'video' ? 'picture' : 'screenshot') + ' in ' + delay + ' seconds.');
    }
    const opts = {
      mode: st.mode, delayMs: delay * 1000, hideApp: st.hide || document.hidden, cursor: st.cursor && st.kind === 'shot',
      purpose: st.kind,
    };
    go('kxSnipBegin', opts).then(() => {
      if (delay > 0) setTimeout(removeBadges, delay * 1000 + 300);
    }, (e) => {
      busy = false;
      removeBadges();
      toast('Cannot start: ' + errText(e), true);
    });
  }

  // ---- the hooks the program calls ----
  const kx = window.kx = window.kx || {};
  kx.snipFailed = (message) => {
    busy = false;
    removeBadges();
    toast('Snip failed: ' + message, true);
  };
  kx.snipHotkey = () => start();
  kx.snipFromOutside = (mode) => start(S.outside(mode) || {});
  kx.snipReady = (res) => {
    removeBadges();
    openPicker(res);
  };

  // ---- the picker ----
  function openPicker(res) {
    if (!res || typeof res !== 'object' || !(res.w > 0) || !(res.h > 0)) return;
    // A new session replaced the one an open picker showed.
    if (ov) closePicker();
    busy = true;
    const st = settings();
    const o = {
      res, kind: st.kind, mode: st.mode, sel: null, hover: null, drag: null, path: [], done: false,
      img: new Image(), dpr: window.devicePixelRatio || 1, frame: 0, loaded: false,
    };
    ov = o;
    const root = h('div', 'snip-ov');
    root.tabIndex = -1;
    const canvas = h('canvas');
    const size = h('div', 'snip-size');
    const title = h('div', 'snip-title');
    const acts = h('div', 'snip-acts');
    const capture = app.btn('Capture', 'Enter', () => accept(o));
    const cancelB = app.btn('Cancel', '', () => cancel());
    acts.append(capture, cancelB);
    const bar = h('div', 'snip-bar');
    const modeBtns = {};
    for (const [m, icon, label] of MODES) {
      const b = h('button', 'snip-mode');
      b.append(h('span', 'ic', icon), h('span', 'lb', label));
      b.title = label;
      b.dataset.mode = m;
      b.addEventListener('click', () => setMode(o, m));
      modeBtns[m] = b;
      bar.append(b);
    }
    bar.append(h('span', 'snip-sep'));
    const kindBtns = {};
    for (const [k, label] of [['shot', 'Screenshot'], ['video', 'Video']]) {
      const b = h('button', 'snip-kind', label);
      b.title = label;
      b.dataset.kind = k;
      b.addEventListener('click', () => setKind(o, k));
      kindBtns[k] = b;
      bar.append(b);
    }
    bar.append(h('span', 'snip-sep'));
    const close = app.btn('✕', 'Close (Esc)', () => cancel(), 'snip-close');
    bar.append(close);
    const hint = h('div', 'snip-hint');
    for (const el of [size, title, acts]) el.hidden = true;
    root.append(canvas, size, title, acts, bar, hint);
    Object.assign(o, { root, canvas, ctx: canvas.getContext('2d'), size, title, acts, capture, bar, hint, modeBtns, kindBtns });
    document.body.append(root);
    document.body.classList.add('snip-on');

    o.onKey = (e) => onKey(o, e);
    o.onResize = () => { layout(o); refresh(o); };
    window.addEventListener('keydown', o.onKey, true);
    window.addEventListener('resize', o.onResize);
    root.addEventListener('pointerdown', (e) => onDown(o, e));
    root.addEventListener('pointermove', (e) => onMove(o, e));
    root.addEventListener('pointerup', (e) => onUp(o, e));
    root.addEventListener('pointercancel', () => { o.drag = null; refresh(o); });
    root.addEventListener('dblclick', (e) => {
      if (o.done || o.mode !== 'rect' || inChrome(o, e.target)) return;
      if (S.inside(o.sel, e.clientX, e.clientY)) accept(o);
    });
    root.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (o.done) return;
      if (o.sel || o.path.length) {
        o.sel = null;
        o.path = [];
        o.drag = null;
        refresh(o);
      } else cancel();
    });
    o.img.onload = () => {
      if (o !== ov || o.done) return;
      o.loaded = true;
      layout(o);
      refresh(o);
      root.focus();
    };
    o.img.onerror = () => {
      if (o !== ov) return;
      toast('Could not show the screen picture', true);
      cancel();
    };
    o.img.src = String(res.image || '');
    refreshBar(o);
  }

  function closePicker() {
    const o = ov;
    if (!o) return;
    o.done = true;
    window.removeEventListener('keydown', o.onKey, true);
    window.removeEventListener('resize', o.onResize);
    if (o.frame) cancelAnimationFrame(o.frame);
    o.root.remove();
    document.body.classList.remove('snip-on');
    ov = null;
  }

  function cancel() {
    if (!ov) return;
    closePicker();
    go('kxSnipEnd', true).catch((e) => plog('error', 'kxSnipEnd: ' + errText(e)));
    busy = false;
  }

  const winW = () => window.innerWidth;
  const winH = () => window.innerHeight;
  const kOf = (o) => S.scale(o.res.w, o.res.h, winW(), winH());

  function layout(o) {
    o.dpr = window.devicePixelRatio || 1;
    o.canvas.width = Math.round(winW() * o.dpr);
    o.canvas.height = Math.round(winH() * o.dpr);
    // The toolbar and the hint, centred on the primary monitor near its top.
    const m = S.toPage(S.primary(o.res), kOf(o));
    const centre = (el, top) => {
      el.style.left = Math.round(Math.max(4, m.x + (m.w - el.offsetWidth) / 2)) + 'px';
      el.style.top = Math.round(m.y + top) + 'px';
    };
    centre(o.bar, 14);
    centre(o.hint, 66);
  }

  function refreshBar(o) {
    for (const [m, b] of Object.entries(o.modeBtns)) {
      b.classList.toggle('on', m === o.mode);
      b.disabled = m === 'free' && o.kind === 'video';
    }
    for (const [k, b] of Object.entries(o.kindBtns)) b.classList.toggle('on', k === o.kind);
    o.capture.textContent = o.kind === 'video' ? '● Record' : 'Capture';
    o.hint.textContent = S.hint(o.mode, o.kind === 'video');
    if (o.loaded) layout(o);
  }

  function setMode(o, m) {
    if (o.done || !S.MODES.includes(m) || (m === 'free' && o.kind === 'video')) return;
    o.mode = m;
    o.sel = null;
    o.path = [];
    o.drag = null;
    o.hover = null;
    state.snipMode = m;
    app.saveState();
    refreshBar(o);
    refreshButton();
    refresh(o);
  }

  // A video never draws free-form: switching to one leaves the rectangle mode.
  function setKind(o, k) {
    if (o.done || (k !== 'shot' && k !== 'video')) return;
    o.kind = k;
    state.snipKind = k;
    app.saveState();
    if (k === 'video' && o.mode === 'free') setMode(o, 'rect');
    refreshBar(o);
    refreshButton();
    refresh(o);
  }

  // The toolbar, the hint and the action buttons take their own clicks.
  function inChrome(o, target) {
    return !!target && (o.bar.contains(target) || o.hint.contains(target) || o.acts.contains(target));
  }

  // ---- drawing, at most once a frame ----
  function refresh(o) {
    if (o.frame || !o.root.isConnected) return;
    o.frame = requestAnimationFrame(() => { o.frame = 0; draw(o); });
  }

  function place(el, pos) {
    el.style.left = Math.round(pos.x) + 'px';
    el.style.top = Math.round(pos.y) + 'px';
  }

  function draw(o) {
    if (!o.loaded || !o.root.isConnected) return;
    const W = winW(), H = winH(), c = o.ctx, k = kOf(o);
    c.setTransform(o.dpr, 0, 0, o.dpr, 0, 0);
    c.clearRect(0, 0, W, H);
    c.drawImage(o.img, 0, 0, W, H);
    c.fillStyle = 'rgba(0,0,0,0.5)';
    c.fillRect(0, 0, W, H);
    let sizeText = '', sizeRect = null, titleText = '', titleRect = null;
    if (o.mode === 'free') {
      if (o.path.length >= 2) {
        const closed = !(o.drag && o.drag.kind === 'free');
        const trace = () => {
          c.beginPath();
          c.moveTo(o.path[0][0], o.path[0][1]);
          for (const [x, y] of o.path.slice(1)) c.lineTo(x, y);
          if (closed) c.closePath();
        };
        c.save();
        trace();
        c.clip();
        c.drawImage(o.img, 0, 0, W, H);
        c.restore();
        trace();
        c.setLineDash([]);
        c.lineWidth = 2;
        c.strokeStyle = '#fff';
        c.stroke();
        c.setLineDash([6, 4]);
        c.lineWidth = 1;
        c.strokeStyle = '#0b5c8a';
        c.stroke();
        c.setLineDash([]);
        const box = S.box(o.path);
        const p = S.toPic(box, k, o.res.w, o.res.h);
        sizeText = p.w + ' × ' + p.h;
        sizeRect = box;
      }
    } else {
      let r = o.sel;
      if (!r && o.hover && (o.mode === 'window' || o.mode === 'full')) r = o.hover.r;
      if (r && r.w > 0 && r.h > 0) {
        c.save();
        c.beginPath();
        c.rect(r.x, r.y, r.w, r.h);
        c.clip();
        c.drawImage(o.img, 0, 0, W, H);
        c.restore();
        c.lineWidth = 2;
        c.strokeStyle = o.kind === 'video' ? '#e5484d' : '#fff';
        c.strokeRect(r.x - 1, r.y - 1, r.w + 2, r.h + 2);
        c.lineWidth = 1;
        c.strokeStyle = '#0b5c8a';
        c.strokeRect(r.x - 2.5, r.y - 2.5, r.w + 5, r.h + 5);
        if (o.mode === 'rect' && o.sel && !o.done) {
          c.lineWidth = 1.5;
          for (const [, hx, hy] of S.handlePoints(r)) {
            c.fillStyle = '#fff';
            c.fillRect(hx - 4, hy - 4, 8, 8);
            c.strokeStyle = '#0b5c8a';
            c.strokeRect(hx - 4, hy - 4, 8, 8);
          }
        }
        const p = o.sel ? S.toPic(r, k, o.res.w, o.res.h) : o.hover.pic;
        sizeText = p.w + ' × ' + p.h;
        sizeRect = r;
        if (o.mode === 'window' && !o.sel && o.hover && o.hover.title) {
          titleText = o.hover.title;
          titleRect = r;
        }
      }
    }
    label(o.size, sizeText, sizeRect, W, H, false);
    label(o.title, titleText, titleRect, W, H, true);
    // The action buttons: a selection of 4 × 4 in rect mode (or a video), and no drag.
    const r = o.sel;
    const showActs = !o.done && !o.drag && r && r.w >= 4 && r.h >= 4 && (o.mode === 'rect' || o.kind === 'video');
    o.acts.hidden = !showActs;
    if (showActs) place(o.acts, S.actionPos(r, o.acts.offsetWidth, o.acts.offsetHeight, W, H));
    // The pointer's shape over the selection when nothing is dragged.
    if (!o.drag) {
      let shape = 'crosshair';
      if (o.mode === 'rect' && o.lastPt) {
        const [px, py] = o.lastPt;
        shape = S.cursor(S.handleAt(r, px, py, 7), S.inside(r, px, py));
      }
      o.root.style.cursor = shape;
    }
  }

  function label(el, text, r, W, H, above) {
    // Titles are text, never markup.
    el.textContent = text;
    el.hidden = !text || !r;
    if (el.hidden) return;
    place(el, S.labelPos(r, el.offsetWidth, el.offsetHeight, W, H, above));
  }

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
      if (S.pathOk(o.path)) { acceptPath(o); return; }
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
      refreshButton();
      refresh(o);
      return;
    }
    save(o, { x: pic.x, y: pic.y, w: pic.w, h: pic.h, points: [] });
  }

  // ---- keys, before the page's other handlers ----
  function onKey(o, e) {
    if (o !== ov) return;
    const k = e.key;
    const low = k.length === 1 ? k.toLowerCase() : k;
    const take = () => { e.preventDefault(); e.stopImmediatePropagation(); };
    // While the save runs the picker takes no input: a cancel then would let a new snip start,
    // and the save's own end would close that one.
    if (k === 'Escape') { take(); if (!o.done) cancel(); return; }
    if (k === 'Enter') {
      take();
      if (o.sel && (o.mode === 'rect' || o.kind === 'video')) accept(o);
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

  // ---- accepting and saving ----
  function accept(o) {
    if (o.done || !o.loaded) return;
    if (o.mode === 'free') {
      if (S.pathOk(o.path)) acceptPath(o);
      return;
    }
    const r = o.sel;
    if (!r || r.w < 2 || r.h < 2) return;
    const p = S.toPic(r, kOf(o), o.res.w, o.res.h);
    if (o.kind === 'video') record(o, p);
    else save(o, { x: p.x, y: p.y, w: p.w, h: p.h, points: [] });
  }

  // The region goes to the recorder, which takes the cover over and turns the window into the bar.
  async function record(o, p) {
    if (o.done) return;
    const opts = R.startOpts(o.res, p, recSettings());
    closePicker();
    try {
      await go('kxRecStart', opts);
    } catch (e) {
      go('kxSnipEnd', true).catch(() => {});
      busy = false;
      toast('Cannot start the recording: ' + errText(e), true);
      return;
    }
    busy = false;
  }

  function acceptPath(o) {
    save(o, S.pathSel(o.path, kOf(o), o.res.w, o.res.h));
  }

  async function save(o, sel) {
    if (o.done) return;
    o.done = true;
    o.drag = null;
    o.root.classList.add('snip-saving');
    o.acts.hidden = true;
    draw(o);
    const st = settings();
    let r;
    try {
      r = await go('kxSnipSave', o.res.id, sel, { copy: st.copy, open: true, dir: st.dir });
      if (!r || typeof r.path !== 'string') throw new Error('no file came back');
    } catch (e) {
      closePicker();
      go('kxSnipEnd', true).catch(() => {});
      busy = false;
      toast('Could not save the screenshot: ' + errText(e), true);
      return;
    }
    closePicker();
    go('kxSnipEnd', false).catch((e) => plog('error', 'kxSnipEnd: ' + errText(e)));
    busy = false;
    toast('Screenshot saved' + (r.copied ? ' and copied' : '') + ': ' + L.base(r.path) + (r.note ? '. ' + r.note : ''));
    const t = await app.openPath(r.path);
    if (t && st.markup && typeof window.kx.annotateImage === 'function') {
      try {
        await window.kx.annotateImage(r.path);
      } catch (e) {
        plog('error', 'annotateImage: ' + errText(e));
      }
    }
  }

  // ---- the Snip button and its menu ----
  const grp = h('span', 'snipgrp');
  grp.id = 'snipgrp';
  const snipBtn = h('button', '');
  snipBtn.id = 'btn-snip';
  const snipIcon = h('span', 'snip-ic');
  snipBtn.append(snipIcon, document.createTextNode(' Snip'));
  snipBtn.addEventListener('click', () => start());
  const arrow = app.btn('▾', 'Snip choices: screenshot or video, area, delay', () => toggleMenu(), 'snip-arrow');
  arrow.id = 'btn-snipmenu';
  grp.append(snipBtn, arrow);
  // Given way into the toolbar's "⋯" menu, the group is clicked as a whole: a snip.
  grp.addEventListener('click', (e) => { if (e.target === grp) start(); });
  if (app.ui.actions) app.ui.actions.prepend(grp);

  function refreshButton() {
    const video = settings().kind === 'video';
    snipIcon.textContent = video ? '🎬' : '📷';
    snipBtn.title = (video ? 'Record the screen' : 'Take a screenshot') + ' (Ctrl+Shift+S). Use the arrow for the other choices.';
  }

  const menu = h('div', 'snipmenu');
  menu.hidden = true;
  menu.setAttribute('role', 'menu');
  document.body.append(menu);
  function closeMenu() { menu.hidden = true; }
  function toggleMenu() {
    if (!menu.hidden) { closeMenu(); return; }
    fillMenu();
    menu.hidden = false;
    const p = S.menuPos(arrow.getBoundingClientRect(), menu.offsetWidth, winW());
    menu.style.left = Math.round(p.left) + 'px';
    menu.style.top = Math.round(p.top) + 'px';
  }
  function fillMenu() {
    const st = settings();
    menu.textContent = '';
    const group = (name, items) => {
      menu.append(h('div', 'sm-head', name));
      for (const [label, on, act] of items) {
        const b = h('button', 'sm-item');
        b.setAttribute('role', 'menuitemradio');
        b.setAttribute('aria-checked', on ? 'true' : 'false');
        b.append(h('span', 'sm-tick', on ? '✓' : ''), h('span', 'sm-label', label));
        b.addEventListener('click', () => {
          act();
          app.saveState();
          closeMenu();
          refreshButton();
          fillSettings();
        });
        menu.append(b);
      }
    };
    group('Capture', [['Screenshot', st.kind === 'shot', () => { state.snipKind = 'shot'; }],
      ['Video', st.kind === 'video', () => {
        state.snipKind = 'video';
        if (st.mode === 'free') state.snipMode = 'rect';
      }]]);
    group('Area', MODES.filter(([m]) => !(m === 'free' && st.kind === 'video'))
      .map(([m, , label]) => [label, st.mode === m, () => { state.snipMode = m; }]));
    group('Delay', DELAYS.map(([d, label]) => [label, st.delay === d, () => { state.snipDelay = d; }]));
    menu.append(h('div', 'sm-sep'));
    const more = h('button', 'sm-item', 'Snipping settings…');
    more.addEventListener('click', async () => {
      closeMenu();
      if (!app.settingsOpen()) await app.showSettings();
      setTimeout(() => { const sec = byId('snip-sec'); if (sec) sec.scrollIntoView({ block: 'start' }); }, 80);
    });
    menu.append(more);
  }
  document.addEventListener('mousedown', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && !arrow.contains(e.target)) closeMenu();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (!menu.hidden && e.key === 'Escape') { e.preventDefault(); e.stopImmediatePropagation(); closeMenu(); }
  }, true);

  // ---- Ctrl+Shift+S, before the page's other handlers; while editing it is the shell's Save as ----
  window.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || !e.shiftKey || e.altKey || String(e.key).toLowerCase() !== 's') return;
    if (ov || e.defaultPrevented) return;
    if (e.target && e.target.classList && e.target.classList.contains('keybox')) return;
    const t = app.activeTab();
    if (t && t.mode === 'edit') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    start();
  }, true);

  // ---- the key box ----
  // A read-only field that records a key combination; onPick gets each one chosen.
  function keyBox(key, onPick, tip) {
    const box = h('input', 'keybox');
    box.type = 'text';
    box.readOnly = true;
    box.title = tip || 'Click here, then press the keys';
    const kb = { el: box, key };
    const show = () => { box.value = L.keyDisplay(kb.key); };
    kb.set = (k) => { kb.key = k; show(); };
    box.addEventListener('focus', () => { box.value = 'Press the keys…'; });
    box.addEventListener('blur', show);
    box.addEventListener('keydown', (e) => {
      const c = L.keyChoice(e);
      if (c.ignore) return;
      e.preventDefault();
      e.stopPropagation();
      if (c.cancel) { box.blur(); return; }
      if (c.error) { toast(c.error, true); return; }
      kb.key = c.key;
      show();
      onPick(c.key);
      box.blur();
    });
    show();
    return kb;
  }

  // ---- the Snipping settings ----
  const set = {};
  let dirs = null;
  function dirText(d, def) { return d || '(' + (def || '…') + ')'; }
  function fillSettings() {
    if (!set.dir) return;
    const st = settings();
    const shots = dirs && dirs.shots;
    set.dir.textContent = dirText(st.dir, shots);
    set.dir.title = st.dir || shots || '';
    set.delay.value = String(st.delay);
    set.hide.checked = st.hide;
    set.cursor.checked = st.cursor;
    set.copy.checked = st.copy;
    set.markup.checked = st.markup;
    if (!set.recdir) return;
    const rs = recSettings();
    const recs = dirs && dirs.recs;
    set.recdir.textContent = dirText(rs.dir, recs);
    set.recdir.title = rs.dir || recs || '';
    set.recformat.value = rs.format;
    set.recfps.value = String(rs.fps);
    set.recmic.checked = rs.mic;
    set.recsystem.checked = rs.system;
    set.reccursor.checked = rs.cursor;
  }
  app.snipFillSettings = fillSettings;

  async function applyKey() {
    const key = set.key.key;
    const on = set.global.checked;
    state.snipKey = key;
    let r;
    try {
      r = await go('kxSnipHotkey', on, key);
    } catch (e) {
      r = { ok: false, error: errText(e) };
    }
    if (!r || !r.ok) {
      set.global.checked = false;
      state.snipGlobal = false;
      set.msg.textContent = String((r && r.error) || 'unknown error') + '. Pick another key.';
    } else {
      state.snipGlobal = on;
      set.msg.textContent = on ? 'Marrowquill starts a snip when you press ' + L.keyDisplay(key) +
        ', also when it is minimised, for as long as Marrowquill is running.' : '';
    }
    app.saveState();
  }

  async function buildSettings() {
    const box = byId('snip-settings');
    const P = app.settingsParts;
    if (!box || !P || box.hasChildNodes()) return;
    try {
      dirs = await go('kxSnipDirs');
    } catch (e) {
      dirs = null;
    }
    const st = settings();
    const check = (id, label, key, tip) => {
      const l = P.checkbox(id, label, tip);
      const c = l.querySelector('input');
      c.addEventListener('change', () => { state[key] = c.checked; app.saveState(); });
      set[key.replace(/^snip/, '').toLowerCase()] = c;
      return l;
    };
    const [change, open, def] = folderButtons(P, 'snip', 'snipDir', () => settings().dir || (dirs && dirs.shots), 'screenshot');
    set.dir = h('span', 'snip-dir');
    set.dir.id = 's-snipdir';
    set.delay = P.select('s-snipdelay', DELAYS.map(([d, label]) => [String(d), label]));
    set.delay.addEventListener('change', () => {
      state.snipDelay = Number(set.delay.value);
      app.saveState();
      refreshButton();
    });
    const global = P.checkbox('s-snipglobal', 'Start a snip from anywhere on the desktop');
    set.global = global.querySelector('input');
    set.global.checked = st.global;
    set.global.addEventListener('change', applyKey);
    set.key = keyBox(st.key, applyKey);
    set.key.el.id = 's-snipkey';
    const prt = P.button('s-snipprt', 'Print Screen', () => { set.key.set('printscreen'); applyKey(); }, 'Use the Print Screen key');
    set.msg = h('p', 'set-note');
    set.msg.id = 's-snipmsg';
    box.append(
      h('h3', 'snip-head', 'Screenshots'),
      P.row('Save screenshots in', set.dir, change, open, def),
      P.row('Delay', set.delay, h('p', 'set-note', 'Applies to the Snip button and the keys.')),
      P.row('When capturing', check('s-sniphide', 'Hide Marrowquill while capturing', 'snipHide'),
        check('s-snipcursor', 'Include the mouse pointer', 'snipCursor')),
      P.row('After capturing', check('s-snipcopy', 'Copy the screenshot to the clipboard', 'snipCopy'),
        check('s-snipmarkup', 'Open it in the markup editor', 'snipMarkup', 'Needs the markup editor of this version of Marrowquill')),
      P.row('Snip key', global, set.key.el, prt, set.msg));
    box.append(...recordingRows(P, check));
    fillSettings();
    const sec = byId('snip-sec');
    if (sec) sec.hidden = false;
    // Registered again at every start with the saved key.
    await applyKey();
  }

  // "Change…", "Open" and "Use default" of a folder setting; what names what the folder is made for.
  function folderButtons(P, id, key, current, what) {
    const change = P.button('s-' + id + 'dirchange', 'Change…', async () => {
      try {
        const f = await go('kxFolderDialog');
        if (f) { state[key] = f; app.saveState(); fillSettings(); }
      } catch (e) {
        toast(errText(e), true);
      }
    });
    const open = P.button('s-' + id + 'diropen', 'Open', async () => {
      try {
        await go('kxOpenExternal', current() || '');
      } catch (e) {
        toast('The folder does not exist yet. It is created with the first ' + what + '.');
      }
    });
    const def = P.button('s-' + id + 'dirdef', 'Use default', () => { state[key] = ''; app.saveState(); fillSettings(); });
    return [change, open, def];
  }

  // The "Screen recording" rows of the settings.
  function recordingRows(P, check) {
    const rs = recSettings();
    const [change, open, def] = folderButtons(P, 'rec', 'recDir', () => recSettings().dir || (dirs && dirs.recs), 'recording');
    set.recdir = h('span', 'snip-dir');
    set.recdir.id = 's-recdir';
    set.recformat = P.select('s-recformat', [['mp4', 'MP4 (H.264)'], ['webm', 'WebM (VP9)'],
      ['gif', 'Animated GIF (no sound, up to 960 wide)']]);
    set.recformat.addEventListener('change', () => { state.recFormat = set.recformat.value; app.saveState(); });
    set.recfps = P.select('s-recfps', R.FPS.map((f) => [String(f), f + ' frames/s']));
    set.recfps.addEventListener('change', () => { state.recFps = Number(set.recfps.value); app.saveState(); });
    const mic = check('s-recmic', 'Record the microphone', 'recMic');
    // Switched on with no device stored yet: the one the choice shows.
    set.recmic.addEventListener('change', () => {
      if (set.recmic.checked && !recSettings().micDevice && set.recdev.value) {
        state.recMicDevice = set.recdev.value;
        app.saveState();
      }
    });
    set.recdev = P.select('s-recmicdev', [['', 'Choose a microphone…']]);
    set.recdev.addEventListener('change', () => { state.recMicDevice = set.recdev.value; app.saveState(); });
    const refresh = P.button('s-recmicrefresh', 'Refresh', () => listMics());
    set.recnote = h('p', 'set-note');
    set.recnote.id = 's-recmicnote';
    const stop = keyBox(rs.stopKey, (k) => { state.recStopKey = k; app.saveState(); },
      'Click here, then press the keys that stop a recording');
    stop.el.id = 's-recstopkey';
    set.recstop = stop;
    listMics();
    return [
      h('h3', 'snip-head', 'Screen recording'),
      P.row('Save recordings in', set.recdir, change, open, def),
      P.row('Format', set.recformat, set.recfps),
      P.row('Sound', mic, set.recdev, refresh, set.recnote),
      P.row('', check('s-recsystem', 'Record the sound the computer plays', 'recSystem',
        'Records what comes out of the speakers (not what the microphone hears)'),
      check('s-reccursor', 'Show the mouse pointer in the video', 'recCursor')),
      P.row('Stop key', stop.el, h('p', 'set-note', 'While recording, Marrowquill becomes a small bar that keeps off the ' +
        'recorded area where the screen has room. Stop it with its Stop button or with this key, also when another ' +
        'program is in front.')),
    ];
  }

  // Fills the microphone choice from the program's list of sound sources.
  let micGen = 0;
  async function listMics() {
    if (!set.recdev) return;
    const gen = ++micGen;
    set.recnote.textContent = 'Looking for microphones…';
    let d;
    try {
      d = await go('kxRecDevices');
    } catch (e) {
      if (gen === micGen) set.recnote.textContent = errText(e);
      return;
    }
    if (gen !== micGen) return;
    const rs = recSettings();
    const c = R.micChoice(d && d.audio, !!(d && d.ffmpeg), rs.micDevice, rs.mic);
    set.recdev.textContent = '';
    for (const [v, label] of c.entries) {
      const op = document.createElement('option');
      op.value = v;
      op.textContent = label;
      set.recdev.append(op);
    }
    set.recdev.value = c.value;
    if (c.store) { state.recMicDevice = c.value; app.saveState(); }
    set.recnote.textContent = '';
  }

  // ---- the recorder's control bar ----
  let rb = null; // the bar: its element, parts, poll timer, last status
  kx.recBar = () => {
    if (rb) return;
    recActive = true;
    closeMenu();
    const el = h('div', 'recbar');
    el.id = 'recbar';
    const dot = h('span', 'rec-dot');
    const time = h('span', 'rec-time', '00:00:00');
    const msg = h('span', 'rec-msg');
    const pause = app.btn('Pause', '', () => onPause());
    pause.id = 'rec-pause';
    pause.disabled = true;
    const stop = app.btn('Stop', 'Stop and save (' + L.keyDisplay(recSettings().stopKey) + ')', () => onStop(), 'primary');
    stop.id = 'rec-stop';
    el.append(dot, time, msg, h('span', 'rec-gap'), pause, stop);
    document.body.append(el);
    const b = { el, dot, time, msg, pause, stop, timer: 0, last: null, ended: false, polling: false };
    rb = b;
    const poll = async () => {
      if (b.ended || b.polling) return;
      b.polling = true;
      let s;
      try {
        s = await go('kxRecStatus');
      } catch (e) {
        s = null; // skipped; the next poll comes 300 ms later
      }
      b.polling = false;
      if (s && !b.ended) showStatus(b, s);
    };
    b.timer = setInterval(poll, 300);
    poll();
  };
  kx.recStarted = () => {};
  kx.recEnded = async () => {
    const b = rb;
    if (!b) { recActive = false; return; }
    let s = null;
    try {
      s = await go('kxRecStatus');
    } catch (e) {
      s = null;
    }
    endBar(b, s);
  };

  function showStatus(b, s) {
    b.last = s;
    const v = R.view(s);
    b.dot.className = v.dot;
    b.time.textContent = v.time;
    b.pause.textContent = v.pause;
    b.pause.disabled = !v.pauseOn;
    b.stop.disabled = !v.stopOn;
    b.msg.textContent = v.msg;
    if (v.end) endBar(b, s);
  }

  async function onPause() {
    const b = rb;
    if (!b) return;
    try {
      await go(b.last && b.last.state === 'paused' ? 'kxRecResume' : 'kxRecPause');
    } catch (e) {
      toast(errText(e), true);
    }
  }

  async function onStop() {
    const b = rb;
    if (!b) return;
    b.pause.disabled = true;
    b.stop.disabled = true;
    try {
      await go('kxRecStop');
    } catch (e) {
      toast(errText(e), true);
    }
  }

  // Once per bar: the bar goes, then the notes, the failure or the saved file, opened as a tab.
  function endBar(b, s) {
    if (b.ended) return;
    b.ended = true;
    clearInterval(b.timer);
    b.el.remove();
    if (rb === b) rb = null;
    recActive = false;
    const msgs = R.endToasts(s);
    // One toast shows at a time: the last (the saved file or the failure) stays up. A status that
    // says "done" can come just before the window stops being the bar, which hides the toasts: they
    // wait for it (3 s at most).
    let waits = 0;
    const show = () => {
      if (document.body.classList.contains('rec-bar') && waits++ < 30) { setTimeout(show, 100); return; }
      msgs.forEach(([text, err], i) => setTimeout(() => toast(text, err), i * 1500));
    };
    show();
    if (s && s.state === 'done' && s.path) {
      Promise.resolve(app.openPath(s.path)).catch((e) => toast(errText(e), true));
    }
  }

  // ---- the start ----
  async function onShellReady() {
    refreshButton();
    try {
      await buildSettings();
    } catch (e) {
      plog('error', 'snip settings: ' + errText(e));
    }
    let args = null;
    try {
      args = await go('kxArgs');
    } catch (e) {
      args = null;
    }
    if (args && typeof args.snip === 'string' && args.snip) kx.snipFromOutside(args.snip);
  }
  refreshButton();
  const prevReady = app.onReady;
  app.onReady = function () {
    const r = typeof prevReady === 'function' ? prevReady() : undefined;
    onShellReady().catch((e) => plog('error', 'snip start: ' + errText(e)));
    return r;
  };
  if (app.isReady()) onShellReady().catch((e) => plog('error', 'snip start: ' + errText(e)));

  Object.assign(app, { snipStart: start, snipBusy: () => busy, snipOpen: () => ov, recActive: () => recActive });

  const css = document.createElement('style');
  css.id = 'snip-css';
  css.textContent = `
.snipgrp { display: inline-flex; }
.snipgrp #btn-snip { border-top-right-radius: 0; border-bottom-right-radius: 0; }
.snipgrp .snip-arrow { border-top-left-radius: 0; border-bottom-left-radius: 0; border-left: none; padding-left: 4px; padding-right: 4px; }
.snipmenu { position: fixed; z-index: 70; min-width: 180px; padding: 4px 0; background: var(--bg); color: var(--fg); border: 1px solid var(--line); border-radius: 6px; box-shadow: 0 6px 24px #0004; font-size: 13px; }
.snipmenu[hidden] { display: none; }
.snipmenu .sm-head { padding: 4px 12px 2px; color: var(--muted); font-size: 11px; text-transform: uppercase; letter-spacing: 0.04em; }
.snipmenu .sm-item { display: flex; gap: 6px; width: 100%; text-align: left; border: none; border-radius: 0; background: none; color: inherit; padding: 3px 12px; font: inherit; }
.snipmenu .sm-item:hover { background: var(--hover); }
.snipmenu .sm-tick { width: 1em; }
.snipmenu .sm-sep { border-top: 1px solid var(--line); margin: 4px 0; }
.snip-count { position: fixed; z-index: 80; right: 16px; bottom: 40px; padding: 8px 14px; border-radius: 8px; background: #000c; color: #fff; font-size: 15px; }
.snip-ov { position: fixed; inset: 0; z-index: 1000; overflow: hidden; outline: none; cursor: crosshair; user-select: none; touch-action: none; background: #000; }
.snip-ov canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
.snip-ov .snip-size, .snip-ov .snip-title { position: absolute; padding: 2px 6px; border-radius: 4px; background: #000c; color: #fff; font: 12px var(--ui-font); white-space: nowrap; pointer-events: none; max-width: 60vw; overflow: hidden; text-overflow: ellipsis; }
.snip-ov .snip-acts { position: absolute; display: flex; gap: 6px; }
.snip-ov .snip-bar { position: absolute; display: flex; align-items: center; gap: 4px; padding: 5px 8px; border-radius: 8px; background: #1f2328ee; color: #fff; font: 13px var(--ui-font); box-shadow: 0 4px 18px #0008; cursor: default; }
.snip-ov .snip-bar button, .snip-ov .snip-acts button { display: inline-flex; gap: 5px; align-items: center; padding: 4px 9px; border: 1px solid #fff3; border-radius: 5px; background: #ffffff14; color: #fff; font: inherit; cursor: pointer; }
.snip-ov .snip-bar button.on { background: #2563c9; border-color: #2563c9; }
.snip-ov .snip-bar button:disabled { opacity: 0.4; cursor: default; }
.snip-ov .snip-acts button { background: #1f2328ee; }
.snip-ov .snip-acts button:first-child { background: #2563c9; border-color: #2563c9; }
.snip-ov .snip-sep { width: 1px; height: 20px; background: #fff4; margin: 0 4px; }
.snip-ov .snip-hint { position: absolute; padding: 4px 10px; border-radius: 6px; background: #000a; color: #fff; font: 13px var(--ui-font); white-space: pre; cursor: default; }
.snip-ov.snip-saving .snip-bar, .snip-ov.snip-saving .snip-acts { opacity: 0.5; pointer-events: none; }
body.rec-bar #app, body.rec-bar #toast, body.rec-bar .snipmenu, body.rec-bar .snip-count { display: none !important; }
body.rec-bar { background: #1c2026 !important; overflow: hidden; }
.recbar { display: none; }
body.rec-bar .recbar { position: fixed; inset: 0; z-index: 2000; display: flex; align-items: center; gap: 10px; padding: 0 12px; background: #1c2026; color: #e8eaed; font: 13px var(--ui-font); user-select: none; }
.recbar .rec-time { font-size: 17px; font-weight: bold; font-variant-numeric: tabular-nums; }
.recbar .rec-msg { font-size: 12px; color: #9aa4ae; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.recbar .rec-gap { flex: 1; }
.recbar .rec-dot { width: 12px; height: 12px; border-radius: 50%; background: #e5484d; flex: none; }
.recbar .rec-dot.recording { animation: rec-pulse 1.2s ease-in-out infinite; }
.recbar .rec-dot.paused, .recbar .rec-dot.countdown, .recbar .rec-dot.preparing, .recbar .rec-dot.stopping { background: #8c97a1; }
@keyframes rec-pulse { 50% { opacity: 0.35; } }
.recbar button { padding: 4px 12px; border: 1px solid #fff3; border-radius: 5px; background: #ffffff14; color: #fff; font: inherit; cursor: pointer; }
.recbar button#rec-stop { background: #c93c40; border-color: #c93c40; }
.recbar button:disabled { opacity: 0.4; cursor: default; }
#snip-settings .snip-head { font-size: 13px; margin: 12px 0 4px; }
#snip-settings .snip-dir { font-family: var(--code-font); font-size: 12px; overflow-wrap: anywhere; }
#snip-settings .keybox { width: 180px; cursor: pointer; }
`;
  document.head.append(css);
})();
