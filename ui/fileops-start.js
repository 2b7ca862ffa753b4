// The file manager's start: the checks when the window takes the focus, its part of kxApp, and
// its styles.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.fo) return;
  const fo = app.fo;
  const { checkTabs, closeTabsFor, favStatus, reconcile, refresh, renderFavs, selected } = fo;

  // ---- what changed on disk, the window's focus, the start ----
  // Folders the program saw change (or that it cannot watch, at the window's focus) are listed
  // again, the tabs checked and the selection painted; while a name is being edited in place or
  // a drag is under way the rows stay as they are until it is over.
  const fromDisk = { busy: false, folders: new Map() };
  async function refreshFromDisk(list) {
    for (const f of Array.isArray(list) ? list : []) if (typeof f === 'string' && f) fromDisk.folders.set(fo.keyOf(f), f);
    if (fromDisk.busy) return;
    fromDisk.busy = true;
    try {
      while (fromDisk.folders.size) {
        if (document.querySelector('#tree .wj-rename') || fo.drag) {
          await new Promise((r) => setTimeout(r, 300));
          continue;
        }
        const folders = [...fromDisk.folders.values()];
        fromDisk.folders.clear();
        await refresh(folders);
        await checkTabs();
        favStatus();
        fo.paint();
      }
    } finally {
      fromDisk.busy = false;
    }
  }
  window.kx = window.kx || {};
  window.kx.dirsChanged = (list) => { refreshFromDisk(list); };
  // Favourites, Recent and the reading places another window changed meanwhile.
  async function takeUpShared() {
    if (await app.rereadShared()) {
      app.renderRecent();
      renderFavs();
      app.hook('refreshListen');
    }
  }
  async function onFocus() {
    checkTabs();
    const missed = app.unwatchedFolders();
    if (missed.length) refreshFromDisk(missed);
    await takeUpShared();
    favStatus();
  }
  // The checks of the last focus, done once the shared lists are drawn again.
  window.addEventListener('focus', () => { app.focusChecks = onFocus(); });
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
    ownDrag: () => !!fo.drag,
    refreshShown: () => refreshFromDisk(app.shownFolders()),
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
})();
