// The sidebar as a small file manager: selection, its menu and keys, the operations through the
// program, keeping tabs, Recent and Favourites in line with the disk afterwards, Favourites and drag
// and drop. The pure helpers at the top run under Node too (module.exports). The file manager's
// scripts after this one (fileops-*.js) each add their part to kxApp.fo; a call into a later one
// goes through that object, at run time.
(function (root) {
  'use strict';

  // ---- pure helpers ----

  // The page's helpers, under Node from beside this file.
  const L = root.kxLib || (typeof require === 'function' ? require('./lib.js') : null);

  function keyOf(p) {
    let s = String(p == null ? '' : p).trim().replace(/\/{2,}/g, '/');
    if (s.length > 1) s = s.replace(/\/+$/, '') || '/';
    return s;
  }
  function inside(p, parent) {
    const k = keyOf(p);
    const f = keyOf(parent);
    if (!k || !f || k === f) return false;
    return k.startsWith(f === '/' ? '/' : f + '/');
  }
  // The path after an operation described by pairs {from, to}: to (or null for gone) for the path
  // itself or anything below a moved folder; undefined when no pair touches it.
  function mapPath(p, pairs) {
    const k = keyOf(p);
    for (const pr of pairs) if (keyOf(pr.from) === k) return pr.to == null ? null : pr.to;
    for (const pr of pairs) {
      if (inside(k, pr.from)) return pr.to == null ? null : keyOf(pr.to) + k.slice(keyOf(pr.from).length);
    }
    return undefined;
  }
  // Where a favourite dragged from index `from` lands when dropped on index `to` (after: the lower half).
  function reorderIndex(from, to, after, length) {
    let i = to > from ? to - 1 : to;
    if (after) i += 1;
    return Math.max(0, Math.min(length - 1, i));
  }
  // A menu of size w×h opened at (x, y) in a window of size W×H: kept 4 px inside the right and
  // bottom edges, never past 4 px from the left; taller than the window less 8 px, it scrolls.
  function placeMenu(x, y, w, h, W, H) {
    const height = Math.min(h, H - 8);
    const left = Math.max(4, Math.min(x, W - w - 4));
    const top = Math.max(4, Math.min(y, H - height - 4));
    return { left, top, height, scroll: h > H - 8 };
  }
  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }
  function describe(paths) {
    if (paths.length === 1) {
      const k = keyOf(paths[0]);
      return '"' + L.shown(k === '/' ? '/' : k.slice(k.lastIndexOf('/') + 1)) + '"';
    }
    return paths.length + ' items';
  }
  // The part of a name selected for renaming: the stem of a file whose last dot is not its first
  // character, else the whole name.
  function stemRange(name, isDir) {
    const dot = name.lastIndexOf('.');
    if (isDir || dot <= 0) return [0, name.length];
    return [0, dot];
  }
  // A destination is valid when it is none of the items, lies in none of them, and a move puts at
  // least one of them somewhere new.
  function validDest(dest, items, move) {
    if (!dest || !items.length) return false;
    for (const p of items) if (keyOf(p) === keyOf(dest) || inside(dest, p)) return false;
    if (!move) return true;
    return items.some((p) => keyOf(parentOf(p)) !== keyOf(dest));
  }
  function parentOf(p) {
    const s = keyOf(p);
    const i = s.lastIndexOf('/');
    return i > 0 ? s.slice(0, i) : '/';
  }

  const helpers = { keyOf, inside, mapPath, reorderIndex, placeMenu, plural, describe, stemRange, validDest, parentOf };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
    return;
  }

  const app = root.kxApp;
  if (!app) return;
  const { toast, errText, plog } = app;
  const base = (p) => app.base(p);
  const fo = {};
  app.fo = fo;

  function fail(label, e) {
    const text = label + ': ' + errText(e);
    toast(text, true);
    plog('error', text);
  }

  Object.assign(fo, { base, describe, fail, inside, keyOf, mapPath, parentOf, placeMenu, plural, reorderIndex,
    stemRange, validDest });
})(typeof window !== 'undefined' ? window : globalThis);
