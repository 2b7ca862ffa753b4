// The text-recognition view of a picture tab: "Analyze image" asks the program for the picture's
// text, lists the lines beside the picture, draws their boxes over it and turns addresses, phone
// numbers and links into links. The pure helpers at the top run under Node too (module.exports).
(function (root) {
  'use strict';

  const MAP_SEARCH = 'https://www.openstreetmap.org/search?query=';
  const WEB_SEARCH = 'https://duckduckgo.com/?q=';
  const mapURL = (q) => MAP_SEARCH + encodeURIComponent(q);
  const webURL = (q) => WEB_SEARCH + encodeURIComponent(q);

  const TLDS = 'com|net|org|io|ai|in|co|uk|de|app|dev|me|info|biz|us|ca|au|eu|qa|ae|sa|edu|gov|tv|xyz|site|online|store|shop';
  // In order of precedence: a later kind never takes text an earlier one matched.
  const KINDS = [
    { kind: 'email', icon: '✉', re: /[\w.+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g,
      target: (t) => 'mailto:' + t, tip: (t) => 'Write to ' + t },
    { kind: 'web', icon: '🌐',
      re: new RegExp('(?:https?://[^\\s<>"\'\\)\\]]+|www\\.[^\\s<>"\'\\)\\]]+|\\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\\.(?:' + TLDS + ')\\b(?:/[^\\s<>"\'\\)\\]]*)?)', 'gi'),
      target: (t) => (/^https?:\/\//i.test(t) ? t : 'https://' + t), tip: (t) => 'Open ' + t },
    { kind: 'geo', icon: '📍', re: /-?\d{1,2}\.\d{3,}\s*,\s*-?\d{1,3}\.\d{3,}/g,
      target: (t) => mapURL(t.replace(/\s+/g, '')), tip: (t) => 'Show ' + t + ' on the map' },
    { kind: 'tel', icon: '☎', re: /(?:\+?\d{1,3}[ .-]?)?(?:\(\d{2,5}\)[ .-]?)?\d{2,5}[ .-]?\d{3,5}(?:[ .-]?\d{3,5})?/g,
      accept: (t) => {
        const digits = t.replace(/\D/g, '').length;
        if (digits < 7 || digits > 15) return false;
        return /[+() .-]/.test(t.trim()) || digits >= 10;
      },
      target: (t) => 'tel:' + t.replace(/[^\d+]/g, ''), tip: (t) => 'Call ' + t.trim() },
  ];
  const ADDRESS_WORDS = ['road', 'rd', 'street', 'st', 'avenue', 'ave', 'lane', 'ln', 'nagar', 'colony', 'block',
    'sector', 'floor', 'flr', 'building', 'bldg', 'tower', 'plaza', 'mall', 'market', 'junction', 'jn', 'po box',
    'p.o.', 'pin', 'pincode', 'zip', 'district', 'dist', 'taluk', 'village', 'highway', 'hwy', 'cross', 'layout',
    'phase', 'apartment', 'apt', 'suite', 'ste', 'near', 'opp', 'opposite', 'chowk', 'marg', 'gali', 'bypass'];
  const ADDRESS_RE = new RegExp('(?:^|[^\\p{L}\\p{N}])(?:' +
    ADDRESS_WORDS.map((w) => w.replace(/[.]/g, '\\.')).join('|') + ')(?![\\p{L}\\p{N}])', 'iu');

  function trimMatch(s) {
    return s.replace(/[.,;:!?)\]]+$/, '');
  }

  // The entities of one line: [{kind, icon, start, end, text, target, tip}] in text order.
  function findEntities(line) {
    const taken = [];
    const out = [];
    const free = (a, b) => !taken.some(([x, y]) => a < y && b > x);
    for (const k of KINDS) {
      k.re.lastIndex = 0;
      let m;
      while ((m = k.re.exec(line)) !== null) {
        if (m[0] === '') { k.re.lastIndex++; continue; }
        let text = trimMatch(m[0]);
        let start = m.index;
        if (k.kind === 'tel') {
          // A match may start on a separator; the number starts at its first "+" or digit.
          const lead = text.search(/[+\d(]/);
          if (lead > 0) { start += lead; text = text.slice(lead); }
        }
        const end = start + text.length;
        if (!text || !free(start, end)) continue;
        if (k.accept && !k.accept(text)) continue;
        taken.push([start, end]);
        out.push({ kind: k.kind, icon: k.icon, start, end, text, target: k.target(text), tip: k.tip(text) });
      }
    }
    out.sort((a, b) => a.start - b.start);
    return out;
  }

  // A line without entities that looks like a street address: a digit and an address word.
  function looksLikeAddress(line) {
    return /\d/.test(line) && ADDRESS_RE.test(line);
  }

  function noteText(lines, links, lang) {
    let s = lines + ' lines';
    if (links) s += ', ' + links + (links === 1 ? ' link' : ' links');
    if (lang) s += ' · ' + lang;
    return s;
  }

  const helpers = { findEntities, looksLikeAddress, noteText, mapURL, webURL };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ---- the view ----
  const app = root.kxApp;
  const { errText, h, btn, openExternal, copyText } = app;
  const waiting = new Map();  // request id -> resolve
  let nextId = 1;

  app.onOcrDone = function (id, result) {
    const done = waiting.get(id);
    if (!done) return;
    waiting.delete(id);
    done(result);
  };

  // Two joined squares, drawn: no font the program installs has that sign.
  const SVG = 'http://www.w3.org/2000/svg';
  function copyIcon() {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('width', '1em');
    svg.setAttribute('height', '1em');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', 'icon');
    for (const [x, y] of [[1.5, 1.5], [5.5, 5.5]]) {
      const r = document.createElementNS(SVG, 'rect');
      for (const [k, v] of [['x', x], ['y', y], ['width', 9], ['height', 9], ['rx', 1], ['fill', 'none'], ['stroke', 'currentColor'], ['stroke-width', 1.4]]) r.setAttribute(k, String(v));
      svg.append(r);
    }
    return svg;
  }

  function linksOf(line) {
    const ents = findEntities(line.text || '');
    if (!ents.length && looksLikeAddress(line.text || ''))
      return { ents, address: { icon: '📍', text: line.text, target: mapURL(line.text), tip: 'Find this address on the map' } };
    return { ents, address: null };
  }

  async function analyze(t) {
    const s = app.imgState(t);
    if (s.ocrBusy && s.ocrBusy === t.path) return;
    const path = t.path;
    s.ocrBusy = path;
    s.ocr = { busy: true };
    draw(t);
    const id = nextId++;
    const answer = new Promise((resolve) => waiting.set(id, resolve));
    let result;
    try {
      await app.go('kxOcr', path, id);
      result = await answer;
    } catch (e) {
      waiting.delete(id);
      result = { error: errText(e), lines: [] };
    }
    if (s.ocrBusy === path) s.ocrBusy = null;
    // The tab went on to another picture meanwhile: this answer is not for it.
    if (!app.same(t.path, path) || !t.body.isConnected) return;
    s.ocr = result || { error: 'no answer', lines: [] };
    draw(t);
  }

  function flash(el) {
    if (!el) return;
    el.classList.remove('flash');
    void el.offsetWidth;
    el.classList.add('flash');
    setTimeout(() => el.classList.remove('flash'), 1200);
  }

  function linkEl(x) {
    const a = h('a', 'ocrlink', x.icon + ' ' + x.text);
    a.href = '#';
    a.title = x.tip;
    a.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); openExternal(x.target); });
    return a;
  }

  // Draws the box beside the picture and the marks over it for the tab's current result.
  function draw(t) {
    const s = app.imgState(t);
    if (s.ocrBox) s.ocrBox.remove();
    if (s.ocrLayer) s.ocrLayer.remove();
    s.ocrBox = null;
    s.ocrLayer = null;
    const r = s.ocr;
    if (!r || !s.panelEl) return;
    const box = h('div', 'ocrbox');
    box.append(h('h3', '', 'Text in the picture'));
    s.ocrBox = box;
    s.panelEl.prepend(box);
    if (r.busy) { box.append(h('p', 'ocrnote', 'Reading the text…')); return; }
    if (r.error) { box.append(h('p', 'ocrerr', r.error)); return; }
    const lines = Array.isArray(r.lines) ? r.lines : [];
    if (!lines.length) { box.append(h('p', 'ocrnote', 'No text was found in this picture.')); return; }
    const infos = lines.map(linksOf);
    const nlinks = infos.reduce((n, i) => n + i.ents.length + (i.address ? 1 : 0), 0);
    const tools = h('div', 'ocrtools');
    tools.append(btn('Copy all text', '', () => copyText(r.text || lines.map((l) => l.text).join('\n'), 'Text copied')),
      btn('Read again', '', () => analyze(t)),
      h('span', 'ocrcount', noteText(lines.length, nlinks, r.lang)));
    box.append(tools);
    const list = h('div', 'ocrlines');
    const rows = [];
    const marks = [];
    lines.forEach((line, i) => {
      const info = infos[i];
      const row = h('div', 'ocrline');
      const txt = h('span', 'ocrtext');
      const text = line.text || '';
      if (info.address) {
        txt.append(linkEl(info.address));
      } else {
        let at = 0;
        for (const e of info.ents) {
          if (e.start > at) txt.append(document.createTextNode(text.slice(at, e.start)));
          txt.append(linkEl(e));
          at = e.end;
        }
        if (at < text.length) txt.append(document.createTextNode(text.slice(at)));
      }
      const acts = h('span', 'ocracts');
      const copy = btn('', 'Copy this line', (e) => { e.stopPropagation(); copyText(text, 'Line copied'); });
      copy.append(copyIcon());
      copy.setAttribute('aria-label', 'Copy this line');
      acts.append(copy,
        btn('📍', 'Find this line on the map', (e) => { e.stopPropagation(); openExternal(mapURL(text)); }),
        btn('🔍', 'Search the web for this line', (e) => { e.stopPropagation(); openExternal(webURL(text)); }));
      row.append(txt, acts);
      row.addEventListener('click', () => flash(marks[i]));
      list.append(row);
      rows.push(row);
    });
    box.append(list);
    // The list is what find in document searches.
    t.docEl = list;
    if (r.width > 0 && r.height > 0 && s.holder) {
      const layer = h('div', 'ocrlayer');
      lines.forEach((line, i) => {
        if (!(line.w > 0)) return;
        const info = infos[i];
        const all = info.address ? [info.address] : info.ents;
        const m = h('div', 'ocrmark' + (all.length ? ' linked' : ''));
        m.style.left = (line.x / r.width * 100) + '%';
        m.style.top = (line.y / r.height * 100) + '%';
        m.style.width = (line.w / r.width * 100) + '%';
        m.style.height = (line.h / r.height * 100) + '%';
        m.title = [line.text].concat(all.map((x) => x.tip)).join('\n');
        m.addEventListener('click', (e) => {
          e.stopPropagation();
          if (all.length === 1) { openExternal(all[0].target); return; }
          rows[i].scrollIntoView({ block: 'nearest' });
          flash(rows[i]);
        });
        marks[i] = m;
        layer.append(m);
      });
      s.ocrLayer = layer;
      s.holder.append(layer);
      app.layoutOcr(t);
    }
  }

  app.analyzeImage = analyze;
  app.drawOcr = draw;
  app.copyIcon = copyIcon;
  const style = document.createElement('style');
  style.textContent = `
.ocrbox { border-bottom: 1px solid var(--line); padding-bottom: 8px; margin-bottom: 8px; }
.ocrtools { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; margin: 4px 0; }
.ocrcount, .ocrnote { color: var(--muted); font-size: 12px; }
.ocrerr { color: var(--err); }
.ocrlines { display: flex; flex-direction: column; gap: 2px; }
.ocracts svg.icon { vertical-align: -0.15em; }
.ocrline { display: flex; gap: 6px; align-items: baseline; padding: 2px 4px; border-radius: 4px; cursor: pointer; }
.ocrline:hover { background: var(--bg2); }
.ocrline .ocracts { visibility: hidden; margin-left: auto; white-space: nowrap; }
.ocrline:hover .ocracts { visibility: visible; }
.ocrline .ocracts button { padding: 0 4px; }
.ocrline.flash, .ocrmark.flash { outline: 2px solid #f39c12; }
.ocrlayer { position: absolute; pointer-events: none; transform-origin: 50% 50%; }
.ocrmark { position: absolute; border: 1px solid rgba(52, 152, 219, .8); background: rgba(52, 152, 219, .12); pointer-events: auto; cursor: pointer; }
.ocrmark.linked { border-color: rgba(39, 174, 96, .9); background: rgba(39, 174, 96, .18); }
`;
  document.head.append(style);
})(typeof window !== 'undefined' ? window : globalThis);
