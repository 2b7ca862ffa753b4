// Big Markdown documents: showing, the editor's preview and find come in by parts, so the page
// keeps answering, and end exactly as the whole would.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, write } from './app.mjs';

const skip = skipReason() || false;

// About 600 KB of Markdown with every kind of block and 7,000 times the word "needle".
function bigMarkdown() {
  const out = [];
  for (let i = 0; i < 3000; i++) {
    const w = 'needle ';
    if (i % 7 === 0) out.push('## Part ' + i + '\n\n');
    if (i % 11 === 0) out.push('| a | b |\n|---|---|\n| ' + w + i + ' | <span class="x">raw</span> |\n\n');
    else if (i % 13 === 0) out.push('```\ncode ' + i + ' < > &\n```\n\n');
    out.push(w + 'Some *emphasis* and **strong** words, a [link](other.md#part), café ✓ 😀 ' + 'filler text '.repeat(10) + (i < 1000 ? ' needle needle' : ' needle') + '\n\n');
  }
  return out.join('');
}

// Records, while `run` goes, how many separate tasks added nodes under the active pane and the
// texts the find counter showed.
async function watched(page, run) {
  await page.evaluate(() => {
    window.__seen = { adds: 0, counts: [] };
    window.__obs = new MutationObserver((list) => {
      let added = false;
      for (const m of list) {
        if (m.addedNodes.length && m.target.closest && m.target.closest('article.doc')) added = true;
      }
      if (added) window.__seen.adds++;
      const t = window.kxApp.activeTab();
      const c = t && t.findCount && t.findCount.textContent;
      if (c && c !== window.__seen.counts[window.__seen.counts.length - 1]) window.__seen.counts.push(c);
    });
    window.__obs.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await run();
  await page.waitForFunction(() => {
    const t = window.kxApp.activeTab();
    return t && !t.drawing && !t.findCount.dataset.busy;
  }, null, { timeout: 60000 });
  return page.evaluate(() => { window.__obs.disconnect(); return window.__seen; });
}

// The article as one whole insertion of the same HTML would have made it.
const sameAsWhole = (page, sel) => page.evaluate((s) => {
  const t = window.kxApp.activeTab();
  const whole = document.createElement('article');
  window.kxApp.putHTML(whole, t.html);
  return whole.innerHTML === document.querySelector(s).innerHTML;
}, sel);

test('a big Markdown file is shown, previewed and searched by parts', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'big.md'), bigMarkdown());
  const app = await startApp(t, { args: [] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;

  const shown = await watched(page, () => page.evaluate((p) => window.kxApp.openPath(p), file));
  assert.ok(shown.adds > 1, 'the document came in one piece');
  assert.ok(await sameAsWhole(page, '.pane.active article.doc'));
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pane.active article.doc script').length), 0);

  // Find: the first hit is shown before all are marked; the count stops at 5,000.
  const found = await watched(page, () => page.evaluate(() => window.kxApp.openFind(window.kxApp.activeTab(), 'NEEDLE')));
  assert.ok(found.counts.length > 1, 'the count came in one piece: ' + found.counts.join(', '));
  assert.match(found.counts[0], /^1 of \d+$/);
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().findCount.textContent), '1 of 5000');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pane.active mark.kxf').length), 5000);
  await page.evaluate(() => window.kxApp.findStep(window.kxApp.activeTab(), 1));
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().findCount.textContent), '2 of 5000');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pane.active mark.kxf.cur').length), 1);
  // A new search ends the unfinished one: only its own marks stay.
  await page.evaluate(() => {
    const a = window.kxApp;
    const tab = a.activeTab();
    a.openFind(tab, 'needle');
    a.openFind(tab, 'café');
  });
  await page.waitForFunction(() => !window.kxApp.activeTab().findCount.dataset.busy);
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().findCount.textContent), '1 of 3000');
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('.pane.active mark.kxf')].every((m) => m.textContent.toLowerCase() === 'café')), true);
  await page.evaluate(() => window.kxApp.closeFind(window.kxApp.activeTab()));
  assert.equal(await page.evaluate(() => document.querySelectorAll('.pane.active mark.kxf').length), 0);
  assert.ok(await sameAsWhole(page, '.pane.active article.doc'));

  // Edit: the preview comes in by parts too; typing marks the tab dirty at once, typing back cleans it.
  const edited = await watched(page, () => page.evaluate(() => window.kxApp.toggleEdit()));
  assert.ok(edited.adds > 1, 'the preview came in one piece');
  assert.ok(await sameAsWhole(page, '.pane.active .preview article.doc'));
  await page.evaluate(() => { const ta = document.querySelector('.pane.active textarea.edit'); ta.focus(); ta.setSelectionRange(5, 5); });
  await page.keyboard.type('x');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().dirty), true);
  assert.match(await page.textContent('#st-right'), /^Unsaved changes {2}· {2}editing, \d+ lines$/);
  await page.keyboard.press('Backspace');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().dirty), false);
  assert.match(await page.textContent('#st-right'), /^Saved {2}· {2}editing, \d+ lines$/);

  // Keys typed at once on entering Edit, while the preview is still coming in, go into the text.
  await page.evaluate(() => window.kxApp.toggleEdit());
  await page.waitForFunction(() => !window.kxApp.activeTab().drawing);
  await page.evaluate(() => window.kxApp.toggleEdit());
  await page.keyboard.type('Qz');
  await page.waitForFunction(() => !window.kxApp.activeTab().drawing);
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.pane.active textarea.edit')), true);
  // Where the caret was when the editor was left (the view did not move meanwhile).
  assert.equal(await page.evaluate(() => document.querySelector('.pane.active textarea.edit').value.slice(5, 7)), 'Qz');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().dirty), true);
});

