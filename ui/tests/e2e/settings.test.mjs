// The settings page and the update view: file types, the update bar, the version button and when
// an update installs by itself.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, until, waitToast, clickAction } from './app.mjs';

const skip = skipReason() || false;
// The automatic check runs against a closed loopback port, so it ends at once with an error.
const env = { MARROWQUILL_UPDATE_FEED: 'https://127.0.0.1:9/latest.json' };

async function start(t, opts = {}) {
  const app = await startApp(t, { env, ...opts });
  if (!app) return null;
  t.after(() => app.close());
  const { page } = app;
  // The start-up check's own report comes first; the cases below are told after it.
  await page.waitForFunction(() => document.getElementById('up-new').textContent === 'unknown', null, { timeout: 60000 });
  // Installs and checks are recorded instead of run.
  await page.evaluate(() => {
    window.__installs = 0;
    window.__check = null;
    const real = window.kxApp.go;
    window.kxApp.go = (name, ...a) => {
      if (name === 'kxInstallUpdate') { window.__installs++; return Promise.resolve(true); }
      if (name === 'kxCheckUpdate' && window.__check) return window.__check();
      return real(name, ...a);
    };
  });
  return app;
}

const ready = { checked: true, current: '2.5.0', available: true, version: '2.6.0', notes: 'Faster.', ready: true, installed: true };

test('first visit: every type ticked, one picture type unticked, Apply, Esc', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  await clickAction(page, 'btn-types');
  await page.waitForSelector('#types', { state: 'visible' });
  assert.equal(await page.textContent('#types-status'), '93 of 93 file types selected');
  assert.equal(await page.title(), 'Settings – Marrowquill');
  assert.ok(await page.locator('#snip-sec').isVisible(), 'the snipping script fills its section');
  // Read aloud: its two rows drive the Listen bar's own choices. Untouched, the voices are Edge's
  // where Edge is installed, else the computer's own.
  const hasEdge = (await page.evaluate(() => window.kxInfo())).edge;
  assert.equal(await page.inputValue('#s-lengine'), hasEdge ? 'edge' : 'local');
  await page.selectOption('#s-lengine', hasEdge ? 'local' : 'edge');
  await page.selectOption('#s-lengine', 'local');
  await page.selectOption('#s-lrate', '1.3');
  assert.deepEqual(await page.evaluate(() => [window.kxApp.state.listenEngine, window.kxApp.state.listenRate]), ['local', 1.3]);
  assert.equal(await page.inputValue('#ls-rate'), '1.3');
  // And back: the Listen bar stays in view above this page, and its menus show here at once.
  await page.selectOption('#s-lengine', 'edge');
  await page.evaluate(() => {
    for (const [id, v] of [['ls-rate', '0.75'], ['ls-engine', 'local']]) {
      const m = document.getElementById(id);
      m.value = v;
      m.dispatchEvent(new Event('change'));
    }
  });
  assert.equal(await page.inputValue('#s-lrate'), '0.75');
  assert.equal(await page.inputValue('#s-lengine'), 'local');
  const images = page.locator('.tgroup', { has: page.locator('.thead b', { hasText: /^Images$/ }) });
  assert.equal(await images.locator('.tcount').textContent(), '11 of 11');
  await images.locator('.tgrid input').first().click();
  assert.equal(await images.locator('.tcount').textContent(), '10 of 11');
  assert.equal(await images.locator('.thead input').evaluate((c) => c.indeterminate), true);
  assert.equal(await page.textContent('#types-status'), '92 of 93 file types selected');
  await page.click('#t-apply');
  await waitToast(page, 'Marrowquill is now listed under "Open with" for 92 file types.');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#types', { state: 'hidden' });
  assert.equal(await page.title(), 'Marrowquill');
  // Registered now: the second visit shows what was applied.
  await clickAction(page, 'btn-types');
  await page.waitForSelector('#types', { state: 'visible' });
  assert.equal(await page.textContent('#types-status'), '92 of 93 file types selected');
  await page.click('#t-close');
  await page.waitForSelector('#types', { state: 'hidden' });
  // The welcome page's settings link opens it too.
  await page.click('#w-types');
  await page.waitForSelector('#types', { state: 'visible' });
});

test('appearance controls apply at once', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), '# A\n');
  const app = await start(t, { args: [a] });
  if (!app) return;
  const { page } = app;
  await clickAction(page, 'btn-types');
  await page.waitForSelector('#types', { state: 'visible' });
  await page.selectOption('#s-theme', 'dark');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.selectOption('#s-zoom', '1.5');
  assert.equal(await page.evaluate(() => window.kxApp.tabs()[0].zoom), 1.5);
  await page.check('#s-allfiles');
  assert.equal(await page.evaluate(() => window.kxApp.state.allFiles), true);
  assert.equal(await page.isChecked('#allFiles'), true);
  await page.evaluate(() => { window.kxApp.state.sideWidth = 420; });
  await page.click('#s-sidew');
  assert.equal(await page.evaluate(() => window.kxApp.state.sideWidth), 300);
  await until(async () => (await page.evaluate(() => window.kxStateGet())).defaultZoom === 1.5, 'the saved zoom');
});

