// The snip picker over the frozen desktop: opening and closing it, its bar of modes and kinds,
// and drawing the selection, at most once a frame.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const S = L.snip;
  const { errText, h, plog, state, toast } = app;
  const sn = app.sn;
  const { go, MODES, settings } = sn;

  // ---- the picker ----
  function openPicker(res) {
    if (!res || typeof res !== 'object' || !(res.w > 0) || !(res.h > 0)) return;
    // A new session replaced the one an open picker showed.
    if (sn.ov) closePicker();
    sn.busy = true;
    const st = settings();
    const o = {
      res, kind: st.kind, mode: st.mode, sel: null, hover: null, drag: null, path: [], done: false,
      img: new Image(), dpr: window.devicePixelRatio || 1, frame: 0, loaded: false,
    };
    sn.ov = o;
    const root = h('div', 'snip-ov');
    root.tabIndex = -1;
    const canvas = h('canvas');
    const size = h('div', 'snip-size');
    const title = h('div', 'snip-title');
    const acts = h('div', 'snip-acts');
    const capture = app.btn('Capture', 'Enter', () => sn.accept(o));
    const cancelB = app.btn('Cancel', '', () => cancel());
    acts.append(capture, cancelB);
    const bar = h('div', 'snip-bar');
    // One row of buttons, one for each choice; the buttons by choice.
    const choices = (list, cls, key, pick) => {
      const btns = {};
      for (const [v, icon, label] of list) {
        const b = h('button', cls, icon ? undefined : label);
        if (icon) b.append(h('span', 'ic', icon), h('span', 'lb', label));
        b.title = label;
        b.dataset[key] = v;
        b.addEventListener('click', () => pick(o, v));
        btns[v] = b;
        bar.append(b);
      }
      return btns;
    };
    const modeBtns = choices(MODES, 'snip-mode', 'mode', setMode);
    bar.append(h('span', 'snip-sep'));
    const kindBtns = choices([['shot', null, 'Screenshot'], ['video', null, 'Video']], 'snip-kind', 'kind', setKind);
    bar.append(h('span', 'snip-sep'));
    const close = app.btn('✕', 'Close (Esc)', () => cancel(), 'snip-close');
    bar.append(close);
    const hint = h('div', 'snip-hint');
    for (const el of [size, title, acts]) el.hidden = true;
    root.append(canvas, size, title, acts, bar, hint);
    Object.assign(o, { root, canvas, ctx: canvas.getContext('2d'), size, title, acts, capture, bar, hint, modeBtns, kindBtns });
    document.body.append(root);
    document.body.classList.add('snip-on');

    o.onKey = (e) => sn.onKey(o, e);
    o.onResize = () => { layout(o); refresh(o); };
    window.addEventListener('keydown', o.onKey, true);
    window.addEventListener('resize', o.onResize);
    root.addEventListener('pointerdown', (e) => sn.onDown(o, e));
    root.addEventListener('pointermove', (e) => sn.onMove(o, e));
    root.addEventListener('pointerup', (e) => sn.onUp(o, e));
    root.addEventListener('pointercancel', () => { o.drag = null; refresh(o); });
    root.addEventListener('dblclick', (e) => {
      if (o.done || o.mode !== 'rect' || inChrome(o, e.target)) return;
      if (S.inside(o.sel, e.clientX, e.clientY)) sn.accept(o);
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
      if (o !== sn.ov || o.done) return;
      o.loaded = true;
      layout(o);
      refresh(o);
      root.focus();
    };
    o.img.onerror = () => {
      if (o !== sn.ov) return;
      toast('Could not show the screen picture', true);
      cancel();
    };
    o.img.src = String(res.image || '');
    refreshBar(o);
  }

  function closePicker() {
    const o = sn.ov;
    if (!o) return;
    o.done = true;
    window.removeEventListener('keydown', o.onKey, true);
    window.removeEventListener('resize', o.onResize);
    if (o.frame) cancelAnimationFrame(o.frame);
    o.root.remove();
    document.body.classList.remove('snip-on');
    sn.ov = null;
  }

  function cancel() {
    if (!sn.ov) return;
    closePicker();
    go('kxSnipEnd', true).catch((e) => plog('error', 'kxSnipEnd: ' + errText(e)));
    sn.busy = false;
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
    sn.refreshButton();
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
    sn.refreshButton();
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
    if (showActs) {
      // Inside the screen that holds the selection, clear of its edges (one it shares with another too).
      const screens = S.monitors(o.res).map((m) => S.clipPic(m, o.res.w, o.res.h)).filter(Boolean).map((m) => S.toPage(m, k));
      const screen = S.screenOf(r, screens) || { x: 0, y: 0, w: W, h: H };
      // Whole pixels up: a button's width has a fraction, which offsetWidth rounds either way.
      const box = o.acts.getBoundingClientRect();
      place(o.acts, S.actionPos(r, Math.ceil(box.width), Math.ceil(box.height), screen));
    }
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

  Object.assign(sn, { cancel, closePicker, draw, inChrome, kOf, openPicker, refresh, refreshBar, setMode, winH,
    winW });
})();
