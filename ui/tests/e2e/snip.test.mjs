// The snip tool's page side in the real program: the Snip button and its menu, the Snipping
// settings and the key box, a start that fails without a screen, and the picker on a frozen
// picture handed to its hook (the real capture is the desktop suite's).
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { PNG1, skipReason, startApp, tempDir, write, until, waitToast, clickAction } from './app.mjs';

const skip = skipReason() || false;

async function start(t, opts) {
  const app = await startApp(t, opts);
  if (!app) return null;
  t.after(() => app.close());
  const { page } = app;
  // The settings are built once the shell is ready.
  await page.waitForFunction(() => !!document.getElementById('s-snipmsg'), null, { timeout: 20000 });
  return app;
}

// Bound calls of the snip tool recorded, and answered by the test where it says so.
async function record(page, answers) {
  await page.evaluate((ans) => {
    window.__calls = [];
    const real = window.kxApp.go;
    window.kxApp.go = (name, ...a) => {
      if (/^kxSnip/.test(name)) window.__calls.push([name, ...a]);
      const r = ans[name];
      if (r && 'ok' in r) return Promise.resolve(r.ok);
      if (r && 'err' in r) return Promise.reject(new Error(r.err));
      return real(name, ...a);
    };
  }, answers || {});
}
const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c[0] === n).map((c) => c.slice(1)), name);

test('the Snipping settings: its rows, the folder, and a snip key the desktop cannot give', { skip }, async (t) => {
  const chosen = tempDir('mq-snipdir-');
  const app = await start(t, { dialogs: [{ folder: chosen }] });
  if (!app) return;
  const { page, home } = app;
  await clickAction(page, 'btn-types');
  await page.waitForSelector('#snip-sec', { state: 'visible' });
  const rows = await page.$$eval('#snip-settings .set-row .set-label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['Save screenshots in', 'Delay', 'When capturing', 'After capturing', 'Snip key',
    'Save recordings in', 'Format', 'Sound', '', 'Stop key']);
  assert.equal(await page.textContent('#snip-settings h3'), 'Screenshots');
  assert.equal(await page.textContent('#s-snipdir'), '(' + path.join(home, 'Pictures', 'Marrowquill', 'Screenshots') + ')');
  const boxes = await page.$$eval('#snip-settings input[type=checkbox]', (els) => els.map((e) => [e.id, e.checked, e.parentElement.textContent.trim()]));
  assert.deepEqual(boxes, [
    ['s-sniphide', true, 'Hide Marrowquill while capturing'],
    ['s-snipcursor', false, 'Include the mouse pointer'],
    ['s-snipcopy', true, 'Copy the screenshot to the clipboard'],
    ['s-snipmarkup', true, 'Open it in the markup editor'],
    // The page tests have no X display: the host refuses the key, so the box is unticked.
    ['s-snipglobal', false, 'Start a snip from anywhere on the desktop'],
    ['s-recmic', false, 'Record the microphone'],
    ['s-recsystem', false, 'Record the sound the computer plays'],
    ['s-reccursor', true, 'Show the mouse pointer in the video'],
  ]);
  assert.equal(await page.inputValue('#s-snipkey'), 'Print Screen');
  assert.equal(await page.textContent('#s-snipmsg'), 'global keys need an X11 display. Pick another key.');
  const st = await page.evaluate(() => [kxApp.state.snipKey, kxApp.state.snipGlobal]);
  assert.deepEqual(st, ['printscreen', false]);
  const text = await page.textContent('#snip-sec');
  assert.ok(!/Windows|Open that setting/.test(text), text);

  await page.click('#s-snipcursor');
  await page.selectOption('#s-snipdelay', '10');
  assert.deepEqual(await page.evaluate(() => [kxApp.state.snipCursor, kxApp.state.snipDelay]), [true, 10]);
  // The folder that does not exist yet.
  await page.click('#s-snipdiropen');
  await waitToast(page, 'The folder does not exist yet. It is created with the first screenshot.');
  // A folder of one's own, and back to the default.
  await page.click('#s-snipdirchange');
  await page.waitForFunction((d) => document.getElementById('s-snipdir').textContent === d, chosen);
  assert.equal(await page.evaluate(() => kxApp.state.snipDir), chosen);
  assert.equal(await page.getAttribute('#s-snipdir', 'title'), chosen);
  await page.click('#s-snipdirdef');
  assert.equal(await page.evaluate(() => kxApp.state.snipDir), '');
  assert.equal(await page.textContent('#s-snipdir'), '(' + path.join(home, 'Pictures', 'Marrowquill', 'Screenshots') + ')');
});

