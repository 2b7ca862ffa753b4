// Editing, saving with the conflict question, reloading, line endings and new files.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, waitToast, until } from './app.mjs';

const skip = skipReason() || false;
const isDirty = (page) => page.evaluate(() => window.kxApp.activeTab().dirty);
// Another program writes the file, with a time that surely differs from the one the page holds.
function changeOnDisk(file, text) {
  fs.writeFileSync(file, text);
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(file, later, later);
}
async function typeAtEnd(page, text) {
  await page.evaluate(() => {
    const ta = document.querySelector('.pane.active textarea.edit');
    ta.focus();
    ta.setSelectionRange(ta.value.length, ta.value.length);
  });
  await page.keyboard.type(text);
}

test('edit, type back to clean, save, conflict on save, keep my version', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'a.md'), '# Title\n\nBody text.\n');
  const app = await startApp(t, { args: [file], dialogs: [{ confirm: true }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc');
  assert.ok(await page.locator('#btn-edit').isVisible());
  await page.keyboard.press('Control+e');
  await page.waitForSelector('.pane.active textarea.edit');
  assert.equal(await page.textContent('#btn-edit'), 'Done');
  assert.equal(await isDirty(page), false);
  await typeAtEnd(page, 'x');
  assert.equal(await isDirty(page), true);
  assert.ok(await page.locator('.tab.active.dirty').count());
  assert.match(await page.textContent('#crumbs'), /● unsaved$/);
  assert.match(await page.textContent('#st-right'), /^Unsaved changes  ·  editing, 4 lines$/);
  await page.keyboard.press('Backspace');
  assert.equal(await isDirty(page), false);
  // The live preview follows the text.
  await typeAtEnd(page, '\nMore **words**.');
  await page.waitForFunction(() => /More (\*\*)?words/.test(document.querySelector('.pane.active .preview').textContent));
  // Tab inserts two spaces.
  await page.keyboard.press('Tab');
  assert.ok((await page.inputValue('.pane.active textarea.edit')).endsWith('.  '));

  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved a.md');
  assert.equal(fs.readFileSync(file, 'utf8'), '# Title\n\nBody text.\n\nMore **words**.  ');
  assert.equal(await isDirty(page), false);
  await page.keyboard.press('Control+s');
  await waitToast(page, 'No changes to save');

  // Another program changes the file while the tab holds edits: the bar, once.
  await typeAtEnd(page, ' mine');
  changeOnDisk(file, 'theirs\n');
  await page.waitForSelector('.pane.active .changebar:not([hidden])', { timeout: 60000 });
  assert.match(await page.textContent('.pane.active .changebar'), /^This file changed on disk while you were editing it\. /);
  await page.click('.pane.active .changebar >> text=Keep my version');
  assert.ok(await page.locator('.pane.active .changebar').isHidden());
  await page.waitForTimeout(2500);
  assert.ok(await page.locator('.pane.active .changebar').isHidden(), 'the bar does not come back');
  // The save meets the conflict question; the scripted answer overwrites.
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved a.md');
  assert.equal(fs.readFileSync(file, 'utf8'), '# Title\n\nBody text.\n\nMore **words**.   mine');
  // The other program's version went to the backups first.
  const info = await page.evaluate(() => window.kxInfo());
  const kept = fs.readdirSync(info.backups).map((n) => fs.readFileSync(path.join(info.backups, n), 'utf8'));
  assert.ok(kept.includes('theirs\n'), 'backup of the disk version');
});

test('a clean tab reloads when its file changes; reload and lose my edits', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'b.md'), 'first version\n');
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc');
  changeOnDisk(file, 'second version\n');
  await waitToast(page, 'b.md changed on disk, reloaded');
  assert.match(await page.textContent('.pane.active article.doc'), /second version/);

  await page.keyboard.press('Control+e');
  await typeAtEnd(page, 'edit');
  changeOnDisk(file, 'third version\n');
  await page.waitForSelector('.pane.active .changebar:not([hidden])', { timeout: 60000 });
  await page.click('.pane.active .changebar >> text=Reload and lose my edits');
  await until(() => page.evaluate(() => !window.kxApp.activeTab().dirty), 'a clean tab');
  assert.equal(await page.inputValue('.pane.active textarea.edit'), 'third version\n');
});

