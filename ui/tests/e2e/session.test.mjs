// The page state: the last session comes back; hooks that arrive early are not lost.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, until, savedState, waitToast } from './app.mjs';

const skip = skipReason() || false;

test('the last session comes back: folder, tabs, active tab, open folders, theme', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), '# A\n\n' + 'line\n\n'.repeat(200));
  const b = write(path.join(dir, 'sub', 'b.txt'), 'b\n');
  const home = tempDir('mq-home-');
  const first = await startApp(t, { args: [dir], home, keepHome: true });
  if (!first) return;
  let page = first.page;
  await page.evaluate(async ([x, y]) => {
    await window.kxApp.openPath(x);
    await window.kxApp.openPath(y);
    window.kxApp.activate(window.kxApp.tabs()[0].id);
  }, [a, b]);
  await page.click('#btn-theme');
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.evaluate(() => { document.querySelector('.pane.active .body').scrollTop = 400; });
  await until(async () => {
    const s = await savedState(page);
    return s.tabs && s.tabs.length === 2 && s.active === 0 && s.view && s.view[a] && s.view[a].scroll === 400 &&
      (s.openDirs || []).includes(path.join(dir, 'sub'));
  }, 'the saved session');
  await first.close();

  const second = await startApp(t, { home });
  if (!second) return;
  t.after(() => second.close());
  page = second.page;
  assert.deepEqual(await page.evaluate(() => window.kxApp.tabs().map((x) => x.path)), [a, b]);
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().path), a);
  assert.equal(await page.getAttribute('#folderName', 'title'), dir);
  assert.ok(await page.locator('#tree .row[data-path="' + b + '"]').isVisible(), 'the open folder is open again');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
  await page.waitForFunction(() => document.querySelector('.pane.active .body').scrollTop === 400);
  assert.deepEqual((await page.evaluate(() => window.kxApp.state.recent)).slice(0, 2), [b, a]);
});

test('a file whose name is not UTF-8 comes back as a tab and in Recent', { skip }, async (t) => {
  const dir = tempDir();
  const L = createRequire(import.meta.url)('../../lib.js');
  const file = Buffer.from(dir + '/bad\xff.md', 'latin1');
  fs.writeFileSync(file, '# Bad\n\nstill here\n');
  const p = L.pathFromBytes([...file]);
  const home = tempDir('mq-home-');
  const first = await startApp(t, { args: [dir], home, keepHome: true });
  if (!first) return;
  await first.page.evaluate((x) => window.kxApp.openPath(x), p);
  await until(async () => {
    const s = await savedState(first.page);
    return s.tabs && s.tabs[0] === p && s.recent && s.recent[0] === p;
  }, 'the saved session');
  await first.close();

  const second = await startApp(t, { home });
  if (!second) return;
  t.after(() => second.close());
  const page = second.page;
  assert.deepEqual(await page.evaluate(() => window.kxApp.tabs().map((x) => x.path)), [p]);
  await page.waitForFunction(() => /still here/.test(document.querySelector('.pane.active').textContent));
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().name), 'bad\ufffd.md');
  assert.equal((await page.evaluate(() => window.kxApp.state.recent))[0], p);
});

test('a missing saved tab is passed over quietly', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), '# A\n');
  const app = await startApp(t, { state: { tabs: [path.join(dir, 'gone.md'), a], active: 5, folder: dir } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  assert.deepEqual(await page.evaluate(() => window.kxApp.tabs().map((x) => x.path)), [a]);
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().path), a); // at most the last tab
  assert.ok(await page.locator('#toast').isHidden());
});

test('paths handed over by the hook open in tabs', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.txt'), 'a\n');
  const b = write(path.join(dir, 'b.txt'), 'b\n');
  const app = await startApp(t, {});
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  assert.ok(await page.locator('#welcome').isVisible());
  await page.evaluate(([x, y]) => window.kx.openPaths([x, y]), [a, b]);
  await until(() => page.evaluate(() => window.kxApp.tabs().length === 2), 'two tabs');
  // Opening a file while no folder is shown shows its folder.
  assert.equal(await page.getAttribute('#folderName', 'title'), dir);
  await page.evaluate(() => window.kx.closeActive());
  assert.equal(await page.evaluate(() => window.kxApp.tabs().length), 1);
});

test('a file dropped from outside is caught and never navigates the page', { skip }, async (t) => {
  // Needs nothing but the page itself, so it runs on any build of the program.
  const app = await startApp({});
  t.after(() => app.close());
  const { page } = app;
  const url = page.url();
  const prevented = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['# x'], 'dropped.md', { type: 'text/markdown' }));
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    document.getElementById('content').dispatchEvent(over);
    document.getElementById('content').dispatchEvent(drop);
    return [over.defaultPrevented, drop.defaultPrevented];
  });
  assert.deepEqual(prevented, [true, true]);
  await waitToast(page, 'Use Open (Ctrl+O) or double-click the file in the file manager.');
  assert.equal(page.url(), url);
  // Only a drag the page started itself is left to the sidebar: another program's drag that claims
  // the sidebar's type is refused like any other.
  const own = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('application/x-marrowquill-paths', '["/a"]');
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    document.getElementById('tree').dispatchEvent(over);
    return over.defaultPrevented;
  });
  assert.equal(own, true);
});

