// The sidebar: the folder tree, recent files, folder search and the splitter.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { ICON, activeTab, errText, go, h, kindOfName, openPath, saveState, state, toast, ui } = app;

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
  function resetSideWidth() { state.sideWidth = 300; applySideWidth(); saveState(); }
  ui.splitter.addEventListener('dblclick', resetSideWidth);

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

  Object.assign(app, { resetSideWidth, applySideWidth, dirNodes, markActiveRow, pushRecent, refreshDir, renderRecent, revealInTree, runSearch, setFolder, toggleDir, toggleSidebar });
})();
