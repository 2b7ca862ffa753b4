// The markup editor's text panel: the text read from the picture, copied or hidden under
// pixelation.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const { h, go, errText, toast } = app;
  const mk = app.mk;
  const { commit, commitText, newId, pngURL, redraw } = mk;

  let nextOcrId = 1;
  const ocrWaiting = new Map();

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

  Object.assign(mk, { drawSide, lineBox, ocrWaiting, readText });
})();
