// The shell under real input, as a newcomer meets it: keys typed at once after Ctrl+E or Ctrl+N land
// in the editor, the Convert screen gives way to the document asked for, and the sidebar follows the
// disk.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { after, before, centreOf, clickOn, describe, have, listHasFocusAfterOpening, openDesktop, test, until } from './session.mjs';

describe('the shell with real input', { concurrency: false }, () => {
  let d, docs, win, x, page, skip = '';
  const row = (p) => `#tree .row[data-path="${p}"]`;
  const click = (sel) => clickOn(d, sel);
  // A toolbar button by a real click: on the bar, or as its item in the "⋯" menu when it gave way.
  async function toolbar(id) {
    const where = await until(() => page().evaluate((i) => {
      const b = document.getElementById(i);
      if (b && b.offsetParent) return 'bar';
      return !document.getElementById('bar-more').hidden && 'menu';
    }, id), 'the button ' + id);
    if (where === 'menu') {
      await click('#bar-more');
      await click(`#bar-menu [data-for="${id}"]`);
    } else {
      await click('#' + id);
    }
  }
  const active = () => page().evaluate(() => { const t = kxApp.activeTab(); return t ? t.name : ''; });
  const editorText = () => page().evaluate(() => { const ta = document.querySelector('.pane.active textarea'); return ta ? ta.value : null; });
  const convertShown = () => page().evaluate(() => { const c = document.getElementById('convert'); return !!c && !c.hidden; });

  // The desktop's opener fails as a browser does, with a log line of its own.
  const LONG = 'a-file-whose-name-is-one-long-word-' + 'x'.repeat(120) + '.txt';
  let openerDir = '';
  before(async () => {
    openerDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-opener-'));
    const opener = path.join(openerDir, 'opener.sh');
    fs.writeFileSync(opener, '#!/bin/sh\necho "[1217/031200.123456:ERROR:browser_main_loop.cc(281)] Gtk: cannot open display while opening $1" >&2\nexit 4\n',
      { mode: 0o755 });
    d = await openDesktop({
      prefix: 'mq-desktop-shell-', env: { MARROWQUILL_OPENER: opener },
      files: { [LONG]: 'long\n', 'a.md': '# A\n\nFirst.\n', 'b.md': '# B\n\nSecond.\n', 'c.txt': 'plain\n', 'sub/': '', 'sub/in.md': '# In\n' },
      args: (dir) => [dir],
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, win, x, page } = d);
    await page().waitForSelector(row(path.join(docs, 'a.md')));
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
    if (openerDir) fs.rmSync(openerDir, { recursive: true, force: true });
  });

  test('Ctrl+E right after a file is clicked in the sidebar: the keys typed at once go into the editor', async (t) => {
    if (skip) return t.skip(skip);
    for (const [name, word] of [['a.md', 'qz'], ['c.txt', 'wy']]) {
      await d.focusPage();
      await click(row(path.join(docs, name)));
      await until(async () => (await active()) === name, 'the tab of ' + name);
      d.key('ctrl+e');
      d.x('type', '--delay', '40', word);
      await until(async () => ((await editorText()) || '').startsWith(word), `"${word}" at the start of ${name}'s text`, 20000)
        .catch(async (e) => { throw new Error(e.message + '; the text is ' + JSON.stringify(await editorText())); });
      assert.ok(await page().evaluate(() => document.activeElement === document.querySelector('.pane.active textarea')));
      d.key('Escape');
      await until(() => page().evaluate(() => kxApp.activeTab().mode === 'view'), 'the view back');
    }
  });

  test('the Convert screen gives way to a document opened from the tree or a tab clicked', async (t) => {
    if (skip) return t.skip(skip);
    const open = async () => {
      await d.focusPage();
      await toolbar('btn-convert');
      await until(convertShown, 'the Convert screen');
    };
    await open();
    await click(row(path.join(docs, 'b.md')));
    await until(async () => (await active()) === 'b.md', 'the tab of b.md');
    await until(async () => !(await convertShown()), 'the Convert screen to go');
    const shot = d.shot(win, 'shell-convert-gone');
    assert.ok(fs.existsSync(shot));
    assert.ok(await page().evaluate(() => !document.querySelector('.pane.active').hidden &&
      document.querySelector('.pane.active').getBoundingClientRect().height > 100), 'the document shows');
    await open();
    const other = await page().evaluate(() => kxApp.tabs().find((x) => x !== kxApp.activeTab()).id);
    await click(`.tab[data-id="${other}"] .tname`);
    await until(async () => !(await convertShown()), 'the Convert screen to go at a tab\'s click');
  });

  test('Ctrl+N: the name typed in the dialog, then keys typed at once go after the heading it wrote', async (t) => {
    if (skip) return t.skip(skip);
    await d.focusPage();
    d.key('ctrl+n');
    const q = await d.question();
    assert.equal(x('getwindowname', q), 'Save as');
    await until(() => {
      x('windowactivate', '--sync', q);
      return x('getactivewindow') === q;
    }, 'the dialog to take the keys');
    // The name's stem is selected: typing replaces it.
    x('type', '--delay', '40', 'Fresh note');
    d.shot(q, 'shell-new-dialog');
    d.key('Return');
    // Typed as soon as the dialog is gone, while the file is being made and opened.
    await d.noQuestion();
    x('type', '--delay', '40', 'newnote');
    const file = path.join(docs, 'Fresh note.md');
    await until(() => fs.existsSync(file), 'the new file').catch(async (e) => {
      throw new Error(e.message + '; questions: ' + d.questions().length + '; toast: ' + await page().textContent('#toast') + '; log: ' + d.app.logText().slice(-4000) + ' files ' + fs.readdirSync(docs).join(','));
    });
    await until(async () => (await editorText()) === '# Fresh note\n\nnewnote', 'the keys after the heading', 20000)
      .catch(async (e) => { throw new Error(e.message + '; the text is ' + JSON.stringify(await editorText())); });
    d.shot(win, 'shell-new-note');
  });

  test('the sidebar follows what other programs do in the shown folders, and a file back from the Trash', async (t) => {
    if (skip) return t.skip(skip);
    const sub = path.join(docs, 'sub');
    // A folder opened in the tree by a click.
    await d.focusPage();
    await click(row(sub));
    await page().waitForSelector(row(path.join(sub, 'in.md')));
    // Another program writes into both folders, and renames one of them away.
    fs.writeFileSync(path.join(docs, 'written.md'), '# Written\n');
    fs.writeFileSync(path.join(sub, 'deep.md'), '# Deep\n');
    await page().waitForSelector(row(path.join(docs, 'written.md')), { timeout: 20000 });
    await page().waitForSelector(row(path.join(sub, 'deep.md')), { timeout: 20000 });
    fs.renameSync(path.join(sub, 'deep.md'), path.join(docs, 'moved.md'));
    await page().waitForSelector(row(path.join(docs, 'moved.md')), { timeout: 20000 });
    await until(async () => !(await page().$(row(path.join(sub, 'deep.md')))), 'the moved file\'s old row to go', 20000);
    // The subfolder stays open.
    assert.ok(await page().$(row(path.join(sub, 'in.md'))));
    // A file of an open tab moved to the Trash by Delete, then brought back by hand.
    await click(row(path.join(docs, 'written.md')));
    await listHasFocusAfterOpening(page, path.join(docs, 'written.md'));
    d.key('Delete');
    const q = await d.question();
    x('windowactivate', '--sync', q);
    d.key('Tab', 'space');
    await d.noQuestion();
    const trashed = path.join(d.app.home, '.local', 'share', 'Trash', 'files', 'written.md');
    await until(() => fs.existsSync(trashed), 'the file in the Trash');
    await until(() => page().evaluate(() => kxApp.tabs().some((x) => x.name === 'written.md' && x.gone)), 'the tab marked as gone');
    fs.renameSync(trashed, path.join(docs, 'written.md'));
    await page().waitForSelector(row(path.join(docs, 'written.md')), { timeout: 20000 });
    await until(() => page().evaluate(() => kxApp.tabs().some((x) => x.name === 'written.md' && !x.gone)), 'the tab no longer gone', 20000);
    d.shot(win, 'shell-from-disk');
  });

  test('Stop during a conversion: the file it stopped at is "stopped", not a failure', async (t) => {
    if (skip) return t.skip(skip);
    if (!have('ffmpeg')) return t.skip('ffmpeg is not installed (package ffmpeg)');
    const vids = path.join(docs, 'vids');
    fs.mkdirSync(vids);
    const make = (name, secs, size) => {
      const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25`, '-t', String(secs),
        '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast', path.join(vids, name)], { timeout: 120000 });
      assert.equal(r.status, 0, String(r.stderr));
    };
    make('a-short.mp4', 1, '320x240');
    make('b-long.mp4', 90, '640x360');
    await d.focusPage();
    await click(row(vids));
    await page().waitForSelector(row(path.join(vids, 'b-long.mp4')));
    // Both picked with the mouse, then the selection's Convert.
    await click(row(path.join(vids, 'a-short.mp4')));
    await until(async () => (await active()) === 'a-short.mp4', 'the first video\'s tab');
    const [lx, ly] = await centreOf(page, row(path.join(vids, 'b-long.mp4')) + ' .name');
    x('keydown', 'shift');
    x('mousemove', '--window', win, lx, ly, 'click', 1);
    x('keyup', 'shift');
    await until(() => page().evaluate(() => kxApp.selection().length === 2), 'both selected');
    await page().evaluate(() => { const b = [...document.querySelectorAll('#selbar button')].find((x) => x.textContent === 'Convert…'); b.id = 'sel-convert'; });
    await click('#sel-convert');
    await click('#convert .cv-target[data-to="webm"]');
    await until(() => page().evaluate(() => !document.querySelector('#convert .cv-go').disabled), 'Convert to be enabled');
    await click('#convert .cv-go');
    await until(() => page().evaluate(() => /^Converting 2 of 2/.test(document.querySelector('#convert .cv-status').textContent)),
      'the second file under way', 120000).catch(async (e) => {
      throw new Error(e.message + '; status: ' + await page().textContent('#convert .cv-status') + '; results: ' + await page().textContent('#convert .cv-results'));
    });
    await click('#convert .cv-run button:nth-child(2)');
    await until(() => page().evaluate(() => document.querySelectorAll('#convert .cv-result').length === 2), 'the results', 120000);
    const seen = await page().evaluate(() => ({
      status: document.querySelector('#convert .cv-status').textContent,
      rows: [...document.querySelectorAll('#convert .cv-result')].map((r) => r.textContent.replace(/Open.*$/, '').trim()),
    }));
    assert.equal(seen.status, '1 of 2 converted, 1 stopped');
    assert.match(seen.rows[0], /^✔ a-short\.mp4 → a-short\.webm/);
    assert.equal(seen.rows[1], '■ b-long.mp4 stopped');
    d.shot(win, 'shell-convert-stopped');
    // Nothing of the stopped file is left.
    assert.deepEqual(fs.readdirSync(vids).sort(), ['a-short.mp4', 'a-short.webm', 'b-long.mp4']);
    d.key('Escape');
  });

  test('a failing opener: the toast says it in the program\'s words, a long word wrapped inside it', async (t) => {
    if (skip) return t.skip(skip);
    const p = path.join(docs, LONG);
    await d.focusPage();
    await click(row(p));
    await until(async () => (await active()) === LONG, 'the tab of the long name');
    await toolbar('btn-openApp');
    const want = 'could not open ' + p + ': the program for it failed';
    await until(() => page().evaluate((w) => document.getElementById('toast').textContent === w, want), 'the toast', 20000)
      .catch(async (e) => { throw new Error(e.message + '; it says ' + await page().textContent('#toast')); });
    const box = await page().evaluate(() => {
      const el = document.getElementById('toast');
      const r = el.getBoundingClientRect();
      return { inside: r.left >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight, fits: el.scrollWidth <= el.clientWidth };
    });
    assert.deepEqual(box, { inside: true, fits: true });
    d.shot(win, 'shell-opener-toast');
    // The opener's own words are in the log.
    assert.match(d.app.logText(), /WARN {2}opening ".*": .*opener\.sh failed \(exit status 4\): \[1217\/031200\.123456:ERROR:browser_main_loop/);
  });
});
