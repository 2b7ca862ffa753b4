// The core of the page: the shared object the page scripts meet through, the hooks the program
// calls, bound calls, the log of page errors, elements, the toast and the saved state.
// The scripts after this one (tabs, viewers, find, edit, sidebar, keys, start) each add their
// own part to window.kxApp; a call into a later script goes through the object, at run time.
'use strict';
(function () {
  const L = window.kxLib;
  const app = { onReady: null };
  window.kxApp = app;

  // Calls a function another page script may have put on the shared object, if it is there.
  function hook(name, ...args) {
    const f = app[name];
    return typeof f === 'function' ? f(...args) : undefined;
  }

  // ---- hooks first, so a hand-over that arrives during the start is queued, not lost ----
  let ready = false;
  const pending = { paths: [], types: false, folder: '', missing: [] };
  window.kx = window.kx || {};
  window.kx.openPaths = function (paths) {
    const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p) : [];
    if (!ready) { pending.paths.push(...list); return; }
    app.openMany(list);
  };
  window.kx.openFolder = function (folder) {
    if (typeof folder !== 'string' || !folder) return;
    if (!ready) { pending.folder = folder; return; }
    hook('showFolder', folder);
  };
  // Files named on a command line (this window's or a later start's) that are not there.
  window.kx.notFound = function (paths) {
    const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p) : [];
    if (!list.length) return;
    if (!ready) { pending.missing.push(...list); return; }
    toast('not found: ' + list.join(', '), true);
  };
  window.kx.showTypes = function () {
    if (!ready) { pending.types = true; return; }
    hook('showSettings');
  };
  window.kx.closeActive = function () {
    const t = app.activeTab();
    if (t) app.closeTab(t.id);
  };
  // Filled in by the text-recognition view and the update bar when they are part of the page.
  window.kx.ocrDone = function (id, result) {
    hook('onOcrDone', id, result);
  };
  window.kx.updateState = function (st) {
    hook('onUpdateState', st);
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
  // The engine reports a resize observer that changed what it observes as an error event; nothing
  // failed (the notifications come in the next frame), so it is no more than a debug line.
  const RESIZE_LOOP = /^ResizeObserver loop (completed with undelivered notifications|limit exceeded)/;
  window.addEventListener('error', (e) => {
    const err = e.error;
    if (!err && RESIZE_LOOP.test(String(e.message || ''))) { plog('debug', e.message); return; }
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
    if (text != null) el.textContent = L.shown(text);
    return el;
  }
  function btn(label, title, onClick, cls) {
    const b = h('button', cls || '', label);
    if (title) b.title = title;
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }
  function isTextField(el) {
    if (!el) return false;
    if (el.tagName === 'TEXTAREA') return true;
    if (el.tagName === 'INPUT') return !['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'file'].includes(el.type);
    return !!el.isContentEditable;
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
    t.textContent = L.shown(msg);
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
  // This window among others of the same user: a window started beside running ones keeps its tabs
  // under an id of its own in `windows`, so no window's tabs replace another's; the next start
  // brings back all of them. The state a window writes is merged into what is on disk.
  const session = { beside: false, id: '' };
  {
    const r = new Uint32Array(2);
    crypto.getRandomValues(r);
    session.id = r[0].toString(36) + r[1].toString(36);
  }
  function gatherState() {
    const tabs = app.tabs();
    const a = app.activeTab();
    for (const t of tabs) if (t.mode !== 'edit' && t.body && t === a) t.scroll = app.scrollerOf(t).scrollTop;
    const own = { tabs: tabs.map((t) => t.path), active: a ? Math.max(0, tabs.indexOf(a)) : 0, view: L.viewFor(tabs) };
    if (session.beside) {
      const w = state.windows && typeof state.windows === 'object' && !Array.isArray(state.windows) ? state.windows : (state.windows = {});
      if (own.tabs.length) w[session.id] = own;
      else delete w[session.id];
    } else {
      Object.assign(state, own);
    }
    const open = [];
    for (const n of app.dirNodes.values()) if (n.listed && n.open) open.push(n.path);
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
  // The lists every window of the user shares, taken up from the file when this window gets the
  // focus: another window may have added a favourite or opened a file meanwhile. This window's own
  // changes go to the file first (the program merges them into it); a change made while the answer
  // was on its way wins over it. True when a list changed.
  const SHARED = ['favs', 'favLabels', 'recent', 'listen'];
  async function rereadShared() {
    if (!ready) return false;
    if (saveTimer) writeState();
    const before = SHARED.map((k) => JSON.stringify(state[k]));
    let disk;
    try { disk = await go('kxStateGet', true); } catch (e) { return false; }
    if (!disk || typeof disk !== 'object' || Array.isArray(disk)) return false;
    let changed = false;
    SHARED.forEach((k, i) => {
      // A list this window changed while the answer came keeps this window's change.
      if (!(k in disk) || JSON.stringify(state[k]) !== before[i] || JSON.stringify(disk[k]) === before[i]) return;
      state[k] = disk[k];
      changed = true;
    });
    if (!Array.isArray(state.recent)) state.recent = [];
    state.recent = state.recent.filter((p) => typeof p === 'string' && p);
    // What was taken up becomes the base of this window's next write at once: else a favourite the
    // other window added, removed here, would be read as the other's addition and come back.
    if (changed) writeState();
    return changed;
  }
  window.addEventListener('beforeunload', () => { if (ready) writeState(); });

  // ---- file types from the program (filled at the start) ----
  const types = { kind: new Map(), label: new Map(), lang: new Map() };
  function kindOfName(p) {
    return types.kind.get(L.extOf(p)) || 'other';
  }

  // ---- the outside world ----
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

  Object.assign(app, {
    ui, state, go, errText, toast, plog, hook, ICON, h, $, btn, isTextField,
    norm: L.norm, same: L.same, base: L.base, dirOf: L.dirOf, esc: L.esc, pathKey: L.pathKey,
    isReady: () => ready,
    setReady() { ready = true; },
    pending, session, types, kindOfName, saveState, writeState, rereadShared, openExternal, reveal, copyText,
  });
})();
