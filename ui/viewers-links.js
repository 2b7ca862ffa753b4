// Clicks on a rendered document go to what is drawn under the pointer, not to a link laid over it.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const { ui } = app;

  // ---- clicks go to what is drawn ----
  // A link a document lays over its own text (a grid cell shared with a paragraph, negative margins,
  // a transform, a box holding the link) would take the clicks meant for that text. A click on a
  // link is its own only when, with every link of the content left out of the hit test, no other
  // text is drawn under the pointer; text of another link there makes the click that link's.
  const throughLinks = new CSSStyleSheet();
  throughLinks.replaceSync('#content a, #content area { pointer-events: none !important; }');
  throughLinks.disabled = true;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, throughLinks];
  const LINKS = 'a, area';
  // A character of the text node n drawn at (x, y).
  function drawnAt(n, x, y) {
    const r = document.createRange();
    r.selectNodeContents(n);
    const inBox = (b) => x >= b.left && x < b.right && y >= b.top && y < b.bottom;
    if (![...r.getClientRects()].some(inBox)) return false;
    const t = n.data;
    for (let i = 0; i < t.length;) {
      const c = t.charCodeAt(i);
      const len = c >= 0xd800 && c <= 0xdbff && i + 1 < t.length ? 2 : 1;
      r.setStart(n, i);
      r.setEnd(n, i + len);
      if ([...r.getClientRects()].some(inBox)) return true;
      i += len;
    }
    return false;
  }
  // The text drawn at (x, y) in el itself or in the links within it (which the hit test leaves out),
  // but not in the link a.
  function textIn(el, a, x, y) {
    for (const c of el.childNodes) {
      if (c.nodeType === Node.TEXT_NODE) {
        if (drawnAt(c, x, y)) return c;
      } else if (c.nodeType === Node.ELEMENT_NODE && c !== a) {
        const links = c.matches(LINKS) ? [c] : [...c.querySelectorAll(LINKS)];
        for (const l of links) {
          if (l === a || a.contains(l) || l.contains(a)) continue;
          const w = document.createTreeWalker(l, NodeFilter.SHOW_TEXT);
          for (let n = w.nextNode(); n; n = w.nextNode()) if (drawnAt(n, x, y)) return n;
        }
      }
    }
    return null;
  }
  // The topmost text at (x, y) other than the link a's, or null: each box the hit test finds there,
  // links left out, from the top down, so that a box holding a link hides no text under it.
  function textUnder(a, x, y) {
    let hits = [];
    throughLinks.disabled = false;
    try {
      hits = document.elementsFromPoint(x, y);
    } finally {
      throughLinks.disabled = true;
    }
    for (const el of hits) {
      if (!ui.content.contains(el) || el === ui.content) break;
      if (a.contains(el)) continue;
      const n = textIn(el, a, x, y);
      if (n) return n;
    }
    return null;
  }
  // The link a pointer at (x, y) on the link a means: a itself, another link whose text is drawn
  // there, or null (the text there is no link's).
  function drawnLink(a, x, y) {
    const n = textUnder(a, x, y);
    if (!n) return a;
    const b = n.parentElement && n.parentElement.closest(LINKS);
    return b && ui.content.contains(b) ? b : null;
  }
  // Before the link handler of the content (keys.js): a click on a link that covers something else
  // goes to that, or nowhere.
  for (const type of ['click', 'auxclick']) {
    ui.content.addEventListener(type, (e) => {
      // A key's click (Enter on a focused link) has no point.
      if (!e.detail || !app.linkOf) return;
      const l = app.linkOf(e.target);
      if (!l) return;
      const b = drawnLink(l.a, e.clientX, e.clientY);
      if (b === l.a) return;
      e.preventDefault();
      e.stopPropagation();
      const other = b && app.linkOf(b);
      if (other && type === 'click') window.kx.openLink(other.href);
    }, true);
  }

  Object.assign(app, { drawnLink });
})();
