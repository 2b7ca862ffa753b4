// Screenshots in the real window: the snip key grabbed on the desktop, the picker covering the
// whole screen, a real drag and Enter, and what lands on disk and on the clipboard, checked against
// a pattern drawn on the root window. xdotool sends every key and click; Playwright only reads.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { after, before, describe, openDesktop, underUmask, sleep, test, until } from './session.mjs';

const PY = '/usr/bin/python3';
// Generous: the suite shares a loaded machine.
const LONG = 60000;

function py(code, ...args) {
  const r = spawnSync(PY, ['-c', code, ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// Every pixel tells where it is: red and green the low bits of x and y, blue their high bits.
const PATTERN = 'import sys\nfrom PIL import Image\nw, h = int(sys.argv[2]), int(sys.argv[3])\n' +
  'im = Image.new("RGB", (w, h))\n' +
  'im.putdata([(x & 255, y & 255, 16 * (x >> 8) + (y >> 8)) for y in range(h) for x in range(w)])\n' +
  'im.save(sys.argv[1])\nprint("1")\n';

// How a saved picture compares with the pattern's rectangle at (x, y): its size, the pixels that
// differ and its mode.
const COMPARE = 'import sys, json\nfrom PIL import Image, ImageChops\n' +
  'shot = Image.open(sys.argv[1])\nmode = shot.mode\nx, y = int(sys.argv[3]), int(sys.argv[4])\n' +
  'ref = Image.open(sys.argv[2]).convert("RGB").crop((x, y, x + shot.width, y + shot.height))\n' +
  'diff = ImageChops.difference(shot.convert("RGB"), ref)\n' +
  'bad = sum(1 for p in diff.getdata() if p != (0, 0, 0))\n' +
  'opaque = shot.mode != "RGBA" or shot.getchannel("A").getextrema() == (255, 255)\n' +
  'print(json.dumps({"size": [shot.width, shot.height], "bad": bad, "format": shot.format, "opaque": opaque}))\n';

describe('screenshots in the real window', { concurrency: false }, () => {
  let d, skip = '';
  let x, key, geometry, focusPage, page, xenv, drag;
  let pattern, shotsDir, before0;
  const W = 1600, H = 1000;

  const snipState = () => page().evaluate(() => {
    const o = kxApp.snipOpen();
    return {
      busy: kxApp.snipBusy(), open: !!o, loaded: !!(o && o.loaded), mode: o ? o.mode : '', sel: o ? o.sel : null,
      prep: document.body.classList.contains('snip-prep'), on: document.body.classList.contains('snip-on'),
      inner: [window.innerWidth, window.innerHeight],
    };
  });
  const shots = () => (fs.existsSync(shotsDir) ? fs.readdirSync(shotsDir).filter((n) => n.endsWith('.png')).sort() : []);
  const wmState = () => spawnSync('xprop', ['-id', d.win, '_NET_WM_STATE', '_MOTIF_WM_HINTS'], { env: xenv, encoding: 'utf8' }).stdout;
  const rect = (g) => [g.X, g.Y, g.WIDTH, g.HEIGHT].join(',');
  // The browser's own decoration hint, which the cover replaces for a while.
  const motif = () => (/_MOTIF_WM_HINTS.*/.exec(wmState()) || [''])[0];
  let motif0 = '';

  // The picker up and drawn, over the whole screen.
  async function pickerOpen() {
    await until(async () => (await snipState()).loaded, 'the picker', LONG);
    await until(() => rect(geometry(d.win)) === [0, 0, W, H].join(','), 'the window to cover the screen', LONG);
    await until(async () => (await snipState()).inner.join(',') === [W, H].join(','), 'the page to fill the cover', LONG);
  }
  // Back as it was: the picker gone, the window at its old rectangle with its frame, not above.
  async function windowBack() {
    await until(async () => { const s = await snipState(); return !s.open && !s.busy && !s.prep && !s.on; }, 'the picker to end', LONG);
    await until(() => rect(geometry(d.win)) === rect(before0), 'the window back at ' + rect(before0), LONG);
    await until(() => !/_NET_WM_STATE_ABOVE/.test(wmState()) && motif() === motif0,
      'the window to get its frame back and leave the top', LONG);
  }
  async function center(sel) {
    return page().evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, sel);
  }

  before(async () => {
    if (!fs.existsSync(PY) || spawnSync(PY, ['-c', 'import PIL']).status !== 0) { skip = 'python3 with PIL is not installed (package python3-pil)'; return; }
    // The program runs under umask 077: its screenshots, the user's files, are then the user's alone.
    d = await underUmask(0o077, () => openDesktop({
      prefix: 'mq-desktop-snip-', files: { 'note.md': '# Note\n\nSome text.\n' }, args: (dir) => [path.join(dir, 'note.md')],
      need: [['xclip', 'xclip'], ['display', 'imagemagick'], ['xprop', 'x11-utils']],
    }));
    if (d.skip) { skip = d.skip; return; }
    ({ x, key, geometry, focusPage, page, xenv, drag } = d);
    shotsDir = path.join(d.app.home, 'Pictures', 'Marrowquill', 'Screenshots');
    pattern = path.join(d.docs, 'pattern.png');
    py(PATTERN, pattern, String(W), String(H));
    // The pattern as the root window's background: what the screen shows where no window is.
    // (display answers 1 even when it has set it; the pixels on disk tell.)
    const r = spawnSync('display', ['-window', 'root', pattern], { env: xenv, timeout: 30000 });
    assert.ok(!r.error && r.signal === null, 'display could not set the root background');
    // The page applies the saved choice at start: Print Screen, which openbox holds. The words are
    // the program's, without the display's error names.
    await until(() => page().evaluate(() => ((document.getElementById('s-snipmsg') || {}).textContent || '') ===
      'another program already uses that key. Pick another key.'), 'the snip key to be refused', LONG);
    before0 = geometry(d.win);
    motif0 = motif();
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  // A real click on the centre of a page element.
  async function click(sel) {
    const at = await until(() => page().evaluate((s) => {
      const el = document.querySelector(s);
      if (!el || !el.getClientRects().length) return null;
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, sel), sel, LONG);
    x('mousemove', '--window', d.win, at[0], at[1], 'click', 1);
  }

  test('a key picked in the settings, pressed anywhere, a real drag and Enter: exactly those screen pixels on disk and on the clipboard', async (t) => {
    if (skip) return t.skip(skip);
    // A first start writes Print Screen; openbox's own binding holds it, so the box is unticked.
    assert.deepEqual(await page().evaluate(() => [kxApp.state.snipKey, kxApp.state.snipGlobal]), ['printscreen', false]);
    // The menu's way to the settings, the key box and the tick, all with real input.
    await click('#btn-snipmenu');
    await click('.snipmenu .sm-item:last-child');
    await until(() => page().evaluate(() => kxApp.settingsOpen()), 'the settings', LONG);
    // The menu's item scrolls the section into view.
    await until(() => page().evaluate(() => Math.abs(document.getElementById('snip-sec').getBoundingClientRect().top -
      document.getElementById('types').getBoundingClientRect().top) < 4), 'the section in view', LONG);
    await click('#s-snipkey');
    await until(() => page().evaluate(() => document.getElementById('s-snipkey').value === 'Press the keys…'), 'the key box to listen');
    key('F9');
    await until(() => page().evaluate(() => kxApp.state.snipKey === 'f9'), 'F9 in the key box', LONG);
    await click('#s-snipglobal');
    await until(() => page().evaluate(() => document.getElementById('s-snipmsg').textContent ===
      'Marrowquill starts a snip when you press F9, also when it is minimised, for as long as Marrowquill is running.'),
      'the key to be registered', LONG);
    assert.equal(await page().evaluate(() => kxApp.state.snipGlobal), true);
    key('Escape');
    await until(() => page().evaluate(() => !kxApp.settingsOpen()), 'the settings to close', LONG);
    // The grabbed key: the desktop hands it to the program, wherever the focus is.
    key('F9');
    await pickerOpen();
    assert.deepEqual(shots(), []);
    await drag([420, 330], [130, 110]);
    await until(async () => JSON.stringify((await snipState()).sel) === JSON.stringify({ x: 130, y: 110, w: 290, h: 220 }),
      'the dragged selection', LONG);
    key('Return');
    const [name] = await until(() => shots().length === 1 && shots(), 'the screenshot on disk', LONG);
    assert.match(name, /^Screenshot \d{4}-\d\d-\d\d \d{6}\.png$/);
    const file = path.join(shotsDir, name);
    const cmp = py(COMPARE, file, pattern, '130', '110');
    assert.deepEqual(cmp, { size: [290, 220], bad: 0, format: 'PNG', opaque: true });
    assert.equal((fs.statSync(file).mode & 0o777).toString(8), '600', 'the screenshot follows the umask (077)');

    const targets = await until(() => {
      const r = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'TARGETS'], { env: xenv, encoding: 'utf8', timeout: 10000 });
      return r.status === 0 && r.stdout.includes('image/png') && r.stdout;
    }, 'the picture on the clipboard', LONG);
    assert.match(targets, /image\/bmp/);
    const clip = spawnSync('xclip', ['-selection', 'clipboard', '-o', '-t', 'image/png'], { env: xenv, timeout: 10000 });
    assert.equal(clip.status, 0);
    assert.ok(Buffer.compare(clip.stdout, fs.readFileSync(file)) === 0, 'the clipboard holds the saved PNG');

    await until(() => page().evaluate((p) => kxApp.tabs().some((tab) => tab.path === p), file), 'the screenshot\'s tab', LONG);
    await windowBack();
    const toast = await page().evaluate(() => document.getElementById('toast').textContent);
    assert.match(toast, /^Screenshot saved and copied: Screenshot .*\.png$/);
  });

  test('the Snip button clicked; a right-click clears the selection, a second one cancels', async (t) => {
    if (skip) return t.skip(skip);
    // The screenshot's tab (in the markup editor) is closed first, so the shell's toolbar shows.
    await focusPage();
    key('ctrl+w');
    await until(() => page().evaluate(() => kxApp.tabs().length === 1 && kxApp.activeTab().name === 'note.md'), 'the note alone', LONG);
    await until(() => page().evaluate(() => !!document.getElementById('btn-snip').getClientRects().length), 'the Snip button');
    await until(async () => !(await snipState()).busy, 'the last snip to end');
    const before = shots();
    const [bx, by] = await center('#btn-snip');
    const g = geometry(d.win);
    x('mousemove', '--window', d.win, bx, by, 'click', 1);
    await pickerOpen();
    await drag([200, 200], [500, 400]);
    await until(async () => (await snipState()).sel, 'a selection', LONG);
    x('click', 3);
    await until(async () => { const s = await snipState(); return s.open && !s.sel; }, 'the selection to clear', LONG);
    x('click', 3);
    await windowBack();
    assert.equal(rect(geometry(d.win)), rect(g));
    assert.deepEqual(shots(), before, 'a cancelled snip saves nothing');
  });

  test('Escape cancels and the window comes back', async (t) => {
    if (skip) return t.skip(skip);
    await focusPage();
    key('F9');
    await pickerOpen();
    const before = shots();
    key('Escape');
    await windowBack();
    assert.deepEqual(shots(), before);
  });

  test('Ctrl+Shift+S while a Markdown tab is edited is Save as, not a snip', async (t) => {
    if (skip) return t.skip(skip);
    await until(() => page().evaluate(() => kxApp.activeTab() && kxApp.activeTab().name === 'note.md'), 'the note', LONG);
    await focusPage();
    key('ctrl+e');
    await until(() => page().evaluate(() => kxApp.activeTab().mode === 'edit'), 'the editor');
    key('ctrl+shift+s');
    // The shell's save dialog shows that the key reached it.
    const q = await d.question();
    const s = await snipState();
    assert.equal(s.busy, false);
    assert.equal(s.prep, false);
    x('windowactivate', '--sync', q);
    key('Escape');
    await d.noQuestion();
    assert.equal((await snipState()).busy, false);
    // Out of the editor, the same key snips.
    await focusPage();
    key('Escape');
    await until(() => page().evaluate(() => kxApp.activeTab().mode !== 'edit'), 'the view');
    key('ctrl+shift+s');
    await pickerOpen();
    key('Escape');
    await windowBack();
  });

  test("window mode: a real click on another program's window saves that window with its frame", async (t) => {
    if (skip) return t.skip(skip);
    // Another program's window, titled, showing a picture of its own.
    const pic = path.join(d.docs, 'target.png');
    py('import sys\nfrom PIL import Image\nim = Image.new("RGB", (240, 160))\n' +
      'im.putdata([((x * 7) & 255, (y * 5) & 255, 200) for y in range(160) for x in range(240)])\nim.save(sys.argv[1])\nprint(1)', pic);
    const viewer = spawn('display', ['-title', 'Snip target', '-geometry', '+1150+560', pic], { env: xenv, stdio: 'ignore' });
    t.after(() => viewer.kill('SIGTERM'));
    const [tw] = await until(() => {
      const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Snip target$'], { env: xenv, encoding: 'utf8' });
      return r.stdout.trim() && r.stdout.trim().split('\n');
    }, 'the other window', LONG);
    const tg = geometry(tw);
    const ext = await until(() => {
      const m = /_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)/.exec(
        spawnSync('xprop', ['-id', tw, '_NET_FRAME_EXTENTS'], { env: xenv, encoding: 'utf8' }).stdout);
      return m && m.slice(1).map(Number);
    }, 'the frame of the other window', LONG);
    const [left, right, top, bottom] = ext;
    const before = shots();
    await focusPage();
    key('F9');
    await pickerOpen();
    key('w');
    await until(async () => (await snipState()).mode === 'window', 'window mode', LONG);
    x('mousemove', tg.X + 120, tg.Y + 80);
    await until(() => page().evaluate(() => {
      const el = document.querySelector('.snip-title');
      return el && !el.hidden && el.textContent === 'Snip target';
    }), 'the window\'s title over it', LONG);
    x('click', 1);
    const name = await until(() => shots().find((n) => !before.includes(n)), 'the window\'s screenshot', LONG);
    const file = path.join(shotsDir, name);
    const size = py('import sys, json\nfrom PIL import Image\nprint(json.dumps(list(Image.open(sys.argv[1]).size)))', file);
    assert.deepEqual(size, [240 + left + right, 160 + top + bottom], 'the window with its frame');
    // Inside the frame, the other program's picture pixel for pixel.
    const inner = py('import sys, json\nfrom PIL import Image, ImageChops\n' +
      'l, t = int(sys.argv[3]), int(sys.argv[4])\nshot = Image.open(sys.argv[1]).convert("RGB").crop((l, t, l + 240, t + 160))\n' +
      'ref = Image.open(sys.argv[2]).convert("RGB")\nprint(json.dumps(ImageChops.difference(shot, ref).getbbox()))', file, pic, String(left), String(top));
    assert.equal(inner, null);
    await windowBack();
  });

  test('free-form: a real stroke saves its box with the outside transparent; full screen: a click takes the monitor', async (t) => {
    if (skip) return t.skip(skip);
    // The other program's window of the last test is gone from the screen first.
    await until(() => !spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Snip target$'], { env: xenv, encoding: 'utf8' }).stdout.trim(),
      'the other window to go', LONG);
    let before = shots();
    await focusPage();
    key('F9');
    await pickerOpen();
    key('d');
    await until(async () => (await snipState()).mode === 'free', 'free-form mode', LONG);
    // A triangle: right along the top, down-left along the long side, up the left side.
    const corners = [[300, 300], [700, 300], [300, 700], [300, 310]];
    x('mousemove', ...corners[0]);
    await sleep(60);
    x('mousedown', 1);
    for (let c = 1; c < corners.length; c++) {
      const [ax, ay] = corners[c - 1], [bx, by] = corners[c];
      for (let i = 1; i <= 10; i++) {
        x('mousemove', Math.round(ax + (bx - ax) * i / 10), Math.round(ay + (by - ay) * i / 10));
        await sleep(25);
      }
      await sleep(80);
    }
    x('mouseup', 1);
    const name = await until(() => shots().find((n) => !before.includes(n)), 'the free-form screenshot', LONG);
    const file = path.join(shotsDir, name);
    const got = py('import sys, json\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nref = Image.open(sys.argv[2]).convert("RGB")\n' +
      'print(json.dumps({"mode": im.mode, "size": list(im.size), "in": list(im.getpixel((60, 60))), "ref": list(ref.getpixel((360, 360))) + [255],' +
      ' "out": list(im.getpixel((350, 350)))}))', file, pattern);
    assert.deepEqual(got, { mode: 'RGBA', size: [400, 400], in: got.ref, ref: got.ref, out: [0, 0, 0, 0] });
    await windowBack();

    // Full screen: a click on the screen takes all of it, the window hidden meanwhile.
    before = shots();
    await focusPage();
    key('F9');
    await pickerOpen();
    key('f');
    await until(async () => (await snipState()).mode === 'full', 'full-screen mode', LONG);
    x('mousemove', 800, 500);
    await sleep(60);
    x('click', 1);
    const whole = await until(() => shots().find((n) => !before.includes(n)), 'the full-screen screenshot', LONG);
    assert.deepEqual(py(COMPARE, path.join(shotsDir, whole), pattern, '0', '0'), { size: [W, H], bad: 0, format: 'PNG', opaque: true });
    await windowBack();
  });

  test('a maximised window comes back maximised; a minimised one stays minimised after Escape', async (t) => {
    if (skip) return t.skip(skip);
    const maximised = () => /_NET_WM_STATE_MAXIMIZED_VERT/.test(wmState()) && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(wmState());
    const minimised = () => /_NET_WM_STATE_HIDDEN/.test(wmState());
    // openbox maximises on a double click on the title bar, above the window's own top left.
    const g = geometry(d.win);
    const info = spawnSync('xwininfo', ['-id', d.win], { env: xenv, encoding: 'utf8' }).stdout;
    const ax = Number(/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1]), ay = Number(/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1]);
    const top = Number(/_NET_FRAME_EXTENTS\(CARDINAL\) = \d+, \d+, (\d+)/.exec(
      spawnSync('xprop', ['-id', d.win, '_NET_FRAME_EXTENTS'], { env: xenv, encoding: 'utf8' }).stdout)[1]);
    x('mousemove', ax + Math.round(g.WIDTH / 2), ay - Math.max(2, Math.round(top / 2)));
    x('click', '--repeat', 2, '--delay', 80, 1);
    await until(maximised, 'the window to be maximised', LONG);
    const big = await until(() => { const r = rect(geometry(d.win)); return r !== rect(g) && r; }, 'the maximised size', LONG);
    await focusPage();
    key('F9');
    await pickerOpen();
    key('Escape');
    await until(async () => { const s = await snipState(); return !s.open && !s.prep; }, 'the picker to end', LONG);
    await until(() => maximised() && rect(geometry(d.win)) === big, 'the window maximised again', LONG);

    x('windowminimize', d.win);
    await until(minimised, 'the window to be minimised', LONG);
    key('F9');
    await pickerOpen();
    assert.equal(minimised(), false, 'the cover is shown');
    key('Escape');
    await until(async () => { const s = await snipState(); return !s.open && !s.prep && !s.busy; }, 'the picker to end', LONG);
    await until(minimised, 'the window minimised again', LONG);
  });
});
