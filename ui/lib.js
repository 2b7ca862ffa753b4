// Pure helpers of the page: no DOM, no bound functions, so Node can test them as they stand.
// In the page they become window.kxLib; under Node they are the module's exports. The markup
// editor's model (lib-markup.js) and the screen tools' rules (lib-snip.js) are scripts of their own
// that add their part to it: in the page they load right after this one, under Node this module
// takes them in.
(function (root) {
  'use strict';

  // The path helpers live below this file (lib-path.js); the page reaches them here too.
  const { pathKey, norm, same, base, dirOf, isUnder, relPath, foldersBetween, parentFolder } =
    root.kxPaths || require('./lib-path.js');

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

  // Where line n (from 0) of a text starts; past the last line, its end.
  function lineStart(s, n) {
    s = String(s == null ? '' : s);
    let at = 0;
    for (let i = 0; i < n; i++) {
      const nl = s.indexOf('\n', at);
      if (nl < 0) return s.length;
      at = nl + 1;
    }
    return at;
  }
  // The line (from 0) that holds offset at.
  function lineOf(s, at) {
    s = String(s == null ? '' : s);
    let n = 0;
    for (let i = s.indexOf('\n'); i >= 0 && i < at; i = s.indexOf('\n', i + 1)) n++;
    return n;
  }

  // The line of a Markdown text where a rendered block starts, for the editor's caret. The block is
  // known by the headings the page shows before it (headingsBefore), whether it is one itself, and
  // its text. Headings are the anchors: the one the block follows is found among the text's heading
  // lines (outside fenced code), and from there the first line that holds the block's first words
  // once inline marks are set aside. Without a match, the anchor's line.
  const MD_MARKS = /!?\[([^\]]*)\]\([^)]*\)|<[^>]*>|[*_`~#>|\\[\]()]/g;
  function mdWords(s) {
    return String(s).replace(MD_MARKS, ' $1 ').toLowerCase().split(/\s+/).filter(Boolean);
  }
  function mdHeadingLines(lines) {
    const out = [];
    let fence = '';
    for (let i = 0; i < lines.length; i++) {
      const l = lines[i];
      const f = /^ {0,3}(?:>\s?)*\s*(`{3,}|~{3,})/.exec(l);
      if (f) {
        if (!fence) { fence = f[1][0]; continue; }
        if (f[1][0] === fence) { fence = ''; continue; }
      }
      if (fence) continue;
      if (/^ {0,3}(?:>\s?)*\s{0,3}#{1,6}(?:\s|$)/.test(l)) out.push(i);
      else if (i > 0 && /^ {0,3}(?:=+|-+)\s*$/.test(l) && lines[i - 1].trim() && !/^ {0,3}(?:[-*+]\s|#)/.test(lines[i - 1]) &&
        out[out.length - 1] !== i - 1) out.push(i - 1);
    }
    return out;
  }
  function mdBlockLine(text, headingsBefore, isHeading, blockText) {
    const lines = toLF(text).split('\n');
    const heads = mdHeadingLines(lines);
    const nth = isHeading ? headingsBefore : headingsBefore - 1;
    const anchor = nth >= 0 && nth < heads.length ? heads[nth] : 0;
    if (isHeading && nth < heads.length) return anchor;
    const words = mdWords(blockText);
    for (let k = Math.min(4, words.length); k > 0; k--) {
      const want = words.slice(0, k).join(' ');
      for (let i = anchor; i < lines.length; i++) {
        if (mdWords(lines[i]).join(' ').includes(want)) return i;
      }
    }
    return anchor;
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

  // A file name may hold any bytes; the program sends a path as text, each byte that is no part of
  // a UTF-8 character as U+10FE00 + byte (and so each byte of a real character of that range). Such
  // a path is handed back as it is and leads to the same file; shown, each escape is U+FFFD.
  const BYTE_ESCAPES = /[\u{10FE80}-\u{10FEFF}]/gu;
  function shown(s) {
    return String(s == null ? '' : s).replace(BYTE_ESCAPES, '\uFFFD');
  }
  // A name edited in its shown form (each stray byte a U+FFFD) back in the program's text: the part
  // before and after what the user changed keeps the original's characters, stray bytes and all.
  function keepBytes(original, edited) {
    const o = [...String(original == null ? '' : original)];
    const s = o.map((c) => shown(c));
    const n = [...String(edited == null ? '' : edited)];
    let a = 0;
    while (a < s.length && a < n.length && s[a] === n[a]) a++;
    let b = 0;
    while (b < s.length - a && b < n.length - a && s[s.length - 1 - b] === n[n.length - 1 - b]) b++;
    return o.slice(0, a).join('') + n.slice(a, n.length - b).join('') + o.slice(o.length - b).join('');
  }
  // The program's text for the bytes of a path.
  function pathFromBytes(b) {
    let out = '';
    let i = 0;
    while (i < b.length) {
      const c = b[i];
      if (c < 0x80) {
        out += String.fromCharCode(c);
        i++;
        continue;
      }
      let need = 0, cp = 0, lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
      else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; if (c === 0xE0) lo = 0xA0; if (c === 0xED) hi = 0x9F; }
      else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; if (c === 0xF0) lo = 0x90; if (c === 0xF4) hi = 0x8F; }
      let j = i + 1, ok = need > 0;
      for (let k = 0; ok && k < need; k++, j++) {
        if (j >= b.length || b[j] < lo || b[j] > hi) ok = false;
        else { cp = (cp << 6) | (b[j] & 0x3F); lo = 0x80; hi = 0xBF; }
      }
      if (ok && !(cp >= 0x10FE80 && cp <= 0x10FEFF)) {
        out += String.fromCodePoint(cp);
        i = j;
        continue;
      }
      for (const end = ok ? j : i + 1; i < end; i++) out += String.fromCodePoint(0x10FE00 + b[i]);
    }
    return out;
  }
  // Percent escapes to the bytes they stand for (other characters as their UTF-8); null on a bad escape.
  function percentBytes(s) {
    const out = [];
    const enc = new TextEncoder();
    for (let i = 0; i < s.length; i++) {
      if (s[i] === '%') {
        const hex = s.slice(i + 1, i + 3);
        if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
        out.push(parseInt(hex, 16));
        i += 2;
      } else {
        const cp = s.codePointAt(i);
        const ch = String.fromCodePoint(cp);
        for (const x of enc.encode(ch)) out.push(x);
        i += ch.length - 1;
      }
    }
    return out;
  }

  // A file: address to a path; null when it is no file address.
  function fileUrlToPath(u) {
    let url;
    try { url = new URL(u); } catch (e) { return null; }
    if (url.protocol !== 'file:') return null;
    const bytes = percentBytes(url.pathname);
    let p = bytes ? pathFromBytes(bytes) : url.pathname;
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
  // The tabs a start brings back: the window's own (tabs, view), then those of the windows that ran
  // beside it last time (windows: id to {tabs, view}), each path once, with its scroll position.
  function sessionTabs(st) {
    const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
    const out = [];
    const seen = new Set();
    const take = (list, view) => {
      if (!Array.isArray(list)) return;
      const v = isObj(view) ? view : {};
      for (const p of list) {
        if (typeof p !== 'string' || !p || seen.has(pathKey(p))) continue;
        seen.add(pathKey(p));
        const at = v[pathKey(p)];
        out.push({ path: p, scroll: at ? Number(at.scroll) || 0 : 0 });
      }
    };
    if (!isObj(st)) return out;
    take(st.tabs, st.view);
    if (isObj(st.windows)) for (const w of Object.values(st.windows)) if (isObj(w)) take(w.tabs, w.view);
    return out;
  }

  // A CSS string literal holding the text as it is (for content: in the print margins).
  function cssString(text) {
    const body = String(text == null ? '' : text).replace(/[\\"]/g, '\\$&')
      .replace(/[\u0000-\u001f\u007f]/g, (c) => '\\' + c.charCodeAt(0).toString(16) + ' ');
    return '"' + body + '"';
  }

  const lib = {
    pathKey, norm, same, base, dirOf, isUnder, relPath, foldersBetween, parentFolder, esc, fmtSize, extOf,
    toLF, eolOf, withEol, isDirtyText, lineCount, lineStart, lineOf, mdBlockLine, titleFor, pushRecent, activeAfterClose, cycleIndex,
    ZOOM_MIN, ZOOM_MAX, clampZoom, zoomStep, zoomPercent, clampImgScale, fitScale, countMatches, findFrom,
    findCounter, newFileName, newFileContent, clampSideWidth, shown, keepBytes, pathFromBytes, fileUrlToPath, fragmentOf, isSafeUrl,
    hasScript,
    markFirst, acceptGuess, GUESS_LANGS, prettyJson, viewFor, sessionTabs, cssString, PRODUCT,
  };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = lib;
    lib.mk = require('./lib-markup.js');
    Object.assign(lib, require('./lib-snip.js'));
  } else root.kxLib = lib;
})(typeof window !== 'undefined' ? window : globalThis);