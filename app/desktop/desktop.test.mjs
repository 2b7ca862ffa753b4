// The program as a desktop user meets it: the real window under Xvfb with openbox, real key presses
// and clicks through xdotool (XTEST, the way a keyboard reaches the browser, browser shortcuts
// included), the real GTK questions, and screenshots where a look decides. Playwright only reads the
// page's state; it sends no input.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { after, before, describe, openDesktop, screenDiff as diff, shotDir, sleep, test, timeUp, until } from './session.mjs';

describe('the real window with real keys', { concurrency: false }, () => {
  let d, docs, app, skip = '';
  let x, key, appWindow, questions, geometry, focusPage, page, shot, question, noQuestion;
  // Where the browser would draw its own "Leave site?" box: the top of the page, across its width,
  // above where our question box stands (the middle of the screen).
  const leaveBoxArea = (w) => [0, 0, geometry(w).WIDTH, 200];
  const tabState = () => page().evaluate(() => ({
    names: kxApp.tabs().map((t) => t.name),
    dirty: kxApp.tabs().filter((t) => t.dirty).map((t) => t.name),
    active: kxApp.activeTab() ? kxApp.activeTab().name : '',
  }));

  before(async () => {
    const files = { 'a.md': '# Alpha\n\nFirst.\n', 'b.md': '# Beta\n\nSecond.\n', 'c.txt': 'third\n', 'd.txt': 'fourth\n' };
    d = await openDesktop({
      prefix: 'mq-desktop-', files, args: (dir) => Object.keys(files).map((n) => path.join(dir, n)),
      need: [['import', 'imagemagick'], ['/usr/bin/python3', 'python3']],
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, app, x, key, appWindow, questions, geometry, focusPage, page, shot, question, noQuestion } = d);
    await page().waitForFunction(() => kxApp.tabs().length === 4, null, { timeout: 90000 });
    // A click into the document puts the keyboard focus inside the page.
    const g = geometry(d.win);
    x('mousemove', '--window', d.win, Math.round(g.WIDTH * 0.7), Math.round(g.HEIGHT * 0.6), 'click', 1);
    await sleep(300);
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  test('no browser chrome: the page fills the window, as a screenshot of the window shows', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    const g = geometry(w);
    const inner = await page().evaluate(() => [window.innerWidth, window.innerHeight]);
    // A tab strip, an address bar or a notice bar would take rows above the page.
    assert.ok(Math.abs(g.WIDTH - inner[0]) <= 1 && Math.abs(g.HEIGHT - inner[1]) <= 1,
      `window ${g.WIDTH}x${g.HEIGHT}, page ${inner[0]}x${inner[1]}`);
    const screen = shot(w, 'window');
    const own = path.join(shotDir, 'page.png');
    await page().screenshot({ path: own });
    // The window's top rows are the page's own tab bar and toolbar, pixel for pixel.
    const d = diff(screen, own, [0, 0, Math.min(g.WIDTH, inner[0]), 80]);
    assert.ok(d < 8, `the top of the window differs from the page by ${d}`);
  });

  // The toolbar as drawn: its rows, whether the breadcrumb's name shows whole, and the "⋯" button.
  const barLayout = () => page().evaluate(() => {
    const bar = document.getElementById('bar');
    const shown = [...bar.querySelectorAll('button, #crumbs')].filter((el) => el.getClientRects().length > 0);
    const tops = new Set(shown.map((el) => Math.round(el.getBoundingClientRect().top / 6)));
    const name = document.querySelector('#crumbs .cname');
    const dir = document.querySelector('#crumbs .cdir');
    const more = document.getElementById('bar-more');
    const r = more.getBoundingClientRect();
    return {
      rows: tops.size, height: bar.getBoundingClientRect().height,
      name: name ? name.textContent : '', nameWhole: !!name && name.scrollWidth <= name.clientWidth + 1 && name.clientWidth > 0,
      dirShown: dir ? dir.clientWidth : 0, crumbs: document.getElementById('crumbs').clientWidth,
      more: !more.hidden, moreAt: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)],
      inner: window.innerWidth,
    };
  });
  // The middle of a shown element in the window's coordinates (the page fills the window), else null.
  const centre = (sel) => page().evaluate((s) => {
    const el = document.querySelector(s);
    if (!el || !el.getClientRects().length) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }, sel);
  async function resizeTo(w, width, height) {
    x('windowsize', '--sync', w, width, height);
    await until(async () => Math.abs((await page().evaluate(() => window.innerWidth)) - width) <= 1, `the window at ${width} px`);
    await sleep(400);
  }

  test('at the default size the toolbar is one row with a readable breadcrumb, and stays one row narrower', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    const g = geometry(w);
    // A fresh home: the window has the default size, 85 % of the 1600 x 1000 screen.
    assert.deepEqual([g.WIDTH, g.HEIGHT], [1360, 850]);
    const at = await barLayout();
    assert.equal(at.rows, 1, JSON.stringify(at));
    assert.ok(at.nameWhole, `the name shows whole: ${JSON.stringify(at)}`);
    assert.ok(at.crumbs >= 220 && at.dirShown > 40, `the breadcrumb has room for its folder too: ${JSON.stringify(at)}`);
    shot(w, 'toolbar-default');
    for (const width of [1100, 800]) {
      await resizeTo(w, width, 700);
      const n = await barLayout();
      assert.equal(n.rows, 1, `${width} px: ${JSON.stringify(n)}`);
      assert.ok(n.nameWhole && n.crumbs >= 220, `${width} px: ${JSON.stringify(n)}`);
      shot(w, `toolbar-${width}`);
    }
    await resizeTo(w, g.WIDTH, g.HEIGHT);
  });

  test('the "⋯" menu opens by a real click, closes with Escape, and its items act', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    const g = geometry(w);
    await focusPage();
    await resizeTo(w, 800, 700);
    const menuOpen = () => page().evaluate(() => !document.getElementById('bar-menu').hidden);
    const at = await barLayout();
    assert.ok(at.more, JSON.stringify(at));
    x('mousemove', '--window', w, at.moreAt[0], at.moreAt[1], 'click', 1);
    await until(menuOpen, 'the menu to open');
    shot(w, 'more-menu');
    // A symbol alone says what it does in the menu.
    assert.equal(await page().evaluate(() => document.querySelector('#bar-menu .mitem[data-for="btn-theme"]').textContent),
      '◐ Light or dark');
    key('Escape');
    await until(async () => !(await menuOpen()), 'Escape to close the menu');
    // Escape closed the menu alone: the tab is still in view, not in editing nor in find.
    assert.equal(await page().evaluate(() => kxApp.activeTab().findOpen || false), false);
    // A click outside closes it too; a click on an item does what its button does.
    x('mousemove', '--window', w, at.moreAt[0], at.moreAt[1], 'click', 1);
    await until(menuOpen, 'the menu to open again');
    x('mousemove', '--window', w, 600, 450, 'click', 1);
    await until(async () => !(await menuOpen()), 'a click outside to close the menu');
    x('mousemove', '--window', w, at.moreAt[0], at.moreAt[1], 'click', 1);
    await until(menuOpen, 'the menu to open a third time');
    const find = await page().evaluate(() => {
      const b = document.querySelector('#bar-menu .mitem[data-for="btn-find"]');
      if (!b) return null;
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    });
    assert.ok(find, 'Find is in the menu at 800 px');
    x('mousemove', '--window', w, find[0], find[1], 'click', 1);
    await until(async () => !(await menuOpen()) && (await page().evaluate(() => kxApp.activeTab().findOpen)), 'Find from the menu');
    key('Escape');
    await until(async () => !(await page().evaluate(() => kxApp.activeTab().findOpen)), 'Escape to close the find bar');
    await resizeTo(w, g.WIDTH, g.HEIGHT);
  });

  test('Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+PgDn/PgUp change tabs; Back and the browser\'s keys leave the page where it is', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    const start = await tabState();
    const at = (k) => start.names[(start.names.indexOf(start.active) + k + start.names.length) % start.names.length];
    for (const [combo, step] of [['ctrl+Tab', 1], ['ctrl+shift+Tab', 0], ['ctrl+Next', 1], ['ctrl+Next', 2], ['ctrl+Prior', 1],
      ['ctrl+Prior', 0]]) {
      key(combo);
      await until(async () => (await tabState()).active === at(step), `${combo} to show ${at(step)}`);
    }
    const url = page().url();
    // Back, reload and the browser's window and page keys leave the page where it is.
    key('alt+Left');
    key('XF86Back');
    key('shift+F5');
    for (const combo of ['ctrl+t', 'ctrl+shift+n', 'ctrl+h', 'ctrl+j']) key(combo);
    await sleep(1500);
    assert.equal(page().url(), url);
    assert.deepEqual((await tabState()).names, start.names);
    assert.equal(appWindow().length, 1);
  });

  test('Ctrl+N asks for the new document\'s name in our dialog and opens no browser window', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('ctrl+n');
    const q = await question();
    assert.equal(x('getwindowname', q), 'Save as');
    assert.equal(appWindow().length, 1);
    x('windowactivate', '--sync', q);
    key('Escape');
    await noQuestion();
    assert.equal((await tabState()).names.length, 4);
  });

  test('Ctrl+W closes one tab, asking only for unsaved edits; Enter and Escape keep the tab', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    const before = await tabState();
    key('ctrl+w');
    await until(async () => (await tabState()).names.length === before.names.length - 1, 'Ctrl+W to close the tab');
    assert.equal(questions().length, 0);
    await sleep(500);
    const one = await tabState();
    assert.equal(one.names.length, before.names.length - 1, 'one tab, not the window');
    assert.equal(app.proc.exitCode, null);
    assert.ok(!one.names.includes(before.active));

    // An unsaved edit: the question comes, ours, and Enter or Escape keeps the tab.
    key('ctrl+e');
    await page().waitForSelector('.pane.active textarea', { timeout: 60000 });
    // The text area takes the focus once the preview is whole, or at the first key while it comes in.
    await until(() => page().evaluate(() => document.activeElement === document.querySelector('.pane.active textarea') ||
      !!kxApp.activeTab().drawing), 'the text area to take the keys');
    await sleep(300);
    x('type', '--delay', '40', 'xyz');
    await until(async () => (await tabState()).dirty.length === 1, 'the edit to mark the tab');
    const edited = (await tabState()).active;
    const [w] = appWindow();
    const calm = shot(w, 'before-question');
    for (const answer of ['Return', 'Escape']) {
      await focusPage();
      key('ctrl+w');
      const q = await question();
      assert.equal(x('getwindowname', q), 'Marrowquill');
      if (answer === 'Return') {
        shot('root', 'close-tab-question');
        // Nothing of the browser's own shows beside it: the window around the question is unchanged.
        assert.ok(diff(calm, shot(w, 'with-question'), leaveBoxArea(w)) < 2);
        assert.equal(appWindow().length, 1, 'the browser shows a box of its own');
      }
      x('windowactivate', '--sync', q);
      key(answer);
      await noQuestion();
      const s = await tabState();
      assert.deepEqual(s.dirty, [edited], `${answer} kept the edits`);
      assert.equal(s.names.length, one.names.length);
    }
    // The answer that acts is the last button: a click on it closes the tab without saving.
    await focusPage();
    key('ctrl+w');
    const q = await question();
    const g = geometry(q);
    x('mousemove', '--window', q, Math.round(g.WIDTH * 0.8), g.HEIGHT - 16, 'click', 1);
    await noQuestion();
    await until(async () => (await tabState()).names.length === one.names.length - 1, 'the tab to close');
    assert.equal(fs.readFileSync(path.join(docs, edited), 'utf8').includes('xyz'), false);
    assert.equal(app.proc.exitCode, null);
  });

  test('Ctrl+B hides and shows the sidebar; the document keeps the whole width', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    const width = () => page().evaluate(() => ({
      hidden: document.body.classList.contains('no-side'),
      main: document.getElementById('main').getBoundingClientRect().width,
      content: document.getElementById('content').getBoundingClientRect().width,
      bar: document.getElementById('bar').getBoundingClientRect().height,
      inner: window.innerWidth,
    }));
    const shown = await width();
    assert.equal(shown.hidden, false);
    key('ctrl+b');
    await until(async () => (await width()).hidden, 'the sidebar to hide');
    const hidden = await width();
    assert.ok(Math.abs(hidden.main - hidden.inner) <= 1, JSON.stringify(hidden));
    assert.ok(Math.abs(hidden.content - hidden.inner) <= 1, JSON.stringify(hidden));
    assert.ok(hidden.bar <= shown.bar + 1, 'the toolbar does not stack');
    shot(appWindow()[0], 'no-sidebar');
    key('ctrl+b');
    await until(async () => !(await width()).hidden, 'the sidebar to come back');
    assert.ok((await width()).main < shown.inner);
  });

  test('the settings button opens the settings page by a real click; a tick counts; Escape closes it', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    await focusPage();
    const gear = await centre('#btn-types');
    assert.ok(gear, 'the settings button shows at the default size');
    x('mousemove', '--window', w, gear[0], gear[1], 'click', 1);
    await until(() => page().evaluate(() => kxApp.settingsOpen() && document.getElementById('types-status').textContent !== ''),
      'the settings page');
    const before = await page().evaluate(() => document.getElementById('types-status').textContent);
    // The file types come after the other sections: bring the first tick into the window.
    await page().evaluate(() => document.querySelector('#types-list .tgrid input').scrollIntoView({ block: 'center' }));
    await sleep(300);
    const opt = await centre('#types-list .tgrid input');
    x('mousemove', '--window', w, opt[0], opt[1], 'click', 1);
    await until(async () => (await page().evaluate(() => document.getElementById('types-status').textContent)) !== before,
      'the count to follow the click');
    shot(w, 'settings');
    key('Escape');
    await until(async () => !(await page().evaluate(() => kxApp.settingsOpen())), 'Escape to close the settings page');
    assert.equal(await page().evaluate(() => document.getElementById('types').hidden), true);
  });

  test('in a narrow window the version button gives way into the "⋯" menu and its item opens the popover in view', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    const g = geometry(w);
    await focusPage();
    const gaveWay = () => page().evaluate(() => document.getElementById('btn-ver').getClientRects().length === 0);
    for (const width of [700, 600, 520, 460]) {
      await resizeTo(w, width, 600);
      if (await gaveWay()) break;
    }
    assert.ok(await gaveWay(), 'the version button is in the "⋯" menu');
    const popShown = () => page().evaluate(() => !document.getElementById('updpop').hidden);
    const calm = shot(w, 'narrow-before-popover');
    x('mousemove', '--window', w, ...(await centre('#bar-more')), 'click', 1);
    await until(() => centre('#bar-menu .mitem[data-for="btn-ver"]'), 'the version item in the menu');
    const item = await centre('#bar-menu .mitem[data-for="btn-ver"]');
    x('mousemove', '--window', w, item[0], item[1], 'click', 1);
    await until(popShown, 'the popover to open from the menu');
    const at = await page().evaluate(() => {
      const p = document.getElementById('updpop').getBoundingClientRect();
      const mid = document.elementFromPoint(p.left + p.width / 2, p.top + p.height / 2);
      return { left: p.left, right: p.right, top: p.top, bottom: p.bottom, inner: [window.innerWidth, window.innerHeight],
        onTop: !!mid && !!mid.closest('#updpop'), cur: document.getElementById('up-cur').textContent };
    });
    assert.ok(at.left >= 0 && at.right <= at.inner[0] && at.top >= 0 && at.bottom <= at.inner[1], JSON.stringify(at));
    assert.ok(at.onTop, `nothing covers the popover: ${JSON.stringify(at)}`);
    assert.match(at.cur, /^\d+\.\d+\.\d+/);
    // The screen shows it where the page says it is.
    const box = [Math.round(at.left), Math.round(at.top), Math.round(at.right), Math.round(at.bottom)];
    assert.ok(diff(calm, shot(w, 'narrow-popover'), box) > 8, 'the popover is drawn');
    key('Escape');
    await until(async () => !(await popShown()), 'Escape to close the popover');
    // Opened again the same way, a click outside it closes it.
    x('mousemove', '--window', w, ...(await centre('#bar-more')), 'click', 1);
    await until(() => centre('#bar-menu .mitem[data-for="btn-ver"]'), 'the menu again');
    x('mousemove', '--window', w, ...(await centre('#bar-menu .mitem[data-for="btn-ver"]')), 'click', 1);
    await until(popShown, 'the popover to open again');
    const [iw, ih] = at.inner;
    x('mousemove', '--window', w, Math.round(iw * 0.75), ih - 60, 'click', 1);
    await until(async () => !(await popShown()), 'a click outside to close the popover');
    await resizeTo(w, g.WIDTH, g.HEIGHT);
  });

  test('closing the window with unsaved edits asks one question, ours; "Close anyway" ends the program', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('ctrl+e');
    await page().waitForSelector('.pane.active textarea', { timeout: 60000 });
    // The text area takes the focus once the preview is whole, or at the first key while it comes in.
    await until(() => page().evaluate(() => document.activeElement === document.querySelector('.pane.active textarea') ||
      !!kxApp.activeTab().drawing), 'the text area to take the keys');
    await sleep(300);
    x('type', '--delay', '40', 'q');
    await until(async () => (await tabState()).dirty.length === 1, 'the edit to mark the tab');
    const [w] = appWindow();
    const calm = shot(w, 'before-close');
    // Enter and Escape keep the window and its edits, also when the close comes while the page is
    // busy with a long script (the browser then holds the page's unload guard until it is done).
    for (const [answer, busy] of [['Return', false], ['Escape', false], ['Escape', true]]) {
      await focusPage();
      if (busy) {
        await page().evaluate(() => setTimeout(() => { const end = Date.now() + 4000; while (Date.now() < end); }, 50));
        await sleep(300);
      }
      key('alt+F4');
      const q = await question();
      assert.equal(x('getwindowname', q), 'Marrowquill');
      if (answer === 'Return') {
        assert.ok(diff(calm, shot(w, 'close-question'), leaveBoxArea(w)) < 2, 'the browser\'s own leave box shows too');
        assert.equal(appWindow().length, 1, 'the browser shows a box of its own');
      }
      x('windowactivate', '--sync', q);
      key(answer);
      await noQuestion();
      await sleep(500);
      const round = answer + (busy ? ' on a busy page' : '');
      assert.equal(app.proc.exitCode, null, round);
      assert.equal(appWindow().length, 1, round);
      assert.equal((await tabState()).dirty.length, 1, round);
    }
    await focusPage();
    key('alt+F4');
    const q = await question();
    const qg = geometry(q);
    x('mousemove', '--window', q, Math.round(qg.WIDTH * 0.8), qg.HEIGHT - 16, 'click', 1);
    const r = await Promise.race([app.exited, timeUp(60000).then(() => 'still running')]);
    assert.deepEqual(r, { code: 0, signal: null });
    assert.match(app.logText(), /INFO  clean exit \(window closed\)\n$/);
  });
});
