// What the desktop suite's files share: a screen of their own (Xvfb with openbox), the program's real
// window on it, and xdotool to drive it (XTEST, the way a keyboard and a mouse reach the browser).
// Playwright only reads the page's state; it sends no input.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as nodeTest from 'node:test';

import { haveProgram, sleep, startApp, startDisplay, timeUp, until, xdotool } from '../../tools/e2e/harness.mjs';

export { sleep, timeUp, until };

// node:test's test, before and after with a time limit each: a hang the waits inside do not catch
// fails the test it happens in, with a message, and the run goes on to the after hooks that stop the
// program, instead of stalling the whole suite. The waits themselves end as soon as what they wait
// for is there, and fail when nothing has moved for a long while; this limit is only the last guard,
// far beyond what a machine loaded many times over needs.
export const testLimitMs = 20 * 60000;
const limited = (opts = {}) => ({ timeout: testLimitMs, ...opts });
export function test(name, opts, fn) {
  if (typeof opts === 'function') [opts, fn] = [{}, opts];
  return nodeTest.test(name, limited(opts), fn);
}
export const before = (fn, opts) => nodeTest.before(fn, limited(opts));
export const after = (fn, opts) => nodeTest.after(fn, limited(opts));
export const describe = nodeTest.describe;
export const have = haveProgram;
// Where the screenshots stay for a look after the run.
export const shotDir = process.env.MQ_SHOT_DIR || path.join(os.tmpdir(), 'mq-desktop-shots');

// Runs start (which starts the program) under that umask, then gives the test its own back: the
// program keeps the mask it started with.
export async function underUmask(mask, start) {
  const old = process.umask(mask);
  try {
    return await start();
  } finally {
    process.umask(old);
  }
}

// Mean difference (0..255) of a region [left, top, right, bottom] of two pictures, read by Pillow.
export function screenDiff(a, b, box) {
  const py = 'import sys\nfrom PIL import Image, ImageChops, ImageStat\n' +
    'box = tuple(int(v) for v in sys.argv[3:7])\n' +
    'x = Image.open(sys.argv[1]).convert("RGB").crop(box)\ny = Image.open(sys.argv[2]).convert("RGB").crop(box)\n' +
    'print(sum(ImageStat.Stat(ImageChops.difference(x, y)).mean) / 3)\n';
  const r = spawnSync('/usr/bin/python3', ['-c', py, a, b, ...box], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return Number(r.stdout);
}

// A driver of the real window for the program getApp() gives (a harness app), on the display xenv
// names: xdotool, the program's windows, screenshots and its GTK questions.
export function windowDriver(getApp, xenv) {
  const x = xdotool(xenv);
  const ids = (out) => out.split('\n').filter(Boolean);
  const key = (...combos) => x('key', '--clearmodifiers', '--delay', '60', ...combos);
  // The visible top-level windows of a process.
  const windowsOf = (pid) => (pid ? ids(x('search', '--all', '--onlyvisible', '--pid', pid, '--name', '.')) : []);
  // The browser is a child of the program, started by whichever of its threads launches children.
  const browserPid = () => {
    const pid = getApp().proc.pid;
    const kids = [];
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        kids.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean));
      } catch {}
    }
    return kids.find((k) => {
      try { return /chrom/.test(fs.readFileSync(`/proc/${k}/cmdline`, 'utf8')); } catch { return false; }
    }) || kids[0];
  };
  const appWindow = () => windowsOf(browserPid());
  // The program's own windows: its GTK questions.
  const questions = () => windowsOf(getApp().proc.pid);
  const geometry = (id) => {
    const g = x('getwindowgeometry', '--shell', id);
    return Object.fromEntries(g.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  };
  function shot(id, name) {
    fs.mkdirSync(shotDir, { recursive: true });
    const file = path.join(shotDir, name + '.png');
    // A window that goes while it is taken would leave import waiting for good.
    const r = spawnSync('import', ['-window', id, file], { env: xenv, timeout: 60000 });
    assert.equal(r.status, 0, 'import could not take the screenshot');
    return file;
  }
  // The keyboard goes to the app window and, inside it, to the page. On a busy screen an activation
  // can be lost (the window manager is still busy with another): it is asked again until it holds.
  async function focusPage() {
    const [w] = appWindow();
    await until(() => {
      if (x('getactivewindow') === w) return true;
      x('windowactivate', '--sync', w);
      return x('getactivewindow') === w;
    }, 'the app window to take the focus');
  }
  async function question() {
    const [q] = await until(() => questions().length && questions(), 'the question box');
    return q;
  }
  async function noQuestion() {
    await until(() => questions().length === 0, 'the question box to go');
  }
  // The program's popup menu on the screen, else null; the tiny window it hangs from does not count.
  // The program shows a menu only once the menu holds the mouse and the keyboard, so input sent
  // after it shows reaches the menu, not the window below.
  const menu = () => questions().find((id) => {
    const g = geometry(id);
    return g.WIDTH > 2 && g.HEIGHT > 2;
  }) || null;
  async function menuShown(what) {
    return until(menu, what + ' to show');
  }
  // Takes the first entry of the menu the program shows, with the keyboard.
  async function pickFirst(what) {
    await menuShown(what);
    key('Down', 'Return');
    await until(() => questions().length === 0, what + ' to close after its first entry was taken');
  }
  // A real drag with the left button, in screen coordinates.
  async function drag(from, to) {
    x('mousemove', from[0], from[1]);
    await sleep(60);
    x('mousedown', 1);
    for (let i = 1; i <= 8; i++) {
      x('mousemove', Math.round(from[0] + (to[0] - from[0]) * i / 8), Math.round(from[1] + (to[1] - from[1]) * i / 8));
      await sleep(30);
    }
    x('mouseup', 1);
  }
  return { x, key, windowsOf, browserPid, appWindow, questions, geometry, shot, focusPage, question, noQuestion, menu,
    menuShown, pickFirst, drag };
}

