// The recorder's page side in the real program: the Video choice of the Snip button and its menu,
// the Screen recording settings with the microphone list, a video picked on a frozen picture going
// to kxRecStart, and the control bar following the recorder's status to the saved file's tab. The
// recorder's answers are the test's; the real recording is the desktop suite's.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { pathToFileURL } from 'node:url';
import { PNG1, skipReason, startApp, tempDir, write, until, waitToast, clickAction } from './app.mjs';

const skip = skipReason() || false;

async function start(t, opts) {
  const app = await startApp(t, opts);
  if (!app) return null;
  t.after(() => app.close());
  await app.page.waitForFunction(() => !!document.getElementById('s-recmicnote'), null, { timeout: 20000 });
  return app;
}

// The snip and recorder calls recorded; answers from window.__ans (a value, or {err}), so a test
// can change them between steps.
async function record(page, answers) {
  await page.evaluate((ans) => {
    window.__calls = [];
    window.__ans = ans;
    const real = window.kxApp.go;
    window.kxApp.go = (name, ...a) => {
      if (/^kx(Snip|Rec)/.test(name)) window.__calls.push([name, ...a]);
      if (name in window.__ans) {
        const r = window.__ans[name];
        return r && typeof r === 'object' && 'err' in r ? Promise.reject(new Error(r.err)) : Promise.resolve(r);
      }
      return real(name, ...a);
    };
  }, answers || {});
}
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c.slice(1)), name);
const answer = (page, name, v) => page.evaluate(([n, x]) => { window.__ans[n] = x; }, [name, v]);

