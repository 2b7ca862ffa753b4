// The sidebar's file manager under real input: the real window under Xvfb with openbox, clicks, keys
// and a drag through xdotool. Playwright only reads the page's state.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { haveProgram as have, sleep, startApp, startDisplay, until } from '../../tools/e2e/harness.mjs';

describe('the file manager with real input', { concurrency: false }, () => {
  let display, app, docs, win, skip = '';
  let xenv;
  const x = (...args) => {
    const r = spawnSync('xdotool', args.map(String), { env: xenv, encoding: 'utf8' });
    return (r.stdout || '').trim();
  };
  const page = () => app.page;
  const row = (p) => `#tree .row[data-path="${p}"]`;
  // The middle of an element, in the window's coordinates (the page fills the window).
  const centre = (sel) => page().$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];
  });
  async function clickAt(sel, button = 1) {
    const [cx, cy] = await centre(sel);
    x('mousemove', '--window', win, cx, cy, 'click', button);
    await sleep(200);
  }

  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    if (skip) return;
    display = await startDisplay();
    if (display.skip) { skip = display.skip; return; }
    xenv = { ...process.env, DISPLAY: display.display };
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-fo-'));
    fs.writeFileSync(path.join(docs, 'notes.md'), '# Notes\n');
    fs.writeFileSync(path.join(docs, 'move me.md'), '# Move\n');
    fs.mkdirSync(path.join(docs, 'box'));
    app = await startApp({ headless: false, env: { DISPLAY: display.display }, args: [docs] });
    await page().waitForFunction(() => window.kxApp.isReady(), null, { timeout: 30000 });
    await page().waitForSelector(row(path.join(docs, 'notes.md')));
    const pid = app.proc.pid;
    const browser = await until(() => {
      for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        let kids = [];
        try { kids = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean); } catch {}
        for (const k of kids) {
          const ws = x('search', '--all', '--onlyvisible', '--pid', k, '--name', '.').split('\n').filter(Boolean);
          if (ws.length) return ws[0];
        }
      }
      return '';
    }, 'the app window');
    win = browser;
    x('windowactivate', '--sync', win);
    await sleep(300);
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
  });

  test('a right click opens our menu, Escape closes it', async (t) => {
    if (skip) return t.skip(skip);
    await clickAt(row(path.join(docs, 'notes.md')), 3);
    await page().waitForSelector('.wjmenu .mi');
    assert.equal(await page().textContent('.wjmenu .mi .lb'), 'Open');
    assert.deepEqual(await page().evaluate(() => window.kxApp.selection()), [path.join(docs, 'notes.md')]);
    x('key', '--clearmodifiers', 'Escape');
    await until(async () => (await page().locator('.wjmenu').count()) === 0, 'the menu to close');
  });

  test('F2 renames in place and the tab follows', async (t) => {
    if (skip) return t.skip(skip);
    await clickAt(row(path.join(docs, 'notes.md')));
    await until(() => page().evaluate(() => window.kxApp.tabs().length === 1), 'the tab');
    await sleep(700); // the list takes the focus back from the document
    x('key', '--clearmodifiers', 'F2');
    await page().waitForSelector('#tree .wj-rename');
    x('type', '--delay', '40', 'ideas');
    x('key', '--clearmodifiers', 'Return');
    const to = path.join(docs, 'ideas.md');
    await until(() => fs.existsSync(to), 'the rename on disk');
    await until(() => page().evaluate((p) => window.kxApp.tabs().some((t) => t.path === p), to), 'the tab to follow');
  });

  test('a drag onto a folder row moves; the own folder is no drop target', async (t) => {
    if (skip) return t.skip(skip);
    const src = path.join(docs, 'move me.md');
    await page().evaluate(() => {
      window.__dnd = [];
      for (const ev of ['dragstart', 'dragover', 'drop', 'dragend']) document.addEventListener(ev, (e) => window.__dnd.push(ev + ':' + (e.target.className || e.target.id)), true);
    });
    const drag = async (fromSel, toSel) => {
      const [fx, fy] = await centre(fromSel);
      const [tx, ty] = await centre(toSel);
      x('mousemove', '--window', win, fx, fy, 'mousedown', 1);
      for (let i = 1; i <= 8; i++) {
        x('mousemove', '--window', win, Math.round(fx + (tx - fx) * i / 8), Math.round(fy + (ty - fy) * i / 8));
        await sleep(60);
      }
      await sleep(200);
      // One more small move over the target, so the browser's last dragover is there when we let go.
      x('mousemove', '--window', win, tx + 1, ty);
      await sleep(300);
      const marked = await page().locator('.dropt').count();
      x('mouseup', 1);
      await sleep(400);
      return marked;
    };
    // Onto empty tree space, which is the file's own folder: nothing is marked, nothing moves.
    await page().evaluate(() => { const e = document.createElement('div'); e.id = 'fo-pad'; e.style.height = '40px'; document.getElementById('tree').append(e); });
    assert.equal(await drag(row(src), '#fo-pad'), 0);
    assert.ok(fs.existsSync(src));
    const into = await drag(row(src), row(path.join(docs, 'box')));
    assert.equal(into, 1, JSON.stringify(await page().evaluate(() => window.__dnd.slice(-30))));
    await until(() => fs.existsSync(path.join(docs, 'box', 'move me.md')), 'the move', 30000);
    assert.ok(!fs.existsSync(src));
  });
});
