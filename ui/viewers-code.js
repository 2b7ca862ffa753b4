// Text files and source code: the highlighter, its guess for a .txt file, and the code view (the
// file as it is beside its coloured copy), whose layout the HTML view shares.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const L = window.kxLib;
  const { btn, h, isActive, saveState, scrollerOf, state, types } = app;
  const vw = app.vw;
  const { plainView, viewText } = vw;

  // ---- highlighter ----
  const hl = window.hljs || null;
  const HL_LIMIT = 1500000;
  function langName(lang) {
    try {
      const d = hl && hl.getLanguage(lang);
      if (d && d.name) return d.name;
    } catch (e) { /* no name */ }
    return lang;
  }
  function colour(text, lang) {
    if (!hl || text.length > HL_LIMIT || !hl.getLanguage(lang)) return null;
    try {
      return hl.highlight(text, { language: lang, ignoreIllegals: true }).value;
    } catch (e) {
      return null;
    }
  }
  function guessLang(text) {
    if (!hl) return '';
    const sample = String(text).slice(0, 20000);
    if (sample.trim().length < 20) return '';
    const subset = L.GUESS_LANGS.filter((x) => hl.getLanguage(x));
    try {
      const r = hl.highlightAuto(sample, subset);
      return L.acceptGuess(r.language, r.relevance, sample.length) ? r.language : '';
    } catch (e) {
      return '';
    }
  }

  // ---- text and code ----
  function drawText(t) {
    const text = viewText(t);
    let lang = types.lang.get(L.extOf(t.name)) || '';
    let guessed = false;
    if (!lang && L.extOf(t.name) === '.txt') {
      lang = guessLang(text);
      guessed = !!lang;
    }
    if (lang && codeView(t, text, lang, guessed)) return;
    plainView(t, text);
  }

  function gutterText(text) {
    const n = L.lineCount(text);
    const out = new Array(n);
    for (let i = 0; i < n; i++) out[i] = String(i + 1);
    return out.join('\n');
  }
  function rawSide(text) {
    const side = h('div', 'side raw');
    const wrap = h('div', 'rawwrap');
    wrap.append(h('pre', 'gutter', gutterText(text)), h('pre', 'rawtext', text));
    side.append(wrap);
    return side;
  }
  function switcher(options, current, onPick) {
    const g = h('span', 'switch');
    for (const [val, label, title] of options) {
      const b = btn(label, title, () => onPick(val));
      b.dataset.val = val;
      b.classList.toggle('on', val === current);
      g.append(b);
    }
    return g;
  }
  function linkScroll(a, b) {
    let leader = null;
    let until = 0;
    const follow = (src, dst) => () => {
      const now = performance.now();
      if (leader && leader !== src && now < until) return;
      leader = src;
      until = now + 120;
      const sh = src.scrollHeight - src.clientHeight;
      const dh = dst.scrollHeight - dst.clientHeight;
      dst.scrollTop = sh > 0 ? (src.scrollTop / sh) * dh : 0;
      dst.scrollLeft = src.scrollLeft;
    };
    a.addEventListener('scroll', follow(a, b), { passive: true });
    b.addEventListener('scroll', follow(b, a), { passive: true });
  }
  function codeLayout(t, key) {
    const v = state[key] || 'split';
    t.body.dataset.layout = v === 'raw' || v === 'pretty' ? v : 'split';
  }
  function codeView(t, text, lang, guessed) {
    let shown = text;
    let pretty = false;
    if (lang === 'json') {
      const p = L.prettyJson(text);
      if (p != null) { shown = p; pretty = true; }
    }
    const coloured = colour(shown, lang);
    if (coloured == null) return false;
    const name = langName(lang);
    t.langName = name;
    const bar = h('div', 'codebar');
    bar.append(h('span', 'lang', name + (pretty ? ' · pretty-printed on the right' : '') + (guessed ? ' · detected from the content' : '')));
    bar.append(switcher([['raw', 'Raw', 'Only the file as it is'], ['split', 'Split', 'Both side by side'], ['pretty', 'Formatted', 'Only the coloured copy']],
      state.codeView, (v) => { state.codeView = v; saveState(); relayout('codeView'); }));
    const sides = h('div', 'sides');
    const raw = rawSide(text);
    const fmt = h('div', 'side fmt');
    const pre = h('pre', 'coloured');
    const code = h('code', 'hljs language-' + lang);
    code.innerHTML = coloured; // the highlighter escapes the text it colours
    pre.append(code);
    fmt.append(pre);
    sides.append(raw, fmt);
    t.body.classList.add('codeview');
    t.body.append(bar, sides);
    t.docEl = pre;
    t.layoutKey = 'codeView';
    t.rawSide = raw;
    t.fmtSide = fmt;
    codeLayout(t, 'codeView');
    t.scroller = t.body.dataset.layout === 'pretty' ? fmt : raw;
    linkScroll(raw, fmt);
    for (const s of [raw, fmt]) s.addEventListener('scroll', () => { if (isActive(t) && s === scrollerOf(t)) { t.scroll = s.scrollTop; saveState(); } }, { passive: true });
    return true;
  }
  // A layout switch applies to every open view of its kind at once.
  function relayout(key) {
    for (const t of app.tabs()) {
      if (t.layoutKey !== key || !t.body.classList.contains('codeview')) continue;
      codeLayout(t, key);
      t.scroller = t.body.dataset.layout === 'pretty' ? t.fmtSide : t.rawSide;
      for (const b of t.body.querySelectorAll('.switch button')) b.classList.toggle('on', b.dataset.val === state[key] || (!state[key] && b.dataset.val === 'split'));
    }
  }

  Object.assign(vw, { codeLayout, colour, drawText, gutterText, relayout, switcher });
  Object.assign(app, { relayout });
})();
