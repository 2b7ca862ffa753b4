// The start of the page: saved state, file types and start arguments, then the first view.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { applySideWidth, applyTheme, errText, go, hook, openMany, openPath, pending, plog, poll, renderRecent, selectTab, setFolder, showActive, state, toggleDir, types, ui, updateDirtyCount } = app;

  // The extension tables of the viewers, from a kxTypes reply (also the settings page's).
  function takeTypes(r) {
    for (const row of (r && r.types) || []) {
      if (!row || !row.ext) continue;
      const ext = String(row.ext).toLowerCase();
      types.kind.set(ext, row.kind || 'other');
      types.label.set(ext, row.label || '');
      if (row.lang) types.lang.set(ext, row.lang);
    }
  }
  app.takeTypes = takeTypes;

  async function start() {
    try {
      const s = await go('kxStateGet');
      if (s && typeof s === 'object' && !Array.isArray(s)) Object.assign(state, s);
    } catch (e) { /* defaults */ }
    if (!Array.isArray(state.recent)) state.recent = [];
    state.recent = state.recent.filter((p) => typeof p === 'string' && p);
    try {
      takeTypes(await go('kxTypes'));
    } catch (e) { /* viewers fall back to plain text */ }
    ui.allFiles.checked = !!state.allFiles;
    applyTheme();
    document.body.classList.toggle('no-side', state.sidebar === false);
    applySideWidth();
    renderRecent();
    try {
      const info = await go('kxInfo');
      if (info && info.version) { ui.wVersion.textContent = 'Marrowquill ' + info.version; app.version = info.version; }
      // Whether Microsoft Edge (its natural voices) is there: without it reading starts on the
      // computer's own voices.
      if (info && typeof info.edge === 'boolean') app.hasEdge = info.edge;
    } catch (e) { /* no version shown */ }
    let args = { files: [], folder: '' };
    try {
      const a = await go('kxArgs');
      if (a && typeof a === 'object') args = a;
    } catch (e) { /* no start files */ }
    const argFiles = Array.isArray(args.files) ? args.files.filter((p) => typeof p === 'string' && p) : [];
    const argFolder = typeof args.folder === 'string' ? args.folder : '';
    const folder = argFolder || state.folder;
    const savedActive = Number(state.active) || 0;
    // A window beside running ones leaves the last session's tabs to them; the first window takes
    // them all, those of the windows that ran beside it too.
    app.session.beside = !!args.beside;
    const restoring = !argFiles.length && !app.session.beside;
    const files = restoring ? L.sessionTabs(state) : argFiles.map((p) => ({ path: p, scroll: 0 }));
    if (!app.session.beside) state.windows = {};
    const openDirs = Array.isArray(state.openDirs) ? state.openDirs.slice() : [];
    const treeScroll = Number(state.treeScroll) || 0;
    // The tabs come back first: the program answers one call at a time, so a folder of many
    // entries listed first would hold them back. Its listing starts as soon as they are there,
    // and the page answers while it comes. Until then the sidebar's folder is already the one to
    // show, so opening a tab does not show the tab's folder meanwhile.
    if (folder) state.folder = L.norm(folder);
    let lastOpened = null;
    for (const f of files) {
      const t = await openPath(f.path, { activate: false, quiet: restoring, scroll: f.scroll });
      if (t) lastOpened = t;
    }
    const tabs = app.tabs();
    if (argFiles.length && lastOpened) selectTab(lastOpened.id);
    else if (tabs.length) selectTab(tabs[Math.min(Math.max(0, savedActive), tabs.length - 1)].id);
    showActive();
    if (folder) await (argFolder ? app.showFolder(folder) : setFolder(folder)).catch((e) => plog('error', 'sidebar: ' + errText(e)));
    if (!argFiles.length && state.folder && !argFolder) {
      openDirs.sort((a, b) => String(a).length - String(b).length);
      for (const d of openDirs) await toggleDir(d, true);
      ui.tree.scrollTop = treeScroll;
    }
    app.setReady();
    if (typeof app.onReady === 'function') {
      try { await app.onReady(); } catch (e) { plog('error', 'fileops onReady: ' + errText(e)); }
    }
    if (pending.paths.length) await openMany(pending.paths.splice(0));
    if (pending.folder) await app.showFolder(pending.folder).catch((e) => plog('error', 'sidebar: ' + errText(e)));
    if (args.types || pending.types) hook('showSettings');
    const missing = (Array.isArray(args.missing) ? args.missing : []).concat(pending.missing.splice(0));
    if (missing.length) window.kx.notFound(missing);
    setInterval(poll, 2000);
    updateDirtyCount(true);
  }
  start().catch((e) => plog('error', 'start: ' + errText(e)));
})();
