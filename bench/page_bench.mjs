// What a user feels in the window, taken in the real program's page (the real window under Xvfb with
// openbox when they are there, else headless): one key press in the Markdown editor against a plain
// text area of the same text in the same browser, at 300 KB and 3 MB; opening a 3.4 MB Markdown file,
// entering Edit on it (beside a plain text area of the same page taking the same text, the floor of
// any editor that is a text area) and finding a word with 5,000 hits, each with the longest task the
// page ran meanwhile (the page is frozen that long); showing a folder of 100,000 files in the
// sidebar, and the page starting on a session with that folder and two tabs. Every figure is the
// median and spread of interleaved runs.
//   node bench/page_bench.mjs [--runs N] [--headless] [--only open|folder]
// The program comes from build/bin (MQ_BIN_DIR overrides), as for the page tests.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startDisplay } from '../tools/e2e/harness.mjs';

const argv = process.argv.slice(2);
const runsAt = argv.indexOf('--runs');
const runs = runsAt >= 0 ? Math.max(1, Number(argv[runsAt + 1]) || 5) : 5;
const wantHeadless = argv.includes('--headless');
// --only open: the 3.4 MB open, Edit and Find rows alone (no typing rows); --only folder: the
// folder rows alone.
const onlyAt = argv.indexOf('--only');
const only = onlyAt >= 0 ? argv[onlyAt + 1] : '';

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  const med = n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  return { med, lo: s[0], hi: s[n - 1], n };
}
const ms = (x) => x.toFixed(1).padStart(8) + ' ms';
function row(name, xs) {
  const f = stats(xs);
  console.log('  ' + name.padEnd(34) + ' median ' + ms(f.med) + '   spread ' + f.lo.toFixed(1) + ' to ' + f.hi.toFixed(1) + ' ms   (' + f.n + ' runs)');
  return f;
}

// Markdown of about `size` bytes: headings, paragraphs, lists, a table and code, with the word
// "needle" `hits` times in all.
function markdown(size, hits) {
  const words = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore'.split(' ');
  let out = '';
  let i = 0;
  const blocks = [];
  while (out.length < size) {
    let para = '';
    for (let w = 0; w < 60; w++) para += words[(i * 7 + w) % words.length] + (w % 13 === 12 ? ', ' : ' ');
    const b = i % 10 === 0 ? '## Section ' + i + '\n\n' + para + '\n\n'
      : i % 10 === 3 ? '- item *one* ' + para.slice(0, 80) + '\n- item **two**\n- item `three`\n\n'
        : i % 10 === 6 ? '| a | b | c |\n|---|---|---|\n| ' + i + ' | x | y |\n\n'
          : i % 10 === 8 ? '```\ncode line ' + i + '\n```\n\n'
            : para + '[a link](other.md) and more.\n\n';
    blocks.push(b);
    out += b;
    i++;
  }
  // Spread the hits evenly over the paragraphs.
  const step = blocks.length / hits;
  for (let k = 0; k < hits; k++) {
    const j = Math.floor(k * step);
    blocks[j] = blocks[j].replace(/^(## Section \d+\n\n)?/, (m) => m + 'needle ');
  }
  return blocks.join('');
}

// Page helpers, evaluated in the page.
const pageWatch = () => {
  // The longest task since the last reset, from the page's own long-task records.
  if (!window.__mqLong) {
    window.__mqLong = { max: 0 };
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__mqLong.max = Math.max(window.__mqLong.max, e.duration); })
      .observe({ type: 'longtask', buffered: false });
  }
  window.__mqLong.max = 0;
};
const longest = (page) => page.evaluate(() => new Promise((r) => setTimeout(() => r(window.__mqLong.max), 150)));

// The peer of our text area: a plain one laid over the page, with the given text (null: the active
// tab's, taken in the page) and width. Shown, it is focused as ours is and the frame after its
// layout is noted; its keys go no further than its own box.
const plainArea = ({ text, width, shown }) => {
  const box = document.createElement('div');
  box.id = 'mqplain';
  box.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff' + (shown ? '' : ';display:none');
  const ta = document.createElement('textarea');
  ta.spellcheck = false;
  ta.style.cssText = 'height:100%;width:' + width;
  box.append(ta);
  for (const ev of ['keydown', 'keypress', 'keyup', 'input', 'beforeinput']) box.addEventListener(ev, (e) => e.stopPropagation());
  document.body.append(box);
  if (shown) {
    window.__mqShown = new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(Date.now()))));
    requestAnimationFrame(() => ta.focus({ preventScroll: true }));
  }
  ta.value = text == null ? window.kxApp.activeTab().content : text;
};

// From the key's event time to the frame after its input was handled. The probe is in place
// before the key is pressed.
const keyProbe = (sel) => {
  const ta = document.querySelector(sel);
  window.__mqKey = new Promise((resolve) => {
    const onKey = (e) => {
      ta.removeEventListener('keydown', onKey, true);
      const t0 = e.timeStamp;
      ta.addEventListener('input', () => {
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      }, { once: true });
    };
    ta.addEventListener('keydown', onKey, true);
  });
};