test('the key box: the keys it takes, the ones it refuses, and the message once the host takes it', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  await record(page, { kxSnipHotkey: { ok: { ok: true } } });
  await clickAction(page, 'btn-types');
  await page.waitForSelector('#snip-sec', { state: 'visible' });
  await page.click('#s-snipglobal');
  await page.waitForFunction(() => /^Marrowquill starts a snip when you press Print Screen, also when it is minimised/.test(
    document.getElementById('s-snipmsg').textContent));
  assert.deepEqual(await calls(page, 'kxSnipHotkey'), [[true, 'printscreen']]);
  assert.equal(await page.evaluate(() => kxApp.state.snipGlobal), true);

  const press = async (combo) => {
    await page.click('#s-snipkey');
    assert.equal(await page.inputValue('#s-snipkey'), 'Press the keys…');
    await page.keyboard.press(combo);
  };
  for (const [combo, key, shown] of [['F12', 'f12', 'F12'], ['F7', 'f7', 'F7'], ['Control+F10', 'ctrl+f10', 'Ctrl+F10'],
    ['Pause', 'pause', 'Pause'], ['Control+Alt+KeyA', 'ctrl+alt+a', 'Ctrl+Alt+A']]) {
    await press(combo);
    await until(() => page.evaluate((k) => kxApp.state.snipKey === k, key), key);
    assert.equal(await page.inputValue('#s-snipkey'), shown);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 's-snipkey', 'the box lets the focus go');
    assert.deepEqual((await calls(page, 'kxSnipHotkey')).pop(), [true, key]);
  }
  assert.match(await page.textContent('#s-snipmsg'), /press Ctrl\+Alt\+A, also when it is minimised/);
  const n = (await calls(page, 'kxSnipHotkey')).length;
  await press('KeyA');
  await waitToast(page, 'Add Ctrl, Alt or Shift: a single letter or arrow key would stop you typing.');
  // Shift alone waits for the rest; Escape keeps the old key.
  await page.keyboard.press('Shift');
  assert.equal(await page.inputValue('#s-snipkey'), 'Press the keys…');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#s-snipkey'), 'Ctrl+Alt+A');
  assert.equal(await page.evaluate(() => kxApp.state.snipKey), 'ctrl+alt+a');
  assert.equal((await calls(page, 'kxSnipHotkey')).length, n, 'refused keys are not applied');
  assert.ok(await page.locator('#types').isVisible(), 'Escape in the box does not close the settings');

  // Another program holds the key: the box is unticked with the host's words.
  await record(page, { kxSnipHotkey: { ok: { ok: false, error: 'another program already uses that key' } } });
  await page.click('#s-snipprt');
  await page.waitForFunction(() => document.getElementById('s-snipmsg').textContent ===
    'another program already uses that key. Pick another key.');
  assert.equal(await page.isChecked('#s-snipglobal'), false);
  assert.deepEqual(await page.evaluate(() => [kxApp.state.snipGlobal, kxApp.state.snipKey]), [false, 'printscreen']);
});

