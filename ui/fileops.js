// The sidebar as a small file manager: selection, its menu and keys, the operations through the
// program, keeping tabs, Recent and Favourites in line with the disk afterwards, Favourites and drag
// and drop. The pure helpers at the top run under Node too (module.exports).
(function (root) {
  'use strict';

  // ---- pure helpers ----

  function keyOf(p) {
    let s = String(p == null ? '' : p).trim().replace(/\/{2,}/g, '/');
    if (s.length > 1) s = s.replace(/\/+$/, '') || '/';
    return s;
  }
  function inside(p, parent) {
    const k = keyOf(p);
    const f = keyOf(parent);
    if (!k || !f || k === f) return false;
    return k.startsWith(f === '/' ? '/' : f + '/');
  }
  // The path after an operation described by pairs {from, to}: to (or null for gone) for the path
  // itself or anything below a moved folder; undefined when no pair touches it.
  function mapPath(p, pairs) {
    const k = keyOf(p);
    for (const pr of pairs) if (keyOf(pr.from) === k) return pr.to == null ? null : pr.to;
    for (const pr of pairs) {
      if (inside(k, pr.from)) return pr.to == null ? null : keyOf(pr.to) + k.slice(keyOf(pr.from).length);
    }
    return undefined;
  }
  // Where a favourite dragged from index `from` lands when dropped on index `to` (after: the lower half).
  function reorderIndex(from, to, after, length) {
    let i = to > from ? to - 1 : to;
    if (after) i += 1;
    return Math.max(0, Math.min(length - 1, i));
  }
  // A menu of size w×h opened at (x, y) in a window of size W×H: kept 4 px inside the right and
  // bottom edges, never past 4 px from the left; taller than the window less 8 px, it scrolls.
  function placeMenu(x, y, w, h, W, H) {
    const height = Math.min(h, H - 8);
    const left = Math.max(4, Math.min(x, W - w - 4));
    const top = Math.max(4, Math.min(y, H - height - 4));
    return { left, top, height, scroll: h > H - 8 };
  }
  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }
  function describe(paths) {
    if (paths.length === 1) {
      const k = keyOf(paths[0]);
      return '"' + (k === '/' ? '/' : k.slice(k.lastIndexOf('/') + 1)) + '"';
    }
    return paths.length + ' items';
  }
  // The part of a name selected for renaming: the stem of a file whose last dot is not its first
  // character, else the whole name.
  function stemRange(name, isDir) {
    const dot = name.lastIndexOf('.');
    if (isDir || dot <= 0) return [0, name.length];
    return [0, dot];
  }
  // A destination is valid when it is none of the items, lies in none of them, and a move puts at
  // least one of them somewhere new.
  function validDest(dest, items, move) {
    if (!dest || !items.length) return false;
    for (const p of items) if (keyOf(p) === keyOf(dest) || inside(dest, p)) return false;
    if (!move) return true;
    return items.some((p) => keyOf(parentOf(p)) !== keyOf(dest));
  }
  function parentOf(p) {
    const s = keyOf(p);
    const i = s.lastIndexOf('/');
    return i > 0 ? s.slice(0, i) : '/';
  }

  const helpers = { keyOf, inside, mapPath, reorderIndex, placeMenu, plural, describe, stemRange, validDest, parentOf };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
    return;
  }

  const app = root.kxApp;
  if (!app) return;
  const { ui, state, go, toast, errText, h, plog, ICON } = app;
  const base = (p) => app.base(p);

  function fail(label, e) {
    const text = label + ': ' + errText(e);
    toast(text, true);
    plog('error', text);
  }

  // ---- selection ----
  const sel = { map: new Map(), anchor: '', lead: '', area: 'tree' };
  let cutKeys = new Set();
  const areaEl = () => (sel.area === 'results' ? ui.results : ui.tree);
  function rowsOf(area) {
    if (area === 'results') return [...ui.results.querySelectorAll('.hit')];
    return [...ui.tree.querySelectorAll('.row')].filter((r) => !r.closest('.kids[hidden]'));
  }
  function entryOf(r) {
    return { path: r.dataset.path, dir: r.classList.contains('dir') };
  }
  function rowFor(p, area) {
    return rowsOf(area || sel.area).find((r) => keyOf(r.dataset.path) === keyOf(p)) || null;
  }
  function selected() {
    return [...sel.map.values()];
  }
  function setArea(area) {
    if (sel.area !== area) {
      sel.map.clear();
      sel.anchor = sel.lead = '';
      sel.area = area;
    }
  }
  function selectOnly(r, area) {
    setArea(area);
    sel.map.clear();
    const e = entryOf(r);
    sel.map.set(keyOf(e.path), e);
    sel.anchor = sel.lead = e.path;
    paint();
  }
  function clearSel() {
    sel.map.clear();
    sel.anchor = sel.lead = '';
    paint();
  }
  function selectRange(toRow, add) {
    const rows = rowsOf(sel.area);
    const a = rows.findIndex((r) => keyOf(r.dataset.path) === keyOf(sel.anchor));
    const b = rows.indexOf(toRow);
    if (!add) sel.map.clear();
    if (a < 0 || b < 0) {
      const e = entryOf(toRow);
      sel.map.set(keyOf(e.path), e);
      sel.anchor = e.path;
    } else {
      for (let i = Math.min(a, b); i <= Math.max(a, b); i++) {
        const e = entryOf(rows[i]);
        sel.map.set(keyOf(e.path), e);
      }
    }
    sel.lead = toRow.dataset.path;
    paint();
  }
  function toggleRow(r) {
    const e = entryOf(r);
    const k = keyOf(e.path);
    if (sel.map.has(k)) sel.map.delete(k);
    else sel.map.set(k, e);
    sel.anchor = sel.lead = e.path;
    paint();
  }
  let painting = 0;
  function paint() {
    for (const r of [...ui.tree.querySelectorAll('.row'), ...ui.results.querySelectorAll('.hit')]) {
      const k = keyOf(r.dataset.path);
      const area = r.classList.contains('hit') ? 'results' : 'tree';
      r.classList.toggle('sel', area === sel.area && sel.map.has(k));
      r.classList.toggle('lead', area === sel.area && k === keyOf(sel.lead));
      r.classList.toggle('cutmark', cutKeys.has(k));
      if (!r.draggable && !r.querySelector('.wj-rename')) r.draggable = true;
    }
    drawSelBar();
  }
  function paintSoon() {
    if (painting) return;
    painting = requestAnimationFrame(() => { painting = 0; paint(); });
  }
  for (const el of [ui.tree, ui.results]) {
    el.tabIndex = 0;
    new MutationObserver(paintSoon).observe(el, { childList: true, subtree: true });
  }

  // Mouse: before the rows' own listeners (capture), so Shift and Ctrl clicks never open anything.
  function onAreaClick(area) {
    return (e) => {
      if (e.target.closest('input')) return;
      const r = e.target.closest(area === 'tree' ? '.row' : '.hit');
      if (!r) {
        if (area === 'tree' && e.target === ui.tree) clearSel();
        return;
      }
      if (e.shiftKey) {
        e.stopPropagation();
        e.preventDefault();
        setArea(area);
        selectRange(r, e.ctrlKey || e.metaKey);
        return;
      }
      if (e.ctrlKey || e.metaKey) {
        e.stopPropagation();
        e.preventDefault();
        setArea(area);
        toggleRow(r);
        return;
      }
      selectOnly(r, area);
      const list = area === 'tree' ? ui.tree : ui.results;
      if (!r.classList.contains('dir')) {
        // Opening moves the focus into the document; the list takes it back for the arrow keys,
        // also when the document takes longer to show.
        refocus = { list, until: Date.now() + 3000 };
        for (const ms of [150, 500]) setTimeout(takeFocusBack, ms);
      }
    };
  }
  let refocus = null;
  function takeFocusBack() {
    if (!refocus || Date.now() > refocus.until) return;
    const a = document.activeElement;
    if (!a || a === document.body || (a.closest && a.closest('#content'))) refocus.list.focus({ preventScroll: true });
  }
  document.addEventListener('focusin', () => { if (refocus) setTimeout(takeFocusBack, 0); });
  document.addEventListener('mousedown', (e) => { if (!e.target.closest || !e.target.closest('#tree, #results')) refocus = null; }, true);
  document.addEventListener('keydown', (e) => { if (!e.target.closest || !e.target.closest('#tree, #results')) refocus = null; }, true);
  ui.tree.addEventListener('click', onAreaClick('tree'), true);
  ui.results.addEventListener('click', onAreaClick('results'), true);
  for (const el of [ui.tree, ui.results]) {
    el.addEventListener('mousedown', (e) => { if (e.shiftKey && e.target.closest('.row, .hit')) e.preventDefault(); });
  }

  // ---- selection bar ----
  const selbar = h('div', '');
  selbar.id = 'selbar';
  selbar.hidden = true;
  ui.tree.before(selbar);
  function drawSelBar() {
    const items = selected();
    selbar.hidden = items.length < 2;
    if (selbar.hidden) return;
    selbar.textContent = '';
    const paths = items.map((x) => x.path);
    const b = (label, title, fn) => {
      const x = h('button', '', label);
      x.type = 'button';
      x.title = title;
      x.addEventListener('click', fn);
      selbar.append(x);
    };
    selbar.append(h('span', 'count', items.length + ' selected'));
    b('Copy to…', 'Copy the items to a folder you choose', () => copyMoveTo(paths, false));
    b('Move to…', 'Move the items to a folder you choose', () => copyMoveTo(paths, true));
    b('Delete', 'Move the items to the Trash (Delete)', () => del(paths, false));
    b('Share', 'Sharing is not available on this system', () => simple('kxFoShare', 'Share', paths));
    b('Zip', 'Compress the items into one ZIP file', () => compress(paths));
    if (root.kx && typeof root.kx.convertFiles === 'function') b('Convert…', 'Convert the items to another format', () => root.kx.convertFiles(paths));
    b('Clear', 'Clear the selection (Esc)', clearSel);
  }

  // ---- destination ----
  function destOf(items) {
    if (items.length === 1 && items[0].dir) return items[0].path;
    if (items.length) return parentOf(items[0].path);
    return state.folder || '';
  }

  // ---- operations ----
  async function simple(fn, label, ...args) {
    try {
      await go(fn, ...args);
    } catch (e) {
      fail(label, e);
    }
  }
  async function del(paths, permanent) {
    if (!paths.length) return;
    const d = describe(paths);
    let yes;
    try {
      yes = permanent
        ? await go('kxConfirm', 'Permanently delete ' + d + '?\n\nThis cannot be undone.', 'Delete permanently', 'Cancel')
        : await go('kxConfirm', 'Move ' + d + ' to the Trash?', 'Move to Trash', 'Cancel');
    } catch (e) {
      fail('Delete', e);
      return;
    }
    if (!yes) return;
    let r = null;
    try {
      r = await go('kxFoDelete', paths, !!permanent);
    } catch (e) {
      fail('Delete failed', e);
    }
    await afterOp(paths.map((p) => ({ from: p, to: null })), paths.map(parentOf));
    if (r && !r.aborted) toast(permanent ? 'Deleted ' + d : 'Moved ' + d + ' to the Trash');
  }
  async function copyMoveTo(paths, move) {
    let f;
    try {
      f = await go('kxFolderDialog');
    } catch (e) {
      fail('Folder', e);
      return;
    }
    if (f) await copyMoveInto(paths, f, move);
  }
  async function copyMoveInto(paths, dest, move) {
    let r = null;
    try {
      r = await go(move ? 'kxFoMove' : 'kxFoCopy', paths, dest);
    } catch (e) {
      fail((move ? 'Move' : 'Copy') + ' failed', e);
    }
    const pairs = move ? paths.map((p) => ({ from: p, to: keyOf(dest) + '/' + base(p) })) : [];
    await afterOp(pairs, [...paths.map(parentOf), dest]);
    if (r && !r.aborted) toast((move ? 'Moved ' : 'Copied ') + describe(paths) + ' to ' + (base(dest) || dest));
  }
  async function clip(paths, cut) {
    try {
      await go('kxFoClipboardSet', paths, !!cut);
    } catch (e) {
      fail(cut ? 'Cut' : 'Copy', e);
      return;
    }
    cutKeys = cut ? new Set(paths.map(keyOf)) : new Set();
    paint();
    toast(cut ? describe(paths) + ' cut. Open the destination folder and paste (Ctrl+V).'
      : describe(paths) + ' copied (Ctrl+V pastes here or in the file manager)');
  }
  async function paste(dest) {
    if (!dest) return;
    let r;
    try {
      r = await go('kxFoPaste', dest);
    } catch (e) {
      fail('Paste', e);
      return;
    }
    cutKeys = new Set();
    const sources = (r && r.sources) || [];
    const pairs = r && r.cut ? sources.map((p) => ({ from: p, to: keyOf(dest) + '/' + base(p) })) : [];
    await afterOp(pairs, [...sources.map(parentOf), dest]);
    if (r && !r.aborted) {
      const n = (r.paths && r.paths.length) || sources.length;
      toast((r.cut ? 'Moved ' : 'Pasted ') + plural(n, 'item', 'items') + ' into ' + (base(dest) || dest));
    }
  }
  async function doRename(p, name) {
    let np;
    try {
      np = await go('kxFoRename', p, name);
    } catch (e) {
      fail('Rename failed', e);
      return;
    }
    if (keyOf(np) === keyOf(p) && base(np) === base(p)) return;
    await afterOp([{ from: p, to: np }], [parentOf(p)]);
    const r = rowFor(np, 'tree');
    if (r) selectOnly(r, 'tree');
  }
  function renameItem(entry) {
    const r = rowFor(entry.path, sel.area);
    if (sel.area === 'tree' && r) { renameInPlace(r, entry); return; }
    askName('Rename', base(entry.path), true, entry.dir).then((v) => { if (v && v !== base(entry.path)) doRename(entry.path, v); });
  }
  function renameInPlace(r, entry) {
    const nameEl = r.querySelector('.name');
    if (!nameEl) return;
    const old = base(entry.path);
    const input = h('input', 'wj-rename');
    input.value = old;
    input.spellcheck = false;
    nameEl.hidden = true;
    nameEl.after(input);
    r.draggable = false;
    r.scrollIntoView({ block: 'nearest' });
    input.focus();
    const [a, b] = stemRange(old, entry.dir);
    input.setSelectionRange(a, b);
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const v = input.value.trim();
      input.remove();
      nameEl.hidden = false;
      r.draggable = true;
      ui.tree.focus({ preventScroll: true });
      if (commit && v && v !== old) doRename(entry.path, v);
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); } else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    for (const ev of ['click', 'mousedown', 'dblclick']) input.addEventListener(ev, (e) => e.stopPropagation());
    input.addEventListener('blur', () => finish(true));
  }
  async function newItem(dest, kind) {
    if (!dest) return;
    let p;
    try {
      p = kind === 'folder' ? await go('kxFoNewFolder', dest, 'New folder')
        : await go('kxFoNewFile', dest, kind === 'md' ? 'New Markdown file.md' : 'New Text Document.txt', '');
    } catch (e) {
      fail('Could not create it', e);
      return;
    }
    if (state.folder && keyOf(dest) !== keyOf(state.folder)) await app.toggleDir(dest, true);
    await app.refreshDir(dest);
    const r = rowFor(p, 'tree');
    if (r) {
      selectOnly(r, 'tree');
      renameInPlace(r, entryOf(r));
    } else {
      toast('Created ' + base(p));
    }
  }
  async function compress(paths) {
    toast('Compressing ' + plural(paths.length, 'item', 'items') + '…');
    let z;
    try {
      z = await go('kxFoZip', paths, '');
    } catch (e) {
      fail('Compress failed', e);
      return;
    }
    await app.refreshDir(parentOf(z));
    toast('Created ' + base(z));
    const r = rowFor(z, 'tree');
    if (r) { selectOnly(r, 'tree'); r.scrollIntoView({ block: 'nearest' }); }
  }
  async function sendTo(paths, entry) {
    try {
      await go('kxFoSendTo', paths, entry.path);
    } catch (e) {
      fail('Send to', e);
      return;
    }
    toast('Sent ' + plural(paths.length, 'item', 'items') + ' to ' + entry.name);
    const dirs = paths.map(parentOf);
    await refresh(dirs);
    setTimeout(() => refresh(dirs), 1500);
  }
  async function desktopMenu(paths) {
    let ran;
    try {
      ran = await go('kxFoShellMenu', paths, -1, -1);
    } catch (e) {
      fail('Desktop menu', e);
      return;
    }
    if (!ran) return;
    await refresh(paths.map(parentOf));
    await checkTabs();
    let ex = [];
    try { ex = await go('kxFoExists', paths); } catch (e) { ex = []; }
    const gone = paths.filter((p, i) => ex[i] === false);
    if (gone.length) await reconcile(gone.map((p) => ({ from: p, to: null })));
    app.renderRecent();
    renderFavs();
  }
  function openItems(items) {
    if (items.length === 1 && items[0].dir) {
      app.toggleSidebar(true);
      app.setFolder(items[0].path);
      return;
    }
    for (const x of items) if (!x.dir) app.openPath(x.path);
  }
  async function showInFolder(entry) {
    try {
      if (entry.dir) await go('kxOpenExternal', entry.path);
      else await go('kxReveal', entry.path);
    } catch (e) {
      fail('File manager', e);
    }
  }
  function copyPaths(paths) {
    app.copyText(paths.join('\n'), paths.length === 1 ? 'Path copied' : 'Paths copied');
  }

  // ---- after an operation ----
  async function refresh(folders) {
    const seen = new Map();
    for (const f of folders) if (f) seen.set(keyOf(f), keyOf(f));
    const list = [...seen.values()].sort((a, b) => a.length - b.length);
    const wasOpen = [...app.dirNodes.values()].filter((n) => n.open).map((n) => n.path).sort((a, b) => a.length - b.length);
    for (const f of list) {
      try {
        await app.refreshDir(f);
      } catch (e) {
        plog('warn', 'refresh ' + f + ': ' + errText(e));
      }
    }
    for (const p of wasOpen) {
      const n = app.dirNodes.get(keyOf(p));
      if (n && !n.open && list.some((f) => keyOf(f) === keyOf(p) || inside(p, f))) await app.toggleDir(p, true);
    }
    if (ui.search.value.trim().length >= 2 && !ui.results.hidden && typeof app.runSearch === 'function') await app.runSearch();
  }
  async function afterOp(pairs, folders) {
    await refresh(folders);
    await reconcile(pairs);
    await checkTabs();
    app.renderRecent();
    renderFavs();
    favStatus();
    paint();
  }
  function uniq(list) {
    const m = new Map();
    for (const p of list) if (p && !m.has(keyOf(p))) m.set(keyOf(p), p);
    return [...m.values()];
  }
  async function reconcile(pairs) {
    if (!pairs.length) return;
    const tabs = app.tabs().filter((t) => mapPath(t.path, pairs) !== undefined);
    const listen = state.listen && typeof state.listen === 'object' ? state.listen : null;
    const touched = [...tabs.map((t) => t.path), ...(state.recent || []), ...(state.favs || []),
      ...(listen ? Object.keys(listen) : []), state.folder].filter((p) => p && mapPath(p, pairs) !== undefined);
    const probe = uniq(touched.flatMap((p) => [p, mapPath(p, pairs)]));
    let ex = [];
    try { ex = await go('kxFoExists', probe); } catch (e) { ex = []; }
    const exists = new Map(probe.map((p, i) => [keyOf(p), ex[i] === true]));
    const there = (p) => p != null && exists.get(keyOf(p)) === true;
    for (const t of tabs) {
      const to = mapPath(t.path, pairs);
      if (there(to)) await renameTab(t, to);
      else if (!there(t.path)) markGone(t, true);
    }
    const follow = (p) => {
      const to = mapPath(p, pairs);
      if (to === undefined) return p;
      if (there(to)) return to;
      return there(p) ? p : null;
    };
    state.recent = uniq((state.recent || []).map(follow).filter((p) => p));
    state.favs = uniq((state.favs || []).map((p) => { const to = mapPath(p, pairs); return to && there(to) ? to : p; }));
    const relabel = (obj) => {
      const out = {};
      for (const [k, v] of Object.entries(obj || {})) {
        const to = mapPath(k, pairs);
        out[to && there(to) ? keyOf(to) : k] = v;
      }
      return out;
    };
    state.favLabels = relabel(state.favLabels);
    if (listen) state.listen = relabel(listen);
    for (const pr of pairs) {
      for (const k of [...sel.map.keys()]) if (k === keyOf(pr.from) || inside(k, pr.from)) sel.map.delete(k);
    }
    const nf = state.folder && mapPath(state.folder, pairs);
    if (nf && there(nf)) await app.setFolder(nf);
    app.saveState();
  }
  async function renameTab(t, to) {
    try {
      markGone(t, false);
      delete t.siblings;
      if (t.imgList) t.imgList = null;
      if (t.dirty) {
        const fi = await go('kxLoad', to);
        t.path = fi.path || to;
        t.name = fi.name || base(to);
        t.dir = fi.dir || parentOf(to);
        t.url = fi.url || t.url;
        t.mod = fi.mod || t.mod;
        app.updateTab(t);
      } else {
        t.path = to;
        t.name = base(to);
        t.dir = parentOf(to);
        app.updateTab(t);
        await app.reloadTab(t);
      }
      const a = app.activeTab();
      if (a === t) app.activate(t.id);
    } catch (e) {
      plog('warn', 'rename tab ' + to + ': ' + errText(e));
    }
  }
  function markGone(t, on) {
    if (!!t.gone === on) return;
    t.gone = on;
    if (t.btn) {
      t.btn.classList.toggle('gone', on);
      t.btn.title = on ? t.path + '  (deleted or moved)' : t.path;
    }
    if (!t.pane) return;
    let bar = t.pane.querySelector('.gonebar');
    if (on && !bar) {
      bar = h('div', 'gonebar', 'This file was deleted or moved. What you see is the last version Marrowquill loaded. ');
      const b = h('button', '', 'Close tab');
      b.type = 'button';
      b.addEventListener('click', () => app.closeTab(t.id, true));
      bar.append(b);
      t.pane.prepend(bar);
    } else if (!on && bar) {
      bar.remove();
    }
  }
  async function checkTabs() {
    const tabs = app.tabs().map((t) => ({ t, path: t.path }));
    if (!tabs.length) return;
    let ex;
    try { ex = await go('kxFoExists', tabs.map((x) => x.path)); } catch (e) { return; }
    const open = app.tabs();
    tabs.forEach((x, i) => {
      if (!open.includes(x.t) || x.t.path !== x.path) return;
      if (ex[i] === false && !x.t.gone) markGone(x.t, true);
      else if (ex[i] === true && x.t.gone) {
        markGone(x.t, false);
        if (!x.t.dirty) app.reloadTab(x.t);
      }
    });
  }
  function closeTabsFor(p) {
    for (const t of app.tabs()) if (keyOf(t.path) === keyOf(p) || inside(t.path, p)) app.closeTab(t.id, true);
  }

  // ---- favourites ----
  const favBox = document.createElement('details');
  favBox.id = 'favBox';
  favBox.className = 'recent favs';
  favBox.open = true;
  favBox.append(h('summary', '', 'Favourites'));
  const favList = h('div', '');
  favList.id = 'favs';
  favBox.append(favList);
  ui.recentBox.before(favBox);
  const favInfo = new Map();
  const favs = () => (Array.isArray(state.favs) ? state.favs : []);
  function favLabel(p) {
    const l = state.favLabels && state.favLabels[keyOf(p)];
    return l || base(p);
  }
  function renderFavs() {
    favList.textContent = '';
    const list = favs();
    if (!list.length) favList.append(h('div', 'empty', 'Right-click a folder or file and choose Add to Favourites, or drag it here.'));
    list.forEach((p, i) => {
      const st = favInfo.get(keyOf(p)) || { exists: true, dir: false };
      const r = h('div', 'rrow fav' + (st.exists ? '' : ' missing') + (st.dir ? ' dir' : ''));
      r.dataset.path = p;
      r.dataset.index = String(i);
      r.draggable = true;
      const labelled = state.favLabels && state.favLabels[keyOf(p)];
      r.title = p + (labelled ? '  (' + base(p) + ')' : '') + (st.exists ? '' : '  - not found');
      r.append(h('span', 'icon', st.dir ? ICON.folder : (ICON[app.kindOfName(p)] || ICON.other)), h('span', 'name', favLabel(p)));
      r.addEventListener('click', () => openFav(p));
      favList.append(r);
    });
    favList.append(h('div', 'favdrop', 'Drop here to add to Favourites'));
  }
  function openFav(p) {
    const st = favInfo.get(keyOf(p)) || { exists: true, dir: false };
    if (!st.exists) { toast('Not found: ' + p + '. The favourite stays in the list in case the drive comes back.', true); return; }
    if (st.dir) { app.toggleSidebar(true); app.setFolder(p); } else app.openPath(p);
  }
  async function favStatus() {
    const list = favs();
    if (!list.length) return;
    let st;
    try { st = await go('kxFoStat', list); } catch (e) { return; }
    let changed = false;
    list.forEach((p, i) => {
      const n = { exists: !!(st[i] && st[i].exists), dir: !!(st[i] && st[i].dir) };
      const o = favInfo.get(keyOf(p));
      if (!o || o.exists !== n.exists || o.dir !== n.dir) changed = true;
      favInfo.set(keyOf(p), n);
    });
    if (changed) renderFavs();
  }
  function addFavs(paths) {
    const have = new Set(favs().map(keyOf));
    const add = paths.map(keyOf).filter((k) => k && !have.has(k));
    if (!add.length) { toast('Already in Favourites'); return; }
    state.favs = [...favs(), ...add];
    app.saveState();
    renderFavs();
    favBox.open = true;
    favStatus();
    toast('Added ' + plural(add.length, 'item', 'items') + ' to Favourites');
  }
  function removeFavs(paths) {
    const drop = new Set(paths.map(keyOf));
    state.favs = favs().filter((p) => !drop.has(keyOf(p)));
    if (state.favLabels) for (const k of drop) delete state.favLabels[k];
    app.saveState();
    renderFavs();
  }
  async function relabelFav(p) {
    const v = await askName('Rename the label of this favourite (the file itself is not renamed)', favLabel(p), false);
    if (v == null) return;
    state.favLabels = state.favLabels || {};
    if (!v || v === base(p)) delete state.favLabels[keyOf(p)];
    else state.favLabels[keyOf(p)] = v;
    app.saveState();
    renderFavs();
  }

  // ---- the name dialog ----
  function askName(title, value, selectStem, isDir) {
    return new Promise((resolve) => {
      const ov = h('div', 'wjov');
      const dlg = h('div', 'wjdlg');
      const input = h('input', '');
      input.value = value || '';
      input.spellcheck = false;
      const ok = h('button', 'primary', 'OK');
      const cancel = h('button', '', 'Cancel');
      const row = h('div', 'btns');
      row.append(ok, cancel);
      dlg.append(h('div', 'title', title), input, row);
      ov.append(dlg);
      document.body.append(ov);
      input.focus();
      const [a, b] = selectStem ? stemRange(input.value, isDir) : [0, input.value.length];
      input.setSelectionRange(a, b);
      const done = (v) => { ov.remove(); resolve(v); };
      ok.addEventListener('click', () => done(input.value.trim()));
      cancel.addEventListener('click', () => done(null));
      ov.addEventListener('mousedown', (e) => { if (e.target === ov) done(null); });
      input.addEventListener('keydown', (e) => {
        e.stopPropagation();
        if (e.key === 'Enter') { e.preventDefault(); done(input.value.trim()); } else if (e.key === 'Escape') { e.preventDefault(); done(null); }
      });
    });
  }

  // ---- menus ----
  let menus = [];
  function closeMenus(from) {
    const keep = from || 0;
    while (menus.length > keep) menus.pop().el.remove();
  }
  function menuOpen() {
    return menus.length > 0;
  }
  function buildMenu(entries, x, y, level) {
    const el = h('div', 'wjmenu');
    el.tabIndex = -1;
    const m = { el, rows: [], level };
    for (const en of entries) {
      if (en === '-') { el.append(h('div', 'sep')); continue; }
      const r = h('div', 'mi' + (en.off ? ' off' : '') + (en.sub ? ' sub' : '') + (en.danger ? ' danger' : ''));
      r.append(h('span', 'lb', en.label), h('span', 'ky', en.key || (en.sub ? '▸' : '')));
      if (en.title) r.title = en.title;
      r.entry = en;
      m.rows.push(r);
      let timer = 0;
      r.addEventListener('mouseenter', () => {
        closeMenus(level + 1);
        hot(m, r);
        if (en.sub && !r.classList.contains('off')) timer = setTimeout(() => openSub(m, r), 120);
      });
      r.addEventListener('mouseleave', () => clearTimeout(timer));
      r.addEventListener('click', (e) => {
        e.stopPropagation();
        if (r.classList.contains('off')) return;
        if (en.sub) { clearTimeout(timer); openSub(m, r); return; }
        run(en);
      });
      el.append(r);
    }
    document.body.append(el);
    const W = window.innerWidth, H = window.innerHeight;
    const pos = placeMenu(x, y, el.offsetWidth, el.offsetHeight, W, H);
    el.style.left = pos.left + 'px';
    el.style.top = pos.top + 'px';
    if (pos.scroll) { el.style.height = pos.height + 'px'; el.style.overflowY = 'auto'; }
    menus.push(m);
    el.focus({ preventScroll: true });
    return m;
  }
  function hot(m, r) {
    for (const x of m.rows) x.classList.toggle('hot', x === r);
  }
  async function openSub(m, r) {
    if (menus[m.level + 1] && menus[m.level + 1].parentRow === r) return;
    closeMenus(m.level + 1);
    const rect = r.getBoundingClientRect();
    const place = (entries) => {
      closeMenus(m.level + 1);
      const sm = buildMenu(entries, rect.right - 2, rect.top - 4, m.level + 1);
      sm.parentRow = r;
      if (rect.right - 2 + sm.el.offsetWidth > window.innerWidth) sm.el.style.left = Math.max(4, rect.left - sm.el.offsetWidth) + 'px';
      return sm;
    };
    place([{ label: 'Loading…', off: true }]);
    let entries;
    try {
      entries = await r.entry.sub();
    } catch (e) {
      entries = [{ label: errText(e), off: true }];
    }
    if (menus[m.level + 1] && menus[m.level + 1].parentRow === r) place(entries);
  }
  async function run(en) {
    closeMenus();
    try {
      await en.act();
    } catch (e) {
      fail(en.label, e);
    }
  }
  function openMenu(entries, x, y) {
    closeMenus();
    return buildMenu(entries, x, y, 0);
  }
  document.addEventListener('mousedown', (e) => {
    if (menuOpen() && !e.target.closest('.wjmenu')) closeMenus();
  }, true);
  window.addEventListener('blur', () => closeMenus());
  window.addEventListener('resize', () => closeMenus());
  document.addEventListener('keydown', (e) => {
    if (!menuOpen()) return;
    const m = menus[menus.length - 1];
    const live = m.rows.filter((r) => !r.classList.contains('off'));
    const at = live.findIndex((r) => r.classList.contains('hot'));
    const k = e.key;
    if (['ArrowDown', 'ArrowUp', 'ArrowLeft', 'ArrowRight', 'Enter', ' ', 'Escape', 'Tab'].includes(k) || k.length === 1) {
      e.preventDefault();
      e.stopPropagation();
    } else return;
    if (k === 'ArrowDown' && live.length) hot(m, live[(at + 1) % live.length]);
    else if (k === 'ArrowUp' && live.length) hot(m, live[(at - 1 + live.length) % live.length]);
    else if (k === 'ArrowRight' && at >= 0 && live[at].entry.sub) {
      openSub(m, live[at]).then(() => {
        const sm = menus[menus.length - 1];
        const first = sm && sm.rows.find((r) => !r.classList.contains('off'));
        if (first) hot(sm, first);
      });
    } else if (k === 'ArrowLeft' || k === 'Escape') {
      if (menus.length > 1) closeMenus(menus.length - 1);
      else if (k === 'Escape') closeMenus();
    } else if ((k === 'Enter' || k === ' ') && at >= 0) {
      const r = live[at];
      if (r.entry.sub) openSub(m, r);
      else run(r.entry);
    }
  }, true);

  function itemMenu(items, dest) {
    const paths = items.map((x) => x.path);
    const n = items.length;
    const files = items.filter((x) => !x.dir);
    const oneDir = n === 1 && items[0].dir;
    const E = [];
    if (n >= 1) {
      E.push({ label: oneDir ? 'Open folder in the sidebar' : n > 1 ? 'Open ' + plural(files.length, 'file', 'files') : 'Open', off: !files.length && !oneDir, act: () => openItems(items) });
      if (n === 1 && !items[0].dir) E.push({ label: 'Open with…', act: () => simple('kxFoOpenWith', 'Open with', paths[0]) });
      if (n === 1) E.push({ label: items[0].dir ? 'Open in the file manager' : 'Show in folder', act: () => showInFolder(items[0]) });
      E.push('-', { label: 'Cut', key: 'Ctrl+X', act: () => clip(paths, true) }, { label: 'Copy', key: 'Ctrl+C', act: () => clip(paths, false) });
    }
    E.push({ label: oneDir ? 'Paste into ' + base(items[0].path) : n ? 'Paste' : 'Paste here', key: 'Ctrl+V', off: !dest, paste: true, act: () => paste(dest) });
    if (n >= 1) {
      E.push({ label: n > 1 ? 'Copy paths' : 'Copy path', key: 'Ctrl+Shift+C', act: () => copyPaths(paths) });
      E.push({ label: 'Copy names as text list', act: () => app.copyText(paths.map(base).join('\n'), 'Names copied') });
      E.push('-');
      if (n === 1) E.push({ label: 'Rename', key: 'F2', act: () => renameItem(items[0]) });
    }
    if (!n || oneDir) {
      E.push({ label: 'New folder', off: !dest, act: () => newItem(dest, 'folder') },
        { label: 'New text file', off: !dest, act: () => newItem(dest, 'txt') },
        { label: 'New Markdown file', off: !dest, act: () => newItem(dest, 'md') });
    }
    if (n >= 1) {
      E.push('-', { label: 'Move to…', act: () => copyMoveTo(paths, true) }, { label: 'Copy to…', act: () => copyMoveTo(paths, false) });
      E.push({ label: 'Delete', key: 'Del', danger: true, title: 'Move to the Trash. Shift+Delete deletes for good.', act: () => del(paths, false) });
      E.push('-', { label: n > 1 ? 'Compress ' + n + ' items to ZIP' : 'Compress to ZIP', act: () => compress(paths) });
      E.push({ label: 'Share', title: 'Sharing is not available on this system', act: () => simple('kxFoShare', 'Share', paths) });
      E.push({
        label: 'Send to',
        sub: async () => {
          const list = await go('kxFoSendToList');
          if (!list || !list.length) return [{ label: 'No Send to entries', off: true }];
          return list.map((en) => ({ label: en.name, act: () => sendTo(paths, en) }));
        },
      });
      if (root.kx && typeof root.kx.convertFiles === 'function') E.push({ label: 'Convert…', act: () => root.kx.convertFiles(paths) });
      const have = new Set(favs().map(keyOf));
      const allFav = paths.every((p) => have.has(keyOf(p)));
      E.push('-', allFav ? { label: 'Remove from Favourites', act: () => removeFavs(paths) }
        : { label: n > 1 ? 'Add ' + n + ' items to Favourites' : 'Add to Favourites', act: () => addFavs(paths) });
      E.push({ label: 'Properties', act: () => simple('kxFoProperties', 'Properties', paths) });
      E.push({ label: 'More desktop options…', title: 'The desktop\'s own menu for these items (hold Shift when you click the right button for every application)', act: () => desktopMenu(paths) });
    }
    return E;
  }
  function favMenu(p) {
    const st = favInfo.get(keyOf(p)) || { exists: true, dir: false };
    const entry = { path: p, dir: st.dir };
    return [
      { label: st.dir ? 'Open folder in the sidebar' : 'Open', off: !st.exists, act: () => openFav(p) },
      { label: st.dir ? 'Open in the file manager' : 'Show in folder', off: !st.exists, act: () => showInFolder(entry) },
      { label: 'Copy path', act: () => copyPaths([p]) },
      '-',
      { label: 'Rename label…', act: () => relabelFav(p) },
      { label: 'Remove from Favourites', act: () => removeFavs([p]) },
      '-',
      { label: 'More desktop options…', off: !st.exists, act: () => desktopMenu([p]) },
    ];
  }
  function showItemMenu(items, dest, x, y) {
    const m = openMenu(itemMenu(items, dest), x, y);
    go('kxFoClipboardGet').then((c) => {
      if (c && Array.isArray(c.paths) && c.paths.length) return;
      for (const r of m.rows) if (r.entry.paste) { r.classList.add('off'); r.classList.remove('hot'); }
    }).catch(() => {});
  }
  ui.side.addEventListener('contextmenu', (e) => {
    if (e.target.closest('input') || e.target.closest('.wjmenu')) return;
    const fav = e.target.closest('#favs .fav');
    if (e.target.closest('#favBox')) {
      e.preventDefault();
      if (fav) openMenu(favMenu(fav.dataset.path), e.clientX, e.clientY);
      return;
    }
    const rr = e.target.closest('#recent .rrow');
    if (rr) {
      e.preventDefault();
      showItemMenu([{ path: rr.dataset.path, dir: false }], parentOf(rr.dataset.path), e.clientX, e.clientY);
      return;
    }
    const inTree = e.target.closest('#tree');
    const inRes = e.target.closest('#results');
    if (!inTree && !inRes) return;
    e.preventDefault();
    const area = inTree ? 'tree' : 'results';
    const r = e.target.closest(inTree ? '.row' : '.hit');
    if (!r) {
      if (!inTree) return;
      setArea('tree');
      clearSel();
      showItemMenu([], state.folder || '', e.clientX, e.clientY);
      return;
    }
    if (sel.area !== area || !sel.map.has(keyOf(r.dataset.path))) selectOnly(r, area);
    else { sel.lead = r.dataset.path; paint(); }
    (inTree ? ui.tree : ui.results).focus({ preventScroll: true });
    const items = selected();
    showItemMenu(items, destOf(items), e.clientX, e.clientY);
  });

  // ---- keys ----
  function moveLead(delta, e, toEnd) {
    const rows = rowsOf(sel.area);
    if (!rows.length) return;
    let i = rows.findIndex((r) => keyOf(r.dataset.path) === keyOf(sel.lead));
    if (toEnd) i = toEnd < 0 ? 0 : rows.length - 1;
    else if (i < 0) i = delta < 0 ? rows.length - 1 : 0;
    else i = Math.max(0, Math.min(rows.length - 1, i + delta));
    const r = rows[i];
    if (e.shiftKey) selectRange(r, false);
    else if (e.ctrlKey) { sel.lead = r.dataset.path; paint(); } else selectOnly(r, sel.area);
    r.scrollIntoView({ block: 'nearest' });
  }
  function leadRow() {
    return rowFor(sel.lead, sel.area);
  }
  function onKey(area) {
    return (e) => {
      if (menuOpen() || app.isTextField(e.target)) return;
      if (sel.area !== area) setArea(area);
      const k = e.key;
      const ctrl = e.ctrlKey || e.metaKey;
      const items = selected();
      const paths = items.map((x) => x.path);
      let done = true;
      if (k === 'ArrowDown') moveLead(1, e);
      else if (k === 'ArrowUp') moveLead(-1, e);
      else if (k === 'Home') moveLead(0, e, -1);
      else if (k === 'End') moveLead(0, e, 1);
      else if (k === 'PageDown') moveLead(10, e);
      else if (k === 'PageUp') moveLead(-10, e);
      else if (k === 'ArrowRight' && area === 'tree') {
        const r = leadRow();
        if (r && r.classList.contains('dir')) {
          const n = app.dirNodes.get(keyOf(r.dataset.path));
          if (n && !n.open) app.toggleDir(r.dataset.path, true);
          else moveLead(1, e);
        }
      } else if (k === 'ArrowLeft' && area === 'tree') {
        const r = leadRow();
        const n = r && app.dirNodes.get(keyOf(r.dataset.path));
        if (n && n.open) app.toggleDir(r.dataset.path, false);
        else if (r) {
          const up = rowFor(parentOf(r.dataset.path), 'tree');
          if (up) selectOnly(up, 'tree');
        }
      } else if (k === ' ' && ctrl) {
        const r = leadRow();
        if (r) toggleRow(r);
      } else if (k === 'Enter') {
        if (items.length === 1 && items[0].dir) app.toggleDir(items[0].path);
        else openItems(items);
      } else if (k === 'Delete') {
        del(paths, e.shiftKey);
      } else if (k === 'F2') {
        const one = items.length === 1 ? items[0] : (leadRow() ? entryOf(leadRow()) : null);
        if (one) renameItem(one);
      } else if (ctrl && (k === 'a' || k === 'A')) {
        const lead = leadRow();
        const rows = rowsOf(area).filter((r) => area === 'results' || !lead || parentOf(r.dataset.path) === parentOf(lead.dataset.path));
        sel.map.clear();
        for (const r of rows) { const x = entryOf(r); sel.map.set(keyOf(x.path), x); }
        paint();
      } else if (ctrl && e.shiftKey && (k === 'c' || k === 'C')) {
        if (paths.length) copyPaths(paths);
      } else if (ctrl && (k === 'c' || k === 'C')) {
        if (paths.length) clip(paths, false);
      } else if (ctrl && (k === 'x' || k === 'X')) {
        if (paths.length) clip(paths, true);
      } else if (ctrl && (k === 'v' || k === 'V')) {
        const lead = leadRow();
        paste(destOf(items.length ? items : lead ? [entryOf(lead)] : []));
      } else if (k === 'Escape') {
        if (items.length) clearSel();
        else done = false;
      } else if (k === 'ContextMenu' || (k === 'F10' && e.shiftKey)) {
        let r = leadRow();
        if (!r) {
          r = rowsOf(area)[0];
          if (r && !items.length) selectOnly(r, area);
        }
        const rect = r ? r.getBoundingClientRect() : areaEl().getBoundingClientRect();
        const its = selected();
        showItemMenu(its, destOf(its), rect.left + 24, rect.bottom);
      } else if (k.length === 1 && !ctrl && !e.altKey) {
        // A plain letter stays here: no viewer shortcut fires from the list.
        e.stopPropagation();
        return;
      } else done = false;
      if (done) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
  }
  ui.tree.addEventListener('keydown', onKey('tree'));
  ui.results.addEventListener('keydown', onKey('results'));

  // ---- drag and drop ----
  const DRAG_TYPE = 'application/x-marrowquill-paths';
  let drag = null;
  let hoverTimer = 0;
  let hoverRow = null;
  function clearMarks() {
    for (const el of document.querySelectorAll('.dropt, .drop-before, .drop-after')) el.classList.remove('dropt', 'drop-before', 'drop-after');
  }
  function startDrag(e, paths, fav) {
    drag = { paths, fav };
    const dt = e.dataTransfer;
    if (!fav) dt.setData(DRAG_TYPE, JSON.stringify(paths));
    dt.setData('text/plain', paths.join('\n'));
    dt.effectAllowed = 'copyMove';
    if (!fav) {
      const g = h('div', 'wjghost', paths.length === 1 ? base(paths[0]) : paths.length + ' items');
      document.body.append(g);
      dt.setDragImage(g, -8, -4);
      setTimeout(() => g.remove(), 0);
    }
    favBox.classList.add('dragging');
  }
  for (const [el, cls, area] of [[ui.tree, '.row', 'tree'], [ui.results, '.hit', 'results']]) {
    el.addEventListener('dragstart', (e) => {
      const r = e.target.closest && e.target.closest(cls);
      if (!r) return;
      if (sel.area !== area || !sel.map.has(keyOf(r.dataset.path))) selectOnly(r, area);
      startDrag(e, selected().map((x) => x.path), null);
    });
  }
  favList.addEventListener('dragstart', (e) => {
    const r = e.target.closest && e.target.closest('.fav');
    if (r) startDrag(e, [r.dataset.path], { index: Number(r.dataset.index) });
  });
  document.addEventListener('dragend', () => {
    drag = null;
    clearMarks();
    favBox.classList.remove('dragging');
    clearTimeout(hoverTimer);
  });
  // What a drop at this point would do, or null.
  function dropAt(e) {
    if (!drag) return null;
    const copy = e.ctrlKey;
    const inFavs = e.target.closest && e.target.closest('#favBox');
    if (inFavs) {
      const fr = e.target.closest('.fav');
      if (drag.fav) {
        if (!fr) return null;
        const rect = fr.getBoundingClientRect();
        return { kind: 'reorder', row: fr, after: e.clientY > rect.top + rect.height / 2 };
      }
      if (fr) {
        const st = favInfo.get(keyOf(fr.dataset.path));
        if (st && st.exists && st.dir && validDest(fr.dataset.path, drag.paths, !copy)) return { kind: 'into', dest: fr.dataset.path, row: fr, copy };
      }
      return { kind: 'fav' };
    }
    if (!e.target.closest || !e.target.closest('#tree')) return null;
    const r = e.target.closest('.row');
    if (r && !r.classList.contains('dir')) return null;
    const dest = r ? r.dataset.path : state.folder;
    if (!validDest(dest, drag.paths, !copy)) return null;
    return { kind: 'into', dest, row: r, copy };
  }
  document.addEventListener('dragover', (e) => {
    const d = dropAt(e);
    clearMarks();
    if (!d) return;
    e.preventDefault();
    e.stopPropagation();
    e.dataTransfer.dropEffect = d.kind === 'reorder' ? 'move' : d.kind === 'fav' ? 'link' : d.copy ? 'copy' : 'move';
    if (d.row) d.row.classList.add(d.kind === 'reorder' ? (d.after ? 'drop-after' : 'drop-before') : 'dropt');
    const r = d.row && d.row.classList.contains('row') ? d.row : null;
    if (r !== hoverRow) {
      hoverRow = r;
      clearTimeout(hoverTimer);
      if (r) {
        hoverTimer = setTimeout(() => {
          const n = app.dirNodes.get(keyOf(r.dataset.path));
          if (n && !n.open) app.toggleDir(r.dataset.path, true);
        }, 800);
      }
    }
  }, true);
  document.addEventListener('drop', (e) => {
    const d = dropAt(e);
    if (!d) return;
    e.preventDefault();
    e.stopPropagation();
    const paths = drag.paths;
    const fav = drag.fav;
    drag = null;
    clearMarks();
    favBox.classList.remove('dragging');
    if (d.kind === 'reorder') {
      const list = favs().slice();
      const to = Number(d.row.dataset.index);
      const [moved] = list.splice(fav.index, 1);
      list.splice(reorderIndex(fav.index, to, d.after, list.length + 1), 0, moved);
      state.favs = list;
      app.saveState();
      renderFavs();
    } else if (d.kind === 'fav') addFavs(paths);
    else copyMoveInto(paths, d.dest, !d.copy);
  }, true);

  // ---- the window's focus, the start ----
  window.addEventListener('focus', () => { checkTabs(); favStatus(); });
  const prevReady = app.onReady;
  function onReady() {
    if (typeof prevReady === 'function') prevReady();
    renderFavs();
    favStatus();
  }
  Object.assign(app, {
    selection: () => selected().map((x) => x.path),
    refreshFolder: (f) => refresh([f]),
    refreshFolders: refresh,
    reconcile,
    closeTabsFor,
    renameTabs: (from, to) => reconcile([{ from, to }]),
    onReady,
    ownDrag: () => !!drag,
  });
  if (app.isReady()) onReady();
  else renderFavs();

  const css = `
#selbar { display: flex; flex-wrap: wrap; gap: 4px; align-items: center; padding: 4px 10px; border-bottom: 1px solid var(--line); font-size: 12px; }
#selbar .count { margin-right: 6px; color: var(--muted); }
#selbar button { font-size: 12px; padding: 1px 6px; }
#tree .row.sel, #results .hit.sel { background: var(--active); }
#tree .row.lead, #results .hit.lead { outline: 1px dotted var(--muted); outline-offset: -1px; }
.cutmark { opacity: 0.5; }
.dropt { outline: 2px solid var(--accent, #4a8); outline-offset: -2px; }
.drop-before { box-shadow: inset 0 2px 0 var(--accent, #4a8); }
.drop-after { box-shadow: inset 0 -2px 0 var(--accent, #4a8); }
.wj-rename { font: inherit; flex: 1; min-width: 0; }
.wjmenu { position: fixed; z-index: 1000; min-width: 200px; background: var(--bg, #fff); color: inherit; border: 1px solid var(--line); box-shadow: 0 4px 16px rgba(0,0,0,0.25); padding: 4px 0; font-size: 13px; outline: none; }
.wjmenu .mi { display: flex; justify-content: space-between; gap: 24px; padding: 4px 12px; cursor: default; white-space: nowrap; }
.wjmenu .mi.hot, .wjmenu .mi:not(.off):hover { background: var(--hover); }
.wjmenu .mi.off { opacity: 0.45; pointer-events: none; }
.wjmenu .mi.danger .lb { color: #c33; }
.wjmenu .ky { color: var(--muted); font-size: 11px; }
.wjmenu .sep { border-top: 1px solid var(--line); margin: 4px 0; }
.wjov { position: fixed; inset: 0; z-index: 1001; background: rgba(0,0,0,0.25); display: flex; align-items: center; justify-content: center; }
.wjdlg { background: var(--bg, #fff); padding: 14px; border: 1px solid var(--line); min-width: 320px; display: flex; flex-direction: column; gap: 10px; }
.wjdlg .btns { display: flex; gap: 6px; justify-content: flex-end; }
.wjghost { position: fixed; top: -100px; left: 0; padding: 2px 8px; background: var(--active); font-size: 12px; }
#favBox { padding: 0 10px 4px; border-bottom: 1px solid var(--line); }
#favBox summary { cursor: pointer; color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: 0.04em; padding: 3px 0; }
#favs .fav.missing { opacity: 0.5; }
#favs .favdrop { visibility: hidden; border: 1px dashed var(--muted); padding: 2px; font-size: 12px; color: var(--muted); text-align: center; }
/* Its room is always kept: showing it must not move the rows under the pointer. */
#favBox.dragging .favdrop { visibility: visible; }
.tab.gone .tname, #tabbar .gone .tname { text-decoration: line-through; }
.gonebar { padding: 6px 10px; background: #fdd; color: #600; font-size: 13px; }
`;
  const style = document.createElement('style');
  style.id = 'fileops-css';
  style.textContent = css;
  document.head.appendChild(style);
})(typeof window !== 'undefined' ? window : globalThis);
