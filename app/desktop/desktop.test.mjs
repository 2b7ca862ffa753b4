// The program as a desktop user meets it: the real window under Xvfb with openbox, real key presses
// and clicks through xdotool (XTEST, the way a keyboard reaches the browser, browser shortcuts
// included), the real GTK questions, and screenshots where a look decides. Playwright only reads the
// page's state; it sends no input.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { haveProgram as have, sleep, startApp, startDisplay, until } from '../../tools/e2e/harness.mjs';

// Where the screenshots stay for a look after the run.
const shotDir = process.env.MQ_SHOT_DIR || path.join(os.tmpdir(), 'mq-desktop-shots');

describe('the real window with real keys', { concurrency: false }, () => {
  let display, app, docs, skip = '';
  let xenv;
  const x = (...args) => {
    const r = spawnSync('xdotool', args.map(String), { env: xenv, encoding: 'utf8' });
    return (r.stdout || '').trim();
  };
  const ids = (out) => out.split('\n').filter(Boolean);
  const key = (...combos) => x('key', '--clearmodifiers', '--delay', '60', ...combos);
  // The visible top-level windows of a process.
  const windowsOf = (pid) => (pid ? ids(x('search', '--all', '--onlyvisible', '--pid', pid, '--name', '.')) : []);
  // The browser is a child of the program, started by whichever of its threads launches children.
  const browserPid = () => {
    const kids = [];
    for (const task of fs.readdirSync(`/proc/${app.proc.pid}/task`)) {
      try {
        kids.push(...fs.readFileSync(`/proc/${app.proc.pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
      } catch {}
    }
    return kids.find((k) => {
      try { return /chrom/.test(fs.readFileSync(`/proc/${k}/cmdline`, 'utf8')); } catch { return false; }
    }) || kids[0];
  };
  const appWindow = () => windowsOf(browserPid());
  const questions = () => windowsOf(app.proc.pid);
  const geometry = (id) => {
    const g = x('getwindowgeometry', '--shell', id);
    return Object.fromEntries(g.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  };
  function shot(id, name) {
    fs.mkdirSync(shotDir, { recursive: true });
    const file = path.join(shotDir, name + '.png');
    const r = spawnSync('import', ['-window', id, file], { env: xenv });
    assert.equal(r.status, 0, 'import could not take the screenshot');
    return file;
  }
  // Mean difference (0..255) of a region of two pictures, read by Pillow.
  function diff(a, b, box) {
    const py = 'import sys\nfrom PIL import Image, ImageChops, ImageStat\n' +
      'box = tuple(int(v) for v in sys.argv[3:7])\n' +
      'x = Image.open(sys.argv[1]).convert("RGB").crop(box)\ny = Image.open(sys.argv[2]).convert("RGB").crop(box)\n' +
      'print(sum(ImageStat.Stat(ImageChops.difference(x, y)).mean) / 3)\n';
    const r = spawnSync('/usr/bin/python3', ['-c', py, a, b, ...box], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return Number(r.stdout);
  }
  // Where the browser would draw its own "Leave site?" box: the top of the page, across its width,
  // above where our question box stands (the middle of the screen).
  const leaveBoxArea = (w) => [0, 0, geometry(w).WIDTH, 200];
  const page = () => app.page;
  const tabState = () => page().evaluate(() => ({
    names: kxApp.tabs().map((t) => t.name),
    dirty: kxApp.tabs().filter((t) => t.dirty).map((t) => t.name),
    active: kxApp.activeTab() ? kxApp.activeTab().name : '',
  }));
  // The keyboard goes to the app window and, inside it, to the page.
  async function focusPage() {
    const [w] = appWindow();
    x('windowactivate', '--sync', w);
    await until(() => x('getactivewindow') === w, 'the app window to take the focus', 5000);
  }
  async function question() {
    const [q] = await until(() => questions().length && questions(), 'the question box');
    return q;
  }
  async function noQuestion() {
    await until(() => questions().length === 0, 'the question box to go');
  }

  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    else if (!have('import')) skip = 'import is not installed (package imagemagick)';
    else if (!fs.existsSync('/usr/bin/python3')) skip = 'python3 is not installed';
    if (skip) return;
    display = await startDisplay();
    if (display.skip) {
      skip = display.skip;
      return;
    }
    xenv = { ...process.env, DISPLAY: display.display };
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-'));
    for (const [n, body] of [['a.md', '# Alpha\n\nFirst.\n'], ['b.md', '# Beta\n\nSecond.\n'],
      ['c.txt', 'third\n'], ['d.txt', 'fourth\n']]) fs.writeFileSync(path.join(docs, n), body);
    app = await startApp({ headless: false, env: { DISPLAY: display.display },
      args: ['a.md', 'b.md', 'c.txt', 'd.txt'].map((n) => path.join(docs, n)) });
    await page().waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 4, null, { timeout: 30000 });
    await until(() => appWindow().length === 1, 'the app window');
    await focusPage();
    // A click into the document puts the keyboard focus inside the page.
    const [w] = appWindow();
    const g = geometry(w);
    x('mousemove', '--window', w, Math.round(g.WIDTH * 0.7), Math.round(g.HEIGHT * 0.6), 'click', 1);
    await sleep(300);
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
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
    await page().waitForSelector('.pane.active textarea', { timeout: 10000 });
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
    const centre = (sel) => page().evaluate((s) => {
      const el = document.querySelector(s);
      if (!el || !el.getClientRects().length) return null;
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, sel);
    const gear = await centre('#btn-settings');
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

  test('closing the window with unsaved edits asks one question, ours; "Close anyway" ends the program', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('ctrl+e');
    await page().waitForSelector('.pane.active textarea', { timeout: 10000 });
    await sleep(300);
    x('type', '--delay', '40', 'q');
    await until(async () => (await tabState()).dirty.length === 1, 'the edit to mark the tab');
    const [w] = appWindow();
    const calm = shot(w, 'before-close');
    // Enter and Escape keep the window and its edits.
    for (const answer of ['Return', 'Escape']) {
      await focusPage();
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
      assert.equal(app.proc.exitCode, null, answer);
      assert.equal(appWindow().length, 1, answer);
      assert.equal((await tabState()).dirty.length, 1, answer);
    }
    await focusPage();
    key('alt+F4');
    const q = await question();
    const qg = geometry(q);
    x('mousemove', '--window', q, Math.round(qg.WIDTH * 0.8), qg.HEIGHT - 16, 'click', 1);
    const r = await Promise.race([app.exited, sleep(20000).then(() => 'still running')]);
    assert.deepEqual(r, { code: 0, signal: null });
    assert.match(app.logText(), /INFO  clean exit \(window closed\)\n$/);
  });
});
