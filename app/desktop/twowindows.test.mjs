// Two windows of one user, closed in either order: a favourite added in one and the files opened in
// the other all survive, and the next start brings back the tabs of both windows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startApp, timeUp } from '../../tools/e2e/harness.mjs';
import { after, before, describe, openDesktop, test, until, windowDriver } from './session.mjs';

describe('two windows, closed in either order', { concurrency: false }, () => {
  let d, cur, skip = '';
  const running = [];
  const A_FILES = ['a1.md', 'a2.md', 'a3.md', 'a4.md', 'a5.md'];
  const stateFile = () => path.join(d.app.home, '.config', 'Marrowquill', 'state.json');
  const readState = () => JSON.parse(fs.readFileSync(stateFile(), 'utf8'));
  const names = (app) => app.page.evaluate(() => kxApp.tabs().map((t) => t.name));

  // Another window of the same user on the same screen, with its driver.
  async function open(args) {
    const app = await startApp({ headless: false, home: d.app.home, keepHome: true, env: { DISPLAY: d.display.display }, args });
    running.push(app);
    await app.page.waitForFunction(() => window.kxApp.isReady(), null, { timeout: 90000 });
    const drv = windowDriver(() => app, d.xenv);
    await until(() => drv.appWindow().length === 1, 'the window of the new start');
    return { app, drv, win: drv.appWindow()[0] };
  }
  // Closes a window as its user does, with Alt+F4, and waits for its program to end.
  async function close(w) {
    await w.drv.focusPage();
    w.drv.key('alt+F4');
    const r = await Promise.race([w.app.exited, timeUp(120000).then(() => 'still running')]);
    assert.deepEqual(r, { code: 0, signal: null });
    if (running.includes(w.app)) running.splice(running.indexOf(w.app), 1);
  }
  // An element's point in the window once it holds still and is what the pointer would hit there:
  // the sidebar may still move when the window has just taken the focus (it takes up what the other
  // window changed in Recent and Favourites).
  function stillPoint(w, sel) {
    let last = '', still = 0;
    return until(async () => {
      const pt = await w.app.page.evaluate((s) => {
        const el = document.querySelector(s);
        if (!el || !el.offsetParent) return null;
        const r = el.getBoundingClientRect();
        const x = Math.round(r.left + Math.min(r.width / 2, 30)), y = Math.round(r.top + r.height / 2);
        const hit = document.elementFromPoint(x, y);
        return hit && hit.closest(s) ? [x, y] : null;
      }, sel);
      still = pt && JSON.stringify(pt) === last ? still + 1 : 0;
      last = JSON.stringify(pt);
      return still >= 3 && pt;
    }, sel);
  }
  // A real right-click on the element, then the entry of the menu it shows with that label.
  async function menuEntry(w, sel, label) {
    await w.drv.focusPage();
    await w.app.page.evaluate(() => kxApp.focusChecks);
    const [rx, ry] = await stillPoint(w, sel);
    w.drv.x('mousemove', '--window', w.win, rx, ry, 'click', 3);
    await w.app.page.waitForSelector('.wjmenu .mi', { timeout: 20000 }).catch((e) => {
      w.drv.shot('root', 'no-menu');
      throw e;
    });
    await w.app.page.evaluate((l) => {
      document.getElementById('menu-item')?.removeAttribute('id');
      const item = [...document.querySelectorAll('.wjmenu .mi')].find((r) => r.querySelector('.lb').textContent === l);
      if (item) item.id = 'menu-item';
    }, label);
    const [mx, my] = await stillPoint(w, '#menu-item');
    w.drv.x('mousemove', '--window', w.win, mx, my, 'click', 1);
  }
  // A tree row's "Add to Favourites".
  async function addFavourite(w, p) {
    await menuEntry(w, `#tree .row[data-path="${p}"] .name`, 'Add to Favourites');
    await until(() => w.app.page.evaluate((q) => (kxApp.state.favs || []).includes(q), p), 'the favourite in the window');
  }
  // The user comes back to window w from window `from`: `from` to the front first, then w, as a
  // window manager does it; done once w has made the checks of its focus.
  async function comeBack(w, from) {
    await from.drv.focusPage();
    await w.app.page.evaluate(() => { window.seenChecks = kxApp.focusChecks; });
    await w.drv.focusPage();
    await until(() => w.app.page.evaluate(() => kxApp.focusChecks && kxApp.focusChecks !== window.seenChecks), 'the checks of the focus');
    await w.app.page.evaluate(() => kxApp.focusChecks);
  }
  // A real click on a tree row that opens its file.
  async function openRow(w, p) {
    await w.drv.focusPage();
    const [rx, ry] = await until(() => w.app.page.evaluate((q) => {
      const el = document.querySelector(`#tree .row[data-path="${q}"] .name`);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
    }, p), 'the row of ' + p);
    w.drv.x('mousemove', '--window', w.win, rx, ry, 'click', 1);
    await until(() => w.app.page.evaluate((q) => kxApp.tabs().some((t) => t.path === q), p), 'the tab of ' + p);
  }

  before(async () => {
    const files = { 'notes/': '', 'b.md': '# B\n', 'c.md': '# C\n', 'd.md': '# D\n', 'keep/': '' };
    for (const f of A_FILES) files[f] = '# ' + f + '\n';
    d = await openDesktop({ prefix: 'mq-desktop-two-', files, args: (dir) => [dir, ...A_FILES.map((f) => path.join(dir, f))] });
    if (d.skip) { skip = d.skip; return; }
    await d.page().waitForFunction((n) => kxApp.tabs().length === n, A_FILES.length);
  });
  after(async () => {
    for (const app of running.splice(0)) await app.stop();
    if (d && !d.skip) await d.stop();
  });

  test('the second window closed first: its favourite and files stay, and both windows\' tabs come back', async (t) => {
    if (skip) return t.skip(skip);
    const a = { app: d.app, drv: d, win: d.win };
    const b = await open(['-new', path.join(d.docs, 'b.md')]);
    assert.deepEqual(await names(b.app), ['b.md']);
    await addFavourite(b, path.join(d.docs, 'notes'));
    await openRow(b, path.join(d.docs, 'c.md'));
    // The first window goes on: a setting changed there.
    await a.app.page.evaluate(() => { kxApp.state.defaultZoom = 1.25; kxApp.saveState(); });
    await close(b);
    await close(a);
    const st = readState();
    assert.deepEqual(st.favs, [path.join(d.docs, 'notes')]);
    for (const f of ['b.md', 'c.md', 'a1.md']) assert.ok(st.recent.includes(path.join(d.docs, f)), f + ' in ' + st.recent);
    assert.equal(st.defaultZoom, 1.25);
    assert.deepEqual(st.tabs, A_FILES.map((f) => path.join(d.docs, f)));
    // The next start brings back the tabs of both windows.
    const again = await open([]);
    assert.deepEqual(await names(again.app), [...A_FILES, 'b.md', 'c.md']);
    assert.deepEqual(await again.app.page.evaluate(() => kxApp.state.favs), [path.join(d.docs, 'notes')]);
    cur = again;
  });

  test('the first window closed first: its tabs stay; the second\'s favourite and files join them', async (t) => {
    if (skip) return t.skip(skip);
    if (!cur) return t.skip('no first window from the test before');
    const a = cur;
    const before = await names(a.app);
    // A window beside a running one starts with no tabs of its own.
    const b = await open(['-new']);
    assert.deepEqual(await names(b.app), []);
    await addFavourite(b, path.join(d.docs, 'keep'));
    await openRow(b, path.join(d.docs, 'd.md'));
    await close(a);
    await close(b);
    const st = readState();
    assert.deepEqual(st.favs, [path.join(d.docs, 'notes'), path.join(d.docs, 'keep')]);
    assert.ok(st.recent.includes(path.join(d.docs, 'd.md')), st.recent);
    assert.deepEqual(st.tabs, before.map((n) => path.join(d.docs, n)));
    const again = await open([]);
    assert.deepEqual(await names(again.app), [...before, 'd.md']);
    // What the windows beside it kept is now the first window's own.
    await again.app.page.evaluate(() => kxApp.writeState());
    await until(() => Object.keys(readState().windows || {}).length === 0, 'the other windows\' tabs taken over');
    cur = again;
  });

  test('a favourite added in one window shows in the other when that one takes the focus', async (t) => {
    if (skip) return t.skip(skip);
    if (!cur) return t.skip('no first window from the test before');
    const a = cur;
    const b = await open(['-new', d.docs]);
    const fav = path.join(d.docs, 'b.md');
    await addFavourite(b, fav);
    await until(() => (readState().favs || []).includes(fav), 'the favourite on disk');
    // The first window has not looked yet; it does when the user comes back to it.
    assert.ok(!(await a.app.page.evaluate(() => kxApp.state.favs || [])).includes(fav));
    // Back in the first window, as its user comes back to it.
    await comeBack(a, b);
    await a.app.page.waitForSelector(`#favs .fav[data-path="${fav}"]`);
    a.drv.shot(a.win, 'favourite-from-the-other-window');
    assert.ok((await a.app.page.evaluate(() => kxApp.state.favs)).includes(fav));

    // Taken up, it is this window's as much as the other's: removed here, it goes for both and does
    // not come back at the next focus.
    await menuEntry(a, `#favs .fav[data-path="${fav}"]`, 'Remove from Favourites');
    await until(() => a.app.page.evaluate((q) => !(kxApp.state.favs || []).includes(q), fav), 'the favourite out of the window');
    await until(() => !(readState().favs || []).includes(fav), 'the favourite out of the file');
    await comeBack(b, a);
    assert.equal(await b.app.page.evaluate((q) => !!document.querySelector(`#favs .fav[data-path="${q}"]`), fav), false);
    await comeBack(a, b);
    assert.ok(!(await a.app.page.evaluate(() => kxApp.state.favs || [])).includes(fav));
    assert.ok(!(readState().favs || []).includes(fav));
    await close(b);
  });
});
