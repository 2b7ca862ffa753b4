// The HTML viewer: the source beside a preview of the cleaned page, where no script runs.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const L = window.kxLib;
  const { btn, h, isActive, openExternal, saveState, state } = app;
  const vw = app.vw;
  const { codeLayout, colour, gutterText, previewDoc, purify, relayout, switcher, viewText } = vw;

  function drawHtml(t) {
    const src = viewText(t);
    const bar = h('div', 'codebar');
    bar.append(h('span', 'lang', 'HTML · scripts are off in the preview'));
    if (L.hasScript(src)) bar.append(btn('Open in browser', 'This page uses scripts; the browser runs them', () => openExternal(t.path)));
    bar.append(switcher([['raw', 'Source', 'Only the source'], ['split', 'Split', 'Source and page side by side'], ['pretty', 'Preview', 'Only the page']],
      state.htmlView || 'split', (v) => { state.htmlView = v; saveState(); relayout('htmlView'); }));
    const sides = h('div', 'sides');
    const raw = h('div', 'side raw');
    const wrap = h('div', 'rawwrap');
    const coloured = colour(src, 'xml');
    const code = h('pre', 'rawtext coloured');
    if (coloured != null) code.innerHTML = coloured; // escaped by the highlighter
    else code.textContent = src;
    wrap.append(h('pre', 'gutter', gutterText(src)), code);
    raw.append(wrap);
    const prev = h('div', 'side fmt preview');
    const fr = document.createElement('iframe');
    // The cleaned document, not the file: the file itself would load what it names. No script runs
    // there (the sandbox, the cleaning and the frame's policy each forbid it); the page's origin lets
    // it show the pictures beside the document.
    fr.setAttribute('sandbox', 'allow-same-origin');
    fr.setAttribute('referrerpolicy', 'no-referrer');
    fr.srcdoc = purify ? previewDoc(src, t.url) : '<p>This page cannot be previewed safely: the sanitiser is missing.</p>';
    prev.append(fr);
    sides.append(raw, prev);
    t.body.classList.add('codeview', 'htmlview');
    t.body.append(bar, sides);
    t.docEl = code;
    t.langName = 'HTML';
    t.layoutKey = 'htmlView';
    t.rawSide = raw;
    t.fmtSide = raw;
    codeLayout(t, 'htmlView');
    t.scroller = raw;
    raw.addEventListener('scroll', () => { if (isActive(t)) { t.scroll = raw.scrollTop; saveState(); } }, { passive: true });
  }

  Object.assign(vw, { drawHtml });
})();