test('a ready update of an installed copy installs at once, unless a tab is dirty', { skip }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'a.md'), '# A\n');
  const app = await start(t, { args: [a] });
  if (!app) return;
  const { page } = app;
  await page.evaluate(() => { window.kxApp.tabs()[0].dirty = true; });
  await page.evaluate((st) => window.kx.updateState(st), ready);
  assert.equal(await page.textContent('#upd-text'), 'Marrowquill 2.6.0 is downloaded and ready to install. ');
  assert.equal(await page.getAttribute('#updbar', 'title'), 'Faster.');
  assert.equal(await page.textContent('#btn-ver'), 'Update to 2.6.0');
  assert.ok(await page.locator('#btn-ver.new').count());
  assert.equal(await page.evaluate(() => window.__installs), 0);
  await page.click('#upd-go');
  assert.equal(await page.textContent('#upd-go'), 'Restart and update');
  await waitToast(page, 'Installing Marrowquill 2.6.0. It restarts in a moment.');
  assert.equal(await page.evaluate(() => window.__installs), 1);

  await page.evaluate(() => { window.kxApp.tabs()[0].dirty = false; });
  await page.evaluate((st) => window.kx.updateState(st), ready);
  assert.equal(await page.evaluate(() => window.__installs), 2);

  // Automatic installs off: the bar instead.
  await page.click('#btn-ver');
  await page.uncheck('#up-auto');
  assert.equal(await page.evaluate(() => window.kxApp.state.autoUpdate), false);
  assert.equal(await page.textContent('#up-go'), 'Update to 2.6.0 and restart');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#updpop').isHidden());
  await page.evaluate((st) => window.kx.updateState(st), ready);
  assert.equal(await page.evaluate(() => window.__installs), 2);
  assert.ok(await page.locator('#updbar').isVisible());
});

test('a failed install never installs by itself', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  await page.evaluate((st) => window.kx.updateState({ ...st, failed: 'The new version could not be put in place; the old version was kept.' }), ready);
  assert.equal(await page.evaluate(() => window.__installs), 0);
  assert.equal(await page.textContent('#upd-text'),
    'Marrowquill 2.6.0 could not be installed by itself. The new version could not be put in place; the old version was kept.');
  await page.click('#upd-later');
  assert.ok(await page.locator('#updbar').isHidden());
});

test('the bar of a copy that cannot update itself shows once per version', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  const st = { ...ready, installed: false };
  await page.evaluate((s) => window.kx.updateState(s), st);
  assert.equal(await page.textContent('#upd-text'), 'Marrowquill 2.6.0 is available (this copy is 2.5.0).');
  assert.equal(await page.textContent('#upd-go'), 'Open updates.marrowquill.example');
  await page.click('#upd-later');
  await page.evaluate((s) => window.kx.updateState(s), st);
  assert.ok(await page.locator('#updbar').isHidden(), 'not again for the same version');
  await page.evaluate((s) => window.kx.updateState({ ...s, version: '2.6.1' }), st);
  assert.ok(await page.locator('#updbar').isVisible());
  await page.click('#btn-ver');
  assert.equal(await page.textContent('#up-msg'),
    'A new version is available. This copy does not run from its install folder, so download it from the website.');
  assert.equal(await page.textContent('#up-go'), 'Download 2.6.1');
});

test('toasts only for checks the user started', { skip }, async (t) => {
  const app = await start(t);
  if (!app) return;
  const { page } = app;
  const latest = { checked: true, current: '2.5.0', available: false, ready: false, installed: false };
  await page.evaluate((s) => window.kx.updateState(s), latest);
  await page.waitForTimeout(200);
  assert.ok(await page.locator('#toast').isHidden() || !(await page.textContent('#toast')).includes('newest'));
  assert.equal(await page.textContent('#up-new'), '2.5.0 (latest)');
  await page.evaluate((s) => {
    window.__check = () => { setTimeout(() => window.kx.updateState(s), 50); return Promise.resolve(true); };
  }, latest);
  await page.click('#w-update');
  await waitToast(page, 'Marrowquill 2.5.0 is the newest version.');
  // Check now forgets the last state until the answer comes.
  await page.evaluate(() => { window.__check = () => new Promise(() => {}); });
  await page.click('#btn-ver');
  await page.click('#up-check');
  assert.equal(await page.textContent('#up-new'), 'checking…');
  assert.equal(await page.textContent('#up-msg'), 'Asking updates.marrowquill.example…');
});
