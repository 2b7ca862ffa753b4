// A folder of 100,000 files: the tree shows its first rows while the rest wait to be drawn, the
// last session's tabs come back beside it, and the page answers keys and clicks meanwhile.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, until, write } from './app.mjs';

const skip = skipReason() || false;
const N = 100000;
const name = (i) => 'f' + String(i).padStart(6, '0') + '.md';
const activePath = (page) => page.evaluate(() => (window.kxApp.activeTab() ? window.kxApp.activeTab().path : null));
const drawn = (page) => page.locator('#tree .row').count();
// One folder of 100,000 empty files for the whole file.
let bigMade = null;
function bigFolder() {
  if (!bigMade) {
    bigMade = tempDir('mq-big-');
    for (let i = 0; i < N; i++) fs.closeSync(fs.openSync(path.join(bigMade, name(i)), 'w'));
  }
  return bigMade;
}

// The program on a session of that folder and two tabs, a.md active.
async function startOnBig(t) {
  const big = bigFolder();
  const docs = tempDir();
  const a = write(path.join(docs, 'a.md'), '# Alpha\n');
  const b = write(path.join(docs, 'b.md'), '# Beta\n');
  const app = await startApp(t, { state: { folder: big, tabs: [a, b], active: 0 } });
  if (!app) return null;
  t.after(() => app.close());
  return { app, page: app.page, big, a, b };
}

test('a folder of 100,000 files is drawn as it scrolls into view', { skip, timeout: 3600000 }, async (t) => {
  const started = await startOnBig(t);
  if (!started) return;
  const { page, big, a, b } = started;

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
  // The rows keep arriving while it comes: the wait gives up only when they stop.
  await until(() => page.locator(last).count(), 'the last row', 120000, () => drawn(page));
  await page.evaluate(() => { const tr = document.getElementById('tree'); tr.scrollTop = tr.scrollHeight; });
  await page.click(last);
  await page.waitForFunction((p) => window.kxApp.activeTab() && window.kxApp.activeTab().path === p, path.join(big, name(N - 1)));
  assert.ok(await page.locator(last + '.active').count());

  // Revealing a file far down a listing draws down to it.
  await page.evaluate((d) => window.kxApp.setFolder(d), big);
  await page.evaluate((p) => window.kxApp.openPath(p), path.join(big, name(N - 2)));
  await page.waitForSelector('#tree .row.active[data-path$="/' + name(N - 2) + '"]', { timeout: 120000 });
});

// The files a big reply reaches the page in (the program's private reply folder).
const REPLY_FILE = /\/mq-replies-[^/]+\/r[0-9a-f]{32}\.js$/;

test('while the listing of 100,000 files is still coming, its first rows show, the tabs are back and keys and clicks are answered', { skip, timeout: 3600000 }, async (t) => {
  const started = await startOnBig(t);
  if (!started) return;
  const { page, big, a, b } = started;

  // The page starts again as at a new start, with the listing's reply held on its way: what
  // follows happens while the listing is still coming.
  const held = [];
  let released = false;
  await page.route(REPLY_FILE, (r) => (released ? r.continue() : held.push(r)));
  await page.reload({ waitUntil: 'commit' });
  await page.waitForSelector('#tree .row[data-path$="/' + name(0) + '"]', { timeout: 120000 });
  await page.waitForFunction((want) => window.kxApp.tabs && JSON.stringify(window.kxApp.tabs().map((x) => x.path)) === want,
    JSON.stringify([a, b]), { timeout: 120000 });
  await page.waitForFunction(() => window.kxApp.activeTab() && document.querySelector('.pane.active'));
  // The whole listing has left the program, and the page waits for it.
  await until(() => held.length > 0, 'the listing\'s reply to be asked for');
  const coming = () => page.evaluate(() => document.querySelectorAll('script[src*="mq-replies-"]').length);
  assert.ok((await coming()) > 0, 'the listing is still on its way');
  assert.equal(await activePath(page), a);

  // The first rows are the listing's first, in its order; the scroll bar spans all of it.
  const names = await page.$$eval('#tree > .row', (rs) => rs.map((r) => r.querySelector('.name').textContent));
  assert.ok(names.length > 0 && names.length <= 500, names.length + ' rows');
  assert.deepEqual(names, names.map((_, i) => name(i)));
  const rowH = await page.evaluate(() => document.querySelector('#tree .row').getBoundingClientRect().height);
  const span = await page.evaluate(() => document.getElementById('tree').scrollHeight);
  assert.ok(span >= (N - 10) * rowH, `scroll height ${span} for rows of ${rowH}px`);

  // A key and clicks are answered meanwhile: tabs change, and a row opens its file.
  await page.keyboard.press('Control+Tab');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, b);
  await page.click('.tab:not(.active)');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, a);
  const third = path.join(big, name(3));
  await page.click('#tree .row[data-path="' + third + '"]');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, third);
  await page.waitForSelector('#tree .row.active[data-path="' + third + '"]');
  assert.ok((await coming()) > 0, 'the listing was still on its way');

  // Let it come: the rest of the rows follow the ones drawn, to the last.
  released = true;
  for (const r of held) await r.continue();
  await page.waitForFunction(() => window.kxApp.isReady(), null, { timeout: 120000 });
  assert.equal(await coming(), 0);
  await page.evaluate(() => { const tr = document.getElementById('tree'); tr.scrollTop = tr.scrollHeight; });
  const last = '#tree .row[data-path$="/' + name(N - 1) + '"]';
  await page.waitForSelector(last, { timeout: 120000 });
  const all = await page.$$eval('#tree > .row', (rs) => rs.map((r) => r.dataset.path));
  assert.equal(all.length, N);
  assert.equal(new Set(all).size, N);
  assert.deepEqual(all.slice(0, 3), [0, 1, 2].map((i) => path.join(big, name(i))));
});
