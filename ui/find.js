// Find in the document and the zoom of the content.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { activeTab, go, h, isActive, imgFit, imgState, imgZoom, pdfSrc, relayout, saveState, state, ui } = app;

  // ---- find in document ----
  function openFind(t, text) {
    // The marks go into the coloured copy, which the raw code layout hides; the HTML source is
    // itself the coloured copy, so its layouts stay.
    if (t.layoutKey === 'codeView' && t.body.dataset.layout === 'raw' && t.mode !== 'edit') {
      state[t.layoutKey] = 'split';
      saveState();
      relayout(t.layoutKey);
    }
    t.findOpen = true;
    t.findbar.hidden = false;
    if (text != null) t.findIn.value = text;
    t.findIn.focus();
    t.findIn.select();
    findRun(t);
  }
  function closeFind(t) {
    t.findOpen = false;
    t.findbar.hidden = true;
    clearMarks(t);
    t.findCount.textContent = '';
    if (t.mode === 'edit' && t.editor) t.editor.focus();
    else t.body.focus({ preventScroll: true });
  }
  function clearMarks(t) {
    t.findGen = (t.findGen || 0) + 1;
    if (t.findCount) delete t.findCount.dataset.busy;
    const marks = t.body.querySelectorAll('mark.kxf');
    const parents = new Set();
    for (const m of marks) {
      parents.add(m.parentNode);
      m.replaceWith(document.createTextNode(m.textContent));
    }
    for (const p of parents) if (p) p.normalize();
    t.marks = [];
    t.markIdx = -1;
    t.curMark = null;
  }
  function findRun(t) {
    const q = t.findIn.value;
    if (t.mode === 'edit') {
      const n = L.countMatches(t.editor ? t.editor.value : '', q, 10000);
      t.findCount.textContent = !q ? '' : n ? n + ' found' : 'No matches';
      return;
    }
    clearMarks(t);
    // A document still coming in is searched once it is all there.
    if (t.drawing) { t.findCount.textContent = ''; return; }
    // The HTML preview alone shows no searchable text of ours.
    const own = t.docEl && !(t.kind === 'html' && t.body.dataset.layout === 'pretty');
    if (!own) { t.findCount.textContent = q ? 'Click the document and use its own Ctrl+F' : ''; return; }
    if (!q) { t.findCount.textContent = ''; return; }
    const lq = q.toLowerCase();
    const walker = document.createTreeWalker(t.docEl, NodeFilter.SHOW_TEXT, {
      acceptNode(n) {
        const p = n.parentElement;
        if (!p || p.closest('script,style,textarea,input')) return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    // Marking runs in slices, so that thousands of hits in a big document never freeze the page:
    // the first hit is shown at once and the count grows while the rest are marked. A new search
    // (or closing the bar) ends an unfinished one.
    const gen = t.findGen;
    const marks = [];
    t.marks = marks;
    t.markIdx = -1;
    let node = walker.nextNode();
    const slice = () => {
      if (gen !== t.findGen) return;
      const until = performance.now() + 8;
      while (node && marks.length < 5000) {
        // The walker moves on before the node is replaced by its marked copy.
        const cur = node;
        node = walker.nextNode();
        const text = cur.nodeValue;
        const low = text.toLowerCase();
        let i = low.indexOf(lq);
        if (i >= 0) {
          const frag = document.createDocumentFragment();
          let last = 0;
          while (i >= 0 && marks.length < 5000) {
            frag.append(document.createTextNode(text.slice(last, i)));
            const m = h('mark', 'kxf', text.slice(i, i + q.length));
            frag.append(m);
            marks.push(m);
            last = i + q.length;
            i = low.indexOf(lq, last);
          }
          frag.append(document.createTextNode(text.slice(last)));
          cur.replaceWith(frag);
        }
        if (performance.now() >= until) break;
      }
      const more = node && marks.length < 5000;
      if (more) t.findCount.dataset.busy = '1';
      else delete t.findCount.dataset.busy;
      if (t.markIdx < 0 && marks.length) {
        t.markIdx = 0;
        showMark(t);
      } else if (marks.length) {
        t.findCount.textContent = L.findCounter(t.markIdx + 1, marks.length);
      } else if (!more) {
        showMark(t);
      }
      if (more) setTimeout(slice, 0);
    };
    slice();
  }
  function showMark(t) {
    const marks = t.marks || [];
    if (t.curMark) t.curMark.classList.remove('cur');
    t.curMark = null;
    if (!marks.length) { t.findCount.textContent = t.findIn.value ? 'No matches' : ''; return; }
    const m = marks[t.markIdx];
    m.classList.add('cur');
    t.curMark = m;
    m.scrollIntoView({ block: 'center', inline: 'nearest' });
    t.findCount.textContent = L.findCounter(t.markIdx + 1, marks.length);
  }
  function findStep(t, dir) {
    if (!t.findOpen) { openFind(t); return; }
    const q = t.findIn.value;
    if (!q) return;
    if (t.mode === 'edit' && t.editor) {
      const ed = t.editor;
      const text = ed.value;
      const i = L.findFrom(text, q, dir > 0 ? ed.selectionEnd : ed.selectionStart, dir < 0);
      if (i < 0) return;
      ed.focus();
      ed.setSelectionRange(i, i + q.length);
      const line = text.slice(0, i).split('\n').length - 1;
      const lh = parseFloat(getComputedStyle(ed).lineHeight) || 18;
      ed.scrollTop = Math.max(0, line * lh - ed.clientHeight / 2);
      t.findIn.focus();
      return;
    }
    const marks = t.marks || [];
    if (!marks.length) return;
    t.markIdx = ((t.markIdx + dir) % marks.length + marks.length) % marks.length;
    showMark(t);
  }

  // ---- zoom ----
  function applyZoom(t) {
    if (t.kind === 'image' || t.kind === 'pdf') { t.body.style.zoom = ''; return; }
    t.body.style.zoom = String(t.zoom || 1);
  }
  function setZoom(t, z) {
    t.zoom = L.clampZoom(z);
    if (t.kind === 'pdf') {
      const fr = t.body.querySelector('iframe.pdf');
      if (fr) {
        const nf = document.createElement('iframe');
        nf.className = 'pdf';
        nf.src = pdfSrc(t);
        fr.replaceWith(nf);
      }
    } else {
      applyZoom(t);
    }
    refreshZoom();
  }
  function zoomBy(dir) {
    const t = activeTab();
    if (!t) return;
    if (t.kind === 'image') {
      if (dir === 0) imgFit(t);
      else imgZoom(t, dir > 0 ? 1.25 : 1 / 1.25);
      return;
    }
    setZoom(t, dir === 0 ? Number(state.defaultZoom) || 1 : L.zoomStep(t.zoom || 1, dir));
  }
  function refreshZoom() {
    const t = activeTab();
    const v = ui.btn.zval;
    if (!t) { v.textContent = L.zoomPercent(Number(state.defaultZoom) || 1); return; }
    if (t.kind === 'image') {
      const s = imgState(t);
      v.textContent = s.mode === 'fit' ? 'Fit' : Math.round(s.scale * 100) + '%';
    } else {
      v.textContent = L.zoomPercent(t.zoom || 1);
    }
  }

  // Ctrl+wheel zooms the content anywhere, and the browser's own page zoom never acts.
  window.addEventListener('wheel', (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    zoomBy(e.deltaY < 0 ? 1 : -1);
  }, { passive: false });

  // A new default zoom: every open tab drops its own and takes it; pictures and PDFs keep theirs.
  function retakeZoom() {
    const z = L.clampZoom(Number(state.defaultZoom) || 1);
    for (const t of app.tabs()) {
      if (t.kind === 'image' || t.kind === 'pdf') continue;
      t.zoom = z;
      applyZoom(t);
    }
    refreshZoom();
  }

  Object.assign(app, { retakeZoom, applyZoom, clearMarks, closeFind, findRun, findStep, openFind, refreshZoom, zoomBy });
})();