test('the Snip menu: ticks, a choice written and shown; a start without a screen fails', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  assert.equal(await page.getAttribute('#btn-snip', 'title'), 'Take a screenshot (Ctrl+Shift+S). Use the arrow for the other choices.');
  const menu = () => page.$$eval('.snipmenu > *', (els) => els.map((e) => e.textContent));
  await clickAction(page, 'btn-snipmenu');
  await page.waitForSelector('.snipmenu', { state: 'visible' });
  assert.deepEqual(await menu(), ['Capture', '✓Screenshot', 'Video', 'Area', '✓Rectangle', 'Window', 'Full screen', 'Freeform',
    'Delay', '✓None', '3 seconds', '5 seconds', '10 seconds', '', 'Snipping settings…']);
  const [m, a] = await page.evaluate(() => [document.querySelector('.snipmenu').getBoundingClientRect().toJSON(),
    document.getElementById('btn-snipmenu').getBoundingClientRect().toJSON()]);
  assert.ok(Math.abs(m.top - (a.bottom + 4)) <= 1, 'under the arrow');
  assert.ok(Math.abs(m.right - a.right) <= 1 || m.left === 8, 'right-aligned with the arrow');
  await page.click('.snipmenu .sm-item:has-text("5 seconds")');
  assert.ok(await page.locator('.snipmenu').isHidden());
  await clickAction(page, 'btn-snipmenu');
  await page.click('.snipmenu .sm-item:has-text("Window")');
  await clickAction(page, 'btn-snipmenu');
  const ticked = await page.$$eval('.snipmenu .sm-item', (els) => els.filter((e) => e.textContent.startsWith('✓')).map((e) => e.textContent));
  assert.deepEqual(ticked, ['✓Screenshot', '✓Window', '✓5 seconds']);
  // A press elsewhere closes it.
  await page.mouse.click(5, 300);
  assert.ok(await page.locator('.snipmenu').isHidden());
  assert.deepEqual(await page.evaluate(() => [kxApp.state.snipDelay, kxApp.state.snipMode]), [5, 'window']);

  // "Snipping settings…" opens the settings at the section.
  await clickAction(page, 'btn-snipmenu');
  await page.click('.snipmenu .sm-item:has-text("Snipping settings")');
  await page.waitForSelector('#snip-sec', { state: 'visible' });
  assert.equal(await page.inputValue('#s-snipdelay'), '5');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#types', { state: 'hidden' });

  // Without an X display the host answers the start, then tells the page why it failed.
  await clickAction(page, 'btn-snipmenu');
  await page.click('.snipmenu .sm-item:has-text("None")');
  await page.click('#btn-snip');
  await waitToast(page, 'Snip failed: could not reach the screen');
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
  // A refused start.
  await record(page, { kxSnipBegin: { err: 'A snip is already in progress.' } });
  await page.keyboard.press('Control+Shift+S');
  await waitToast(page, 'Cannot start: A snip is already in progress.');
  assert.deepEqual((await calls(page, 'kxSnipBegin'))[0], [{ mode: 'window', delayMs: 0, hideApp: true, cursor: false, purpose: 'shot' }]);
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
});

test('the picker on a frozen picture: window mode, a title as text, picture pixels at 200 %, the save and its note', { skip }, async (t) => {
  const dir = tempDir('mq-snip-');
  const frozen = write(path.join(dir, 'frozen.png'), PNG1);
  const saved = write(path.join(dir, 'Screenshot 2024-05-06 143005.png'), PNG1);
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  await record(page, {
    kxSnipSave: { ok: { path: saved, w: 200, h: 120, copied: false, note: 'The picture was saved but could not be copied: no clipboard' } },
    kxSnipEnd: { ok: true },
  });
  const [W, H] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  // The desktop twice the page's size: a page pixel is two picture pixels.
  const res = {
    id: '1-1', x: 0, y: 0, w: 2 * W, h: 2 * H, scale: 2, image: pathToFileURL(frozen).href, opts: {},
    monitors: [{ x: 0, y: 0, w: 2 * W, h: 2 * H, primary: true }],
    windows: [{ x: 100, y: 80, w: 200, h: 120, title: '<b>Notes</b>' }, { x: 0, y: 0, w: 2 * W, h: 2 * H, title: 'Desktop' }],
  };
  await page.evaluate((r) => window.kx.snipReady(r), res);
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  assert.equal(await page.textContent('.snip-hint'), 'Drag to choose the area. Adjust it with the handles, then press Enter.  Esc cancels.');
  await page.keyboard.press('w');
  assert.equal(await page.textContent('.snip-hint'), 'Point at a window and click it.  Esc cancels.');
  assert.equal(await page.evaluate(() => kxApp.state.snipMode), 'window');
  await page.mouse.move(100, 70);
  await page.waitForSelector('.snip-title', { state: 'visible' });
  assert.equal(await page.textContent('.snip-title'), '<b>Notes</b>');
  assert.equal(await page.locator('.snip-title b').count(), 0);
  assert.equal(await page.textContent('.snip-size'), '200 × 120');
  await page.mouse.down();
  await page.mouse.up();
  await waitToast(page, 'Screenshot saved: Screenshot 2024-05-06 143005.png. The picture was saved but could not be copied: no clipboard');
  assert.deepEqual(await calls(page, 'kxSnipSave'), [['1-1', { x: 100, y: 80, w: 200, h: 120, points: [] },
    { copy: true, open: true, dir: '' }]]);
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [[false]]);
  assert.equal(await page.locator('.snip-ov').count(), 0);
  await until(() => page.evaluate((p) => kxApp.tabs().some((x) => x.path === p), saved), 'the screenshot\'s tab');

  // Rect mode: a drag in page pixels saves picture pixels; a failed save ends the session keeping
  // a minimised window minimised.
  await record(page, { kxSnipSave: { err: 'cannot use the folder /x: permission denied' }, kxSnipEnd: { ok: true } });
  await page.evaluate((r) => window.kx.snipReady({ ...r, id: '1-2' }), res);
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  await page.keyboard.press('r');
  await page.mouse.move(50, 60);
  await page.mouse.down();
  await page.mouse.move(52, 61);
  await page.mouse.move(53, 70);
  await page.mouse.up();
  // 3 wide: dropped.
  assert.equal(await page.evaluate(() => kxApp.snipOpen().sel), null);
  await page.mouse.move(50, 60);
  await page.mouse.down();
  await page.mouse.move(100, 100);
  await page.mouse.move(150, 110);
  await page.mouse.up();
  await page.waitForSelector('.snip-acts', { state: 'visible' });
  assert.equal(await page.textContent('.snip-size'), '200 × 100');
  await page.keyboard.press('Enter');
  await waitToast(page, 'Could not save the screenshot: cannot use the folder /x: permission denied');
  assert.deepEqual((await calls(page, 'kxSnipSave'))[0][1], { x: 100, y: 120, w: 200, h: 100, points: [] });
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [[true]]);
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
});

