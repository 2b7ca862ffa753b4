// Links inside documents, drops, the toolbar buttons, the theme and the keys of the page.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { activate, activeTab, closeFind, closeTab, cycleTab, errText, findStep, go, hook, imageKey, isTextField, leaveEdit, newFile, openExternal, openFind, openMany, openPath, reloadTab, reveal, save, saveAs, saveState, state, toast, toggleEdit, toggleSidebar, ui, zoomBy } = app;

  // ---- opening, the outside world ----
  // The dialog starts in the active document's folder, else the sidebar's; empty leaves it to the
  // program (the home folder).
  function openDialogFolder() {
    const t = activeTab();
    return (t && t.dir) || state.folder || '';
  }
  async function openDialog() {
    let list;
    try {
      list = await go('kxOpenDialog', openDialogFolder());
    } catch (e) {
      toast('Cannot open: ' + errText(e), true);
      return;
    }
    if (Array.isArray(list) && list.length) await openMany(list);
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
  // The link an event landed on: HTML links, image-map areas and SVG links alike.
  const XLINK = 'http://www.w3.org/1999/xlink';
  function linkOf(target) {
    const a = target && target.closest && target.closest('a, area');
    if (!a || !ui.content.contains(a)) return null;
    const href = a.getAttribute('href') ?? a.getAttributeNS(XLINK, 'href');
    return href == null ? null : { a, href };
  }
  ui.content.addEventListener('click', (e) => {
    const l = linkOf(e.target);
    if (!l) return;
    e.preventDefault();
    followLink(l.href);
  });
  // A link the host saw clicked inside a viewer that handles its own clicks (the PDF viewer).
  window.kx.openLink = (href) => { followLink(String(href || '')); };
  async function followLink(href) {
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
  }
  // Middle clicks on links would open a browser window otherwise.
  ui.content.addEventListener('auxclick', (e) => { if (linkOf(e.target)) e.preventDefault(); });

  // Drops that do not come from the sidebar never reach the browser (it would navigate to the file).
  const SIDE_TYPE = 'application/x-marrowquill-paths';
  function fromSidebar(e) {
    // Only a drag this page started, whatever types another program's drag claims.
    if (typeof app.ownDrag === 'function') return app.ownDrag();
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
  ui.btn.print.addEventListener('click', printActive);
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

  // A PDF prints as the file it is, every page at its own size, through the desktop's print
  // dialog; the page's own print would give a picture of the viewer. Everything else prints the
  // active pane through the browser.
  let printing = false;
  async function printActive() {
    const t = activeTab();
    if (!t || t.kind !== 'pdf') { window.print(); return; }
    if (printing) return;
    printing = true;
    try {
      const r = await go('kxPrintPdf', t.path);
      if (r && r.file) toast('Saved ' + L.shown(L.base(r.file)));
      else if (r && r.printer) toast('Sent to ' + r.printer);
    } catch (e) {
      toast('Could not print: ' + errText(e), true);
    } finally {
      printing = false;
    }
  }

  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function applyTheme() {
    const th = state.theme === 'light' || state.theme === 'dark' ? state.theme : (darkQuery && darkQuery.matches ? 'dark' : 'light');
    document.documentElement.dataset.theme = th;
  }
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', () => { if (!state.theme) applyTheme(); });

  // F5 and Ctrl+R: the active tab and the folders the sidebar shows, as they are on disk.
  function reloadAll(t) {
    if (t) reloadTab(t);
    hook('refreshShown');
  }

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
      else if (low === 'e') app.editSoon();
      else if (low === 'f' && e.shiftKey) { toggleSidebar(true); ui.search.focus(); ui.search.select(); }
      else if (low === 'f') { if (t) openFind(t); }
      else if ((low === 'w' || k === 'F4') && !e.defaultPrevented) { if (t) closeTab(t.id); }
      else if (k === 'Tab') cycleTab(e.shiftKey ? -1 : 1);
      else if (k === 'PageDown') cycleTab(1);
      else if (k === 'PageUp') cycleTab(-1);
      else if (/^[1-9]$/.test(k) && !e.shiftKey) { const x = app.tabs()[Number(k) - 1]; if (x) activate(x.id); }
      else if (low === 'p') printActive();
      else if (low === 'b') toggleSidebar();
      else if (low === 'r' && !e.shiftKey) reloadAll(t); // Ctrl+Shift+R stops a recording
      else if (k === '+' || k === '=') zoomBy(1);
      else if (k === '-' || k === '_') zoomBy(-1);
      else if (k === '0') zoomBy(0);
      else done = false;
      if (done) { e.preventDefault(); return; }
      return;
    }
    if (k === 'F3') { e.preventDefault(); if (t) findStep(t, e.shiftKey ? -1 : 1); return; }
    if (k === 'F5') { e.preventDefault(); reloadAll(t); return; }
    if (k === 'Escape') {
      if (hook('settingsOpen')) { hook('closeSettings'); return; }
      if (t && t.findOpen) { closeFind(t); return; }
      if (t && t.mode === 'edit') { leaveEdit(t); return; }
      return;
    }
    if (t && t.kind === 'image' && t.mode !== 'edit' && !e.altKey && !isTextField(e.target) &&
        !hook('settingsOpen')) {
      if (imageKey(t, e)) e.preventDefault();
    }
  });

  Object.assign(app, { openDialog, applyTheme, linkOf, printActive, isPrinting: () => printing });
})();
