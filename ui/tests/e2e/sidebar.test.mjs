// The sidebar: opening from the tree, folders listed once, the up button, recent files, search.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, waitToast } from './app.mjs';

const skip = skipReason() || false;

test('opening a file from the sidebar', { skip }, async (t) => {
  const dir = tempDir();
  write(path.join(dir, 'a.md'), '# Alpha\n\nFirst file.\n');
  write(path.join(dir, 'sub', 'deep', 'b.md'), '# Beta\n');
  write(path.join(dir, 'notes.xyz'), 'not a document');
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('#tree .row[data-path$="/a.md"]');
  assert.equal(await page.textContent('#folderName'), path.basename(dir));
  // Unknown types are listed only with "All files".
  assert.equal(await page.locator('#tree .row[data-path$="notes.xyz"]').count(), 0);
  await page.click('#tree .row[data-path$="/a.md"]');
  await page.waitForSelector('.pane.active article.doc h1');
  assert.equal(await page.textContent('.pane.active article.doc h1'), 'Alpha');
  assert.equal(await page.title(), 'a.md – Marrowquill');
  assert.ok(await page.locator('#tree .row.active[data-path$="/a.md"]').count());
  assert.match(await page.textContent('#st-left'), /^MD  ·  \d+ B  ·  modified .+  ·  .+a\.md$/);

  // A folder is listed the first time it opens, and shows its files.
  const sub = page.locator('#tree .row.dir[data-path$="/sub"]');
  await sub.click();
  await page.waitForSelector('#tree .row.dir[data-path$="/sub/deep"]');
  await sub.click();
  assert.ok(await page.locator('#tree .row.dir[data-path$="/sub/deep"]').isHidden());
  await sub.click();
  assert.equal(await page.locator('#tree .row.dir[data-path$="/sub/deep"]').count(), 1);
  // A file made in a listed folder shows after refreshDir.
  write(path.join(dir, 'sub', 'new.md'), '# New\n');
  await page.evaluate((d) => window.kxApp.refreshDir(d), path.join(dir, 'sub'));
  await page.waitForSelector('#tree .row[data-path$="/sub/new.md"]');

  // Opening a file below reveals it in the tree.
  await page.evaluate((p) => window.kxApp.openPath(p), path.join(dir, 'sub', 'deep', 'b.md'));
  await page.waitForSelector('#tree .row.active[data-path$="/deep/b.md"]');
  assert.ok(await page.locator('#tree .row.active[data-path$="/deep/b.md"]').isVisible());

  // "All files" lists the rest too.
  await page.check('#allFiles');
  await page.waitForSelector('#tree .row[data-path$="notes.xyz"]');

  // Up to the parent, and the top says so.
  await page.click('#btn-upFolder');
  await page.waitForFunction((d) => document.getElementById('folderName').title === d, path.dirname(dir));
  await page.evaluate(() => window.kxApp.setFolder('/'));
  await page.click('#btn-upFolder');
  await waitToast(page, 'This is the top: there is no folder above /.');
});

test('a folder that cannot be listed shows the error as its row', { skip }, async (t) => {
  const dir = tempDir();
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('#tree .empty');
  assert.equal(await page.textContent('#tree .empty'), 'No documents here');
  fs.rmSync(dir, { recursive: true });
  await page.evaluate((d) => window.kxApp.setFolder(d), dir);
  await page.waitForFunction(() => document.querySelector('#tree .empty') && document.querySelector('#tree .empty').textContent !== 'No documents here');
  assert.ok((await page.textContent('#tree .empty')).length > 0);
});

test('recent files keep the 12 newest without duplicates', { skip }, async (t) => {
  const dir = tempDir();
  const files = [];
  for (let i = 1; i <= 13; i++) files.push(write(path.join(dir, 'f' + String(i).padStart(2, '0') + '.txt'), 'file ' + i + '\n'));
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  for (const f of files) await page.evaluate((p) => window.kxApp.openPath(p), f);
  const recent = await page.evaluate(() => window.kxApp.state.recent);
  assert.equal(recent.length, 12);
  assert.equal(recent[0], files[12]);
  assert.ok(!recent.includes(files[0]));
  assert.equal(await page.locator('#recent .rrow').count(), 8);
  assert.equal(await page.locator('#w-recent .rrow').count(), 12);
  // Opening one again (after closing its tab) moves it to the top, once.
  await page.evaluate(async (p) => {
    const t = window.kxApp.tabs().find((x) => x.path === p);
    await window.kxApp.closeTab(t.id, true);
    await window.kxApp.openPath(p);
  }, files[4]);
  const again = await page.evaluate(() => window.kxApp.state.recent);
  assert.equal(again[0], files[4]);
  assert.equal(again.filter((p) => p === files[4]).length, 1);
  assert.equal(await page.getAttribute('#recent .rrow:first-child', 'data-path'), files[4]);
  // A click on a recent row opens it.
  await page.evaluate(() => { for (const t of window.kxApp.tabs()) window.kxApp.closeTab(t.id, true); });
  await page.waitForSelector('#welcome:not([hidden])');
  await page.click('#w-recent .rrow:nth-child(2)');
  await page.waitForFunction((p) => window.kxApp.activeTab() && window.kxApp.activeTab().path === p, again[1]);
});

test('folder search: names and lines, grouped, opening with find', { skip }, async (t) => {
  const dir = tempDir();
  write(path.join(dir, 'zebra-notes.md'), '# Notes\n\nnothing here\n');
  write(path.join(dir, 'docs', 'b.md'), 'first line\nthe Zebra <crossing> here\n');
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('#tree .row');
  // A single character shows the tree, not results.
  await page.fill('#search', 'z');
  await page.waitForTimeout(500);
  assert.ok(await page.locator('#results').isHidden());
  assert.ok(await page.locator('#tree').isVisible());
  await page.fill('#search', 'zebra');
  await page.waitForSelector('#results .hit');
  const groups = await page.locator('#results .group').allTextContents();
  assert.deepEqual(groups, ['File names (1)', 'Text matches (1)']);
  assert.ok(await page.locator('#tree').isHidden());
  const line = page.locator('#results .hit .t');
  assert.equal(await line.innerHTML(), 'the <mark>Zebra</mark> &lt;crossing&gt; here');
  assert.equal(await page.textContent('#results .hit:has(.t) .p'), 'docs/b.md:2');
  await page.click('#results .hit:has(.t)');
  await page.waitForSelector('.pane.active .findbar:not([hidden])');
  assert.equal(await page.inputValue('.pane.active .find-in'), 'zebra');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 1');
  // Nothing found, then Esc brings the tree back.
  await page.fill('#search', 'qqqq');
  await page.waitForSelector('#results .empty');
  assert.equal(await page.textContent('#results .empty'), 'Nothing found for "qqqq" in ' + path.basename(dir));
  await page.focus('#search');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#tree:not([hidden])');
  assert.equal(await page.inputValue('#search'), '');
});