test('a tab in the background is looked at only once active; find follows the edited view', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), 'apple one\n');
  const b = write(path.join(dir, 'b.md'), 'bee\n');
  const app = await startApp(t, { args: [a, b] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, b);
  // Both change; the poll reloads the active one and leaves the other alone.
  changeOnDisk(a, 'apple two\n');
  changeOnDisk(b, 'bee two\n');
  await waitToast(page, 'b.md changed on disk, reloaded');
  assert.match(await page.evaluate(() => window.kxApp.tabs()[0].pane.textContent), /apple one/);
  await page.click('.tab:has-text("a.md")');
  await waitToast(page, 'a.md changed on disk, reloaded');
  await page.waitForFunction(() => /apple two/.test(document.querySelector('.pane.active article.doc').textContent));

  // Find stays open through editing; back in the view it marks the edited text.
  await page.keyboard.press('Control+f');
  await page.keyboard.type('apple');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 1');
  await page.keyboard.press('Control+e');
  await typeAtEnd(page, 'apple three');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '2 found');
  await page.keyboard.press('Control+e');
  await page.waitForFunction(() => /apple three/.test(document.querySelector('.pane.active article.doc').textContent));
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 2');
  assert.equal(await page.locator('.pane.active article.doc mark.kxf').count(), 2);
});

test('a CRLF file opens clean, becomes clean again typed back, and keeps CRLF', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'crlf.txt'), 'one\r\ntwo\r\n');
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active pre.plain');
  await page.keyboard.press('Control+e');
  await page.waitForSelector('.pane.active textarea.edit');
  assert.equal(await isDirty(page), false);
  await typeAtEnd(page, 'three');
  assert.equal(await isDirty(page), true);
  for (let i = 0; i < 5; i++) await page.keyboard.press('Backspace');
  assert.equal(await isDirty(page), false);
  await typeAtEnd(page, 'three\nfour');
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved crlf.txt');
  assert.equal(fs.readFileSync(file, 'utf8'), 'one\r\ntwo\r\nthree\r\nfour');
  assert.equal(await isDirty(page), false);
});

test('an empty file opens, is edited and saved', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'empty.md'), '');
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc');
  await page.keyboard.press('Control+e');
  await typeAtEnd(page, 'now text');
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved empty.md');
  assert.equal(fs.readFileSync(file, 'utf8'), 'now text');
});

test('new files: .md added, never over an existing file without the question, save as', { skip }, async (t) => {
  const dir = tempDir();
  const old = write(path.join(dir, 'exists.md'), 'keep me\n');
  const app = await startApp(t, {
    args: [dir],
    dialogs: [{ saveAs: path.join(dir, 'Notes') }, { saveAs: path.join(dir, 'exists') }, { confirm: false },
      { saveAs: path.join(dir, 'copy.md') }],
  });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('#tree .row');
  await page.keyboard.press('Control+n');
  const notes = path.join(dir, 'Notes.md');
  await until(() => page.evaluate((p) => { const a = window.kxApp.activeTab(); return a && a.path === p; }, notes), 'the new tab');
  assert.equal(fs.readFileSync(notes, 'utf8'), '# Notes\n\n');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().mode), 'edit');
  await page.waitForSelector('#tree .row[data-path$="/Notes.md"]');

  // "exists" becomes exists.md, which is there: the question, answered no, leaves it alone.
  await page.click('#btn-new');
  await page.waitForTimeout(1000);
  assert.equal(fs.readFileSync(old, 'utf8'), 'keep me\n');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().name), 'Notes.md');

  // Save as: the tab takes the new path.
  await typeAtEnd(page, 'more');
  await page.keyboard.press('Control+Shift+s');
  await waitToast(page, 'Saved as copy.md');
  assert.equal(fs.readFileSync(path.join(dir, 'copy.md'), 'utf8'), '# Notes\n\nmore');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().name), 'copy.md');
  assert.equal(await page.title(), 'copy.md – Marrowquill');
  assert.equal(await isDirty(page), false);
});

