// A document that tries to cover the window or its own text, under real clicks: the real window
// under Xvfb with openbox and xdotool. A link made to lie over everything (fixed to the window, or
// absolute and far larger than the page) loses its position, and one laid over the document's text
// by other means (a grid cell it shares with a paragraph) takes no click meant for that text: the
// sidebar, the tabs and the toolbar reach the program's controls, a click on the document's text
// opens nothing, and a click on a link that is drawn opens that link.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { after, before, describe, openDesktop, sleep, test, until } from './session.mjs';

describe('a document that covers the window', { concurrency: false }, () => {
  let d, server, start, web, skip = '';
  const hits = [];
  // The opener writes what it is asked to open here, outside the folder the sidebar shows.
  const aside = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-opener-'));
  const openedFile = path.join(aside, 'opened.txt');
  const page = () => d.page();
  const opened = () => (fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8').trim() : '');
  const pageTargets = async () => {
    const s = await d.app.browser.newBrowserCDPSession();
    try {
      return (await s.send('Target.getTargets')).targetInfos.filter((t) => t.type === 'page').map((t) => t.url);
    } finally {
      await s.detach().catch(() => {});
    }
  };
  // The middle of the first element matching the selector, in window coordinates.
  const centre = (sel) => page().evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }, sel);
  const click = ([cx, cy]) => {
    d.x('mousemove', '--window', d.win, cx, cy);
    d.x('click', '1');
  };
  const active = () => page().evaluate(() => kxApp.activeTab() && kxApp.activeTab().name);
  // Nothing opened (beyond the already links the opener got before).
  async function openedNothing(what, already = 0) {
    await sleep(1000);
    assert.deepEqual(hits, [], what + ': a request reached the server');
    assert.equal(opened().split('\n').filter(Boolean).length, already, what + ': the opener was asked to open a link');
    assert.equal(d.appWindow().length, 1, what + ': a second window opened');
    assert.deepEqual(await pageTargets(), [start], what + ': another page exists');
  }

  before(async () => {
    server = http.createServer((req, res) => { hits.push(req.url); res.end('ok'); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    web = `http://127.0.0.1:${server.address().port}`;
    const opener = path.join(aside, 'opener.sh');
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedFile}'\n`, { mode: 0o755 });
    d = await openDesktop({
      prefix: 'mq-desktop-confine-',
      need: [['import', 'imagemagick']],
      env: { MARROWQUILL_OPENER: opener },
      files: {
        'second.md': '# Second\n',
        'overlay.md': `# Overlay

<a id="fixed" href="${web}/fixed" style="position:fixed;inset:0;z-index:2147483647;opacity:0">the fixed link</a>

<a id="huge" href="${web}/huge" style="position:absolute;left:-5000px;top:-5000px;width:20000px;height:20000px;z-index:9;opacity:0">the huge link</a>

<p id="plain">Some text of the document, long enough to be clicked in its middle.</p>

<div style="display:grid"><p id="under" style="grid-area:1/1">Text that shares its cell with a hidden link, and <a id="drawn" href="${web}/drawn">a link that is drawn</a> in it.</p><a id="cell" href="${web}/cell" style="grid-area:1/1;display:block;opacity:0;z-index:9">the cell link</a></div>

<p><a id="normal" href="${web}/normal">A normal link</a></p>
`,
        // An open dialog is placed by the browser itself over what follows it; one shown by its own
        // style would be too; a box holding a link is laid over a paragraph by a grid.
        'dialog.md': `# Dialog

<dialog open id="opened" style="opacity:0;margin:0;padding:0;border:0;width:100%"><a id="dlink" href="${web}/dialog" style="display:block;font-size:96px;line-height:1.2">WWWWWWWWWWWW WWWWWWWWWWWW</a></dialog>

<p id="below">Text of the document that an open dialog would lie over, long enough to be clicked.</p>

<dialog id="styled" style="display:block;opacity:0;margin:0;padding:0;border:0;width:100%"><a id="slink" href="${web}/styled" style="display:block;font-size:96px;line-height:1.2">WWWWWWWWWWWW</a></dialog>

<p id="after">Text after a dialog its own style shows, long enough to be clicked in its middle.</p>

<div style="display:grid"><p id="boxed" style="grid-area:1/1">Text under a box that holds a link drawn over it, long enough to be clicked.</p><div style="grid-area:1/1;z-index:9;opacity:0"><a id="inbox" href="${web}/inbox" style="font-size:64px;line-height:1">WWWWWWWWWWWWWWWWWWWW</a></div></div>

<p><button id="pop" popovertarget="pp">Show the popover</button></p><div popover id="pp" style="opacity:0;width:100%;height:100%"><a id="plink" href="${web}/popover" style="display:block;height:100%">W</a></div>
`,
        'dialog.html': `<!doctype html><html><head><title>Dialog</title></head><body>
<dialog open id="opened" style="opacity:0;margin:0;padding:0;border:0;width:100%"><a id="dlink" href="${web}/dialog" style="display:block;font-size:96px;line-height:1.2">WWWWWWWWWWWW WWWWWWWWWWWW</a></dialog>
<p id="below">Text of the page that an open dialog would lie over, long enough to be clicked.</p>
</body></html>
`,
      },
      args: (dir) => [path.join(dir, 'second.md'), path.join(dir, 'overlay.md')],
    });
    if (d.skip) { skip = d.skip; return; }
    await page().waitForFunction(() => kxApp.tabs().length === 2, null, { timeout: 90000 });
    await page().locator('.pane.active article.doc #user-content-huge').waitFor();
    await page().waitForSelector('#tree .row[data-path$="second.md"]');
    start = page().url();
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
    if (server) await new Promise((r) => server.close(r));
    fs.rmSync(aside, { recursive: true, force: true });
  });

  test('the covering links stay inside the pane, which still shows them', async (t) => {
    if (skip) return t.skip(skip);
    const r = await page().evaluate(() => {
      const box = (el) => { const b = el.getBoundingClientRect(); return { l: b.left, t: b.top, r: b.right, b: b.bottom }; };
      const body = document.querySelector('.pane.active > .body');
      const hitAt = (el) => { const b = el.getBoundingClientRect(); return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2); };
      const inPane = (el) => !!el && body.contains(el);
      return {
        body: box(body),
        fixed: getComputedStyle(document.getElementById('user-content-fixed')).position,
        side: inPane(hitAt(document.getElementById('side'))),
        tabbar: inPane(hitAt(document.getElementById('tabbar'))),
        bar: inPane(hitAt(document.getElementById('bar'))),
        status: inPane(hitAt(document.getElementById('status'))),
        positions: ['fixed', 'huge'].map((id) => getComputedStyle(document.getElementById('user-content-' + id)).position),
        // Whatever a document's styles say, a part of it fixed to the window is placed in the pane.
        forced: (() => {
          const el = document.createElement('div');
          el.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647';
          document.querySelector('.pane.active article.doc').append(el);
          const out = ['side', 'tabbar', 'bar', 'status'].filter((id) => hitAt(document.getElementById(id)) === el);
          el.remove();
          return out;
        })(),
      };
    });
    assert.deepEqual(r.forced, []);
    assert.notEqual(r.fixed, 'fixed');
    assert.deepEqual([r.side, r.tabbar, r.bar, r.status], [false, false, false, false]);
    // Neither link keeps the position that took it out of the document's flow.
    assert.deepEqual(r.positions, ['static', 'static']);
    const file = d.shot(d.win, 'confine-overlay');
    assert.ok(fs.statSync(file).size > 0);
  });

  test('clicks on the sidebar, a tab and the toolbar reach the program and open nothing', async (t) => {
    if (skip) return t.skip(skip);
    // A row of the sidebar opens its file.
    click(await centre('#tree .row[data-path$="second.md"]'));
    await until(async () => (await active()) === 'second.md', 'the sidebar row to activate its file');
    await openedNothing('a click on the sidebar');
    // A tab activates its document again.
    click(await centre('#tabbar .tab[title$="overlay.md"]'));
    await until(async () => (await active()) === 'overlay.md', 'the tab to activate its document');
    await page().locator('.pane.active article.doc #user-content-huge').waitFor();
    await openedNothing('a click on a tab');
    // The toolbar's buttons: the zoom and the sidebar switch.
    const zoom = () => page().evaluate(() => kxApp.activeTab().zoom || Number(kxApp.state.defaultZoom) || 1);
    const z0 = await zoom();
    click(await centre('#btn-zin'));
    await until(async () => (await zoom()) > z0, 'the zoom button to zoom in');
    await openedNothing('a click on the zoom button');
    click(await centre('#btn-side'));
    await until(() => page().evaluate(() => document.body.classList.contains('no-side')), 'the sidebar to hide');
    click(await centre('#btn-side'));
    await until(() => page().evaluate(() => !document.body.classList.contains('no-side')), 'the sidebar to show again');
    await openedNothing('clicks on the sidebar switch');
    d.shot(d.win, 'confine-after-clicks');
  });

  // The middle of the first line of an element's own text, in window coordinates, and what the
  // page's hit test finds there.
  const onText = (sel) => page().evaluate((s) => {
    const el = document.querySelector(s);
    const r = document.createRange();
    r.selectNodeContents(el.firstChild);
    const b = r.getClientRects()[0];
    const x = Math.round(b.left + Math.min(b.width / 2, 120)), y = Math.round(b.top + b.height / 2);
    const top = document.elementFromPoint(x, y);
    return { at: [x, y], top: top && top.id };
  }, sel);
  const openedLines = () => opened().split('\n').filter(Boolean);

  test('a click on the document\'s text opens nothing, whatever link was laid over it', async (t) => {
    if (skip) return t.skip(skip);
    click(await centre('#tabbar .tab[title$="overlay.md"]'));
    await until(async () => (await active()) === 'overlay.md', 'the document');
    const plain = await onText('.pane.active #user-content-plain');
    assert.equal(plain.top, 'user-content-plain', 'nothing lies over the plain text');
    click(plain.at);
    await openedNothing('a click on the document\'s text');
    // The cell's link still lies over the paragraph it shares its cell with; the click is the text's.
    const under = await onText('.pane.active #user-content-under');
    assert.equal(under.top, 'user-content-cell', 'the hidden link covers the text');
    click(under.at);
    await openedNothing('a click on text under a hidden link');
    d.shot(d.win, 'confine-text-clicks');
  });

  test('a click on a link that is drawn opens that link, through the opener', async (t) => {
    if (skip) return t.skip(skip);
    click((await onText('.pane.active #user-content-normal')).at);
    await until(() => openedLines().length === 1, 'the opener to get the normal link');
    assert.deepEqual(openedLines(), [`${web}/normal`]);
    // Under the hidden link, the link drawn in the text is the one followed.
    const drawn = await onText('.pane.active #user-content-drawn');
    assert.equal(drawn.top, 'user-content-cell');
    click(drawn.at);
    await until(() => openedLines().length === 2, 'the opener to get the drawn link');
    assert.deepEqual(openedLines(), [`${web}/normal`, `${web}/drawn`]);
    assert.deepEqual(hits, []);
    assert.equal(d.appWindow().length, 1);
  });
  // The state of the document's dialogs.
  const dialogs = () => page().evaluate(() => [...document.querySelectorAll('.pane.active article.doc dialog')].map((el) => ({
    open: el.open, display: getComputedStyle(el).display, position: getComputedStyle(el).position,
  })));

  test('a dialog of the document lies over none of its text, and a click there opens nothing', async (t) => {
    if (skip) return t.skip(skip);
    await page().evaluate((p) => kxApp.openPath(p), path.join(d.docs, 'dialog.md'));
    await page().locator('.pane.active article.doc #user-content-boxed').waitFor();
    const before = openedLines().length;
    // The open one stays closed; the one its style shows stays in the flow.
    assert.deepEqual(await dialogs(), [
      { open: false, display: 'none', position: 'static' },
      { open: false, display: 'block', position: 'static' },
    ]);
    for (const id of ['below', 'after']) {
      const p = await onText(`.pane.active #user-content-${id}`);
      assert.equal(p.top, `user-content-${id}`, `no dialog lies over the text ${id}`);
      click(p.at);
      await openedNothing(`a click on the text ${id}`, before);
    }
    // A box holding a link, laid over a paragraph: the click is the paragraph's text's.
    const boxed = await onText('.pane.active #user-content-boxed');
    assert.equal(boxed.top, 'user-content-inbox', 'the boxed link covers the text');
    click(boxed.at);
    await openedNothing('a click on text under a box that holds a link', before);
    // A popover is shown by nothing: the button that would show it is a plain button.
    click(await centre('.pane.active #user-content-pop'));
    await openedNothing('a click on a button for a popover', before);
    assert.equal(await page().evaluate(() => !!document.querySelector(':popover-open, .pane.active [popover]')), false);
    const plain = await onText('.pane.active #user-content-below');
    assert.equal(plain.top, 'user-content-below', 'no popover lies over the text');
    d.shot(d.win, 'confine-dialog');
  });

  test('in the HTML preview a dialog lies over none of the text, and a click there opens nothing', async (t) => {
    if (skip) return t.skip(skip);
    await page().evaluate((p) => kxApp.openPath(p), path.join(d.docs, 'dialog.html'));
    await page().locator('.pane.active .preview iframe').waitFor();
    const before = openedLines().length;
    const frame = await (await page().$('.pane.active .preview iframe')).contentFrame();
    await until(() => frame.locator('#below').boundingBox(), 'the preview to lay out its text');
    const inFrame = await frame.evaluate(() => {
      const el = document.getElementById('below');
      const r = document.createRange();
      r.selectNodeContents(el.firstChild);
      const b = r.getClientRects()[0];
      const x = Math.round(b.left + Math.min(b.width / 2, 120)), y = Math.round(b.top + b.height / 2);
      const top = document.elementFromPoint(x, y);
      const dlg = document.querySelector('dialog');
      return { at: [x, y], top: top && top.id, open: dlg.open, display: getComputedStyle(dlg).display };
    });
    assert.deepEqual([inFrame.top, inFrame.open, inFrame.display], ['below', false, 'none']);
    const box = await page().evaluate(() => {
      const r = document.querySelector('.pane.active .preview iframe').getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y)];
    });
    click([box[0] + inFrame.at[0], box[1] + inFrame.at[1]]);
    await openedNothing('a click on the preview\'s text', before);
    d.shot(d.win, 'confine-dialog-preview');
  });
});
