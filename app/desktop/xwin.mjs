// What the desktop tests share to drive the real window: xdotool under the test's display, the
// program's windows, screenshots and the question boxes. Playwright only reads the page's state.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const have = (p) => spawnSync('sh', ['-c', `command -v ${p}`], { encoding: 'utf8' }).stdout.trim() !== '';
// Where the screenshots stay for a look after the run.
export const shotDir = process.env.MQ_SHOT_DIR || path.join(os.tmpdir(), 'mq-desktop-shots');

export async function until(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// A driver for the program started by getApp() (a harness app) on the display xenv names.
export function windowDriver(getApp, xenv) {
  const x = (...args) => {
    const r = spawnSync('xdotool', args.map(String), { env: xenv, encoding: 'utf8' });
    return (r.stdout || '').trim();
  };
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
  const questions = () => windowsOf(getApp().proc.pid);
  const geometry = (id) => {
    const g = x('getwindowgeometry', '--shell', id);
    return Object.fromEntries(g.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  };
  function shot(id, name) {
    fs.mkdirSync(shotDir, { recursive: true });
    const file = path.join(shotDir, name + '.png');
    const r = spawnSync('import', ['-window', id, file], { env: xenv });
    assert.equal(r.status, 0, 'import could not take the screenshot');
    return file;
  }
  // The keyboard goes to the app window and, inside it, to the page.
  async function focusPage() {
    const [w] = appWindow();
    x('windowactivate', '--sync', w);
    await until(() => x('getactivewindow') === w, 'the app window to take the focus', 5000);
  }
  async function question() {
    const [q] = await until(() => questions().length && questions(), 'the question box');
    return q;
  }
  async function noQuestion() {
    await until(() => questions().length === 0, 'the question box to go');
  }
  return { x, key, windowsOf, browserPid, appWindow, questions, geometry, shot, focusPage, question, noQuestion };
}
