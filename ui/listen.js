// Reading a document aloud: the text is cut into sentences, its language detected and a voice
// chosen; the sentence being spoken is highlighted, a click picks where to start, and the place
// where reading stopped is kept per document. Two engines: the page's own speech synthesis (the
// computer's voices) and Microsoft Edge's online voices, driven over the relay kxTtsStart hands out.
// The pure helpers at the top run under Node too (module.exports).
(function (root) {
  'use strict';

  const LANG_NAMES = { en: 'English', es: 'Spanish', fr: 'French', de: 'German', pt: 'Portuguese', it: 'Italian',
    nl: 'Dutch', id: 'Indonesian', tr: 'Turkish', ru: 'Russian', uk: 'Ukrainian', el: 'Greek', ar: 'Arabic',
    ur: 'Urdu', fa: 'Persian', he: 'Hebrew', hi: 'Hindi', bn: 'Bengali', gu: 'Gujarati', pa: 'Punjabi', ta: 'Tamil',
    te: 'Telugu', kn: 'Kannada', ml: 'Malayalam', th: 'Thai', ko: 'Korean', ja: 'Japanese', zh: 'Chinese' };
  const langName = (c) => LANG_NAMES[c] || c;
  // A group of the voice menu is named for its language, in English, for the hundred-odd languages
  // the computer's voices speak too.
  let displayNames = null;
  try { displayNames = new Intl.DisplayNames(['en'], { type: 'language', fallback: 'none' }); } catch (e) { /* no names */ }
  function groupName(code) {
    if (LANG_NAMES[code]) return LANG_NAMES[code];
    let n;
    try { n = displayNames && displayNames.of(code); } catch (e) { n = null; }
    return n || (code === '?' ? 'Other' : code);
  }

  // Writing systems, in the order that breaks ties.
  const SCRIPTS = [
    ['ml', [[0x0D00, 0x0D7F]]], ['ta', [[0x0B80, 0x0BFF]]], ['te', [[0x0C00, 0x0C7F]]], ['kn', [[0x0C80, 0x0CFF]]],
    ['bn', [[0x0980, 0x09FF]]], ['gu', [[0x0A80, 0x0AFF]]], ['pa', [[0x0A00, 0x0A7F]]], ['hi', [[0x0900, 0x097F]]],
    ['ar', [[0x0600, 0x06FF], [0x0750, 0x077F]]], ['he', [[0x0590, 0x05FF]]], ['th', [[0x0E00, 0x0E7F]]],
    ['ko', [[0xAC00, 0xD7AF]]], ['ja', [[0x3040, 0x30FF]]], ['zh', [[0x4E00, 0x9FFF]]], ['ru', [[0x0400, 0x04FF]]],
    ['el', [[0x0370, 0x03FF]]],
  ];
  const STOP_WORDS = [
    ['en', 'the and of to in is that it for with as was on are this be by at or from have not but an they which you were all can has'],
    ['es', 'el la de que y en los las del se por un una con no para es al lo como más pero sus le ya o este sí porque esta entre'],
    ['fr', 'le la les de des du et en un une que qui dans pour pas sur au avec ce il elle est son ses plus par nous vous mais ou'],
    ['de', 'der die das und ist nicht ein eine zu den dem mit von sich auf für auch es im als dass sind wie nach bei oder aus'],
    ['pt', 'o a os as de do da que e em um uma para com não se por mais mas como foi ao ele das tem à seu sua ou ser quando'],
    ['it', 'il lo la i gli le di che e in un una per con non si da del della è come più ma sono al anche ha questo suo'],
    ['nl', 'de het een en van in is dat op te zijn met voor niet aan er ook als maar om bij of uit naar dit door'],
    ['id', 'yang dan di ini itu dengan untuk tidak dari dalam akan pada juga saya ke karena ada mereka atau oleh sebagai'],
    ['tr', 'bir ve bu da de için ile ne ama çok daha gibi olarak var mı ben sen o ki değil kadar en'],
  ].map(([c, w]) => [c, new Set(w.split(' '))]);

  function detectLang(text) {
    const sample = String(text).slice(0, 6000);
    const letters = sample.match(/\p{L}/gu);
    if (!letters) return 'en';
    const counts = SCRIPTS.map(() => 0);
    for (const ch of sample) {
      const cp = ch.codePointAt(0);
      for (let i = 0; i < SCRIPTS.length; i++)
        if (SCRIPTS[i][1].some(([a, b]) => cp >= a && cp <= b)) { counts[i]++; break; }
    }
    let best = 0;
    for (let i = 1; i < counts.length; i++) if (counts[i] > counts[best]) best = i;
    if (counts[best] > letters.length / 4) {
      const code = SCRIPTS[best][0];
      if (code === 'ar') {
        if (/[\u0679\u0688\u0691\u06BA\u06D2]/.test(sample)) return 'ur';
        if (/[\u067E\u0686\u0698\u06AF]/.test(sample) && !/[\u0629\u064A]/.test(sample)) return 'fa';
      }
      if (code === 'ru' && /[іїєґІЇЄҐ]/.test(sample)) return 'uk';
      if (code === 'zh' && /[\u3040-\u30FF]/.test(sample)) return 'ja';
      return code;
    }
    const runs = sample.toLowerCase().match(/\p{L}+/gu) || [];
    let win = 'en', top = 0;
    for (const [code, words] of STOP_WORDS) {
      let n = 0;
      for (const r of runs) if (words.has(r)) n++;
      if (n > top) { top = n; win = code; }
    }
    return win;
  }

  const MAX_CHUNK = 240;
  const TERMS = '.!?\u0964\u06D4\u3002\uFF01\uFF1F';
  const CLOSERS = '"\')]';
  const isSpace = (c) => c !== '\n' && /\s/.test(c);
  // A terminal mark; a Latin . ! ? only before white space or the end (after optional closers).
  function endsSentence(text, i) {
    const c = text[i];
    if (TERMS.indexOf(c) < 0) return false;
    if ('.!?'.indexOf(c) < 0) return true;
    let j = i + 1;
    while (j < text.length && CLOSERS.indexOf(text[j]) >= 0) j++;
    return j >= text.length || /\s/.test(text[j]);
  }

  // The sentence chunks of a text: [{start, end}], none over 240 characters, none without a letter or digit.
  function chunkText(text) {
    const out = [];
    const n = text.length;
    let cs = -1, ce = -1;
    const end = () => { if (cs >= 0 && ce > cs) out.push({ start: cs, end: ce }); cs = ce = -1; };
    let i = 0;
    while (i < n) {
      if (text[i] === '\n') {
        while (i < n && text[i] === '\n') i++;
        end();
        continue;
      }
      const ps = i;
      while (i < n && text[i] !== '\n' && !endsSentence(text, i)) i++;
      let term = false;
      while (i < n && text[i] !== '\n') {
        const c = text[i];
        if (TERMS.indexOf(c) >= 0) term = true;
        else if (CLOSERS.indexOf(c) < 0 && !isSpace(c)) break;
        i++;
      }
      if (cs >= 0 && i - cs > MAX_CHUNK) end();
      if (cs < 0) cs = ps;
      ce = i;
      while (ce - cs > MAX_CHUNK) {
        const sp = text.lastIndexOf(' ', cs + MAX_CHUNK);
        const cut = sp > cs ? sp : cs + MAX_CHUNK;
        out.push({ start: cs, end: cut });
        cs = cut;
      }
      if (term) end();
    }
    end();
    return out.filter((c) => /[\p{L}\p{N}]/u.test(text.slice(c.start, c.end)));
  }

  const FAVOURITES = /\b(jenny|aria|andrew|ava|emma|guy)\b/i;
  function voiceScore(v) {
    const name = String(v.name || '').toLowerCase();
    let s = 0;
    if (name.includes('natural')) s += 8;
    if (name.includes('neural') || name.includes('online')) s += 5;
    if (!v.localService) s += 2;
    if (name.includes('multilingual')) s += 1;
    if (/^en-us$/i.test(v.lang || '') && FAVOURITES.test(v.name || '')) s += 1;
    return s;
  }
  // The voices of the language, best first (a stable sort keeps the engine's order on ties).
  function rankVoices(voices, lang) {
    return voices.filter((v) => String(v.lang || '').split(/[-_]/)[0].toLowerCase() === lang)
      .map((v, i) => [v, voiceScore(v), i]).sort((a, b) => b[1] - a[1] || a[2] - b[2]).map((x) => x[0]);
  }
  // The voice menu: every voice of the engine grouped by language, the document's language first
  // (its voices ranked), then the others by their name, each ranked.
  function voiceGroups(voices, lang) {
    const by = new Map();
    for (const v of voices) {
      const code = String(v.lang || '').split(/[-_]/)[0].toLowerCase() || '?';
      if (!by.has(code)) by.set(code, []);
      by.get(code).push(v);
    }
    const groups = [...by.keys()].map((code) => ({ lang: code, label: groupName(code), voices: rankVoices(by.get(code), code) }));
    groups.sort((a, b) => (b.lang === lang) - (a.lang === lang) || a.label.localeCompare(b.label, 'en') || a.lang.localeCompare(b.lang));
    return groups;
  }
  function voiceLabel(name) {
    return String(name).replace(/^Microsoft /, '').replace(/ Online \(Natural\)/, '');
  }
  // Where a saved position lands in a text of another length.
  function resumeAt(saved, len) {
    if (!saved || typeof saved.pos !== 'number') return 0;
    if (saved.len === len || !(saved.len > 0)) return saved.pos;
    return Math.round(saved.pos * len / saved.len);
  }
  const collapse = (s) => s.replace(/\s+/g, ' ').trim();

  // The engine a reading starts with: the one chosen, else Edge's natural voices where Edge is
  // installed and the computer's own voices where it is not (no failing first try).
  function startEngine(chosen, hasEdge, edgeFailed) {
    const want = chosen === 'edge' || chosen === 'local' ? chosen : hasEdge ? 'edge' : 'local';
    return want === 'edge' && !edgeFailed ? 'edge' : 'local';
  }

  const helpers = { LANG_NAMES, langName, groupName, detectLang, chunkText, rankVoices, voiceGroups, voiceLabel, resumeAt, collapse, startEngine };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ---- the driver ----
  const app = root.kxApp;
  const { go, errText, h, btn, toast, plog, state, ui } = app;
  const RATES = [0.75, 0.9, 1, 1.15, 1.3, 1.5, 1.75, 2];
  const LOCAL_HINT = '. Turn on the Edge natural voices in the Listen bar, or install a speech-dispatcher voice (such as espeak-ng).';
  const synth = root.speechSynthesis;

  const R = { tab: null, text: '', pieces: [], chunks: [], cur: 0, playing: false, gen: 0, lang: 'en', voice: null,
    voices: [], engine: 'local', queued: 0, finished: false, msg: '' };
  const E = { ws: null, setup: null, voices: [], seq: 0, wait: new Map(), fail: '' };

  // ---- the bar ----
  const bar = document.getElementById('listenbar');
  const bPlay = btn('▶ Play', '', () => playPause());
  bPlay.id = 'ls-play';
  const bBack = btn('⏮', 'Previous sentence', () => jump(R.cur - 1));
  bBack.id = 'ls-back';
  const bFwd = btn('⏭', 'Next sentence', () => jump(R.cur + 1));
  bFwd.id = 'ls-fwd';
  const bRestart = btn('↺', 'Read from the start', () => jump(0));
  bRestart.id = 'ls-restart';
  const info = h('span', 'ls-info');
  info.id = 'ls-info';
  const selEngine = h('select');
  selEngine.id = 'ls-engine';
  for (const [v, label] of [['edge', 'Natural voices (Microsoft Edge, online)'], ['local', 'System voices (offline)']]) {
    const o = h('option', '', label);
    o.value = v;
    selEngine.append(o);
  }
  const selVoice = h('select');
  selVoice.id = 'ls-voice';
  const selRate = h('select');
  selRate.id = 'ls-rate';
  for (const r of RATES) {
    const o = h('option', '', r + '×');
    o.value = String(r);
    selRate.append(o);
  }
  const bClose = btn('Close', 'Stop reading and close this bar (the place is remembered)', () => stop());
  bClose.id = 'ls-close';
  bar.append(bPlay, bBack, bFwd, bRestart, info, selEngine, selVoice, selRate, bClose);
  bar.hidden = true;
  const bListen = document.getElementById('btn-listen');

  selEngine.addEventListener('change', () => {
    state.listenEngine = selEngine.value;
    E.fail = '';
    app.saveState();
    switchEngine(selEngine.value, false);
  });
  selRate.addEventListener('change', () => {
    state.listenRate = Number(selRate.value) || 1;
    app.saveState();
    if (R.playing) speak();
  });
  selVoice.addEventListener('change', () => {
    const v = engineVoices().find((x) => x.voiceURI === selVoice.value) || null;
    R.voice = v;
    if (v) {
      state.listenVoices = Object.assign({}, state.listenVoices || {});
      state.listenVoices[R.engine + ':' + R.lang] = v.voiceURI;
      app.saveState();
    }
    if (R.playing) speak();
  });

  const rate = () => Number(state.listenRate) || 1;

  // ---- what can be read ----
  function readable(t) {
    if (!t || t.mode === 'edit' || !t.docEl || !t.docEl.isConnected) return false;
    if (t.kind === 'md' || t.kind === 'docx') return true;
    return t.kind === 'text' && t.docEl.tagName === 'PRE' && t.docEl.classList.contains('plain');
  }
  const BLOCKS = 'p,li,h1,h2,h3,h4,h5,h6,div,pre,tr,blockquote,td,th,dd,dt,figcaption';
  function collect(docEl) {
    const skipCode = docEl.tagName !== 'PRE';
    const walker = document.createTreeWalker(docEl, NodeFilter.SHOW_TEXT, {
      acceptNode(n) {
        const p = n.parentElement;
        if (!n.nodeValue) return NodeFilter.FILTER_REJECT;
        if (p && p !== docEl && p.closest('script,style,.notice,.mermaid,svg' + (skipCode ? ',pre' : '')) &&
            docEl.contains(p.closest('script,style,.notice,.mermaid,svg' + (skipCode ? ',pre' : ''))))
          return NodeFilter.FILTER_REJECT;
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    let text = '';
    const pieces = [];
    let block = null;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const b = n.parentElement ? n.parentElement.closest(BLOCKS) : null;
      if (b !== block) {
        if (text && !/\s$/.test(text)) text += '\n';
        block = b;
      }
      pieces.push({ node: n, start: text.length });
      text += n.nodeValue;
    }
    return { text, pieces };
  }
  // The text offset of a place (node, offset) in the collected text; -1 when it is not there.
  function offsetOf(pieces, node, offset) {
    for (const p of pieces) if (p.node === node) return p.start + Math.min(offset, node.nodeValue.length);
    return -1;
  }
  function pieceAt(off) {
    const ps = R.pieces;
    let lo = 0, hi = ps.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (ps[mid].start <= off) lo = mid; else hi = mid - 1;
    }
    return ps[lo];
  }
  const key = (t) => String(t.path).toLowerCase();
  function savedOf(t) {
    const m = state.listen && typeof state.listen === 'object' ? state.listen : {};
    return m[key(t)] || null;
  }
  function savePos() {
    const t = R.tab;
    if (!t) return;
    const m = Object.assign({}, state.listen && typeof state.listen === 'object' ? state.listen : {});
    if (R.finished || !R.chunks.length) delete m[key(t)];
    else m[key(t)] = { pos: R.chunks[Math.min(R.cur, R.chunks.length - 1)].start, len: R.text.length, at: Date.now() };
    const keys = Object.keys(m);
    if (keys.length > 300) {
      keys.sort((a, b) => (m[a].at || 0) - (m[b].at || 0));
      for (const k of keys.slice(0, keys.length - 300)) delete m[k];
    }
    state.listen = m;
    app.saveState();
  }

  // ---- highlight and information ----
  function highlight() {
    const c = R.chunks[R.cur];
    if (!c || !root.CSS || !CSS.highlights) return;
    const a = pieceAt(c.start), b = pieceAt(Math.max(c.start, c.end - 1));
    const range = document.createRange();
    try {
      range.setStart(a.node, Math.min(c.start - a.start, a.node.nodeValue.length));
      range.setEnd(b.node, Math.min(c.end - b.start, b.node.nodeValue.length));
    } catch (e) { return; }
    CSS.highlights.set('wj-read', new Highlight(range));
    const pane = app.scrollerOf(R.tab);
    const rr = range.getBoundingClientRect(), pr = pane.getBoundingClientRect();
    if (rr.top < pr.top + 40 || rr.bottom > pr.bottom - 60) {
      const el = a.node.parentElement;
      if (el) el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }
  }
  function unhighlight() {
    if (root.CSS && CSS.highlights) CSS.highlights.delete('wj-read');
  }
  function showInfo() {
    if (R.msg) { info.textContent = R.msg; return; }
    const c = R.chunks[R.cur];
    const pct = c && R.text.length ? Math.round(c.start / R.text.length * 100) : 0;
    info.textContent = langName(R.lang) + ' · ' + pct + '% read' + (R.voice ? '' : ' · no voice for this language');
  }
  function setPlayLabel() {
    bPlay.textContent = R.playing ? '⏸ Pause' : R.finished ? '↺ Again' : '▶ Resume';
    refreshButton();
  }

  // ---- voices ----
  function localVoices() {
    if (!synth) return [];
    return synth.getVoices().map((v) => ({ name: v.name, lang: v.lang, voiceURI: v.voiceURI, localService: v.localService }));
  }
  let voiceLogged = '';  // the voice last written to the log
  function engineVoices() {
    return R.engine === 'edge' ? E.voices : localVoices();
  }
  function loadVoices() {
    const all = engineVoices();
    R.voices = rankVoices(all, R.lang);
    const want = (state.listenVoices || {})[R.engine + ':' + R.lang];
    R.voice = all.find((v) => v.voiceURI === want) || R.voices[0] || null;
    if (R.voice && R.voice.voiceURI !== voiceLogged) {
      voiceLogged = R.voice.voiceURI;
      plog('info', 'speech voice: ' + R.voice.name + ' (' + R.voice.lang + ', ' + R.engine + ')');
    }
    selVoice.textContent = '';
    if (!R.voices.length) selVoice.append(h('option', '', 'No ' + langName(R.lang) + ' voice'));
    for (const g of voiceGroups(all, R.lang)) {
      const og = h('optgroup');
      og.label = g.label;
      for (const v of g.voices) {
        const o = h('option', '', voiceLabel(v.name));
        o.value = v.voiceURI;
        og.append(o);
      }
      selVoice.append(og);
    }
    if (R.voice) selVoice.value = R.voice.voiceURI;
  }
  // The whole list runs to thousands of characters: the log gets its size and the voice chosen.
  let voicesLogged = false;
  if (synth) {
    synth.addEventListener('voiceschanged', () => {
      if (R.engine !== 'local') return;
      const vs = localVoices();
      if (!voicesLogged && vs.length) {
        voicesLogged = true;
        plog('info', 'speech voices: ' + vs.length + ' installed');
      }
      if (!bar.hidden) loadVoices();
    });
  }

  // ---- the Edge connection ----
  function edgeSend(method, params) {
    if (!E.ws || E.ws.readyState !== 1) return Promise.reject(new Error('the speech helper is not running'));
    const id = ++E.seq;
    return new Promise((resolve, reject) => {
      E.wait.set(id, [resolve, reject]);
      E.ws.send(JSON.stringify({ id, method, params: params || {} }));
    });
  }
  async function edgeEval(expr) {
    const r = await edgeSend('Runtime.evaluate', { expression: expr, returnByValue: true });
    if (r && r.exceptionDetails) throw new Error(r.exceptionDetails.text || 'script failed');
    return r && r.result ? r.result.value : undefined;
  }
  const SPEECH_PAGE = `(() => {
  const say = (id, text, voiceURI, lang, rate) => {
    const u = new SpeechSynthesisUtterance(text);
    const v = speechSynthesis.getVoices().find((x) => x.voiceURI === voiceURI);
    if (v) { u.voice = v; u.lang = v.lang; } else if (lang) u.lang = lang;
    u.rate = rate || 1;
    const send = (o) => { try { wjEvt(JSON.stringify(o)); } catch (e) {} };
    u.onstart = () => send({ id, ev: 'start' });
    u.onend = () => send({ id, ev: 'end' });
    u.onerror = (e) => send({ id, ev: 'error', err: String(e.error || 'error') });
    speechSynthesis.speak(u);
  };
  window.wjSay = say;
  window.wjCancel = () => speechSynthesis.cancel();
  window.wjVoices = () => JSON.stringify(speechSynthesis.getVoices().map((v) => ({ name: v.name, lang: v.lang, voiceURI: v.voiceURI, localService: v.localService })));
  return true;
})()`;
  function edgeSetup() {
    if (E.setup) return E.setup;
    E.setup = (async () => {
      const addr = await go('kxTtsStart');
      const ws = await new Promise((resolve, reject) => {
        let s;
        try { s = new WebSocket(addr); } catch (e) { reject(new Error('cannot reach the speech helper')); return; }
        s.onopen = () => resolve(s);
        s.onerror = () => reject(new Error('cannot reach the speech helper'));
      });
      E.ws = ws;
      ws.onmessage = (ev) => onEdgeMessage(ev.data);
      ws.onclose = () => onEdgeClose(ws);
      await edgeSend('Runtime.enable');
      await edgeSend('Runtime.addBinding', { name: 'wjEvt' });
      await edgeEval(SPEECH_PAGE);
      let voices = [];
      for (let i = 0; i < 20; i++) {
        try { voices = JSON.parse(await edgeEval('wjVoices()') || '[]'); } catch (e) { voices = []; }
        if (voices.length > 10) break;
        await new Promise((r) => setTimeout(r, 400));
      }
      if (voices.length < 5) throw new Error('Microsoft Edge has no online voices on this PC (are you online?)');
      E.voices = voices;
      plog('info', 'edge voices: ' + voices.length);
      return true;
    })();
    E.setup.catch(() => {
      E.setup = null;
      if (E.ws) { try { E.ws.close(); } catch (e) { /* gone */ } }
    });
    return E.setup;
  }
  function onEdgeClose(ws) {
    if (E.ws !== ws) return;
    E.ws = null;
    E.setup = null;
    for (const [, p] of E.wait) p[1](new Error('the speech helper closed'));
    E.wait.clear();
    if (R.engine === 'edge' && R.tab) edgeFailed('the speech helper closed');
  }
  function onEdgeMessage(data) {
    let m;
    try { m = JSON.parse(data); } catch (e) { return; }
    if (m.id != null) {
      const p = E.wait.get(m.id);
      if (!p) return;
      E.wait.delete(m.id);
      if (m.error) p[1](new Error(m.error.message || 'error'));
      else p[0](m.result);
      return;
    }
    if (m.method === 'Runtime.bindingCalled' && m.params && m.params.name === 'wjEvt') {
      let e;
      try { e = JSON.parse(m.params.payload); } catch (x) { return; }
      onEdgeEvent(e);
    }
  }
  function onEdgeEvent(e) {
    const gen = Math.floor(e.id / 1000000), idx = e.id % 1000000;
    if (gen !== R.gen || R.engine !== 'edge' || !R.tab || !R.playing) return;
    if (e.ev === 'start') {
      R.cur = idx;
      highlight();
      showInfo();
      savePos();
      edgeQueue();
    } else if (e.ev === 'end') {
      if (idx >= R.chunks.length - 1) finish();
      else edgeQueue();
    } else if (e.ev === 'error' && e.err !== 'canceled' && e.err !== 'interrupted') {
      edgeFailed(e.err);
    }
  }
  function edgeFailed(reason) {
    plog('warn', 'edge voice failed: ' + reason);
    toast('The Edge natural voice stopped (' + reason + '). Switching to the system voices.', true);
    E.fail = String(reason);
    switchEngine('local', true);
  }
  function edgeQueue() {
    while (R.queued < R.chunks.length && R.queued < R.cur + 3) {
      const i = R.queued++;
      const c = R.chunks[i];
      const v = R.voice;
      const args = [R.gen * 1000000 + i, collapse(R.text.slice(c.start, c.end)), v ? v.voiceURI : '', v ? v.lang : R.lang, rate()];
      // Each argument as JSON: the document's text cannot change the expression.
      edgeEval('wjSay(' + args.map((a) => JSON.stringify(a)).join(', ') + ')').catch(() => {});
    }
  }

  // ---- speaking ----
  function halt() {
    R.gen++;
    R.playing = false;
    if (synth) synth.cancel();
    if (E.ws && E.ws.readyState === 1) edgeEval('wjCancel()').catch(() => {});
  }
  function speak() {
    halt();
    R.finished = false;
    R.msg = '';
    if (R.cur >= R.chunks.length) { finish(); return; }
    R.playing = true;
    setPlayLabel();
    if (R.engine === 'edge') {
      R.queued = R.cur;
      edgeQueue();
      return;
    }
    const gen = R.gen;
    const c = R.chunks[R.cur];
    const u = new SpeechSynthesisUtterance(collapse(R.text.slice(c.start, c.end)));
    const sv = R.voice && synth.getVoices().find((x) => x.voiceURI === R.voice.voiceURI);
    if (sv) { u.voice = sv; u.lang = sv.lang; } else u.lang = R.lang;
    u.rate = rate();
    u.onstart = () => { if (gen === R.gen) { highlight(); showInfo(); } };
    u.onend = () => {
      if (gen !== R.gen) return;
      R.cur++;
      savePos();
      speak();
    };
    u.onerror = (e) => {
      if (gen !== R.gen || e.error === 'canceled' || e.error === 'interrupted') return;
      toast('Read aloud stopped: ' + e.error, true);
      pause();
    };
    synth.speak(u);
  }
  function pause() {
    halt();
    setPlayLabel();
    savePos();
  }
  function finish() {
    halt();
    R.finished = true;
    unhighlight();
    R.cur = 0;
    savePos();
    R.msg = 'Finished reading ' + (R.tab ? R.tab.name : '');
    showInfo();
    setPlayLabel();
  }
  function playPause() {
    if (!R.tab) return;
    if (R.playing) { pause(); return; }
    if (R.finished) R.cur = 0;
    speak();
  }
  function jump(i) {
    if (!R.tab || !R.chunks.length) return;
    R.cur = Math.max(0, Math.min(R.chunks.length - 1, i));
    R.finished = false;
    R.msg = '';
    speak();
  }
  function stop() {
    if (!R.tab) return;
    halt();
    savePos();
    unhighlight();
    R.tab = null;
    bar.hidden = true;
    refreshButton();
  }

  async function switchEngine(engine, quiet) {
    const was = R.playing;
    halt();
    if (engine === 'edge') {
      R.msg = 'Starting the Edge natural voices…';
      showInfo();
      try {
        await edgeSetup();
      } catch (e) {
        E.fail = errText(e);
        if (!quiet) toast('The Edge natural voices are not available (' + E.fail + '). Using the system voices.', true);
        engine = 'local';
      }
    }
    R.engine = engine;
    selEngine.value = engine;
    R.msg = '';
    loadVoices();
    if (!R.tab) return;
    showInfo();
    if (was) speak();
    else setPlayLabel();
  }

  async function start(t) {
    if (R.tab && R.tab !== t) stop();
    const { text, pieces } = collect(t.docEl);
    const chunks = chunkText(text);
    if (!chunks.length) { toast('There is no text to read in this document.', true); return; }
    Object.assign(R, { tab: t, text, pieces, chunks, lang: detectLang(text), finished: false, msg: '' });
    let pos = -1;
    const pl = t.listenPlace;
    if (pl && pl.node.isConnected && t.docEl.contains(pl.node)) pos = offsetOf(pieces, pl.node, pl.offset);
    t.listenPlace = null;
    if (pos < 0) pos = resumeAt(savedOf(t), text.length);
    const at = chunks.findIndex((c) => c.end > pos);
    R.cur = at < 0 ? 0 : at;
    selRate.value = String(RATES.includes(rate()) ? rate() : 1);
    bar.hidden = false;
    const want = startEngine(state.listenEngine, app.hasEdge !== false, !!E.fail);
    let engine = want;
    if (want === 'edge') {
      R.msg = 'Starting the Edge natural voices…';
      showInfo();
      try { await edgeSetup(); } catch (e) { E.fail = errText(e); engine = 'local'; }
      if (R.tab !== t) return;
    }
    R.engine = engine;
    selEngine.value = engine;
    R.msg = '';
    loadVoices();
    if (!R.voice)
      toast('No ' + langName(R.lang) + ' voice is available' + (engine === 'local' ? LOCAL_HINT : '.'), true);
    showInfo();
    speak();
  }

  // ---- the toolbar button ----
  function refreshButton() {
    const t = app.activeTab();
    if (R.tab && (R.tab !== t || !readable(R.tab))) stop();
    const ok = readable(t);
    bListen.hidden = !ok;
    if (!ok) return;
    const saved = savedOf(t);
    const pct = saved && saved.len > 0 ? Math.round(saved.pos / saved.len * 100) : 0;
    if (R.tab === t && R.playing) {
      bListen.textContent = '⏸ Pause';
    } else if (R.tab !== t && t.listenPlace) {
      bListen.textContent = '🔊 Listen from here';
      bListen.title = 'Read aloud starting at the place you clicked';
      return;
    } else if (R.tab === t) {
      bListen.textContent = '🔊 Resume';
    } else if (pct > 1) {
      bListen.textContent = '🔊 Resume ' + pct + '%';
    } else {
      bListen.textContent = '🔊 Listen';
    }
    bListen.title = pct > 1
      ? 'Continue reading aloud from where you stopped (' + pct + '%). Click in the text first to start from another place.'
      : 'Read this document aloud. Click in the text first to start from there.';
  }
  bListen.addEventListener('click', () => {
    const t = app.activeTab();
    if (!readable(t)) return;
    if (R.tab === t) { playPause(); return; }
    start(t);
  });

  // Clicking in the text: jump there while reading it, else remember the place for the next start.
  ui.content.addEventListener('click', (e) => {
    if (e.button !== 0) return;
    const t = app.activeTab();
    if (!readable(t) || !t.docEl.contains(e.target)) return;
    let node = null, offset = 0;
    const sel = document.getSelection();
    if (sel && !sel.isCollapsed && sel.rangeCount && t.docEl.contains(sel.getRangeAt(0).startContainer)) {
      const r = sel.getRangeAt(0);
      node = r.startContainer;
      offset = r.startOffset;
    } else if (document.caretRangeFromPoint) {
      const r = document.caretRangeFromPoint(e.clientX, e.clientY);
      if (r) { node = r.startContainer; offset = r.startOffset; }
    }
    if (!node || node.nodeType !== Node.TEXT_NODE) return;
    if (R.tab === t) {
      if (e.target.closest('a,button')) return;
      const off = offsetOf(R.pieces, node, offset);
      if (off < 0) return;
      const i = R.chunks.findIndex((c) => c.end > off);
      if (i < 0) return;
      R.cur = i;
      if (R.playing) speak();
      else { highlight(); showInfo(); }
      return;
    }
    t.listenPlace = { node, offset };
    refreshButton();
  });

  window.addEventListener('beforeunload', () => {
    if (R.tab) savePos();
    if (synth) synth.cancel();
  }, true);

  app.refreshListen = refreshButton;
  app.listenSetEngine = (engine) => {
    state.listenEngine = engine;
    E.fail = '';
    app.saveState();
    if (R.tab) switchEngine(engine, false);
  };
  app.listenSetRate = (r) => {
    state.listenRate = Number(r) || 1;
    selRate.value = String(state.listenRate);
    app.saveState();
    if (R.playing) speak();
  };
})(typeof window !== 'undefined' ? window : globalThis);
