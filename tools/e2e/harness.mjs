// End-to-end harness: runs the real program with the real page and attaches Playwright to it.
//
//   import { startApp, startDisplay } from '../../tools/e2e/harness.mjs';
//   const app = await startApp({ ... });
//   const title = await app.page.evaluate(() => document.title);
//   await app.stop();
//
// startApp(options) starts build/bin/marrowquill (the folder comes from MQ_BIN_DIR, which CTest
// sets; else build/bin of the repository) with a private temporary HOME and XDG_* folders,
// MARROWQUILL_HEADLESS=1 and MARROWQUILL_DEVTOOLS_PORT set to a free port, then connects
// playwright-core (chromium.connectOverCDP) and waits until the page has loaded and its bound functions exist.
// Options (all optional):
//   args:         extra command-line arguments (array of text)
//   home:         reuse this home folder (a second run of the same user); default: a new one
//   dialogScript: answers for the dialogs, an array of JSON values (one per dialog, null = cancel);
//                 written to a file named by MARROWQUILL_DIALOG_SCRIPT
//   env:          extra environment variables (object); e.g. { MARROWQUILL_OPENER: '/path/rec' }
//   headless:     false runs a real window (needs env.DISPLAY, see startDisplay), whose page has the
//                 focus only while the window has it; default true
//   connect:      false starts the process without attaching Playwright (page is null)
//   cwd:          the working folder of the process (relative path arguments)
//   timeoutMs:    how long the start may show no progress before it fails (default 120000)
// It returns { page, browser, proc, home, env, logPath, logText(), waitForLog(re, ms),
//   exited (a promise of {code, signal}), stop(signal = 'SIGTERM') } ; stop sends the signal and
//   waits for the process to end, then resolves with {code, signal}.
// The home folder is removed by cleanup() (called by stop unless keepHome: true was given).
//
// startDisplay() starts Xvfb with openbox on a free display number for window tests; it resolves
// with { display, stop() } or with { skip: '<reason>' } when no display can be started.
// runProgram(args, { home, env, cwd }) runs the program to its end without Playwright and resolves
// with { code, signal, stdout, stderr }.
// For window tests: sleep(ms); timeUp(ms), a sleep that does not keep the process alive (the far
// side of a race); haveProgram(name) (on the PATH); until(cond, what, ms) polls cond until it gives a
// true value and resolves with it, and fails naming what it waited for only when nothing has moved
// for ms (see stallWatch); xdotool(env) gives a runner
// of xdotool commands on that environment's display (their output). Programs and screens the
// harness started and that still run when the test process exits are killed then, by pid.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.MQ_SOURCE_DIR || path.resolve(here, '..', '..');
export const binDir = process.env.MQ_BIN_DIR || path.join(sourceDir, 'build', 'bin');
export const programPath = path.join(binDir, 'marrowquill');
export const kxcallPath = path.join(binDir, 'kxcall');