test('the Video choice: the button, the menu without Freeform, and the recording settings with the microphones', { skip }, async (t) => {
  const chosen = tempDir('mq-recdir-');
  const app = await start(t, { state: { snipMode: 'free' }, dialogs: [{ folder: chosen }] });
  if (!app) return;
  const { page, home } = app;
  await record(page, { kxRecDevices: { audio: ['Built-in Audio Analog Stereo', 'USB Mic [front] (2)'], ffmpeg: true, system: true } });
  const menu = () => page.$$eval('.snipmenu > *', (els) => els.map((e) => e.textContent));
  await clickAction(page, 'btn-snipmenu');
  await page.click('.snipmenu .sm-item:has-text("Video")');
  assert.deepEqual(await page.evaluate(() => [kxApp.state.snipKind, kxApp.state.snipMode]), ['video', 'rect']);
  assert.equal(await page.getAttribute('#btn-snip', 'title'), 'Record the screen (Ctrl+Shift+S). Use the arrow for the other choices.');
  assert.equal(await page.textContent('#btn-snip .snip-ic'), '🎬');
  await clickAction(page, 'btn-snipmenu');
  assert.deepEqual(await menu(), ['Capture', 'Screenshot', '✓Video', 'Area', '✓Rectangle', 'Window', 'Full screen',
    'Delay', '✓None', '3 seconds', '5 seconds', '10 seconds', '', 'Snipping settings…']);
  await page.click('.snipmenu .sm-item:has-text("Screenshot")');
  assert.equal(await page.getAttribute('#btn-snip', 'title'), 'Take a screenshot (Ctrl+Shift+S). Use the arrow for the other choices.');

  await clickAction(page, 'btn-types');
  await page.waitForSelector('#snip-sec', { state: 'visible' });
  const heads = await page.$$eval('#snip-settings h3', (els) => els.map((e) => e.textContent));
  assert.deepEqual(heads, ['Screenshots', 'Screen recording']);
  const recs = path.join(home, 'Videos', 'Marrowquill', 'Recordings');
  assert.equal(await page.textContent('#s-recdir'), '(' + recs + ')');
  const options = (sel) => page.$$eval(sel + ' option', (els) => els.map((e) => [e.value, e.textContent]));
  assert.deepEqual(await options('#s-recformat'), [['mp4', 'MP4 (H.264)'], ['webm', 'WebM (VP9)'],
    ['gif', 'Animated GIF (no sound, up to 960 wide)']]);
  assert.deepEqual(await options('#s-recfps'), [['15', '15 frames/s'], ['24', '24 frames/s'], ['30', '30 frames/s'],
    ['60', '60 frames/s']]);
  assert.equal(await page.inputValue('#s-recformat'), 'mp4');
  assert.equal(await page.inputValue('#s-recfps'), '30');
  // The page had asked the recorder before the test's answers were in: list again.
  await page.click('#s-recmicrefresh');
  await until(async () => (await options('#s-recmicdev')).length === 2, 'the microphones');
  assert.deepEqual(await options('#s-recmicdev'), [['Built-in Audio Analog Stereo', 'Built-in Audio Analog Stereo'],
    ['USB Mic [front] (2)', 'USB Mic [front] (2)']]);
  assert.equal(await page.textContent('#s-recmicnote'), '');
  // Switched on, the shown device is the one used; another is stored when chosen.
  await page.click('#s-recmic');
  assert.deepEqual(await page.evaluate(() => [kxApp.state.recMic, kxApp.state.recMicDevice]), [true, 'Built-in Audio Analog Stereo']);
  await page.selectOption('#s-recmicdev', 'USB Mic [front] (2)');
  await page.selectOption('#s-recformat', 'webm');
  await page.selectOption('#s-recfps', '15');
  await page.click('#s-recsystem');
  await page.click('#s-reccursor');
  assert.deepEqual(await page.evaluate(() => { const s = kxApp.state; return [s.recMicDevice, s.recFormat, s.recFps, s.recSystem, s.recCursor]; }),
    ['USB Mic [front] (2)', 'webm', 15, true, false]);
  // The saved device stays selected across a refresh; with none the words say why.
  await page.click('#s-recmicrefresh');
  await until(async () => (await page.textContent('#s-recmicnote')) === '', 'the list');
  assert.equal(await page.inputValue('#s-recmicdev'), 'USB Mic [front] (2)');
  await answer(page, 'kxRecDevices', { audio: [], ffmpeg: false, system: true });
  await page.click('#s-recmicrefresh');
  await until(async () => (await options('#s-recmicdev'))[0][1] === 'Found when FFmpeg has been downloaded (first recording)', 'no microphone');
  await answer(page, 'kxRecDevices', { audio: [], ffmpeg: true, system: true });
  await page.click('#s-recmicrefresh');
  await until(async () => (await options('#s-recmicdev'))[0][1] === 'No microphone found', 'no microphone');
  await answer(page, 'kxRecDevices', { err: 'the sound server is not running' });
  await page.click('#s-recmicrefresh');
  await until(async () => (await page.textContent('#s-recmicnote')) === 'the sound server is not running', 'the error');

  // The stop key box and its note.
  assert.equal(await page.inputValue('#s-recstopkey'), 'Ctrl+Shift+R');
  assert.equal(await page.getAttribute('#s-recstopkey', 'title'), 'Click here, then press the keys that stop a recording');
  await page.click('#s-recstopkey');
  await page.keyboard.press('Control+Alt+F9');
  await until(() => page.evaluate(() => kxApp.state.recStopKey === 'ctrl+alt+f9'), 'the stop key');
  assert.equal(await page.inputValue('#s-recstopkey'), 'Ctrl+Alt+F9');
  const text = await page.textContent('#snip-sec');
  assert.ok(text.includes('While recording, Marrowquill becomes a small bar that keeps off the recorded area where the ' +
    'screen has room. Stop it with its Stop button or with this key, also when another program is in front.'), text);
  // The recordings folder: not there yet, one of one's own, back to the default.
  await page.click('#s-recdiropen');
  await waitToast(page, 'The folder does not exist yet. It is created with the first recording.');
  await page.click('#s-recdirchange');
  await page.waitForFunction((d) => document.getElementById('s-recdir').textContent === d, chosen);
  assert.equal(await page.evaluate(() => kxApp.state.recDir), chosen);
  await page.click('#s-recdirdef');
  assert.equal(await page.evaluate(() => kxApp.state.recDir), '');
  assert.equal(await page.textContent('#s-recdir'), '(' + recs + ')');
});

