// The Markdown viewer: the rendered document, cleaned, put in by parts when it is big.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const { go, h, scrollerOf } = app;
  const vw = app.vw;
  const { PARTS_FROM, putHTML, putHTMLParts } = vw;

  async function drawMarkdown(t) {
    const art = h('article', 'doc');
    t.body.append(art);
    t.docEl = art;
    let html = String(t.html || '');
    if (t.dirty && t.editorText != null) {
      try { html = String((await go('kxRender', t.editorText, t.path)) || ''); } catch (e) { html = String(t.html || ''); }
      if (!art.isConnected) return;
    } else if (html.length <= PARTS_FROM) {
      putHTML(art, html);
      return;
    }
    // The find and the scroll position of drawPane met an unfinished article; apply them now.
    const done = putHTMLParts(art, html);
    t.drawing = done;
    if (!(await done) || t.drawing !== done) return;
    t.drawing = null;
    if (t.findOpen && t.findIn.value) app.findRun(t);
    requestAnimationFrame(() => { if (art.isConnected) scrollerOf(t).scrollTop = t.scroll || 0; });
  }

  Object.assign(vw, { drawMarkdown });
})();
