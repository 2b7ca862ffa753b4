// The recorder's control bar: its status, pause and stop, and the end of a recording.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const R = L.rec;
  const { errText, h, toast } = app;
  const sn = app.sn;
  const { closeMenu, go, kx, recSettings } = sn;

  // ---- the recorder's control bar ----
  let rb = null; // the bar: its element, parts, poll timer, last status
  kx.recBar = () => {
    if (rb) return;
    sn.recActive = true;
    closeMenu();
    const el = h('div', 'recbar');
    el.id = 'recbar';
    const dot = h('span', 'rec-dot');
    const time = h('span', 'rec-time', '00:00:00');
    const msg = h('span', 'rec-msg');
    const pause = app.btn('Pause', '', () => onPause());
    pause.id = 'rec-pause';
    pause.disabled = true;
    const stop = app.btn('Stop', 'Stop and save (' + L.keyDisplay(recSettings().stopKey) + ')', () => onStop(), 'primary');
    stop.id = 'rec-stop';
    el.append(dot, time, msg, h('span', 'rec-gap'), pause, stop);
    document.body.append(el);
    const b = { el, dot, time, msg, pause, stop, timer: 0, last: null, ended: false, polling: false };
    rb = b;
    const poll = async () => {
      if (b.ended || b.polling) return;
      b.polling = true;
      let s;
      try {
        s = await go('kxRecStatus');
      } catch (e) {
        s = null; // skipped; the next poll comes 300 ms later
      }
      b.polling = false;
      if (s && !b.ended) showStatus(b, s);
    };
    b.timer = setInterval(poll, 300);
    poll();
  };
  kx.recStarted = () => {};
  kx.recEnded = async () => {
    const b = rb;
    if (!b) { sn.recActive = false; return; }
    let s = null;
    try {
      s = await go('kxRecStatus');
    } catch (e) {
      s = null;
    }
    endBar(b, s);
  };

  function showStatus(b, s) {
    b.last = s;
    const v = R.view(s);
    b.dot.className = v.dot;
    b.time.textContent = v.time;
    b.pause.textContent = v.pause;
    // Once Stop is asked, a status sent before it (still "recording") enables nothing again.
    b.pause.disabled = b.stopping || !v.pauseOn;
    b.stop.disabled = b.stopping || !v.stopOn;
    b.msg.textContent = v.msg;
    if (v.end) endBar(b, s);
  }

  async function onPause() {
    const b = rb;
    if (!b) return;
    try {
      await go(b.last && b.last.state === 'paused' ? 'kxRecResume' : 'kxRecPause');
    } catch (e) {
      toast(errText(e), true);
    }
  }

  async function onStop() {
    const b = rb;
    if (!b) return;
    b.stopping = true;
    b.pause.disabled = true;
    b.stop.disabled = true;
    try {
      await go('kxRecStop');
    } catch (e) {
      // Not stopped: the next status gives the buttons back.
      b.stopping = false;
      toast(errText(e), true);
    }
  }

  // Once per bar: the bar goes, then the notes, the failure or the saved file, opened as a tab.
  function endBar(b, s) {
    if (b.ended) return;
    b.ended = true;
    clearInterval(b.timer);
    b.el.remove();
    if (rb === b) rb = null;
    sn.recActive = false;
    const msgs = R.endToasts(s);
    // One toast shows at a time: the last (the saved file or the failure) stays up. A status that
    // says "done" can come just before the window stops being the bar, which hides the toasts: they
    // wait for it (3 s at most).
    let waits = 0;
    const show = () => {
      if (document.body.classList.contains('rec-bar') && waits++ < 30) { setTimeout(show, 100); return; }
      msgs.forEach(([text, err], i) => setTimeout(() => toast(text, err), i * 1500));
    };
    show();
    if (s && s.state === 'done' && s.path) {
      Promise.resolve(app.openPath(s.path)).catch((e) => toast(errText(e), true));
    }
  }
})();
