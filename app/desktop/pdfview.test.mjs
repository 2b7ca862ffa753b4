// The PDF view and the right-click under real input: the real window under Xvfb with openbox, keys
// and clicks through xdotool. The PDF viewer lives in frames of its own, where the browser's own
// shortcuts and menu would act; there the program's keys must act as everywhere, and no key, click
// or menu may open a browser window, DevTools or make a request from the program's browser.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { startApp, startDisplay } from '../../tools/e2e/harness.mjs';
import { after, before, describe, have, screenDiff as diff, shotDir, sleep, test, until, windowDriver } from './session.mjs';

describe('the PDF view and the menu under real keys and clicks', { concurrency: false }, () => {
  let display, app, docs, server, web, start, skip = '';
  let drv = null;
  const hits = [];
  const page = () => app.page;
  const tabs = () => page().evaluate(() => ({ names: kxApp.tabs().map((t) => t.name), active: kxApp.activeTab() ? kxApp.activeTab().name : '' }));
  const opened = () => (fs.existsSync(app.opened) ? fs.readFileSync(app.opened, 'utf8').trim().split('\n').filter(Boolean) : []);
  const win = () => drv.appWindow()[0];
  // Every window of the browser: its app window, and any menu, DevTools or browser window it opens.
  const browserWindows = () => drv.windowsOf(drv.browserPid());
  const pageTargets = async () => {
    const s = await app.browser.newBrowserCDPSession();
    try {
      return (await s.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page').map((t) => t.url);
    } finally {
      await s.detach().catch(() => {});
    }
  };
  async function stillHome(what) {
    await sleep(1500);
    assert.equal(page().url(), start, what + ': the window left its page');
    assert.equal(app.proc.exitCode, null, what + ': the program ended');
    assert.equal(browserWindows().length, 1, what + ': the browser opened a window or a menu');
    assert.deepEqual(await pageTargets(), [start], what + ': another page exists');
    assert.deepEqual(hits, [], what + ': a request reached the server');
  }
  async function openPdf() {
    await page().evaluate((p) => kxApp.openPath(p), app.pdf);
    await page().locator('.pane.active iframe.pdf').waitFor();
    const box = await page().evaluate(() => {
      const r = document.querySelector('.pane.active iframe.pdf').getBoundingClientRect();
      return [r.x, r.y, r.width, r.height];
    });
    // The viewer draws the page below its toolbar; the link is the top part of the first page.
    return { link: [Math.round(box[0] + box[2] * 0.47), Math.round(box[1] + 180)], blank: [Math.round(box[0] + box[2] * 0.47), Math.round(box[1] + box[3] * 0.8)] };
  }
  function screen(name) {
    fs.mkdirSync(shotDir, { recursive: true });
    const file = path.join(shotDir, name + '.png');
    assert.equal(spawnSync('import', ['-window', 'root', file], { env: { ...process.env, DISPLAY: display.display }, timeout: 60000 }).status, 0);
    return file;
  }
  // A right-click at a point of the window that shows no menu at all: the screen below and right of
  // the pointer, where a menu opens, stays as it was.
  async function noMenuAt(p, name) {
    const g = drv.geometry(win());
    const box = [g.X + p[0] + 2, g.Y + p[1] + 2, g.X + p[0] + 220, g.Y + p[1] + 160];
    // The screen there is still for a while first: the viewer may take the focus before it has
    // drawn its page.
    let shots = 0, still = 0;
    let before = screen(`${name}-before-${shots++ % 2}`);
    await until(async () => {
      await sleep(500);
      const now = screen(`${name}-before-${shots++ % 2}`);
      still = diff(before, now, box) < 2 ? still + 1 : 0;
      before = now;
      return still >= 3;
    }, `the screen at ${name} to be still`);
    click(p, 'right');
    await sleep(1000);
    const after = screen(name);
    const d = diff(before, after, box);
    drv.key('Escape');
    await sleep(200);
    assert.ok(d < 2, `${name}: a menu showed (the screen changed by ${d})`);
    assert.equal(drv.questions().length, 0, name + ': a menu of ours showed');
  }
  function click([cx, cy], how = 'plain') {
    drv.x('mousemove', '--window', win(), cx, cy);
    if (how === 'ctrl' || how === 'shift') drv.x('keydown', how, 'click', '1', 'keyup', how);
    else drv.x('click', how === 'middle' ? '2' : how === 'right' ? '3' : '1');
  }
  // The viewer has drawn its page once a plain click there takes the focus into it.
  async function focusPdf(at) {
    await until(async () => {
      click(at);
      await sleep(400);
      return page().evaluate(() => document.activeElement && document.activeElement.matches('.pane.active iframe.pdf'));
    }, 'the PDF view to take the focus', 30000);
    await sleep(500);
  }

  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    else if (!have('import')) skip = 'import is not installed (package imagemagick)';
    else if (spawnSync('/usr/bin/python3', ['-c', 'import PIL']).status !== 0) skip = 'Pillow is not installed (package python3-pil)';
    if (skip) return;
    display = await startDisplay();
    if (display.skip) { skip = display.skip; return; }
    drv = windowDriver(() => app, { ...process.env, DISPLAY: display.display });
    server = http.createServer((req, res) => { hits.push(req.url); res.end('ok'); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    web = `http://127.0.0.1:${server.address().port}`;
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-pdf-'));
    const opener = path.join(docs, 'opener.sh');
    const rec = path.join(docs, 'opened.txt');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${rec}'\n`, { mode: 0o755 });
    fs.writeFileSync(path.join(docs, 'a.md'), `# Alpha\n\n[to the web](${web}/md)\n`);
    fs.writeFileSync(path.join(docs, 'b.md'), '# Beta\n');
    // A PDF whose first page is one big link to the stand-in server, printed by the browser.
    const src = path.join(docs, 'web.html');
    fs.writeFileSync(src, `<body style="margin:0"><a href="${web}/pdf" style="display:block;width:600px;height:300px;font-size:60px">WEB</a><p style="margin-top:400px">text</p></body>`);
    const pdf = path.join(docs, 'web.pdf');
    spawnSync('/usr/bin/chromium', ['--headless=new', '--no-sandbox', '--no-pdf-header-footer', '--print-to-pdf=' + pdf, pathToFileURL(src).href],
      { timeout: 60000, stdio: 'ignore' });
    if (!fs.existsSync(pdf)) { skip = 'the browser printed no PDF'; return; }
    app = await startApp({ headless: false, env: { DISPLAY: display.display, MARROWQUILL_OPENER: opener },
      args: [path.join(docs, 'a.md'), path.join(docs, 'b.md')] });
    app.opened = rec;
    app.pdf = pdf;
    await page().waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 2, null, { timeout: 90000 });
    await until(() => drv.appWindow().length === 1, 'the app window');
    drv.x('windowactivate', '--sync', win());
    start = page().url();
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    if (server) await new Promise((r) => server.close(r));
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
  });

  test('inside the PDF view the program\'s keys act: Ctrl+Tab, Ctrl+PgUp, Ctrl+N, and Ctrl+W closes that tab only', async (t) => {
    if (skip) return t.skip(skip);
    let at = await openPdf();
    await focusPdf(at.blank);
    assert.equal((await tabs()).active, 'web.pdf');
    for (const [combo, want] of [['ctrl+Tab', 'a.md'], ['ctrl+shift+Tab', 'b.md'], ['ctrl+Next', 'a.md'], ['ctrl+Prior', 'b.md']]) {
      await page().evaluate(() => kxApp.activate(kxApp.tabs().find((x) => x.name === 'web.pdf').id));
      await focusPdf(at.blank);
      drv.key(combo);
      await until(async () => (await tabs()).active === want, `${combo} in the PDF view to show ${want}`);
    }
    // The browser's own keys there: no reload, no window, no DevTools, no page of its own.
    await page().evaluate(() => kxApp.activate(kxApp.tabs().find((x) => x.name === 'web.pdf').id));
    await focusPdf(at.blank);
    for (const combo of ['ctrl+r', 'F5', 'ctrl+t', 'ctrl+shift+n', 'ctrl+shift+i', 'ctrl+shift+j', 'F12', 'ctrl+h', 'ctrl+shift+t']) drv.key(combo);
    await stillHome('the browser\'s keys in the PDF view');
    assert.deepEqual((await tabs()).names, ['a.md', 'b.md', 'web.pdf']);
    // DevTools stay out of reach from a document too.
    await page().evaluate(() => kxApp.activate(kxApp.tabs().find((x) => x.name === 'a.md').id));
    await drv.focusPage();
    for (const combo of ['ctrl+shift+i', 'ctrl+shift+j', 'ctrl+shift+c', 'F12']) drv.key(combo);
    await stillHome('the DevTools keys in a document');
    await page().evaluate(() => kxApp.activate(kxApp.tabs().find((x) => x.name === 'web.pdf').id));
    // Ctrl+N asks for the new document's name in our own dialog.
    await focusPdf(at.blank);
    drv.key('ctrl+n');
    const q = await drv.question();
    assert.equal(drv.x('getwindowname', q), 'Save as');
    drv.x('windowactivate', '--sync', q);
    drv.key('Escape');
    await drv.noQuestion();
    // Ctrl+W closes the PDF's tab, and only it.
    await page().evaluate(() => kxApp.activate(kxApp.tabs().find((x) => x.name === 'web.pdf').id));
    drv.x('windowactivate', '--sync', win());
    await focusPdf(at.blank);
    drv.key('ctrl+w');
    await until(async () => (await tabs()).names.join() === 'a.md,b.md', 'Ctrl+W in the PDF view to close its tab');
    await stillHome('Ctrl+W in the PDF view');
    // Once more, with the PDF the only tab: the welcome page shows, the program runs on.
    await page().evaluate(() => { for (const x of kxApp.tabs()) kxApp.closeTab(x.id, true); });
    at = await openPdf();
    await focusPdf(at.blank);
    drv.key('ctrl+w');
    await until(async () => (await tabs()).names.length === 0, 'Ctrl+W to close the only tab');
    await stillHome('Ctrl+W on the only tab');
  });

  test('a web link in a PDF: Ctrl, Shift and middle clicks make no request and open no window; the link goes to the desktop', async (t) => {
    if (skip) return t.skip(skip);
    const before = opened().length;
    const at = await openPdf();
    await focusPdf(at.blank);
    // Plain clicks until the viewer has drawn its links: then the point is known to be on one.
    for (let i = 0; i < 20 && opened().length === before; i++) {
      click(at.link);
      await sleep(1500);
    }
    await until(() => opened().length > before, 'a plain click\'s link to reach the desktop\'s opener');
    await stillHome('a plain click on a web link in a PDF');
    for (const how of ['ctrl', 'shift', 'middle']) {
      const n = opened().length;
      click(at.link, how);
      await until(() => opened().length > n, `the ${how} click's link to reach the desktop's opener`, 20000);
      await stillHome(`a ${how} click on a web link in a PDF`);
    }
    assert.ok(opened().slice(before).every((u) => u === `${web}/pdf`), JSON.stringify(opened()));
    await page().evaluate(() => { for (const x of kxApp.tabs().filter((x) => x.name === 'web.pdf')) kxApp.closeTab(x.id, true); });
  });

  test('a right-click shows the program\'s menu on a link and in a text field, and the browser\'s nowhere, also in the PDF view', async (t) => {
    if (skip) return t.skip(skip);
    await page().evaluate((p) => kxApp.openPath(p), path.join(docs, 'a.md'));
    await page().locator('.pane.active article.doc a').waitFor();
    drv.x('windowactivate', '--sync', win());
    const link = await page().evaluate(() => {
      const r = document.querySelector('.pane.active article.doc a').getBoundingClientRect();
      return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
    });
    click(link, 'right');
    // The menu is ours: a window of the program's process.
    await drv.menuShown('the program\'s menu');
    await sleep(300);  // drawn, for the look afterwards
    screen('link-menu');
    drv.key('Escape');
    await drv.noQuestion();
    // Its first entry follows the link the program's way: to the desktop, not into a browser window.
    const n = opened().length;
    click(link, 'right');
    await drv.pickFirst('the link\'s menu');
    await until(() => opened().length > n, 'Open link to reach the desktop\'s opener');
    assert.equal(opened().at(-1), `${web}/md`);
    await stillHome('Open link in the menu');
    // No menu of the browser's on the document's plain text or in the PDF view.
    const text = await page().evaluate(() => {
      const r = document.querySelector('.pane.active article.doc h1').getBoundingClientRect();
      return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
    });
    await noMenuAt(text, 'menu-on-text');
    const at = await openPdf();
    await focusPdf(at.blank);
    await noMenuAt(at.blank, 'menu-in-pdf');
    await noMenuAt(at.link, 'menu-on-pdf-link');
    await stillHome('right-clicks');
    // In a text field the menu pastes what the clipboard holds, without the browser asking leave.
    const field = await page().evaluate(() => {
      const s = document.getElementById('search');
      s.focus();
      const r = s.getBoundingClientRect();
      return [Math.round(r.x + 20), Math.round(r.y + r.height / 2)];
    });
    const fieldValue = () => page().evaluate(() => document.getElementById('search').value);
    // A real click too: the browser may still send the keys to the PDF view's frame.
    click(field);
    await until(() => page().evaluate(() => document.activeElement === document.getElementById('search')), 'the field to take the focus');
    drv.x('type', 'pasted');
    await until(async () => (await fieldValue()) === 'pasted', 'the typed text in the field');
    drv.key('ctrl+a', 'ctrl+c', 'Delete');
    await until(async () => (await fieldValue()) === '', 'the field to empty');
    click(field, 'right');
    await drv.menuShown('the text field\'s menu');
    await sleep(300);  // drawn, for the look afterwards
    screen('field-menu');
    await drv.pickFirst('the text field\'s menu');
    await until(async () => (await fieldValue()) === 'pasted', 'Paste to fill the field');
    await stillHome('Paste in the menu');
  });

  test('in the HTML preview a right-click shows the program\'s menu, none on its inert link, and Ctrl+W closes the tab', async (t) => {
    if (skip) return t.skip(skip);
    await page().evaluate((p) => kxApp.openPath(p), path.join(docs, 'web.html'));
    await page().locator('.pane.active .preview iframe').waitFor();
    drv.x('windowactivate', '--sync', win());
    const box = await page().evaluate(() => {
      const r = document.querySelector('.pane.active .preview iframe').getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y)];
    });
    // The preview's page is one big link at its top left; the clicks wait until the frame has laid it out.
    const frame = await (await page().$('.pane.active .preview iframe')).contentFrame();
    const link = await until(() => frame.locator('a').boundingBox(), 'the preview to lay out its link');
    assert.ok(link.x < box[0] + 40 && link.y < box[1] + 40 && link.x + link.width > box[0] + 40 && link.y + link.height > box[1] + 40,
      `the link is at the preview's top left: ${JSON.stringify(link)}`);
    const at = [box[0] + 40, box[1] + 40];
    // Its links to the web are inert there (a followed one would load the page uncleaned): no menu
    // of anyone's on it, and nothing opens.
    const n = opened().length;
    await noMenuAt(at, 'menu-on-preview-link');
    await stillHome('a right-click on the preview\'s link');
    assert.equal(opened().length, n);
    // Text selected there gets the program's menu, whose Copy puts it on the clipboard.
    await page().evaluate(() => { const el = document.getElementById('toast'); el.hidden = true; el.textContent = ''; });
    const g = drv.geometry(win());
    await drv.drag([g.X + box[0] + 4, g.Y + at[1]], [g.X + box[0] + 400, g.Y + at[1]]);
    click(at, 'right');
    await drv.menuShown('the program\'s menu in the preview');
    await sleep(300);  // drawn, for the look afterwards
    screen('preview-menu');
    await drv.pickFirst('the preview\'s menu');
    await until(() => page().evaluate(() => !document.getElementById('toast').hidden && document.getElementById('toast').textContent === 'Copied'),
      'Copy to say it copied');
    const clip = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: display.display }, encoding: 'utf8', timeout: 10000 });
    assert.equal(clip.stdout.trim(), 'WEB');
    await stillHome('the menu in the HTML preview');
    // Keys pressed with the focus in the preview are the program's too.
    await until(async () => {
      click([box[0] + 40, box[1] + 400]);
      await sleep(400);
      return page().evaluate(() => document.activeElement && document.activeElement.matches('.pane.active .preview iframe'));
    }, 'the preview to take the focus');
    drv.key('ctrl+w');
    await until(async () => !(await tabs()).names.includes('web.html'), 'Ctrl+W in the preview to close its tab');
    await stillHome('Ctrl+W in the HTML preview');
  });
});
