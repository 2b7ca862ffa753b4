// Pure helpers of the page: no DOM, no bound functions, so Node can test them as they stand.
// In the page they become window.kxLib; under Node they are the module's exports.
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

  function esc(s) {
    return String(s == null ? '' : s)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }
  function fmtSize(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(2) + ' MB';
  }
  // The extension for the page's lookup tables: the final dot with letters and digits, lower-cased.
  function extOf(name) {
    const m = /\.([A-Za-z0-9]+)$/.exec(base(name));
    return m ? '.' + m[1].toLowerCase() : '';
  }

  // Line endings. A text area only ever holds "\n", so the editor compares and saves through these.
  function toLF(s) {
    return String(s == null ? '' : s).replace(/\r\n?/g, '\n');
  }
  // The file's own line ending: CRLF when most of its line ends are CRLF.
  function eolOf(s) {
    s = String(s == null ? '' : s);
    const crlf = (s.match(/\r\n/g) || []).length;
    const lf = (s.match(/\n/g) || []).length - crlf;
    return crlf > 0 && crlf >= lf ? '\r\n' : '\n';
  }
  function withEol(s, eol) {
    const t = toLF(s);
    return eol === '\r\n' ? t.replace(/\n/g, '\r\n') : t;
  }
  // Whether the edited text differs from the loaded content (line endings aside).
  function isDirtyText(edited, content) {
    return toLF(edited) !== toLF(content);
  }
  function lineCount(s) {
    return String(s == null ? '' : s).split('\n').length;
  }

  const PRODUCT = 'Marrowquill';
  function titleFor(name) {
    return name ? name + ' – ' + PRODUCT : PRODUCT;
  }

  // Recent files: newest first, no two equal paths, at most max.
  function pushRecent(list, p, max) {
    max = max || 12;
    const out = [p];
    for (const q of Array.isArray(list) ? list : []) {
      if (typeof q === 'string' && q && !same(q, p)) out.push(q);
    }
    return out.slice(0, max);
  }

  // After closing the tab at index i of n tabs: the index (in the list without it) of the tab to
  // activate, or -1 when none is left.
  function activeAfterClose(n, i) {
    const left = n - 1;
    if (left <= 0) return -1;
    return i < left ? i : left - 1;
  }
  // Next or previous tab index, wrapping around.
  function cycleIndex(n, i, dir) {
    if (n < 2) return i;
    return ((i + dir) % n + n) % n;
  }

  const ZOOM_MIN = 0.4;
  const ZOOM_MAX = 4;
  function clampZoom(z) {
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
  }
  function zoomStep(z, dir) {
    const v = dir > 0 ? z * 1.1 : z / 1.1;
    return clampZoom(Math.round(v * 100) / 100);
  }
  function zoomPercent(z) {
    return Math.round(z * 100) + '%';
  }

  // Picture zoom: manual scale bounds and the fit rule (never enlarges).
  function clampImgScale(s) {
    return Math.min(20, Math.max(0.05, s));
  }
  function fitScale(stageW, stageH, w, h, rot) {
    const q = rot === 90 || rot === 270;
    const iw = q ? h : w;
    const ih = q ? w : h;
    if (!(iw > 0) || !(ih > 0)) return 1;
    return Math.max(0.01, Math.min((stageW - 24) / iw, (stageH - 24) / ih, 1));
  }

  // Find in the editor: occurrences without regard to case, counted up to a limit.
  function countMatches(text, q, limit) {
    limit = limit || 10000;
    if (!q) return 0;
    const t = String(text).toLowerCase();
    const n = q.toLowerCase();
    let count = 0;
    for (let i = t.indexOf(n); i >= 0 && count < limit; i = t.indexOf(n, i + n.length)) count++;
    return count;
  }
  // The next match after `from` (or the previous one before `from`), wrapping; -1 when none.
  function findFrom(text, q, from, backwards) {
    if (!q) return -1;
    const t = String(text).toLowerCase();
    const n = q.toLowerCase();
    if (!backwards) {
      let i = t.indexOf(n, from);
      if (i < 0) i = t.indexOf(n);
      return i;
    }
    let i = from > 0 ? t.lastIndexOf(n, from - 1) : -1;
    if (i < 0) i = t.lastIndexOf(n);
    return i;
  }
  function findCounter(pos, count) {
    return count ? pos + ' of ' + count : 'No matches';
  }

  // A new file's name: ".md" added unless it already ends in a short extension.
  function newFileName(p) {
    return /\.[A-Za-z0-9]{1,6}$/.test(p) ? p : p + '.md';
  }
  function newFileContent(p) {
    const n = base(p).replace(/\.[A-Za-z0-9]{1,6}$/, '');
    return '# ' + n + '\n\n';
  }

  function clampSideWidth(w, winW) {
    const max = Math.max(200, winW * 0.7);
    return Math.round(Math.min(max, Math.max(160, Number(w) || 300)));
  }

  // A file: address to a path; null when it is no file address.
  function fileUrlToPath(u) {
    let url;
    try { url = new URL(u); } catch (e) { return null; }
    if (url.protocol !== 'file:') return null;
    let p;
    try { p = decodeURIComponent(url.pathname); } catch (e) { p = url.pathname; }
    if (url.host && url.host !== 'localhost') p = '//' + url.host + p;
    return p;
  }
  function fragmentOf(u) {
    const i = String(u).indexOf('#');
    if (i < 0) return '';
    const f = String(u).slice(i + 1);
    try { return decodeURIComponent(f); } catch (e) { return f; }
  }

  // The addresses rendered documents may carry: web, mail, phone, local files, fragments and
  // pictures written inline. Everything else (javascript:, vbscript:, data:text/html…) goes.
  const SAFE_URL = /^(?:(?:https?|mailto|tel|file):|#|data:image\/(?:png|gif|jpe?g|webp|avif|bmp|x-icon|vnd\.microsoft\.icon|svg\+xml)[;,])/i;
  function isSafeUrl(v) {
    // The browser ignores control characters and spaces around a URL; so must we.
    const s = String(v == null ? '' : v).replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
    return SAFE_URL.test(s);
  }

  function hasScript(src) {
    return /<script[\s>]/i.test(String(src));
  }

  // The excerpt of a search hit as HTML, its first match marked.
  function markFirst(text, q) {
    const t = String(text == null ? '' : text);
    const i = q ? t.toLowerCase().indexOf(String(q).toLowerCase()) : -1;
    if (i < 0) return esc(t);
    return esc(t.slice(0, i)) + '<mark>' + esc(t.slice(i, i + q.length)) + '</mark>' + esc(t.slice(i + q.length));
  }

  // Whether the highlighter's guess for a .txt file is trusted.
  function acceptGuess(lang, relevance, sampleLen) {
    return !!lang && lang !== 'plaintext' && relevance >= 10 && relevance >= sampleLen / 60;
  }
  const GUESS_LANGS = ['json', 'javascript', 'typescript', 'python', 'go', 'java', 'kotlin', 'csharp', 'c',
    'cpp', 'rust', 'php', 'ruby', 'swift', 'dart', 'bash', 'powershell', 'sql', 'xml', 'yaml', 'css', 'ini',
    'diff', 'lua', 'perl'];

  // JSON shown indented when that changes it; null when it does not parse or changes nothing.
  function prettyJson(text) {
    let v;
    try { v = JSON.parse(text); } catch (e) { return null; }
    const out = JSON.stringify(v, null, 2);
    return out.trim() === String(text).trim() ? null : out;
  }

  // The view keys of the page state hold whole-pixel scroll positions.
  function viewFor(tabs) {
    const v = {};
    for (const t of tabs) v[pathKey(t.path)] = { scroll: Math.round(t.scroll || 0) };
    return v;
  }

  // A CSS string literal holding the text as it is (for content: in the print margins).
  function cssString(text) {
    const body = String(text == null ? '' : text).replace(/[\\"]/g, '\\$&')
      .replace(/[\u0000-\u001f\u007f]/g, (c) => '\\' + c.charCodeAt(0).toString(16) + ' ');
    return '"' + body + '"';
  }

  const lib = {
    pathKey, norm, same, base, dirOf, isUnder, relPath, foldersBetween, parentFolder, esc, fmtSize, extOf,
    toLF, eolOf, withEol, isDirtyText, lineCount, titleFor, pushRecent, activeAfterClose, cycleIndex,
    ZOOM_MIN, ZOOM_MAX, clampZoom, zoomStep, zoomPercent, clampImgScale, fitScale, countMatches, findFrom,
    findCounter, newFileName, newFileContent, clampSideWidth, fileUrlToPath, fragmentOf, isSafeUrl, hasScript,
    markFirst, acceptGuess, GUESS_LANGS, prettyJson, viewFor, cssString, PRODUCT,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = lib;
  else root.kxLib = lib;
})(typeof window !== 'undefined' ? window : globalThis);
