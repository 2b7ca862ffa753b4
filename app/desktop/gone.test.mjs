// What a daily user stumbles on, under real input: a file deleted or moved from outside while its tab
// holds edits (the buffer is then the only copy of the text), a ZIP made with "All files" off, a
// conversion stopped half-way, and a file named on the command line that is not there.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { haveProgram as have, runProgram } from '../../tools/e2e/harness.mjs';
import { after, before, clickOn, describe, openDesktop, test, until } from './session.mjs';

describe('a daily user with real input', { concurrency: false }, () => {
  let d, docs, win, x, page, skip = '';
  const row = (p) => `#tree .row[data-path="${p}"]`;
  const click = (sel, button = 1) => clickOn(d, sel, button);
  const tabs = () => page().evaluate(() => kxApp.tabs().map((t) => ({ name: t.name, dirty: t.dirty, gone: !!t.gone })));
  const tabOf = async (name) => (await tabs()).find((t) => t.name === name);
  const toastText = () => page().evaluate(() => { const t = document.getElementById('toast'); return t.hidden ? '' : t.textContent; });
  // Opens a file of the tree with a real click and types into its editor.
  async function editFile(name, words) {
    await d.focusPage();
    await click(row(path.join(docs, name)));
    await until(() => page().evaluate((n) => kxApp.activeTab() && kxApp.activeTab().name === n, name), 'the tab of ' + name);
    d.key('ctrl+e');
    await until(() => page().evaluate(() => document.activeElement === document.querySelector('.pane.active textarea')),
      'the editor of ' + name + ' to take the keys');
    d.x('type', '--delay', '40', words);
    await until(async () => (await tabOf(name) || {}).dirty, 'the edit to mark ' + name);
    d.key('Escape');
  }
  // The window loses the focus to another program's and takes it again, as after working there.
  let other = null;
  async function refocus() {
    await until(() => {
      x('windowactivate', '--sync', other.win);
      return x('getactivewindow') === other.win;
    }, 'the other window to take the focus');
    await d.focusPage();
  }
  // The question box's buttons: the safe answer on the left, the one that acts on the right.
  async function answer(q, acts) {
    const g = d.geometry(q);
    x('windowactivate', '--sync', q);
    if (acts) x('mousemove', '--window', q, Math.round(g.WIDTH * 0.8), g.HEIGHT - 16, 'click', 1);
    else d.key('Escape');
    // Only this box: an answer may open the next one (the file dialog) at once.
    await until(() => !d.questions().includes(q), 'the question box to go');
  }

  before(async () => {
    d = await openDesktop({
      prefix: 'mq-desktop-gone-',
      files: { 'day-01.md': '# Day one\n', 'day-02.md': '# Day two\n', 'clean.md': '# Clean\n', 'pack/': '', 'pack/notes.md': '# Notes\n' },
      args: (dir) => [dir], need: [['xmessage', 'x11-utils']],
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, win, x, page } = d);
    const proc = spawn('xmessage', ['-geometry', '300x120+20+20', 'another program'], { env: d.xenv, stdio: 'ignore' });
    other = { proc };
    // xmessage names no process on its window: it is found by its class.
    other.win = await until(() => x('search', '--onlyvisible', '--class', 'Xmessage').split('\n')[0], 'the other window');
    await page().waitForSelector(row(path.join(docs, 'day-01.md')));
  });
  after(async () => {
    if (other) other.proc.kill();
    if (d && !d.skip) await d.stop();
  });

  test('the deleted bar\'s "Close tab" asks before it throws edits away; a clean tab closes at once', async (t) => {
    if (skip) return t.skip(skip);
    await editFile('day-01.md', 'lost words ');
    fs.unlinkSync(path.join(docs, 'day-01.md'));
    await refocus();
    await until(async () => (await tabOf('day-01.md') || {}).gone, 'the tab to be marked deleted');
    await page().waitForSelector('.pane.active .gonebar button');
    d.shot(win, 'gone-bar');
    await click('.pane.active .gonebar button');
    const q = await d.question();
    assert.equal(x('getwindowname', q), 'Marrowquill');
    d.shot('root', 'gone-close-question');
    // The safe answer keeps the tab and its edits.
    await answer(q, false);
    assert.deepEqual(await tabOf('day-01.md'), { name: 'day-01.md', dirty: true, gone: true });
    await click('.pane.active .gonebar button');
    await answer(await d.question(), true);
    await until(async () => !(await tabOf('day-01.md')), 'the tab to close');

    // A clean tab whose file went: no question, it closes.
    await d.focusPage();
    await click(row(path.join(docs, 'clean.md')));
    await until(async () => !!(await tabOf('clean.md')), 'the tab of clean.md');
    fs.unlinkSync(path.join(docs, 'clean.md'));
    await refocus();
    await until(async () => (await tabOf('clean.md') || {}).gone, 'the clean tab to be marked deleted');
    await click('.pane.active .gonebar button');
    await until(async () => !(await tabOf('clean.md')), 'the clean tab to close');
    assert.equal(d.questions().length, 0);
  });

  test('saving a tab whose file was moved asks where first, and writes nothing before the answer', async (t) => {
    if (skip) return t.skip(skip);
    const old = path.join(docs, 'day-02.md');
    const moved = path.join(docs, 'day-02 moved.md');
    await editFile('day-02.md', 'kept words ');
    // Moved from outside while the window has the focus: the tab is not marked yet when Ctrl+S comes.
    fs.renameSync(old, moved);
    await d.focusPage();
    d.key('ctrl+s');
    let q = await d.question();
    assert.equal(x('getwindowname', q), 'Marrowquill');
    d.shot('root', 'gone-save-question');
    assert.ok(!fs.existsSync(old), 'nothing written while the question is open');
    // "Save elsewhere…" (also what closing the question does) opens the file dialog; cancelled, nothing is written.
    await answer(q, false);
    const s = await d.question();
    assert.equal(x('getwindowname', s), 'Save as');
    x('windowactivate', '--sync', s);
    d.key('Escape');
    await d.noQuestion();
    assert.ok(!fs.existsSync(old));
    assert.equal(fs.readFileSync(moved, 'utf8'), '# Day two\n');
    assert.deepEqual(await tabOf('day-02.md'), { name: 'day-02.md', dirty: true, gone: true });

    // Marked now: Ctrl+S asks again, and "Create it again" writes the edits at the old place.
    await d.focusPage();
    d.key('ctrl+s');
    q = await d.question();
    await answer(q, true);
    await until(() => fs.existsSync(old), 'the file made again at its old place');
    assert.match(fs.readFileSync(old, 'utf8'), /kept words/);
    assert.equal(fs.readFileSync(moved, 'utf8'), '# Day two\n');
    await until(async () => { const x1 = await tabOf('day-02.md'); return x1 && !x1.dirty && !x1.gone; }, 'the tab clean and no longer marked');
  });

  test('a ZIP made with "All files" off is listed and selected', async (t) => {
    if (skip) return t.skip(skip);
    assert.equal(await page().evaluate(() => document.getElementById('allFiles').checked), false);
    const folder = path.join(docs, 'pack');
    await d.focusPage();
    await click(row(folder), 3);
    await page().waitForSelector('.wjmenu .mi');
    await page().evaluate(() => {
      const item = [...document.querySelectorAll('.wjmenu .mi')].find((r) => r.querySelector('.lb').textContent === 'Compress to ZIP');
      if (item) item.id = 'zip-item';
    });
    await click('#zip-item');
    const zip = path.join(docs, 'pack.zip');
    await until(() => fs.existsSync(zip), 'the ZIP on disk');
    await page().waitForSelector(row(zip) + '.sel');
    d.shot(win, 'zip-shown');
    assert.equal(await page().evaluate(() => document.getElementById('allFiles').checked), false);
    // It stays listed when the folder is listed again.
    await page().evaluate((f) => kxApp.refreshDir(f), docs);
    await page().waitForSelector(row(zip));
  });

  test('a stopped job of two files counts both, and its bar stays where it stopped', async (t) => {
    if (skip) return t.skip(skip);
    if (!have('ffmpeg')) return t.skip('ffmpeg is not installed (package ffmpeg)');
    // Two films that take a while to become WebM.
    const films = ['one.mp4', 'two.mp4'].map((n) => path.join(docs, n));
    for (const f of films) {
      const r = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30', '-t', '120',
        '-c:v', 'mpeg4', '-q:v', '8', '-y', f], { timeout: 300000 });
      assert.equal(r.status, 0, String(r.stderr));
    }
    await page().evaluate((list) => window.kx.convertFiles(list), films);
    const target = await until(() => page().evaluate(() => {
      const chips = [...document.querySelectorAll('#convert .cv-target')];
      const c = chips.find((e) => e.textContent === 'WEBM') || chips.find((e) => e.textContent === 'MKV');
      if (!c) return null;
      c.id = 'conv-target';
      return c.textContent;
    }), 'a video target');
    assert.ok(target);
    await click('#conv-target');
    await click('#convert .cv-go');
    // Stopped a tenth or more into the first film, so the bar has somewhere to stop.
    const shown = await until(() => page().evaluate(() => {
      const m = /^Converting 1 of 2: one\.mp4 \((\d+)%\)$/.exec(document.querySelector('#convert .cv-status').textContent);
      return m && Number(m[1]) >= 10 && parseFloat(document.querySelector('#convert .cv-fill').style.width);
    }), 'the first film a tenth converted', 180000,
    () => page().evaluate(() => document.querySelector('#convert .cv-status').textContent));
    await page().evaluate(() => { const b = [...document.querySelectorAll('#convert button')].find((e) => e.textContent === 'Stop'); b.id = 'conv-stop'; });
    await click('#conv-stop');
    await until(() => page().evaluate(() => document.querySelectorAll('#convert .cv-result').length === 2), 'the results of the stopped job');
    const s = await page().evaluate(() => ({
      status: document.querySelector('#convert .cv-status').textContent,
      rows: [...document.querySelectorAll('#convert .cv-result')].map((e) => e.textContent),
      bar: parseFloat(document.querySelector('#convert .cv-fill').style.width),
      stopped: document.querySelector('#convert .cv-bar').classList.contains('stopped'),
    }));
    await page().evaluate(() => document.querySelector('#convert .cv-results').scrollIntoView({ block: 'end' }));
    // The bar as drawn, once its fill has come to the width set (it moves there in a short transition):
    // the share of its middle row in a colour other than the empty bar's.
    const drawn = await until(() => page().evaluate((pct) => {
      const b = document.querySelector('#convert .cv-bar').getBoundingClientRect();
      const f = document.querySelector('#convert .cv-fill').getBoundingClientRect();
      return Math.abs(f.width / b.width * 100 - pct) < 0.5 && { x: Math.round(b.left), y: Math.round(b.top + b.height / 2), w: Math.round(b.width) };
    }, s.bar), 'the bar to reach its width');
    const shot = d.shot(win, 'convert-stopped');
    const py = 'import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert("RGB")\n' +
      'x, y, w = (int(v) for v in sys.argv[2:5])\nrow = [im.getpixel((x + i, y)) for i in range(2, w - 2)]\n' +
      'print(sum(1 for p in row if p != row[-1]) / len(row))\n';
    const r = spawnSync('/usr/bin/python3', ['-c', py, shot, drawn.x, drawn.y, drawn.w], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(s.status, '0 of 2 converted, 1 stopped, 1 not started');
    assert.deepEqual(s.rows, ['■ one.mp4 stopped', '○ two.mp4 not started']);
    // Where it stopped: at least what it showed before the stop, and inside the first film.
    assert.ok(s.bar >= shown && s.bar < 50, `the bar at ${s.bar} %, ${shown} % shown before the stop`);
    assert.ok(Math.abs(Number(r.stdout) * 100 - s.bar) < 4, `drawn ${Number(r.stdout) * 100} % of the bar, set ${s.bar} %`);
    assert.ok(s.stopped);
    assert.deepEqual(fs.readdirSync(docs).filter((n) => /\.(webm|mkv)$/.test(n) || n.includes('marrowquill')), []);
    await page().evaluate(() => kxApp.closeConvert());
  });

  test('a file named on the command line that is not there is said in the running window', async (t) => {
    if (skip) return t.skip(skip);
    const missing = path.join(docs, 'no such notes.md');
    const r = runProgram([missing], { home: d.app.home, env: { DISPLAY: d.display.display } });
    assert.equal(r.code, 0, r.stderr);
    await until(async () => (await toastText()) === 'not found: ' + missing, 'the running window to say it');
    d.shot(win, 'not-found-handed-over');
    assert.ok(await page().evaluate(() => document.getElementById('toast').classList.contains('error')));
  });

  test('--help prints its text, aligned, to the terminal it was started from, and shows it in a box', async (t) => {
    if (skip) return t.skip(skip);
    if (!have('script')) return t.skip('script is not installed (package util-linux)');
    const out = path.join(docs, 'help.out');
    const bin = path.join(process.env.MQ_BIN_DIR || path.join(path.dirname(new URL(import.meta.url).pathname), '../../build/bin'), 'marrowquill');
    // script(1) gives the program a terminal of its own and writes what it printed to a file.
    const p = spawn('script', ['-q', '-e', '-c', `'${bin}' --help`, out], { env: { ...d.app.env, DISPLAY: d.display.display }, stdio: 'ignore' });
    let code = null;
    p.once('exit', (c) => { code = c; });
    // The program runs below script's shell.
    const below = (pid) => {
      let kids = [];
      try { kids = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean); } catch {}
      return kids.flatMap((k) => [k, ...below(k)]);
    };
    const program = () => below(p.pid).find((k) => {
      try { return fs.readFileSync(`/proc/${k}/cmdline`, 'utf8').startsWith(bin); } catch { return false; }
    });
    try {
      const [box] = await until(() => { const c = program(); return c && d.windowsOf(c).length && d.windowsOf(c); }, 'the box of --help');
      d.shot(box, 'help-box');
      x('windowactivate', '--sync', box);
      d.key('Return');
      await until(() => code !== null, 'the program to end after the box');
      assert.equal(code, 0);
    } finally {
      const c = program();
      if (c) try { process.kill(Number(c)); } catch {}
      if (p.exitCode === null) p.kill();
    }
    const text = fs.readFileSync(out, 'utf8').replace(/\r\n/g, '\n');
    assert.match(text, /^Marrowquill \d+\.\d+\.\d+\n\n/m);
    const lines = text.split('\n').filter((l) => l.startsWith('marrowquill '));
    assert.equal(lines.length, 8, text);
    // Every description starts in the same column.
    for (const l of lines) assert.ok(l[31] === ' ' && l[32] !== ' ', l);
  });
});
