// The sidebar's file manager under real input: the real window under Xvfb with openbox, clicks, keys
// and a drag through xdotool. Playwright only reads the page's state.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { after, before, describe, listHasFocusAfterOpening, openDesktop, sleep, test, until } from './session.mjs';

describe('the file manager with real input', { concurrency: false }, () => {
  let d, docs, win, x, page, skip = '';
  const row = (p) => `#tree .row[data-path="${p}"]`;
  // The middle of an element, in the window's coordinates (the page fills the window).
  const centre = (sel) => page().$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, 60)), Math.round(r.top + r.height / 2)];
  });
  // The list may move under the pointer while it is aimed (a refresh after a paste puts a new row
  // above): the point is taken again until the element there is the one meant, then clicked.
  async function clickAt(sel, button = 1) {
    const [cx, cy] = await until(async () => {
      const at = await centre(sel);
      const hit = await page().evaluate(([s, px, py]) => {
        const el = document.elementFromPoint(px, py);
        return !!el && !!el.closest(s);
      }, [sel, ...at]);
      return hit && at;
    }, 'the pointer to be on ' + sel);
    x('mousemove', '--window', win, cx, cy, 'click', button);
    await sleep(200);
  }

  // Opens a file from the tree and waits for the list to hold the keyboard focus. The list takes it
  // back from the document it opened; on a busy machine the document may show after that, so the
  // row is clicked once more on the open document, which only brings its tab forward.
  async function openFromList(p) {
    await clickAt(row(p));
    await until(() => page().evaluate((q) => window.kxApp.tabs().some((t) => t.path === q), p), 'the tab');
    await sleep(600); // apart enough not to make a double click
    await clickAt(row(p));
    await listHasFocusAfterOpening(page, p);
  }

  before(async () => {
    d = await openDesktop({
      prefix: 'mq-desktop-fo-',
      files: { 'notes.md': '# Notes\n', 'move me.md': '# Move\n', 'box/': '', 'copy me.md': '# Copy\n', 'far/': '', 'far/cut me.md': '# Cut\n' },
      args: (dir) => [dir], need: [['xclip', 'xclip']],
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, win, x, page } = d);
    await page().waitForSelector(row(path.join(docs, 'notes.md')));
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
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
    await openFromList(path.join(docs, 'notes.md'));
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
    const box = path.join(docs, 'box');
    // Every drag event as the page's own handlers left it: where, whether it was taken, what is marked.
    await page().evaluate(() => {
      window.__dnd = [];
      for (const type of ['dragstart', 'dragover', 'drop', 'dragend']) {
        document.addEventListener(type, (e) => {
          const at = e.target.closest ? e.target.closest('[data-path], [id]') : null;
          window.__dnd.push({ type, at: at ? at.dataset.path || at.id : '', taken: e.defaultPrevented,
            marked: [...document.querySelectorAll('.dropt')].map((el) => el.dataset.path) });
        }, true);
      }
    });
    const events = (from) => page().evaluate((n) => window.__dnd.slice(n), from);
    const seen = async () => page().evaluate(() => window.__dnd.length);
    // The drag runs in the browser's own loop, which takes the pointer only after the page's
    // dragstart: motion before that never becomes a dragover, and the browser tells the drag's
    // source what the page said to an earlier dragover. So the pointer keeps making small moves
    // over the target until the page has answered there twice, and only then lets go.
    const drag = async (fromSel, toSel, at, taken) => {
      const from = await seen();
      const [fx, fy] = await centre(fromSel);
      const [tx, ty] = await centre(toSel);
      x('mousemove', '--window', win, fx, fy, 'mousedown', 1);
      for (let i = 1; i <= 8; i++) {
        x('mousemove', '--window', win, Math.round(fx + (tx - fx) * i / 8), Math.round(fy + (ty - fy) * i / 8));
        await sleep(40);
      }
      let n = 0;
      try {
        await until(async () => {
          x('mousemove', '--window', win, tx + (n++ % 2), ty);
          const ev = await events(from);
          const over = ev.filter((e) => e.type === 'dragover' && e.at === at);
          return ev.some((e) => e.type === 'dragstart') && over.length >= 2 && over.slice(-2).every((e) => e.taken === taken);
        }, 'two dragovers on ' + at);
      } finally {
        x('mouseup', 1);
      }
      const end = await until(async () => {
        const ev = await events(from);
        return ev.some((e) => e.type === 'drop' || e.type === 'dragend') && ev;
      }, 'the drag to end');
      return end.filter((e) => e.type === 'dragover' && e.at === at);
    };
    // Onto empty tree space, which is the file's own folder: refused, nothing is marked, nothing moves.
    await page().evaluate(() => { const e = document.createElement('div'); e.id = 'fo-pad'; e.style.height = '40px'; document.getElementById('tree').append(e); });
    const onPad = await drag(row(src), '#fo-pad', 'fo-pad', false);
    assert.ok(onPad.every((e) => !e.taken && e.marked.length === 0), JSON.stringify(onPad));
    await sleep(300);
    assert.ok(fs.existsSync(src));
    // Onto the folder's row: taken, that row alone is marked, and the file moves into it.
    const onBox = await drag(row(src), row(box), box, true);
    assert.deepEqual(onBox.at(-1).marked, [box], JSON.stringify(onBox));
    await until(() => fs.existsSync(path.join(box, 'move me.md')), 'the move', 30000);
    assert.ok(!fs.existsSync(src));
  });

  test('Ctrl+C and Ctrl+V reach the desktop clipboard; a cut from another program pastes as a move', async (t) => {
    if (skip) return t.skip(skip);
    const xclipOut = (target) => spawnSync('xclip', ['-o', '-selection', 'clipboard', '-t', target],
      { env: d.xenv, encoding: 'utf8', timeout: 5000 });
    const src = path.join(docs, 'copy me.md');
    await openFromList(src);
    x('key', '--clearmodifiers', 'ctrl+c');
    const uri = pathToFileURL(src).href;
    await until(() => xclipOut('x-special/gnome-copied-files').stdout === 'copy\n' + uri, 'xclip to read our copy');
    assert.equal(xclipOut('text/uri-list').stdout.trim(), uri);
    // Pasted beside itself, the copy gets a new name.
    x('key', '--clearmodifiers', 'ctrl+v');
    await until(() => fs.existsSync(path.join(docs, 'copy me (2).md')), 'the paste into the own folder');
    assert.ok(fs.existsSync(src));
    // The list shows the copy above the original (the rows below it move down).
    await page().waitForSelector(row(path.join(docs, 'copy me (2).md')));

    // xclip owns a cut of another folder's file: Ctrl+V moves it here and empties the clipboard.
    const far = path.join(docs, 'far', 'cut me.md');
    const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'x-special/gnome-copied-files', '-i'],
      { env: d.xenv, stdio: ['pipe', 'ignore', 'ignore'] });
    owner.stdin.end('cut\n' + pathToFileURL(far).href);
    try {
      await until(() => xclipOut('x-special/gnome-copied-files').stdout.startsWith('cut\n'), 'xclip to own the cut');
      await openFromList(src);
      x('key', '--clearmodifiers', 'ctrl+v');
      await until(() => fs.existsSync(path.join(docs, 'cut me.md')), 'the cut to arrive');
      assert.ok(!fs.existsSync(far));
      // Emptied: xclip lost the clipboard and ended; nobody offers files now.
      await until(() => owner.exitCode !== null || owner.signalCode !== null, 'xclip to lose the clipboard');
      assert.notEqual(xclipOut('x-special/gnome-copied-files').stdout, 'cut\n' + pathToFileURL(far).href);
    } finally {
      if (owner.exitCode === null && owner.signalCode === null) owner.kill();
    }
  });
});
