// Links in documents under real clicks: the real window under Xvfb with openbox, plain, Ctrl and
// middle clicks through xdotool, so the browser's own ways of opening a link (a new tab or window)
// are in play. The window must stay on its page and no second window or page may appear.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { startApp, startDisplay } from '../../tools/e2e/harness.mjs';
import { after, before, describe, have, sleep, test, until, windowDriver } from './session.mjs';

describe('links in documents under real clicks', { concurrency: false }, () => {
  let display, app, docs, server, start, skip = '';
  let x = () => '';
  const hits = [];
  const page = () => app.page;
  let appWindow = () => [];
  const windows = () => appWindow();
  const pageTargets = async () => {
    const s = await app.browser.newBrowserCDPSession();
    try {
      return (await s.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page').map((t) => t.url);
    } finally {
      await s.detach().catch(() => {});
    }
  };
  const tabNames = () => page().evaluate(() => kxApp.tabs().map((t) => t.name));
  const closeTabs = (name) => page().evaluate((n) => { for (const t of kxApp.tabs().filter((x) => x.name === n)) kxApp.closeTab(t.id, true); }, name);
  // A point inside an element of the active document, in window coordinates (the page fills the window).
  const inside = (sel) => page().evaluate((s) => {
    const el = document.querySelector('.pane.active ' + s);
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(20, r.width / 2)), Math.round(r.top + Math.min(20, r.height / 2))];
  }, sel);
  const win = () => windows()[0];
  function click([cx, cy], how) {
    x('mousemove', '--window', win(), cx, cy);
    if (how === 'ctrl') x('keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl');
    else x('click', how === 'middle' ? '2' : '1');
  }
  // Whatever the click did, a moment later the window is one, on its page, the only page there.
  async function stillHome(what) {
    await sleep(1500);
    assert.equal(page().url(), start, what + ': the window left its page');
    assert.equal(await page().evaluate(() => typeof window.kxApp), 'object', what + ': the page is not the program\'s');
    assert.deepEqual(windows().length, 1, what + ': a second window opened');
    assert.deepEqual(await pageTargets(), [start], what + ': another page exists');
    assert.deepEqual(hits, [], what + ': a request reached the server');
  }

  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    if (skip) return;
    display = await startDisplay();
    if (display.skip) { skip = display.skip; return; }
    ({ x, appWindow } = windowDriver(() => app, { ...process.env, DISPLAY: display.display }));
    server = http.createServer((req, res) => { hits.push(req.url); res.end('ok'); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const web = `http://127.0.0.1:${server.address().port}`;
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-links-'));
    const other = path.join(docs, 'other.md');
    fs.writeFileSync(other, '# Other\n');
    const opened = path.join(docs, 'opened.txt');
    const opener = path.join(docs, 'opener.sh');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
    fs.writeFileSync(path.join(docs, 'links.md'), `# Links

[Other document, a plain link](other.md)

<img id="mapimg" src="data:image/png;base64,${png}" usemap="#m" width="240" height="60">
<map name="m"><area shape="rect" coords="0,0,240,60" href="other.md"></map>

<svg id="svg" width="240" height="60"><a xlink:href="other.md"><rect width="240" height="60" fill="teal"/></a></svg>

[to the web](${web}/web)
`);
    // A PDF whose first page is one big link to the other document, printed by the browser.
    const src = path.join(docs, 'links.html');
    fs.writeFileSync(src, `<body style="margin:0"><a href="${pathToFileURL(other).href}" style="display:block;width:600px;height:300px;font-size:60px">OTHER</a></body>`);
    const pdf = path.join(docs, 'links.pdf');
    spawnSync('/usr/bin/chromium', ['--headless=new', '--no-sandbox', '--no-pdf-header-footer', '--print-to-pdf=' + pdf, pathToFileURL(src).href],
      { timeout: 60000, stdio: 'ignore' });
    app = await startApp({ headless: false, env: { DISPLAY: display.display, MARROWQUILL_OPENER: opener }, args: [path.join(docs, 'links.md')] });
    app.opened = opened;
    app.pdf = fs.existsSync(pdf) ? pdf : '';
    await page().waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 1, null, { timeout: 90000 });
    await page().locator('.pane.active article.doc #user-content-svg').waitFor();
    await until(() => windows().length === 1, 'the app window');
    x('windowactivate', '--sync', win());
    start = page().url();
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    if (server) await new Promise((r) => server.close(r));
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
  });

  for (const [name, sel] of [['a plain link', 'article.doc p > a[href$="other.md"]'], ['an image-map area', '#user-content-mapimg'], ['an SVG link', '#user-content-svg']]) {
    test(`${name}: a click opens the document as a tab; Ctrl and middle clicks open no window`, async (t) => {
      if (skip) return t.skip(skip);
      await page().evaluate(() => kxApp.activate(kxApp.tabs().find((t) => t.name === 'links.md').id));
      await closeTabs('other.md');
      const at = await inside(sel);
      // The plain click shows that the point is on the link.
      click(at, 'plain');
      await until(async () => (await tabNames()).includes('other.md'), 'the linked document in a tab');
      await stillHome('a click on ' + name);
      for (const how of ['middle', 'ctrl']) {
        await page().evaluate(() => kxApp.activate(kxApp.tabs().find((t) => t.name === 'links.md').id));
        await closeTabs('other.md');
        click(at, how);
        await stillHome(`a ${how} click on ${name}`);
      }
      // A middle click opens nothing at all; a Ctrl click is a click, which may open the tab.
      await page().evaluate(() => kxApp.activate(kxApp.tabs().find((t) => t.name === 'links.md').id));
      await closeTabs('other.md');
      click(at, 'middle');
      await sleep(800);
      assert.deepEqual(await tabNames(), ['links.md']);
    });
  }

  test('a web link goes to the desktop\'s opener, by any click, and never into a window', async (t) => {
    if (skip) return t.skip(skip);
    await page().evaluate(() => kxApp.activate(kxApp.tabs().find((t) => t.name === 'links.md').id));
    const at = await inside('a[href$="/web"]');
    for (const how of ['ctrl', 'middle', 'plain']) {
      click(at, how);
      await stillHome(`a ${how} click on a web link`);
    }
    const got = fs.existsSync(app.opened) ? fs.readFileSync(app.opened, 'utf8').trim().split('\n') : [];
    assert.ok(got.length >= 1 && got.every((u) => u.endsWith('/web')), JSON.stringify(got));
  });

  test('a link in a PDF: Ctrl and middle clicks leave one window on the page', async (t) => {
    if (skip) return t.skip(skip);
    if (!app.pdf) return t.skip('the browser printed no PDF');
    await page().evaluate((p) => kxApp.openPath(p), app.pdf);
    await page().locator('.pane.active iframe.pdf').waitFor();
    const box = await page().evaluate(() => {
      const r = document.querySelector('.pane.active iframe.pdf').getBoundingClientRect();
      return [r.x, r.y, r.width];
    });
    // The link's rectangle sits right of the viewer's page list, at the top of the first page.
    const at = [Math.round(box[0] + box[2] * 0.47), Math.round(box[1] + 180)];
    // Plain clicks until the viewer has drawn its links: then the point is known to be on one.
    const inTab = async () => (await tabNames()).includes('other.md');
    for (let i = 0; i < 20 && !(await inTab()); i++) {
      click(at, 'plain');
      await sleep(1500);
    }
    await until(inTab, 'the PDF link to open as a tab');
    await stillHome('a click on a PDF link');
    for (const how of ['middle', 'ctrl']) {
      await page().evaluate((p) => kxApp.openPath(p), app.pdf);
      await sleep(1000);
      click(at, how);
      await stillHome(`a ${how} click on a PDF link`);
    }
  });
});
