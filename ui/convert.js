// The Convert screen: collect files, pick what they should all become, set the few options that
// matter for it, and follow the job to its results. The pure helpers at the top run under Node too
// (module.exports); the panel itself needs the page and window.kxApp.
(function (root) {
  'use strict';

  // ---- tables ----

  // A format belongs to the first category that lists it; the rest fall under "Other", shown last.
  const CATEGORIES = [
    ['Documents', 'docx doc odt rtf epub pdf html md txt pptx ppt odp wps'],
    ['Spreadsheets & data', 'xlsx xls ods csv tsv json ndjson xml yaml toml ini sql csvs'],
    ['Images', 'png jpg webp gif bmp tiff ico svg avif jxl heic jp2 tga qoi psd dds pcx ppm pgm pbm pnm png-frames datauri'],
    ['Audio', 'mp3 wav flac aac m4a ogg opus wma aiff ac3 amr mka'],
    ['Video', 'mp4 mkv mov avi webm wmv flv ts m4v 3gp mpg'],
    ['Archives', 'zip tar tar.gz gz folder'],
    ['Fonts', 'ttf otf woff woff2'],
    ['Subtitles & lists', 'srt vtt ass sbv lrc sub ttml vcf ics m3u m3u8 pls xspf'],
    ['Text & checksums', 'txt-utf8 txt-utf16 txt-ansi txt-crlf txt-lf b64 hex md5 sha1 sha256 sha512'],
  ].map(([name, list]) => ({ name, formats: list.split(' ') }));
  const OTHER = 'Other';

  const NAMES = {
    'png-frames': 'PNG frames (folder)',
    csvs: 'CSV per sheet (folder)',
    folder: 'Extract to folder',
    datauri: 'Data URI text',
    b64: 'Base64 text',
    hex: 'Hex dump',
    'txt-utf8': 'Text UTF-8',
    'txt-utf16': 'Text UTF-16',
    'txt-ansi': 'Text ANSI (1252)',
    'txt-crlf': 'Text, Windows line ends',
    'txt-lf': 'Text, Unix line ends',
    md: 'Markdown',
    'tar.gz': 'tar.gz',
    jpg: 'JPEG',
    html: 'HTML',
    pdf: 'PDF',
    docx: 'Word (docx)',
    xlsx: 'Excel (xlsx)',
    pptx: 'PowerPoint (pptx)',
    odt: 'OpenDocument text',
    ods: 'OpenDocument sheet',
    odp: 'OpenDocument slides',
  };

  const ENGINES = {
    ffmpeg: 'FFmpeg (install the ffmpeg package)',
    magick: 'ImageMagick (install the imagemagick package)',
    pdfjs: 'the PDF page renderer (inside the program; needs Chromium)',
    edge: 'Chromium (or Google Chrome or Microsoft Edge, installed on this computer)',
    office: 'LibreOffice (install it free from https://www.libreoffice.org)',
  };

  const VIDEO_SOURCES = 'mp4 mkv mov avi webm wmv flv ts m4v 3gp mpg'.split(' ');
  const has = (list, x) => list.indexOf(x) >= 0;

  // The option rows: when each is shown (target, source format of the first file), its label, key
  // and input. A row shows only where the writer of that target uses it: WebP is written lossless,
  // so it has no quality.
  const OPTION_ROWS = [
    { when: (t) => isImage(t) && has(['jpg', 'avif', 'jxl', 'jp2'], t), label: 'Quality (1–100)', key: 'quality',
      input: { type: 'number', min: 1, max: 100, placeholder: '90' } },
    { when: (t) => isImage(t), label: 'Largest side (pixels)', key: 'maxside',
      input: { type: 'number', min: 16, max: 20000, placeholder: 'original size' } },
    { when: (t) => isImage(t), label: 'Background for transparent areas', key: 'background',
      input: { type: 'text', placeholder: 'white or #ffffff' } },
    { when: (t) => t === 'ico', label: 'Icon sizes', key: 'sizes', input: { type: 'text', placeholder: '16,32,48,256' } },
    { when: (t) => t === 'pdf', label: 'Paper', key: 'paper', input: { type: 'choice', options: ['A4', 'Letter', 'Legal', 'A3', 'A5'] } },
    { when: (t, s) => s === 'pdf' && has(['png', 'jpg', 'webp'], t), label: 'Pages', key: 'pages',
      input: { type: 'text', placeholder: 'all, or 1-3,7' } },
    { when: (t, s) => s === 'pdf' && has(['png', 'jpg', 'webp'], t), label: 'Resolution (dpi)', key: 'dpi',
      input: { type: 'number', min: 36, max: 600, placeholder: '150' } },
    { when: (t) => has(['mp3', 'aac', 'm4a', 'ogg', 'opus', 'wma'], t), label: 'Bit rate (kb/s)', key: 'bitrate',
      input: { type: 'number', min: 32, max: 512, placeholder: 'automatic' } },
    { when: (t) => categoryOf(t) === 'Video', label: 'Quality (CRF, lower is better)', key: 'crf',
      input: { type: 'number', min: 0, max: 51, placeholder: '23' } },
    { when: (t) => categoryOf(t) === 'Video', label: 'Largest height (pixels)', key: 'maxheight',
      input: { type: 'number', min: 120, max: 4320, placeholder: 'original' } },
    { when: (t, s) => has(['jpg', 'png'], t) && has(VIDEO_SOURCES, s), label: 'Picture at second', key: 'at',
      input: { type: 'number', min: 0, max: 100000, placeholder: '1' } },
    { when: (t) => has(['srt', 'vtt', 'ass', 'sbv', 'lrc'], t), label: 'Shift timing (ms)', key: 'shift',
      input: { type: 'number', min: -600000, max: 600000, placeholder: '0' } },
  ];
  // Sent as text even when they read as a number.
  const TEXT_KEYS = ['sizes', 'pages', 'background', 'paper'];

  // ---- pure helpers ----

  function lastElement(p) {
    const s = String(p == null ? '' : p);
    const i = s.lastIndexOf('/');
    return i < 0 ? s : s.slice(i + 1);
  }
  // The page's format of a file: "tar.gz" for .tar.gz and .tgz, else the text after the last dot
  // of the file name ('' without one; a dot in a folder name does not count).
  function pageFormat(p) {
    const name = lastElement(p).toLowerCase();
    if (name.endsWith('.tar.gz') || name.endsWith('.tgz')) return 'tar.gz';
    const i = name.lastIndexOf('.');
    return i < 0 ? '' : name.slice(i + 1);
  }
  function categoryOf(fmt) {
    for (const c of CATEGORIES) if (has(c.formats, fmt)) return c.name;
    return OTHER;
  }
  function isImage(t) { return categoryOf(t) === 'Images' && t !== 'datauri'; }
  function displayName(fmt) {
    return Object.prototype.hasOwnProperty.call(NAMES, fmt) ? NAMES[fmt] : String(fmt).toUpperCase();
  }
  function engineName(e) {
    return Object.prototype.hasOwnProperty.call(ENGINES, e) ? ENGINES[e] : String(e);
  }
  const list = (v) => (Array.isArray(v) ? v : []);

  // The targets present in every answer, with the rows (label, chain, engines) of the first answer.
  function commonTargets(answers) {
    if (!answers.length) return [];
    const sets = answers.map((a) => new Set(list(a).map((r) => r && r.to)));
    return list(answers[0]).filter((r) => r && sets.every((s) => s.has(r.to)));
  }
  function filterTargets(rows, filter) {
    const f = String(filter || '').trim().toLowerCase();
    if (!f) return rows.slice();
    return rows.filter((r) => String(r.to).toLowerCase().includes(f) || displayName(r.to).toLowerCase().includes(f) ||
      categoryOf(r.to).toLowerCase().includes(f));
  }
  // Groups in the category order, "Other" last; rows keep their order (cost, then name).
  function groupTargets(rows) {
    const order = CATEGORIES.map((c) => c.name).concat([OTHER]);
    const groups = order.map((name) => ({ name, rows: [] }));
    for (const r of rows) groups[order.indexOf(categoryOf(r.to))].rows.push(r);
    return groups.filter((g) => g.rows.length);
  }
  const upper = (s) => String(s).toUpperCase();
  function isChain(row) { return list(row.steps).length > 2; }
  // The missing engines this build fetches on first use, and those the user has to install.
  function downloads(row) { return list(row.missing).filter((e) => has(list(row.downloads), e)); }
  function notInstalled(row) { return list(row.missing).filter((e) => !has(list(row.downloads), e)); }
  function chipTitle(row) {
    const steps = list(row.steps);
    let t = upper(row.to) + ' – ' + (isChain(row) ? 'via ' + steps.slice(1, -1).map(upper).join(' → ') : 'direct');
    if (row.label) t += ' · ' + row.label;
    const fetched = downloads(row), absent = notInstalled(row);
    if (fetched.length) t += ' · first use downloads ' + fetched.map(engineName).join(', ');
    if (absent.length) t += ' · needs ' + absent.map(engineName).join(', ') + ', not installed';
    return t;
  }
  // The note above the option rows; '' when there is nothing to say.
  function noteLine(row) {
    const parts = [];
    if (row.label) parts.push(row.label);
    if (isChain(row)) parts.push('conversion goes ' + list(row.steps).map(upper).join(' → '));
    const fetched = downloads(row), absent = notInstalled(row);
    if (absent.length) parts.push('needs ' + absent.map(engineName).join(' and ') + ', not installed');
    if (fetched.length) parts.push('first use downloads ' + fetched.map(engineName).join(' and '));
    return parts.length ? 'ℹ ' + parts.join(' · ') : '';
  }
  function optionRows(target, source) {
    return OPTION_ROWS.filter((r) => r.when(target, source));
  }
  // The options of a job: the non-empty stored values of the rows shown for the target only (a
  // value typed for another target must not change this conversion); numbers as numbers except
  // for the text keys; crf also sets quality.
  function collectOptions(values, rows) {
    const opts = {};
    for (const r of rows) {
      const v = values[r.key];
      if (v == null || String(v) === '') continue;
      const s = String(v);
      opts[r.key] = !has(TEXT_KEYS, r.key) && /^-?\d+(\.\d+)?$/.test(s) ? Number(s) : s;
    }
    if (Object.prototype.hasOwnProperty.call(opts, 'crf')) opts.quality = opts.crf;
    return opts;
  }
  function fmtBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    return (n / 1048576).toFixed(1) + ' MB';
  }
  function countText(n) {
    if (!n) return 'No files yet: add some, or open a document first';
    return n === 1 ? '1 file' : n + ' files';
  }
  // What each file's targets are asked for by: its format, or for a font the file itself, whose
  // outlines decide between ttf and otf. Each once, in the files' order.
  function targetQueries(paths) {
    const keys = [];
    for (const p of paths) {
      const f = pageFormat(p);
      const k = categoryOf(f) === 'Fonts' ? p : f;
      if (!has(keys, k)) keys.push(k);
    }
    return keys;
  }
  function hintText(fileCount, formats, common) {
    if (!fileCount || common.length) return '';
    if (formats.length > 1) return 'These files have no format in common to convert to; convert them in groups of the same type.';
    return 'Marrowquill has no conversion for .' + (formats[0] || '') + ' files yet.';
  }
  // The bar and status of an event that is not the last.
  function progressOf(ev) {
    const index = Number(ev.index) || 0;
    const total = Number(ev.total) || 0;
    const fraction = Number(ev.fraction) || 0;
    const pct = Math.round(((index + fraction) / Math.max(1, total)) * 100);
    let status = 'Converting ' + (index + 1) + ' of ' + total + ': ' + (ev.file || '');
    if (fraction !== 0) status += ' (' + Math.round(fraction * 100) + '%)';
    return { pct, status };
  }
  // A file the Stop button came during is stopped, not failed. Only a stop ends a job early, so
  // the last file of a job that did not reach its end was stopped whatever its error says.
  const isStopped = (r) => !!r && !r.ok && r.error === 'cancelled';
  function stoppedAt(results, total) {
    const last = results.length - 1;
    return results.map((r, i) => isStopped(r) || (i === last && results.length < total && !!r && !r.ok));
  }
  // The last event's line: every file of the job counted, the ones never started too.
  function summaryOf(results, total) {
    const n = Math.max(results.length, Number(total) || 0);
    const ok = results.filter((r) => r && r.ok).length;
    const stopped = stoppedAt(results, n).filter(Boolean).length;
    const failed = results.length - ok - stopped;
    const notStarted = n - results.length;
    return ok + ' of ' + n + ' converted' + (failed ? ', ' + failed + ' failed' : '') +
      (stopped ? ', ' + stopped + ' stopped' : '') + (notStarted ? ', ' + notStarted + ' not started' : '');
  }
  // The bar of the last event, in per cent: full for a job that went through, else where it stopped
  // (the last progress it reported, or the files it finished).
  function doneBar(results, total, lastPct) {
    const n = Math.max(results.length, Number(total) || 0);
    const stopped = results.length < n || stoppedAt(results, n).some(Boolean);
    if (!stopped) return 100;
    const finished = stoppedAt(results, n).filter((x) => !x).length;
    const at = Math.round(finished / Math.max(1, n) * 100);
    return Math.max(at, Math.min(100, Number(lastPct) || 0));
  }

  const helpers = {
    CATEGORIES, NAMES, ENGINES, OPTION_ROWS, pageFormat, categoryOf, displayName, engineName, commonTargets,
    filterTargets, groupTargets, chipTitle, noteLine, optionRows, collectOptions, fmtBytes, countText, hintText,
    targetQueries, progressOf, summaryOf, doneBar, isStopped, stoppedAt,
  };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ---- the panel ----

  const app = root.kxApp;
  if (!app) return;
  const { go, toast, h, errText, openExternal, reveal } = app;
  root.kx = root.kx || {};

  function button(label, onClick, cls) {
    const b = h('button', cls || '', label);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }

  // Panel state, kept while the page lives; the option values survive targets and openings.
  const st = {
    files: [], targets: [], picked: '', outDir: '', jobId: 0, running: false, filter: '', values: {},
    refreshSeq: 0,
    early: [], // events that arrived while the start's answer was still on its way
  };
  let ui = null;

  function build() {
    const panel = h('section', 'cv-panel');
    panel.id = 'convert';
    panel.hidden = true;
    panel.appendChild(h('h1', '', 'Convert'));
    panel.appendChild(h('p', 'cv-lead', 'Pick the files, pick what they should become, press Convert. The originals are never changed: the results are new files next to them (or in the folder you choose).'));

    const files = h('div', 'cv-sec');
    files.appendChild(h('h2', '', 'Files'));
    const chips = h('div', 'cv-files');
    const more = h('div', 'cv-more');
    const fileBar = h('div', 'cv-row');
    const count = h('span', 'cv-count');
    fileBar.append(button('Add files…', addFiles), button('Clear', () => { st.files = []; refreshFiles(); }), count);
    files.append(chips, more, fileBar);

    const to = h('div', 'cv-sec');
    to.appendChild(h('h2', '', 'Convert to'));
    const filter = h('input', 'cv-filter');
    filter.type = 'search';
    filter.spellcheck = false;
    filter.autocomplete = 'off';
    filter.placeholder = 'Type a format: pdf, mp3, docx, png …';
    filter.addEventListener('input', () => { st.filter = filter.value; drawTargets(); });
    const hint = h('div', 'cv-hint');
    const targets = h('div', 'cv-targets');
    const note = h('div', 'cv-note');
    const options = h('div', 'cv-options');
    to.append(filter, hint, targets, note, options);

    const save = h('div', 'cv-sec');
    save.appendChild(h('h2', '', 'Save to'));
    const nextTo = h('input');
    nextTo.type = 'radio';
    nextTo.name = 'cv-dest';
    nextTo.checked = true;
    const inFolder = h('input');
    inFolder.type = 'radio';
    inFolder.name = 'cv-dest';
    const folderText = h('span', 'cv-folder', 'choose…');
    const l1 = h('label', 'cv-choice');
    l1.append(nextTo, ' Next to each original');
    const l2 = h('label', 'cv-choice');
    l2.append(inFolder, ' Folder: ', folderText);
    nextTo.addEventListener('change', () => { if (nextTo.checked) st.outDir = ''; });
    inFolder.addEventListener('change', () => { if (inFolder.checked && !st.outDir) chooseFolder(); });
    save.append(l1, l2, button('Choose folder…', chooseFolder));

    const run = h('div', 'cv-run');
    const convert = button('Convert', start, 'cv-go');
    convert.disabled = true;
    const stop = button('Stop', stopJob);
    stop.hidden = true;
    const status = h('span', 'cv-status');
    run.append(convert, stop, button('Close', hide), status);
    const bar = h('div', 'cv-bar');
    const fill = h('div', 'cv-fill');
    bar.appendChild(fill);
    bar.hidden = true;
    const results = h('div', 'cv-results');

    panel.append(files, to, save, run, bar, results);
    document.getElementById('content').appendChild(panel);
    ui = { panel, chips, more, count, filter, hint, targets, note, options, nextTo, inFolder, folderText, convert, stop, status, bar, fill, results };
  }

  function show(paths) {
    if (!ui) build();
    st.files = paths.filter((p) => p).map((p) => app.norm(p));
    st.picked = '';
    st.filter = '';
    ui.filter.value = '';
    ui.results.textContent = '';
    ui.status.textContent = '';
    ui.fill.style.width = '0%';
    ui.bar.hidden = !st.running;
    ui.panel.hidden = false;
    refreshFiles();
  }
  function hide() { if (ui) ui.panel.hidden = true; }
  function shown() { return !!ui && !ui.panel.hidden; }

  async function refreshFiles() {
    const seq = ++st.refreshSeq;
    ui.chips.textContent = '';
    st.files.slice(0, 200).forEach((p, i) => {
      const chip = h('span', 'cv-chip');
      chip.title = root.kxLib.shown(p);
      const fmt = pageFormat(p);
      chip.appendChild(h('span', 'cv-name', app.base(p)));
      if (fmt) chip.appendChild(h('span', 'cv-ext', '.' + fmt));
      const x = button('×', () => { st.files.splice(i, 1); refreshFiles(); }, 'cv-x');
      x.title = 'Remove';
      chip.appendChild(x);
      ui.chips.appendChild(chip);
    });
    ui.more.textContent = st.files.length > 200 ? '… and ' + (st.files.length - 200) + ' more' : '';
    ui.count.textContent = countText(st.files.length);

    const formats = [];
    for (const p of st.files) { const f = pageFormat(p); if (!has(formats, f)) formats.push(f); }
    const answers = await Promise.all(targetQueries(st.files).map((q) => go('kxConvTargets', q).catch(() => null)));
    if (seq !== st.refreshSeq) return; // a newer refresh is on its way
    st.targets = formats.length ? commonTargets(answers) : [];
    if (st.picked && !st.targets.some((r) => r.to === st.picked)) st.picked = '';
    ui.hint.textContent = hintText(st.files.length, formats, st.targets);
    drawTargets();
  }

  async function addFiles() {
    let picked;
    try {
      picked = await go('kxPickFiles');
    } catch (e) {
      toast(errText(e), true);
      return;
    }
    for (const p of list(picked)) if (p && !st.files.some((q) => app.same(q, p))) st.files.push(app.norm(p));
    refreshFiles();
  }

  function drawTargets() {
    ui.targets.textContent = '';
    const rows = filterTargets(st.targets, st.filter);
    for (const g of groupTargets(rows)) {
      const group = h('div', 'cv-group');
      group.appendChild(h('div', 'cv-cat', g.name));
      const chips = h('div', 'cv-chips');
      for (const r of g.rows) {
        const chip = button(displayName(r.to), () => { st.picked = r.to; drawTargets(); }, 'cv-target');
        chip.title = chipTitle(r);
        chip.dataset.to = r.to;
        if (r.to === st.picked) chip.classList.add('picked');
        if (isChain(r)) chip.classList.add('chain');
        if (downloads(r).length) {
          chip.classList.add('download');
          chip.appendChild(h('span', 'cv-dl', ' ⤓'));
        } else if (list(r.missing).length) {
          chip.classList.add('missing');
        }
        chips.appendChild(chip);
      }
      group.appendChild(chips);
      ui.targets.appendChild(group);
    }
    if (st.targets.length && !rows.length) {
      ui.targets.appendChild(h('div', 'cv-none', 'No format matches "' + st.filter.trim().toLowerCase() + '".'));
    }
    ui.convert.disabled = !(st.picked && st.files.length && !st.running);
    drawOptions();
  }

  function pickedRow() { return st.targets.find((r) => r.to === st.picked) || null; }

  function drawOptions() {
    ui.note.textContent = '';
    ui.options.textContent = '';
    const row = pickedRow();
    if (!row) { ui.note.hidden = true; return; }
    const note = noteLine(row);
    ui.note.textContent = note;
    ui.note.hidden = !note;
    for (const r of optionRows(row.to, pageFormat(st.files[0] || ''))) {
      const line = h('label', 'cv-opt');
      line.appendChild(h('span', 'cv-opt-label', r.label));
      let input;
      if (r.input.type === 'choice') {
        input = h('select');
        for (const o of r.input.options) {
          const opt = h('option', '', o);
          opt.value = o;
          input.appendChild(opt);
        }
        if (st.values[r.key]) input.value = st.values[r.key];
        input.addEventListener('change', () => { st.values[r.key] = input.value; });
      } else {
        input = h('input');
        input.type = r.input.type;
        if (r.input.min != null) input.min = String(r.input.min);
        if (r.input.max != null) input.max = String(r.input.max);
        input.placeholder = r.input.placeholder || '';
        input.value = st.values[r.key] == null ? '' : String(st.values[r.key]);
        input.addEventListener('input', () => { st.values[r.key] = input.value; });
      }
      input.dataset.key = r.key;
      line.appendChild(input);
      ui.options.appendChild(line);
    }
  }

  async function chooseFolder() {
    let f = '';
    try {
      f = await go('kxFolderDialog');
    } catch (e) {
      f = '';
    }
    if (f) {
      st.outDir = app.norm(f);
      ui.folderText.textContent = root.kxLib.shown(st.outDir);
      ui.inFolder.checked = true;
    } else if (!st.outDir) {
      ui.nextTo.checked = true;
    }
  }

  async function start() {
    const row = pickedRow();
    if (!row || !st.files.length || st.running) return;
    st.running = true;
    st.jobId = 0;
    st.early = [];
    st.lastPct = 0;
    ui.convert.disabled = true;
    ui.bar.classList.remove('stopped');
    ui.stop.hidden = false;
    ui.results.textContent = '';
    ui.bar.hidden = false;
    ui.fill.style.width = '0%';
    ui.status.textContent = 'Starting…';
    st.jobFiles = st.files.slice();
    const req = {
      files: st.jobFiles.slice(),
      to: row.to,
      outDir: st.outDir,
      opts: collectOptions(st.values, optionRows(row.to, pageFormat(st.files[0]))),
    };
    let id;
    try {
      id = await go('kxConvStart', req);
    } catch (e) {
      st.running = false;
      st.jobId = 0;
      st.early = [];
      ui.status.textContent = '';
      ui.stop.hidden = true;
      toast(errText(e), true);
      drawTargets();
      return;
    }
    st.jobId = Number(id) || 0;
    // A short job may have reported before its id arrived: replay what it sent.
    const early = st.early.filter((ev) => ev && Number(ev.job) === st.jobId);
    st.early = [];
    for (const ev of early) onProgress(ev);
  }

  function stopJob() {
    if (st.jobId) go('kxConvCancel', st.jobId).catch(() => {});
  }

  function resultRow(r, stopped) {
    const line = h('div', 'cv-result ' + (r.ok ? 'ok' : stopped ? 'stopped' : 'failed'));
    line.appendChild(h('span', 'cv-mark', r.ok ? '✔ ' : stopped ? '■ ' : '✖ '));
    line.appendChild(h('span', 'cv-src', app.base(r.in || '')));
    if (r.ok) {
      const out = String(r.out || '');
      line.appendChild(h('span', 'cv-out', ' → ' + app.base(out) + (r.bytes ? ' (' + fmtBytes(r.bytes) + ')' : '')));
      // What the output lacks that the target's note could not say beforehand.
      if (r.note) line.appendChild(h('span', 'cv-note', ' — ' + String(r.note)));
      const acts = h('span', 'cv-acts');
      acts.append(
        button('Open', () => openExternal(out)),
        button('Show in folder', () => reveal(out)),
        button('View in Marrowquill', () => {
          hide();
          Promise.resolve(app.openPath(out)).catch((e) => toast(errText(e), true));
        }));
      line.appendChild(acts);
    } else if (stopped) {
      line.appendChild(h('span', 'cv-stopped', ' stopped'));
    } else {
      line.appendChild(h('span', 'cv-err', ' ' + (r.error || 'failed')));
    }
    return line;
  }
  // A file of the job that the stop came before.
  function notStartedRow(p) {
    const line = h('div', 'cv-result notstarted');
    line.append(h('span', 'cv-mark', '○ '), h('span', 'cv-src', app.base(p)), h('span', 'cv-stopped', ' not started'));
    return line;
  }

  function onProgress(ev) {
    if (!ui || !ev || typeof ev !== 'object') return;
    if (st.running && !st.jobId) {
      // The answer of kxConvStart is still on its way; keep the events (the last one above all).
      if (st.early.length < 5000 || ev.done) st.early.push(ev);
      return;
    }
    if (!st.jobId || Number(ev.job) !== st.jobId) return;
    if (!ev.done) {
      const p = progressOf(ev);
      st.lastPct = p.pct;
      ui.fill.style.width = p.pct + '%';
      ui.status.textContent = root.kxLib.shown(p.status);
      return;
    }
    st.running = false;
    st.jobId = 0;
    ui.stop.hidden = true;
    const results = list(ev.results).filter((r) => r && typeof r === 'object');
    const total = Math.max(results.length, Number(ev.total) || 0);
    const pct = doneBar(results, total, st.lastPct);
    ui.fill.style.width = pct + '%';
    ui.bar.classList.toggle('stopped', pct < 100 || stoppedAt(results, total).some(Boolean));
    ui.status.textContent = summaryOf(results, total);
    ui.results.textContent = '';
    const stopped = stoppedAt(results, total);
    results.forEach((r, i) => ui.results.appendChild(resultRow(r, stopped[i])));
    for (const p of (st.jobFiles || []).slice(results.length, total)) ui.results.appendChild(notStartedRow(p));
    const folder = st.outDir || (st.files[0] ? app.dirOf(st.files[0]) : '');
    if (folder && typeof app.refreshDir === 'function') {
      try { app.refreshDir(folder); } catch (e) { /* the sidebar may not show that folder */ }
    }
    drawTargets();
  }

  root.kx.convertFiles = function (paths) { show(list(paths).map(String)); };
  app.closeConvert = hide;
  root.kx.convProgress = onProgress;

  // The toolbar button for the document of the active tab, shown only when that tab has a file.
  const btnConvert = h('button', '', 'Convert…');
  btnConvert.id = 'btn-convert';
  btnConvert.title = 'Convert this document to another format';
  btnConvert.hidden = true;
  btnConvert.addEventListener('click', () => {
    const t = app.activeTab();
    show(t && t.path ? [t.path] : []);
  });
  const find = document.getElementById('btn-find');
  if (find && find.parentNode) find.parentNode.insertBefore(btnConvert, find);
  else if (app.ui && app.ui.actions) app.ui.actions.appendChild(btnConvert);
  setInterval(() => {
    const t = app.activeTab();
    btnConvert.hidden = !(t && t.path);
  }, 400);

  // Escape belongs to the panel while it is shown (the tab under it keeps its editing state); it
  // closes the panel only when no job runs.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !shown()) return;
    e.preventDefault();
    e.stopPropagation();
    if (!st.running) hide();
  }, true);

  // ---- styles (the page's style sheets stay the shell's) ----
  const css = `
#convert { position: absolute; inset: 0; z-index: 30; overflow: auto; padding: 18px 28px 40px; background: var(--bg); color: var(--fg); }
#convert h1 { margin: 0 0 4px; font-size: 22px; }
#convert h2 { margin: 0 0 8px; font-size: 15px; }
#convert .cv-lead { margin: 0 0 16px; color: var(--muted); max-width: 760px; }
#convert .cv-sec { margin: 0 0 18px; padding: 12px 14px; border: 1px solid var(--line); border-radius: 8px; }
#convert .cv-row { display: flex; align-items: center; gap: 8px; margin-top: 8px; }
#convert .cv-count, #convert .cv-more, #convert .cv-hint, #convert .cv-none { color: var(--muted); }
#convert .cv-hint:empty { display: none; }
#convert .cv-hint { margin: 6px 0; color: var(--warn); }
#convert .cv-files { display: flex; flex-wrap: wrap; gap: 6px; }
#convert .cv-chip { display: inline-flex; align-items: center; gap: 4px; padding: 2px 4px 2px 10px; border: 1px solid var(--line); border-radius: 14px; background: var(--hover); max-width: 340px; }
#convert .cv-chip .cv-name { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
#convert .cv-chip .cv-ext { color: var(--muted); font-size: 12px; }
#convert .cv-chip .cv-x { border: 0; background: none; padding: 0 6px; cursor: pointer; color: var(--muted); }
#convert .cv-chip .cv-x:hover { color: var(--err); }
#convert .cv-filter { width: 100%; max-width: 420px; margin-bottom: 8px; }
#convert .cv-group { margin: 6px 0 10px; }
#convert .cv-cat { font-size: 12px; color: var(--muted); text-transform: uppercase; letter-spacing: .04em; margin-bottom: 4px; }
#convert .cv-chips { display: flex; flex-wrap: wrap; gap: 6px; }
#convert .cv-target { border: 1px solid var(--line); border-radius: 14px; padding: 3px 12px; background: var(--bg); cursor: pointer; }
#convert .cv-target:hover:not(.picked) { background: var(--hover); }
#convert .cv-target.chain { border-style: dashed; }
#convert .cv-target.picked { background: var(--accent); color: var(--accent-fg); border-color: var(--accent); }
#convert .cv-target .cv-dl { color: var(--warn); }
#convert .cv-target.picked .cv-dl { color: inherit; }
#convert .cv-note { margin: 10px 0 6px; color: var(--muted); }
#convert .cv-options { display: grid; grid-template-columns: max-content minmax(160px, 280px); gap: 6px 12px; align-items: center; }
#convert .cv-opt { display: contents; }
#convert .cv-choice { display: block; margin: 4px 0; }
#convert .cv-folder { font-family: var(--code-font); }
#convert .cv-run { display: flex; align-items: center; gap: 8px; margin: 4px 0 10px; }
#convert .cv-go:not(:disabled) { background: var(--accent); color: var(--accent-fg); border-color: var(--accent); }
#convert .cv-status { color: var(--muted); }
#convert .cv-bar { height: 8px; max-width: 760px; border-radius: 4px; background: var(--hover); overflow: hidden; margin-bottom: 12px; }
#convert .cv-fill { height: 100%; width: 0; background: var(--accent); transition: width .2s; }
#convert .cv-bar.stopped .cv-fill { background: var(--muted); }
#convert .cv-result { padding: 4px 0; border-bottom: 1px solid var(--line); }
#convert .cv-result.ok .cv-mark { color: var(--ok); }
#convert .cv-result.failed .cv-mark, #convert .cv-result .cv-err { color: var(--err); }
#convert .cv-result.stopped .cv-mark, #convert .cv-result.notstarted .cv-mark, #convert .cv-result .cv-stopped { color: var(--muted); }
#convert .cv-acts { margin-left: 10px; }
#convert .cv-acts button { margin-right: 4px; font-size: 12px; padding: 1px 8px; }
`;
  const style = document.createElement('style');
  style.id = 'convert-css';
  style.textContent = css;
  document.head.appendChild(style);
})(typeof window !== 'undefined' ? window : globalThis);
