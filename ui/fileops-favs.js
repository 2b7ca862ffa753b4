// The file manager's Favourites, and the dialog that asks for a name.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, state, go, toast, h, ICON } = app;
  const fo = app.fo;
  const { base, keyOf, plural, stemRange } = fo;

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
      r.title = window.kxLib.shown(p + (labelled ? '  (' + base(p) + ')' : '') + (st.exists ? '' : '  - not found'));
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
    // A label is text: shown as the name is everywhere, stray bytes as U+FFFD.
    const v = await askName('Rename the label of this favourite (the file itself is not renamed)', window.kxLib.shown(favLabel(p)), false);
    if (v == null) return;
    state.favLabels = state.favLabels || {};
    if (!v || v === window.kxLib.shown(base(p))) delete state.favLabels[keyOf(p)];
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

  Object.assign(fo, { addFavs, askName, favBox, favInfo, favList, favs, favStatus, openFav, relabelFav, removeFavs,
    renderFavs });
})();
