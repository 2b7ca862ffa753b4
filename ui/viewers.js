// The viewers: each kind of document drawn into its tab. This script holds the choice of viewer,
// what the viewers share (the text shown, the plain view), where the reader is, and the small
// viewers (PDF, Word as text, audio and video, other files). The viewer scripts after it
// (viewers-*.js) each add their part to kxApp.vw; a call into a later one goes through that object,
// at run time.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const L = window.kxLib;
  const { btn, h, openExternal, reveal, scrollerOf, state } = app;
  const vw = {};
  app.vw = vw;

  // ---- the choice of viewer ----
  function drawPane(t) {
    const body = t.body;
    body.textContent = '';
    body.className = 'body';
    t.docEl = null;
    t.scroller = null;
    t.langName = '';
    t.editor = null;
    t.preview = null;
    t.drawing = null;
    if (t.robar) t.robar.hidden = !t.notUtf8;
    if (t.mode === 'edit') { app.drawEditor(t); app.applyZoom(t); return; }
    const kind = t.kind;
    if (kind === 'md') vw.drawMarkdown(t);
    else if (kind === 'text') vw.drawText(t);
    else if (kind === 'html') vw.drawHtml(t);
    else if (kind === 'pdf') drawPdf(t);
    else if (kind === 'image') vw.drawImage(t);
    else if (kind === 'docx') drawDocx(t);
    else if (kind === 'font') vw.drawFont(t);
    else if (kind === 'audio' || kind === 'video') drawMedia(t);
    else drawOther(t);
    app.applyZoom(t);
    if (t.findOpen && t.findIn.value) app.findRun(t);
    requestAnimationFrame(() => { scrollerOf(t).scrollTop = t.scroll || 0; });
  }

  function plainView(t, text) {
    const pre = h('pre', 'plain', text);
    t.body.append(pre);
    t.docEl = pre;
  }
  // While a tab holds edits, its view shows them.
  function viewText(t) {
    return t.dirty && t.editorText != null ? t.editorText : t.content;
  }

  // ---- where the reader is ----
  // The line of the shown text at the top of the view (from 0), where the editor puts its caret.
  const BLOCKS = 'h1, h2, h3, h4, h5, h6, p, li, pre, tr, blockquote, dt, dd, table, hr, img';
  function topLine(t) {
    const sc = scrollerOf(t);
    if (!sc || !sc.isConnected || sc.scrollTop < 1) return 0;
    const text = L.toLF(viewText(t));
    const box = sc.getBoundingClientRect();
    if (t.kind === 'md' && t.docEl && t.docEl.isConnected) {
      const art = t.docEl;
      const ar = art.getBoundingClientRect();
      const x = Math.min(ar.right - 2, ar.left + (parseFloat(getComputedStyle(art).paddingLeft) || 0) + 8);
      // The first block under the top edge; a gap between blocks is passed over.
      let block = null;
      for (let y = box.top + 2; !block && y < Math.min(box.bottom, box.top + 240); y += 6) {
        const el = document.elementFromPoint(x, y);
        const b = el && el.closest ? el.closest(BLOCKS) : null;
        if (b && art.contains(b)) block = b;
      }
      if (block) {
        const heading = block.closest('h1, h2, h3, h4, h5, h6');
        const own = heading && art.contains(heading) ? heading : null;
        let before = 0;
        for (const hd of art.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
          if (hd === own || !(hd.compareDocumentPosition(block) & Node.DOCUMENT_POSITION_FOLLOWING)) break;
          before++;
        }
        return L.mdBlockLine(text, before, !!own, (own || block).textContent.slice(0, 400));
      }
    } else {
      // The text as it is (the raw side, or the plain view): the character at the top left.
      const raw = [...t.body.querySelectorAll('pre.rawtext, pre.plain')].find((e) => e.getClientRects().length);
      if (raw) {
        const r = raw.getBoundingClientRect();
        const pos = document.caretRangeFromPoint(r.left + 4, Math.max(r.top, box.top) + 4);
        if (pos && raw.contains(pos.startContainer)) {
          let at = 0;
          const walk = document.createTreeWalker(raw, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n && n !== pos.startContainer; n = walk.nextNode()) at += n.data.length;
          return L.lineOf(L.toLF(raw.textContent.slice(0, at + pos.startOffset)), Infinity);
        }
      }
    }
    // Else as far down the text as the view is down its length.
    const range = sc.scrollHeight - sc.clientHeight;
    return range > 0 ? Math.round((sc.scrollTop / range) * (L.lineCount(text) - 1)) : 0;
  }

  // ---- the small viewers ----
  function pdfSrc(t) {
    return t.url + '#zoom=' + Math.round((t.zoom || Number(state.defaultZoom) || 1) * 100);
  }
  function drawPdf(t) {
    const fr = document.createElement('iframe');
    fr.className = 'pdf';
    fr.src = pdfSrc(t);
    t.body.classList.add('framed');
    t.body.append(fr);
  }

  function drawDocx(t) {
    const n = h('div', 'notice');
    n.append(document.createTextNode('Word document shown as plain text. '),
      btn('Open in the word processor', '', () => openExternal(t.path)));
    t.body.append(n);
    plainView(t, t.text);
  }

  function drawMedia(t) {
    const m = document.createElement(t.kind === 'audio' ? 'audio' : 'video');
    m.controls = true;
    m.preload = 'metadata';
    m.src = t.url;
    const w = h('div', 'media');
    w.append(m);
    t.body.classList.add('centred');
    t.body.append(w);
  }

  function drawOther(t) {
    const n = h('div', 'notice other');
    n.append(document.createTextNode('Marrowquill does not show this file type. '),
      btn('Open in its application', '', () => openExternal(t.path)),
      btn('Show in folder', '', () => reveal(t.path)));
    t.body.append(n);
  }

  Object.assign(vw, { plainView, viewText });
  Object.assign(app, { drawPane, pdfSrc, topLine });
})();
