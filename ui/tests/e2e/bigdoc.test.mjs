// Big Markdown documents: showing, the editor's preview and find come in by parts, so the page
// keeps answering, and end exactly as the whole would.
import test from 'node:test';
import assert from 'node:assert/strict';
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
  assert.equal(await page.evaluate(() => document.querySelector('.pane.active textarea.edit').value.slice(0, 2)), 'Qz');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().dirty), true);
});
