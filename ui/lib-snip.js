// The screen tools' rules: the snip picker and its settings, the key box, the screen recorder. Pure,
// like lib.js: in the page they join window.kxLib (as kxLib.snip, kxLib.rec, keyDisplay and
// keyChoice), under Node they are the module's exports.
(function (root) {
  'use strict';
  const { base } = root.kxPaths || require('./lib-path.js');

  // ---- the snip picker and its settings ----
  const SNIP_MODES = ['rect', 'window', 'full', 'free'];
  const SNIP_DELAYS = [0, 3, 5, 10];
  const SNIP_HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
  // Halves upward, like the host's picture rectangles.
  function snipRound(v) { return Math.floor(v + 0.5); }
  // Page pixels to picture pixels: the cover spans the desktop and the page fills it.
  function snipScale(resW, resH, winW, winH) {
    return { kx: winW > 0 ? resW / winW : 1, ky: winH > 0 ? resH / winH : 1 };
  }
  function snipToPic(r, k, resW, resH) {
    const x0 = Math.max(0, snipRound(r.x * k.kx)), y0 = Math.max(0, snipRound(r.y * k.ky));
    const x1 = Math.min(resW, snipRound((r.x + r.w) * k.kx)), y1 = Math.min(resH, snipRound((r.y + r.h) * k.ky));
    return { x: x0, y: y0, w: Math.max(1, x1 - x0), h: Math.max(1, y1 - y0) };
  }
  function snipToPage(r, k) {
    return { x: r.x / k.kx, y: r.y / k.ky, w: r.w / k.kx, h: r.h / k.ky };
  }
  function snipInside(r, x, y) {
    return !!r && r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h;
  }
  // The rectangle two points span, cut to the window.
  function snipSpan(x0, y0, x1, y1, W, H) {
    const l = Math.max(0, Math.min(x0, x1)), t = Math.max(0, Math.min(y0, y1));
    const r = Math.min(W, Math.max(x0, x1)), b = Math.min(H, Math.max(y0, y1));
    return { x: l, y: t, w: Math.max(0, r - l), h: Math.max(0, b - t) };
  }
  function snipHandlePoints(r) {
    return SNIP_HANDLES.map((hd) => [hd,
      hd.includes('w') ? r.x : hd.includes('e') ? r.x + r.w : r.x + r.w / 2,
      hd.includes('n') ? r.y : hd.includes('s') ? r.y + r.h : r.y + r.h / 2]);
  }
  // The first handle within tol pixels of the point, both ways; null for none.
  function snipHandleAt(r, x, y, tol) {
    if (!r) return null;
    const d = tol == null ? 7 : tol;
    for (const [hd, hx, hy] of snipHandlePoints(r)) if (Math.abs(x - hx) <= d && Math.abs(y - hy) <= d) return hd;
    return null;
  }
  // The rectangle r0 with its handle's edges moved by (dx, dy): opposite edges stay 2 apart, the
  // result is cut to the window.
  function snipResize(r0, hd, dx, dy, W, H) {
    let l = r0.x, t = r0.y, r = r0.x + r0.w, b = r0.y + r0.h;
    if (hd.includes('w')) l = Math.min(l + dx, r - 2);
    if (hd.includes('e')) r = Math.max(r + dx, l + 2);
    if (hd.includes('n')) t = Math.min(t + dy, b - 2);
    if (hd.includes('s')) b = Math.max(b + dy, t + 2);
    l = Math.max(0, l); t = Math.max(0, t); r = Math.min(W, r); b = Math.min(H, b);
    return { x: l, y: t, w: Math.max(0, r - l), h: Math.max(0, b - t) };
  }
  // Moved by (dx, dy), same size, kept inside the window.
  function snipMove(r0, dx, dy, W, H) {
    return {
      x: Math.max(0, Math.min(W - r0.w, r0.x + dx)), y: Math.max(0, Math.min(H - r0.h, r0.y + dy)), w: r0.w, h: r0.h,
    };
  }
  function snipCursor(hd, inside) {
    if (hd === 'nw' || hd === 'se') return 'nwse-resize';
    if (hd === 'ne' || hd === 'sw') return 'nesw-resize';
    if (hd === 'n' || hd === 's') return 'ns-resize';
    if (hd === 'e' || hd === 'w') return 'ew-resize';
    return inside ? 'move' : 'crosshair';
  }
  // Where a label of lw × lh goes by the rectangle: below it (above for the window title), inside
  // its bottom when that would leave the window, inside its top when above the window.
  function snipLabelPos(r, lw, lh, W, H, above) {
    const x = Math.min(Math.max(4, r.x), W - lw - 4);
    let y = above ? r.y - lh - 6 : r.y + r.h + 6;
    if (y + lh > H - 4) y = r.y + r.h - lh - 6;
    if (y < 4) y = r.y + 6;
    return { x, y };
  }
  // How far the action buttons keep inside their screen's edges, as a desktop's own buttons do.
  const SNIP_EDGE = 16;
  // Where the Capture and Cancel buttons (bw × bh together) go: under the size label, else above
  // the rectangle, else inside its bottom; SNIP_EDGE inside the edges of the screen s (page pixels).
  function snipActionPos(r, bw, bh, s) {
    const left = s.x + SNIP_EDGE, top = s.y + SNIP_EDGE;
    const right = s.x + s.w - bw - SNIP_EDGE, bottom = s.y + s.h - bh - SNIP_EDGE;
    const x = Math.min(Math.max(left, r.x + r.w - bw), right);
    let y = r.y + r.h + 34;
    if (y > bottom) y = Math.max(top, r.y - bh - 34);
    if (y < top || r.h > s.h - 120) y = Math.min(bottom, r.y + r.h - bh - 12);
    return { x, y };
  }
  // Of the screens (page pixels), the one that holds the most of the rectangle; null for none.
  function snipScreenOf(r, screens) {
    let best = null, most = 0;
    for (const s of screens || []) {
      const w = Math.min(r.x + r.w, s.x + s.w) - Math.max(r.x, s.x);
      const h = Math.min(r.y + r.h, s.y + s.h) - Math.max(r.y, s.y);
      if (w > 0 && h > 0 && w * h > most) { best = s; most = w * h; }
    }
    return best;
  }
  function snipBox(points) {
    let l = Infinity, t = Infinity, r = -Infinity, b = -Infinity;
    for (const [x, y] of points) { l = Math.min(l, x); t = Math.min(t, y); r = Math.max(r, x); b = Math.max(b, y); }
    return points.length ? { x: l, y: t, w: r - l, h: b - t } : { x: 0, y: 0, w: 0, h: 0 };
  }
  // A free-form stroke that selects something: 3 points or more, a box of at least 4 × 4.
  function snipPathOk(points) {
    if (points.length < 3) return false;
    const b = snipBox(points);
    return b.w >= 4 && b.h >= 4;
  }
  // The save's selection of a stroke: its points in picture pixels (not rounded) and the picture
  // rectangle of their box.
  function snipPathSel(points, k, resW, resH) {
    const r = snipToPic(snipBox(points), k, resW, resH);
    return { x: r.x, y: r.y, w: r.w, h: r.h, points: points.map(([x, y]) => [x * k.kx, y * k.ky]) };
  }
  // The entry of the list holding the picture point, topmost first; null for none.
  function snipAt(list, x, y) {
    for (const e of list || []) if (snipInside(e, x, y)) return e;
    return null;
  }
  // A listed window or monitor cut to the picture; null when nothing of it is on the picture.
  function snipClipPic(e, resW, resH) {
    const l = Math.max(0, e.x), t = Math.max(0, e.y);
    const r = Math.min(resW, e.x + e.w), b = Math.min(resH, e.y + e.h);
    return r > l && b > t ? { x: l, y: t, w: r - l, h: b - t } : null;
  }
  // The monitors of a snip, or one of the whole picture when the host listed none.
  function snipMonitors(res) {
    const m = Array.isArray(res.monitors) ? res.monitors.filter((x) => x && x.w > 0 && x.h > 0) : [];
    return m.length ? m : [{ x: 0, y: 0, w: res.w, h: res.h, primary: true }];
  }
  function snipPrimary(res) {
    const m = snipMonitors(res);
    return m.find((x) => x.primary) || m[0];
  }
  const SNIP_HINTS = {
    rect: 'Drag to choose the area. Adjust it with the handles, then press Enter.',
    window: 'Point at a window and click it.',
    full: 'Click a screen. Ctrl+A takes all screens.',
    free: 'Hold the button and draw around what you want.',
  };
  function snipHint(mode, video) {
    return (SNIP_HINTS[mode] || SNIP_HINTS.rect) + (video ? ' Then Record.' : '') + '  Esc cancels.';
  }
  // The saved choices, each outside value read as its default. Without the recorder every snip is
  // a screenshot.
  function snipSettings(st, videoOk) {
    const s = st || {};
    const kind = videoOk && s.snipKind === 'video' ? 'video' : 'shot';
    let mode = SNIP_MODES.includes(s.snipMode) ? s.snipMode : 'rect';
    if (kind === 'video' && mode === 'free') mode = 'rect';
    return {
      kind, mode,
      delay: SNIP_DELAYS.includes(s.snipDelay) ? s.snipDelay : 0,
      hide: s.snipHide !== false,
      cursor: s.snipCursor === true,
      copy: s.snipCopy !== false,
      markup: s.snipMarkup !== false,
      dir: typeof s.snipDir === 'string' ? s.snipDir : '',
      global: s.snipGlobal !== false,
      key: typeof s.snipKey === 'string' && s.snipKey ? s.snipKey : 'printscreen',
    };
  }
  // What a request from outside (the command line, a second start) asks: null for the saved choices.
  function snipOutside(mode) {
    const m = typeof mode === 'string' ? mode.trim().toLowerCase() : '';
    if (!m || m === 'last') return null;
    if (m === 'video') return { kind: 'video' };
    return SNIP_MODES.includes(m) ? { kind: 'shot', mode: m } : { kind: 'shot' };
  }
  // A drop-down menu mw wide under an anchor, right-aligned with it and 8 pixels inside the window.
  function snipMenuPos(a, mw, W) {
    return { left: Math.max(8, Math.min(W - mw - 8, a.right - mw)), top: a.bottom + 4 };
  }

  // ---- key choices: display form and the key box ----
  const KEY_SHOW = { printscreen: 'Print Screen', pageup: 'Page Up', pagedown: 'Page Down', ctrl: 'Ctrl', alt: 'Alt',
    shift: 'Shift', win: 'Super' };
  function keyDisplay(key) {
    return String(key == null ? '' : key).split('+').map((p) => {
      if (Object.prototype.hasOwnProperty.call(KEY_SHOW, p)) return KEY_SHOW[p];
      if ([...p].length === 1) return p.toUpperCase();
      return p ? p[0].toUpperCase() + p.slice(1) : p;
    }).join('+');
  }
  const KEY_NAMES = { Pause: 'pause', Insert: 'insert', Delete: 'delete', Home: 'home', End: 'end', PageUp: 'pageup',
    PageDown: 'pagedown', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', ' ': 'space',
    Tab: 'tab', Enter: 'enter', Backspace: 'backspace' };
  const KEY_MODS = ['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'OS'];
  // A key press in the key box: { ignore } for a modifier alone, { cancel } for Escape, { error }
  // for a key that cannot be a global key, else { key } in the host's grammar. Letters and digits
  // go by their place on the keyboard, whatever the layout.
  function keyChoice(e) {
    const k = e.key;
    if (KEY_MODS.includes(k)) return { ignore: true };
    if (k === 'Escape') return { cancel: true };
    let name = Object.prototype.hasOwnProperty.call(KEY_NAMES, k) ? KEY_NAMES[k] : '';
    const code = String(e.code || '');
    let m;
    if (!name && code === 'PrintScreen') name = 'printscreen';
    if (!name && (m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(k))) name = 'f' + m[1];
    if (!name && (m = /^Key([A-Z])$/.exec(code))) name = m[1].toLowerCase();
    if (!name && (m = /^Digit([0-9])$/.exec(code))) name = m[1];
    if (!name && code === 'Space') name = 'space';
    if (!name) return { error: 'That key cannot be used.' };
    const mods = (e.ctrlKey ? 'ctrl+' : '') + (e.altKey ? 'alt+' : '') + (e.shiftKey ? 'shift+' : '') + (e.metaKey ? 'win+' : '');
    if (!mods && !/^f[0-9]+$/.test(name) && name !== 'printscreen' && name !== 'pause') {
      return { error: 'Add Ctrl, Alt or Shift: a single letter or arrow key would stop you typing.' };
    }
    return { key: mods + name };
  }

  // ---- the screen recorder: its settings, the control bar and the saved toast ----
  const REC_FORMATS = ['mp4', 'webm', 'gif'];
  const REC_FPS = [15, 24, 30, 60];
  // The saved recording choices, each outside value read as its default.
  function recSettings(st) {
    const s = st || {};
    return {
      dir: typeof s.recDir === 'string' ? s.recDir : '',
      format: REC_FORMATS.includes(s.recFormat) ? s.recFormat : 'mp4',
      fps: REC_FPS.includes(s.recFps) ? s.recFps : 30,
      mic: s.recMic === true,
      micDevice: typeof s.recMicDevice === 'string' ? s.recMicDevice : '',
      system: s.recSystem === true,
      cursor: s.recCursor !== false,
      stopKey: typeof s.recStopKey === 'string' && s.recStopKey ? s.recStopKey : 'ctrl+shift+r',
    };
  }
  // kxRecStart's request: the picked picture rectangle moved into virtual-desktop coordinates, and
  // the three-second countdown.
  function recStartOpts(res, pic, rs) {
    return {
      region: { x: (res.x || 0) + pic.x, y: (res.y || 0) + pic.y, w: pic.w, h: pic.h },
      fps: rs.fps, cursor: rs.cursor, mic: rs.mic, micDevice: rs.micDevice, system: rs.system,
      format: rs.format, dir: rs.dir, countdown: 3,
    };
  }
  // Seconds as hours:minutes:seconds, two digits each, whole seconds; negative as 0.
  function recClock(sec) {
    const n = Math.max(0, Math.floor(Number(sec) || 0));
    const two = (v) => String(v).padStart(2, '0');
    return two(Math.floor(n / 3600)) + ':' + two(Math.floor(n / 60) % 60) + ':' + two(n % 60);
  }
  const REC_ENDS = ['done', 'error', 'idle'];
  // What the bar shows for a status, and whether the bar ends with it.
  function recView(s) {
    const state = String((s && s.state) || '');
    let msg = '';
    if (state === 'preparing') {
      const p = Number(s.progress) || 0;
      msg = p > 0 ? 'Getting FFmpeg… ' + Math.floor(p * 100) + '%' : 'Getting ready…';
    } else if (state === 'countdown') msg = 'Starting in ' + s.countdown;
    else if (state === 'stopping') msg = 'Saving…';
    else if (state === 'paused') msg = 'Paused';
    return {
      dot: 'rec-dot ' + state,
      time: recClock(s && s.seconds),
      pause: state === 'paused' ? 'Resume' : 'Pause',
      pauseOn: state === 'recording' || state === 'paused',
      stopOn: !['stopping', 'pausing', 'done', 'error'].includes(state),
      msg,
      end: REC_ENDS.includes(state),
    };
  }
  // The toasts a finished recording leaves: its notes, then the failure or the saved file.
  function recEndToasts(s) {
    const out = [];
    if (!s) return out;
    for (const n of Array.isArray(s.notes) ? s.notes : []) out.push([String(n), false]);
    if (s.state === 'error') out.push(['Recording failed: ' + String(s.error || ''), true]);
    else if (s.state === 'done' && s.path) {
      let t = 'Recording saved: ' + base(String(s.path));
      if (s.w) t += ' (' + s.w + '×' + s.h + ', ' + recClock(s.duration) + ')';
      out.push([t, false]);
    }
    return out;
  }
  // The microphone choice from kxRecDevices: its entries [value, label], the one selected, and
  // whether that one is to be stored (the saved device is gone and the microphone is on).
  function recMicChoice(names, ffmpeg, saved, micOn) {
    const list = (Array.isArray(names) ? names : []).filter((n) => typeof n === 'string' && n);
    if (!list.length) {
      return { entries: [['', ffmpeg ? 'No microphone found' : 'Found when FFmpeg has been downloaded (first recording)']],
        value: '', store: false };
    }
    if (list.includes(saved)) return { entries: list.map((n) => [n, n]), value: saved, store: false };
    return { entries: list.map((n) => [n, n]), value: list[0], store: !!micOn };
  }

  const part = {
    keyDisplay, keyChoice,
    snip: {
      MODES: SNIP_MODES, DELAYS: SNIP_DELAYS, HANDLES: SNIP_HANDLES, round: snipRound, scale: snipScale,
      toPic: snipToPic, toPage: snipToPage, inside: snipInside, span: snipSpan, handlePoints: snipHandlePoints,
      handleAt: snipHandleAt, resize: snipResize, move: snipMove, cursor: snipCursor, labelPos: snipLabelPos,
      EDGE: SNIP_EDGE, actionPos: snipActionPos, screenOf: snipScreenOf, box: snipBox, pathOk: snipPathOk,
      pathSel: snipPathSel, at: snipAt, clipPic: snipClipPic, monitors: snipMonitors, primary: snipPrimary, hint: snipHint,
      settings: snipSettings, outside: snipOutside, menuPos: snipMenuPos,
    },
    rec: {
      FORMATS: REC_FORMATS, FPS: REC_FPS, settings: recSettings, startOpts: recStartOpts, clock: recClock,
      view: recView, endToasts: recEndToasts, micChoice: recMicChoice,
    },
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = part;
  else Object.assign(root.kxLib, part);
})(typeof window !== 'undefined' ? window : globalThis);
