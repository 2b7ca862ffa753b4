// The sidebar's file manager in the real program: selection, keys, its menu, rename in place,
// delete questions, tabs, Recent and Favourites following the disk, the file clipboard.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { skipReason, startApp, tempDir, write, waitToast, until } from './app.mjs';

const skip = skipReason() || false;
const row = (p) => `#tree .row[data-path="${p}"]`;

// The questions the program was asked to put, from its log (the dialog script answers them).
function questions(home) {
  let log = '';
  try { log = fs.readFileSync(path.join(home, '.local/share/Marrowquill/logs/marrowquill.log'), 'utf8'); } catch { return []; }
  return [...log.matchAll(/dialog script: confirm (".*?[^\\]") answered/g)].map((m) => JSON.parse(m[1]));
}

test('selection, keys and the menu of the sidebar', { skip }, async (t) => {
  const dir = tempDir();
  for (const n of ['a.md', 'b.md', 'c.md']) write(path.join(dir, n), '# ' + n + '\n');
  write(path.join(dir, 'sub', 'inner.md'), '# inner\n');
  const app = await startApp(t, { args: [dir], dialogs: [{ confirm: false }, { confirm: false }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector(row(path.join(dir, 'c.md')));

  // Shift ranges skip the rows of a collapsed folder.
  await page.click(row(path.join(dir, 'sub')));
  await page.waitForSelector(row(path.join(dir, 'sub', 'inner.md')));
  await page.click(row(path.join(dir, 'sub')));
  await page.click(row(path.join(dir, 'sub')), { modifiers: ['Control'] });
  await page.click(row(path.join(dir, 'b.md')), { modifiers: ['Shift'] });
  const sel = await page.evaluate(() => window.kxApp.selection());
  assert.deepEqual(sel, [path.join(dir, 'sub'), path.join(dir, 'a.md'), path.join(dir, 'b.md')]);
  assert.equal(await page.textContent('#selbar .count'), '3 selected');
  // Escape clears; the arrow keys move the lead and Shift extends.
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.kxApp.selection()), []);
  await page.keyboard.press('Home');
  await page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual(await page.evaluate(() => window.kxApp.selection()), [path.join(dir, 'sub'), path.join(dir, 'a.md')]);

  // Delete asks about the Trash, Shift+Delete about deleting for good; "no" keeps everything.
  await page.keyboard.press('Delete');
  await until(() => questions(app.home).length === 1, 'the Trash question');
  await page.keyboard.press('Shift+Delete');
  await until(() => questions(app.home).length === 2, 'the permanent question');
  assert.deepEqual(questions(app.home), ['Move 2 items to the Trash?', 'Permanently delete 2 items?\n\nThis cannot be undone.']);
  assert.ok(fs.existsSync(path.join(dir, 'a.md')));

  // The right-click menu for one file, and for empty tree space.
  await page.click(row(path.join(dir, 'c.md')), { button: 'right' });
  await page.waitForSelector('.wjmenu .mi');
  const labels = await page.$$eval('.wjmenu .mi .lb', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['Open', 'Open with…', 'Show in folder', 'Cut', 'Copy', 'Paste', 'Copy path', 'Copy names as text list',
    'Rename', 'Move to…', 'Copy to…', 'Delete', 'Compress to ZIP', 'Share', 'Send to', 'Convert…', 'Add to Favourites', 'Properties',
    'More desktop options…']);
  assert.equal(await page.getAttribute('.wjmenu .mi.danger', 'title'), 'Move to the Trash. Shift+Delete deletes for good.');
  // Keys in the menu: Escape closes it.
  await page.mouse.move(1, 1);
  const next = await page.evaluate(() => {
    const rows = [...document.querySelectorAll('.wjmenu .mi:not(.off)')];
    const at = rows.findIndex((r) => r.classList.contains('hot'));
    return rows[(at + 1) % rows.length].querySelector('.lb').textContent;
  });
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.textContent('.wjmenu .mi.hot .lb'), next);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.wjmenu').count(), 0);

  // Add to Favourites from the menu: the section lists it.
  await page.click(row(path.join(dir, 'sub')), { button: 'right' });
  await page.click('.wjmenu .mi:has-text("Add to Favourites")');
  await page.waitForSelector(`#favs .fav[data-path="${path.join(dir, 'sub')}"]`);
  await waitToast(page, 'Added 1 item to Favourites');
});

