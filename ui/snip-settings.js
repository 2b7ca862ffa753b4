// The Snipping settings: the key box, folders, the snip and recording options.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.sn) return;
  const L = window.kxLib;
  const R = L.rec;
  const { errText, h, state, toast } = app;
  const sn = app.sn;
  const { byId, DELAYS, go, recSettings, refreshButton, settings } = sn;

  // ---- the key box ----
  // A read-only field that records a key combination; onPick gets each one chosen.
  function keyBox(key, onPick, tip) {
    const box = h('input', 'keybox');
    box.type = 'text';
    box.readOnly = true;
    box.title = tip || 'Click here, then press the keys';
    const kb = { el: box, key };
    const show = () => { box.value = L.keyDisplay(kb.key); };
    kb.set = (k) => { kb.key = k; show(); };
    box.addEventListener('focus', () => { box.value = 'Press the keys…'; });
    box.addEventListener('blur', show);
    box.addEventListener('keydown', (e) => {
      const c = L.keyChoice(e);
      if (c.ignore) return;
      e.preventDefault();
      e.stopPropagation();
      if (c.cancel) { box.blur(); return; }
      if (c.error) { toast(c.error, true); return; }
      kb.key = c.key;
      show();
      onPick(c.key);
      box.blur();
    });
    show();
    return kb;
  }

  // ---- the Snipping settings ----
  const set = {};
  let dirs = null;
  function dirText(d, def) { return d || '(' + (def || '…') + ')'; }
  function fillSettings() {
    if (!set.dir) return;
    const st = settings();
    const shots = dirs && dirs.shots;
    set.dir.textContent = L.shown(dirText(st.dir, shots));
    set.dir.title = st.dir || shots || '';
    set.delay.value = String(st.delay);
    set.hide.checked = st.hide;
    set.cursor.checked = st.cursor;
    set.copy.checked = st.copy;
    set.markup.checked = st.markup;
    if (!set.recdir) return;
    const rs = recSettings();
    const recs = dirs && dirs.recs;
    set.recdir.textContent = L.shown(dirText(rs.dir, recs));
    set.recdir.title = rs.dir || recs || '';
    set.recformat.value = rs.format;
    set.recfps.value = String(rs.fps);
    set.recmic.checked = rs.mic;
    set.recsystem.checked = rs.system;
    set.reccursor.checked = rs.cursor;
  }
  app.snipFillSettings = fillSettings;

  async function applyKey() {
    const key = set.key.key;
    const on = set.global.checked;
    state.snipKey = key;
    let r;
    try {
      r = await go('kxSnipHotkey', on, key);
    } catch (e) {
      r = { ok: false, error: errText(e) };
    }
    if (!r || !r.ok) {
      set.global.checked = false;
      state.snipGlobal = false;
      set.msg.textContent = String((r && r.error) || 'unknown error') + '. Pick another key.';
    } else {
      state.snipGlobal = on;
      set.msg.textContent = on ? 'Marrowquill starts a snip when you press ' + L.keyDisplay(key) +
        ', also when it is minimised, for as long as Marrowquill is running.' : '';
    }
    app.saveState();
  }

  async function buildSettings() {
    const box = byId('snip-settings');
    const P = app.settingsParts;
    if (!box || !P || box.hasChildNodes()) return;
    try {
      dirs = await go('kxSnipDirs');
    } catch (e) {
      dirs = null;
    }
    const st = settings();
    const check = (id, label, key, tip) => {
      const l = P.checkbox(id, label, tip);
      const c = l.querySelector('input');
      c.addEventListener('change', () => { state[key] = c.checked; app.saveState(); });
      set[key.replace(/^snip/, '').toLowerCase()] = c;
      return l;
    };
    const [change, open, def] = folderButtons(P, 'snip', 'snipDir', () => settings().dir || (dirs && dirs.shots), 'screenshot');
    set.dir = h('span', 'snip-dir');
    set.dir.id = 's-snipdir';
    set.delay = P.select('s-snipdelay', DELAYS.map(([d, label]) => [String(d), label]));
    set.delay.addEventListener('change', () => {
      state.snipDelay = Number(set.delay.value);
      app.saveState();
      refreshButton();
    });
    const global = P.checkbox('s-snipglobal', 'Start a snip from anywhere on the desktop');
    set.global = global.querySelector('input');
    set.global.checked = st.global;
    set.global.addEventListener('change', applyKey);
    set.key = keyBox(st.key, applyKey);
    set.key.el.id = 's-snipkey';
    const prt = P.button('s-snipprt', 'Print Screen', () => { set.key.set('printscreen'); applyKey(); }, 'Use the Print Screen key');
    set.msg = h('p', 'set-note');
    set.msg.id = 's-snipmsg';
    box.append(
      h('h3', 'snip-head', 'Screenshots'),
      P.row('Save screenshots in', set.dir, change, open, def),
      P.row('Delay', set.delay, h('p', 'set-note', 'Applies to the Snip button and the keys.')),
      P.row('When capturing', check('s-sniphide', 'Hide Marrowquill while capturing', 'snipHide'),
        check('s-snipcursor', 'Include the mouse pointer', 'snipCursor')),
      P.row('After capturing', check('s-snipcopy', 'Copy the screenshot to the clipboard', 'snipCopy'),
        check('s-snipmarkup', 'Open it in the markup editor', 'snipMarkup', 'Needs the markup editor of this version of Marrowquill')),
      P.row('Snip key', global, set.key.el, prt, set.msg));
    box.append(...recordingRows(P, check));
    fillSettings();
    const sec = byId('snip-sec');
    if (sec) sec.hidden = false;
    // Registered again at every start with the saved key.
    await applyKey();
  }

  // "Change…", "Open" and "Use default" of a folder setting; what names what the folder is made for.
  function folderButtons(P, id, key, current, what) {
    const change = P.button('s-' + id + 'dirchange', 'Change…', async () => {
      try {
        const f = await go('kxFolderDialog');
        if (f) { state[key] = f; app.saveState(); fillSettings(); }
      } catch (e) {
        toast(errText(e), true);
      }
    });
    const open = P.button('s-' + id + 'diropen', 'Open', async () => {
      try {
        await go('kxOpenExternal', current() || '');
      } catch (e) {
        toast('The folder does not exist yet. It is created with the first ' + what + '.');
      }
    });
    const def = P.button('s-' + id + 'dirdef', 'Use default', () => { state[key] = ''; app.saveState(); fillSettings(); });
    return [change, open, def];
  }

  // The "Screen recording" rows of the settings.
  function recordingRows(P, check) {
    const rs = recSettings();
    const [change, open, def] = folderButtons(P, 'rec', 'recDir', () => recSettings().dir || (dirs && dirs.recs), 'recording');
    set.recdir = h('span', 'snip-dir');
    set.recdir.id = 's-recdir';
    set.recformat = P.select('s-recformat', [['mp4', 'MP4 (H.264)'], ['webm', 'WebM (VP9)'],
      ['gif', 'Animated GIF (no sound, up to 960 wide)']]);
    set.recformat.addEventListener('change', () => { state.recFormat = set.recformat.value; app.saveState(); });
    set.recfps = P.select('s-recfps', R.FPS.map((f) => [String(f), f + ' frames/s']));
    set.recfps.addEventListener('change', () => { state.recFps = Number(set.recfps.value); app.saveState(); });
    const mic = check('s-recmic', 'Record the microphone', 'recMic');
    // Switched on with no device stored yet: the one the choice shows.
    set.recmic.addEventListener('change', () => {
      if (set.recmic.checked && !recSettings().micDevice && set.recdev.value) {
        state.recMicDevice = set.recdev.value;
        app.saveState();
      }
    });
    set.recdev = P.select('s-recmicdev', [['', 'Choose a microphone…']]);
    set.recdev.addEventListener('change', () => { state.recMicDevice = set.recdev.value; app.saveState(); });
    const refresh = P.button('s-recmicrefresh', 'Refresh', () => listMics());
    set.recnote = h('p', 'set-note');
    set.recnote.id = 's-recmicnote';
    const stop = keyBox(rs.stopKey, (k) => { state.recStopKey = k; app.saveState(); },
      'Click here, then press the keys that stop a recording');
    stop.el.id = 's-recstopkey';
    set.recstop = stop;
    listMics();
    return [
      h('h3', 'snip-head', 'Screen recording'),
      P.row('Save recordings in', set.recdir, change, open, def),
      P.row('Format', set.recformat, set.recfps),
      P.row('Sound', mic, set.recdev, refresh, set.recnote),
      P.row('', check('s-recsystem', 'Record the sound the computer plays', 'recSystem',
        'Records what comes out of the speakers (not what the microphone hears)'),
      check('s-reccursor', 'Show the mouse pointer in the video', 'recCursor')),
      P.row('Stop key', stop.el, h('p', 'set-note', 'While recording, Marrowquill becomes a small bar that keeps off the ' +
        'recorded area where the screen has room. Stop it with its Stop button or with this key, also when another ' +
        'program is in front.')),
    ];
  }

  // Fills the microphone choice from the program's list of sound sources.
  let micGen = 0;
  async function listMics() {
    if (!set.recdev) return;
    const gen = ++micGen;
    set.recnote.textContent = 'Looking for microphones…';
    let d;
    try {
      d = await go('kxRecDevices');
    } catch (e) {
      if (gen === micGen) set.recnote.textContent = errText(e);
      return;
    }
    if (gen !== micGen) return;
    const rs = recSettings();
    const c = R.micChoice(d && d.audio, !!(d && d.ffmpeg), rs.micDevice, rs.mic);
    set.recdev.textContent = '';
    for (const [v, label] of c.entries) {
      const op = document.createElement('option');
      op.value = v;
      op.textContent = label;
      set.recdev.append(op);
    }
    set.recdev.value = c.value;
    if (c.store) { state.recMicDevice = c.value; app.saveState(); }
    set.recnote.textContent = '';
  }

  Object.assign(sn, { buildSettings, fillSettings });
})();
