// A screen recording in the real window: Video chosen in the Snip menu, a real drag on the picker,
// "● Record" clicked, the window turned into the control bar counting the time, paused and resumed,
// Stop clicked, and the saved file in a new tab, checked with ffprobe, with the window back where it
// was. xdotool sends every click; Playwright only reads. No sound: the microphone and the
// computer's sound stay off.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { after, before, describe, openDesktop, underUmask, test, until } from './session.mjs';

// Generous: the suite shares a loaded machine.
const LONG = 60000;

describe('a screen recording in the real window', { concurrency: false }, () => {
  let d, skip = '';
  let x, geometry, page, drag;
  let before0, recDir;
  const rect = (g) => [g.X, g.Y, g.WIDTH, g.HEIGHT].join(',');
  const recs = () => (fs.existsSync(recDir) ? fs.readdirSync(recDir).sort() : []);

  before(async () => {
    // The program runs under umask 022: its recordings, the user's files, can be read by others.
    d = await underUmask(0o022, () => openDesktop({
      prefix: 'mq-desktop-rec-', files: { 'note.md': '# Note\n\nSome text.\n' }, args: (dir) => [path.join(dir, 'note.md')],
      need: [['ffmpeg', 'ffmpeg'], ['ffprobe', 'ffmpeg'], ['xlogo', 'x11-apps']],
    }));
    if (d.skip) { skip = d.skip; return; }
    ({ x, geometry, page, drag } = d);
    recDir = path.join(d.app.home, 'Videos', 'Marrowquill', 'Recordings');
    await until(() => page().evaluate(() => !!document.getElementById('s-recmicnote')), 'the settings', LONG);
    before0 = geometry(d.win);
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  // The centre of a shown page element, in the page's pixels.
  const centre = (sel) => until(() => page().evaluate((s) => {
    const el = document.querySelector(s);
    if (!el || !el.getClientRects().length) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  }, sel), sel, LONG);
  // A real click on it, in the window's coordinates.
  async function click(sel) {
    const at = await centre(sel);
    x('mousemove', '--window', d.win, at[0], at[1], 'click', 1);
  }
  // The page's colours, light or dark, chosen with the theme button.
  async function theme(want) {
    for (let i = 0; i < 3 && (await page().evaluate(() => document.documentElement.dataset.theme)) !== want; i++) {
      const before = await page().evaluate(() => document.documentElement.dataset.theme);
      await click('#btn-theme');
      await until(async () => (await page().evaluate(() => document.documentElement.dataset.theme)) !== before, 'the theme to switch', LONG);
    }
    assert.equal(await page().evaluate(() => document.documentElement.dataset.theme), want);
  }
  // The contrast of a button's label with its ground, measured on a screenshot of the window: the
  // ground beside the label, and the label's pixel that differs from it most.
  function labelContrast(file, box) {
    const code = 'import sys, json\nfrom PIL import Image\n' +
      'im = Image.open(sys.argv[1]).convert("RGB")\nl, t, r, b = json.loads(sys.argv[2])\n' +
      'def lum(p):\n  c = [v / 255 for v in p]\n  c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]\n' +
      '  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]\n' +
      'ground = im.getpixel((l + 4, (t + b) // 2))\n' +
      'lg = lum(ground)\nlt = max((lum(im.getpixel((x, y))) for x in range(l + 6, r - 6) for y in range(t + 3, b - 3)), key=lambda v: abs(v - lg))\n' +
      'print(json.dumps({"ground": ground, "ratio": (max(lg, lt) + 0.05) / (min(lg, lt) + 0.05)}))\n';
    const r = spawnSync('/usr/bin/python3', ['-c', code, file, JSON.stringify(box)], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  }
  // Paused with the pointer still on the button (as after a click): "Resume" must read well.
  async function resumeReads(name) {
    const box = await page().evaluate(() => {
      const r = document.getElementById('rec-pause').getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];
    });
    const look = labelContrast(d.shot(d.win, name), box);
    assert.ok(look.ratio >= 4.5, `"Resume" on its button: contrast ${look.ratio.toFixed(2)} on ${look.ground}`);
  }

  test('Video, a dragged area, "● Record", the bar with its time, Pause and Resume, Stop: the saved toast, a tab, an H.264 file of the even size', async (t) => {
    if (skip) return t.skip(skip);
    await theme('light');
    await click('#btn-snipmenu');
    await click('.snipmenu .sm-item:nth-of-type(2)');
    await until(() => page().evaluate(() => kxApp.state.snipKind === 'video'), 'the Video choice', LONG);
    await click('#btn-snip');
    await until(() => page().evaluate(() => { const o = kxApp.snipOpen(); return o && o.loaded && o.kind === 'video'; }), 'the picker', LONG);
    await until(() => rect(geometry(d.win)) === '0,0,1600,1000', 'the cover over the screen', LONG);
    await until(() => page().evaluate(() => window.innerWidth === 1600 && window.innerHeight === 1000), 'the page to fill the cover', LONG);
    // 321 × 241 on the screen: the recorder makes it even.
    await drag([300, 400], [621, 641]);
    await until(() => page().evaluate(() => JSON.stringify(kxApp.snipOpen().sel) === JSON.stringify({ x: 300, y: 400, w: 321, h: 241 })),
      'the dragged selection', LONG);
    assert.equal(await page().textContent('.snip-acts button:first-child'), '● Record');
    const at = await centre('.snip-acts button:first-child');
    x('mousemove', at[0], at[1], 'click', 1);

    // The bar: the window small and on top, counting the recorded time.
    await until(() => page().evaluate(() => document.body.classList.contains('rec-bar') && !!document.querySelector('.recbar')),
      'the control bar', LONG);
    await until(() => { const g = geometry(d.win); return g.WIDTH === 440 && g.HEIGHT === 60; }, 'the window as the bar', LONG);
    await until(() => page().evaluate(() => kxApp.recActive()), 'the bar to be active');
    // Off the recorded area: above it, at the screen's top.
    const bar = geometry(d.win);
    assert.ok(bar.Y + bar.HEIGHT <= 400, 'the bar keeps off the region: ' + rect(bar));
    const time = () => page().evaluate(() => document.querySelector('.recbar .rec-time').textContent);
    await until(async () => (await time()) >= '00:00:01', 'a recorded second', LONG);
    // Pause and Resume, clicked: a second segment.
    await click('#rec-pause');
    await until(() => page().evaluate(() => document.getElementById('rec-pause').textContent === 'Resume' &&
      document.querySelector('.recbar .rec-msg').textContent === 'Paused'), 'the pause', LONG);
    await resumeReads('recbar-paused-light');
    await click('#rec-pause');
    await until(() => page().evaluate(() => document.getElementById('rec-pause').textContent === 'Pause' &&
      !document.getElementById('rec-pause').disabled), 'the resume', LONG);
    await until(async () => (await time()) >= '00:00:02', 'two recorded seconds', LONG);
    assert.equal(await page().getAttribute('#rec-stop', 'title'), 'Stop and save (Ctrl+Shift+R)');
    assert.deepEqual(recs(), []);
    await click('#rec-stop');

    await until(() => page().evaluate(() => /^Recording saved: Recording \d{4}-\d\d-\d\d \d{6}\.mp4 \(320×240, 00:00:0\d\)$/.test(
      document.getElementById('toast').textContent) && !document.getElementById('toast').hidden), 'the saved toast', LONG);
    const [name] = await until(() => recs().length === 1 && recs(), 'the recording on disk', LONG);
    const file = path.join(recDir, name);
    assert.equal((fs.statSync(file).mode & 0o777).toString(8), '644', 'the recording follows the umask (022)');
    await until(() => page().evaluate((p) => kxApp.tabs().some((tab) => tab.path === p), file), 'the recording\'s tab', LONG);
    assert.equal(await page().evaluate(() => kxApp.recActive()), false);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=codec_name,width,height',
      '-show_entries', 'format=duration', '-of', 'json', file], { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const info = JSON.parse(probe.stdout);
    assert.deepEqual(info.streams[0], { codec_name: 'h264', width: 320, height: 240 });
    assert.ok(Number(info.format.duration) >= 1.5, 'about the recorded time: ' + info.format.duration);
    // The window comes back where it was, the page out of the bar.
    await until(() => rect(geometry(d.win)) === rect(before0), 'the window back at ' + rect(before0), LONG);
    assert.equal(await page().evaluate(() => document.body.classList.contains('rec-bar')), false);
  });

  test('the stop key, pressed while another window has the keyboard, stops and saves the recording; dark colours read well', async (t) => {
    if (skip) return t.skip(skip);
    await until(() => page().evaluate(() => kxApp.state.snipKind === 'video' && !kxApp.recActive() && !kxApp.snipOpen()), 'idle', LONG);
    const had = recs().length;
    await theme('dark');
    await click('#btn-snip');
    await until(() => page().evaluate(() => { const o = kxApp.snipOpen(); return o && o.loaded && o.kind === 'video'; }), 'the picker', LONG);
    await until(() => page().evaluate(() => window.innerWidth === 1600 && window.innerHeight === 1000), 'the page to fill the cover', LONG);
    await drag([700, 500], [901, 651]);
    const at = await centre('.snip-acts button:first-child');
    x('mousemove', at[0], at[1], 'click', 1);
    await until(() => page().evaluate(() => kxApp.recActive()), 'the bar to be active', LONG);
    const time = () => page().evaluate(() => document.querySelector('.recbar .rec-time').textContent);
    await until(async () => (await time()) >= '00:00:01', 'a recorded second', LONG);
    // In the dark colours too, Pause clicked, "Resume" reads well under the pointer.
    await click('#rec-pause');
    await until(() => page().evaluate(() => document.getElementById('rec-pause').textContent === 'Resume'), 'the pause', LONG);
    await resumeReads('recbar-paused-dark');
    await click('#rec-pause');
    await until(() => page().evaluate(() => document.getElementById('rec-pause').textContent === 'Pause'), 'the resume', LONG);
    // The keyboard goes to a window of another program; the key still reaches the recorder.
    const other = spawn('xlogo', ['-geometry', '200x120+20+700'], { env: d.xenv, stdio: 'ignore' });
    t.after(() => other.kill());
    const [w] = await until(() => { const ids = x('search', '--onlyvisible', '--pid', String(other.pid), '--name', '.').split('\n').filter(Boolean); return ids.length && ids; }, 'the other window', LONG);
    x('windowactivate', '--sync', w);
    d.key('ctrl+shift+r');
    await until(() => recs().length === had + 1, 'the recording on disk', LONG);
    await until(() => page().evaluate(() => !kxApp.recActive() && /^Recording saved: /.test(document.getElementById('toast').textContent)),
      'the saved toast', LONG);
  });

  test('a whole screen chosen for a video: "● Record" and Cancel keep a margin inside the screen; Cancel clicked ends it', async (t) => {
    if (skip) return t.skip(skip);
    await until(() => page().evaluate(() => kxApp.state.snipKind === 'video' && !kxApp.recActive() && !kxApp.snipOpen()), 'idle', LONG);
    const had = recs().length;
    // The window takes the keyboard back from the other program's, which the test before left with it.
    await d.focusPage();
    await click('#btn-snip');
    await until(() => page().evaluate(() => { const o = kxApp.snipOpen(); return o && o.loaded && o.kind === 'video'; }), 'the picker', LONG);
    await until(() => rect(geometry(d.win)) === '0,0,1600,1000', 'the cover over the screen', LONG);
    await until(() => page().evaluate(() => window.innerWidth === 1600 && window.innerHeight === 1000), 'the page to fill the cover', LONG);
    // Full screen, then a click on the screen: in a video it becomes the selection, to adjust.
    await click('.snip-mode[data-mode="full"]');
    await until(() => page().evaluate(() => kxApp.snipOpen().mode === 'full'), 'full-screen mode', LONG);
    x('mousemove', 800, 500, 'click', 1);
    await until(() => page().evaluate(() => JSON.stringify(kxApp.snipOpen().sel) === JSON.stringify({ x: 0, y: 0, w: 1600, h: 1000 })),
      'the whole screen selected', LONG);
    const boxes = await until(() => page().evaluate(() => {
      const btns = [...document.querySelectorAll('.snip-acts button')];
      if (btns.length !== 2 || document.querySelector('.snip-acts').hidden) return null;
      return btns.map((b) => { const r = b.getBoundingClientRect(); return [b.textContent, r.left, r.top, r.right, r.bottom]; });
    }), 'the action buttons', LONG);
    assert.deepEqual(boxes.map((b) => b[0]), ['● Record', 'Cancel']);
    d.shot('root', 'rec-whole-screen-buttons');
    // A desktop's buttons keep off the screen's edges: 16 pixels at least, on every side.
    for (const [name, l, top, r, b] of boxes) {
      assert.ok(l >= 16 && top >= 16 && 1600 - r >= 16 && 1000 - b >= 16, `${name} at ${[l, top, r, b].join(',')} keeps 16 pixels off the edges`);
    }
    const at = await centre('.snip-acts button:last-child');
    x('mousemove', at[0], at[1], 'click', 1);
    await until(() => page().evaluate(() => !kxApp.snipOpen() && !kxApp.snipBusy() && !document.body.classList.contains('snip-on')),
      'the picker to end', LONG);
    await until(() => rect(geometry(d.win)) === rect(before0), 'the window back at ' + rect(before0), LONG);
    assert.equal(await page().evaluate(() => kxApp.recActive()), false);
    assert.equal(recs().length, had);
  });
});