test('rename in place, a moved file\'s tab, Recent and favourite follow', { skip }, async (t) => {
  const dir = tempDir();
  write(path.join(dir, 'notes.md'), '# Notes\n');
  write(path.join(dir, 'draft.md'), '# Draft\n');
  fs.mkdirSync(path.join(dir, 'to'));
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector(row(path.join(dir, 'notes.md')));
  await page.click(row(path.join(dir, 'notes.md')));
  await page.waitForSelector('.pane.active article.doc h1');
  await page.focus('#tree');
  await page.click(row(path.join(dir, 'notes.md')));
  // Opening moves the focus into the document; the list takes it back for its keys.
  await page.waitForTimeout(700);
  await page.keyboard.press('F2');
  const input = page.locator('#tree .wj-rename');
  await input.waitFor();
  // Only the stem is selected.
  assert.deepEqual(await input.evaluate((el) => [el.value, el.selectionStart, el.selectionEnd]), ['notes.md', 0, 5]);
  await page.keyboard.type('ideas');
  await page.keyboard.press('Enter');
  const renamed = path.join(dir, 'ideas.md');
  await page.waitForSelector(row(renamed));
  assert.ok(fs.existsSync(renamed));
  await until(() => page.evaluate((p) => window.kxApp.tabs().some((t) => t.path === p), renamed), 'the tab to follow');
  assert.equal(await page.textContent('.tab.active .tname, #tabbar .active .tname'), 'ideas.md');
  await until(async () => (await page.evaluate(() => window.kxApp.state.recent))[0] === renamed, 'Recent to follow');

  // A dirty tab keeps its edits when its file moves; a favourite follows.
  await page.evaluate((p) => window.kxApp.openPath(p), path.join(dir, 'draft.md'));
  await page.evaluate(() => {
    const t = window.kxApp.activeTab();
    t.editorText = '# Draft\n\nchanged';
    t.dirty = true;
  });
  await page.evaluate((p) => {
    const s = window.kxApp.state;
    s.favs = [p];
  }, path.join(dir, 'draft.md'));
  await page.evaluate(([p, d]) => window.kxApp.renameTabs && window.kxFoMove([p], d), [path.join(dir, 'draft.md'), path.join(dir, 'to')]);
  await page.evaluate(([p, d]) => window.kxApp.reconcile([{ from: p, to: d + '/draft.md' }]), [path.join(dir, 'draft.md'), path.join(dir, 'to')]);
  const moved = path.join(dir, 'to', 'draft.md');
  const tab = await page.evaluate((p) => {
    const t = window.kxApp.tabs().find((x) => x.path === p);
    return t && { dirty: t.dirty, text: t.editorText, gone: !!t.gone };
  }, moved);
  assert.deepEqual(tab, { dirty: true, text: '# Draft\n\nchanged', gone: false });
  assert.deepEqual(await page.evaluate(() => window.kxApp.state.favs), [moved]);

  // A file deleted behind the page's back: its tab is marked on the next focus check.
  fs.rmSync(renamed);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForSelector('#tabbar .gone');
  assert.match(await page.getAttribute('#tabbar .gone', 'title'), /\(deleted or moved\)$/);
  await page.waitForSelector('.gonebar', { state: 'attached' });
});

test('Paste follows the desktop clipboard', { skip }, async (t) => {
  const harness = await import(pathToFileURL(path.join(process.env.MQ_SOURCE_DIR || process.cwd(), 'tools/e2e/harness.mjs')).href);
  const disp = await harness.startDisplay();
  if (disp.skip) { t.skip(disp.skip); return; }
  t.after(() => disp.stop());
  const dir = tempDir();
  write(path.join(dir, 'one.md'), '# One\n');
  write(path.join(dir, 'two.md'), '# Two\n');
  fs.mkdirSync(path.join(dir, 'box'));
  const app = await startApp(t, { args: [dir], env: { DISPLAY: disp.display } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const one = row(path.join(dir, 'one.md'));
  await page.waitForSelector(one);
  // Something else owns the clipboard with text only: Paste is greyed.
  await page.evaluate(() => navigator.clipboard && navigator.clipboard.writeText('just text').catch(() => {}));
  await page.click(row(path.join(dir, 'box')), { button: 'right' });
  await page.waitForSelector('.wjmenu .mi.off:has-text("Paste into box")');
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('.wjmenu').count()) === 0, 'the menu to close');
  await page.evaluate((p) => window.kxFoClipboardSet([p], false).then(() => 0), path.join(dir, 'one.md'));
  await page.click(row(path.join(dir, 'box')), { button: 'right' });
  await page.waitForSelector('.wjmenu .mi:has-text("Paste into box")');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.wjmenu .mi.off:has-text("Paste into box")').count(), 0, 'files are on the clipboard');
  await page.click('.wjmenu .mi:has-text("Paste into box")');
  await until(() => fs.existsSync(path.join(dir, 'box', 'one.md')), 'the paste');
  await waitToast(page, 'Pasted 1 item into box');
  // Cut with Ctrl+X marks the row; after the paste as a move the clipboard is empty and Paste greyed.
  const two = row(path.join(dir, 'two.md'));
  await page.click(two);
  await page.focus('#tree');
  await page.keyboard.press('Control+x');
  await page.waitForSelector(two + '.cutmark');
  await page.click(row(path.join(dir, 'box')), { button: 'right' });
  await page.click('.wjmenu .mi:has-text("Paste into box")');
  await waitToast(page, 'Moved 1 item into box');
  assert.ok(!fs.existsSync(path.join(dir, 'two.md')));
  assert.ok(fs.existsSync(path.join(dir, 'box', 'two.md')));
  await page.click(row(path.join(dir, 'box')), { button: 'right' });
  await page.waitForSelector('.wjmenu .mi.off:has-text("Paste into box")');
});
