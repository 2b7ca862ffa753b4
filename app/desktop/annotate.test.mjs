// The picture markup editor in the real window: a real click opens it, a real drag draws, real keys
// undo, redo, save, cancel a crop and leave (asking first), and a screenshot shows the stroke.
// Playwright only reads the page's state; xdotool sends every key and click.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startApp, startDisplay } from '../../tools/e2e/harness.mjs';
import { after, before, describe, have, sleep, test, until, windowDriver } from './session.mjs';

const PY = '/usr/bin/python3';

function py(code, ...args) {
  const r = spawnSync(PY, ['-c', code, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}
// RGB colours of a picture file at the given points, read by Pillow.
const pixels = (file, pts) => py('import sys, json\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert("RGB")\n' +
  'print(json.dumps([list(im.getpixel((x, y))) for x, y in json.loads(sys.argv[2])]))', file, JSON.stringify(pts));
const reddish = (p) => p[0] > 150 && p[1] < 110 && p[2] < 120;

describe('the markup editor in the real window', { concurrency: false }, () => {
  let display, app, dir, file, skip = '';
  let xenv, x, key, appWindow, questions, shot, focusPage, question, noQuestion;
  const page = () => app.page;
  const mk = () => page().evaluate(() => {
    const t = kxApp.activeTab();
    const m = t && t.mk;
    return m ? { marks: m.objs.map((o) => o.type), tool: m.tool, crop: !!m.crop, dirty: !!t.dirty, open: m.root.isConnected } : null;
  });
  // The window point of a picture point of the open editor (the page fills the window).
  const screenOf = (px, py) => page().evaluate(([a, b]) => {
    const m = kxApp.activeTab().mk;
    const r = m.stage.getBoundingClientRect();
    return [Math.round(r.left + m.ox + a * m.zoom), Math.round(r.top + m.oy + b * m.zoom)];
  }, [px, py]);
  async function realDrag(from, to) {
    const [w] = appWindow();
    const a = await screenOf(...from);
    const b = await screenOf(...to);
    x('mousemove', '--window', w, a[0], a[1]);
    await sleep(80);
    x('mousedown', 1);
    for (let i = 1; i <= 10; i++) {
      x('mousemove', '--window', w, Math.round(a[0] + (b[0] - a[0]) * i / 10), Math.round(a[1] + (b[1] - a[1]) * i / 10));
      await sleep(30);
    }
    await sleep(80);
    x('mouseup', 1);
    await sleep(150);
  }
  // A real click at the middle of the first shown element matching the selector (and reading label).
  async function clickOn(sel, what, label = null) {
    const [w] = appWindow();
    const at = await until(() => page().evaluate(([q, l]) => {
      const b = [...document.querySelectorAll(q)].find((e) => l === null || e.textContent === l);
      if (!b || !b.getClientRects().length) return null;
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, [sel, label]), what, 60000);
    x('mousemove', '--window', w, at[0], at[1], 'click', 1);
  }
  const clickButton = (label) => clickOn('.pane.active button', 'the button ' + label, label);
  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    else if (!have('import')) skip = 'import is not installed (package imagemagick)';
    else if (!fs.existsSync(PY) || spawnSync(PY, ['-c', 'import PIL']).status !== 0) skip = 'python3 with PIL is not installed';
    if (skip) return;
    display = await startDisplay();
    if (display.skip) { skip = display.skip; return; }
    xenv = { ...process.env, DISPLAY: display.display };
    ({ x, key, appWindow, questions, shot, focusPage, question, noQuestion } = windowDriver(() => app, xenv));
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-mk-'));
    file = path.join(dir, 'board.png');
    spawnSync(PY, ['-c', 'import sys\nfrom PIL import Image\nImage.new("RGB", (400, 300), (255, 255, 255)).save(sys.argv[1])', file]);
    // For the crop: 408 wide, so that a 16:9 frame across it is 229.5 high.
    spawnSync(PY, ['-c', 'import sys\nfrom PIL import Image\nImage.new("RGB", (408, 300), (40, 120, 200)).save(sys.argv[1])', path.join(dir, 'crop.png')]);
    app = await startApp({ headless: false, env: { DISPLAY: display.display }, args: [file] });
    await page().waitForFunction(() => window.kxApp.isReady() && kxApp.tabs().length === 1, null, { timeout: 30000 });
    await until(() => appWindow().length === 1, 'the app window');
    await focusPage();
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a real click opens the editor and a real drag draws a stroke that shows', async (t) => {
    if (skip) return t.skip(skip);
    const [w] = appWindow();
    const at = await until(() => page().evaluate(() => {
      const b = document.querySelector('.pane.active .mk-open');
      if (!b || !b.getClientRects().length) return null;
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }), 'the Edit / Markup button', 60000);
    x('mousemove', '--window', w, at[0], at[1], 'click', 1);
    await until(async () => (await mk())?.open, 'the editor');
    await page().waitForFunction(() => kxApp.activeTab().mk.canvas.width > 0 && document.activeElement === kxApp.activeTab().mk.stage);
    await sleep(300);
    await realDrag([40, 150], [360, 150]);
    assert.deepEqual((await mk()).marks, ['pen']);
    const [sx, sy] = await screenOf(200, 150);
    const [bx, by] = await screenOf(200, 60);
    const s = shot(w, 'markup-stroke');
    const [on, off] = pixels(s, [[sx, sy], [bx, by]]);
    assert.ok(reddish(on), 'the stroke shows on screen: ' + on);
    assert.deepEqual(off, [255, 255, 255], 'the picture around it is white');
  });

  test('Ctrl+Z and Ctrl+Y with real keys; Escape cancels a crop, then leaves, asking first', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('ctrl+z');
    await until(async () => (await mk()).marks.length === 0, 'the undo');
    assert.equal((await mk()).dirty, false);
    key('ctrl+y');
    await until(async () => (await mk()).marks.length === 1, 'the redo');
    key('c');
    await until(async () => (await mk()).crop, 'the crop frame');
    key('Escape');
    await until(async () => !(await mk()).crop, 'the crop to be cancelled');
    assert.equal((await mk()).open, true, 'the first Escape only cancels the crop');
    // With changes, Escape asks; Escape on the question keeps editing.
    key('Escape');
    const q = await question();
    assert.equal(x('getwindowname', q), 'Marrowquill');
    shot('root', 'markup-leave-question');
    x('windowactivate', '--sync', q);
    key('Escape');
    await noQuestion();
    assert.equal((await mk()).open, true);
    assert.deepEqual((await mk()).marks, ['pen']);
  });

  test('Copy picture, clicked, puts the marked picture on the clipboard as PNG and BMP', async (t) => {
    if (skip) return t.skip(skip);
    if (!have('xclip')) return t.skip('xclip is not installed (package xclip)');
    await clickButton('Copy picture');
    const targets = await until(() => {
      const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], { env: xenv, encoding: 'utf8', timeout: 5000 });
      return r.status === 0 && r.stdout.includes('image/png') && r.stdout;
    }, 'the picture on the clipboard');
    assert.match(targets, /image\/bmp/);
    for (const [type, ext] of [['image/png', 'png'], ['image/bmp', 'bmp']]) {
      const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', type], { env: xenv, timeout: 5000 });
      assert.equal(r.status, 0, type);
      const out = path.join(dir, 'pasted.' + ext);
      fs.writeFileSync(out, r.stdout);
      const [on, off] = pixels(out, [[200, 150], [200, 60]]);
      assert.ok(reddish(on), type + ' holds the stroke: ' + on);
      assert.deepEqual(off, [255, 255, 255], type);
    }
  });

  test('Ctrl+S saves the stroke into the file and the tab is clean', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('ctrl+s');
    await until(async () => !(await mk()).dirty, 'the save');
    const [on, off] = pixels(file, [[200, 150], [200, 60]]);
    assert.ok(reddish(on), 'the stroke is in the file: ' + on);
    assert.deepEqual(off, [255, 255, 255]);
    // Leaving a clean editor asks nothing.
    key('Escape');
    await until(async () => (await mk()) === null, 'the editor to close');
    assert.equal(questions().length, 0);
  });

  const pictureSize = (f) => py('import sys, json\nfrom PIL import Image\nprint(json.dumps(list(Image.open(sys.argv[1]).size)))', f);

  test('a 16:9 crop moved to the picture\'s bottom edge saves the size its frame showed', async (t) => {
    if (skip) return t.skip(skip);
    const target = path.join(dir, 'crop.png');
    await clickOn('#tree .row[data-path$="crop.png"]', 'the sidebar row of crop.png');
    await until(() => page().evaluate(() => kxApp.activeTab()?.name === 'crop.png'), 'crop.png to open');
    await clickOn('.pane.active .mk-open', 'the Edit / Markup button');
    await until(async () => (await mk())?.open, 'the editor');
    await page().waitForFunction(() => kxApp.activeTab().mk.canvas.width > 0 && document.activeElement === kxApp.activeTab().mk.stage);
    key('c');
    await until(async () => (await mk()).crop, 'the crop frame');
    // The aspect, clicked: a frame 408 × 229.5, centred.
    await clickButton('16:9');
    await until(() => page().evaluate(() => kxApp.activeTab().mk.crop.h === 229.5), 'the 16:9 frame');
    // Dragged down from its middle as far as it goes: it stops at the bottom, on a half pixel.
    await realDrag([204, 150], [204, 290]);
    const seen = await page().evaluate(() => {
      const m = kxApp.activeTab().mk;
      return { f: m.crop, shown: document.querySelector('.pane.active .mk-cropsize').textContent };
    });
    assert.deepEqual(seen.f, { x: 0, y: 70.5, w: 408, h: 229.5 });
    assert.equal(seen.shown, '408 × 230 px');
    key('Return');
    await until(async () => !(await mk()).crop && (await mk()).dirty, 'the crop');
    key('ctrl+s');
    await until(async () => !(await mk()).dirty, 'the save');
    assert.deepEqual(pictureSize(target), [408, 230], 'the saved picture has the size the frame showed');
  });
});
