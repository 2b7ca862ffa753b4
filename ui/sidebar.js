// The sidebar: the folder tree, recent files, folder search and the splitter.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { ICON, activeTab, errText, go, h, kindOfName, openPath, saveState, state, toast, ui } = app;

  // ---- sidebar ----
  const dirNodes = new Map();
  let listGen = 0;
  // A listing is drawn as it scrolls into view: a list element holds the rows drawn so far, then a
  // spacer as tall as the rows still waiting (so the scroll bar tells the truth); when the spacer
  // comes near the view, the next rows take its place. A folder of 100,000 files shows its first
  // rows at once and the page keeps answering. The program hands a long listing's first rows over
  // before the whole of it ("listHead"): they are drawn while the rest is on its way.
  const CHUNK = 300;
  const lists = new Map();    // path key of a listed folder -> its list element
  const rowsByKey = new Map(); // path key -> drawn tree row
  let rowH = 0;
  const near = new IntersectionObserver((seen) => {
    for (const x of seen) if (x.isIntersecting && x.target.parentElement) drawMore(x.target.parentElement);
  }, { root: ui.tree, rootMargin: '600px 0px' });
  // Rows are copies of these two, filled in: quicker than building each from its parts.
  const rowTpl = [false, true].map((isDir) => {
    const r = h('div', 'row' + (isDir ? ' dir' : ''));
    r.append(h('span', 'caret', isDir ? '▸' : ''), h('span', 'icon'), h('span', 'name'));
    return r;
  });
  function row(entry, isDir) {
    const r = rowTpl[isDir ? 1 : 0].cloneNode(true);
    r.dataset.path = entry.path;
    r.children[1].textContent = isDir ? ICON.folder : (ICON[entry.kind] || ICON[kindOfName(entry.name)] || ICON.other);
    const name = r.children[2];
    name.textContent = L.shown(entry.name);
    name.title = L.shown(entry.path);
    rowsByKey.set(L.pathKey(entry.path), r);
    return r;
  }
  function drawEntry(out, e) {
    if (e.dir) {
      const r = row(e, true);
      const kids = h('div', 'kids');
      kids.hidden = true;
      out.append(r, kids);
      const key = L.pathKey(e.path);
      const old = dirNodes.get(key);
      const node = { path: e.path, kids, caret: r.firstChild, listed: false, open: false, row: r };
      dirNodes.set(key, node);
      if (old && old.open) { node.listed = true; node.open = true; kids.hidden = false; node.caret.textContent = '▾'; listInto(kids, e.path); }
    } else {
      out.append(row(e, false));
    }
  }
  // One listener for every row: a folder opens or closes, a file opens.
  ui.tree.addEventListener('click', (e) => {
    const r = e.target.closest('.row');
    if (!r || !ui.tree.contains(r)) return;
    if (r.classList.contains('dir')) toggleDir(r.dataset.path);
    else openPath(r.dataset.path);
  });
  // Draws the next rows of a list that are there: at least n, else enough to fill the view and a
  // margin.
  function drawMore(el, n) {
    const lz = el._lazy;
    if (!lz || lz.next >= lz.entries.length) return;
    const want = Math.max(n || 0, CHUNK, rowH ? Math.ceil((ui.tree.clientHeight + 1200) / rowH) : 0);
    const end = Math.min(lz.entries.length, lz.next + want);
    const frag = document.createDocumentFragment();
    for (let i = lz.next; i < end; i++) drawEntry(frag, lz.entries[i]);
    lz.next = end;
    el.insertBefore(frag, lz.spacer);
    if (!rowH) {
      const first = el.querySelector(':scope > .row');
      const hgt = first ? first.getBoundingClientRect().height : 0;
      if (hgt > 0) rowH = hgt;
    }
    if (lz.next >= lz.entries.length && !lz.partial) {
      near.unobserve(lz.spacer);
      lz.spacer.remove();
      el._lazy = null;
    } else {
      lz.spacer.style.height = ((lz.total - lz.next) * (rowH || 24)) + 'px';
      if (lz.next >= lz.entries.length) { markActiveRow(false); return; }  // the rest is on its way
      // Still in view (the scroll bar was dragged far down): go on after this frame, in larger
      // steps while it stays so.
      if (!lz.queued) {
        lz.queued = true;
        requestAnimationFrame(() => {
          lz.queued = false;
          if (el._lazy !== lz) return;
          if (spacerNear(lz)) {
            // Growing steps: few frames, so work that goes over every drawn row runs seldom.
            lz.burst = Math.min(20000, (lz.burst || CHUNK) * 2);
            drawMore(el, lz.burst);
          } else {
            lz.burst = 0;
          }
        });
      }
    }
    markActiveRow(false);
  }
  function spacerNear(lz) {
    if (!lz.spacer.isConnected) return false;
    const v = ui.tree.getBoundingClientRect(), b = lz.spacer.getBoundingClientRect();
    return b.top < v.bottom + 600 && b.bottom > v.top - 600 && v.height > 0;
  }
  // Draws a listed folder's rows down to this entry (in steps, the page answering between them).
  async function drawUpTo(p) {
    const el = lists.get(L.pathKey(L.dirOf(p)));
    const lz = el && el._lazy;
    if (!lz) return;
    const k = L.pathKey(p);
    const i = lz.entries.findIndex((e) => L.pathKey(e.path) === k);
    while (i >= 0 && el._lazy === lz && lz.next <= i) {
      drawMore(el, Math.min(i + 1 - lz.next, Math.max(5000, Math.min(lz.next, 20000))));
      if (el._lazy === lz && lz.next <= i) await new Promise((r) => requestAnimationFrame(r));
    }
  }
  // Listings on their way, oldest first, each waiting for its first rows: the program answers in
  // the order it was asked, so a head goes to the oldest listing of its folder that has none yet.
  const waiting = [];
  window.kx = window.kx || {};
  window.kx.listHead = (head) => {
    if (!head || !Array.isArray(head.entries) || typeof head.dir !== 'string') return;
    const key = L.pathKey(head.dir);
    const w = waiting.find((x) => !x.got && x.key === key && x.all === !!head.all);
    if (!w) return;
    w.got = true;
    w.onHead(head);
  };
  // Draws a listing into its element: the whole of it, or its first rows (partial) while the rest
  // comes. The whole one after its own first rows keeps the rows drawn and the place in the view.
  function showListing(el, folder, res, wait, partial) {
    const entries = res && Array.isArray(res.entries) ? res.entries : [];
    const lz = el._lazy;
    if (!partial && lz && lz.wait === wait && lz.partial) {
      lz.partial = false;
      lz.entries = entries;
      lz.total = entries.length;
      if (lz.next >= entries.length) {
        near.unobserve(lz.spacer);
        lz.spacer.remove();
        el._lazy = null;
      } else {
        lz.spacer.style.height = ((lz.total - lz.next) * (rowH || 24)) + 'px';
        topUp(el);
      }
      markActiveRow(false);
      return;
    }
    // Listed again with nothing changed (a change this page made itself, told once more by the
    // program's watch): the rows, the selection on them and an open subfolder stay as they are.
    const sig = partial ? '' : listingSig(entries);
    if (sig && (!lz || !lz.partial) && el._sig === sig && el.firstChild) { markActiveRow(false); return; }
    el._sig = sig;
    if (lz) near.unobserve(lz.spacer);
    el.textContent = '';
    lists.set(L.pathKey(folder), el);
    if (res && res.dir) lists.set(L.pathKey(res.dir), el);
    if (!entries.length) {
      el._lazy = null;
      el.append(h('div', 'empty', state.allFiles ? 'Empty folder' : 'No documents here'));
    } else {
      const spacer = h('div', 'more');
      spacer.setAttribute('aria-hidden', 'true');
      el.append(spacer);
      const total = partial ? Math.max(entries.length, Number(res.count) || 0) : entries.length;
      el._lazy = { entries, total, partial, wait, next: 0, spacer, queued: false };
      drawMore(el);
      if (el._lazy) near.observe(spacer);
    }
    markActiveRow();
  }
  function listingSig(entries) {
    return entries.map((e) => (e.dir ? 'd' : 'f') + (e.kind || '') + '\u0000' + e.path).join('\n');
  }
  // Rows that came while the spacer was already in view: the observer says nothing new then.
  function topUp(el) {
    if (el._lazy && spacerNear(el._lazy)) drawMore(el);
  }
  // Files the program made for the user (a ZIP) stay listed whatever "All files" says, for as long
  // as the page lives: path key -> path.
  const kept = new Map();
  function keepShown(p) {
    if (p) kept.set(L.pathKey(p), L.norm(p));
  }
  const keptIn = (folder) => [...kept.values()].filter((p) => L.same(L.dirOf(p), folder));
  async function listInto(el, folder) {
    const gen = listGen;
    const all = !!state.allFiles;
    const wait = { key: L.pathKey(folder), all, got: false, onHead: null };
    wait.onHead = (head) => { if (gen === listGen) showListing(el, folder, head, wait, true); };
    waiting.push(wait);
    let res;
    try {
      res = await go('kxList', folder, all, all ? [] : keptIn(folder));
    } catch (e) {
      if (gen !== listGen) return null;
      if (el._lazy) near.unobserve(el._lazy.spacer);
      el.textContent = '';
      el._lazy = null;
      el._sig = '';
      el.append(h('div', 'empty', errText(e)));
      return null;
    } finally {
      waiting.splice(waiting.indexOf(wait), 1);
    }
    if (gen !== listGen) return null;
    showListing(el, folder, res, wait, false);
    return res;
  }
  async function setFolder(folder) {
    const f = L.norm(folder);
    if (!f) return;
    listGen++;
    dirNodes.clear();
    lists.clear();
    rowsByKey.clear();
    if (ui.tree._lazy) near.unobserve(ui.tree._lazy.spacer);
    ui.tree._lazy = null;
    ui.tree._sig = '';
    ui.tree.textContent = '';
    state.folder = f;
    showFolderName();
    const res = await listInto(ui.tree, f);
    if (res && res.dir) state.folder = res.dir;
    showFolderName();
    const a = activeTab();
    if (a) await revealInTree(a.path);
    watchShown();
    saveState();
  }
  // A folder the user named (the command line, a hand-over) opens in the sidebar, shown.
  async function showFolder(folder) {
    toggleSidebar(true);
    await setFolder(folder);
  }
  function showFolderName() {
    const f = state.folder;
    ui.folderName.textContent = f ? L.shown(L.base(f) || f) : 'No folder open';
    ui.folderName.title = L.shown(f || '');
  }
  async function refreshDir(folder) {
    if (!state.folder) return;
    if (L.same(folder, state.folder)) { await listInto(ui.tree, state.folder); watchShown(); return; }
    const n = dirNodes.get(L.pathKey(folder));
    if (n && n.listed) await listInto(n.kids, n.path);
    watchShown();
  }
  // The folders whose rows the tree holds: the sidebar's and every one listed below it. The program
  // watches them and says when one changes (dirsChanged); those it cannot watch are looked at again
  // when the window takes the focus.
  function shownFolders() {
    if (!state.folder) return [];
    const out = [state.folder];
    for (const n of dirNodes.values()) if (n.listed && n.kids.isConnected) out.push(n.path);
    return out;
  }
  let watchTimer = 0;
  let watchedKeys = new Set();
  function watchShown() {
    clearTimeout(watchTimer);
    watchTimer = setTimeout(async () => {
      const list = shownFolders();
      try {
        const w = await go('kxWatchDirs', list);
        watchedKeys = new Set((Array.isArray(w) ? w : []).map(L.pathKey));
      } catch (e) {
        watchedKeys = new Set();
      }
    }, 100);
  }
  const unwatchedFolders = () => shownFolders().filter((f) => !watchedKeys.has(L.pathKey(f)));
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
    watchShown();
    saveState();
  }
  async function revealInTree(p) {
    if (!state.folder || !L.isUnder(p, state.folder)) { markActiveRow(); return; }
    for (const d of L.foldersBetween(state.folder, p)) {
      await drawUpTo(d);
      await toggleDir(d, true);
    }
    await drawUpTo(p);
    markActiveRow();
  }
  let marked = null;
  // Marks the active tab's row; scroll is false while rows are being drawn (the view stays put).
  function markActiveRow(scroll) {
    const t = activeTab();
    let hit = t ? rowsByKey.get(L.pathKey(t.path)) : null;
    if (hit && !hit.isConnected) hit = null;
    if (marked && marked !== hit) marked.classList.remove('active');
    if (hit) hit.classList.add('active');
    if (hit === marked && scroll === false) return;
    marked = hit;
    if (hit && hit.offsetParent && scroll !== false) hit.scrollIntoView({ block: 'nearest' });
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
    r.title = L.shown(p);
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
      d.title = L.shown(x.path);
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

  Object.assign(app, { keepShown, resetSideWidth, applySideWidth, dirNodes, markActiveRow, pushRecent, refreshDir, renderRecent, revealInTree, runSearch, setFolder, shownFolders, showFolder, toggleDir, toggleSidebar, unwatchedFolders });
})();
