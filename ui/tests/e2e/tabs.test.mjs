// Tabs: one per file, the close order, keys between tabs; find and zoom with their bounds.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, until, savedState } from './app.mjs';

const skip = skipReason() || false;
const activePath = (page) => page.evaluate(() => (window.kxApp.activeTab() ? window.kxApp.activeTab().path : null));

test('tab close order, one tab per path and keys between tabs', { skip }, async (t) => {
  const dir = tempDir();
  const [a, b, c] = ['a.txt', 'b.txt', 'c.txt'].map((n) => write(path.join(dir, n), n + '\n'));
  const app = await startApp(t, { args: [a, b, c] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForFunction(() => window.kxApp.tabs().length === 3);
  // Files from the command line: the last one is active.
  assert.equal(await activePath(page), c);
  // The same path again activates its tab.
  await page.evaluate((p) => window.kxApp.openPath(p), a);
  assert.equal(await page.evaluate(() => window.kxApp.tabs().length), 3);
  assert.equal(await activePath(page), a);

  await page.keyboard.press('Control+Tab');
  assert.equal(await activePath(page), b);
  await page.keyboard.press('Control+Shift+Tab');
  await page.keyboard.press('Control+Shift+Tab');
  assert.equal(await activePath(page), c); // wraps around
  await page.keyboard.press('Control+2');
  assert.equal(await activePath(page), b);

  // Middle closed: the third takes its place.
  await page.click('.tab.active .tclose');
  assert.equal(await activePath(page), c);
  assert.deepEqual(await page.evaluate(() => window.kxApp.tabs().map((x) => x.name)), ['a.txt', 'c.txt']);
  // Last closed: the one before it.
  await page.evaluate(() => window.kxApp.closeTab(window.kxApp.activeTab().id));
  assert.equal(await activePath(page), a);
  assert.equal(await page.title(), 'a.txt – Marrowquill');
  // The only tab closed: the welcome page with the recent files.
  await page.evaluate(() => window.kxApp.closeTab(window.kxApp.activeTab().id));
  assert.equal(await activePath(page), null);
  assert.ok(await page.locator('#welcome').isVisible());
  assert.equal(await page.title(), 'Marrowquill');
  assert.ok((await page.locator('#w-recent .rrow').count()) >= 3);
  // The saved state follows a moment later.
  await until(async () => { const s = await savedState(page); return Array.isArray(s.tabs) && s.tabs.length === 0; }, 'the saved tabs');
});

test('find in a document: counter, stepping, wrap and the mark limit', { skip }, async (t) => {
  const dir = tempDir();
  const md = write(path.join(dir, 'find.md'), '# Find\n\nApple pie and apple juice.\n\nAnother APPLE.\n');
  const many = write(path.join(dir, 'many.txt'), 'ab '.repeat(6000));
  const py = write(path.join(dir, 'code.py'), 'def apple():\n    return 1\n');
  const html = write(path.join(dir, 'page.html'), '<p>apple</p>\n');
  const app = await startApp(t, { args: [md, many], state: { codeView: 'raw', htmlView: 'raw' } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.evaluate((p) => window.kxApp.openPath(p), md);
  await page.waitForSelector('.pane.active article.doc h1');
  await page.keyboard.press('Control+f');
  await page.waitForSelector('.pane.active .findbar:not([hidden])');
  await page.keyboard.type('apple');
  const count = () => page.textContent('.pane.active .find-count');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 3');
  assert.equal(await page.locator('.pane.active mark.kxf').count(), 3);
  await page.keyboard.press('Enter');
  assert.equal(await count(), '2 of 3');
  await page.keyboard.press('F3');
  assert.equal(await count(), '3 of 3');
  await page.keyboard.press('F3');
  assert.equal(await count(), '1 of 3'); // wraps
  await page.keyboard.press('Shift+F3');
  assert.equal(await count(), '3 of 3');
  assert.equal(await page.locator('.pane.active mark.kxf.cur').count(), 1);
  await page.fill('.pane.active .find-in', 'pear');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === 'No matches');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('.pane.active .findbar').isHidden());
  assert.equal(await page.locator('.pane.active mark.kxf').count(), 0);
  assert.match(await page.textContent('.pane.active article.doc'), /Apple pie and apple juice/);

  // At most 5,000 marks.
  await page.evaluate((p) => window.kxApp.openPath(p, { find: 'ab' }), many);
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 5000');
  assert.equal(await page.locator('.pane.active mark.kxf').count(), 5000);

  // While editing, the count of the text area (at most 10,000).
  await page.evaluate((p) => window.kxApp.openPath(p, { edit: true, find: 'ab' }), many);
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '6000 found');

  // The raw code layout hides the coloured copy that takes the marks, so find shows both sides;
  // the HTML source is coloured itself and keeps its layout.
  const layout = () => page.evaluate(() => document.querySelector('.pane.active .body').dataset.layout);
  await page.evaluate((p) => window.kxApp.openPath(p), py);
  await page.waitForSelector('.pane.active pre.coloured', { state: 'attached' });
  assert.equal(await layout(), 'raw');
  await page.keyboard.press('Control+f');
  await page.keyboard.type('apple');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 1');
  assert.equal(await layout(), 'split');
  await page.evaluate((p) => window.kxApp.openPath(p), html);
  await page.waitForSelector('.pane.active .htmlview pre.coloured');
  assert.equal(await layout(), 'raw');
  await page.keyboard.press('Control+f');
  await page.keyboard.type('apple');
  await page.waitForFunction(() => document.querySelector('.pane.active .find-count').textContent === '1 of 1');
  assert.equal(await layout(), 'raw');
  assert.ok(await page.locator('.pane.active mark.kxf').isVisible());
});

test('content zoom stops at 400 % and Ctrl+0 returns to the default', { skip }, async (t) => {
  const dir = tempDir();
  const md = write(path.join(dir, 'z.md'), '# Zoom\n');
  const app = await startApp(t, { args: [md], state: { defaultZoom: 1.25 } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc');
  assert.equal(await page.textContent('#btn-zval'), '125%');
  for (let i = 0; i < 20; i++) await page.keyboard.press('Control+Equal');
  assert.equal(await page.textContent('#btn-zval'), '400%');
  assert.equal(await page.evaluate(() => document.querySelector('.pane.active .body').style.zoom), '4');
  for (let i = 0; i < 30; i++) await page.click('#btn-zout');
  assert.equal(await page.textContent('#btn-zval'), '40%');
  await page.keyboard.press('Control+0');
  assert.equal(await page.textContent('#btn-zval'), '125%');
  // Ctrl+wheel zooms the content, never the page.
  await page.mouse.move(600, 400);
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, -100);
  await page.keyboard.up('Control');
  assert.equal(await page.textContent('#btn-zval'), '138%');
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 1);
});

// The window's first size is 85 % of the screen: 1100 px wide on a screen of 1294, a laptop's.
test('at 1100 px the toolbar is one row with a readable breadcrumb; what gave way is in the ⋯ menu', { skip }, async (t) => {
  const dir = tempDir();
  const deep = path.join(dir, 'projects', 'a rather long folder name', 'and another one below it');
  const doc = write(path.join(deep, 'meeting notes of the spring.md'), '# Notes\n');
  const app = await startApp(t, { args: [doc] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.setViewportSize({ width: 1100, height: 760 });
  const look = () => page.evaluate(() => {
    const r = (el) => el.getBoundingClientRect();
    const bar = document.getElementById('bar');
    // One row: every box shown overlaps every other vertically.
    const boxes = [...bar.querySelectorAll('button, #crumbs')].filter((el) => el.offsetParent).map(r);
    const rows = Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom)) ? 1 : 2;
    const name = bar.querySelector('#crumbs .cname');
    return {
      rows, bar: r(bar).height, overflow: bar.scrollWidth - bar.clientWidth,
      crumbs: r(document.getElementById('crumbs')).width, nameCut: name.scrollWidth > name.clientWidth + 1,
      name: name.textContent, more: !document.getElementById('bar-more').hidden,
      gone: [...bar.querySelectorAll('.actions > .ovf')].map((el) => el.id),
    };
  });
  await page.waitForTimeout(200);
  for (const editing of [false, true]) {
    if (editing) { await page.keyboard.press('Control+e'); await page.waitForSelector('.pane.active textarea.edit'); await page.waitForTimeout(200); }
    const v = await look();
    assert.equal(v.rows, 1, JSON.stringify(v));
    assert.ok(v.bar < 50, 'one row: ' + v.bar);
    assert.ok(v.overflow <= 1, 'nothing sticks out: ' + v.overflow);
    assert.ok(v.crumbs >= 220, 'the breadcrumb is readable: ' + v.crumbs);
    assert.equal(v.nameCut, false, 'the name shows whole');
    assert.equal(v.name, 'meeting notes of the spring.md');
    assert.ok(v.more && v.gone.includes('btn-reveal'), JSON.stringify(v));
  }
  // The menu holds what gave way, and its items act.
  await page.click('#bar-more');
  const items = await page.$$eval('#bar-menu .mitem', (els) => els.map((e) => e.dataset.for));
  assert.deepEqual(items, (await look()).gone);
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#bar-menu').isHidden());
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().mode), 'edit', 'Escape closed the menu only');
  await page.click('#bar-more');
  await page.click('#bar-menu .mitem[data-for="btn-find"]');
  await page.waitForSelector('.pane.active .findbar:not([hidden])');
  assert.ok(await page.locator('#bar-menu').isHidden());
  // Wide enough, everything is back on the row and the menu button goes.
  await page.setViewportSize({ width: 1800, height: 760 });
  await until(async () => { const v = await look(); return !v.more && !v.gone.length; }, 'every button on the row');
});

test('a file named on the command line that is not there is said in the window that opens', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), '# A\n');
  const gone = path.join(dir, 'gone.md');
  const app = await startApp(t, { args: [a, gone, '-unknown-switch'] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForFunction(() => window.kxApp.tabs().length === 1);
  await page.waitForFunction((want) => {
    const el = document.getElementById('toast');
    return !el.hidden && el.textContent === want && el.classList.contains('error');
  }, 'not found: ' + gone);
  assert.equal(await activePath(page), a);
});
