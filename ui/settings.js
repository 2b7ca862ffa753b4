// The settings page and the update view: the version button, its popover, the update bar and the
// settings page's sections. Other page scripts add their own section with
//   kxApp.addSettingsSection({ key, title, id, build(body), fill() })
// where key places it (see ORDER), build makes its controls once and fill sets them from the page
// state each time the page opens.
'use strict';
(function () {
  const app = window.kxApp;
  const { btn, errText, h, state, toast, ui } = app;
  // Looked up at each call, so the page tests can watch the calls.
  const go = (...a) => app.go(...a);
  const byId = (id) => document.getElementById(id);

  // ---- what the program says about itself ----
  const info = { version: '', host: 'the update server', page: '', backups: '' };
  go('kxInfo').then((r) => {
    if (!r) return;
    info.version = r.version || '';
    info.host = r.updateHost || info.host;
    info.page = r.downloadPage || '';
    info.backups = r.backups || '';
    drawUpdate();
  }).catch(() => {});

  // ---- the update view ----
  const upd = { st: null, userCheck: false, barFor: '' };
  const el = {};
  for (const id of ['btn-ver', 'updpop', 'up-cur', 'up-new', 'up-msg', 'up-notes', 'up-go', 'up-check', 'up-close',
    'up-auto', 'updbar', 'upd-text', 'upd-go', 'upd-later', 'w-update', 'w-auto', 'w-types', 'btn-types']) el[id] = byId(id);

  const dirtyTabs = () => app.tabs().filter((t) => t.dirty).length;
  const current = () => (upd.st && upd.st.current) || info.version;
  const offered = () => !!(upd.st && upd.st.available);

  function texts() {
    const st = upd.st;
    const t = { newest: '', msg: '', notes: '', action: '', act: null };
    if (!st) {
      t.newest = 'checking…';
      t.msg = 'Asking ' + info.host + '…';
      return t;
    }
    if (st.error) {
      t.newest = 'unknown';
      t.msg = 'Could not check: ' + st.error;
    } else if (st.available) {
      t.newest = st.version + (st.published ? ' (' + st.published + ')' : '');
      t.msg = st.installed ? 'A new version is ready.'
        : 'A new version is available. This copy does not run from its install folder, so download it from the website.';
    } else {
      t.newest = current() + ' (latest)';
      t.msg = 'Marrowquill is up to date.';
    }
    if (st.available) {
      t.notes = st.notes || '';
      if (st.installed) {
        if (st.ready) { t.action = 'Update to ' + st.version + ' and restart'; t.act = install; }
      } else {
        t.action = 'Download ' + st.version;
        t.act = openDownloadPage;
      }
    }
    return t;
  }

  // Each view of the update texts: the popover and the settings page's section.
  const views = [];
  function drawUpdate() {
    const st = upd.st;
    const b = el['btn-ver'];
    const fresh = offered() && !st.error;
    b.textContent = fresh ? 'Update to ' + st.version : 'v' + info.version;
    b.classList.toggle('new', fresh);
    const t = texts();
    for (const v of views) {
      v.cur.textContent = info.version;
      v.newest.textContent = t.newest;
      v.msg.textContent = t.msg;
      if (v.notes) { v.notes.textContent = t.notes; v.notes.hidden = !t.notes; }
      v.go.hidden = !t.act;
      v.go.textContent = t.action;
      v.go.onclick = t.act;
    }
    for (const box of [el['up-auto'], el['w-auto'], byId('s-auto')]) if (box) box.checked = state.autoUpdate !== false;
  }
  views.push({ cur: el['up-cur'], newest: el['up-new'], msg: el['up-msg'], notes: el['up-notes'], go: el['up-go'] });

  function openDownloadPage() {
    go('kxOpenExternal', info.page).catch((e) => toast(errText(e), true));
  }

  function checkNow() {
    upd.st = null;
    drawUpdate();
    go('kxCheckUpdate').catch((e) => {
      upd.userCheck = false;
      upd.st = { checked: true, current: info.version, error: errText(e) };
      drawUpdate();
    });
  }

  function install() {
    const st = upd.st;
    if (!st) return;
    hideBar();
    toast('Installing Marrowquill ' + st.version + '. It restarts in a moment.');
    app.writeState();
    go('kxInstallUpdate').catch((e) => toast('Could not start the update: ' + errText(e), true));
  }

  function showBar(text, tip, label, act) {
    el['upd-text'].textContent = text;
    el['updbar'].title = tip || '';
    el['upd-go'].textContent = label;
    el['upd-go'].onclick = act;
    el['updbar'].hidden = false;
  }
  function hideBar() { el['updbar'].hidden = true; }
  el['upd-later'].addEventListener('click', hideBar);

  app.onUpdateState = function (st) {
    const user = upd.userCheck;
    upd.userCheck = false;
    if (!st || typeof st !== 'object' || !st.checked) return;
    upd.st = st;
    drawUpdate();
    if (st.error) {
      if (user) toast('Could not check for updates: ' + st.error, true);
      return;
    }
    if (!st.available) {
      if (user) toast('Marrowquill ' + st.current + ' is the newest version.');
      return;
    }
    if (st.ready && st.installed) {
      if (state.autoUpdate !== false && !st.failed && dirtyTabs() === 0) { install(); return; }
      const text = st.failed
        ? 'Marrowquill ' + st.version + ' could not be installed by itself. ' + st.failed
        : 'Marrowquill ' + st.version + ' is downloaded and ready to install.' + (st.notes ? ' ' : '');
      showBar(text, st.notes, 'Restart and update', install);
      return;
    }
    if (upd.barFor !== st.version || user) {
      upd.barFor = st.version;
      showBar('Marrowquill ' + st.version + ' is available (this copy is ' + st.current + ').', st.notes,
        'Open ' + info.host, openDownloadPage);
    }
  };

  // ---- the version button and its popover ----
  const pop = el['updpop'];
  // Under the version button, or under the toolbar's "⋯" when the button gave way into its menu.
  function anchorRect() {
    for (const b of [el['btn-ver'], byId('bar-more')]) if (b && b.getClientRects().length) return b.getBoundingClientRect();
    return byId('bar').getBoundingClientRect();
  }
  function togglePop() {
    drawUpdate();
    pop.hidden = !pop.hidden;
    if (!pop.hidden) {
      const r = anchorRect();
      pop.style.top = Math.round(r.bottom + 4) + 'px';
      pop.style.right = Math.max(8, Math.round(window.innerWidth - r.right)) + 'px';
    }
  }
  el['btn-ver'].addEventListener('click', togglePop);
  el['up-close'].addEventListener('click', () => { pop.hidden = true; });
  el['up-check'].addEventListener('click', checkNow);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !pop.hidden) { pop.hidden = true; e.stopImmediatePropagation(); e.preventDefault(); }
  }, true);
  // A press on the button, or on its item in the "⋯" menu, is left to the click, which toggles.
  document.addEventListener('mousedown', (e) => {
    if (pop.hidden || pop.contains(e.target) || el['btn-ver'].contains(e.target)) return;
    if (e.target.closest && e.target.closest('[data-for="btn-ver"]')) return;
    pop.hidden = true;
  });

  function setAuto(on) {
    state.autoUpdate = !!on;
    app.saveState();
    drawUpdate();
  }
  el['up-auto'].addEventListener('change', () => setAuto(el['up-auto'].checked));
  el['w-auto'].addEventListener('change', () => setAuto(el['w-auto'].checked));

  el['w-update'].addEventListener('click', () => {
    upd.userCheck = true;
    upd.st = null;
    drawUpdate();
    toast('Checking ' + info.host + '…');
    go('kxCheckUpdate').catch((e) => {
      upd.userCheck = false;
      toast('Could not check for updates: ' + errText(e), true);
    });
  });

  // ---- the settings page ----
  const ORDER = ['appearance', 'read-aloud', 'update', 'snip', 'files', 'types'];
  const page = h('section', 'settings');
  page.id = 'types';
  page.hidden = true;
  page.tabIndex = -1;
  const head = h('div', 'set-head');
  head.append(h('h1', '', 'Settings'), h('p', 'lead',
    'Everything you can change in Marrowquill is on this page. Changes to the first sections apply at once; the file types need Apply.'));
  page.append(head);
  ui.content.append(page);

  const sections = [];
  function addSettingsSection(def) {
    const sec = h('section', 'set-sec');
    if (def.id) sec.id = def.id;
    sec.append(h('h2', '', def.title));
    const body = h('div', 'set-body');
    sec.append(body);
    const rank = (k) => { const i = ORDER.indexOf(k); return i < 0 ? ORDER.length : i; };
    const entry = { def, sec, rank: rank(def.key) };
    const after = sections.filter((s) => s.rank <= entry.rank).pop();
    if (after) after.sec.after(sec);
    else head.after(sec);
    sections.push(entry);
    sections.sort((a, b) => a.rank - b.rank);
    if (def.build) def.build(body, sec);
    return sec;
  }

  function row(label, ...controls) {
    const r = h('div', 'set-row');
    r.append(h('span', 'set-label', label));
    const c = h('div', 'set-ctl');
    c.append(...controls);
    r.append(c);
    return r;
  }
  function select(id, options) {
    const s = h('select');
    s.id = id;
    for (const [value, label] of options) {
      const o = h('option', '', label);
      o.value = value;
      s.append(o);
    }
    return s;
  }
  function checkbox(id, label, title) {
    const l = h('label', 'set-check');
    if (title) l.title = title;
    const c = h('input');
    c.type = 'checkbox';
    c.id = id;
    l.append(c, document.createTextNode(' ' + label));
    return l;
  }
  function button(id, label, onClick, title) {
    const b = btn(label, title || '', onClick);
    b.id = id;
    return b;
  }

  const ZOOMS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
  addSettingsSection({
    key: 'appearance',
    title: 'Appearance and viewing',
    build(body) {
      const theme = select('s-theme', [['', 'Follow the system'], ['light', 'Light'], ['dark', 'Dark']]);
      theme.addEventListener('change', () => { state.theme = theme.value; app.applyTheme(); app.saveState(); });
      const zoom = select('s-zoom', ZOOMS.map((z) => [String(z), Math.round(z * 100) + ' %']));
      zoom.addEventListener('change', () => {
        state.defaultZoom = Number(zoom.value);
        app.retakeZoom();
        app.saveState();
      });
      const all = checkbox('s-allfiles', 'List all files, also those Marrowquill cannot show itself');
      all.querySelector('input').addEventListener('change', (e) => {
        ui.allFiles.checked = e.target.checked;
        ui.allFiles.dispatchEvent(new Event('change'));
      });
      body.append(
        row('Theme', theme),
        row('Zoom of documents', zoom, h('p', 'set-note',
          'Start value for every document. Ctrl+wheel, Ctrl +/- and the toolbar buttons zoom one document.')),
        row('Sidebar', all, button('s-sidew', 'Reset sidebar width', () => app.resetSideWidth())));
    },
    fill() {
      byId('s-theme').value = state.theme === 'light' || state.theme === 'dark' ? state.theme : '';
      const z = Number(state.defaultZoom) || 1;
      const s = byId('s-zoom');
      s.value = String(ZOOMS.reduce((a, b) => (Math.abs(b - z) < Math.abs(a - z) ? b : a)));
      byId('s-allfiles').checked = !!state.allFiles;
    },
  });

  const RATES = [0.75, 0.9, 1, 1.15, 1.3, 1.5, 1.75, 2];
  // The read-aloud driver's own choices, kept in the page state it reads.
  if (app.listenSetEngine) addSettingsSection({
    key: 'read-aloud',
    title: 'Read aloud',
    build(body) {
      const eng = select('s-lengine', [['edge', 'Natural voices (Microsoft Edge, online)'], ['local', 'System voices (offline)']]);
      eng.addEventListener('change', () => app.listenSetEngine(eng.value));
      const rate = select('s-lrate', RATES.map((r) => [String(r), r + '×']));
      rate.addEventListener('change', () => app.listenSetRate(Number(rate.value)));
      body.append(
        row('Voices', eng, h('p', 'set-note',
          'Natural voices use a hidden Microsoft Edge: the text is spoken by Microsoft\'s online voices (about 320, nearly every language), so it needs internet and Edge. System voices work offline.')),
        row('Reading speed', rate, h('p', 'set-note',
          'The language of each document is detected and a voice for it is chosen; pick another voice in the Listen bar. Click in the text first to start reading from there.')));
    },
    fill: fillListen,
  });
  function fillListen() {
    byId('s-lengine').value = state.listenEngine === 'edge' || state.listenEngine === 'local' ? state.listenEngine
      : app.hasEdge === false ? 'local' : 'edge';
    const r = Number(state.listenRate) || 1;
    byId('s-lrate').value = String(RATES.includes(r) ? r : 1);
  }
  // The Listen bar stays in view above this page; its menus change the same two settings.
  if (app.listenSetEngine) {
    for (const id of ['ls-engine', 'ls-rate']) {
      const m = byId(id);
      if (m) m.addEventListener('change', () => { if (open) fillListen(); });
    }
  }

  addSettingsSection({
    key: 'update',
    title: 'Software update',
    build(body) {
      const v = { cur: h('b'), newest: h('b'), msg: h('p', 'set-note'), go: button('s-go', '', null) };
      v.cur.id = 's-cur';
      v.newest.id = 's-new';
      v.msg.id = 's-msg';
      views.push(v);
      const auto = checkbox('s-auto', 'Install updates automatically',
        'An installed copy installs a newer version by itself at start and restarts, unless you have unsaved changes');
      auto.querySelector('input').addEventListener('change', (e) => setAuto(e.target.checked));
      body.append(row('Installed version', v.cur), row('Newest version', v.newest, v.msg),
        row('', v.go, button('s-check', 'Check now', checkNow), auto));
    },
    fill: drawUpdate,
  });

  const snipSec = addSettingsSection({
    key: 'snip',
    id: 'snip-sec',
    title: 'Snipping',
    build(body) {
      const box = h('div');
      box.id = 'snip-settings';
      body.append(h('p', 'set-note',
        'Screenshots and screen recordings. Use the Snip button in the toolbar (or Ctrl+Shift+S): the result opens here as a tab.'), box);
    },
    // Shown once the snipping script has put its settings in; their values are its to set.
    fill() {
      snipSec.hidden = !byId('snip-settings').hasChildNodes();
      if (typeof app.snipFillSettings === 'function') app.snipFillSettings();
    },
  });

  async function openFolder(which) {
    try {
      let target;
      if (which === 'backups') target = (await go('kxInfo')).backups;
      else target = (await go('kxLogInfo'))[which === 'logdir' ? 'dir' : 'path'];
      await go('kxOpenExternal', target);
    } catch (e) {
      toast(errText(e), true);
    }
  }
  addSettingsSection({
    key: 'files',
    title: 'Files and diagnostics',
    build(body) {
      body.append(row('',
        button('s-backups', 'Open the backups folder', () => openFolder('backups')),
        button('s-logdir', 'Open the log folder', () => openFolder('logdir')),
        button('s-logfile', 'Open the log file', () => openFolder('logfile')),
        h('p', 'set-note', 'The log records starts, exits, errors and crashes.')));
    },
  });

  // ---- file types ----
  const typesUI = {};
  addSettingsSection({
    key: 'types',
    title: 'File types',
    build(body) {
      const p = h('p', 'set-note');
      p.append('Tick the file types that should offer Marrowquill under ', h('b', '', 'Open with'),
        ' when you right-click a file in the file manager. Nothing else changes. To make Marrowquill the ', h('i', '', 'default'),
        ' app for a type, open the desktop\'s default-applications settings below and pick Marrowquill there.');
      const status = h('span', 'types-status');
      status.id = 'types-status';
      const list = h('div', 'types-list');
      list.id = 'types-list';
      const tick = (on) => { for (const c of list.querySelectorAll('.tgrid input')) c.checked = on; countTypes(); };
      const top = h('div', 'set-btns');
      top.append(button('t-all', 'Select all', () => tick(true)), button('t-none', 'Select none', () => tick(false)), status);
      const bottom = h('div', 'set-btns');
      bottom.append(button('t-apply', 'Apply', applyTypes),
        button('t-defaults', 'Default apps…', () => go('kxDefaultApps').catch((e) => toast(errText(e), true)),
          'The desktop\'s default-applications settings'),
        button('t-close', 'Close', closeSettings));
      body.append(p, top, list, bottom);
      Object.assign(typesUI, { status, list });
    },
  });

  function fillTypes(reply) {
    const list = typesUI.list;
    list.textContent = '';
    const registered = !!(reply && reply.registered);
    const groups = new Map();
    for (const r of (reply && reply.types) || []) {
      if (!r || !r.ext) continue;
      const cat = r.category || 'Other';
      if (!groups.has(cat)) groups.set(cat, []);
      groups.get(cat).push(r);
    }
    for (const [cat, rows] of groups) {
      const box = h('div', 'tgroup');
      const headL = h('label', 'thead');
      const all = h('input');
      all.type = 'checkbox';
      const count = h('span', 'tcount');
      headL.append(all, ' ', h('b', '', cat), ' ', count);
      const grid = h('div', 'tgrid');
      for (const r of rows) {
        const l = h('label', 'topt');
        const c = h('input');
        c.type = 'checkbox';
        c.value = r.ext;
        c.checked = registered ? !!r.associated : true;
        c.addEventListener('change', countTypes);
        l.title = r.label || '';
        l.append(c, ' ', h('code', '', r.ext), ' ', h('span', 'tlabel', r.label || ''));
        grid.append(l);
      }
      all.addEventListener('change', () => {
        for (const c of grid.querySelectorAll('input')) c.checked = all.checked;
        countTypes();
      });
      box.append(headL, grid);
      list.append(box);
    }
    countTypes();
  }
  function countTypes() {
    let ticked = 0;
    let total = 0;
    for (const box of typesUI.list.querySelectorAll('.tgroup')) {
      const opts = [...box.querySelectorAll('.tgrid input')];
      const n = opts.filter((c) => c.checked).length;
      const head = box.querySelector('.thead input');
      head.checked = n === opts.length && n > 0;
      head.indeterminate = n > 0 && n < opts.length;
      box.querySelector('.tcount').textContent = n + ' of ' + opts.length;
      ticked += n;
      total += opts.length;
    }
    typesUI.status.textContent = ticked + ' of ' + total + ' file types selected';
  }
  async function applyTypes() {
    const b = byId('t-apply');
    b.disabled = true;
    const exts = [...typesUI.list.querySelectorAll('.tgrid input')].filter((c) => c.checked).map((c) => c.value);
    try {
      toast(await go('kxAssociate', exts));
    } catch (e) {
      toast('Could not change the file types: ' + errText(e), true);
    }
    b.disabled = false;
  }

  // ---- opening and closing ----
  let open = false;
  let opening = false;
  async function showSettings() {
    if (opening) return;
    opening = true;
    let reply;
    try {
      reply = await go('kxTypes');
    } catch (e) {
      opening = false;
      toast(errText(e), true);
      return;
    }
    opening = false;
    if (app.takeTypes) app.takeTypes(reply);
    fillTypes(reply);
    for (const s of sections) if (s.def.fill) s.def.fill();
    drawUpdate();
    pop.hidden = true;
    open = true;
    page.hidden = false;
    document.body.classList.add('settings-open');
    page.scrollTop = 0;
    page.focus({ preventScroll: true });
    const title = 'Settings – Marrowquill';
    document.title = title;
    go('kxSetTitle', title).catch(() => {});
  }
  function closeSettings() {
    if (!open) return;
    open = false;
    page.hidden = true;
    document.body.classList.remove('settings-open');
    app.showActive();
  }
  el['btn-types'].addEventListener('click', () => (open ? closeSettings() : showSettings()));
  el['w-types'].addEventListener('click', () => showSettings());

  const css = document.createElement('style');
  css.textContent = `
#btn-ver.new { background: var(--accent); color: var(--accent-fg); border-color: var(--accent); }
#updbar { display: flex; align-items: center; gap: 10px; padding: 6px 14px; background: var(--hover); border-bottom: 1px solid var(--line, #8884); }
#updbar[hidden] { display: none; }
#upd-text { flex: 1; }
#updpop { position: fixed; z-index: 60; width: 340px; padding: 12px 14px; background: var(--bg); color: var(--fg); border: 1px solid var(--line, #8886); border-radius: 8px; box-shadow: 0 6px 24px #0004; }
#updpop .up-row { display: flex; justify-content: space-between; margin: 2px 0; }
#up-notes { max-height: 140px; overflow: auto; white-space: pre-wrap; font-size: 12px; border: 1px solid var(--line, #8884); padding: 6px; margin-bottom: 8px; }
#updpop .up-btns { display: flex; gap: 6px; margin-bottom: 8px; flex-wrap: wrap; }
#types { position: absolute; inset: 0; z-index: 25; overflow: auto; padding: 24px 40px 48px; background: var(--bg); color: var(--fg); outline: none; }
#types h1 { margin: 0 0 4px; font-size: 26px; font-weight: 600; }
#types .lead { color: var(--muted); max-width: 760px; }
#types .set-sec { max-width: 980px; margin-top: 22px; }
#types .set-sec[hidden] { display: none; }
#types h2 { font-size: 14px; text-transform: uppercase; color: var(--muted); letter-spacing: 0.04em; margin: 0 0 8px; }
#types .set-row { display: flex; gap: 16px; align-items: baseline; margin: 6px 0; }
#types .set-label { width: 170px; flex: none; }
#types .set-ctl { display: flex; flex-wrap: wrap; gap: 8px; align-items: baseline; }
#types .set-note { color: var(--muted); margin: 4px 0; flex-basis: 100%; }
#types .set-btns { display: flex; gap: 8px; align-items: center; margin: 8px 0; }
#types .tgroup { border: 1px solid var(--line, #8884); border-radius: 6px; padding: 8px 10px; margin: 8px 0; }
#types .tgrid { display: grid; grid-template-columns: repeat(auto-fill, minmax(220px, 1fr)); gap: 2px 12px; margin-top: 6px; }
#types .topt { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
#types .tcount { color: var(--muted); }
body.settings-open #welcome { visibility: hidden; }
#w-autolabel { margin-left: 12px; }
`;
  document.head.append(css);

  Object.assign(app, {
    showSettings, closeSettings, settingsOpen: () => open, addSettingsSection, checkUpdate: checkNow,
    // The pieces of a section's rows, for the sections other scripts fill.
    settingsParts: { row, select, checkbox, button },
  });
  drawUpdate();
})();
