// A hostile Markdown file runs nothing in the page, in the view and in the editor's preview.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { skipReason, startApp, tempDir, write } from './app.mjs';

const skip = skipReason() || false;

const HOSTILE = `# Hostile

<script>window.__pwned = 'script'</script>

<iframe srcdoc="<script>parent.__pwned = 'srcdoc'</script>"></iframe>

<form action="https://example.com/steal"><input name="q" value="x"><button id="send">Send</button></form>

[md link](javascript:window.__pwned='md-link')

<a id="raw" href="javascript:window.__pwned='raw-link'">raw link</a>

<a id="spaced" href=" JaVaScRiPt:window.__pwned='spaced'">spaced link</a>

<img id="broken" src="missing.png" onerror="window.__pwned='onerror'">

<img id="inline" src="data:image/png;base64,iVBORw0KGgo=" onload="window.__pwned='onload'">

<object data="x.swf"></object><embed src="x.swf"><base href="https://example.com/"><meta http-equiv="refresh" content="0;url=https://example.com/">

<svg><a xlink:href="javascript:window.__pwned='svg'"><text x="5" y="15">svg link</text></a></svg>

<div id="clickme" onclick="window.__pwned='click'">click me</div>

<a id="web" href="https://example.com/ok">web link</a>
`;

// What must not be in a rendered document; returns the list of offences found.
function offences(rootSel) {
  const root = document.querySelector(rootSel);
  if (!root) return ['no document element'];
  const out = [];
  for (const el of root.querySelectorAll('script,iframe,frame,object,embed,form,base,meta')) out.push('element ' + el.tagName);
  for (const el of root.querySelectorAll('*')) {
    for (const a of el.attributes) {
      const v = a.value.replace(/[\u0000-\u0020]/g, '').toLowerCase();
      if (a.name.toLowerCase().startsWith('on')) out.push('attribute ' + a.name + ' on ' + el.tagName);
      if (v.startsWith('javascript:')) out.push('javascript address in ' + a.name);
      if (a.name === 'srcdoc') out.push('srcdoc');
    }
  }
  return out;
}

test('the sanitiser against a hostile Markdown file', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'hostile.md'), HOSTILE);
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const start = page.url();
  await page.waitForSelector('.pane.active article.doc h1');
  assert.deepEqual(await page.evaluate(offences, '.pane.active article.doc'), []);
  // Clicks on what is left run nothing and never navigate the page.
  for (const sel of ['#user-content-clickme', '#user-content-raw', '#user-content-spaced', 'a:has-text("md link")']) {
    const n = await page.locator('.pane.active article.doc ' + sel).count();
    if (n) await page.click('.pane.active article.doc ' + sel);
  }
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(page.url(), start);
  // Inline pictures and web links stay.
  assert.match(await page.getAttribute('.pane.active #user-content-inline', 'src'), /^data:image\/png;base64,/);
  assert.equal(await page.getAttribute('.pane.active #user-content-web', 'href'), 'https://example.com/ok');
  // The page has no script but its own: its files, each read from its file or carried inside the
  // page under its file's name (and then allowed by its hash alone).
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => s.getAttribute('src') || s.dataset.src));
  assert.deepEqual(scripts, ['vendor/highlight.js', 'vendor/purify.js', 'lib-path.js', 'lib.js', 'lib-markup.js', 'lib-snip.js', 'core.js', 'tabs.js',
    'viewers.js', 'viewers-clean.js', 'viewers-links.js', 'viewers-code.js', 'viewers-markdown.js', 'viewers-html.js', 'viewers-font.js', 'viewers-image.js',
    'find.js', 'edit.js', 'sidebar.js', 'keys.js', 'ctxmenu.js', 'ocr.js', 'listen.js', 'start.js', 'settings.js', 'convert.js', 'fileops.js',
    'fileops-select.js', 'fileops-ops.js', 'fileops-sync.js', 'fileops-favs.js', 'fileops-menu.js', 'fileops-keys.js', 'fileops-drag.js',
    'fileops-start.js',
    'annotate-canvas.js', 'annotate-ruler.js', 'annotate-history.js', 'annotate-tools.js', 'annotate-bitmap.js', 'annotate-text.js',
    'annotate-gestures.js', 'annotate-ocr.js', 'annotate.js', 'snip.js',
    'snip-picker.js', 'snip-pointer.js', 'snip-save.js', 'snip-button.js', 'snip-settings.js', 'snip-recbar.js', 'snip-start.js']);
  assert.ok(scripts.every((s) => s && !/^[a-z]+:/i.test(s)), 'only the page\'s own files: ' + scripts);

  // The editor's preview takes the same cleaning.
  await page.keyboard.press('Control+e');
  await page.waitForSelector('.pane.active .preview article.doc h1');
  await page.evaluate(() => {
    const ta = document.querySelector('.pane.active textarea.edit');
    ta.setSelectionRange(ta.value.length, ta.value.length);
    ta.focus();
  });
  await page.keyboard.type('\n<img src="y.png" onerror="window.__pwned=\'typed\'">\n');
  await page.waitForFunction(() => document.querySelectorAll('.pane.active .preview img').length >= 3);
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(offences, '.pane.active .preview article.doc'), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
