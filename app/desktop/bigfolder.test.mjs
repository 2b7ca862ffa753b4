// A folder of 100,000 files in the real window, with real keys and clicks through xdotool: while its
// listing is still on its way to the page, the first rows are there, the tabs are back, and the
// page answers. Playwright reads the page's state and holds the listing's reply files on their way
// (the page starts again, as at a new start, while they are held); it sends no input.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openDesktop, until } from './session.mjs';

const N = 100000;
const name = (i) => 'f' + String(i).padStart(6, '0') + '.md';
// The files a big reply reaches the page in (the program's private reply folder).
const REPLY_FILE = /\/mq-replies-[^/]+\/r[0-9a-f]{32}\.js$/;

describe('a folder of 100,000 files with real input', { concurrency: false }, () => {
  let d, docs, win, x, key, page, shot, skip = '';
  const centre = (sel) => page().$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];
  });
  const active = () => page().evaluate(() => (window.kxApp.activeTab() ? window.kxApp.activeTab().path : ''));

  before(async () => {
    const files = { 'a.md': '# Alpha\n', 'b.md': '# Beta\n', 'big/': '' };
    for (let i = 0; i < N; i++) files['big/' + name(i)] = '';
    d = await openDesktop({
      prefix: 'mq-desktop-big-', files, args: (dir) => [path.join(dir, 'a.md'), path.join(dir, 'b.md'), path.join(dir, 'big')],
      need: [['import', 'imagemagick']],
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, win, x, key, page, shot } = d);
    await page().waitForSelector('#tree .row[data-path$="/' + name(0) + '"]');
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  test('keys and clicks are answered while the listing is still coming', { timeout: 600000 }, async (t) => {
    if (skip) return t.skip(skip);
    const a = path.join(docs, 'a.md'), b = path.join(docs, 'b.md'), big = path.join(docs, 'big');
    const held = [];
    let released = false;
    await page().route(REPLY_FILE, (r) => (released ? r.continue() : held.push(r)));
    await page().reload({ waitUntil: 'commit' });
    await page().waitForSelector('#tree .row[data-path$="/' + name(0) + '"]', { timeout: 120000 });
    await page().waitForFunction((want) => JSON.stringify(window.kxApp.tabs().map((x) => x.path)) === want,
      JSON.stringify([a, b]), { timeout: 120000 });
    await until(() => held.length > 0, 'the listing\'s reply to be asked for');
    const coming = () => page().evaluate(() => document.querySelectorAll('script[src*="mq-replies-"]').length);
    assert.ok((await coming()) > 0, 'the listing is still on its way');
    shot(win, 'big-folder-coming');

    // A real key: the next tab. A real click on the other tab: back. A real click on a row: its file.
    await d.focusPage();
    const first = await active();
    const other = first === a ? b : a;
    key('ctrl+Tab');
    await until(async () => (await active()) === other, 'Ctrl+Tab to show the other tab');
    const [tx, ty] = await centre('.tab:not(.active)');
    x('mousemove', '--window', win, tx, ty, 'click', 1);
    await until(async () => (await active()) === first, 'the click on the tab to show it');
    const third = path.join(big, name(3));
    const [rx, ry] = await centre('#tree .row[data-path="' + third + '"]');
    x('mousemove', '--window', win, rx, ry, 'click', 1);
    await until(async () => (await active()) === third, 'the click on the row to open its file');
    await page().waitForSelector('#tree .row.active[data-path="' + third + '"]');
    assert.ok((await coming()) > 0, 'the listing was still on its way');
    assert.ok(held.length > 0);

    // Let it come: the page is then ready, on the file the click opened.
    released = true;
    for (const r of held) await r.continue();
    await until(async () => (await coming()) === 0, 'the listing to arrive');
    await page().waitForFunction(() => window.kxApp.isReady(), null, { timeout: 120000 });
    assert.equal(await active(), third);
  });
});