test('the page starts clean and offers the interface the other page scripts use', { skip }, async (t) => {
  const app = await startApp({});
  t.after(() => app.close());
  const { page } = app;
  const members = ['ui', 'state', 'go', 'toast', 'norm', 'same', 'base', 'dirOf', 'esc', 'ICON', 'h', '$', 'plog', 'tabs',
    'activeTab', 'isReady', 'openPath', 'closeTab', 'activate', 'reloadTab', 'updateTab', 'updateDirtyCount', 'setFolder',
    'refreshDir', 'revealInTree', 'toggleDir', 'markActiveRow', 'dirNodes', 'pushRecent', 'renderRecent', 'kindOfName',
    'copyText', 'saveState', 'toggleSidebar', 'onReady'];
  const absent = await page.evaluate((names) => names.filter((n) => !(n in window.kxApp)), members);
  assert.deepEqual(absent, []);
  const ids = ['side', 'recentBox', 'tree', 'results', 'search', 'recent', 'content', 'btn-find', 'btn-print', 'tabbar',
    'tab-add', 'bar', 'crumbs', 'status', 'st-left', 'st-right', 'toast', 'welcome', 'w-open', 'w-folder', 'w-new',
    'w-recent', 'folderName', 'allFiles', 'splitter', 'zoomgrp'];
  assert.deepEqual(await page.evaluate((list) => list.filter((id) => !document.getElementById(id)), ids), []);
  assert.ok(await page.locator('#bar .actions').count());
  for (const hook of ['openPaths', 'showTypes', 'closeActive', 'ocrDone', 'updateState']) {
    assert.equal(await page.evaluate((x) => typeof window.kx[x], hook), 'function', hook);
  }
  // A missing bound function rejects with its name.
  assert.equal(await page.evaluate(() => window.kxApp.go('kxNoSuch').then(() => 'ok', (e) => e.message)), 'kxNoSuch is not available');
  // The window title follows the page.
  assert.equal(await page.title(), 'Marrowquill');
  if (app.logText) assert.doesNotMatch(app.logText(), / ERROR +page: /);
});

test('Ctrl+O opens the chosen files; the folder buttons follow the document', { skip }, async (t) => {
  const dir = tempDir();
  const other = tempDir();
  const a = write(path.join(dir, 'a.txt'), 'a\n');
  const b = write(path.join(dir, 'b.md'), '# b\n');
  const app = await startApp(t, { args: [other], dialogs: [{ open: [a, b] }, { folder: dir }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.keyboard.press('Control+o');
  await until(() => page.evaluate(() => window.kxApp.tabs().length === 2), 'two tabs');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().path), b);
  // The sidebar kept its folder; ⤴ shows the document's.
  assert.equal(await page.getAttribute('#folderName', 'title'), other);
  await page.click('#btn-useFolder');
  await until(async () => (await page.getAttribute('#folderName', 'title')) === dir, 'the document folder');
  await page.waitForSelector('#tree .row.active[data-path="' + b + '"]');
  // Ctrl+B hides and shows the sidebar.
  const barHeight = await page.evaluate(() => document.getElementById('bar').getBoundingClientRect().height);
  await page.keyboard.press('Control+b');
  assert.ok(await page.locator('#side').isHidden());
  // The main column then takes the whole width and the toolbar keeps its one row.
  const wide = await page.evaluate(() => ({ main: document.getElementById('main').getBoundingClientRect(), win: window.innerWidth,
    bar: document.getElementById('bar').getBoundingClientRect().height, doc: document.querySelector('.pane.active .body').getBoundingClientRect().width }));
  assert.equal(wide.main.left, 0);
  assert.equal(wide.main.width, wide.win);
  assert.ok(wide.doc > wide.win * 0.9, 'the document is ' + wide.doc + ' px wide in a window of ' + wide.win);
  assert.equal(wide.bar, barHeight);
  await page.keyboard.press('Control+b');
  assert.ok(await page.locator('#side').isVisible());
  assert.ok(await page.evaluate(() => document.getElementById('main').getBoundingClientRect().left) > 100);
  // 📁 with the scripted folder.
  await page.evaluate((d) => window.kxApp.setFolder(d), other);
  await page.click('#btn-openFolder');
  await until(async () => (await page.getAttribute('#folderName', 'title')) === dir, 'the chosen folder');
});

test('the Open dialog starts in the active document\'s folder, else the sidebar\'s, else home', { skip }, async (t) => {
  const dir = tempDir();
  const other = tempDir();
  const a = write(path.join(dir, 'a.txt'), 'a\n');
  const app = await startApp(t, { args: [other], dialogs: [{ open: [a] }, { open: [] }, { open: [] }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const escRe = (x) => x.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const startedIn = (folder) => app.waitForLog(new RegExp('dialog script: open "Open documents in ' + escRe(folder) + '"'), 60000);
  // No document: the sidebar's folder.
  await page.keyboard.press('Control+o');
  await startedIn(other);
  await until(() => page.evaluate(() => window.kxApp.tabs().length === 1), 'the chosen file');
  // A document: its folder, though the sidebar shows another.
  assert.equal(await page.getAttribute('#folderName', 'title'), other);
  await page.click('#btn-open');
  await startedIn(dir);
  // Neither: the home folder.
  await page.evaluate(async () => {
    await window.kxApp.closeTab(window.kxApp.activeTab().id, true);
    window.kxApp.state.folder = '';
  });
  await page.click('#w-open');
  await startedIn(app.home);
});

test('a resize observer loop is no error in the log; a real page error still is', { skip }, async (t) => {
  const app = await startApp(t, {});
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.evaluate(() => {
    const d = document.createElement('div');
    document.body.append(d);
    let n = 0;
    const ro = new ResizeObserver(() => { d.style.width = (++n % 2 ? 10 : 20) + 'px'; if (n > 20) ro.disconnect(); });
    ro.observe(d);
  });
  await app.waitForLog(/DEBUG +page: ResizeObserver loop/, 60000);
  await page.evaluate(() => setTimeout(() => { throw new Error('a real fault'); }));
  await app.waitForLog(/ERROR +page: .*a real fault/, 60000);
  assert.doesNotMatch(app.logText(), /ERROR +page: ResizeObserver/);
});
