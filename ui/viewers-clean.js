// The cleaning of rendered documents: Markdown shown in the page and the HTML preview's page, and a
// big document put in by parts.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const L = window.kxLib;
  const { h } = app;
  const vw = app.vw;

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

  Object.assign(vw, { PARTS_FROM, previewDoc, purify, putHTML, putHTMLParts });
  Object.assign(app, { putHTML, putHTMLParts });
})();
