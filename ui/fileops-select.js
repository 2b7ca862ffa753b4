// The file manager's selection: rows picked with the mouse and Shift or Ctrl, the focus kept in the
// list, and the bar of actions on a selection of several.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, h } = app;
  const fo = app.fo;
  const { keyOf } = fo;

  // ---- selection ----
  const sel = { map: new Map(), anchor: '', lead: '', area: 'tree' };
  fo.cutKeys = new Set();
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
      r.classList.toggle('cutmark', fo.cutKeys.has(k));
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
        // The list keeps the focus for the arrow keys: the document it opens does not take it
        // (keepsFocus), and what takes it meanwhile (a viewer that grabs it as it loads) gives it
        // back, also when the document takes longer to show.
        refocus = { list, path: r.dataset.path, until: Date.now() + 3000 };
        for (const ms of [150, 500]) setTimeout(takeFocusBack, ms);
      }
    };
  }
  let refocus = null;
  function takeFocusBack() {
    if (!refocus || Date.now() > refocus.until) return;
    const a = document.activeElement;
    // A field the user went to (the editor by Ctrl+E, the find box) keeps it.
    if (app.isTextField(a)) return;
    if (!a || a === document.body || (a.closest && a.closest('#content'))) refocus.list.focus({ preventScroll: true });
  }
  app.keepsFocus = (t) => !!refocus && Date.now() <= refocus.until && app.same(refocus.path, t.path) &&
    refocus.list.contains(document.activeElement);
  document.addEventListener('focusin', () => { if (refocus) setTimeout(takeFocusBack, 0); });
  document.addEventListener('mousedown', (e) => { if (!e.target.closest || !e.target.closest('#tree, #results')) refocus = null; }, true);
  // A key for the document (Ctrl+E, Ctrl+F…) or one typed elsewhere ends it.
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || !e.target.closest || !e.target.closest('#tree, #results')) refocus = null;
  }, true);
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
    b('Copy to…', 'Copy the items to a folder you choose', () => fo.copyMoveTo(paths, false));
    b('Move to…', 'Move the items to a folder you choose', () => fo.copyMoveTo(paths, true));
    b('Delete', 'Move the items to the Trash (Delete)', () => fo.del(paths, false));
    b('Share', 'Sharing is not available on this system', () => fo.simple('kxFoShare', 'Share', paths));
    b('Zip', 'Compress the items into one ZIP file', () => fo.compress(paths));
    if (window.kx && typeof window.kx.convertFiles === 'function') b('Convert…', 'Convert the items to another format', () => window.kx.convertFiles(paths));
    b('Clear', 'Clear the selection (Esc)', clearSel);
  }

  Object.assign(fo, { areaEl, clearSel, entryOf, paint, rowFor, rowsOf, sel, selected, selectOnly, selectRange,
    setArea, toggleRow });
})();
