// The page's path helpers: the one key paths are compared by, and what follows from it. The lowest
// of the page's pure helpers (lib.js and lib-snip.js both build on it; it needs none of them): in
// the page it becomes window.kxPaths, under Node the module's exports.
(function (root) {
  'use strict';

  // The one key for comparing paths: exact (the file system is case-sensitive), runs of "/"
  // collapsed and a trailing "/" dropped (except the root's own).
  function pathKey(p) {
    let s = String(p == null ? '' : p).trim();
    if (!s) return '';
    s = s.replace(/\/{2,}/g, '/');
    if (s.length > 1 && s.endsWith('/')) s = s.replace(/\/+$/, '') || '/';
    return s;
  }
  const norm = pathKey;
  function same(a, b) {
    const ka = pathKey(a);
    return ka !== '' && ka === pathKey(b);
  }
  function base(p) {
    const s = pathKey(p);
    if (s === '/') return '/';
    const i = s.lastIndexOf('/');
    return i < 0 ? s : s.slice(i + 1);
  }
  // The folder of a path; the root for a path right under it, the path itself without any "/".
  function dirOf(p) {
    const s = pathKey(p);
    const i = s.lastIndexOf('/');
    if (i > 0) return s.slice(0, i);
    if (i === 0) return '/';
    return s;
  }
  function isUnder(p, folder) {
    const f = pathKey(folder);
    const k = pathKey(p);
    if (!f || !k) return false;
    const prefix = f === '/' ? '/' : f + '/';
    return k.length > prefix.length && k.startsWith(prefix);
  }
  // The path shown for a search hit: relative below the folder, else the whole path.
  function relPath(p, folder) {
    if (!isUnder(p, folder)) return String(p);
    const f = pathKey(folder);
    return pathKey(p).slice(f === '/' ? 1 : f.length + 1);
  }
  // The folders from below the shown folder down to the file's own folder, top first.
  function foldersBetween(folder, p) {
    if (!isUnder(p, folder)) return [];
    const out = [];
    const f = pathKey(folder);
    let d = dirOf(p);
    while (d !== f && isUnder(d, f)) {
      out.unshift(d);
      d = dirOf(d);
    }
    return out;
  }
  // The parent folder for the "up" button, or null at the top.
  function parentFolder(folder) {
    const f = pathKey(folder);
    if (!f || f === '/' || f.indexOf('/') < 0) return null;
    return dirOf(f);
  }

  const part = { pathKey, norm, same, base, dirOf, isUnder, relPath, foldersBetween, parentFolder };
  if (typeof module !== 'undefined' && module.exports) module.exports = part;
  else root.kxPaths = part;
})(typeof window !== 'undefined' ? window : globalThis);