test('a video on the frozen picture: the red frame, a picked window to adjust, "● Record", kxRecStart and its refusal', { skip }, async (t) => {
  const dir = tempDir('mq-rec-');
  const frozen = write(path.join(dir, 'frozen.png'), PNG1);
  const app = await start(t, { state: { snipKind: 'video', recFps: 24, recMic: true, recMicDevice: 'Mic [USB]' } });
  if (!app) return;
  const { page } = app;
  await record(page, { kxRecStart: { started: true }, kxSnipEnd: true });
  const [W, H] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  // A desktop whose left screen starts at -1280: the region goes out in desktop coordinates.
  const res = {
    id: '3-1', x: -1280, y: 0, w: W, h: H, scale: 1, image: pathToFileURL(frozen).href, opts: {},
    monitors: [{ x: 0, y: 0, w: W, h: H, primary: true }],
    windows: [{ x: 100, y: 80, w: 201, h: 121, title: 'Notes' }],
  };
  await page.evaluate(() => {
    window.__frames = [];
    const real = CanvasRenderingContext2D.prototype.strokeRect;
    CanvasRenderingContext2D.prototype.strokeRect = function (...a) {
      window.__frames.push([this.strokeStyle, this.lineWidth, ...a]);
      return real.apply(this, a);
    };
  });
  await page.evaluate((r) => window.kx.snipReady(r), res);
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  assert.equal(await page.textContent('.snip-hint'), 'Drag to choose the area. Adjust it with the handles, then press Enter. Then Record.  Esc cancels.');
  assert.deepEqual(await page.$$eval('.snip-kind', (els) => els.map((e) => [e.textContent, e.classList.contains('on')])),
    [['Screenshot', false], ['Video', true]]);
  assert.equal(await page.isDisabled('.snip-mode[data-mode=free]'), true);
  await page.keyboard.press('w');
  await page.mouse.move(150, 100);
  await page.mouse.down();
  await page.mouse.up();
  // The window becomes the selection in rect mode, for adjusting; nothing is recorded yet.
  await page.waitForSelector('.snip-acts', { state: 'visible' });
  assert.deepEqual(await page.evaluate(() => [kxApp.snipOpen().mode, kxApp.snipOpen().sel]), ['rect', { x: 100, y: 80, w: 201, h: 121 }]);
  assert.equal(await page.textContent('.snip-acts button:first-child'), '● Record');
  assert.deepEqual(await calls(page, 'kxRecStart'), []);
  // The frame is red, 2 pixels wide around the selection (the frozen picture is a file, so the
  // canvas cannot be read back: its strokes are watched instead).
  await page.waitForFunction(() => window.__frames.some((f) => f.join() === '#e5484d,2,99,79,203,123'));
  assert.ok(await page.evaluate(() => !window.__frames.some((f) => f[0] === '#ffffff' && f[1] === 2)), 'no white frame in a video');
  await page.click('.snip-acts button:first-child');
  await until(async () => (await calls(page, 'kxRecStart')).length === 1, 'the recorder\'s start');
  assert.deepEqual(await calls(page, 'kxRecStart'), [[{ region: { x: -1180, y: 80, w: 201, h: 121 }, fps: 24, cursor: true,
    mic: true, micDevice: 'Mic [USB]', system: false, format: 'mp4', dir: '', countdown: 3 }]]);
  assert.equal(await page.locator('.snip-ov').count(), 0);
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [], 'the recorder keeps the cover');
  await until(() => page.evaluate(() => !kxApp.snipBusy()), 'the attempt to end');

  // A refused start gives the window back.
  await answer(page, 'kxRecStart', { err: 'A recording is already running.' });
  await page.evaluate((r) => window.kx.snipReady(r), { ...res, id: '3-2' });
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  await page.keyboard.press('Control+a');
  assert.deepEqual(await page.evaluate(() => [kxApp.snipOpen().mode, kxApp.snipOpen().sel]), ['rect', { x: 0, y: 0, w: W, h: H }]);
  await page.keyboard.press('Enter');
  await waitToast(page, 'Cannot start the recording: A recording is already running.');
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [[true]]);
  assert.deepEqual((await calls(page, 'kxRecStart'))[1][0].region, { x: -1280, y: 0, w: W, h: H });
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
});

