// The file manager's operations, done by the program: delete, copy and move, the clipboard, rename,
// new items, compress, send to, open and show.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const { ui, state, go, toast, h } = app;
  const L = window.kxLib;
  const fo = app.fo;
  const { base, describe, entryOf, fail, keyOf, paint, parentOf, plural, rowFor, sel, selectOnly, stemRange } = fo;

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
    await fo.afterOp(paths.map((p) => ({ from: p, to: null })), paths.map(parentOf));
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
    await fo.afterOp(pairs, [...paths.map(parentOf), dest]);
    if (r && !r.aborted) toast((move ? 'Moved ' : 'Copied ') + describe(paths) + ' to ' + (base(dest) || dest));
  }
  async function clip(paths, cut) {
    try {
      await go('kxFoClipboardSet', paths, !!cut);
    } catch (e) {
      fail(cut ? 'Cut' : 'Copy', e);
      return;
    }
    fo.cutKeys = cut ? new Set(paths.map(keyOf)) : new Set();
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
    fo.cutKeys = new Set();
    const sources = (r && r.sources) || [];
    const pairs = r && r.cut ? sources.map((p) => ({ from: p, to: keyOf(dest) + '/' + base(p) })) : [];
    await fo.afterOp(pairs, [...sources.map(parentOf), dest]);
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
    await fo.afterOp([{ from: p, to: np }], [parentOf(p)]);
    const r = rowFor(np, 'tree');
    if (r) selectOnly(r, 'tree');
  }
  function renameItem(entry) {
    const r = rowFor(entry.path, sel.area);
    if (sel.area === 'tree' && r) { renameInPlace(r, entry); return; }
    // The field shows the name as everywhere else; what the user left of it keeps its bytes.
    const old = base(entry.path);
    fo.askName('Rename', L.shown(old), true, entry.dir).then((v) => {
      const name = v ? L.keepBytes(old, v) : '';
      if (name && name !== old) doRename(entry.path, name);
    });
  }
  function renameInPlace(r, entry) {
    const nameEl = r.querySelector('.name');
    if (!nameEl) return;
    const old = base(entry.path);
    const input = h('input', 'wj-rename');
    input.value = L.shown(old);
    input.spellcheck = false;
    nameEl.hidden = true;
    nameEl.after(input);
    r.draggable = false;
    r.scrollIntoView({ block: 'nearest' });
    input.focus();
    const [a, b] = stemRange(input.value, entry.dir);
    input.setSelectionRange(a, b);
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const v = input.value.trim() ? L.keepBytes(old, input.value.trim()) : '';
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
    // Made here for the user: shown and selected even where "All files" is off.
    app.keepShown(z);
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
    await fo.refresh(dirs);
    setTimeout(() => fo.refresh(dirs), 1500);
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
    await fo.refresh(paths.map(parentOf));
    await fo.checkTabs();
    let ex = [];
    try { ex = await go('kxFoExists', paths); } catch (e) { ex = []; }
    const gone = paths.filter((p, i) => ex[i] === false);
    if (gone.length) await fo.reconcile(gone.map((p) => ({ from: p, to: null })));
    app.renderRecent();
    fo.renderFavs();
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

  Object.assign(fo, { clip, compress, copyMoveInto, copyMoveTo, copyPaths, del, desktopMenu, destOf, newItem,
    openItems, paste, renameItem, sendTo, showInFolder, simple });
})();
