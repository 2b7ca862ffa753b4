// The Snip button in the toolbar, its menu, and Ctrl+Shift+S.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const S = L.snip;
  const { h, state } = app;
  const sn = app.sn;
  const { byId, DELAYS, MODES, settings, start, winW } = sn;

  // ---- the Snip button and its menu ----
  const grp = h('span', 'snipgrp');
  grp.id = 'snipgrp';
  const snipBtn = h('button', '');
  snipBtn.id = 'btn-snip';
  const snipIcon = h('span', 'snip-ic');
  snipBtn.append(snipIcon, document.createTextNode(' Snip'));
  snipBtn.addEventListener('click', () => start());
  const arrow = app.btn('▾', 'Snip choices: screenshot or video, area, delay', () => toggleMenu(), 'snip-arrow');
  arrow.id = 'btn-snipmenu';
  grp.append(snipBtn, arrow);
  // Given way into the toolbar's "⋯" menu, the group is clicked as a whole: a snip.
  grp.addEventListener('click', (e) => { if (e.target === grp) start(); });
  if (app.ui.actions) app.ui.actions.prepend(grp);

  function refreshButton() {
    const video = settings().kind === 'video';
    snipIcon.textContent = video ? '🎬' : '📷';
    snipBtn.title = (video ? 'Record the screen' : 'Take a screenshot') + ' (Ctrl+Shift+S). Use the arrow for the other choices.';
  }

  const menu = h('div', 'snipmenu');
  menu.hidden = true;
  menu.setAttribute('role', 'menu');
  document.body.append(menu);
  function closeMenu() { menu.hidden = true; }
  function toggleMenu() {
    if (!menu.hidden) { closeMenu(); return; }
    fillMenu();
    menu.hidden = false;
    const p = S.menuPos(arrow.getBoundingClientRect(), menu.offsetWidth, winW());
    menu.style.left = Math.round(p.left) + 'px';
    menu.style.top = Math.round(p.top) + 'px';
  }
  function fillMenu() {
    const st = settings();
    menu.textContent = '';
    const group = (name, items) => {
      menu.append(h('div', 'sm-head', name));
      for (const [label, on, act] of items) {
        const b = h('button', 'sm-item');
        b.setAttribute('role', 'menuitemradio');
        b.setAttribute('aria-checked', on ? 'true' : 'false');
        b.append(h('span', 'sm-tick', on ? '✓' : ''), h('span', 'sm-label', label));
        b.addEventListener('click', () => {
          act();
          app.saveState();
          closeMenu();
          refreshButton();
          sn.fillSettings();
        });
        menu.append(b);
      }
    };
    group('Capture', [['Screenshot', st.kind === 'shot', () => { state.snipKind = 'shot'; }],
      ['Video', st.kind === 'video', () => {
        state.snipKind = 'video';
        if (st.mode === 'free') state.snipMode = 'rect';
      }]]);
    group('Area', MODES.filter(([m]) => !(m === 'free' && st.kind === 'video'))
      .map(([m, , label]) => [label, st.mode === m, () => { state.snipMode = m; }]));
    group('Delay', DELAYS.map(([d, label]) => [label, st.delay === d, () => { state.snipDelay = d; }]));
    menu.append(h('div', 'sm-sep'));
    const more = h('button', 'sm-item', 'Snipping settings…');
    more.addEventListener('click', async () => {
      closeMenu();
      if (!app.settingsOpen()) await app.showSettings();
      setTimeout(() => { const sec = byId('snip-sec'); if (sec) sec.scrollIntoView({ block: 'start' }); }, 80);
    });
    menu.append(more);
  }
  document.addEventListener('mousedown', (e) => {
    if (!menu.hidden && !menu.contains(e.target) && !arrow.contains(e.target)) closeMenu();
  }, true);
  document.addEventListener('keydown', (e) => {
    if (!menu.hidden && e.key === 'Escape') { e.preventDefault(); e.stopImmediatePropagation(); closeMenu(); }
  }, true);

  // ---- Ctrl+Shift+S, before the page's other handlers; while editing it is the shell's Save as ----
  window.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || !e.shiftKey || e.altKey || String(e.key).toLowerCase() !== 's') return;
    if (sn.ov || e.defaultPrevented) return;
    if (e.target && e.target.classList && e.target.classList.contains('keybox')) return;
    const t = app.activeTab();
    if (t && t.mode === 'edit') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    start();
  }, true);

  Object.assign(sn, { closeMenu, refreshButton });
})();
