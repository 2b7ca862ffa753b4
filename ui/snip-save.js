// Accepting a snip: saving the screenshot, or starting a recording of the area.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const S = L.snip;
  const R = L.rec;
  const { errText, plog, toast } = app;
  const sn = app.sn;
  const { closePicker, draw, go, kOf, recSettings, settings } = sn;

  // ---- accepting and saving ----
  function accept(o) {
    if (o.done || !o.loaded) return;
    if (o.mode === 'free') {
      if (S.pathOk(o.path)) acceptPath(o);
      return;
    }
    const r = o.sel;
    if (!r || r.w < 2 || r.h < 2) return;
    const p = S.toPic(r, kOf(o), o.res.w, o.res.h);
    if (o.kind === 'video') record(o, p);
    else save(o, { x: p.x, y: p.y, w: p.w, h: p.h, points: [] });
  }

  // The region goes to the recorder, which takes the cover over and turns the window into the bar.
  async function record(o, p) {
    if (o.done) return;
    const opts = R.startOpts(o.res, p, recSettings());
    closePicker();
    try {
      await go('kxRecStart', opts);
    } catch (e) {
      go('kxSnipEnd', true).catch(() => {});
      sn.busy = false;
      toast('Cannot start the recording: ' + errText(e), true);
      return;
    }
    sn.busy = false;
  }

  function acceptPath(o) {
    save(o, S.pathSel(o.path, kOf(o), o.res.w, o.res.h));
  }

  async function save(o, sel) {
    if (o.done) return;
    o.done = true;
    o.drag = null;
    o.root.classList.add('snip-saving');
    o.acts.hidden = true;
    draw(o);
    const st = settings();
    let r;
    try {
      r = await go('kxSnipSave', o.res.id, sel, { copy: st.copy, open: true, dir: st.dir });
      if (!r || typeof r.path !== 'string') throw new Error('no file came back');
    } catch (e) {
      closePicker();
      go('kxSnipEnd', true).catch(() => {});
      sn.busy = false;
      toast('Could not save the screenshot: ' + errText(e), true);
      return;
    }
    closePicker();
    go('kxSnipEnd', false).catch((e) => plog('error', 'kxSnipEnd: ' + errText(e)));
    sn.busy = false;
    toast('Screenshot saved' + (r.copied ? ' and copied' : '') + ': ' + L.base(r.path) + (r.note ? '. ' + r.note : ''));
    const t = await app.openPath(r.path);
    if (t && st.markup && typeof window.kx.annotateImage === 'function') {
      try {
        await window.kx.annotateImage(r.path);
      } catch (e) {
        plog('error', 'annotateImage: ' + errText(e));
      }
    }
  }

  Object.assign(sn, { accept, acceptPath, save });
})();
