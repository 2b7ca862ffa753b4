// The markup editor's text tool: a text mark is typed in place in a text area over the canvas.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const mk = app.mk;
  const { buildOptions, commit, fontOf, measure, newId, redraw, replaceMark, sx, sy } = mk;

  // ---- text editing in place ----
  function openText(ed, o) {
    commitText(ed);
    if (o) {
      ed.te = Object.assign({}, o);
      ed.sel = o.id;
    } else {
      const [x, y] = ed.pendingText;
      const g = ed.cfg.text;
      ed.te = { id: 0, type: 'text', x, y, text: '', size: g.size * ed.u, color: g.color, bold: g.bold, rot: 0 };
    }
    const ta = document.createElement('textarea');
    ta.className = 'mk-ta';
    ta.spellcheck = false;
    ta.setAttribute('aria-label', 'Text to place on the picture');
    ta.value = ed.te.text;
    ta.addEventListener('input', () => { ed.te.text = ta.value; styleTA(ed); });
    ta.addEventListener('blur', (e) => {
      if (e.relatedTarget && ed.opts.contains(e.relatedTarget)) return;
      if (ed.te && ed.ta === ta) commitText(ed);
    });
    ed.ta = ta;
    ed.stage.append(ta);
    styleTA(ed);
    buildOptions(ed);
    redraw(ed);
    requestAnimationFrame(() => ta.focus());
    setTimeout(() => { if (ed.ta === ta && document.activeElement !== ta) ta.focus(); }, 0);
  }
  function styleTA(ed) {
    const te = ed.te, ta = ed.ta;
    if (!te || !ta) return;
    const m = measure(Object.assign({}, te, { text: te.text || 'M' }));
    const z = ed.zoom;
    Object.assign(ta.style, {
      left: sx(ed, te.x) + 'px', top: sy(ed, te.y) + 'px',
      font: fontOf(te.size * z, te.bold), lineHeight: (m.lh * z) + 'px', color: te.color,
      width: Math.max(40, (m.w + te.size) * z) + 'px', height: (m.h * z + 4) + 'px',
      transform: 'rotate(' + (te.rot || 0) + 'rad)', transformOrigin: '0 0',
    });
  }
  function commitText(ed) {
    const te = ed.te;
    if (!te) return;
    const ta = ed.ta;
    ed.te = null;
    ed.ta = null;
    const text = String(ta ? ta.value : te.text).replace(/\s+$/, '');
    if (ta) ta.remove();
    const old = te.id ? ed.objs.find((o) => o.id === te.id) : null;
    if (!text) {
      if (old) {
        ed.objs = ed.objs.filter((o) => o !== old);
        ed.sel = 0;
        commit(ed, 'delete text');
      }
    } else {
      const n = { id: old ? old.id : newId(), type: 'text', x: te.x, y: te.y, text, size: te.size, color: te.color, bold: !!te.bold, rot: te.rot || 0 };
      if (old) replaceMark(ed, old, n); else ed.objs = ed.objs.concat([n]);
      commit(ed, 'text');
    }
    buildOptions(ed);
    redraw(ed);
    ed.stage.focus({ preventScroll: true });
  }

  Object.assign(mk, { commitText, openText, styleTA });
})();
