// The file manager's menus: the item and favourite menus, their submenus and keys.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, state, go, errText, h } = app;
  const fo = app.fo;
  const { addFavs, base, clearSel, clip, compress, copyMoveTo, copyPaths, del, desktopMenu, destOf, fail, favInfo,
    favs, keyOf, newItem, openFav, openItems, paint, parentOf, paste, placeMenu, plural, relabelFav, removeFavs,
    renameItem, sel, selected, selectOnly, sendTo, setArea, showInFolder, simple } = fo;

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
      if (window.kx && typeof window.kx.convertFiles === 'function') E.push({ label: 'Convert…', act: () => window.kx.convertFiles(paths) });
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

  Object.assign(fo, { menuOpen, showItemMenu });
})();
