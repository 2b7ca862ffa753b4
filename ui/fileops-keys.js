// The file manager's keys in the listing and the search results.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui } = app;
  const fo = app.fo;
  const { areaEl, clearSel, clip, copyPaths, del, destOf, entryOf, keyOf, menuOpen, openItems, paint, parentOf,
    paste, renameItem, rowFor, rowsOf, sel, selected, selectOnly, selectRange, setArea, showItemMenu, toggleRow } = fo;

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
})();