test('a delay counts down on a badge, or is told in a toast when the program hides; starts meanwhile do nothing', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  await record(page, { kxSnipBegin: { ok: { started: true } } });
  // Every text the badge shows, as the page shows it.
  await page.evaluate(() => {
    window.__badge = [];
    new MutationObserver(() => {
      const b = document.querySelector('.snip-count');
      const txt = b ? b.textContent : '';
      if (txt && window.__badge[window.__badge.length - 1] !== txt) window.__badge.push(txt);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    Object.assign(kxApp.state, { snipDelay: 3, snipHide: false });
  });
  await page.click('#btn-snip');
  await page.waitForSelector('.snip-count');
  await page.keyboard.press('Control+Shift+S');
  await until(() => page.evaluate(() => window.__badge.includes('Snipping in 0…')), 'the count to reach 0', 20000);
  assert.deepEqual(await page.evaluate(() => window.__badge), ['Snipping in 3…', 'Snipping in 2…', 'Snipping in 1…', 'Snipping in 0…']);
  await page.waitForSelector('.snip-count', { state: 'detached', timeout: 20000 });
  assert.deepEqual(await calls(page, 'kxSnipBegin'), [[{ mode: 'rect', delayMs: 3000, hideApp: false, cursor: false, purpose: 'shot' }]],
    'the second start during the count did nothing');
  // The host's failure ends the attempt.
  await page.evaluate(() => window.kx.snipFailed('the capture failed: no screen'));
  await waitToast(page, 'Snip failed: the capture failed: no screen');
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);

  await page.evaluate(() => { kxApp.state.snipHide = true; kxApp.state.snipCursor = true; });
  await page.click('#btn-snip');
  await waitToast(page, 'Marrowquill hides now and takes the screenshot in 3 seconds.');
  assert.equal(await page.locator('.snip-count').count(), 0);
  assert.deepEqual((await calls(page, 'kxSnipBegin'))[1], [{ mode: 'rect', delayMs: 3000, hideApp: true, cursor: true, purpose: 'shot' }]);
});

test('the picker: a handle dragged, Ctrl+A takes the whole screen, a picture that cannot load cancels', { skip }, async (t) => {
  const dir = tempDir('mq-snip-');
  const frozen = write(path.join(dir, 'frozen.png'), PNG1);
  const saved = write(path.join(dir, 'Screenshot 2024-05-06 143006.png'), PNG1);
  const app = await start(t, { state: { snipMarkup: false, snipCopy: false, snipDir: dir } });
  if (!app) return;
  const { page } = app;
  await record(page, { kxSnipSave: { ok: { path: saved, w: 1, h: 1, copied: false } }, kxSnipEnd: { ok: true } });
  const [W, H] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  const res = { id: '2-1', x: 0, y: 0, w: W, h: H, scale: 1, image: pathToFileURL(frozen).href, opts: {}, monitors: [], windows: [] };
  await page.evaluate((r) => window.kx.snipReady(r), res);
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  const sel = () => page.evaluate(() => kxApp.snipOpen().sel);
  await page.mouse.move(100, 100);
  await page.mouse.down();
  await page.mouse.move(200, 150);
  await page.mouse.move(300, 200);
  await page.mouse.up();
  assert.deepEqual(await sel(), { x: 100, y: 100, w: 200, h: 100 });
  // The south-east handle, grabbed 5 pixels off, moves that corner only.
  await page.mouse.move(305, 195);
  await page.mouse.down();
  await page.mouse.move(350, 260);
  await page.mouse.move(405, 295);
  await page.mouse.up();
  assert.deepEqual(await sel(), { x: 100, y: 100, w: 300, h: 200 });
  // Inside: a move that keeps the size and stays in the window.
  await page.mouse.move(200, 200);
  await page.mouse.down();
  await page.mouse.move(100, 150);
  await page.mouse.move(-50, 130);
  await page.mouse.up();
  assert.deepEqual(await sel(), { x: 0, y: 30, w: 300, h: 200 });
  await page.keyboard.press('Control+a');
  await waitToast(page, 'Screenshot saved: Screenshot 2024-05-06 143006.png');
  assert.deepEqual(await calls(page, 'kxSnipSave'), [['2-1', { x: 0, y: 0, w: W, h: H, points: [] }, { copy: false, open: true, dir }]]);
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [[false]]);

  await page.evaluate((r) => window.kx.snipReady(r), { ...res, id: '2-2', image: pathToFileURL(path.join(dir, 'missing.png')).href });
  await waitToast(page, 'Could not show the screen picture');
  assert.equal(await page.locator('.snip-ov').count(), 0);
  assert.deepEqual((await calls(page, 'kxSnipEnd')).pop(), [true]);
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
});

