// After an operation: the listing refreshed, and the open tabs, Recent and Favourites kept in line
// with the disk.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, state, go, errText, h, plog } = app;
  const L = window.kxLib;
  const fo = app.fo;
  const { base, inside, keyOf, mapPath, paint, parentOf, sel } = fo;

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
    fo.renderFavs();
    fo.favStatus();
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
        t.name = L.shown(fi.name || base(to));
        t.dir = fi.dir || parentOf(to);
        t.url = fi.url || t.url;
        t.mod = fi.mod || t.mod;
        app.updateTab(t);
      } else {
        t.path = to;
        t.name = L.shown(base(to));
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
      t.btn.title = L.shown(on ? t.path + '  (deleted or moved)' : t.path);
    }
    if (!t.pane) return;
    let bar = t.pane.querySelector('.gonebar');
    if (on && !bar) {
      bar = h('div', 'gonebar', 'This file was deleted or moved. What you see is the last version Marrowquill loaded. ');
      const b = h('button', '', 'Close tab');
      b.type = 'button';
      // The buffer may be the only copy left of the text: a tab with edits asks, as closing one does.
      b.addEventListener('click', () => app.closeTab(t.id));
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

  Object.assign(fo, { afterOp, checkTabs, closeTabsFor, markGone, reconcile, refresh });
  app.markTabGone = markGone;
})();
