// The file manager's drag and drop: items onto folders and Favourites, and Favourites reordered.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, state, h } = app;
  const fo = app.fo;
  const { addFavs, base, copyMoveInto, favBox, favInfo, favList, favs, keyOf, renderFavs, reorderIndex, sel,
    selected, selectOnly, validDest } = fo;

  // ---- drag and drop ----
  const DRAG_TYPE = 'application/x-marrowquill-paths';
  fo.drag = null;
  let hoverTimer = 0;
  let hoverRow = null;
  function clearMarks() {
    for (const el of document.querySelectorAll('.dropt, .drop-before, .drop-after')) el.classList.remove('dropt', 'drop-before', 'drop-after');
  }
  function startDrag(e, paths, fav) {
    fo.drag = { paths, fav };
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
    fo.drag = null;
    clearMarks();
    favBox.classList.remove('dragging');
    clearTimeout(hoverTimer);
  });
  // What a drop at this point would do, or null.
  function dropAt(e) {
    if (!fo.drag) return null;
    const copy = e.ctrlKey;
    const inFavs = e.target.closest && e.target.closest('#favBox');
    if (inFavs) {
      const fr = e.target.closest('.fav');
      if (fo.drag.fav) {
        if (!fr) return null;
        const rect = fr.getBoundingClientRect();
        return { kind: 'reorder', row: fr, after: e.clientY > rect.top + rect.height / 2 };
      }
      if (fr) {
        const st = favInfo.get(keyOf(fr.dataset.path));
        if (st && st.exists && st.dir && validDest(fr.dataset.path, fo.drag.paths, !copy)) return { kind: 'into', dest: fr.dataset.path, row: fr, copy };
      }
      return { kind: 'fav' };
    }
    if (!e.target.closest || !e.target.closest('#tree')) return null;
    const r = e.target.closest('.row');
    if (r && !r.classList.contains('dir')) return null;
    const dest = r ? r.dataset.path : state.folder;
    if (!validDest(dest, fo.drag.paths, !copy)) return null;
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
    const paths = fo.drag.paths;
    const fav = fo.drag.fav;
    fo.drag = null;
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
})();
