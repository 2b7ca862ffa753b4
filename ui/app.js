// The shell of the page: tabs, viewers, editing, the sidebar, keys and the hooks the program calls.
'use strict';
(function () {
  const L = window.kxLib;

  // ---- hooks first, so a hand-over that arrives during the start is queued, not lost ----
  let ready = false;
  const queuedPaths = [];
  let typesWanted = false;
  window.kx = window.kx || {};
  window.kx.openPaths = function (paths) {
    const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p) : [];
    if (!ready) { queuedPaths.push(...list); return; }
    openMany(list);
  };
  window.kx.showTypes = function () {
    if (!ready) { typesWanted = true; return; }
    showSettings();
  };
  window.kx.closeActive = function () {
    const t = activeTab();
    if (t) closeTab(t.id);
  };
  // Filled in by the text-recognition view and the update bar when they are part of the page.
  window.kx.ocrDone = function (id, result) {
    if (typeof app.onOcrDone === 'function') app.onOcrDone(id, result);
  };
  window.kx.updateState = function (st) {
    if (typeof app.onUpdateState === 'function') app.onUpdateState(st);
  };

  // ---- bound calls ----
  function go(name, ...args) {
    const f = window[name];
    if (typeof f !== 'function') return Promise.reject(new Error(name + ' is not available'));
    try {
      return Promise.resolve(f(...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function errText(e) {
    if (e == null) return 'unknown error';
    if (typeof e === 'string') return e;
    if (e.message) return e.message;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  }

  // ---- log of page errors; never throws ----
  let logging = false;
  function plog(level, msg) {
    if (logging) return;
    logging = true;
    try {
      const f = window.kxLog;
      if (typeof f === 'function') {
        const p = f(String(level), String(msg));
        if (p && p.catch) p.catch(() => {});
      }
    } catch (e) { /* logging never throws */ }
    logging = false;
  }
  window.addEventListener('error', (e) => {
    const err = e.error;
    plog('error', (e.message || 'error') + ' at ' + (e.filename || '?') + ':' + (e.lineno || 0) + ':' + (e.colno || 0) +
      (err && err.stack ? '\n' + err.stack : ''));
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    plog('error', 'unhandled promise rejection: ' + (r && r.stack ? r.stack : errText(r)));
  });
  for (const lv of ['error', 'warn']) {
    const orig = console[lv] ? console[lv].bind(console) : () => {};
    console[lv] = function (...a) {
      orig(...a);
      try { plog(lv, a.map((x) => (x && x.stack) ? x.stack : (typeof x === 'string' ? x : errText(x))).join(' ')); } catch (e) { /* ignore */ }
    };
  }

  // ---- elements ----
  const $ = (sel, rootEl) => (rootEl || document).querySelector(sel);
  const byId = (id) => document.getElementById(id);
  function h(tag, cls, text) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text != null) el.textContent = text;
    return el;
  }
  function btn(label, title, onClick, cls) {
    const b = h('button', cls || '', label);
    if (title) b.title = title;
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }
  const ui = {};
  for (const id of ['app', 'side', 'folderName', 'allFiles', 'search', 'recentBox', 'recent', 'tree', 'results',
    'splitter', 'main', 'tabbar', 'tab-add', 'bar', 'crumbs', 'content', 'welcome', 'status', 'st-left', 'st-right',
    'toast', 'w-open', 'w-folder', 'w-new', 'w-recent', 'w-backups', 'w-version', 'zoomgrp']) {
    ui[id.replace(/-([a-z])/g, (m, c) => c.toUpperCase())] = byId(id);
  }
  ui.btn = {};
  for (const b of document.querySelectorAll('button[id^="btn-"]')) ui.btn[b.id.slice(4)] = b;
  ui.actions = $('#bar .actions');

  const ICON = { md: '📝', text: '📄', html: '🌐', pdf: '📕', image: '🖼️', docx: '📘', font: '🔤', audio: '🎵', video: '🎬', other: '📎', folder: '📁' };

  // ---- toast ----
  let toastTimer = 0;
  function toast(msg, isError) {
    const t = ui.toast;
    t.textContent = String(msg);
    t.classList.toggle('error', !!isError);
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, isError ? 6000 : 2800);
  }

  // ---- state ----
  const DEFAULTS = {
    theme: '', defaultZoom: 1, sidebar: true, sideWidth: 300, folder: '', allFiles: false, codeView: 'split',
    autoUpdate: true, recent: [], tabs: [], active: 0,
  };
  const state = Object.assign({}, DEFAULTS);
  let saveTimer = 0;
  function gatherState() {
    state.tabs = tabs.map((t) => t.path);
    const a = activeTab();
    state.active = a ? Math.max(0, tabs.indexOf(a)) : 0;
    for (const t of tabs) if (t.mode !== 'edit' && t.body && t === a) t.scroll = scrollerOf(t).scrollTop;
    state.view = L.viewFor(tabs);
    const open = [];
    for (const n of dirNodes.values()) if (n.listed && n.open) open.push(n.path);
    state.openDirs = open;
    state.treeScroll = Math.round(ui.tree.scrollTop || 0);
  }
  function writeState() {
    clearTimeout(saveTimer);
    saveTimer = 0;
    try {
      gatherState();
      go('kxStateSet', state).catch(() => {});
    } catch (e) { /* write failures are ignored */ }
  }
  function saveState() {
    if (!ready) return;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(writeState, 400);
  }
  window.addEventListener('beforeunload', () => { if (ready) writeState(); });

  // ---- file types from the program ----
  const extKind = new Map();
  const extLabel = new Map();
  const extLang = new Map();
  function kindOfName(p) {
    return extKind.get(L.extOf(p)) || 'other';
  }

  // ---- tabs ----
  const tabs = [];
  let activeId = 0;
  let nextId = 1;
  function activeTab() {
    return tabs.find((t) => t.id === activeId) || null;
  }
  function tabById(id) {
    return tabs.find((t) => t.id === id) || null;
  }
  function tabByPath(p) {
    return tabs.find((t) => L.same(t.path, p)) || null;
  }
  function scrollerOf(t) {
    return (t.scroller && t.scroller.isConnected) ? t.scroller : t.body;
  }
  function dirtyCount() {
    return tabs.filter((t) => t.dirty).length;
  }
  let lastDirty = -1;
  function updateDirtyCount(force) {
    const n = dirtyCount();
    if (n === lastDirty && !force) return;
    lastDirty = n;
    go('kxSetDirty', n).catch(() => {});
  }

  function applyInfo(t, fi) {
    t.path = fi.path || t.path || '';
    t.name = fi.name || L.base(t.path);
    t.dir = fi.dir || L.dirOf(t.path);
    t.kind = fi.kind || 'other';
    t.size = fi.size || 0;
    t.mod = fi.mod || '';
    t.url = fi.url || '';
    t.editable = !!fi.editable;
    t.content = fi.content || '';
    t.html = fi.html || '';
    t.text = fi.text || '';
    t.exif = Array.isArray(fi.exif) ? fi.exif : [];
    t.gps = Array.isArray(fi.gps) && fi.gps.length === 2 ? fi.gps : null;
    t.eol = L.eolOf(t.content);
  }

  function makeTabButton(t) {
    const b = h('div', 'tab');
    b.setAttribute('role', 'tab');
    b.dataset.id = String(t.id);
    b.append(h('span', 'ticon'), h('span', 'tname'), h('span', 'tdot', '●'), h('span', 'tclose', '×'));
    b.addEventListener('mousedown', (e) => { if (e.button === 1) e.preventDefault(); });
    b.addEventListener('auxclick', (e) => { if (e.button === 1) { e.preventDefault(); closeTab(t.id); } });
    b.addEventListener('click', (e) => {
      if (e.target.classList.contains('tclose')) closeTab(t.id);
      else activate(t.id);
    });
    return b;
  }
  function updateTab(t) {
    if (!t || !t.btn) return;
    $('.ticon', t.btn).textContent = ICON[t.kind] || ICON.other;
    $('.tname', t.btn).textContent = t.name;
    t.btn.classList.toggle('dirty', !!t.dirty);
    t.btn.title = t.path;
    if (t.id === activeId) { refreshBar(); refreshStatus(); }
  }

  function makePane(t) {
    const pane = h('div', 'pane');
    pane.dataset.id = String(t.id);
    pane.hidden = true;
    const change = h('div', 'changebar');
    change.hidden = true;
    const fb = h('div', 'findbar');
    fb.hidden = true;
    const fin = h('input', 'find-in');
    fin.type = 'search';
    fin.placeholder = 'Find in document';
    fin.spellcheck = false;
    const fcount = h('span', 'find-count');
    fb.append(fin, fcount,
      btn('▲', 'Previous (Shift+F3)', () => findStep(t, -1)),
      btn('▼', 'Next (F3)', () => findStep(t, 1)),
      btn('×', 'Close (Esc)', () => closeFind(t)));
    fin.addEventListener('input', () => findRun(t));
    fin.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); findStep(t, e.shiftKey ? -1 : 1); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeFind(t); }
    });
    const body = h('div', 'body');
    body.tabIndex = -1;
    body.addEventListener('scroll', () => { if (t.mode !== 'edit' && t.id === activeId) { t.scroll = body.scrollTop; saveState(); } }, { passive: true });
    pane.append(change, fb, body);
    t.pane = pane;
    t.body = body;
    t.findbar = fb;
    t.findIn = fin;
    t.findCount = fcount;
    t.changebar = change;
  }

  async function openPath(p, opts) {
    opts = Object.assign({ activate: true }, opts || {});
    const path = L.norm(p);
    if (!path) return null;
    let t = tabByPath(path);
    if (t) {
      if (opts.activate) activate(t.id);
      applyOpenOpts(t, opts);
      return t;
    }
    let fi;
    try {
      fi = await go('kxLoad', path);
    } catch (e) {
      if (!opts.quiet) toast('Cannot open: ' + errText(e), true);
      return null;
    }
    // The same file may have been opened while this load was on its way.
    t = tabByPath((fi && fi.path) || path);
    if (t) {
      if (opts.activate) activate(t.id);
      applyOpenOpts(t, opts);
      return t;
    }
    t = { id: nextId++, mode: 'view', dirty: false, editorText: null, scroll: opts.scroll || 0, findOpen: false, zoom: Number(state.defaultZoom) || 1 };
    applyInfo(t, fi || {});
    if (!t.path) t.path = path;
    t.btn = makeTabButton(t);
    makePane(t);
    tabs.push(t);
    ui.tabbar.insertBefore(t.btn, ui.tabAdd);
    ui.content.append(t.pane);
    updateTab(t);
    drawPane(t);
    if (opts.activate) activate(t.id);
    pushRecent(t.path);
    if (!state.folder) setFolder(t.dir);
    applyOpenOpts(t, opts);
    saveState();
    return t;
  }
  function applyOpenOpts(t, opts) {
    if (opts.edit && t.editable && t.mode !== 'edit') enterEdit(t);
    if (opts.find) openFind(t, opts.find);
  }
  async function openMany(list) {
    let last = null;
    for (const p of list) {
      const t = await openPath(p);
      if (t) last = t;
    }
    return last;
  }

  function activate(id) {
    const t = tabById(id);
    if (!t) return;
    closeSettings();
    const prev = activeTab();
    if (prev && prev !== t && prev.mode !== 'edit') prev.scroll = scrollerOf(prev).scrollTop;
    activeId = id;
    showActive();
  }
  function showActive() {
    const t = activeTab();
    for (const x of tabs) {
      x.pane.hidden = x !== t;
      x.pane.classList.toggle('active', x === t);
      x.btn.classList.toggle('active', x === t);
    }
    ui.welcome.hidden = !!t;
    const title = L.titleFor(t ? t.name : '');
    document.title = title;
    go('kxSetTitle', title).catch(() => {});
    if (t) {
      t.btn.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      requestAnimationFrame(() => {
        if (t.mode === 'edit' && t.editor) t.editor.focus({ preventScroll: true });
        else if (!isTextField(document.activeElement)) t.body.focus({ preventScroll: true });
        if (t.mode !== 'edit') scrollerOf(t).scrollTop = t.scroll || 0;
      });
      revealInTree(t.path);
    } else {
      renderRecent();
    }
    refreshBar();
    refreshStatus();
    markActiveRow();
    refreshZoom();
    saveState();
  }

  async function closeTab(id, force) {
    const t = tabById(id);
    if (!t) return false;
    if (t.dirty && !force) {
      let ok = false;
      try {
        ok = await go('kxConfirm', 'Close "' + t.name + '" without saving?\n\nYour changes will be lost.', 'Close without saving', 'Keep it open');
      } catch (e) {
        toast(errText(e), true);
        return false;
      }
      if (!ok) return false;
    }
    const i = tabs.indexOf(t);
    if (i < 0) return false;
    if (typeof app.onTabClose === 'function') { try { app.onTabClose(t); } catch (e) { plog('error', errText(e)); } }
    tabs.splice(i, 1);
    t.pane.remove();
    t.btn.remove();
    if (t.fontFace) { try { document.fonts.delete(t.fontFace); } catch (e) { /* gone already */ } }
    if (t.id === activeId) {
      const j = L.activeAfterClose(tabs.length + 1, i);
      activeId = j >= 0 ? tabs[j].id : 0;
      showActive();
    }
    updateDirtyCount();
    saveState();
    return true;
  }
  function cycleTab(dir) {
    const t = activeTab();
    if (!t || tabs.length < 2) return;
    activate(tabs[L.cycleIndex(tabs.length, tabs.indexOf(t), dir)].id);
  }

  // ---- toolbar and status ----
  function refreshBar() {
    const t = activeTab();
    const b = ui.btn;
    const ed = !!(t && t.editable);
    b.edit.hidden = !ed;
    b.save.hidden = !ed;
    b.saveAs.hidden = !ed;
    if (ed) {
      const editing = t.mode === 'edit';
      b.edit.textContent = editing ? 'Done' : 'Edit';
      b.edit.title = editing ? 'Back to the document (Esc)' : 'Edit (Ctrl+E)';
    }
    b.find.hidden = !t;
    b.openApp.hidden = !t;
    b.reveal.hidden = !t;
    b.print.hidden = !t || ['other', 'audio', 'video'].includes(t.kind);
    ui.crumbs.textContent = '';
    if (t) {
      ui.crumbs.append(h('span', 'cdir', t.dir), h('span', 'csep', ' ▸ '), h('b', 'cname', t.name));
      if (t.dirty) ui.crumbs.append(h('span', 'cdirty', ' ● unsaved'));
      ui.crumbs.title = t.path;
    } else {
      ui.crumbs.title = '';
    }
  }
  function fmtTime(mod) {
    const d = new Date(mod);
    return isNaN(d.getTime()) ? String(mod || '') : d.toLocaleString();
  }
  function refreshStatus() {
    const t = activeTab();
    if (!t) { ui.stLeft.textContent = ''; ui.stRight.textContent = ''; return; }
    const parts = [t.langName || t.kind.toUpperCase(), L.fmtSize(t.size), 'modified ' + fmtTime(t.mod), t.path];
    ui.stLeft.textContent = parts.join('  ·  ');
    if (t.mode === 'edit') {
      const text = t.editorText != null ? t.editorText : t.content;
      ui.stRight.textContent = (t.dirty ? 'Unsaved changes' : 'Saved') + '  ·  editing, ' + L.lineCount(L.toLF(text)) + ' lines';
    } else {
      ui.stRight.textContent = t.dirty ? 'Unsaved changes (Ctrl+S)' : '';
    }
  }

  // ---- sanitising rendered documents ----
  const URL_ATTRS = new Set(['href', 'src', 'xlink:href', 'action', 'formaction', 'poster', 'background', 'cite', 'longdesc', 'data', 'ping', 'codebase', 'lowsrc', 'dynsrc']);
  const purify = window.DOMPurify && window.DOMPurify.isSupported ? window.DOMPurify : null;
  const PURIFY_CFG = {
    FORBID_TAGS: ['script', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'form', 'base', 'meta', 'link', 'portal', 'noscript'],
    FORBID_ATTR: ['formaction', 'action'],
    ALLOWED_URI_REGEXP: /^(?:(?:(?:f|ht)tps?|mailto|tel|file):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  };
  if (purify) {
    purify.addHook('uponSanitizeAttribute', (node, data) => {
      const n = String(data.attrName || '').toLowerCase();
      const v = String(data.attrValue || '');
      const bare = v.replace(/[\u0000-\u0020\u007f-\u009f]/g, '').toLowerCase();
      if (n.startsWith('on') || bare.startsWith('javascript:') || bare.startsWith('vbscript:')) { data.keepAttr = false; return; }
      if (URL_ATTRS.has(n)) {
        if (!L.isSafeUrl(v)) data.keepAttr = false;
        return;
      }
      if (n === 'srcset') {
        const ok = v.split(',').every((c) => !c.trim() || L.isSafeUrl(c.trim().split(/\s+/)[0]));
        if (!ok) data.keepAttr = false;
        return;
      }
      // Heading ids are the targets of in-document links; an id cannot run anything.
      if (n === 'id') data.forceKeepAttr = true;
    });
  }
  // Puts rendered HTML into an element without anything that could run; false when no sanitiser.
  function putHTML(el, html) {
    if (!purify) {
      el.textContent = '';
      el.append(h('p', 'notice', 'This document cannot be shown safely: the sanitiser is missing.'));
      return false;
    }
    const frag = purify.sanitize(String(html || ''), Object.assign({ RETURN_DOM_FRAGMENT: true }, PURIFY_CFG));
    el.textContent = '';
    el.append(frag);
    return true;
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
    if (t.mode === 'edit') { drawEditor(t); applyZoom(t); return; }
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
    applyZoom(t);
    if (t.findOpen && t.findIn.value) findRun(t);
    requestAnimationFrame(() => { scrollerOf(t).scrollTop = t.scroll || 0; });
  }

  async function drawMarkdown(t) {
    const art = h('article', 'doc');
    t.body.append(art);
    t.docEl = art;
    let html = t.html;
    if (t.dirty && t.editorText != null) {
      try { html = await go('kxRender', t.editorText, t.path); } catch (e) { html = t.html; }
      if (!art.isConnected) return;
      putHTML(art, html);
      // The find and the scroll position of drawPane met an empty article; apply them now.
      if (t.findOpen && t.findIn.value) findRun(t);
      requestAnimationFrame(() => { if (art.isConnected) scrollerOf(t).scrollTop = t.scroll || 0; });
      return;
    }
    putHTML(art, html);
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
    let lang = extLang.get(L.extOf(t.name)) || '';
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
    for (const s of [raw, fmt]) s.addEventListener('scroll', () => { if (t.id === activeId && s === scrollerOf(t)) { t.scroll = s.scrollTop; saveState(); } }, { passive: true });
    return true;
  }
  // A layout switch applies to every open view of its kind at once.
  function relayout(key) {
    for (const t of tabs) {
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
    fr.setAttribute('sandbox', 'allow-same-origin');
    fr.setAttribute('referrerpolicy', 'no-referrer');
    fr.src = t.url;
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
    raw.addEventListener('scroll', () => { if (t.id === activeId) { t.scroll = raw.scrollTop; saveState(); } }, { passive: true });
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
    s.scaleEl.textContent = Math.round(s.scale * 100) + '%';
    if (t.id === activeId) refreshZoom();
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
    pushRecent(t.path);
    revealInTree(t.path);
    if (t.id === activeId) showActive();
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
    row('Type', extLabel.get(L.extOf(t.name)) || t.kind);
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
  }
  async function copyImage(t) {
    const s = imgState(t);
    try {
      const c = document.createElement('canvas');
      c.width = s.w;
      c.height = s.h;
      c.getContext('2d').drawImage(s.img, 0, 0);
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
    const marks = t.body.querySelectorAll('mark.kxf');
    const parents = new Set();
    for (const m of marks) {
      parents.add(m.parentNode);
      m.replaceWith(document.createTextNode(m.textContent));
    }
    for (const p of parents) if (p) p.normalize();
    t.marks = [];
    t.markIdx = -1;
  }
  function findRun(t) {
    const q = t.findIn.value;
    if (t.mode === 'edit') {
      const n = L.countMatches(t.editor ? t.editor.value : '', q, 10000);
      t.findCount.textContent = !q ? '' : n ? n + ' found' : 'No matches';
      return;
    }
    clearMarks(t);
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
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    const marks = [];
    outer: for (const node of nodes) {
      const text = node.nodeValue;
      const low = text.toLowerCase();
      let i = low.indexOf(lq);
      if (i < 0) continue;
      const frag = document.createDocumentFragment();
      let last = 0;
      while (i >= 0) {
        if (marks.length >= 5000) break;
        frag.append(document.createTextNode(text.slice(last, i)));
        const m = h('mark', 'kxf', text.slice(i, i + q.length));
        frag.append(m);
        marks.push(m);
        last = i + q.length;
        i = low.indexOf(lq, last);
      }
      frag.append(document.createTextNode(text.slice(last)));
      node.replaceWith(frag);
      if (marks.length >= 5000) break outer;
    }
    t.marks = marks;
    t.markIdx = marks.length ? 0 : -1;
    showMark(t);
  }
  function showMark(t) {
    const marks = t.marks || [];
    for (const m of marks) m.classList.remove('cur');
    if (!marks.length) { t.findCount.textContent = t.findIn.value ? 'No matches' : ''; return; }
    const m = marks[t.markIdx];
    m.classList.add('cur');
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

  // ---- editing ----
  function enterEdit(t) {
    if (!t.editable) return;
    if (t.mode !== 'edit') t.scroll = scrollerOf(t).scrollTop;
    if (t.findOpen) clearMarks(t);
    t.mode = 'edit';
    drawPane(t);
    if (t.id === activeId) { refreshBar(); refreshStatus(); requestAnimationFrame(() => t.editor && t.editor.focus()); }
    if (t.findOpen) findRun(t);
  }
  function leaveEdit(t) {
    if (t.mode !== 'edit') return;
    t.mode = 'view';
    drawPane(t);
    if (t.id === activeId) { refreshBar(); refreshStatus(); t.body.focus({ preventScroll: true }); }
  }
  function toggleEdit() {
    const t = activeTab();
    if (!t || !t.editable) return;
    if (t.mode === 'edit') leaveEdit(t);
    else enterEdit(t);
  }
  function setDirty(t, d) {
    if (t.dirty === d) return;
    t.dirty = d;
    updateTab(t);
    updateDirtyCount();
  }
  function drawEditor(t) {
    const wrap = h('div', 'editor' + (t.kind === 'md' ? ' withpreview' : ''));
    const ta = document.createElement('textarea');
    ta.className = 'edit';
    ta.spellcheck = false;
    ta.value = t.editorText != null ? t.editorText : t.content;
    wrap.append(ta);
    t.editor = ta;
    let timer = 0;
    if (t.kind === 'md') {
      const pv = h('div', 'preview');
      const art = h('article', 'doc');
      pv.append(art);
      wrap.append(pv);
      t.preview = art;
      t.previewBox = pv;
      if (t.dirty && t.editorText != null) renderPreview(t);
      else putHTML(art, t.html);
    }
    ta.addEventListener('input', () => {
      t.editorText = ta.value;
      setDirty(t, L.isDirtyText(ta.value, t.content));
      if (t.id === activeId) refreshStatus();
      if (t.findOpen) findRun(t);
      if (t.kind === 'md') {
        clearTimeout(timer);
        timer = setTimeout(() => renderPreview(t), 350);
      }
    });
    ta.addEventListener('keydown', (e) => {
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        // execCommand keeps the browser's own undo history; setRangeText is the fallback.
        if (!document.execCommand || !document.execCommand('insertText', false, '  ')) {
          ta.setRangeText('  ', ta.selectionStart, ta.selectionEnd, 'end');
          ta.dispatchEvent(new Event('input'));
        }
      }
    });
    t.body.append(wrap);
    t.body.classList.add('editing');
    t.docEl = t.preview || null;
  }
  async function renderPreview(t) {
    if (!t.preview) return;
    const text = t.editorText != null ? t.editorText : t.content;
    let html;
    try { html = await go('kxRender', text, t.path); } catch (e) { return; }
    if (!t.preview || !t.preview.isConnected) return;
    const box = t.previewBox;
    const top = box.scrollTop;
    putHTML(t.preview, html);
    box.scrollTop = top;
  }

  // ---- saving ----
  function currentText(t) {
    return t.editorText != null ? L.withEol(t.editorText, t.eol) : t.content;
  }
  async function save(force) {
    const t = activeTab();
    if (!t || !t.editable) return;
    if (!t.dirty && !force) { toast('No changes to save'); return; }
    const text = currentText(t);
    const path = t.path;
    let r;
    try {
      r = await go('kxSave', path, text, t.mod, !!force);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    if (r && r.conflict) {
      let ok = false;
      try {
        ok = await go('kxConfirm', '"' + t.name + '" changed on disk since you opened it.\n\nOverwrite it with your version? The disk version is copied to the backup folder first.', 'Overwrite', 'Cancel');
      } catch (e) {
        toast(errText(e), true);
        return;
      }
      if (ok) await saveForced(t, text);
      return;
    }
    afterSave(t, text, r);
  }
  async function saveForced(t, text) {
    let r;
    try {
      r = await go('kxSave', t.path, text, t.mod, true);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    afterSave(t, text, r);
  }
  function afterSave(t, text, r) {
    const f = (r && r.file) || {};
    // Typing during the save keeps the tab dirty against the text that was written.
    t.content = text;
    if (f.mod) t.mod = f.mod;
    if (f.size != null) t.size = f.size;
    if (f.html != null || t.kind === 'md') t.html = f.html || '';
    t.changeShown = false;
    t.keepMine = false;
    t.changebar.hidden = true;
    const still = t.editorText != null && L.isDirtyText(t.editorText, t.content);
    if (!still && t.mode !== 'edit') t.editorText = null;
    setDirty(t, still);
    if (t.mode === 'edit') {
      if (t.preview && !still) { const top = t.previewBox.scrollTop; putHTML(t.preview, t.html); t.previewBox.scrollTop = top; }
    } else {
      drawPane(t);
    }
    updateTab(t);
    if (t.id === activeId) refreshStatus();
    toast('Saved ' + t.name);
  }
  async function saveAs() {
    const t = activeTab();
    if (!t || !t.editable) return;
    let p;
    try {
      p = await go('kxSaveAsDialog', t.path);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    if (!p) return;
    const other = tabByPath(p);
    if (other && other !== t) {
      toast('Save failed: ' + p + ' is open in another tab', true);
      return;
    }
    const text = currentText(t);
    let r;
    try {
      r = await go('kxSave', p, text, '', true);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    const f = (r && r.file) || {};
    t.path = f.path || p;
    t.name = f.name || L.base(t.path);
    t.dir = f.dir || L.dirOf(t.path);
    t.kind = f.kind || kindOfName(t.path);
    t.url = f.url || t.url;
    t.editable = f.editable != null ? !!f.editable : t.editable;
    t.content = text;
    if (f.mod) t.mod = f.mod;
    if (f.size != null) t.size = f.size;
    t.html = f.html || '';
    t.changebar.hidden = true;
    t.changeShown = false;
    t.keepMine = false;
    if (t.mode !== 'edit') t.editorText = null;
    setDirty(t, false);
    drawPane(t);
    updateTab(t);
    pushRecent(t.path);
    refreshDir(t.dir);
    if (t.id === activeId) showActive();
    toast('Saved as ' + t.name);
  }
  async function newFile() {
    const a = activeTab();
    const folder = state.folder || (a ? a.dir : '');
    let p;
    try {
      p = await go('kxSaveAsDialog', folder ? (folder === '/' ? '/' : folder + '/') + 'Untitled.md' : 'Untitled.md');
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return;
    }
    if (!p) return;
    p = L.newFileName(p);
    // The dialog asked about the name it was given; a name that gained ".md" was never asked about.
    if (!(await mayCreate(p))) return;
    try {
      await go('kxSave', p, L.newFileContent(p), '', true);
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return;
    }
    refreshDir(L.dirOf(p));
    const open = tabByPath(p);
    if (open) await reloadTab(open);
    await openPath(p, { edit: true });
  }
  async function mayCreate(p) {
    let exists = false;
    try {
      exists = !!(await go('kxMod', p));
    } catch (e) {
      exists = false;
    }
    if (!exists) return true;
    try {
      return !!(await go('kxConfirm', '"' + L.base(p) + '" already exists.\n\nReplace it with a new empty document? The old version is copied to the backup folder first.', 'Replace', 'Cancel'));
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return false;
    }
  }

  // ---- change poll and reloading ----
  let polling = false;
  async function poll() {
    if (polling || !ready || document.hidden) return;
    const t = activeTab();
    if (!t || !t.editable) return;
    polling = true;
    try {
      let m = '';
      try { m = await go('kxMod', t.path); } catch (e) { return; }
      if (!m || m === t.mod || activeTab() !== t || !tabs.includes(t)) return;
      if (!t.dirty) {
        if (await reloadTab(t)) toast(t.name + ' changed on disk, reloaded');
      } else if (!t.changeShown && !t.keepMine) {
        showChangeBar(t);
      }
    } finally {
      polling = false;
    }
  }
  function showChangeBar(t) {
    t.changeShown = true;
    const b = t.changebar;
    b.textContent = '';
    b.append(document.createTextNode('This file changed on disk while you were editing it. '),
      btn('Reload and lose my edits', '', async () => {
        t.editorText = null;
        setDirty(t, false);
        await reloadTab(t);
        updateDirtyCount();
      }),
      btn('Keep my version', '', () => { b.hidden = true; t.keepMine = true; }));
    b.hidden = false;
  }
  async function reloadTab(t) {
    if (!t) return false;
    let fi;
    try {
      fi = await go('kxLoad', t.path);
    } catch (e) {
      toast('Reload failed: ' + errText(e), true);
      return false;
    }
    if (!tabs.includes(t)) return false;
    const keep = t.dirty ? t.editorText : null;
    const top = scrollerOf(t).scrollTop;
    applyInfo(t, fi);
    t.changebar.hidden = true;
    if (keep != null) {
      t.editorText = keep;
      setDirty(t, L.isDirtyText(keep, t.content));
    } else {
      t.editorText = null;
      setDirty(t, false);
    }
    if (t.mode === 'edit') {
      if (!t.dirty && t.editor) {
        t.editor.value = t.content;
        if (t.preview) putHTML(t.preview, t.html);
      }
    } else {
      t.scroll = top;
      drawPane(t);
    }
    updateTab(t);
    if (t.id === activeId) refreshStatus();
    return true;
  }

  // ---- settings page (comes with its own script) ----
  function showSettings() {
    if (typeof app.showSettings === 'function') app.showSettings();
  }
  function closeSettings() {
    if (typeof app.closeSettings === 'function') app.closeSettings();
  }

  // ---- sidebar ----
  const dirNodes = new Map();
  let listGen = 0;
  function row(entry, isDir) {
    const r = h('div', 'row' + (isDir ? ' dir' : ''));
    r.dataset.path = entry.path;
    const caret = h('span', 'caret', isDir ? '▸' : '');
    const icon = h('span', 'icon', isDir ? ICON.folder : (ICON[entry.kind] || ICON[kindOfName(entry.name)] || ICON.other));
    const name = h('span', 'name', entry.name);
    name.title = entry.path;
    r.append(caret, icon, name);
    return r;
  }
  async function listInto(el, folder) {
    const gen = listGen;
    let res;
    try {
      res = await go('kxList', folder, !!state.allFiles);
    } catch (e) {
      if (gen !== listGen) return null;
      el.textContent = '';
      el.append(h('div', 'empty', errText(e)));
      return null;
    }
    if (gen !== listGen) return null;
    el.textContent = '';
    const entries = res && Array.isArray(res.entries) ? res.entries : [];
    if (!entries.length) {
      el.append(h('div', 'empty', state.allFiles ? 'Empty folder' : 'No documents here'));
    }
    for (const e of entries) {
      if (e.dir) {
        const r = row(e, true);
        const kids = h('div', 'kids');
        kids.hidden = true;
        el.append(r, kids);
        const key = L.pathKey(e.path);
        const old = dirNodes.get(key);
        const node = { path: e.path, kids, caret: r.firstChild, listed: false, open: false, row: r };
        dirNodes.set(key, node);
        if (old && old.open) { node.listed = true; node.open = true; kids.hidden = false; node.caret.textContent = '▾'; listInto(kids, e.path); }
        r.addEventListener('click', () => toggleDir(e.path));
      } else {
        const r = row(e, false);
        r.addEventListener('click', () => openPath(e.path));
        el.append(r);
      }
    }
    markActiveRow();
    return res;
  }
  async function setFolder(folder) {
    const f = L.norm(folder);
    if (!f) return;
    listGen++;
    dirNodes.clear();
    ui.tree.textContent = '';
    state.folder = f;
    showFolderName();
    const res = await listInto(ui.tree, f);
    if (res && res.dir) state.folder = res.dir;
    showFolderName();
    const a = activeTab();
    if (a) await revealInTree(a.path);
    saveState();
  }
  function showFolderName() {
    const f = state.folder;
    ui.folderName.textContent = f ? (L.base(f) || f) : 'No folder open';
    ui.folderName.title = f || '';
  }
  async function refreshDir(folder) {
    if (!state.folder) return;
    if (L.same(folder, state.folder)) { await listInto(ui.tree, state.folder); return; }
    const n = dirNodes.get(L.pathKey(folder));
    if (n && n.listed) await listInto(n.kids, n.path);
  }
  async function toggleDir(folder, open) {
    const n = dirNodes.get(L.pathKey(folder));
    if (!n) return;
    const want = open == null ? !n.open : !!open;
    if (want && !n.listed) {
      n.listed = true;
      n.open = true;
      n.kids.hidden = false;
      n.caret.textContent = '▾';
      n.kids.textContent = '';
      await listInto(n.kids, n.path);
    }
    n.open = want;
    n.kids.hidden = !want;
    n.caret.textContent = want ? '▾' : '▸';
    saveState();
  }
  async function revealInTree(p) {
    if (!state.folder || !L.isUnder(p, state.folder)) { markActiveRow(); return; }
    for (const d of L.foldersBetween(state.folder, p)) await toggleDir(d, true);
    markActiveRow();
  }
  function markActiveRow() {
    const t = activeTab();
    let hit = null;
    for (const r of ui.side.querySelectorAll('#tree .row')) {
      const on = !!t && L.same(r.dataset.path, t.path);
      r.classList.toggle('active', on);
      if (on && !hit) hit = r;
    }
    if (hit && hit.offsetParent) hit.scrollIntoView({ block: 'nearest' });
  }

  // Recent files.
  function pushRecent(p) {
    state.recent = L.pushRecent(state.recent, p, 12);
    renderRecent();
    saveState();
  }
  function recentRow(p, withDir) {
    // Not of class "row": those are the tree's rows, which the file manager works on.
    const r = h('div', 'rrow');
    r.dataset.path = p;
    r.title = p;
    r.append(h('span', 'icon', ICON[kindOfName(p)] || ICON.other), h('span', 'name', L.base(p)));
    if (withDir) r.append(h('span', 'rdir', L.dirOf(p)));
    r.addEventListener('click', () => openPath(p));
    return r;
  }
  function renderRecent() {
    const list = Array.isArray(state.recent) ? state.recent : [];
    for (const [el, n, withDir] of [[ui.recent, 8, false], [ui.wRecent, 12, true]]) {
      el.textContent = '';
      if (!list.length) el.append(h('div', 'empty', 'Nothing yet'));
      for (const p of list.slice(0, n)) el.append(recentRow(p, withDir));
    }
  }

  // Folder search.
  let searchTimer = 0;
  function showTree() {
    ui.results.hidden = true;
    ui.tree.hidden = false;
  }
  async function runSearch() {
    clearTimeout(searchTimer);
    const raw = ui.search.value;
    const q = raw.trim();
    if (q.length < 2) { showTree(); return; }
    ui.tree.hidden = true;
    ui.results.hidden = false;
    const out = ui.results;
    if (!state.folder) {
      out.textContent = '';
      out.append(h('div', 'empty', 'Open a folder first (📁 above).'));
      return;
    }
    const folder = state.folder;
    let r;
    try {
      r = await go('kxSearch', folder, q);
    } catch (e) {
      if (ui.search.value !== raw) return;
      out.textContent = '';
      out.append(h('div', 'empty', errText(e)));
      return;
    }
    if (ui.search.value !== raw) return; // a later search owns the results
    out.textContent = '';
    const files = (r && r.files) || [];
    const hits = (r && r.hits) || [];
    const hit = (x, withLine) => {
      const d = h('div', 'hit');
      d.title = x.path;
      d.dataset.path = x.path;
      d.append(h('div', 'p', L.relPath(x.path, folder) + (withLine && x.line ? ':' + x.line : '')));
      if (withLine) {
        const tl = h('div', 't');
        tl.innerHTML = L.markFirst(x.text || '', q); // every piece escaped by markFirst
        d.append(tl);
      }
      d.addEventListener('click', () => openPath(x.path, { find: q }));
      return d;
    };
    if (files.length) {
      out.append(h('div', 'group', 'File names (' + files.length + ')'));
      for (const x of files) out.append(hit(x, false));
    }
    if (hits.length) {
      out.append(h('div', 'group', 'Text matches (' + hits.length + ')'));
      for (const x of hits) out.append(hit(x, true));
    }
    if (!files.length && !hits.length) out.append(h('div', 'empty', 'Nothing found for "' + q + '" in ' + (L.base(folder) || folder)));
    if (r && r.truncated) out.append(h('div', 'empty', 'Showing the first ' + hits.length + ' matches; narrow the search.'));
  }
  ui.search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(runSearch, 300);
  });
  ui.search.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      ui.search.value = '';
      runSearch();
      ui.search.blur();
    }
  });

  function toggleSidebar(show) {
    const on = show == null ? document.body.classList.contains('no-side') : !!show;
    state.sidebar = on;
    document.body.classList.toggle('no-side', !on);
    saveState();
  }
  function applySideWidth() {
    const w = L.clampSideWidth(state.sideWidth, window.innerWidth);
    document.documentElement.style.setProperty('--side-w', w + 'px');
  }
  window.addEventListener('resize', applySideWidth);
  ui.splitter.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    document.body.classList.add('resizing');
    const move = (ev) => {
      state.sideWidth = L.clampSideWidth(ev.clientX, window.innerWidth);
      applySideWidth();
    };
    const up = () => {
      document.body.classList.remove('resizing');
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      saveState();
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  ui.splitter.addEventListener('dblclick', () => { state.sideWidth = 300; applySideWidth(); saveState(); });

  async function pickFolder() {
    let f;
    try {
      f = await go('kxFolderDialog');
    } catch (e) {
      toast(errText(e), true);
      return;
    }
    if (!f) return;
    toggleSidebar(true);
    await setFolder(f);
    ui.search.value = '';
    runSearch();
  }
  ui.btn.openFolder.addEventListener('click', pickFolder);
  ui.wFolder.addEventListener('click', pickFolder);
  ui.btn.useFolder.addEventListener('click', () => {
    const t = activeTab();
    toggleSidebar(true);
    if (t) setFolder(t.dir);
  });
  ui.btn.upFolder.addEventListener('click', () => {
    const f = L.pathKey(state.folder);
    const up = L.parentFolder(f);
    if (up == null) { toast('This is the top: there is no folder above ' + (f || 'here') + '.'); return; }
    toggleSidebar(true);
    setFolder(up);
  });
  ui.allFiles.addEventListener('change', () => {
    state.allFiles = ui.allFiles.checked;
    saveState();
    if (state.folder) setFolder(state.folder);
  });
  ui.tree.addEventListener('scroll', () => saveState(), { passive: true });

  // ---- opening, the outside world ----
  async function openDialog() {
    let list;
    try {
      list = await go('kxOpenDialog');
    } catch (e) {
      toast('Cannot open: ' + errText(e), true);
      return;
    }
    if (Array.isArray(list) && list.length) await openMany(list);
  }
  function openExternal(target) {
    go('kxOpenExternal', target).catch((e) => toast(errText(e), true));
  }
  function reveal(p) {
    go('kxReveal', p).catch((e) => toast(errText(e), true));
  }
  async function copyText(text, msg) {
    try {
      await navigator.clipboard.writeText(String(text));
      toast(msg);
    } catch (e) {
      // The async clipboard needs focus; the old command works from a click.
      const ta = document.createElement('textarea');
      ta.value = String(text);
      document.body.append(ta);
      ta.select();
      let ok = false;
      try { ok = document.execCommand('copy'); } catch (x) { ok = false; }
      ta.remove();
      toast(ok ? msg : 'Could not copy', !ok);
    }
  }

  // Links inside documents.
  function scrollToId(id) {
    const t = activeTab();
    if (!t || !id) return;
    let el = null;
    try { el = t.pane.querySelector('#' + CSS.escape(id)); } catch (e) { el = null; }
    if (!el) el = [...t.pane.querySelectorAll('[name]')].find((x) => x.getAttribute('name') === id) || null;
    if (el) el.scrollIntoView({ block: 'start' });
  }
  ui.content.addEventListener('click', async (e) => {
    const a = e.target.closest && e.target.closest('a[href]');
    if (!a || !ui.content.contains(a)) return;
    e.preventDefault();
    const href = a.getAttribute('href') || '';
    if (href.startsWith('#')) {
      let id = href.slice(1);
      try { id = decodeURIComponent(id); } catch (x) { /* keep as written */ }
      scrollToId(id);
      return;
    }
    if (/^file:/i.test(href)) {
      const p = L.fileUrlToPath(href);
      if (!p) { toast('Cannot open: ' + href, true); return; }
      const frag = L.fragmentOf(href);
      const t = await openPath(p);
      if (t && frag) requestAnimationFrame(() => requestAnimationFrame(() => scrollToId(frag)));
      return;
    }
    openExternal(href);
  });
  // Middle clicks on links would open a browser window otherwise.
  ui.content.addEventListener('auxclick', (e) => { if (e.target.closest && e.target.closest('a[href]')) e.preventDefault(); });

  // The page's own menu only where it helps: text fields and selected text.
  function isTextField(el) {
    if (!el) return false;
    if (el.tagName === 'TEXTAREA') return true;
    if (el.tagName === 'INPUT') return !['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'file'].includes(el.type);
    return !!el.isContentEditable;
  }
  document.addEventListener('contextmenu', (e) => {
    if (isTextField(e.target)) return;
    const sel = window.getSelection();
    if (sel && String(sel).length) return;
    e.preventDefault();
  });

  // Drops that do not come from the sidebar never reach the browser (it would navigate to the file).
  const SIDE_TYPE = 'application/x-marrowquill-paths';
  function fromSidebar(e) {
    const dt = e.dataTransfer;
    return !!dt && [...dt.types].includes(SIDE_TYPE);
  }
  function plainTextDrop(e) {
    const dt = e.dataTransfer;
    return isTextField(e.target) && dt && ![...dt.types].includes('Files');
  }
  window.addEventListener('dragover', (e) => {
    if (fromSidebar(e) || plainTextDrop(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  });
  window.addEventListener('drop', (e) => {
    if (plainTextDrop(e)) return;
    e.preventDefault();
    if (fromSidebar(e)) return;
    const dt = e.dataTransfer;
    if (dt && [...dt.types].includes('Files')) toast('Use Open (Ctrl+O) or double-click the file in the file manager.');
  });

  // ---- buttons ----
  ui.tabAdd.addEventListener('click', openDialog);
  ui.tabbar.addEventListener('dblclick', (e) => { if (e.target === ui.tabbar) openDialog(); });
  ui.tabbar.addEventListener('wheel', (e) => {
    if (e.ctrlKey) return;
    ui.tabbar.scrollLeft += e.deltaY || e.deltaX;
    e.preventDefault();
  }, { passive: false });
  ui.btn.side.addEventListener('click', () => toggleSidebar());
  ui.btn.zout.addEventListener('click', () => zoomBy(-1));
  ui.btn.zin.addEventListener('click', () => zoomBy(1));
  ui.btn.zval.addEventListener('click', () => zoomBy(0));
  ui.btn.open.addEventListener('click', openDialog);
  ui.wOpen.addEventListener('click', openDialog);
  ui.btn.new.addEventListener('click', newFile);
  ui.wNew.addEventListener('click', newFile);
  ui.btn.edit.addEventListener('click', toggleEdit);
  ui.btn.save.addEventListener('click', () => save(false));
  ui.btn.saveAs.addEventListener('click', saveAs);
  ui.btn.find.addEventListener('click', () => { const t = activeTab(); if (t) openFind(t); });
  ui.btn.print.addEventListener('click', () => window.print());
  ui.btn.openApp.addEventListener('click', () => { const t = activeTab(); if (t) openExternal(t.path); });
  ui.btn.reveal.addEventListener('click', () => { const t = activeTab(); if (t) reveal(t.path); });
  ui.btn.theme.addEventListener('click', () => {
    state.theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    applyTheme();
    saveState();
  });
  ui.wBackups.addEventListener('click', async () => {
    try {
      const info = await go('kxInfo');
      await go('kxOpenExternal', info && info.backups);
    } catch (e) {
      toast(errText(e), true);
    }
  });

  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function applyTheme() {
    const th = state.theme === 'light' || state.theme === 'dark' ? state.theme : (darkQuery && darkQuery.matches ? 'dark' : 'light');
    document.documentElement.dataset.theme = th;
  }
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', () => { if (!state.theme) applyTheme(); });

  // Ctrl+wheel zooms the content anywhere, and the browser's own page zoom never acts.
  window.addEventListener('wheel', (e) => {
    if (!e.ctrlKey) return;
    e.preventDefault();
    zoomBy(e.deltaY < 0 ? 1 : -1);
  }, { passive: false });

  // ---- keys ----
  document.addEventListener('keydown', (e) => {
    const ctrl = e.ctrlKey || e.metaKey;
    const k = e.key;
    const low = k.length === 1 ? k.toLowerCase() : k;
    const t = activeTab();
    if (ctrl && !e.altKey) {
      let done = true;
      if (low === 'o' && !e.shiftKey) openDialog();
      else if (low === 'n' && !e.shiftKey) newFile();
      else if (low === 's' && e.shiftKey) {
        if (t && t.mode === 'edit') saveAs();
        else done = false; // the snip script takes it
      } else if (low === 's') save(false);
      else if (low === 'e') toggleEdit();
      else if (low === 'f' && e.shiftKey) { toggleSidebar(true); ui.search.focus(); ui.search.select(); }
      else if (low === 'f') { if (t) openFind(t); }
      else if ((low === 'w' || k === 'F4') && !e.defaultPrevented) { if (t) closeTab(t.id); }
      else if (k === 'Tab') cycleTab(e.shiftKey ? -1 : 1);
      else if (k === 'PageDown') cycleTab(1);
      else if (k === 'PageUp') cycleTab(-1);
      else if (/^[1-9]$/.test(k) && !e.shiftKey) { const x = tabs[Number(k) - 1]; if (x) activate(x.id); }
      else if (low === 'p') window.print();
      else if (low === 'b') toggleSidebar();
      else if (low === 'r' && !e.shiftKey) { if (t) reloadTab(t); } // Ctrl+Shift+R stops a recording
      else if (k === '+' || k === '=') zoomBy(1);
      else if (k === '-' || k === '_') zoomBy(-1);
      else if (k === '0') zoomBy(0);
      else done = false;
      if (done) { e.preventDefault(); return; }
      return;
    }
    if (k === 'F3') { e.preventDefault(); if (t) findStep(t, e.shiftKey ? -1 : 1); return; }
    if (k === 'F5') { e.preventDefault(); if (t) reloadTab(t); return; }
    if (k === 'Escape') {
      if (typeof app.settingsOpen === 'function' && app.settingsOpen()) { closeSettings(); return; }
      if (t && t.findOpen) { closeFind(t); return; }
      if (t && t.mode === 'edit') { leaveEdit(t); return; }
      return;
    }
    if (t && t.kind === 'image' && t.mode !== 'edit' && !e.altKey && !isTextField(e.target) &&
        !(typeof app.settingsOpen === 'function' && app.settingsOpen())) {
      if (imageKey(t, e)) e.preventDefault();
    }
  });

  // ---- the interface for the other page scripts ----
  const app = {
    ui, state, go, toast, norm: L.norm, same: L.same, base: L.base, dirOf: L.dirOf, esc: L.esc, pathKey: L.pathKey,
    ICON, h, $, plog,
    tabs: () => tabs.slice(),
    activeTab, isReady: () => ready, openPath, closeTab, activate, reloadTab, updateTab, updateDirtyCount,
    setFolder, refreshDir, revealInTree, toggleDir, markActiveRow, dirNodes, pushRecent, renderRecent, kindOfName,
    copyText, saveState, toggleSidebar, onReady: null,
  };
  window.kxApp = app;

  // ---- start ----
  async function start() {
    try {
      const s = await go('kxStateGet');
      if (s && typeof s === 'object' && !Array.isArray(s)) Object.assign(state, s);
    } catch (e) { /* defaults */ }
    if (!Array.isArray(state.recent)) state.recent = [];
    state.recent = state.recent.filter((p) => typeof p === 'string' && p);
    try {
      const r = await go('kxTypes');
      for (const row of (r && r.types) || []) {
        if (!row || !row.ext) continue;
        const ext = String(row.ext).toLowerCase();
        extKind.set(ext, row.kind || 'other');
        extLabel.set(ext, row.label || '');
        if (row.lang) extLang.set(ext, row.lang);
      }
    } catch (e) { /* viewers fall back to plain text */ }
    ui.allFiles.checked = !!state.allFiles;
    applyTheme();
    document.body.classList.toggle('no-side', state.sidebar === false);
    applySideWidth();
    renderRecent();
    try {
      const info = await go('kxInfo');
      if (info && info.version) { ui.wVersion.textContent = 'Marrowquill ' + info.version; app.version = info.version; }
    } catch (e) { /* no version shown */ }
    let args = { files: [], folder: '' };
    try {
      const a = await go('kxArgs');
      if (a && typeof a === 'object') args = a;
    } catch (e) { /* no start files */ }
    const argFiles = Array.isArray(args.files) ? args.files.filter((p) => typeof p === 'string' && p) : [];
    const argFolder = typeof args.folder === 'string' ? args.folder : '';
    const folder = argFolder || state.folder;
    const savedView = state.view && typeof state.view === 'object' ? state.view : {};
    const savedActive = Number(state.active) || 0;
    const restoring = !argFiles.length;
    const files = restoring ? (Array.isArray(state.tabs) ? state.tabs.filter((p) => typeof p === 'string' && p) : []) : argFiles;
    const openDirs = Array.isArray(state.openDirs) ? state.openDirs.slice() : [];
    const treeScroll = Number(state.treeScroll) || 0;
    if (folder) await setFolder(folder);
    let lastOpened = null;
    for (const p of files) {
      const v = savedView[L.pathKey(p)];
      const t = await openPath(p, { activate: false, quiet: restoring, scroll: restoring && v ? Number(v.scroll) || 0 : 0 });
      if (t) lastOpened = t;
    }
    if (restoring && state.folder && !argFolder) {
      openDirs.sort((a, b) => String(a).length - String(b).length);
      for (const d of openDirs) await toggleDir(d, true);
      ui.tree.scrollTop = treeScroll;
    }
    if (!restoring && lastOpened) activeId = lastOpened.id;
    else if (tabs.length) activeId = tabs[Math.min(Math.max(0, savedActive), tabs.length - 1)].id;
    ready = true;
    showActive();
    if (typeof app.onReady === 'function') {
      try { await app.onReady(); } catch (e) { plog('error', 'fileops onReady: ' + errText(e)); }
    }
    if (queuedPaths.length) await openMany(queuedPaths.splice(0));
    if (args.types || typesWanted) showSettings();
    setInterval(poll, 2000);
    updateDirtyCount(true);
  }
  start().catch((e) => plog('error', 'start: ' + errText(e)));
})();
