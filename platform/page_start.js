// The page's start, run by the host in every document of the window before its own scripts: it
// turns the bound names into promise-returning globals over one private channel, keeps the unload
// guard armed while tabs hold unsaved edits, and takes the tab-closing keys before the page does.
// The host calls this function with {channel, settle, accel, names, page}: the secret names of the
// channel, of the reply function and of the key message, the bound names, and the page's address.
(function pageStart(cfg) {
  'use strict';
  const { channel: channelName, settle: settleName, accel: accelTag, names, page: pageURL } = cfg;
  const channel = globalThis[channelName];
  if (typeof channel !== 'function') return;
  try { delete globalThis[channelName]; } catch (e) {}
  const isTop = window === window.top;
  let dirty = 0;
  // The program opens no windows of its own; the host closes any that appear, and this keeps a
  // stray script from starting one at all.
  try { Object.defineProperty(window, 'open', {value: () => null}); } catch (e) {}
  // The bound functions exist in the page alone: a frame inside it (the HTML preview, any iframe)
  // has none of them, so none of its scripts can even try one. The host refuses other callers too.
  if (isTop && location.href.replace(/#.*$/, '') === pageURL) {
    const pending = new Map();
    const loading = new Map();  // call id -> the script files of its reply still being read
    let seq = 0;
    Object.defineProperty(globalThis, settleName, {
      value: (id, ok, value, part, index) => {
        const p = pending.get(id);
        if (!p) return;
        // A big reply comes as script files of the program's that hand their parts in here: the
        // browser takes a value of megabytes over DevTools at a few megabytes a second, and reads and
        // parses several files side by side. The first file holds the value as JSON text with its
        // long texts and long lists left out; the others hold those texts in pieces and those lists
        // in slices of items, in order. A text is joined in the task of its last piece, so no one
        // task copies them all; a slice is parsed in its own task, so the page answers between them.
        if (part === 1) {
          const files = { got: new Array(value.files.length), left: value.files.length, scripts: [], texts: [], lists: [], isSlice: new Set() };
          for (const [path, from, count] of value.texts) files.texts.push({ path, from, count, left: count, text: '' });
          for (const [path, from, count] of value.lists || []) {
            files.lists.push({ path, from, count });
            for (let k = from; k < from + count; k++) files.isSlice.add(k);
          }
          loading.set(id, files);
          const at = document.head || document.documentElement;
          let i = 0;
          const fail = () => {
            for (const x of files.scripts) x.remove();
            if (loading.get(id) === files) loading.delete(id);
            if (pending.delete(id)) p[1]('the reply could not be read');
          };
          files.fail = fail;
          // Each script added starts a read of a few milliseconds: a few go in per task.
          const add = () => {
            if (loading.get(id) !== files) return;
            const until = performance.now() + 8;
            do {
              const s = document.createElement('script');
              s.src = value.files[i];
              s.onload = () => s.remove();
              s.onerror = fail;
              files.scripts.push(s);
              at.append(s);
            } while (++i < value.files.length && performance.now() < until);
            if (i < value.files.length) setTimeout(add, 0);
          };
          add();
          return;
        }
        if (part === 2) {
          const files = loading.get(id);
          if (!files || !(index >= 0 && index < files.got.length) || files.got[index] !== undefined) return;
          if (files.isSlice.has(index)) {
            try { value = JSON.parse(value); } catch (e) { files.fail(); return; }
            if (!Array.isArray(value)) { files.fail(); return; }
          }
          files.got[index] = value;
          const t = index && !files.isSlice.has(index) ? files.texts.find((x) => index >= x.from && index < x.from + x.count) : null;
          if (t && !--t.left) {
            t.text = files.got.slice(t.from, t.from + t.count).join('');
            files.got.fill('', t.from, t.from + t.count);
          }
          if (--files.left) return;
          for (const x of files.scripts) x.remove();
          loading.delete(id);
          pending.delete(id);
          let v;
          const put = (path, x) => {
            if (!path.length) { v = x; return; }
            let o = v;
            for (let k = 0; k < path.length - 1; k++) o = o[path[k]];
            o[path[path.length - 1]] = x;
          };
          try {
            v = JSON.parse(files.got[0]);
            // Lists first: a text may lie inside one of their items.
            for (const x of files.lists) {
              const items = [];
              for (let k = x.from; k < x.from + x.count; k++) for (const e of files.got[k]) items.push(e);
              put(x.path, items);
            }
            for (const x of files.texts) put(x.path, x.text);
          } catch (e) {
            p[1]('the reply could not be read');
            return;
          }
          p[0](v);
          return;
        }
        pending.delete(id);
        if (ok) p[0](value); else p[1](value);
      }
    });
    // Another document that reaches these functions (through window.top or a handed-over reference)
    // still shows in the stack: every caller must be a script of the program's own folder.
    const ownBase = location.href.replace(/[?#].*$/, '').replace(/[^/]*$/, '');
    const URLS = /\b(?:blob|data|about|javascript):[^\s)]*|\b[a-z][a-z0-9+.-]*:\/\/[^\s)]*/gi;
    const byOwnScripts = () => {
      const limit = Error.stackTraceLimit;
      Error.stackTraceLimit = Infinity;
      const stack = String(new Error().stack || '');
      Error.stackTraceLimit = limit;
      return (stack.match(URLS) || []).every((u) => u.startsWith(ownBase));
    };
    for (const name of names) {
      const fn = (...args) => new Promise((resolve, reject) => {
        if (!byOwnScripts()) { reject('refused: bound functions answer only the page'); return; }
        const id = ++seq;
        const onDone = name === 'kxSetDirty'
          ? (v) => { dirty = Number(args[0]) || 0; resolve(v); }
          : resolve;
        pending.set(id, [onDone, reject]);
        channel(JSON.stringify({id, name, args}));
      });
      Object.defineProperty(globalThis, name, {value: fn, enumerable: true});
    }
  }
  if (isTop) {
    addEventListener('beforeunload', (e) => {
      if (dirty > 0) { e.preventDefault(); e.returnValue = ''; }
    }, true);
    // The browser's own keys that would leave the page, reload it or open browser windows and pages;
    // the page's handlers have had the key first (this runs last, on the way back up).
    addEventListener('keydown', (e) => {
      const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const ctrl = e.ctrlKey && !e.altKey;
      // DevTools (F12, Ctrl+Shift+I, J, C) are not for the window either.
      if (k === 'F5' || k === 'F7' || k === 'F12' || k === 'BrowserBack' || k === 'BrowserForward' || k === 'BrowserRefresh' ||
          k === 'BrowserHome' || (e.altKey && !e.ctrlKey && (k === 'ArrowLeft' || k === 'ArrowRight' || k === 'Home')) ||
          (ctrl && ['r', 't', 'h', 'j', 'd', 'u', 'g'].includes(k)) ||
          (ctrl && e.shiftKey && ['n', 'b', 'o', 'Delete', 'q', 'm', 'a', 'i', 'j', 'c'].includes(k)))
        e.preventDefault();
    });
    addEventListener('message', (e) => {
      if (e.data && e.data[accelTag] === 'closeActive' && e.source && e.source !== window)
        window.kx && window.kx.closeActive();
    }, true);
  }
  addEventListener('keydown', (e) => {
    if (e.keyCode !== 0x57 && e.keyCode !== 0x73) return;
    if (!e.ctrlKey || e.altKey) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.repeat) return;
    if (isTop) { window.kx && window.kx.closeActive(); return; }
    try { window.top.postMessage({[accelTag]: 'closeActive'}, '*'); } catch (err) {}
  }, true);
})