const require = (await import('node:module')).createRequire(path.join(sourceDir, 'package.json'));
const { chromium } = require('playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const timeUp = (ms) => new Promise((r) => setTimeout(r, ms).unref());

// What this run started and has not seen end: ended by pid when the test process exits, however a
// test failed or hung, so no program, browser or screen outlives its test.
const started = new Set();
function track(child) {
  started.add(child);
  child.once('exit', () => started.delete(child));
  return child;
}
process.once('exit', () => {
  for (const c of started) {
    try {
      c.kill('SIGKILL');
    } catch {}
  }
});
export const haveProgram = (p) => spawnSync('sh', ['-c', `command -v ${p}`], { encoding: 'utf8' }).stdout.trim() !== '';

// Work going on, as a wait sees it: how long the threads of the programs this run started (and of
// everything those started) wanted a processor, running or waiting in the run queue
// (/proc/<pid>/task/<tid>/schedstat, in ns). A thread at work wants one all the time, whatever the
// load: on a loaded machine it waits longer for it, so it counts the same. Idle programs, a window
// the test polls included, want one a few per cent of the time. Where the kernel keeps no such
// numbers, the processor time used (/proc/<pid>/stat) stands in.
const TICK_NS = 1e9 / 100;
function demandOf(pid, seen, out) {
  if (seen.has(pid)) return;
  seen.add(pid);
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch { return; }
  for (const task of tasks) {
    const dir = `/proc/${pid}/task/${task}`;
    let ns = null;
    try {
      const [run, wait] = fs.readFileSync(`${dir}/schedstat`, 'utf8').trim().split(/\s+/).map(Number);
      if (Number.isFinite(run) && Number.isFinite(wait)) ns = run + wait;
    } catch {}
    if (ns === null) {
      try {
        const stat = fs.readFileSync(`${dir}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        ns = (Number(f[11]) + Number(f[12])) * TICK_NS;  // utime, stime
      } catch { continue; }
    }
    out.set(task, ns);
    let kids = [];
    try { kids = fs.readFileSync(`${dir}/children`, 'utf8').trim().split(/\s+/).filter(Boolean); } catch {}
    for (const k of kids) demandOf(Number(k), seen, out);
  }
}
// Per thread: what it has wanted so far.
export function workSample() {
  const out = new Map();
  const seen = new Set();
  for (const c of started) if (c.pid) demandOf(c.pid, seen, out);
  return out;
}
// What the threads wanted between two samples, in ns: a thread that ended meanwhile counts nothing,
// one that began counts all it wanted.
export function workBetween(before, after) {
  let ns = 0;
  for (const [tid, v] of after) ns += Math.max(0, v - (before.get(tid) || 0));
  return ns;
}
// Moving means, over a window of 2 s, a processor wanted for at least half of it (one thread at
// work), or a change of what the wait's own measure gives (rows drawn, text grown); `limitMs` is how
// long nothing may move.
// However busy the programs look, a wait ends at ten times its limit: on a machine loaded many
// times over, an idle browser's threads queue for a processor long enough to look at work, and a
// test that is failing there must still end.
const WINDOW_MS = 2000;
const BUSY_SHARE = 0.5;
const CEILING = 10;
export function stallWatch(limitMs, measure) {
  let lastMove = Date.now();
  const began = lastMove;
  let winStart = lastMove;
  let winWork = workSample();
  let seen;
  let first = true;
  return async () => {
    const now = Date.now();
    if (measure) {
      let v;
      try { v = JSON.stringify(await measure()); } catch { v = seen; }
      if (!first && v !== seen) lastMove = now;
      seen = v;
      first = false;
    }
    if (now - winStart >= WINDOW_MS) {
      const w = workSample();
      if (workBetween(winWork, w) >= BUSY_SHARE * (now - winStart) * 1e6) lastMove = now;
      winStart = now;
      winWork = w;
    }
    if (now - lastMove > limitMs) return `nothing moved for ${Math.round(limitMs / 1000)} s`;
    if (now - began > CEILING * limitMs) return `still not there after ${Math.round(CEILING * limitMs / 1000)} s`;
    return '';
  };
}
// Polls cond until it gives a true value and resolves with it. It fails, naming what it waited for,
// only when nothing has moved for ms (the programs idle and the measure, if given, unchanged): a
// slow machine makes it wait longer, never fail.
export async function until(cond, what, ms = 60000, measure) {
  const stalled = stallWatch(ms, measure);
  for (;;) {
    const v = await cond();
    if (v) return v;
    const why = await stalled();
    if (why) throw new Error('timed out waiting for ' + what + ' (' + why + ')');
    await sleep(100);
  }
}
// Playwright's waits on the page, held to the same rule: their time limit is how long nothing may
// move, not how long the wait may take.
function patientWaits(page) {
  for (const name of ['waitForFunction', 'waitForSelector']) {
    const orig = page[name].bind(page);
    page[name] = async (a, b, c) => {
      const optsAt = name === 'waitForFunction' ? 2 : 1;
      const args = [a, b, c].slice(0, optsAt + 1);
      const opts = { ...(args[optsAt] || {}) };
      const limit = opts.timeout || 90000;
      const stalled = stallWatch(limit);
      const slice = Math.min(limit, 5000);
      for (;;) {
        args[optsAt] = { ...opts, timeout: slice };
        try {
          return await orig(...args);
        } catch (e) {
          if (!e || e.name !== 'TimeoutError') throw e;
          const why = await stalled();
          if (why) {
            e.message = String(e.message).replace(/Timeout \d+ms exceeded/, why);
            throw e;
          }
        }
      }
    };
  }
}
export const xdotool = (env) => (...args) => {
  const r = spawnSync('xdotool', args.map(String), { env, encoding: 'utf8' });
  return (r.stdout || '').trim();
};

// The processes whose command line names this path (browsers started with a profile below it).
function pidsNaming(p) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes(p + '/')) out.push(Number(d));
    } catch {}
  }
  return out;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function makeHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'mq-e2e-'));
}

// The environment of one user whose folders all live below home.
export function userEnv(home, extra = {}) {
  const runtime = path.join(home, 'runtime');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    TMPDIR: process.env.TMPDIR || os.tmpdir(),
    // No desktop bus: the file manager and portals are not asked.
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(home, 'no-bus'),
  };
  return { ...env, ...extra };
}

export function logFile(home) {
  return path.join(home, '.local', 'share', 'Marrowquill', 'logs', 'marrowquill.log');
}

export function readLog(home) {
  try {
    return fs.readFileSync(logFile(home), 'utf8');
  } catch {
    return '';
  }
}

export function runProgram(args, { home, env = {}, cwd } = {}) {
  const r = spawnSync(programPath, args, { env: userEnv(home, env), cwd, encoding: 'utf8', timeout: 120000 });
  return { code: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

export function runKxcall(args, { home, env = {}, input } = {}) {
  const r = spawnSync(kxcallPath, args, { env: userEnv(home, env), input, encoding: 'utf8', timeout: 120000 });
  return { code: r.status, stdout: r.stdout, stderr: r.stderr };
}

// realFocus: the page sees the focus its window really has. Playwright otherwise tells every page it
// has the focus, so a real window would hear no blur and, mostly, no focus either.
async function connect(port, stalled, realFocus) {
  let lastErr;
  while (!(await stalled())) {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 5000, noDefaults: realFocus });
    } catch (e) {
      lastErr = e;
      await sleep(200);
    }
  }
  throw new Error(`could not attach to the program's browser: ${lastErr}`);
}

async function findPage(browser, stalled) {
  while (!(await stalled())) {
    for (const ctx of browser.contexts()) {
      for (const p of ctx.pages()) {
        if (p.url().endsWith('/ui/index.html')) {
          try {
            if (await p.evaluate(() => document.readyState === 'complete' && typeof kxLogInfo === 'function')) return p;
          } catch {
            // the page is still loading
          }
        }
      }
    }
    await sleep(100);
  }
  throw new Error('the program did not load its page');
}

export async function startApp(opts = {}) {
  const home = opts.home || makeHome();
  const port = await freePort();
  const extra = { ...(opts.env || {}) };
  if (opts.headless !== false) extra.MARROWQUILL_HEADLESS = '1';
  extra.MARROWQUILL_DEVTOOLS_PORT = String(port);
  if (opts.dialogScript) {
    const file = path.join(home, `dialogs-${port}.txt`);
    fs.writeFileSync(file, opts.dialogScript.map((v) => JSON.stringify(v)).join('\n') + '\n');
    extra.MARROWQUILL_DIALOG_SCRIPT = file;
  }
  const env = userEnv(home, extra);
  const proc = track(spawn(programPath, opts.args || [], { env, cwd: opts.cwd, stdio: ['ignore', 'pipe', 'pipe'] }));
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  exited.then(() => (done = true));

  const app = {
    home,
    proc,
    env,
    exited,
    page: null,
    browser: null,
    logPath: logFile(home),
    output: () => output,
    logText: () => readLog(home),
    // Fails only when nothing has moved for ms, the log unchanged too.
    async waitForLog(re, ms = 60000) {
      try {
        return await until(() => { const t = readLog(home); return re.test(t) && t; }, 'the log to match ' + re, ms,
          () => readLog(home).length);
      } catch (e) {
        throw new Error(`log never matched ${re}:\n${readLog(home)}`);
      }
    },
    cleanup() {
      // After a crash the browser's processes may still write their profile for some seconds; a
      // program stopped by force leaves its browsers behind, and those name this home on their
      // command line: they are ours to end.
      const end = Date.now() + 30000;
      for (let tries = 0; ; tries++) {
        try {
          fs.rmSync(home, { recursive: true, force: true });
          return;
        } catch (e) {
          if (!['ENOTEMPTY', 'EBUSY'].includes(e.code) || Date.now() > end) throw e;
          if (tries === 20) for (const pid of pidsNaming(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 250);
        }
      }
    },
    async stop(signal = 'SIGTERM') {
      if (app.browser) {
        // Leave the browser to the program: only drop our connection (a browser that no longer
        // answers does not hold the stop).
        await Promise.race([app.browser.close().catch(() => {}), timeUp(10000)]);
      }
      if (!done) proc.kill(signal);
      // A program that does not end by itself is ended; the test reading the result sees the signal.
      const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
      const r = await exited;
      clearTimeout(timer);
      if (!opts.keepHome) app.cleanup();
      return r;
    },
  };
  if (opts.connect === false) return app;
  // A bound against a hang, not against a slow start: a loaded machine can take minutes to start a
  // browser, which works all the while.
  const stalled = stallWatch(opts.timeoutMs || 120000);
  try {
    app.browser = await Promise.race([
      connect(port, stalled, opts.headless === false),
      exited.then((r) => {
        throw new Error(`the program ended early (${JSON.stringify(r)}): ${output}\n${readLog(home)}`);
      }),
      (async () => {
        while (!app.browser && !done) {
          if (/MARROWQUILL_DEVTOOLS_PORT is ignored/.test(readLog(home)))
            throw new Error('this build does not open DevTools for the tests: configure it with -DMQ_TEST_BUILD=ON (scripts/test does)');
          await sleep(200);
        }
        return new Promise(() => {});
      })(),
    ]);
    app.page = await findPage(app.browser, stalled);
    // The program answers the page's dialogs itself (its close question stands for the page's unload
    // guard). Playwright, with no listener, would accept an unload dialog at once, racing the
    // program's "stay": on a busy machine it won, and the window closed behind the question.
    app.page.on('dialog', () => {});
    // Playwright's own waits (30 s unless told) are for what appears on a busy machine too.
    app.page.setDefaultTimeout(90000);
    patientWaits(app.page);
  } catch (e) {
    await app.stop('SIGKILL');
    throw e;
  }
  return app;
}

export async function startDisplay() {
  const which = (p) => spawnSync('sh', ['-c', `command -v ${p}`], { encoding: 'utf8' }).stdout.trim();
  const xvfb = which('Xvfb');
  if (!xvfb) return { skip: 'Xvfb is not installed (package xvfb)' };
  const openbox = which('openbox');
  if (!openbox) return { skip: 'openbox is not installed (package openbox)' };
  // Xvfb picks a free display number itself and writes it to the pipe: suites running at once
  // never meet on one display.
  const x = track(spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  let text = '';
  x.stdio[3].on('data', (d) => (text += d));
  let failed = false;
  x.once('exit', () => (failed = true));
  const end = Date.now() + 15000;
  while (!failed && !/\n/.test(text) && Date.now() < end) await sleep(50);
  const n = text.trim();
  if (failed || !/^\d+$/.test(n)) {
    x.kill('SIGKILL');
    return { skip: 'Xvfb did not start' };
  }
  const display = `:${n}`;
  const wm = track(spawn(openbox, ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));
  // The window manager is ready once it owns the screen's manager selection.
  for (let i = 0; i < 100; i++) {
    const r = spawnSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    if (r.error || /window id/.test(r.stdout || '')) break;
    await sleep(50);
  }
  // No key repeats: on a busy machine a key held a moment too long by a slow xdotool would repeat
  // (Ctrl+W closing two tabs, Alt+F4 asking twice).
  spawnSync('xset', ['r', 'off'], { env: { ...process.env, DISPLAY: display }, timeout: 30000 });
  await sleep(200);
  return {
    display,
    async stop() {
      wm.kill('SIGTERM');
      x.kill('SIGTERM');
      await sleep(100);
    },
  };
}
