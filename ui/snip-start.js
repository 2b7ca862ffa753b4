// The snip tool's start: its part of kxApp, the shell's start, and its styles.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const { errText, plog } = app;
  const sn = app.sn;
  const { buildSettings, go, kx, refreshButton, start } = sn;

  // ---- the start ----
  async function onShellReady() {
    refreshButton();
    try {
      await buildSettings();
    } catch (e) {
      plog('error', 'snip settings: ' + errText(e));
    }
    let args = null;
    try {
      args = await go('kxArgs');
    } catch (e) {
      args = null;
    }
    if (args && typeof args.snip === 'string' && args.snip) kx.snipFromOutside(args.snip);
  }
  refreshButton();
  const prevReady = app.onReady;
  app.onReady = function () {
    const r = typeof prevReady === 'function' ? prevReady() : undefined;
    onShellReady().catch((e) => plog('error', 'snip start: ' + errText(e)));
    return r;
  };
  if (app.isReady()) onShellReady().catch((e) => plog('error', 'snip start: ' + errText(e)));

  Object.assign(app, { snipStart: start, snipBusy: () => sn.busy, snipOpen: () => sn.ov, recActive: () => sn.recActive });

  const css = document.createElement('style');
  css.id = 'snip-css';
  css.textContent = `
.snipgrp { display: inline-flex; }
.snipgrp #btn-snip { border-top-right-radius: 0; border-bottom-right-radius: 0; }
.snipgrp .snip-arrow { border-top-left-radius: 0; border-bottom-left-radius: 0; border-left: none; padding-left: 4px; padding-right: 4px; }
.snipmenu { position: fixed; z-index: 70; min-width: 180px; padding: 4px 0; background: var(--bg); color: var(--fg); border: 1px solid var(--line); border-radius: 6px; box-shadow: 0 6px 24px #0004; font-size: 13px; }
.snipmenu[hidden] { display: none; }
.snipmenu .sm-head { padding: 4px 12px 2px; color: var(--muted); font-size: 11px; text-transform: uppercase; letter-spacing: 0.04em; }
.snipmenu .sm-item { display: flex; gap: 6px; width: 100%; text-align: left; border: none; border-radius: 0; background: none; color: inherit; padding: 3px 12px; font: inherit; }
.snipmenu .sm-item:hover { background: var(--hover); }
.snipmenu .sm-tick { width: 1em; }
.snipmenu .sm-sep { border-top: 1px solid var(--line); margin: 4px 0; }
.snip-count { position: fixed; z-index: 80; right: 16px; bottom: 40px; padding: 8px 14px; border-radius: 8px; background: #000c; color: #fff; font-size: 15px; }
.snip-ov { position: fixed; inset: 0; z-index: 1000; overflow: hidden; outline: none; cursor: crosshair; user-select: none; touch-action: none; background: #000; }
.snip-ov canvas { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
.snip-ov .snip-size, .snip-ov .snip-title { position: absolute; padding: 2px 6px; border-radius: 4px; background: #000c; color: #fff; font: 12px var(--ui-font); white-space: nowrap; pointer-events: none; max-width: 60vw; overflow: hidden; text-overflow: ellipsis; }
.snip-ov .snip-acts { position: absolute; display: flex; gap: 6px; }
.snip-ov .snip-bar { position: absolute; display: flex; align-items: center; gap: 4px; padding: 5px 8px; border-radius: 8px; background: #1f2328ee; color: #fff; font: 13px var(--ui-font); box-shadow: 0 4px 18px #0008; cursor: default; }
.snip-ov .snip-bar button, .snip-ov .snip-acts button { display: inline-flex; gap: 5px; align-items: center; padding: 4px 9px; border: 1px solid #fff3; border-radius: 5px; background: #ffffff14; color: #fff; font: inherit; cursor: pointer; }
.snip-ov .snip-bar button.on { background: #2563c9; border-color: #2563c9; }
.snip-ov .snip-bar button:disabled { opacity: 0.4; cursor: default; }
.snip-ov .snip-acts button { background: #1f2328ee; }
.snip-ov .snip-acts button:first-child { background: #2563c9; border-color: #2563c9; }
.snip-ov .snip-sep { width: 1px; height: 20px; background: #fff4; margin: 0 4px; }
.snip-ov .snip-hint { position: absolute; padding: 4px 10px; border-radius: 6px; background: #000a; color: #fff; font: 13px var(--ui-font); white-space: pre; cursor: default; }
.snip-ov.snip-saving .snip-bar, .snip-ov.snip-saving .snip-acts { opacity: 0.5; pointer-events: none; }
body.rec-bar #app, body.rec-bar #toast, body.rec-bar .snipmenu, body.rec-bar .snip-count { display: none !important; }
body.rec-bar { background: #1c2026 !important; overflow: hidden; }
.recbar { display: none; }
body.rec-bar .recbar { position: fixed; inset: 0; z-index: 2000; display: flex; align-items: center; gap: 10px; padding: 0 12px; background: #1c2026; color: #e8eaed; font: 13px var(--ui-font); user-select: none; }
.recbar .rec-time { font-size: 17px; font-weight: bold; font-variant-numeric: tabular-nums; }
.recbar .rec-msg { font-size: 12px; color: #9aa4ae; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.recbar .rec-gap { flex: 1; }
.recbar .rec-dot { width: 12px; height: 12px; border-radius: 50%; background: #e5484d; flex: none; }
.recbar .rec-dot.recording { animation: rec-pulse 1.2s ease-in-out infinite; }
.recbar .rec-dot.paused, .recbar .rec-dot.countdown, .recbar .rec-dot.preparing, .recbar .rec-dot.stopping { background: #8c97a1; }
@keyframes rec-pulse { 50% { opacity: 0.35; } }
/* The bar is dark in either theme: the page's own button colours (a light hover, the accent of a
   primary button) would put its white labels on a light ground. */
.recbar button { padding: 4px 12px; border: 1px solid #fff3; border-radius: 5px; background: #3a4048; color: #fff; font: inherit; cursor: pointer; filter: none; }
body.rec-bar .recbar button:hover:not(:disabled) { background: #4a525c; color: #fff; filter: none; }
.recbar button#rec-stop, body.rec-bar .recbar button#rec-stop:hover:not(:disabled) { background: #c93c40; border-color: #c93c40; color: #fff; }
body.rec-bar .recbar button#rec-stop:hover:not(:disabled) { background: #b3353a; }
.recbar button:focus-visible { outline: 2px solid #8ab4f8; outline-offset: 1px; }
.recbar button:disabled { opacity: 0.4; cursor: default; }
#snip-settings .snip-head { font-size: 13px; margin: 12px 0 4px; }
#snip-settings .snip-dir { font-family: var(--code-font); font-size: 12px; overflow-wrap: anywhere; }
#snip-settings .keybox { width: 180px; cursor: pointer; }
`;
  document.head.append(css);
})();