// About 1.3 MB of text whose characters take one to four bytes, with quotes, backslashes, comment
// and script ends, line separators and both line ends, so that pieces of a big reply end anywhere.
function mixedText() {
  const unit = 'plain "quoted" \\ back\\slash */ end </script> é ✓ 😀 a\u2028b\r\n## Heading ✓\n\n';
  const out = [];
  for (let i = 0; out.length < 1.3e6 / unit.length; i++) out.push(unit.slice(i % 7) + i + '\n\n');
  return out.join('');
}

// A cheap fingerprint of a text's UTF-16 units, the same in Node and in the page.
function fingerprint(s) {
  let a = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) a = Math.imul(a ^ s.charCodeAt(i), 0x01000193) >>> 0;
  return s.length + ':' + a;
}

test('a big reply arrives whole, in pieces read from private files', { skip }, async (t) => {
  const dir = tempDir();
  const text = mixedText();
  const file = write(path.join(dir, 'mixed.md'), text);
  // What the bridge itself answers, without the page.
  const bin = path.join(process.env.MQ_BIN_DIR || path.resolve('build/bin'), 'kxcall');
  const direct = spawnSync(bin, ['kxLoad', JSON.stringify(file)], { env: Object.assign({}, process.env, { HOME: tempDir() }), encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(direct.status, 0, direct.stderr);
  const want = JSON.parse(direct.stdout);
  assert.equal(want.content, text);
  assert.ok(want.html.length > 1e6);

  const app = await startApp(t, { args: [] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const got = await page.evaluate(async ([p, fp]) => {
    const fingerprint = new Function('return ' + fp)();
    const files = [];
    const obs = new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.tagName === 'SCRIPT') files.push(n.src);
    });
    obs.observe(document.documentElement, { childList: true, subtree: true });
    const fi = await window.kxLoad(p);
    const html = await window.kxRender(fi.content, p);
    obs.disconnect();
    return { files, name: fi.name, kind: fi.kind, content: fingerprint(fi.content), html: fingerprint(fi.html), rendered: fingerprint(html), left: document.querySelectorAll('script[src*="mq-replies-"]').length };
  }, [file, fingerprint.toString()]);
  assert.equal(got.name, 'mixed.md');
  assert.equal(got.kind, 'md');
  assert.equal(got.content, fingerprint(want.content));
  assert.equal(got.html, fingerprint(want.html));
  assert.equal(got.rendered, fingerprint(want.html));
  assert.equal(got.left, 0, 'the reply scripts stay in the page');
  // Two replies of more than a megabyte each: a file for each value and several for its texts.
  assert.ok(got.files.length > 8, got.files.length + ' files');
  const folders = new Set();
  for (const url of got.files) {
    const f = decodeURIComponent(new URL(url).pathname);
    assert.match(path.basename(f), /^r[0-9a-f]{32}\.js$/);
    assert.equal(fs.statSync(f).mode & 0o777, 0o600, f);
    folders.add(path.dirname(f));
  }
  assert.equal(folders.size, 1);
  const folder = [...folders][0];
  assert.match(path.basename(folder), /^mq-replies-/);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  // A long list with no long text in it comes the same way, whole.
  const many = path.join(dir, 'many');
  fs.mkdirSync(many);
  for (let i = 0; i < 2500; i++) fs.writeFileSync(path.join(many, 'entry ' + String(i).padStart(4, '0') + ' é ✓ 😀 ' + 'x'.repeat(90) + '.md'), '');
  const listed = await page.evaluate(async (d) => {
    const files = [];
    const obs = new MutationObserver((list) => {
      for (const m of list) for (const n of m.addedNodes) if (n.tagName === 'SCRIPT') files.push(n.src);
    });
    obs.observe(document.documentElement, { childList: true, subtree: true });
    const r = await window.kxList(d, false);
    obs.disconnect();
    return { size: JSON.stringify(r).length, names: r.entries.map((e) => e.name), files: files.length, json: JSON.stringify(r) };
  }, many);
  assert.ok(listed.size > 256 * 1024, listed.size + ' bytes');
  assert.deepEqual(listed.names, fs.readdirSync(many).sort());
  // In slices of its rows, each a file.
  assert.ok(listed.files > 2, listed.files + ' files');
  const bridged = spawnSync(bin, ['kxList', JSON.stringify(many), 'false'], { env: Object.assign({}, process.env, { HOME: tempDir() }), encoding: 'utf8', maxBuffer: 1 << 26 });
  assert.equal(bridged.status, 0, bridged.stderr);
  assert.deepEqual(JSON.parse(listed.json), JSON.parse(bridged.stdout));

  // A reply of any shape arrives as the program gave it: long lists with long texts in their
  // items, a short list of many items, a key the page's objects have by themselves.
  const longText = (n) => {
    const s = mixedText().slice(0, n);
    return /[\ud800-\udbff]$/.test(s) ? s.slice(0, -1) : s;  // no half of a character at the cut
  };
  const odd = JSON.parse('{"__proto__": {"x": 1}}');
  odd.list = Array.from({ length: 3000 }, (_, i) => ({ i, name: 'item ' + i + ' é ✓ 😀 </script> ' + 'x'.repeat(120), ...(i === 1234 ? { text: longText(300000) } : {}) }));
  odd.nested = { rows: [Array.from({ length: 5000 }, (_, i) => 'r' + i), true] };
  odd.few = Array.from({ length: 400 }, (_, i) => i);
  odd.t = longText(700000);
  const back = await page.evaluate(async (sent) => {
    const v = JSON.parse(sent);
    await window.kxStateSet(v);
    const r = await window.kxStateGet();
    return { json: JSON.stringify(r), own: Object.prototype.hasOwnProperty.call(r, '__proto__'), proto: Object.getPrototypeOf(r) === Object.prototype };
  }, JSON.stringify(odd));
  assert.equal(back.json, JSON.stringify(odd));
  assert.ok(back.own && back.proto, '__proto__ is a key like any other');
  // The folder goes with the program.
  await app.close();
  assert.equal(fs.existsSync(folder), false);
});
