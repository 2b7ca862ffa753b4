// A folder of 100,000 files: the tree shows its first rows while the rest wait to be drawn, the
// last session's tabs come back beside it, and the page answers keys and clicks meanwhile.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, write } from './app.mjs';

const skip = skipReason() || false;
const N = 100000;
const name = (i) => 'f' + String(i).padStart(6, '0') + '.md';
const activePath = (page) => page.evaluate(() => (window.kxApp.activeTab() ? window.kxApp.activeTab().path : null));
const drawn = (page) => page.locator('#tree .row').count();

test('a folder of 100,000 files is drawn as it scrolls into view', { skip, timeout: 600000 }, async (t) => {
  const big = tempDir('mq-big-');
  for (let i = 0; i < N; i++) fs.closeSync(fs.openSync(path.join(big, name(i)), 'w'));
  const docs = tempDir();
  const a = write(path.join(docs, 'a.md'), '# Alpha\n');
  const b = write(path.join(docs, 'b.md'), '# Beta\n');
  const app = await startApp(t, { state: { folder: big, tabs: [a, b], active: 0 } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;

  // The session's tabs are back and the tree shows its first rows, not all of them.
  await page.waitForSelector('#tree .row[data-path$="/' + name(0) + '"]');
  assert.deepEqual(await page.evaluate(() => window.kxApp.tabs().map((x) => x.path)), [a, b]);
  const first = await drawn(page);
  assert.ok(first > 0 && first < 5000, 'rows drawn at first: ' + first);
  // The scroll bar already spans the whole listing.
  const rowH = await page.evaluate(() => document.querySelector('#tree .row').getBoundingClientRect().height);
  const span = await page.evaluate(() => document.getElementById('tree').scrollHeight);
  assert.ok(span >= (N - 10) * rowH, `scroll height ${span} for rows of ${rowH}px`);

  // Keys and clicks work while most of the listing waits.
  assert.equal(await activePath(page), a);
  await page.keyboard.press('Control+Tab');
  assert.equal(await activePath(page), b);
  await page.click('.tab:not(.active)');
  assert.equal(await activePath(page), a);
  assert.ok((await drawn(page)) < N);

  // Listing it again: a key pressed as soon as its first rows are there is answered before the
  // rest of it is drawn.
  await page.evaluate((d) => { window.__listed = window.kxApp.setFolder(d); }, big);
  await page.waitForSelector('#tree .row[data-path$="/' + name(0) + '"]');
  await page.keyboard.press('Control+Tab');
  assert.equal(await activePath(page), b);
  assert.ok((await drawn(page)) < N);
  await page.evaluate(() => window.__listed);

  // Dragged to the end, the last rows come; a row there opens its file.
  await page.evaluate(() => { const tr = document.getElementById('tree'); tr.scrollTop = tr.scrollHeight; });
  const last = '#tree .row[data-path$="/' + name(N - 1) + '"]';
  await page.waitForSelector(last, { timeout: 120000 });
  await page.evaluate(() => { const tr = document.getElementById('tree'); tr.scrollTop = tr.scrollHeight; });
  await page.click(last);
  await page.waitForFunction((p) => window.kxApp.activeTab() && window.kxApp.activeTab().path === p, path.join(big, name(N - 1)));
  assert.ok(await page.locator(last + '.active').count());

  // Revealing a file far down a listing draws down to it.
  await page.evaluate((d) => window.kxApp.setFolder(d), big);
  await page.evaluate((p) => window.kxApp.openPath(p), path.join(big, name(N - 2)));
  await page.waitForSelector('#tree .row.active[data-path$="/' + name(N - 2) + '"]', { timeout: 120000 });
});
