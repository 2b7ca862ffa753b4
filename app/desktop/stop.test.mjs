// Stopping the program the ways a desktop and a terminal do (SIGTERM, Ctrl+C's SIGINT) while one of
// its own windows runs a loop of its own: the popup menu, a file dialog, the close question. The
// program must end by itself, cleanly, and take its browser with it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startApp, startDisplay, timeUp } from '../../tools/e2e/harness.mjs';
import { after, before, describe, have, test, until, windowDriver } from './session.mjs';

describe('the program ends on a signal while its menu or a question is up', { concurrency: false }, () => {
  let display, docs, app, drv, skip = '';
  const page = () => app.page;
  const file = () => path.join(docs, 'a.md');

  before(async () => {
    if (!have('xdotool')) { skip = 'xdotool is not installed (package xdotool)'; return; }
    display = await startDisplay();
    if (display.skip) { skip = display.skip; return; }
    drv = windowDriver(() => app, { ...process.env, DISPLAY: display.display });
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-stop-'));
    fs.writeFileSync(file(), '# Alpha\n\n[a link](https://example.invalid/a)\n');
  });
  after(async () => {
    if (app && app.proc.exitCode === null && app.proc.signalCode === null) await app.stop();
    await display?.stop?.();
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
  });

  // How each loop is reached, with real keys and clicks where a user would use them.
  const cases = [
    {
      what: 'the menu of a link', signal: 'SIGTERM',
      async open() {
        await page().locator('.pane.active article.doc a').waitFor();
        const at = await page().evaluate(() => {
          const r = document.querySelector('.pane.active article.doc a').getBoundingClientRect();
          return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
        });
        drv.x('mousemove', '--window', drv.appWindow()[0], ...at);
        drv.x('click', '3');
        await drv.menuShown('the link\'s menu');
      },
    },
    {
      what: 'the Open dialog', signal: 'SIGINT',
      async open() {
        drv.key('ctrl+o');
        await drv.question();
      },
    },
    {
      what: 'the close question of a window with unsaved edits', signal: 'SIGTERM',
      async open() {
        await page().evaluate((p) => kxApp.openPath(p, { edit: true }), file());
        await page().waitForSelector('.pane.active textarea');
        await page().evaluate(() => {
          const ta = document.querySelector('.pane.active textarea');
          ta.value += 'q';
          ta.dispatchEvent(new Event('input', { bubbles: true }));
        });
        await until(() => page().evaluate(() => kxApp.tabs().some((t) => t.dirty)), 'the edit to mark the tab');
        // Calls are answered in order: once a later one is, the window knows of the unsaved edit.
        await page().evaluate(() => kxApp.go('kxInfo'));
        await drv.focusPage();
        drv.key('alt+F4');
        await drv.question();
      },
    },
  ];

  for (const c of cases) {
    test(`${c.signal} while ${c.what} is up ends the program and its browser`, async (t) => {
      if (skip) return t.skip(skip);
      app = await startApp({ headless: false, keepHome: true, env: { DISPLAY: display.display }, args: [file()] });
      try {
        await page().waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 1, null, { timeout: 90000 });
        await until(() => drv.appWindow().length === 1, 'the app window');
        await drv.focusPage();
        await c.open();
        const browser = drv.browserPid();
        assert.ok(browser, 'the browser runs');
        await Promise.race([app.browser.close().catch(() => {}), timeUp(10000)]);
        app.proc.kill(c.signal);
        // Generous: a busy machine takes its time, but a program stuck in the loop never ends.
        const r = await Promise.race([app.exited, timeUp(120000).then(() => 'still running')]);
        assert.deepEqual(r, { code: 0, signal: null }, `the program after ${c.signal}`);
        assert.match(app.logText(), /INFO  clean exit \(window closed\)\n$/);
        await until(() => !fs.existsSync(`/proc/${browser}`), 'the browser to end with the program', 10000);
        assert.equal(drv.questions().length, 0, 'a window of the program stayed');
      } finally {
        if (app.proc.exitCode === null && app.proc.signalCode === null) await app.stop('SIGKILL');
        app.cleanup();
      }
    });
  }
});