// An element's middle in the window's coordinates (the page fills the window), once it is there and
// shown, scrolled into view first as a user would.
export function centreOf(page, sel) {
  return until(() => page().evaluate((s) => {
    const el = document.querySelector(s);
    if (!el || !el.offsetParent) return null;
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];
  }, sel), sel);
}
// A real click (button 1, or 3 for the right one) on that element of a session's window.
export async function clickOn(d, sel, button = 1) {
  const [cx, cy] = await centreOf(d.page, sel);
  d.x('mousemove', '--window', d.win, cx, cy, 'click', button);
}

// After a click on a file row: its tab is the active one, the document is shown (a frame drawn
// after it came) and the sidebar's list holds the keyboard focus, for the keys that follow.
export async function listHasFocusAfterOpening(page, p) {
  const holds = () => page().evaluate((q) => {
    const t = window.kxApp.activeTab();
    const a = document.activeElement;
    return !!t && t.path === q && !!a && !!a.closest('#tree, #results');
  }, p);
  for (;;) {
    await until(holds, 'the tab of ' + p + ' shown, with the focus in the list');
    await page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (await holds()) return;
  }
}

// Starts the screen and the program on a fresh folder and waits for its window to take the focus.
// `files` maps names to contents (a name ending in "/" is a folder); `args(docs)` gives the command
// line; `need` lists [program, package] pairs the caller uses besides xdotool; `env` is more of the
// program's environment; `dialogScript` answers its dialogs (the harness's). Returns { skip } when
// something is missing, else the session; its stop() ends what it started.
export async function openDesktop({ prefix, files = {}, args = () => [], need = [], env = {}, dialogScript }) {
  for (const [p, pkg] of [['xdotool', 'xdotool'], ...need]) {
    if (!(p.startsWith('/') ? fs.existsSync(p) : have(p))) return { skip: `${p} is not installed (package ${pkg})` };
  }
  const display = await startDisplay();
  if (display.skip) return { skip: display.skip };
  const s = { display };
  const xenv = { ...process.env, DISPLAY: display.display };
  s.xenv = xenv;
  Object.assign(s, windowDriver(() => s.app, xenv));
  s.page = () => s.app.page;
  s.stop = async () => {
    if (s.app) await s.app.stop();
    await display.stop();
    if (s.docs) fs.rmSync(s.docs, { recursive: true, force: true });
  };
  try {
    s.docs = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    for (const [name, body] of Object.entries(files)) {
      if (name.endsWith('/')) fs.mkdirSync(path.join(s.docs, name), { recursive: true });
      else fs.writeFileSync(path.join(s.docs, name), body);
    }
    const answers = typeof dialogScript === 'function' ? dialogScript(s.docs) : dialogScript;
    s.app = await startApp({ headless: false, env: { ...env, DISPLAY: display.display }, args: args(s.docs), dialogScript: answers });
    await s.page().waitForFunction(() => window.kxApp.isReady(), null, { timeout: 90000 });
    await until(() => s.appWindow().length === 1, 'the app window');
    s.win = s.appWindow()[0];
    await s.focusPage();
  } catch (e) {
    await s.stop();
    throw e;
  }
  return s;
}