async function pressTimed(page, sel) {
  await page.evaluate(keyProbe, sel);
  await page.keyboard.press('x');
  return page.evaluate(() => window.__mqKey);
}

async function settled(page) {
  await page.waitForFunction(() => {
    const t = window.kxApp.activeTab();
    return t && !t.drawing && !(t.findCount && t.findCount.dataset.busy);
  }, null, { timeout: 120000, polling: 20 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function main() {
  let display = null;
  if (!wantHeadless) {
    display = await startDisplay();
    if (display.skip) { console.log('no window here (' + display.skip + '): headless figures'); display = null; }
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-page-bench-'));
  const small = path.join(dir, 'small.md');
  const big = path.join(dir, 'big.md');
  const huge = path.join(dir, 'huge.md');
  fs.writeFileSync(small, markdown(300 * 1024, 500));
  fs.writeFileSync(big, markdown(3 * 1024 * 1024, 5000));
  fs.writeFileSync(huge, markdown(3.4 * 1024 * 1024, 5000));
  const env = display ? { DISPLAY: display.display } : {};
  const app = await startApp({ args: [], headless: !display, env });
  const { page } = app;
  try {
    await page.waitForFunction(() => window.kxApp && window.kxApp.isReady(), null, { timeout: 30000 });
    console.log('page figures (' + (display ? 'window on ' + display.display : 'headless') + ', ' + runs + ' runs)');

    // ---- a folder of 100,000 files ----
    if (only === 'folder') {
      const many = path.join(dir, 'many');
      fs.mkdirSync(many);
      for (let i = 0; i < 100000; i++) fs.closeSync(fs.openSync(path.join(many, 'f' + String(i).padStart(6, '0') + '.md'), 'w'));
      const first = [], whole = [], long = [];
      for (let r = 0; r < runs; r++) {
        await page.evaluate(() => window.kxApp.setFolder('/'));
        await page.evaluate(pageWatch);
        // In the page: the frame after the first row is in the tree, and the listing's end.
        const t = await page.evaluate((d) => new Promise((resolve) => {
          const t0 = Date.now();
          const out = {};
          const tree = document.getElementById('tree');
          const seen = () => tree.querySelector('.row[data-path$="/f000000.md"]');
          const mo = new MutationObserver(() => {
            if (!seen()) return;
            mo.disconnect();
            requestAnimationFrame(() => { out.first = Date.now() - t0; if (out.whole != null) resolve(out); });
          });
          mo.observe(tree, { childList: true, subtree: true });
          window.kxApp.setFolder(d).then(() => { out.whole = Date.now() - t0; if (out.first != null) resolve(out); });
        }), many);
        first.push(t.first);
        whole.push(t.whole);
        long.push(await longest(page));
      }
      console.log('a folder of 100,000 files in the sidebar');
      row('first rows shown', first);
      row('listing done (setFolder)', whole);
      row('  longest task meanwhile', long);

      // The page starting again on the saved session (the folder and two tabs), as at a new start:
      // from the page's start to the first rows, to the tabs back, and to the page ready.
      const a = path.join(dir, 'a.md'), b = path.join(dir, 'b.md');
      fs.writeFileSync(a, '# Alpha\n');
      fs.writeFileSync(b, '# Beta\n');
      await page.evaluate(async ([x, y, d]) => {
        await window.kxApp.openPath(x);
        await window.kxApp.openPath(y);
        await window.kxApp.setFolder(d);
        window.kxApp.selectTab(window.kxApp.tabs()[0].id);
      }, [a, b, many]);
      await page.waitForFunction((d) => window.kxStateGet().then((st) => st.folder === d && st.tabs && st.tabs.length === 2), many);
      await page.addInitScript(() => {
        const out = window.__mqStart = {};
        const mo = new MutationObserver(() => {
          if (out.first == null && document.querySelector('#tree .row[data-path$="/f000000.md"]')) out.first = performance.now();
          if (out.tabs == null && window.kxApp && window.kxApp.tabs && window.kxApp.tabs().length === 2 && document.querySelector('.pane.active')) out.tabs = performance.now();
          if (out.first != null && out.tabs != null) mo.disconnect();
        });
        mo.observe(document, { childList: true, subtree: true });
      });
      const sFirst = [], sTabs = [], sReady = [];
      for (let r = 0; r < runs; r++) {
        await page.reload({ waitUntil: 'commit' });
        await page.waitForFunction(() => window.kxApp && window.kxApp.isReady && window.kxApp.isReady(), null, { timeout: 120000, polling: 10 });
        const t = await page.evaluate(() => Object.assign({ ready: performance.now() }, window.__mqStart));
        sFirst.push(t.first);
        sTabs.push(t.tabs);
        sReady.push(t.ready);
      }
      console.log('the page starting on a session with that folder and two tabs (from the page\'s start)');
      row('first rows shown', sFirst);
      row('tabs back', sTabs);
      row('page ready (polled)', sReady);
      return;
    }

    // ---- typing ----
    // The peer is a plain text area of the same text in the same page and window, laid over ours
    // while it is timed; the keys it gets go no further than its own box.
    for (const [label, file] of only === 'open' ? [] : [['300 KB', small], ['3 MB', big]]) {
      const text = fs.readFileSync(file, 'utf8');
      await page.evaluate(async (p) => { await window.kxApp.openPath(p, { edit: true }); }, file);
      await page.waitForSelector('.pane.active textarea.edit', { timeout: 120000 });
      await settled(page);
      await page.evaluate(plainArea, { text, width: '100%', shown: false });
      const ours = [];
      const peer = [];
      console.error('typing at ' + label);
      for (let r = 0; r < runs + 1; r++) {
        // Alternate which side goes first; the first round warms both up.
        const sides = r % 2 ? ['peer', 'ours'] : ['ours', 'peer'];
        for (const s of sides) {
          const sel = s === 'ours' ? '.pane.active textarea.edit' : '#mqplain textarea';
          await page.evaluate(([sel, on]) => {
            document.getElementById('mqplain').style.display = on ? '' : 'none';
            const ta = document.querySelector(sel);
            ta.focus();
            ta.setSelectionRange(ta.value.length >> 1, ta.value.length >> 1);
          }, [sel, s === 'peer']);
          await page.waitForTimeout(1500);
          await settled(page);
          const v = await pressTimed(page, sel);
          console.error('  ' + s + ' ' + v);
          if (r) (s === 'ours' ? ours : peer).push(v);
        }
      }
      console.log('one key press in the Markdown editor, ' + label);
      const a = row('ours', ours);
      const b = row('plain text area', peer);
      console.log('  ours/plain text area = ' + (a.med / b.med).toFixed(2));
      await page.evaluate(() => { document.getElementById('mqplain').remove(); const t = window.kxApp.activeTab(); window.kxApp.closeTab(t.id, true); });
    }

    // ---- open, edit, find on 3.4 MB ----
    const open = [], openLong = [], editText = [], edit = [], editLong = [], plain = [], plainLong = [], find = [], findLong = [], findFirst = [];
    for (let r = 0; r < runs; r++) {
      await page.evaluate(pageWatch);
      let t0 = Date.now();
      // Nothing comes back: the tab with its megabytes would be copied out of the page, in the
      // page's time.
      await page.evaluate(async (p) => { await window.kxApp.openPath(p); }, huge);
      await settled(page);
      open.push(Date.now() - t0);
      openLong.push(await longest(page));

      await page.evaluate(pageWatch);
      t0 = Date.now();
      // The text area painted with its text (typing can begin; the preview may still be coming)
      // is the frame after the one that laid it out, taken in the page: a call from here would
      // queue behind the preview's parts.
      await page.evaluate(() => {
        window.__mqShown = new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(Date.now()))));
        window.kxApp.toggleEdit();
      });
      await page.waitForSelector('.pane.active textarea.edit', { timeout: 120000 });
      await settled(page);
      edit.push(Date.now() - t0);
      editText.push((await page.evaluate(() => window.__mqShown)) - t0);
      editLong.push(await longest(page));
      await page.evaluate(() => window.kxApp.toggleEdit());
      await settled(page);

      // The floor of entering Edit: a plain text area in the same page taking the same text,
      // focused and shown.
      await page.evaluate(pageWatch);
      t0 = Date.now();
      await page.evaluate(plainArea, { text: null, width: '50%', shown: true });
      plain.push((await page.evaluate(() => window.__mqShown)) - t0);
      plainLong.push(await longest(page));
      await page.evaluate(() => { document.getElementById('mqplain').remove(); });
      await settled(page);

      await page.evaluate(pageWatch);
      t0 = Date.now();
      const first = page.waitForFunction(() => /^\d+ of \d+$/.test(window.kxApp.activeTab().findCount.textContent), null, { timeout: 120000, polling: 'raf' })
        .then(() => Date.now() - t0);
      await page.evaluate(() => window.kxApp.openFind(window.kxApp.activeTab(), 'needle'));
      findFirst.push(await first);
      await settled(page);
      find.push(Date.now() - t0);
      findLong.push(await longest(page));
      const count = await page.evaluate(() => window.kxApp.activeTab().findCount.textContent);
      if (r === 0) console.log('find shows "' + count + '"');
      await page.evaluate(() => { const a = window.kxApp; const t = a.activeTab(); a.closeFind(t); a.closeTab(t.id, true); });
    }
    console.log('a 3.4 MB Markdown file');
    row('open, shown whole', open);
    row('  longest task meanwhile', openLong);
    row('enter Edit, text area shown', editText);
    row('enter Edit, shown whole', edit);
    row('  longest task meanwhile', editLong);
    const pl = row('plain text area, same text, shown', plain);
    row('  longest task meanwhile', plainLong);
    console.log('  enter Edit/plain text area = ' + (stats(edit).med / pl.med).toFixed(2));
    row('find 5,000 hits, first shown', findFirst);
    row('find 5,000 hits, all marked', find);
    row('  longest task meanwhile', findLong);
  } finally {
    await app.stop();
    if (display) await display.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