test('while the save runs, Esc does not end the session under it', { skip }, async (t) => {
  const dir = tempDir('mq-snip-');
  const frozen = write(path.join(dir, 'frozen.png'), PNG1);
  const saved = write(path.join(dir, 'Screenshot 2024-05-06 143007.png'), PNG1);
  const app = await start(t, { state: { snipMarkup: false, snipCopy: false } });
  if (!app) return;
  const { page } = app;
  await record(page, { kxSnipEnd: { ok: true } });
  // The save answers only when the test lets it.
  await page.evaluate((p) => {
    const inner = window.kxApp.go;
    window.kxApp.go = (name, ...a) => {
      if (name !== 'kxSnipSave') return inner(name, ...a);
      window.__calls.push([name, ...a]);
      return new Promise((resolve) => { window.__release = () => resolve({ path: p, w: 1, h: 1, copied: false }); });
    };
  }, saved);
  const [W, H] = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  const res = { id: '3-1', x: 0, y: 0, w: W, h: H, scale: 1, image: pathToFileURL(frozen).href, opts: {}, monitors: [], windows: [] };
  await page.evaluate((r) => window.kx.snipReady(r), res);
  await page.waitForFunction(() => kxApp.snipOpen() && kxApp.snipOpen().loaded);
  await page.keyboard.press('Control+a');
  await page.waitForFunction(() => typeof window.__release === 'function');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.snip-ov.snip-saving').count(), 1);
  assert.deepEqual(await calls(page, 'kxSnipEnd'), []);
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), true);
  await page.evaluate(() => window.__release());
  await waitToast(page, 'Screenshot saved: Screenshot 2024-05-06 143007.png');
  assert.deepEqual(await calls(page, 'kxSnipEnd'), [[false]]);
  assert.equal(await page.locator('.snip-ov').count(), 0);
  assert.equal(await page.evaluate(() => kxApp.snipBusy()), false);
});

test('a start with -snip=window snips in that mode; a video request starts a video snip', { skip }, async (t) => {
  const app = await start(t, { args: ['-snip=window'] });
  if (!app) return;
  const { page } = app;
  // The start argument reaches the host, which has no screen here and says so.
  await waitToast(page, 'Snip failed: could not reach the screen');
  assert.equal(await page.evaluate(() => kxApp.state.snipMode), 'window');
  await until(() => page.evaluate(() => !kxApp.snipBusy()), 'the attempt to end');
  await record(page, { kxSnipBegin: { err: 'A snip is already in progress.' } });
  await page.evaluate(() => window.kx.snipFromOutside('video'));
  await waitToast(page, 'Cannot start: A snip is already in progress.');
  await page.evaluate(() => window.kx.snipFromOutside('last'));
  await until(async () => (await calls(page, 'kxSnipBegin')).length === 2, 'the second start');
  const begun = await calls(page, 'kxSnipBegin');
  // "last" keeps the video the request before asked for.
  assert.deepEqual(begun.map((c) => [c[0].purpose, c[0].mode]), [['video', 'window'], ['video', 'window']]);
  assert.equal(begun[0][0].cursor, false, 'a video takes no pointer into the frozen picture');
  assert.equal(await page.evaluate(() => kxApp.state.snipKind), 'video');
});
