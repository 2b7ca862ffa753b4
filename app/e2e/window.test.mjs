// The real window under Xvfb with a window manager: geometry across runs and the close question.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeHome, startApp, startDisplay, timeUp } from '../../tools/e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function windowOf(app) {
  const cdp = await app.browser.newBrowserCDPSession();
  const { targetInfos } = await cdp.send('Target.getTargets');
  const t = targetInfos.find((i) => i.type === 'page' && i.url.endsWith('/ui/index.html'));
  const { windowId } = await cdp.send('Browser.getWindowForTarget', { targetId: t.targetId });
  return {
    bounds: async () => (await cdp.send('Browser.getWindowBounds', { windowId })).bounds,
    set: (bounds) => cdp.send('Browser.setWindowBounds', { windowId, bounds }),
  };
}

async function settle(win, want) {
  for (let i = 0; i < 50; i++) {
    const b = await win.bounds();
    if (Object.entries(want).every(([k, v]) => b[k] === v)) return b;
    await sleep(100);
  }
  return win.bounds();
}

describe('the window under a display', () => {
  let display;
  let skip = '';
  before(async () => {
    display = await startDisplay();
    if (display.skip) skip = display.skip;
  });
  after(async () => {
    await display?.stop?.();
  });

  test('geometry is saved on close and restored at the next start, maximised too', async (t) => {
    if (skip) return t.skip(skip);
    const home = makeHome();
    const env = { DISPLAY: display.display };
    const stateFile = path.join(home, '.config', 'Marrowquill', 'window.json');
    try {
      let app = await startApp({ home, keepHome: true, headless: false, env });
      let win = await windowOf(app);
      // The first start: 85 % of the 1600 x 1000 screen.
      const first = await win.bounds();
      assert.equal(first.width, 1360);
      assert.equal(first.height, 850);
      await win.set({ left: 120, top: 90, width: 900, height: 640, windowState: 'normal' });
      const moved = await settle(win, { width: 900, height: 640 });
      await sleep(1200);
      assert.equal((await app.stop()).code, 0);
      const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
      assert.deepEqual(saved, { Left: moved.left, Top: moved.top, Width: 900, Height: 640, Maximized: false });
      assert.equal(fs.readFileSync(stateFile, 'utf8'), JSON.stringify(saved));

      app = await startApp({ home, keepHome: true, headless: false, env });
      win = await windowOf(app);
      const back = await settle(win, { left: saved.Left, top: saved.Top, width: 900, height: 640 });
      assert.deepEqual([back.left, back.top, back.width, back.height], [saved.Left, saved.Top, 900, 640]);
      await win.set({ windowState: 'maximized' });
      await settle(win, { windowState: 'maximized' });
      await sleep(1200);
      await app.stop();
      const max = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
      assert.deepEqual(max, { ...saved, Maximized: true });

      app = await startApp({ home, keepHome: true, headless: false, env });
      win = await windowOf(app);
      assert.equal((await settle(win, { windowState: 'maximized' })).windowState, 'maximized');
      await app.stop();

      // A rectangle off every monitor and a size below the minimum are ignored.
      for (const bad of [{ ...saved, Left: 5000, Top: 5000 }, { ...saved, Width: 399 }]) {
        fs.writeFileSync(stateFile, JSON.stringify(bad));
        app = await startApp({ home, keepHome: true, headless: false, env });
        win = await windowOf(app);
        const b = await win.bounds();
        assert.deepEqual([b.width, b.height], [1360, 850], JSON.stringify(bad));
        await app.stop();
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('Ctrl+W in the real window closes the tab, not the window, also from a frame inside the page', async (t) => {
    if (skip) return t.skip(skip);
    const app = await startApp({ headless: false, env: { DISPLAY: display.display } });
    try {
      const page = app.page;
      await page.evaluate(async () => {
        window.kx = window.kx || {};
        window.closed_ = 0;
        window.kx.closeActive = () => window.closed_++;
        const f = document.createElement('iframe');
        f.id = 'inner';
        const loaded = new Promise((r) => (f.onload = r));
        f.srcdoc = '<textarea id="t"></textarea>';
        document.body.append(f);
        await loaded;
      });
      await page.click('body');
      await page.keyboard.press('Control+KeyW');
      await page.frameLocator('#inner').locator('#t').click();
      await page.keyboard.press('Control+KeyW');
      await page.waitForFunction(() => window.closed_ === 2);
      await sleep(500);
      assert.equal(await page.evaluate(() => window.closed_), 2);
      assert.equal(app.proc.exitCode, null);
    } finally {
      await app.stop();
    }
  });

  test('closing with unsaved tabs asks; "Keep editing" keeps the window, "Close anyway" ends the program', async (t) => {
    if (skip) return t.skip(skip);
    const app = await startApp({ headless: false, env: { DISPLAY: display.display }, dialogScript: [false, true] });
    try {
      const page = app.page;
      await page.click('body');
      assert.equal(await page.evaluate(() => kxSetDirty(1)), true);
      await page.close({ runBeforeUnload: true });
      const asked = await app.waitForLog(/dialog script: confirm "There are unsaved changes\.\\n\\nClose Marrowquill anyway\?" answered false/);
      assert.ok(asked);
      await sleep(500);
      assert.equal(await page.evaluate(() => 1 + 1), 2);
      await page.close({ runBeforeUnload: true });
      const r = await Promise.race([app.exited, timeUp(60000).then(() => 'still running')]);
      assert.deepEqual(r, { code: 0, signal: null });
      const log = app.logText();
      assert.match(log, /answered true\n/);
      assert.match(log, /INFO  clean exit \(window closed\)\n$/);
      assert.ok(fs.existsSync(path.join(app.home, '.config', 'Marrowquill', 'window.json')));
    } finally {
      await app.stop();
    }
  });
});