test('New onto a file with unsaved edits in its tab is refused and loses nothing', { skip }, async (t) => {
  const dir = tempDir();
  const doc = write(path.join(dir, 'doc.md'), '# Doc\n\nold text\n');
  const app = await startApp(t, { args: [doc], dialogs: [{ saveAs: doc }, { saveAs: path.join(dir, 'doc') }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.keyboard.press('Control+e');
  await page.waitForSelector('.pane.active textarea.edit');
  await typeAtEnd(page, 'my edits');
  assert.equal(await isDirty(page), true);
  // Chosen as it is, and as the name that gains ".md".
  for (let i = 0; i < 2; i++) {
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await page.click('#btn-new');
    await waitToast(page, doc + ' is open in another tab with unsaved edits');
    assert.equal(fs.readFileSync(doc, 'utf8'), '# Doc\n\nold text\n');
    assert.equal(await page.evaluate(() => window.kxApp.tabs().length), 1);
    assert.equal(await isDirty(page), true);
    assert.match(await page.inputValue('.pane.active textarea.edit'), /old text\nmy edits$/);
  }
});

test('text that is not UTF-8 says once that it is read-only, and the edit keys say it again', { skip }, async (t) => {
  const dir = tempDir();
  const latin = path.join(dir, 'latin1.txt');
  fs.writeFileSync(latin, Buffer.from('caf\xe9 cr\xe8me\n', 'latin1'));
  const good = write(path.join(dir, 'good.txt'), 'café crème\n');
  const app = await startApp(t, { args: [good, latin] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const note = 'This file is not UTF-8 text, so it is shown read-only.';
  const bars = () => page.evaluate(() => [...document.querySelectorAll('.pane.active .robar')].filter((b) => !b.hidden).map((b) => b.textContent));
  await page.waitForSelector('.pane.active pre');
  assert.deepEqual(await bars(), [note]);
  assert.match(await page.textContent('.pane.active .body'), /caf\ufffd cr\ufffdme/);
  for (const key of ['Control+e', 'Control+s']) {
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await page.keyboard.press(key);
    await waitToast(page, note);
    assert.equal(await page.evaluate(() => window.kxApp.activeTab().mode), 'view', key);
    assert.equal(await page.locator('.pane.active textarea.edit').count(), 0, key);
  }
  // Reloaded, still one word about it; the UTF-8 file has none and edits as before.
  await page.keyboard.press('F5');
  await page.waitForTimeout(300);
  assert.deepEqual(await bars(), [note]);
  assert.equal(fs.readFileSync(latin, 'latin1'), 'caf\xe9 cr\xe8me\n');
  await page.keyboard.press('Control+1');
  assert.deepEqual(await bars(), []);
  await page.keyboard.press('Control+e');
  await page.waitForSelector('.pane.active textarea.edit');
});

test('closing a dirty tab asks first', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'c.txt'), 'c\n');
  const app = await startApp(t, { args: [file], dialogs: [{ confirm: false }, { confirm: true }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active pre.plain');
  await page.keyboard.press('Control+e');
  await typeAtEnd(page, 'x');
  await page.evaluate(() => window.kxApp.closeTab(window.kxApp.activeTab().id));
  assert.equal(await page.evaluate(() => window.kxApp.tabs().length), 1, '"Keep it open"');
  await page.evaluate(() => window.kxApp.closeTab(window.kxApp.activeTab().id));
  assert.equal(await page.evaluate(() => window.kxApp.tabs().length), 0, '"Close without saving"');
  assert.equal(fs.readFileSync(file, 'utf8'), 'c\n');
});
