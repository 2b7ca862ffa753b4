// The markup editor's tools and the options bar under the toolbar: colours, sizes and styles for
// new marks and for the selected one.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const { h } = app;
  const mk = app.mk;
  const { commit, deleteSel, duplicateSel, GROUP, redraw, replaceMark, selected } = mk;

  const PALETTE = ['#000000', '#767676', '#ffffff', '#e81123', '#f7630c', '#fff100', '#16c60c', '#00b7c3', '#0078d7',
    '#886ce4', '#e3008c', '#8e562e', '#750b1c', '#0b6a0b'];
  const HINTS = {
    select: 'Click a mark to select it, drag to move it, Delete removes it. Drag empty space to pan.',
    pen: 'Draw with the mouse, a pen or a finger. Hold the pen on the ruler edge to draw straight.',
    pencil: 'Draw with the mouse, a pen or a finger. Pen pressure changes the line width.',
    hl: 'Drag over text to highlight it.',
    eraser: 'Drag over marks to remove them. Each mark goes in one piece.',
    text: 'Click where the text should go, type, then click elsewhere or press Esc.',
    arrow: 'Drag from the tail to the point. Shift snaps to 45 degrees.',
    line: 'Drag to draw a straight line. Shift snaps to 45 degrees.',
    rect: 'Drag a corner to the opposite corner. Shift makes a square.',
    ellipse: 'Drag a corner to the opposite corner. Shift makes a circle.',
    blur: 'Drag over what you want to hide. Pixelate and black box cannot be undone by anyone who gets the saved picture.',
    step: 'Click to place the next number.',
    crop: 'Drag the handles or the inside of the frame. Enter applies the crop, Esc cancels.',
  };
  const RANGE = { pen: [1, 24], pencil: [1, 24], hl: [3, 60], shape: [1, 24], text: [8, 96], step: [8, 40], blur: [1, 12] };
  const BLUR_MODES = [['pixelate', 'Pixelate'], ['blur', 'Blur'], ['black', 'Black box']];

  // ---- tools ----
  function setTool(ed, tool) {
    mk.commitText(ed);
    if (ed.tool === 'crop' && tool !== 'crop') ed.crop = null;
    ed.g = null; ed.draft = null; ed.erasing = null;
    if (tool !== 'select') ed.sel = 0;
    ed.tool = tool;
    if (tool === 'crop') ed.crop = M.cropInit(ed.base.width, ed.base.height, ed.aspect);
    for (const b of ed.toolBtns) {
      const on = b.dataset.tool === tool;
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', String(on));
    }
    ed.stage.style.cursor = tool === 'select' ? 'grab' : tool === 'text' ? 'text' : 'crosshair';
    buildOptions(ed);
    redraw(ed);
  }
  function cfgTarget(ed) {
    const sel = ed.tool === 'select' ? selected(ed) : null;
    if (sel) return { group: GROUP[sel.type], mark: sel };
    if (ed.te) return { group: 'text', mark: null };
    return { group: GROUP[ed.tool] || null, mark: null };
  }
  // Sets a group value for new marks and, when a mark is the target, on a copy of it.
  function setValue(ed, key, value, live) {
    const tg = cfgTarget(ed);
    if (!tg.group) return;
    ed.cfg[tg.group][key] = value;
    const markKey = key === 'str' ? 'str' : key;
    const markVal = key === 'size' ? value * ed.u : value;
    if (ed.te) {
      ed.te[markKey] = markVal;
      mk.styleTA(ed);
      redraw(ed);
      ed.ta.focus();
      return;
    }
    const o = tg.mark;
    if (o) {
      if (key === 'size' && o.type === 'blur') return;
      const n = Object.assign({}, o, { [markKey]: markVal });
      replaceMark(ed, o, n);
      if (live) redraw(ed); else commit(ed, 'change');
    }
  }
  function buildOptions(ed) {
    const bar = ed.opts;
    bar.textContent = '';
    bar.append(h('span', 'mk-hint', HINTS[ed.tool]));
    const sel = ed.tool === 'select' ? selected(ed) : null;
    if (sel) {
      if (sel.type === 'text') bar.append(app.btn('Edit text', '', () => mk.openText(ed, sel)));
      bar.append(app.btn('Delete', 'Remove the selected mark (Delete)', () => deleteSel(ed)),
        app.btn('Duplicate', 'Copy the selected mark next to itself (Ctrl+D)', () => duplicateSel(ed)));
    }
    if (ed.tool === 'crop') { mk.buildCropOptions(ed, bar); return; }
    const tg = cfgTarget(ed);
    if (!tg.group) return;
    const g = ed.cfg[tg.group];
    const cur = tg.mark || (tg.group === 'text' && ed.te) || null;
    if (tg.group !== 'blur') {
      const sw = h('span', 'mk-swatches');
      const color = cur ? cur.color : g.color;
      for (const p of PALETTE) {
        const b = h('button', 'mk-sw');
        b.style.background = p;
        b.title = p;
        b.setAttribute('aria-label', 'Colour ' + p);
        b.setAttribute('aria-pressed', String(p === String(color).toLowerCase()));
        b.addEventListener('click', () => { setValue(ed, 'color', p, false); buildOptions(ed); });
        sw.append(b);
      }
      const pick = document.createElement('input');
      pick.type = 'color';
      pick.className = 'mk-pick';
      pick.title = 'Pick any colour';
      pick.value = /^#[0-9a-f]{6}$/i.test(color) ? color : '#000000';
      pick.addEventListener('input', () => setValue(ed, 'color', pick.value, true));
      pick.addEventListener('change', () => { setValue(ed, 'color', pick.value, false); buildOptions(ed); });
      sw.append(pick);
      bar.append(sw);
    }
    if (tg.group === 'blur') {
      const mode = cur ? cur.mode : g.mode;
      for (const [id, label] of BLUR_MODES) {
        const b = app.btn(label, '', () => { setValue(ed, 'mode', id, false); buildOptions(ed); });
        b.setAttribute('aria-pressed', String(mode === id));
        b.classList.toggle('on', mode === id);
        bar.append(b);
      }
      if (mode !== 'black') bar.append(slider(ed, 'Strength', 1, 12, cur ? cur.str : g.str, 'str'));
    } else {
      const [lo, hi] = RANGE[tg.group];
      const val = cur ? Math.round(cur.size / ed.u) : g.size;
      bar.append(slider(ed, tg.group === 'text' || tg.group === 'step' ? 'Size' : 'Thickness', lo, hi, val, 'size'));
    }
    const boxSel = sel && (sel.type === 'rect' || sel.type === 'ellipse');
    if (tg.group === 'shape' && (boxSel || (!sel && (ed.tool === 'rect' || ed.tool === 'ellipse')))) {
      const fill = sel ? sel.fill : g.fill;
      bar.append(app.btn(fill ? 'Filled' : 'Outline', 'Switch between an outline and a solid shape', () => {
        setValue(ed, 'fill', !fill, false);
        buildOptions(ed);
      }));
    }
    if (tg.group === 'text') {
      const bold = cur ? cur.bold : g.bold;
      const b = app.btn('Bold', '', () => { setValue(ed, 'bold', !bold, false); buildOptions(ed); });
      b.setAttribute('aria-pressed', String(!!bold));
      b.classList.toggle('on', !!bold);
      bar.append(b);
    }
  }
  function slider(ed, label, lo, hi, val, key) {
    const wrap = h('label', 'mk-slider');
    const r = document.createElement('input');
    r.type = 'range';
    r.min = String(lo); r.max = String(hi); r.step = '1';
    r.value = String(val);
    const out = h('span', 'mk-val', String(val));
    r.addEventListener('input', () => { out.textContent = r.value; setValue(ed, key, Number(r.value), true); });
    r.addEventListener('change', () => setValue(ed, key, Number(r.value), false));
    wrap.append(document.createTextNode(label + ' '), r, out);
    return wrap;
  }

  Object.assign(mk, { buildOptions, setTool });
})();
