// The snip tool's page side: starting a snip, the hooks the program calls, the picker drawn over
// the frozen desktop on the cover window, saving the screenshot or starting a recording, the
// recorder's control bar, the Snip button and its menu, Ctrl+Shift+S and the Snipping settings.
// The pure parts are in kxLib (lib-snip.js). This script starts a snip and holds the hooks; the snip
// scripts after it (snip-*.js) each add their part to kxApp.sn, and a call into a later one goes
// through that object, at run time.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app) return;
  const L = window.kxLib;
  const S = L.snip;
  const R = L.rec;
  const { errText, h, state, toast } = app;
  const sn = {};
  app.sn = sn;

  // Looked up at each call, so the page tests can watch the calls.
  const go = (...a) => app.go(...a);
  const byId = (id) => document.getElementById(id);

  const settings = () => S.settings(state, true);
  const recSettings = () => R.settings(state);

  sn.busy = false; // a snip is starting or the picker is open
  sn.ov = null; // the open picker
  // The recorder's control bar sets recActive while it shows; starts are ignored meanwhile.
  sn.recActive = false;

  const MODES = [['rect', '▭', 'Rectangle'], ['window', '◫', 'Window'], ['full', '▣', 'Full screen'], ['free', '✎', 'Freeform']];
  const DELAYS = [[0, 'None'], [3, '3 seconds'], [5, '5 seconds'], [10, '10 seconds']];

  // ---- starting ----
  let badgeTimers = [];
  function removeBadges() {
    for (const t of badgeTimers) clearInterval(t);
    badgeTimers = [];
    for (const b of document.querySelectorAll('.snip-count')) b.remove();
  }
  function showCountdown(delay) {
    const b = h('div', 'snip-count');
    let n = delay;
    const show = () => { b.textContent = 'Snipping in ' + n + '…'; };
    show();
    document.body.append(b);
    const t = setInterval(() => {
      if (!b.isConnected) { clearInterval(t); return; }
      if (n > 0) n -= 1;
      show();
    }, 1000);
    badgeTimers.push(t);
  }

  function start(o) {
    o = o || {};
    if (sn.busy || sn.recActive) return;
    if (o.kind) state.snipKind = o.kind === 'video' ? 'video' : 'shot';
    if (S.MODES.includes(o.mode)) state.snipMode = o.mode;
    const st = settings();
    state.snipKind = st.kind;
    state.snipMode = st.mode;
    app.saveState();
    const delay = typeof o.delay === 'number' && o.delay >= 0 && o.delay <= 60 ? o.delay : st.delay;
    sn.busy = true;
    sn.closeMenu();
    sn.refreshButton();
    if (delay > 0 && !st.hide) showCountdown(delay);
    else if (delay > 0) {
      toast('Marrowquill hides now and takes the ' + (st.kind === 'video' ? 'picture' : 'screenshot') + ' in ' + delay + ' seconds.');
    }
    const opts = {
      mode: st.mode, delayMs: delay * 1000, hideApp: st.hide || document.hidden, cursor: st.cursor && st.kind === 'shot',
      purpose: st.kind,
    };
    go('kxSnipBegin', opts).then(() => {
      if (delay > 0) setTimeout(removeBadges, delay * 1000 + 300);
    }, (e) => {
      sn.busy = false;
      removeBadges();
      toast('Cannot start: ' + errText(e), true);
    });
  }

  // ---- the hooks the program calls ----
  const kx = window.kx = window.kx || {};
  kx.snipFailed = (message) => {
    sn.busy = false;
    removeBadges();
    toast('Snip failed: ' + message, true);
  };
  kx.snipHotkey = () => start();
  kx.snipFromOutside = (mode) => start(S.outside(mode) || {});
  kx.snipReady = (res) => {
    removeBadges();
    sn.openPicker(res);
  };

  Object.assign(sn, { byId, DELAYS, go, kx, MODES, recSettings, settings, start });
})();
