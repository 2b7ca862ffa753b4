// The picture viewer: fit, zoom and turn, panning, the other pictures of the folder, the details
// panel and copying the picture.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const L = window.kxLib;
  const {
    activate, applyInfo, btn, copyText, errText, fmtTime, go, h, isActive, openExternal, saveState, showActive,
    tabByPath, toast, types, updateTab,
  } = app;
  const vw = app.vw;

  function imgState(t) {
    if (!t.img) t.img = { mode: 'fit', scale: 1, rot: 0, ocr: null, panel: true, w: 0, h: 0, img: null };
    return t.img;
  }
  function drawImage(t) {
    const s = imgState(t);
    const bar = h('div', 'imgbar');
    const prev = btn('◀ Previous', 'Previous image in the folder (←)', () => stepImage(t, -1));
    const next = btn('Next ▶', 'Next image in the folder (→)', () => stepImage(t, 1));
    const pos = h('span', 'imgpos');
    const scale = h('span', 'imgscale');
    bar.append(prev, next, pos,
      btn('Fit', 'Fit the window (0)', () => imgFit(t)),
      btn('1:1', 'Actual pixels (1)', () => imgSetScale(t, 1)),
      btn('−', 'Zoom out (−, or Ctrl+wheel)', () => imgZoom(t, 1 / 1.25)),
      btn('+', 'Zoom in (+, or Ctrl+wheel)', () => imgZoom(t, 1.25)),
      btn('⟳', 'Rotate a quarter turn (R)', () => imgRotate(t)),
      scale,
      btn('Analyze image', 'Read the text in the picture (Tesseract OCR) and turn addresses, phones and links into links', () => app.hook('analyzeImage', t)),
      btn('▥', 'Show or hide the side panel', () => { s.panel = !s.panel; view.classList.toggle('nopanel', !s.panel); }));
    const view = h('div', 'imgview');
    view.classList.toggle('nopanel', !s.panel);
    const stage = h('div', 'stage');
    const holder = h('div', 'holder');
    const img = document.createElement('img');
    img.draggable = false;
    img.alt = t.name;
    holder.append(img);
    stage.append(holder);
    const panel = h('div', 'imgpanel');
    view.append(stage, panel);
    t.body.classList.add('imgbody');
    t.body.append(bar, view);
    s.img = img;
    s.stage = stage;
    s.holder = holder;
    s.scaleEl = scale;
    s.posEl = pos;
    s.prevBtn = prev;
    s.nextBtn = next;
    s.panelEl = panel;
    img.addEventListener('load', () => {
      s.w = img.naturalWidth || 800;
      s.h = img.naturalHeight || 600;
      s.failed = false;
      layoutImage(t);
      drawImgPanel(t);
    });
    img.addEventListener('error', () => {
      s.failed = true;
      holder.textContent = '';
      holder.append(h('div', 'notice', 'This image could not be shown.'));
      drawImgPanel(t);
    });
    img.src = t.url;
    // Pan by dragging; double click switches between fit and 1:1; Ctrl+wheel zooms.
    let drag = null;
    stage.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('.ocrmark')) return;
      drag = { x: e.clientX, y: e.clientY, l: stage.scrollLeft, t: stage.scrollTop };
      stage.setPointerCapture(e.pointerId);
      stage.classList.add('panning');
      e.preventDefault();
    });
    stage.addEventListener('pointermove', (e) => {
      if (!drag) return;
      stage.scrollLeft = drag.l - (e.clientX - drag.x);
      stage.scrollTop = drag.t - (e.clientY - drag.y);
    });
    const endDrag = () => { drag = null; stage.classList.remove('panning'); };
    stage.addEventListener('pointerup', endDrag);
    stage.addEventListener('pointercancel', endDrag);
    stage.addEventListener('dblclick', () => { if (s.mode === 'fit') imgSetScale(t, 1); else imgFit(t); });
    stage.addEventListener('wheel', (e) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      e.stopPropagation();
      imgZoom(t, e.deltaY < 0 ? 1.15 : 1 / 1.15);
    }, { passive: false });
    if (!s.ro) {
      s.ro = new ResizeObserver(() => { if (s.mode === 'fit') layoutImage(t); });
    }
    s.ro.disconnect();
    s.ro.observe(stage);
    loadSiblings(t);
    drawImgPanel(t);
  }
  function layoutImage(t) {
    const s = imgState(t);
    if (!s.img || !s.w) return;
    if (s.mode === 'fit') s.scale = L.fitScale(s.stage.clientWidth, s.stage.clientHeight, s.w, s.h, s.rot);
    const q = s.rot === 90 || s.rot === 270;
    const w = s.w * s.scale;
    const hh = s.h * s.scale;
    const bw = q ? hh : w;
    const bh = q ? w : hh;
    s.holder.style.width = bw + 'px';
    s.holder.style.height = bh + 'px';
    s.img.style.width = w + 'px';
    s.img.style.height = hh + 'px';
    s.img.style.left = (bw - w) / 2 + 'px';
    s.img.style.top = (bh - hh) / 2 + 'px';
    s.img.style.transform = 'rotate(' + s.rot + 'deg)';
    layoutOcr(t);
    s.scaleEl.textContent = Math.round(s.scale * 100) + '%';
    if (isActive(t)) app.refreshZoom();
  }
  // The recognised lines' marks lie over the picture, turned and scaled with it.
  function layoutOcr(t) {
    const s = imgState(t);
    const layer = s.ocrLayer;
    if (!layer || !s.img) return;
    for (const k of ['width', 'height', 'left', 'top', 'transform']) layer.style[k] = s.img.style[k];
  }
  function imgFit(t) {
    const s = imgState(t);
    s.mode = 'fit';
    layoutImage(t);
  }
  function imgSetScale(t, scale) {
    const s = imgState(t);
    const st = s.stage;
    const cx = st ? (st.scrollLeft + st.clientWidth / 2) / Math.max(1, st.scrollWidth) : 0.5;
    const cy = st ? (st.scrollTop + st.clientHeight / 2) / Math.max(1, st.scrollHeight) : 0.5;
    s.mode = 'manual';
    s.scale = L.clampImgScale(scale);
    layoutImage(t);
    if (st) {
      st.scrollLeft = cx * st.scrollWidth - st.clientWidth / 2;
      st.scrollTop = cy * st.scrollHeight - st.clientHeight / 2;
    }
  }
  function imgZoom(t, f) {
    imgSetScale(t, imgState(t).scale * f);
  }
  function imgRotate(t) {
    const s = imgState(t);
    s.rot = (s.rot + 90) % 360;
    layoutImage(t);
  }
  async function loadSiblings(t) {
    if (t.siblings && L.same(t.sibDir, t.dir)) { drawImgPanel(t); return; }
    const dir = t.dir;
    try {
      const r = await go('kxList', dir, false);
      t.siblings = (r && Array.isArray(r.entries) ? r.entries : []).filter((e) => !e.dir && e.kind === 'image').map((e) => e.path);
    } catch (e) {
      t.siblings = [t.path];
    }
    t.sibDir = dir;
    drawImgPanel(t);
  }
  function sibIndex(t) {
    const list = t.siblings || [];
    return list.findIndex((p) => L.same(p, t.path));
  }
  async function stepImage(t, d, absolute) {
    const list = t.siblings || [];
    if (!list.length) return;
    const i = sibIndex(t);
    const j = absolute != null ? absolute : i + d;
    if (j < 0 || j >= list.length || j === i) return;
    const p = list[j];
    if (tabByPath(p) && !L.same(p, t.path)) { activate(tabByPath(p).id); return; }
    let fi;
    try {
      fi = await go('kxLoad', p);
    } catch (e) {
      toast('Cannot open: ' + errText(e), true);
      return;
    }
    t.exif = [];
    t.gps = null;
    applyInfo(t, fi);
    const s = imgState(t);
    s.rot = 0;
    s.ocr = null;
    t.scroll = 0;
    updateTab(t);
    app.drawPane(t);
    app.pushRecent(t.path);
    app.revealInTree(t.path);
    if (isActive(t)) showActive();
    saveState();
  }
  function drawImgPanel(t) {
    const s = imgState(t);
    const p = s.panelEl;
    if (!p) return;
    const list = t.siblings || [];
    const i = sibIndex(t);
    const n = list.length;
    s.posEl.textContent = n >= 2 && i >= 0 ? (i + 1) + ' of ' + n : '';
    const noPrev = i <= 0;
    const noNext = i < 0 || i >= n - 1;
    s.prevBtn.disabled = noPrev;
    s.nextBtn.disabled = noNext;
    p.textContent = '';
    p.append(h('h3', '', 'In this folder'));
    const others = n - 1;
    p.append(h('p', 'sib', n <= 1 || i < 0 ? 'This is the only image in the folder.'
      : others + ' more image' + (others === 1 ? '' : 's') + ' in this folder (' + (i + 1) + ' of ' + n + ')'));
    const nav = h('div', 'nav');
    const bp = btn('← Previous', '', () => stepImage(t, -1));
    const bn = btn('Next →', '', () => stepImage(t, 1));
    bp.disabled = noPrev;
    bn.disabled = noNext;
    nav.append(bp, bn);
    p.append(nav, h('h3', '', 'Details'));
    const tbl = h('table', 'details');
    const row = (k, v) => {
      const tr = h('tr');
      tr.append(h('th', '', k), h('td', '', v));
      tbl.append(tr);
    };
    row('Name', t.name);
    row('Folder', t.dir);
    row('Type', types.label.get(L.extOf(t.name)) || t.kind);
    row('Size', L.fmtSize(t.size));
    if (s.w && !s.failed) {
      const px = s.w * s.h;
      row('Dimensions', s.w + ' × ' + s.h + ' px' + (px >= 1000000 ? ' · ' + (px / 1000000).toFixed(1) + ' MP' : ''));
    }
    row('Modified', fmtTime(t.mod));
    for (const kv of t.exif || []) if (kv && kv.k) row(kv.k, kv.v || '');
    p.append(tbl);
    const acts = h('div', 'imgacts');
    if (t.gps) {
      acts.append(btn('📍 Where it was taken', '', () => {
        openExternal('https://www.openstreetmap.org/search?query=' + encodeURIComponent(t.gps[0] + ',' + t.gps[1]));
      }));
    }
    acts.append(btn('Copy path', '', () => copyText(t.path, 'Path copied')), btn('Copy image', '', () => copyImage(t)));
    p.append(acts);
    app.hook('drawOcr', t);
  }
  // The picture comes from the program: the page itself may not read other files.
  async function copyImage(t) {
    const s = imgState(t);
    try {
      const d = await go('kxImageRead', t.path);
      const img = new Image();
      img.src = 'data:' + d.mime + ';base64,' + d.data;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth || s.w;
      c.height = img.naturalHeight || s.h;
      c.getContext('2d').drawImage(img, 0, 0);
      const blob = await new Promise((res, rej) => {
        try { c.toBlob((b) => (b ? res(b) : rej(new Error('no picture data'))), 'image/png'); } catch (e) { rej(e); }
      });
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
      toast('Image copied');
    } catch (e) {
      toast('Could not copy the image: ' + errText(e), true);
    }
  }
  function imageKey(t, e) {
    const s = imgState(t);
    const k = e.key;
    if (k === 'ArrowLeft' || k === 'PageUp') stepImage(t, -1);
    else if (k === 'ArrowRight' || k === 'PageDown') stepImage(t, 1);
    else if (k === 'Home') stepImage(t, 0, 0);
    else if (k === 'End') stepImage(t, 0, (t.siblings || []).length - 1);
    else if (k === '+' || k === '=') imgZoom(t, 1.25);
    else if (k === '-') imgZoom(t, 1 / 1.25);
    else if (k === '0') imgFit(t);
    else if (k === '1') imgSetScale(t, 1);
    else if (k === 'r' || k === 'R') imgRotate(t);
    else return false;
    void s;
    return true;
  }

  Object.assign(vw, { drawImage });
  Object.assign(app, { imageKey, imgFit, imgState, imgZoom, layoutOcr });
})();
