// The viewers: each kind of document drawn into its tab, with the cleaning of rendered HTML, the
// highlighter and the picture view.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { activate, applyInfo, btn, copyText, errText, fmtTime, go, h, isActive, openExternal, reveal, saveState, scrollerOf, showActive, state, tabByPath, toast, types, ui, updateTab } = app;

  // ---- sanitising rendered documents ----
  // A document is shown in the page itself (Markdown) or in a frame of its own (the HTML preview);
  // either way nothing in it may run, load anything but its pictures, reach outside its pane or
  // shadow the page's own names.
  const purify = window.DOMPurify && window.DOMPurify.isSupported ? window.DOMPurify : null;
  const PURIFY_CFG = {
    FORBID_TAGS: ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'base', 'meta', 'link', 'portal',
      'noscript', 'style', 'audio', 'video', 'track', 'fencedframe'],
    FORBID_ATTR: ['formaction', 'action'],
    ALLOWED_URI_REGEXP: /^(?:(?:(?:f|ht)tps?|mailto|tel|file):|about:srcdoc#|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  };
  // The preview is a whole page in a frame with no scripts: its own style sheets stay, cleaned.
  const PREVIEW_CFG = Object.assign({}, PURIFY_CFG, {
    FORBID_TAGS: PURIFY_CFG.FORBID_TAGS.filter((x) => x !== 'style'),
    WHOLE_DOCUMENT: true,
  });
  // A document's ids and names get this prefix, so that none can stand for a property of the page's
  // document or window; the document's own references to them are mapped alike.
  const ID_PREFIX = 'user-content-';
  const ID_LIST_ATTRS = new Set(['for', 'headers', 'list', 'aria-labelledby', 'aria-describedby', 'aria-controls', 'aria-owns',
    'aria-activedescendant', 'aria-details', 'aria-errormessage', 'aria-flowto']);
  // Attributes that fetch something by themselves, or lift an element above the page (the top layer).
  const DROP_ATTRS = new Set(['background', 'poster', 'lowsrc', 'dynsrc', 'ping', 'codebase', 'data', 'action', 'formaction',
    'popover', 'popovertarget', 'popovertargetaction', 'commandfor', 'command', 'interestfor', 'anchor', 'attributionsrc',
    // as in a style: text that lets clicks through to what lies under it
    'pointer-events']);
  // Elements the browser itself takes out of the flow (an open dialog is placed over what follows
  // it): they stay closed, and in the flow should the document's own style show them.
  const BROWSER_PLACED = new Set(['dialog']);
  const URL_ATTRS = new Set(['href', 'xlink:href', 'cite', 'longdesc']);
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // CSS values that load something, or stand for a value decided elsewhere.
  const CSS_LOADS = /(?:url|image|image-set|cross-fade|element|paint|src|var|env|attr)\s*\(/i;
  let cleanMode = { base: '', preview: false };

  const inert = document.implementation.createHTMLDocument('');
  const probeIn = inert.createElement('div');
  const probeOut = inert.createElement('div');
  // The declarations of one rule or style attribute, rebuilt from the parsed longhands: what would
  // load (url(), image-set() …), custom properties and values that wait for var() are left out, and
  // so are positions taken out of the flow (a box laid over the document's own text) and
  // pointer-events (text that lets clicks through to what lies under it).
  const LIFTED = /absolute|fixed|sticky/i;
  function cleanDecls(from, to) {
    for (let i = 0; i < from.length; i++) {
      const p = from[i];
      let v = from.getPropertyValue(p);
      // A reference to a part of the document itself (an SVG gradient, a clip path) stays.
      v = v.replace(/url\("#([^"\\]*)"\)/g, (m, id) => 'url("#' + idPrefix() + id + '")');
      if (!v || p.startsWith('--') || CSS_LOADS.test(v.replace(/url\("#[^"\\]*"\)/g, ''))) continue;
      if ((p === 'position' && LIFTED.test(v)) || p === 'pointer-events') continue;
      to.setProperty(p, v, from.getPropertyPriority(p));
    }
  }
  function cleanStyle(text) {
    probeIn.setAttribute('style', text);
    probeOut.removeAttribute('style');
    cleanDecls(probeIn.style, probeOut.style);
    return probeOut.getAttribute('style') || '';
  }
  // A style sheet of the preview: rules kept with their declarations cleaned; imports, fonts and
  // rules that name resources of their own are dropped.
  const DROP_RULES = ['CSSImportRule', 'CSSFontFaceRule', 'CSSPropertyRule', 'CSSCounterStyleRule', 'CSSFontFeatureValuesRule', 'CSSFontPaletteValuesRule']
    .map((n) => window[n]).filter(Boolean);
  function cleanRules(list, depth) {
    for (let i = list.length - 1; i >= 0; i--) {
      const r = list[i];
      if (depth > 32 || DROP_RULES.some((k) => r instanceof k)) {
        try { (r.parentRule || r.parentStyleSheet).deleteRule(i); } catch (e) { return false; }
        continue;
      }
      if (r.style) {
        probeOut.removeAttribute('style');
        cleanDecls(r.style, probeOut.style);
        r.style.cssText = probeOut.getAttribute('style') || '';
      }
      if (r.cssRules && !cleanRules(r.cssRules, depth + 1)) return false;
    }
    return true;
  }
  function cleanSheet(text) {
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(String(text || ''));
      // A sheet that cannot be cleaned whole is left out whole.
      if (!cleanRules(sheet.cssRules, 0)) return '';
      return [...sheet.cssRules].map((r) => r.cssText).join('\n');
    } catch (e) {
      return '';
    }
  }
  // The preview is a document of its own, where no script runs: its ids stay as written, for its style sheets.
  const idPrefix = () => (cleanMode.preview ? '' : ID_PREFIX);
  const prefixId = (v) => idPrefix() + v;
  const prefixRef = (v) => (v.startsWith('#') ? '#' + idPrefix() + v.slice(1) : v);
  // A link to another Markdown file keeps its fragment pointing at that file's prefixed ids.
  function prefixFileFragment(v) {
    const i = v.indexOf('#');
    if (i < 0 || !/^file:/i.test(v)) return v;
    const path = v.slice(0, i).replace(/\?.*$/, '');
    return app.kindOfName(path) === 'md' && v.length > i + 1 ? v.slice(0, i + 1) + ID_PREFIX + v.slice(i + 1) : v;
  }
  // In the preview, relative addresses are the document's, not the page's.
  function absolute(v) {
    if (!cleanMode.base) return v;
    try { return new URL(v.trim(), cleanMode.base).href; } catch (e) { return v; }
  }
  function srcsetOk(v) {
    return v.split(',').every((c) => !c.trim() || L.isSafeUrl(c.trim().split(/\s+/)[0]));
  }
  function cleanAttr(node, n, v) {
    const bare = v.replace(/[\u0000-\u0020\u007f-\u009f]/g, '').toLowerCase();
    if (n.startsWith('on') || bare.startsWith('javascript:') || bare.startsWith('vbscript:') || DROP_ATTRS.has(n)) return null;
    const tag = String(node.localName || '').toLowerCase();
    const svg = node.namespaceURI === SVG_NS;
    if (n === 'open' && BROWSER_PLACED.has(tag)) return null;
    if (n === 'id' || n === 'name') return v ? prefixId(v) : null;
    if (ID_LIST_ATTRS.has(n)) return v.split(/\s+/).filter(Boolean).map(prefixId).join(' ');
    if (n === 'usemap') return prefixRef(v);
    if (n === 'style') return cleanStyle(v) || null;
    if (n === 'src') {
      // Only pictures load: a frame, a player or an input picture finds nothing to fetch.
      if (tag !== 'img' || svg) return null;
      const u = absolute(v);
      return L.isSafeUrl(u) ? u : null;
    }
    if (n === 'srcset') {
      if (tag !== 'img' && !(tag === 'source' && node.parentNode && String(node.parentNode.localName).toLowerCase() === 'picture')) return null;
      const u = cleanMode.base ? v.split(',').map((c) => {
        const parts = c.trim().split(/\s+/);
        if (parts[0]) parts[0] = absolute(parts[0]);
        return parts.join(' ');
      }).join(', ') : v;
      return srcsetOk(u) ? u : null;
    }
    if (n === 'href' || n === 'xlink:href') {
      if (svg && tag !== 'a') {
        // Inside a picture an address is a part of the same document, or an inline or local picture.
        if (v.trim().startsWith('#')) return prefixRef(v.trim());
        if ((tag === 'image' || tag === 'feimage') && /^(?:data:image\/|file:)/i.test(absolute(v).trim())) return absolute(v).trim();
        return null;
      }
      // The preview's links lead only within it: a followed link would load a page without this
      // cleaning. A fragment is the frame's own (its addresses resolve against the page's).
      if (cleanMode.preview && (tag === 'a' || tag === 'area')) return v.trim().startsWith('#') ? 'about:srcdoc' + v.trim() : null;
      if (v.startsWith('#')) return prefixRef(v);
      const u = absolute(v);
      return L.isSafeUrl(u) ? prefixFileFragment(u) : null;
    }
    if (URL_ATTRS.has(n)) return L.isSafeUrl(v) ? v : null;
    if (svg && /\(/.test(v)) {
      // A presentation attribute is CSS: only references inside the document itself stay.
      const local = v.replace(/url\(\s*(['"]?)#([^'")\s]*)\1\s*\)/gi, (m, q, id) => 'url(#' + idPrefix() + id + ')');
      if (/\\/.test(local) || CSS_LOADS.test(local.replace(/url\(#[^)\s]*\)/gi, ''))) return null;
      return local;
    }
    return v;
  }
  if (purify) {
    purify.addHook('uponSanitizeAttribute', (node, data) => {
      const n = String(data.attrName || '').toLowerCase();
      const v = String(data.attrValue || '');
      const out = cleanAttr(node, n, v);
      if (out == null) { data.keepAttr = false; return; }
      data.attrValue = out;
      // Kept as written, past the sanitiser's guard against names of its page: the preview's are its own.
      if (cleanMode.preview && (n === 'id' || n === 'name')) data.forceKeepAttr = true;
    });
    // The preview's own style sheets stay, without what they would load.
    purify.addHook('uponSanitizeElement', (node, data) => {
      if (data.tagName === 'style' && cleanMode.preview) node.textContent = cleanSheet(node.textContent);
    });
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.namespaceURI !== SVG_NS && BROWSER_PLACED.has(String(node.localName || '').toLowerCase()) && node.style)
        node.style.setProperty('position', 'static', 'important');
    });
  }
  function sanitize(html, cfg, mode) {
    cleanMode = mode || { base: '', preview: false };
    try {
      return purify.sanitize(html, cfg);
    } finally {
      cleanMode = { base: '', preview: false };
    }
  }
  // Puts rendered HTML into an element without anything that could run; false when no sanitiser.
  function putHTML(el, html) {
    if (!purify) {
      el.textContent = '';
      el.append(h('p', 'notice', 'This document cannot be shown safely: the sanitiser is missing.'));
      return false;
    }
    const frag = sanitize(String(html || ''), Object.assign({ RETURN_DOM_FRAGMENT: true }, PURIFY_CFG));
    el.textContent = '';
    el.append(frag);
    return true;
  }
  // The HTML preview's page: the document cleaned, its addresses made absolute, under a policy that
  // lets it load nothing but pictures.
  const PREVIEW_CSP = "default-src 'none'; img-src file: data: http: https:; style-src 'unsafe-inline'";
  function previewDoc(src, url) {
    const body = sanitize(String(src || ''), PREVIEW_CFG, { base: url, preview: true });
    const doctype = /^\s*<!doctype/i.test(String(src || '')) ? '<!doctype html>' : '';
    return doctype + '<meta http-equiv="Content-Security-Policy" content="' + PREVIEW_CSP + '">' + body;
  }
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

  // A big document goes in by parts, each parsed and cleaned in a task of its own, so that the page
  // keeps answering while megabytes come in. The parser is an inert document (nothing in it runs or
  // loads) fed as a stream; a top-level node is taken once the parser has moved past it. A task's
  // budget covers all of its work, the sanitiser's included, and the size of the next part follows
  // what the parts so far cost. The first part is shown at once; the later ones join the page about
  // every tenth of a second of work, as each change to the page costs a relayout that grows with
  // the document. Resolves true once all is in, false when the element left the page first.
  const PARTS_FROM = 256 * 1024;
  const FIRST_MS = 8;
  const TASK_MS = 30;
  const SHOW_MS = 100;
  function putHTMLParts(el, html) {
    html = String(html || '');
    let doc = null;
    if (purify && html.length > PARTS_FROM) {
      try {
        doc = document.implementation.createHTMLDocument('');
        doc.open();
      } catch (e) { doc = null; }
    }
    if (!doc) return Promise.resolve(putHTML(el, html));
    el.textContent = '';
    // Blocks out of sight are laid out only when they come near, so each part costs its own size.
    el.classList.add('parts');
    let at = 0;
    let perChar = 0;  // milliseconds a character of the parts so far has cost, parser and sanitiser
    let held = document.createDocumentFragment();
    let heldMs = 0;
    const cfg = Object.assign({ RETURN_DOM_FRAGMENT: true }, PURIFY_CFG);
    return new Promise((resolve) => {
      const step = (budget) => {
        if (!el.isConnected) { try { doc.close(); } catch (e) { /* gone */ } resolve(false); return; }
        const start = performance.now();
        let elapsed = 0;
        do {
          // A third of the budget per part, so that a part that costs more than foreseen still
          // leaves the task near its budget.
          const t0 = performance.now();
          let end = Math.min(html.length, at + Math.max(2048, Math.round(perChar ? budget / 3 / perChar : 8192)));
          // Parts end after a line feed where there is one, so no tag or character pair is cut.
          if (end < html.length) { const nl = html.indexOf('\n', end); if (nl >= 0 && nl - end < 4096) end = nl + 1; }
          const c = html.charCodeAt(end - 1);
          if (end < html.length && c >= 0xd800 && c <= 0xdbff) end++;
          const len = end - at;
          doc.write(html.slice(at, end));
          at = end;
          if (at >= html.length) doc.close();
          const body = doc.body;
          const keep = at >= html.length || !body ? null : body.lastChild;
          if (body && body.firstChild && body.firstChild !== keep) {
            const batch = doc.createDocumentFragment();
            while (body.firstChild !== keep) batch.append(body.firstChild);
            held.append(sanitize(batch, cfg));
          }
          const now = performance.now();
          perChar = perChar ? (perChar + (now - t0) / len) / 2 : (now - t0) / len;
          elapsed = now - start;
        } while (at < html.length && elapsed + (budget / 3) < budget);
        heldMs += elapsed;
        if (at >= html.length || heldMs >= SHOW_MS || !el.firstChild) {
          el.append(held);
          heldMs = 0;
        }
        if (at < html.length) setTimeout(() => step(TASK_MS), 0);
        else resolve(true);
      };
      step(FIRST_MS);
    });
  }

  // ---- highlighter ----
  const hl = window.hljs || null;
  const HL_LIMIT = 1500000;
  function langName(lang) {
    try {
      const d = hl && hl.getLanguage(lang);
      if (d && d.name) return d.name;
    } catch (e) { /* no name */ }
    return lang;
  }
  function colour(text, lang) {
    if (!hl || text.length > HL_LIMIT || !hl.getLanguage(lang)) return null;
    try {
      return hl.highlight(text, { language: lang, ignoreIllegals: true }).value;
    } catch (e) {
      return null;
    }
  }
  function guessLang(text) {
    if (!hl) return '';
    const sample = String(text).slice(0, 20000);
    if (sample.trim().length < 20) return '';
    const subset = L.GUESS_LANGS.filter((x) => hl.getLanguage(x));
    try {
      const r = hl.highlightAuto(sample, subset);
      return L.acceptGuess(r.language, r.relevance, sample.length) ? r.language : '';
    } catch (e) {
      return '';
    }
  }

  // ---- viewers ----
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
    if (kind === 'md') drawMarkdown(t);
    else if (kind === 'text') drawText(t);
    else if (kind === 'html') drawHtml(t);
    else if (kind === 'pdf') drawPdf(t);
    else if (kind === 'image') drawImage(t);
    else if (kind === 'docx') drawDocx(t);
    else if (kind === 'font') drawFont(t);
    else if (kind === 'audio' || kind === 'video') drawMedia(t);
    else drawOther(t);
    app.applyZoom(t);
    if (t.findOpen && t.findIn.value) app.findRun(t);
    requestAnimationFrame(() => { scrollerOf(t).scrollTop = t.scroll || 0; });
  }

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

  function plainView(t, text) {
    const pre = h('pre', 'plain', text);
    t.body.append(pre);
    t.docEl = pre;
  }
  // While a tab holds edits, its view shows them.
  function viewText(t) {
    return t.dirty && t.editorText != null ? t.editorText : t.content;
  }
  function drawText(t) {
    const text = viewText(t);
    let lang = types.lang.get(L.extOf(t.name)) || '';
    let guessed = false;
    if (!lang && L.extOf(t.name) === '.txt') {
      lang = guessLang(text);
      guessed = !!lang;
    }
    if (lang && codeView(t, text, lang, guessed)) return;
    plainView(t, text);
  }

  function gutterText(text) {
    const n = L.lineCount(text);
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = String(i + 1);
    return out.join('\n');
  }
  function rawSide(text) {
    const side = h('div', 'side raw');
    const wrap = h('div', 'rawwrap');
    wrap.append(h('pre', 'gutter', gutterText(text)), h('pre', 'rawtext', text));
    side.append(wrap);
    return side;
  }
  function switcher(options, current, onPick) {
    const g = h('span', 'switch');
    for (const [val, label, title] of options) {
      const b = btn(label, title, () => onPick(val));
      b.dataset.val = val;
      b.classList.toggle('on', val === current);
      g.append(b);
    }
    return g;
  }
  function linkScroll(a, b) {
    let leader = null;
    let until = 0;
    const follow = (src, dst) => () => {
      const now = performance.now();
      if (leader && leader !== src && now < until) return;
      leader = src;
      until = now + 120;
      const sh = src.scrollHeight - src.clientHeight;
      const dh = dst.scrollHeight - dst.clientHeight;
      dst.scrollTop = sh > 0 ? (src.scrollTop / sh) * dh : 0;
      dst.scrollLeft = src.scrollLeft;
    };
    a.addEventListener('scroll', follow(a, b), { passive: true });
    b.addEventListener('scroll', follow(b, a), { passive: true });
  }
  function codeLayout(t, key) {
    const v = state[key] || 'split';
    t.body.dataset.layout = v === 'raw' || v === 'pretty' ? v : 'split';
  }
  function codeView(t, text, lang, guessed) {
    let shown = text;
    let pretty = false;
    if (lang === 'json') {
      const p = L.prettyJson(text);
      if (p != null) { shown = p; pretty = true; }
    }
    const coloured = colour(shown, lang);
    if (coloured == null) return false;
    const name = langName(lang);
    t.langName = name;
    const bar = h('div', 'codebar');
    bar.append(h('span', 'lang', name + (pretty ? ' · pretty-printed on the right' : '') + (guessed ? ' · detected from the content' : '')));
    bar.append(switcher([['raw', 'Raw', 'Only the file as it is'], ['split', 'Split', 'Both side by side'], ['pretty', 'Formatted', 'Only the coloured copy']],
      state.codeView, (v) => { state.codeView = v; saveState(); relayout('codeView'); }));
    const sides = h('div', 'sides');
    const raw = rawSide(text);
    const fmt = h('div', 'side fmt');
    const pre = h('pre', 'coloured');
    const code = h('code', 'hljs language-' + lang);
    code.innerHTML = coloured; // the highlighter escapes the text it colours
    pre.append(code);
    fmt.append(pre);
    sides.append(raw, fmt);
    t.body.classList.add('codeview');
    t.body.append(bar, sides);
    t.docEl = pre;
    t.layoutKey = 'codeView';
    t.rawSide = raw;
    t.fmtSide = fmt;
    codeLayout(t, 'codeView');
    t.scroller = t.body.dataset.layout === 'pretty' ? fmt : raw;
    linkScroll(raw, fmt);
    for (const s of [raw, fmt]) s.addEventListener('scroll', () => { if (isActive(t) && s === scrollerOf(t)) { t.scroll = s.scrollTop; saveState(); } }, { passive: true });
    return true;
  }
  // A layout switch applies to every open view of its kind at once.
  function relayout(key) {
    for (const t of app.tabs()) {
      if (t.layoutKey !== key || !t.body.classList.contains('codeview')) continue;
      codeLayout(t, key);
      t.scroller = t.body.dataset.layout === 'pretty' ? t.fmtSide : t.rawSide;
      for (const b of t.body.querySelectorAll('.switch button')) b.classList.toggle('on', b.dataset.val === state[key] || (!state[key] && b.dataset.val === 'split'));
    }
  }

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

  // Font sampler.
  const SAMPLE = 'The quick brown fox jumps over the lazy dog. 0123456789';
  function drawFont(t) {
    const fam = 'kxfont' + t.id;
    const box = h('div', 'fontview');
    const err = h('div', 'notice error');
    err.hidden = true;
    const sample = h('input', 'sample');
    sample.value = t.fontSample || SAMPLE;
    sample.spellcheck = false;
    const rows = h('div', 'rows');
    const chars = h('div', 'chars');
    chars.style.fontFamily = '"' + fam + '", sans-serif';
    chars.textContent = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ\nabcdefghijklmnopqrstuvwxyz\n0123456789\n!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~';
    const draw = () => {
      rows.textContent = '';
      for (const px of [12, 16, 20, 28, 40, 56, 80]) {
        const r = h('div', 'row-s');
        const s = h('span', 'px', px + ' px');
        const x = h('span', 'txt', sample.value);
        x.style.fontFamily = '"' + fam + '", sans-serif';
        x.style.fontSize = px + 'px';
        r.append(s, x);
        rows.append(r);
      }
    };
    sample.addEventListener('input', () => { t.fontSample = sample.value; draw(); });
    box.append(err, h('h2', 'fname', t.name), sample, rows, chars);
    t.body.append(box);
    t.docEl = box;
    draw();
    if (!t.fontFace) {
      try {
        t.fontFace = new FontFace(fam, 'url("' + t.url.replace(/"/g, '%22') + '")');
        document.fonts.add(t.fontFace);
        t.fontLoad = t.fontFace.load();
      } catch (e) {
        t.fontLoad = Promise.reject(e);
      }
    }
    t.fontLoad.then(() => { if (box.isConnected) draw(); },
      (e) => { if (box.isConnected) { err.textContent = 'Could not load this font: ' + errText(e); err.hidden = false; } });
  }

  // ---- picture view ----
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
    drawPane(t);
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

  Object.assign(app, { drawPane, drawnLink, imageKey, imgFit, imgState, imgZoom, layoutOcr, pdfSrc, putHTML, putHTMLParts, relayout, topLine });
})();
