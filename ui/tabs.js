// The tabs of the page: opening, switching and closing them, and the toolbar and status line of
// the active one. The list of tabs and the active one live here alone.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { $, ICON, btn, errText, go, h, hook, isTextField, plog, saveState, state, toast, ui } = app;

  // ---- tabs ----
  const NOT_UTF8 = 'This file is not UTF-8 text, so it is shown read-only.';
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
    t.name = L.shown(fi.name || L.base(t.path));  // shown only: the path is what leads to the file
    t.dir = fi.dir || L.dirOf(t.path);
    t.kind = fi.kind || 'other';
    t.size = fi.size || 0;
    t.mod = fi.mod || '';
    t.url = fi.url || '';
    t.editable = !!fi.editable;
    t.notUtf8 = !!fi.notUtf8;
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
    t.btn.title = L.shown(t.gone ? t.path + '  (deleted or moved)' : t.path);
    if (t.id === activeId) { refreshBar(); refreshStatus(); }
  }

  function makePane(t) {
    const pane = h('div', 'pane');
    pane.dataset.id = String(t.id);
    pane.hidden = true;
    const change = h('div', 'changebar');
    change.hidden = true;
    // Said once, in the view, for text that is not UTF-8 (the keys that would edit say it again).
    const ro = h('div', 'robar', NOT_UTF8);
    ro.hidden = !t.notUtf8;
    const fb = h('div', 'findbar');
    fb.hidden = true;
    const fin = h('input', 'find-in');
    fin.type = 'search';
    fin.placeholder = 'Find in document';
    fin.spellcheck = false;
    const fcount = h('span', 'find-count');
    fb.append(fin, fcount,
      btn('▲', 'Previous (Shift+F3)', () => app.findStep(t, -1)),
      btn('▼', 'Next (F3)', () => app.findStep(t, 1)),
      btn('×', 'Close (Esc)', () => app.closeFind(t)));
    fin.addEventListener('input', () => app.findRun(t));
    fin.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); app.findStep(t, e.shiftKey ? -1 : 1); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); app.closeFind(t); }
    });
    const body = h('div', 'body');
    body.tabIndex = -1;
    body.addEventListener('scroll', () => { if (t.mode !== 'edit' && t.id === activeId) { t.scroll = body.scrollTop; saveState(); } }, { passive: true });
    pane.append(change, ro, fb, body);
    t.pane = pane;
    t.body = body;
    t.findbar = fb;
    t.findIn = fin;
    t.findCount = fcount;
    t.changebar = change;
    t.robar = ro;
  }

  let opening = 0;
  const afterOpen = [];
  // Runs fn now, or once the tabs being opened for the user are shown.
  function afterOpening(fn) {
    if (opening) afterOpen.push(fn);
    else fn();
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
    // Keys pressed meanwhile are for the tab that is coming (afterOpening).
    if (opts.activate) opening++;
    try {
      fi = await go('kxLoad', path);
    } catch (e) {
      if (!opts.quiet) toast('Cannot open: ' + errText(e), true);
      return null;
    } finally {
      if (opts.activate && !--opening) requestAnimationFrame(() => { for (const fn of afterOpen.splice(0)) fn(); });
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
    app.drawPane(t);
    if (opts.activate) activate(t.id);
    app.pushRecent(t.path);
    if (!state.folder) app.setFolder(t.dir);
    applyOpenOpts(t, opts);
    saveState();
    return t;
  }
  function applyOpenOpts(t, opts) {
    if (opts.edit && t.editable && t.mode !== 'edit') app.enterEdit(t, { caretEnd: !!opts.caretEnd });
    if (opts.find) app.openFind(t, opts.find);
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
    hook('closeSettings');
    // The document asked for is shown: the Convert screen goes too.
    hook('closeConvert');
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
    document.documentElement.style.setProperty('--print-name', L.cssString(t ? t.name : ''));
    go('kxSetTitle', title).catch(() => {});
    if (t) {
      t.btn.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      requestAnimationFrame(() => {
        if (t.mode === 'edit' && t.editor) t.editor.focus({ preventScroll: true });
        else if (!isTextField(document.activeElement) && !hook('keepsFocus', t)) t.body.focus({ preventScroll: true });
        if (t.mode !== 'edit') scrollerOf(t).scrollTop = t.scroll || 0;
      });
      app.revealInTree(t.path);
    } else {
      app.renderRecent();
    }
    refreshBar();
    refreshStatus();
    app.markActiveRow();
    app.refreshZoom();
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
      // The folder gives way from its start (an isolated left-to-right run in a right-to-left box),
      // so the name stays whole.
      const dir = h('span', 'cdir');
      const run = h('bdi', '', t.dir);
      run.dir = 'ltr';
      dir.append(run);
      ui.crumbs.append(dir, h('span', 'csep', ' ▸ '), h('b', 'cname', t.name));
      if (t.dirty) ui.crumbs.append(h('span', 'cdirty', ' ● unsaved'));
      ui.crumbs.title = L.shown(t.path);
    } else {
      ui.crumbs.title = '';
    }
    hook('refreshListen');
  }
  // The toolbar keeps one row: what does not fit beside a readable breadcrumb moves into the "⋯"
  // menu at the end, the least used first, then the rest from the right; the zoom group stays.
  const CRUMB_MIN = 220;
  const CRUMB_NAME_MAX = 480;
  const GIVE_WAY = ['btn-reveal', 'btn-openApp', 'btn-print', 'btn-convert', 'btn-find', 'btn-theme'];
  const more = btn('⋯', 'More actions', () => (menu.hidden ? openMore() : closeMore()));
  more.id = 'bar-more';
  more.hidden = true;
  const menu = h('div', 'barmenu');
  menu.id = 'bar-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  ui.bar.append(more);
  document.body.append(menu);
  // Room for the whole name and a little of its folder, at least CRUMB_MIN; never more than it all.
  function crumbsWanted() {
    const r = document.createRange();
    r.selectNodeContents(ui.crumbs);
    const all = Math.ceil(r.getBoundingClientRect().width);
    const name = ui.crumbs.querySelector('.cname');
    const nameW = name ? Math.ceil(name.scrollWidth) + 60 : 0;
    return Math.min(all, Math.max(CRUMB_MIN, Math.min(nameW, CRUMB_NAME_MAX)));
  }
  function barFits(want) {
    return ui.bar.scrollWidth <= ui.bar.clientWidth + 1 && ui.crumbs.clientWidth + 1 >= want;
  }
  function fitBar() {
    const items = [...ui.actions.children];
    for (const el of items) el.classList.remove('ovf');
    more.hidden = true;
    const want = crumbsWanted();
    if (barFits(want)) { if (!menu.hidden) closeMore(); return; }
    more.hidden = false;
    const shown = (el) => !el.hidden && el !== ui.zoomgrp;
    const order = GIVE_WAY.map((id) => items.find((el) => el.id === id)).filter((el) => el && shown(el));
    for (const el of items.slice().reverse()) if (shown(el) && !order.includes(el)) order.push(el);
    for (const el of order) {
      el.classList.add('ovf');
      if (barFits(want)) break;
    }
    if (!menu.hidden) fillMore();
  }
  let fitQueued = false;
  function queueFit() {
    if (fitQueued) return;
    fitQueued = true;
    requestAnimationFrame(() => { fitQueued = false; fitBar(); });
  }
  // Only queued from the observers, so a change made while fitting never loops back into them.
  new ResizeObserver(queueFit).observe(ui.bar);
  new MutationObserver(queueFit).observe(ui.actions, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
  new MutationObserver(queueFit).observe(ui.crumbs, { childList: true, subtree: true, characterData: true });
  function fillMore() {
    menu.textContent = '';
    for (const el of ui.actions.querySelectorAll(':scope > .ovf')) {
      if (el.hidden) continue;
      // A button drawn as a symbol alone says what it does in the menu.
      const text = el.textContent.trim();
      const label = [...text].length <= 1 && el.title ? text + ' ' + el.title : text;
      const item = btn(label, el.title, () => { closeMore(); el.click(); }, 'mitem');
      item.setAttribute('role', 'menuitem');
      item.dataset.for = el.id || '';
      item.disabled = !!el.disabled;
      menu.append(item);
    }
  }
  function openMore() {
    fillMore();
    const r = more.getBoundingClientRect();
    menu.style.top = Math.round(r.bottom + 2) + 'px';
    menu.style.right = Math.max(0, Math.round(window.innerWidth - r.right)) + 'px';
    menu.hidden = false;
    more.classList.add('on');
  }
  function closeMore() {
    menu.hidden = true;
    more.classList.remove('on');
  }
  document.addEventListener('mousedown', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && e.target !== more) closeMore();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (!menu.hidden && e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMore(); }
  }, true);
  window.addEventListener('blur', closeMore);

  function fmtTime(mod) {
    const d = new Date(mod);
    return isNaN(d.getTime()) ? String(mod || '') : d.toLocaleString();
  }
  function refreshStatus() {
    const t = activeTab();
    if (!t) { ui.stLeft.textContent = ''; ui.stRight.textContent = ''; return; }
    const parts = [t.langName || t.kind.toUpperCase(), L.fmtSize(t.size), 'modified ' + fmtTime(t.mod), t.path];
    ui.stLeft.textContent = L.shown(parts.join('  ·  '));
    if (t.mode === 'edit') {
      const text = t.editorText != null ? t.editorText : t.content;
      ui.stRight.textContent = (t.dirty ? 'Unsaved changes' : 'Saved') + '  ·  editing, ' + L.lineCount(L.toLF(text)) + ' lines';
    } else {
      ui.stRight.textContent = t.dirty ? 'Unsaved changes (Ctrl+S)' : '';
    }
  }

  // Only the start picks the first active tab without showing it; showActive follows.
  function selectTab(id) {
    activeId = id;
  }
  const isActive = (t) => !!t && t.id === activeId;

  Object.assign(app, {
    tabs: () => tabs.slice(), activeTab, tabById, tabByPath, isActive, selectTab, scrollerOf, applyInfo,
    openPath, openMany, afterOpening, activate, showActive, closeTab, cycleTab, updateTab, updateDirtyCount,
    refreshBar, refreshStatus, fmtTime, NOT_UTF8,
  });
})();
