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

  // ---- the picture markup editor's model: geometry, history, view, crop and the rules it rounds by ----
  const MK_MAX_HIST = 400;
  const MK_MAX_PIXELS = 120e6;
  const MK_ZOOM_MIN = 0.02;
  const MK_ZOOM_MAX = 32;
  // Halves go up, also below zero.
  function mkRound(x) { return Math.floor(x + 0.5); }
  function mkUnit(w, h) { return Math.max(1, mkRound(Math.max(w, h) / 1000)); }
  function mkIsPicturePath(p) { return /\.(png|jpe?g|jfif|gif|bmp|webp)$/i.test(String(p == null ? '' : p)); }
  function mkIsJpegPath(p) { return /\.(jpe?g|jfif)$/i.test(String(p == null ? '' : p)); }
  function mkIsWebpPath(p) { return /\.webp$/i.test(String(p == null ? '' : p)); }
  const MK_STROKES = ['pen', 'pencil', 'hl'];
  const MK_BOXES = ['rect', 'ellipse', 'blur'];
  function mkIsStroke(o) { return MK_STROKES.includes(o.type); }
  function mkIsSeg(o) { return o.type === 'line' || o.type === 'arrow'; }
  function mkIsBox(o) { return MK_BOXES.includes(o.type); }

  // Distance from p to the segment a-b.
  function mkSegDist(px, py, ax, ay, bx, by) {
    const dx = bx - ax, dy = by - ay;
    const l2 = dx * dx + dy * dy;
    let t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
    t = Math.max(0, Math.min(1, t));
    return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
  }
  // The four corners of a text's measured box, turned about its top-left corner.
  function mkTextCorners(o, m) {
    const c = Math.cos(o.rot || 0), s = Math.sin(o.rot || 0);
    return [[0, 0], [m.w, 0], [m.w, m.h], [0, m.h]].map(([u, v]) => [o.x + u * c - v * s, o.y + u * s + v * c]);
  }
  function boxOf(pts, pad) {
    let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
    for (const p of pts) {
      x1 = Math.min(x1, p[0]); y1 = Math.min(y1, p[1]); x2 = Math.max(x2, p[0]); y2 = Math.max(y2, p[1]);
    }
    return { x1: x1 - pad, y1: y1 - pad, x2: x2 + pad, y2: y2 + pad };
  }
  // The selection frame's box; measure(o) gives a text's { w, h, lh }.
  function mkBBox(o, measure) {
    if (mkIsStroke(o)) return boxOf(o.pts, o.size / 2 * 1.4);
    if (mkIsSeg(o) || mkIsBox(o)) return boxOf([[o.x1, o.y1], [o.x2, o.y2]], o.type === 'blur' ? 0 : o.size / 2);
    if (o.type === 'text') return boxOf(mkTextCorners(o, measure(o)), 2);
    if (o.type === 'step') return { x1: o.x - o.size, y1: o.y - o.size, x2: o.x + o.size, y2: o.y + o.size };
    return { x1: 0, y1: 0, x2: 0, y2: 0 };
  }
  function mkHit(o, x, y, tol, measure) {
    const r = (o.size || 0) / 2;
    if (mkIsStroke(o)) {
      const p = o.pts;
      if (p.length === 1) return Math.hypot(x - p[0][0], y - p[0][1]) <= r + tol;
      for (let i = 1; i < p.length; i++) if (mkSegDist(x, y, p[i - 1][0], p[i - 1][1], p[i][0], p[i][1]) <= r + tol) return true;
      return false;
    }
    if (mkIsSeg(o)) {
      const d = mkSegDist(x, y, o.x1, o.y1, o.x2, o.y2);
      return d <= r + tol + (o.type === 'arrow' ? o.size : 0);
    }
    const lx = Math.min(o.x1, o.x2), rx = Math.max(o.x1, o.x2), ty = Math.min(o.y1, o.y2), by = Math.max(o.y1, o.y2);
    if (o.type === 'blur') return x >= lx && x <= rx && y >= ty && y <= by;
    if (o.type === 'rect') {
      const t = r + tol;
      const inOuter = x >= lx - t && x <= rx + t && y >= ty - t && y <= by + t;
      if (o.fill) return inOuter;
      const inInner = x > lx + t && x < rx - t && y > ty + t && y < by - t;
      return inOuter && !inInner;
    }
    if (o.type === 'ellipse') {
      const rx2 = (rx - lx) / 2, ry2 = (by - ty) / 2, cx = (lx + rx) / 2, cy = (ty + by) / 2;
      const t = r + tol;
      if (rx2 < 1 || ry2 < 1) return Math.hypot(x - cx, y - cy) <= t + Math.max(rx2, ry2);
      const d = Math.hypot((x - cx) / rx2, (y - cy) / ry2);
      const m = Math.min(rx2, ry2);
      return o.fill ? d <= 1 + t / m : Math.abs(d - 1) * m <= t;
    }
    if (o.type === 'text') {
      const m = measure(o);
      const c = Math.cos(-(o.rot || 0)), s = Math.sin(-(o.rot || 0));
      const dx = x - o.x, dy = y - o.y;
      const u = dx * c - dy * s, v = dx * s + dy * c;
      return u >= -tol && u <= m.w + tol && v >= -tol && v <= m.h + tol;
    }
    if (o.type === 'step') return Math.hypot(x - o.x, y - o.y) <= o.size + tol;
    return false;
  }
  // A new mark with every point through f; kind "rot" (arg ±1 quarter turns), "flip" or "scale"
  // (arg the size factor); anything else only moves points.
  function mkMapObj(o, f, kind, arg, measure) {
    const n = Object.assign({}, o);
    if (mkIsStroke(o)) n.pts = o.pts.map((p) => { const q = f(p[0], p[1]); return [q[0], q[1], p[2]]; });
    else if (mkIsSeg(o) || mkIsBox(o)) {
      const a = f(o.x1, o.y1), b = f(o.x2, o.y2);
      n.x1 = a[0]; n.y1 = a[1]; n.x2 = b[0]; n.y2 = b[1];
    } else if (o.type === 'step') {
      const c = f(o.x, o.y);
      n.x = c[0]; n.y = c[1];
    } else if (o.type === 'text') {
      if (kind === 'flip') {
        const m = measure(o);
        const c = Math.cos(o.rot || 0), s = Math.sin(o.rot || 0);
        const ox = (m.w / 2) * c - (m.h / 2) * s, oy = (m.w / 2) * s + (m.h / 2) * c;
        const q = f(o.x + ox, o.y + oy);
        n.x = q[0] - ox; n.y = q[1] - oy;
      } else {
        const q = f(o.x, o.y);
        n.x = q[0]; n.y = q[1];
        if (kind === 'rot') n.rot = (o.rot || 0) + arg * Math.PI / 2;
      }
    }
    if (kind === 'scale' && typeof o.size === 'number') n.size = o.size * arg;
    return n;
  }
  function mkMove(o, dx, dy, measure) { return mkMapObj(o, (x, y) => [x + dx, y + dy], 'move', 0, measure); }

  // The point maps of the bitmap changes, for a bitmap of w × h.
  function mkRotMap(dir, w, h) {
    return dir > 0 ? (x, y) => [h - y, x] : (x, y) => [y, w - x];
  }
  function mkFlipMap(horizontal, w, h) {
    return horizontal ? (x, y) => [w - x, y] : (x, y) => [x, h - y];
  }
  const MK_SIDE = Math.floor(Math.sqrt(MK_MAX_PIXELS));
  // A resize asked for: the rounded size, or an error, or same when nothing would change.
  function mkResizeCheck(w, h, ow, oh) {
    const nw = mkRound(Number(w)), nh = mkRound(Number(h));
    if (!(nw >= 1) || !(nh >= 1) || nw * nh > MK_MAX_PIXELS) {
      return { error: 'That size is not possible. Use 1 to ' + MK_SIDE + ' pixels on a side.' };
    }
    if (nw === ow && nh === oh) return { same: true, w: nw, h: nh };
    return { w: nw, h: nh, fx: nw / ow, fy: nh / oh, fs: Math.sqrt((nw / ow) * (nh / oh)) };
  }

  // History of { base, objs, label }: commit adds an entry unless it equals the current one.
  function mkHistNew(base) { return { hist: [{ base, objs: [], label: 'start' }], hi: 0, savedIdx: 0 }; }
  function mkSameEntry(e, base, objs) {
    if (e.base !== base || e.objs.length !== objs.length) return false;
    for (let i = 0; i < objs.length; i++) if (e.objs[i] !== objs[i]) return false;
    return true;
  }
  function mkHistCommit(h, base, objs, label) {
    const cur = h.hist[h.hi];
    if (mkSameEntry(cur, base, objs)) return false;
    h.hist.length = h.hi + 1;
    // A saved entry among the dropped redo steps can never come back.
    if (h.savedIdx > h.hi) h.savedIdx = -1;
    h.hist.push({ base, objs: objs.slice(), label });
    h.hi++;
    while (h.hist.length > MK_MAX_HIST) {
      h.hist.shift();
      h.hi--;
      h.savedIdx = h.savedIdx > 0 ? h.savedIdx - 1 : -1;
    }
    return true;
  }
  function mkHistTips(h) {
    const undo = h.hi > 0 ? 'Undo ' + h.hist[h.hi].label + ' (Ctrl+Z)' : 'Nothing to undo';
    const redo = h.hi < h.hist.length - 1 ? 'Redo ' + h.hist[h.hi + 1].label + ' (Ctrl+Y)' : 'Nothing to redo';
    return { undo, redo, canUndo: h.hi > 0, canRedo: h.hi < h.hist.length - 1 };
  }

  // ---- view: picture point = (screen point - (ox, oy)) / zoom ----
  function mkClampZoom(z) { return Math.max(MK_ZOOM_MIN, Math.min(MK_ZOOM_MAX, z)); }
  function mkFit(sw, sh, pw, ph) {
    const zoom = mkClampZoom(Math.min((sw - 32) / pw, (sh - 32) / ph, 1));
    return { zoom, ox: (sw - pw * zoom) / 2, oy: (sh - ph * zoom) / 2 };
  }
  function mkKeepOnScreen(v, sw, sh, pw, ph) {
    const clamp = (a, lo, hi) => (lo > hi ? Math.max(hi, Math.min(lo, a)) : Math.max(lo, Math.min(hi, a)));
    v.ox = clamp(v.ox, 60 - pw * v.zoom, sw - 60);
    v.oy = clamp(v.oy, 60 - ph * v.zoom, sh - 60);
    return v;
  }
  function mkZoomAbout(v, z, sx, sy) {
    z = mkClampZoom(z);
    const px = (sx - v.ox) / v.zoom, py = (sy - v.oy) / v.zoom;
    v.ox = sx - px * z;
    v.oy = sy - py * z;
    v.zoom = z;
    return v;
  }

  // ---- drawing aids ----
  function mkSnap45(x1, y1, x2, y2) {
    const len = Math.hypot(x2 - x1, y2 - y1);
    const a = Math.round(Math.atan2(y2 - y1, x2 - x1) / (Math.PI / 4)) * (Math.PI / 4);
    return [x1 + len * Math.cos(a), y1 + len * Math.sin(a)];
  }
  function mkSquare(x1, y1, x2, y2) {
    const dx = x2 - x1, dy = y2 - y1;
    const side = Math.max(Math.abs(dx), Math.abs(dy));
    return [x1 + (dx < 0 ? -side : side), y1 + (dy < 0 ? -side : side)];
  }
  function mkNextStep(objs) {
    let n = 0;
    for (const o of objs) if (o.type === 'step' && o.n > n) n = o.n;
    return n + 1;
  }
  // Pen pressure of a pointer event: a stylus' own (at least 0.05; 0 reads as 0.5), else 0.5.
  function mkPressure(pointerType, pressure) {
    if (pointerType !== 'pen') return 0.5;
    if (!(pressure > 0)) return 0.5;
    return Math.max(0.05, Math.min(1, pressure));
  }
  function mkPressureFactor(type, p) { return type === 'pencil' ? 0.3 + 1.4 * p : 0.7 + 0.6 * p; }
  // One width for the whole stroke when every pressure lies within 0.02 of the first.
  function mkEvenPressure(pts) {
    const p0 = pts[0][2];
    return pts.every((p) => Math.abs(p[2] - p0) <= 0.02);
  }
  // The pencil's grain: 64 × 64 alphas from a fixed sequence.
  function mkGrain() {
    const a = new Uint8Array(64 * 64);
    let s = 12345;
    for (let i = 0; i < a.length; i++) {
      s = (s * 1103515245 + 12345) & 0x7fffffff;
      a[i] = 120 + ((s >> 8) % 136);
    }
    return a;
  }
  function mkIsDark(hex) {
    const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(hex || ''));
    if (!m) return true;
    const [r, g, b] = [m[1], m[2], m[3]].map((x) => parseInt(x, 16));
    return 0.299 * r + 0.587 * g + 0.114 * b < 150;
  }
  function mkStepFont(n, r) { return mkRound(n >= 10 ? r * 1.0 : r * 1.25); }
  // The shrunk size of a hidden area's pixelation and the block it is drawn back at.
  function mkPixelBlock(str, u) { return Math.max(2, mkRound(str * 2 * u)); }
  function mkBlurRadius(str, u) { return Math.max(2, str * 1.6 * u); }
  // A hidden area's pixel rectangle, cut to the bitmap; null when empty.
  function mkArea(o, bw, bh) {
    const x1 = Math.max(0, Math.floor(Math.min(o.x1, o.x2))), y1 = Math.max(0, Math.floor(Math.min(o.y1, o.y2)));
    const x2 = Math.min(bw, Math.ceil(Math.max(o.x1, o.x2))), y2 = Math.min(bh, Math.ceil(Math.max(o.y1, o.y2)));
    if (x2 <= x1 || y2 <= y1) return null;
    return { x: x1, y: y1, w: x2 - x1, h: y2 - y1 };
  }
  // The halvings of a shrink: sizes from the source down to (not below) the target.
  function mkShrinkSteps(sw, sh, tw, th) {
    const out = [];
    let w = sw, h = sh;
    while (Math.floor(w / 2) >= tw && Math.floor(h / 2) >= th) {
      w = Math.max(tw, Math.floor(w / 2));
      h = Math.max(th, Math.floor(h / 2));
      out.push([w, h]);
    }
    return out;
  }

  // ---- crop frames ----
  const MK_ASPECTS = [['Free', 0], ['1:1', 1], ['4:3', 4 / 3], ['3:4', 3 / 4], ['16:9', 16 / 9], ['9:16', 9 / 16]];
  function mkCropInit(bw, bh, r) {
    if (!r) return { x: 0, y: 0, w: bw, h: bh };
    let w = bw, h = bw / r;
    if (h > bh) { h = bh; w = bh * r; }
    return { x: (bw - w) / 2, y: (bh - h) / 2, w, h };
  }
  function mkCropMove(f, dx, dy, bw, bh) {
    return { x: Math.max(0, Math.min(bw - f.w, f.x + dx)), y: Math.max(0, Math.min(bh - f.h, f.y + dy)), w: f.w, h: f.h };
  }
  // Drags a handle (n, s, e, w or a corner like "nw") of the frame f0 to the picture point (px, py).
  function mkCropDrag(f0, hd, px, py, bw, bh, r) {
    px = Math.max(0, Math.min(bw, px));
    py = Math.max(0, Math.min(bh, py));
    let l = f0.x, t = f0.y, rt = f0.x + f0.w, b = f0.y + f0.h;
    const W = hd.includes('w'), E = hd.includes('e'), N = hd.includes('n'), S = hd.includes('s');
    if (W) l = Math.min(px, rt - 8);
    if (E) rt = Math.max(px, l + 8);
    if (N) t = Math.min(py, b - 8);
    if (S) b = Math.max(py, t + 8);
    if (!r) return { x: l, y: t, w: rt - l, h: b - t };
    const cx = f0.x + f0.w / 2, cy = f0.y + f0.h / 2;
    const ax = W ? 'r' : E ? 'l' : 'c', ay = N ? 'b' : S ? 't' : 'c';
    const fixL = f0.x, fixR = f0.x + f0.w, fixT = f0.y, fixB = f0.y + f0.h;
    let w = rt - l, h = b - t;
    if ((W || E) && (N || S)) w = Math.max(w, h * r);
    else if (N || S) w = h * r;
    h = w / r;
    const place = () => {
      w = Math.max(8, w); h = Math.max(8, h);
      if (ax === 'r') { rt = fixR; l = rt - w; } else if (ax === 'l') { l = fixL; rt = l + w; } else { l = cx - w / 2; rt = cx + w / 2; }
      if (ay === 'b') { b = fixB; t = b - h; } else if (ay === 't') { t = fixT; b = t + h; } else { t = cy - h / 2; b = cy + h / 2; }
    };
    place();
    // Overflow shrinks the frame, the other side following the aspect; left, top, right, bottom.
    if (l < 0) { w = ax === 'c' ? 2 * cx : rt; h = w / r; place(); }
    if (t < 0) { h = ay === 'c' ? 2 * cy : b; w = h * r; place(); }
    if (rt > bw) { w = ax === 'c' ? 2 * (bw - cx) : bw - l; h = w / r; place(); }
    if (b > bh) { h = ay === 'c' ? 2 * (bh - cy) : bh - t; w = h * r; place(); }
    return { x: l, y: t, w: rt - l, h: b - t };
  }
  // The piece a crop frame cuts; whole is true when it is the whole bitmap. The piece has the size
  // the frame shows (its rounded width and height): a frame that starts on a half pixel and ends at
  // the bitmap's edge would lose a row to the rounded start otherwise, so the start moves back.
  function mkCropApply(f, bw, bh) {
    const w = Math.max(1, Math.min(bw, mkRound(f.w)));
    const h = Math.max(1, Math.min(bh, mkRound(f.h)));
    const x = Math.max(0, Math.min(mkRound(f.x), bw - w));
    const y = Math.max(0, Math.min(mkRound(f.y), bh - h));
    return { x, y, w, h, whole: x === 0 && y === 0 && w === bw && h === bh };
  }
  const MK_HANDLES = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];
  function mkHandlePoint(f, hd) {
    const x = hd.includes('w') ? f.x : hd.includes('e') ? f.x + f.w : f.x + f.w / 2;
    const y = hd.includes('n') ? f.y : hd.includes('s') ? f.y + f.h : f.y + f.h / 2;
    return [x, y];
  }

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
  // Where the Capture and Cancel buttons (bw × bh together) go: under the size label, else above
  // the rectangle, else inside its bottom.
  function snipActionPos(r, bw, bh, W, H) {
    const x = Math.min(Math.max(4, r.x + r.w - bw), W - bw - 4);
    let y = r.y + r.h + 34;
    if (y + bh > H - 4) y = Math.max(4, r.y - bh - 34);
    if (y < 4 || r.h > H - 120) y = Math.min(H - bh - 8, r.y + r.h - bh - 12);
    return { x, y };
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

  const lib = {
    pathKey, norm, same, base, dirOf, isUnder, relPath, foldersBetween, parentFolder, esc, fmtSize, extOf,
    toLF, eolOf, withEol, isDirtyText, lineCount, lineStart, lineOf, mdBlockLine, titleFor, pushRecent, activeAfterClose, cycleIndex,
    ZOOM_MIN, ZOOM_MAX, clampZoom, zoomStep, zoomPercent, clampImgScale, fitScale, countMatches, findFrom,
    findCounter, newFileName, newFileContent, clampSideWidth, shown, keepBytes, pathFromBytes, fileUrlToPath, fragmentOf, isSafeUrl,
    hasScript,
    markFirst, acceptGuess, GUESS_LANGS, prettyJson, viewFor, sessionTabs, cssString, PRODUCT,
    mk: {
      MAX_HIST: MK_MAX_HIST, MAX_PIXELS: MK_MAX_PIXELS, SIDE: MK_SIDE, ASPECTS: MK_ASPECTS, HANDLES: MK_HANDLES,
      round: mkRound, unit: mkUnit, isPicturePath: mkIsPicturePath, isJpegPath: mkIsJpegPath, isWebpPath: mkIsWebpPath,
      isStroke: mkIsStroke, isSeg: mkIsSeg, isBox: mkIsBox, segDist: mkSegDist, textCorners: mkTextCorners,
      bbox: mkBBox, hit: mkHit, mapObj: mkMapObj, move: mkMove, rotMap: mkRotMap, flipMap: mkFlipMap,
      resizeCheck: mkResizeCheck, histNew: mkHistNew, histCommit: mkHistCommit, histTips: mkHistTips,
      clampZoom: mkClampZoom, fit: mkFit, keepOnScreen: mkKeepOnScreen, zoomAbout: mkZoomAbout,
      snap45: mkSnap45, square: mkSquare, nextStep: mkNextStep, pressure: mkPressure, pressureFactor: mkPressureFactor,
      evenPressure: mkEvenPressure, grain: mkGrain, isDark: mkIsDark, stepFont: mkStepFont, pixelBlock: mkPixelBlock,
      blurRadius: mkBlurRadius, area: mkArea, shrinkSteps: mkShrinkSteps, cropInit: mkCropInit, cropMove: mkCropMove,
      cropDrag: mkCropDrag, cropApply: mkCropApply, handlePoint: mkHandlePoint,
    },
    keyDisplay, keyChoice,
    snip: {
      MODES: SNIP_MODES, DELAYS: SNIP_DELAYS, HANDLES: SNIP_HANDLES, round: snipRound, scale: snipScale,
      toPic: snipToPic, toPage: snipToPage, inside: snipInside, span: snipSpan, handlePoints: snipHandlePoints,
      handleAt: snipHandleAt, resize: snipResize, move: snipMove, cursor: snipCursor, labelPos: snipLabelPos,
      actionPos: snipActionPos, box: snipBox, pathOk: snipPathOk, pathSel: snipPathSel, at: snipAt, clipPic: snipClipPic,
      monitors: snipMonitors, primary: snipPrimary, hint: snipHint, settings: snipSettings, outside: snipOutside,
      menuPos: snipMenuPos,
    },
    rec: {
      FORMATS: REC_FORMATS, FPS: REC_FPS, settings: recSettings, startOpts: recStartOpts, clock: recClock,
      view: recView, endToasts: recEndToasts, micChoice: recMicChoice,
    },
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = lib;
  else root.kxLib = lib;
})(typeof window !== 'undefined' ? window : globalThis);