test('the control bar: countdown, time, Pause and Resume, Stop, then the saved toast and the tab', { skip }, async (t) => {
  const dir = tempDir('mq-rec-');
  const video = path.join(dir, 'Recording 2026-01-02 030405.mp4');
  const ff = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=red:s=64x36:d=1',
    '-pix_fmt', 'yuv420p', video]);
  if (ff.status !== 0) write(video, Buffer.alloc(16));
  const app = await start(t, { state: { recStopKey: 'ctrl+win+f8' } });
  if (!app) return;
  const { page } = app;
  await record(page, { kxRecStatus: { state: 'countdown', seconds: 0, countdown: 3, progress: 0, audio: false },
    kxRecPause: true, kxRecResume: true, kxRecStop: true });
  await page.evaluate(() => { document.body.classList.add('rec-bar'); window.kx.recBar(); window.kx.recBar(); });
  assert.equal(await page.locator('.recbar').count(), 1, 'a second call changes nothing');
  await page.waitForFunction(() => document.querySelector('.recbar .rec-msg').textContent === 'Starting in 3');
  assert.equal(await page.getAttribute('#rec-stop', 'title'), 'Stop and save (Ctrl+Super+F8)');
  assert.equal(await page.isDisabled('#rec-pause'), true);
  assert.equal(await page.getAttribute('.recbar .rec-dot', 'class'), 'rec-dot countdown');
  assert.equal(await page.locator('#app').isVisible(), false, 'the page hides under the bar');
  // Starts stand back while the bar shows.
  const begun = (await calls(page, 'kxSnipBegin')).length;
  await page.evaluate(() => window.kx.snipHotkey());
  assert.equal((await calls(page, 'kxSnipBegin')).length, begun);

  await answer(page, 'kxRecStatus', { state: 'recording', seconds: 3725.6, countdown: 0, progress: 0, audio: false });
  await page.waitForFunction(() => document.querySelector('.recbar .rec-time').textContent === '01:02:05');
  assert.equal(await page.textContent('.recbar .rec-msg'), '');
  await page.click('#rec-pause');
  await until(async () => (await calls(page, 'kxRecPause')).length === 1, 'the pause');
  await answer(page, 'kxRecStatus', { state: 'paused', seconds: 3726, countdown: 0, progress: 0, audio: false });
  await page.waitForFunction(() => document.getElementById('rec-pause').textContent === 'Resume');
  assert.equal(await page.textContent('.recbar .rec-msg'), 'Paused');
  await page.click('#rec-pause');
  await until(async () => (await calls(page, 'kxRecResume')).length === 1, 'the resume');
  await answer(page, 'kxRecStatus', { state: 'recording', seconds: 3727, countdown: 0, progress: 0, audio: false });
  await page.waitForFunction(() => document.getElementById('rec-pause').textContent === 'Pause');
  // Stop disables both at once.
  await page.click('#rec-stop');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('rec-pause').disabled, document.getElementById('rec-stop').disabled]), [true, true]);
  await until(async () => (await calls(page, 'kxRecStop')).length === 1, 'the stop');
  await answer(page, 'kxRecStatus', { state: 'stopping', seconds: 3727, countdown: 0, progress: 0, audio: false });
  await page.waitForFunction(() => document.querySelector('.recbar .rec-msg').textContent === 'Saving…');
  // The status reaches "done" without the hook: the bar ends by itself.
  await answer(page, 'kxRecStatus', { state: 'done', seconds: 3727, countdown: 0, progress: 0, path: video, w: 64, h: 36,
    duration: 65.2, audio: false });
  await page.evaluate(() => document.body.classList.remove('rec-bar'));
  await waitToast(page, 'Recording saved: Recording 2026-01-02 030405.mp4 (64×36, 00:01:05)');
  assert.equal(await page.locator('.recbar').count(), 0);
  assert.equal(await page.evaluate(() => kxApp.recActive()), false);
  await until(() => page.evaluate((p) => kxApp.tabs().some((x) => x.path === p), video), 'the recording\'s tab');
  // The hook after the end changes nothing.
  await page.evaluate(() => window.kx.recEnded());

  // A failure through the hook: the notes first, then the error.
  await answer(page, 'kxRecStatus', { state: 'preparing', seconds: 0, countdown: 0, progress: 0.5, audio: false });
  await page.evaluate(() => window.kx.recBar());
  await page.waitForFunction(() => document.querySelector('.recbar .rec-msg').textContent === 'Getting FFmpeg… 50%');
  await answer(page, 'kxRecStatus', { state: 'error', seconds: 0, countdown: 0, progress: 0, audio: false,
    error: 'could not start ffmpeg', notes: ['The key Ctrl+Shift+R to stop is taken by another program; use the Stop button.'] });
  await page.evaluate(() => window.kx.recEnded());
  await waitToast(page, 'The key Ctrl+Shift+R to stop is taken by another program; use the Stop button.');
  await waitToast(page, 'Recording failed: could not start ffmpeg');
  assert.equal(await page.locator('.recbar').count(), 0);
  assert.equal(await page.evaluate(() => kxApp.recActive()), false);
});
