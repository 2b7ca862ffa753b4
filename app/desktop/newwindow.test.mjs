// A second window beside a running one (-new): its own browser profile, a real window of its own
// that answers real keys, and a later start without -new hands over to one of the two.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { runProgram, startApp } from '../../tools/e2e/harness.mjs';
import { after, before, describe, openDesktop, test, until, windowDriver } from './session.mjs';

describe('-new beside a running window', { concurrency: false }, () => {
  let d, second, drv2, skip = '';
  const names = (app) => app.page.evaluate(() => kxApp.tabs().map((t) => t.name));
  const profileOf = (pid) => {
    // The browser may write its command line back as one text, its arguments joined by spaces.
    const m = /--user-data-dir=([^\0 ]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
    return m ? m[1] : '';
  };

  before(async () => {
    d = await openDesktop({ prefix: 'mq-desktop-new-', files: { 'a.md': '# A\n', 'b.md': '# B\n', 'c.md': '# C\n' },
      args: (dir) => [path.join(dir, 'a.md')] });
    if (d.skip) { skip = d.skip; return; }
    await d.page().waitForFunction(() => kxApp.tabs().length === 1, null, { timeout: 90000 });
  });
  after(async () => {
    if (second) await second.stop();
    if (d && !d.skip) await d.stop();
  });

  test('-new FILE gives a second window with a profile of its own; both take real keys', async (t) => {
    if (skip) return t.skip(skip);
    second = await startApp({ headless: false, home: d.app.home, keepHome: true, env: { DISPLAY: d.display.display },
      args: ['-new', path.join(d.docs, 'b.md')] });
    await second.page.waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 1, null, { timeout: 90000 });
    drv2 = windowDriver(() => second, d.xenv);
    await until(() => drv2.appWindow().length === 1, 'the second window');
    assert.deepEqual(await names(second), ['b.md']);
    assert.deepEqual(await names(d.app), ['a.md']);
    // Two windows on the screen, of two browsers with two profiles.
    const all = d.x('search', '--onlyvisible', '--class', 'Marrowquill').split('\n').filter(Boolean);
    assert.equal(all.length, 2, 'xdotool finds ' + all.length + ' windows');
    assert.notEqual(d.appWindow()[0], drv2.appWindow()[0]);
    // The second window opens a step down and to the right of the first, as a desktop places it,
    // not over it; whole on the screen (1600 × 1000).
    const place = (drv) => { const g = drv.geometry(drv.appWindow()[0]); return [g.X, g.Y, g.WIDTH, g.HEIGHT]; };
    const [x1, y1, w1, h1] = place(d);
    const [x2, y2, w2, h2] = await until(() => { const g = place(drv2); return g[0] - x1 >= 20 && g[1] - y1 >= 20 && g; },
      'the second window a step down and to the right of the first, at ' + [x1, y1]);
    d.shot('root', 'new-two-windows');
    assert.deepEqual([w2, h2], [w1, h1]);
    assert.ok(x2 + w2 <= 1600 && y2 + h2 <= 1000, 'the second window on the screen: ' + [x2, y2, w2, h2]);
    const p1 = profileOf(d.browserPid()), p2 = profileOf(drv2.browserPid());
    assert.ok(p1 && p2 && p1 !== p2, `profiles ${p1} and ${p2}`);
    assert.equal(path.dirname(p1), path.dirname(p2));
    assert.equal(second.proc.exitCode, null);
    assert.ok(!/could not start|browser is gone/.test(second.logText()), second.logText());
    // The first window still runs: its session is no unclean end.
    assert.ok(!/did not end cleanly/.test(second.logText()), second.logText());
    // Each window answers its own keys: Ctrl+W closes its tab and nothing in the other.
    for (const [drv, app, other] of [[drv2, second, d.app], [d, d.app, second]]) {
      await drv.focusPage();
      drv.key('ctrl+w');
      await until(async () => (await names(app)).length === 0, 'Ctrl+W to close the tab of the focused window');
      assert.equal((await names(other)).length, other === d.app ? 1 : 0);
    }
    // And each opens a file.
    await second.page.evaluate((p) => kxApp.openPath(p), path.join(d.docs, 'c.md'));
    await d.page().evaluate((p) => kxApp.openPath(p), path.join(d.docs, 'a.md'));
    assert.deepEqual(await names(second), ['c.md']);
    assert.deepEqual(await names(d.app), ['a.md']);
  });

  test('a later start without -new hands its file to one of the running windows and ends', async (t) => {
    if (skip) return t.skip(skip);
    if (!second) return t.skip('no second window');
    const r = await runProgram([path.join(d.docs, 'b.md')], { home: d.app.home, env: { DISPLAY: d.display.display } });
    assert.equal(r.code, 0, r.stderr);
    await until(async () => (await names(d.app)).includes('b.md') || (await names(second)).includes('b.md'),
      'the handed-over file in one of the windows');
    assert.equal(d.x('search', '--onlyvisible', '--class', 'Marrowquill').split('\n').filter(Boolean).length, 2);
    // The second window closes; the first runs on and takes the next hand-over.
    const lock = path.join(d.app.home, '.local', 'share', 'Marrowquill', 'logs', 'session.lock');
    await second.stop();
    second = null;
    // The first's marker is back while it runs; the next start of its own reports nothing.
    assert.match(fs.readFileSync(lock, 'utf8'), new RegExp(` pid ${d.app.proc.pid} version `));
    const r2 = await runProgram([path.join(d.docs, 'c.md')], { home: d.app.home, env: { DISPLAY: d.display.display } });
    assert.equal(r2.code, 0, r2.stderr);
    await until(async () => (await names(d.app)).includes('c.md'), 'the first window to take the next hand-over');
  });

  test('a folder handed to the running window opens in its sidebar; the files beside it open in tabs', async (t) => {
    if (skip) return t.skip(skip);
    fs.mkdirSync(path.join(d.docs, 'sub'));
    fs.writeFileSync(path.join(d.docs, 'sub', 'inner.md'), '# Inner\n');
    // The sidebar is hidden first: the folder shows it.
    await d.focusPage();
    d.key('ctrl+b');
    await until(() => d.page().evaluate(() => document.body.classList.contains('no-side')), 'the sidebar to hide');
    const r = await runProgram([path.join(d.docs, 'sub'), path.join(d.docs, 'b.md'), d.docs],
      { home: d.app.home, env: { DISPLAY: d.display.display } });
    assert.equal(r.code, 0, r.stderr);
    await until(() => d.page().evaluate((p) => !!document.querySelector(`#tree .row[data-path="${p}"]`), path.join(d.docs, 'sub', 'inner.md')),
      'the folder\'s file in the sidebar');
    assert.equal(await d.page().evaluate(() => document.getElementById('folderName').textContent), 'sub');
    assert.equal(await d.page().evaluate(() => document.body.classList.contains('no-side')), false);
    await until(async () => (await names(d.app)).includes('b.md'), 'the file beside it in a tab');
    assert.ok(!/kxLoad\(.*\) failed|that is a folder/.test(d.app.logText()), d.app.logText());
  });
});
