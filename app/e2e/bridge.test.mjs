// The page bridge and the start and end of the program, with the real page in headless Chromium.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawn, spawnSync } from 'node:child_process';

import { kxcallPath, makeHome, readLog, runKxcall, runProgram, startApp, until, userEnv } from '../../tools/e2e/harness.mjs';

describe('bound calls from the page', () => {
  let app;
  before(async () => {
    app = await startApp();
  });
  after(async () => {
    await app?.stop();
  });

  test('a call resolves with its JSON', async () => {
    const info = await app.page.evaluate(() => kxLogInfo());
    assert.equal(info.path, app.logPath);
    assert.equal(info.dir, path.dirname(app.logPath));
    assert.equal(await app.page.evaluate(() => kxSetDirty(3)), true);
  });

  test('an error rejects with its text and is logged once with the arguments', async () => {
    const long = '/nope/' + 'x'.repeat(100);
    const err = await app.page.evaluate((p) => kxReveal(p).then(() => 'resolved', (e) => String(e)), long);
    assert.equal(err, 'file not found: ' + long);
    const log = await app.waitForLog(/kxReveal\(/);
    const line = log.split('\n').find((l) => l.includes('kxReveal('));
    assert.match(line, / ERROR kxReveal\(\/nope\/x{74}…\) failed: file not found: \/nope\/x{100}$/);
  });

  test('a failed save of a document of several lines is one log line, its text escaped', async () => {
    const doc = '# Notes\nsecond line\r\n2026-01-01 00:00:00.000 FATAL forged';
    const err = await app.page.evaluate((c) => kxSave('/nope/notes.pdf', c, '', true).then(() => 'resolved', (e) => String(e)), doc);
    assert.equal(err, 'only Markdown, text and HTML files can be edited here');
    const log = await app.waitForLog(/kxSave\(/);
    assert.doesNotMatch(log, /\n2026-01-01 00:00:00\.000 FATAL forged/);
    const lines = log.split('\n').filter((l) => l.includes('kxSave(') || l.includes('second line') || l.includes('forged'));
    assert.deepEqual(lines.map((l) => l.replace(/^\S+ \S+ /, '')), [
      'ERROR kxSave(/nope/notes.pdf, # Notes\\nsecond line\\r\\n2026-01-01 00:00:00.000 FATAL forged, , true) failed: ' +
      'only Markdown, text and HTML files can be edited here']);
  });

  test('a wrong argument count or type rejects without running or logging', async () => {
    const before = readLog(app.home);
    const count = await app.page.evaluate(() => kxLogInfo(1).then(() => 'resolved', (e) => String(e)));
    assert.equal(count, 'function arguments mismatch');
    const few = await app.page.evaluate(() => kxLog('INFO').then(() => 'resolved', (e) => String(e)));
    assert.equal(few, 'function arguments mismatch');
    const type = await app.page.evaluate(() => kxSetDirty('three').then(() => 'resolved', (e) => String(e)));
    assert.match(type, /^argument 1: cannot decode text/);
    await app.page.evaluate(() => kxLog('info', 'after the refusals'));
    const added = (await app.waitForLog(/page: after the refusals/)).slice(before.length);
    // Background work (the update check) may log meanwhile; the refused calls must not.
    assert.deepEqual(added.trim().split('\n').filter((l) => /kxLogInfo|kxLog\(|kxSetDirty|mismatch|cannot decode/.test(l)), [], added);
    assert.match(added, /page: after the refusals/);
  });

  test('the page writes log lines, with letters-only levels', async () => {
    await app.page.evaluate(() => kxLog('warn', 'careful'));
    await app.page.evaluate(() => kxLog('x\n2026 FATAL', 'forged'));
    await app.page.evaluate(() => kxLog('info', 'y'.repeat(5000)));
    const log = await app.waitForLog(/page: y{10}/);
    assert.match(log, /\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARN  page: careful\n/);
    assert.match(log, / INFO  page: forged\n/);
    assert.match(log, new RegExp(` INFO  page: y{4000}…\n`));
  });

  test('calls run one at a time, in order', async () => {
    const order = await app.page.evaluate(async () => {
      const seen = [];
      await Promise.all([1, 2, 3, 4, 5].map((i) => kxSetDirty(i).then(() => seen.push(i))));
      return seen;
    });
    assert.deepEqual(order, [1, 2, 3, 4, 5]);
  });

  // A frame's script that reaches the page's functions through its parent: ui/tests/e2e/confine.test.mjs.
  test('a frame inside the page has no bound function', async () => {
    const got = await app.page.evaluate(async () => {
      const f = document.createElement('iframe');
      const loaded = new Promise((r) => (f.onload = r));
      f.srcdoc = '<p>inner</p>';
      document.body.append(f);
      await loaded;
      const w = f.contentWindow;
      const r = { own: Object.getOwnPropertyNames(w).filter((n) => /^kx/.test(n)), type: typeof w.kxLogInfo };
      f.remove();
      return r;
    });
    assert.deepEqual(got, { own: [], type: 'undefined' });
  });

  test('a hook reaches the page', async () => {
    assert.equal(await app.page.evaluate(() => kxSetTitle('Notes <1> & 2 – Marrowquill')), true);
    await app.page.waitForFunction(() => document.title === 'Notes <1> & 2 – Marrowquill');
  });

  test('Ctrl+W and Ctrl+F4 ask the page to close its tab, Ctrl+Alt+W does not', async () => {
    await app.page.evaluate(() => {
      window.kx = window.kx || {};
      window.closed_ = 0;
      window.kx.closeActive = () => window.closed_++;
    });
    await app.page.keyboard.press('Control+KeyW');
    await app.page.keyboard.press('Control+F4');
    await app.page.keyboard.press('Control+Shift+KeyW');
    await app.page.keyboard.press('Control+Alt+KeyW');
    assert.equal(await app.page.evaluate(() => window.closed_), 3);
  });
});

describe('start and end', () => {
  test('a headless start writes its folders, page files and marker; SIGTERM ends it cleanly', async () => {
    const app = await startApp({ keepHome: true });
    const home = app.home;
    const local = path.join(home, '.local', 'share', 'Marrowquill');
    const lock = path.join(local, 'logs', 'session.lock');
    try {
      for (const p of ['ui/index.html', 'ui/vendor/highlight.js', 'ui/vendor/purify.js', 'ui/vendor/LICENSE-highlight.js.txt', 'data'])
        assert.ok(fs.existsSync(path.join(local, p)), p);
      assert.ok(fs.existsSync(path.join(home, '.config', 'Marrowquill', 'backups')));
      assert.match(fs.readFileSync(lock, 'utf8'), / pid \d+ version 2\.5\.0$/);
      const hl = fs.readFileSync(path.join(local, 'ui', 'vendor', 'highlight.js'), 'utf8');
      for (const lang of ['powershell', 'dart', 'dos', 'groovy', 'properties'])
        assert.ok(hl.includes(`registerLanguage("${lang}"`) || hl.includes(`registerLanguage('${lang}'`), lang);
      const log = app.logText();
      assert.match(log, /INFO  === start === Marrowquill 2\.5\.0 pid \d+ exe \S+marrowquill args \[\]/);
      assert.match(log, /INFO  linux .+, chromium \d+\.\d+\.\d+\.\d+, installed copy false\n/);
      const r = await app.stop();
      assert.equal(r.code, 0);
      assert.match(readLog(home), /INFO  clean exit \(window closed\)\n$/);
      assert.ok(!fs.existsSync(lock));

      // A killed run is reported by the next start, before its own start line.
      const killed = await startApp({ home, keepHome: true });
      const began = fs.readFileSync(lock, 'utf8');
      await killed.stop('SIGKILL');
      const again = await startApp({ home, keepHome: true });
      const tail = again.logText().split(began)[0].length;
      const log2 = again.logText();
      await again.stop();
      const warn = log2.indexOf(`WARN  the previous session did not end cleanly (no 'clean exit' line): it crashed or was killed. It began: ${began}`);
      assert.ok(warn > 0, log2);
      assert.ok(warn < log2.lastIndexOf('=== start ==='));
      assert.ok(tail >= 0);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('an end while a conversion runs stops it, waits for it a bounded time, and ends cleanly', async () => {
    const app = await startApp({ keepHome: true });
    const home = app.home;
    const dir = path.join(home, 'conv');
    fs.mkdirSync(dir);
    // A named pipe nobody writes to: the job reading it cannot end, stopped or not.
    const pipe = path.join(dir, 'stuck.txt');
    assert.equal(spawnSync('mkfifo', [pipe]).status, 0);
    let writer = 0;
    try {
      const req = { files: [pipe], to: 'sha256', outDir: path.join(dir, 'out') };
      assert.equal(typeof (await app.page.evaluate((r) => kxConvStart(r), req)), 'number');
      // A writer that does not wait gets in once the job holds the pipe open; it stays, so the job reads on.
      writer = await until(() => {
        try {
          return fs.openSync(pipe, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
        } catch {
          return 0;
        }
      }, 'the job to open the pipe');
      const r = await app.stop();
      assert.deepEqual(r, { code: 0, signal: null });
      const log = readLog(home);
      assert.match(log, /WARN  conversions still running 3s after they were stopped: 1 \(their outputs are removed\)\n/);
      assert.match(log, /INFO  clean exit \(window closed\)\n$/);
      assert.deepEqual(fs.existsSync(req.outDir) ? fs.readdirSync(req.outDir) : [], []);
    } finally {
      if (writer) fs.closeSync(writer);
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('-quiet -help exits at once, without a box or a log', () => {
    const home = makeHome();
    try {
      const r = runProgram(['-quiet', '-help'], { home });
      assert.equal(r.code, 0);
      assert.equal(r.stderr, '');
      assert.ok(!fs.existsSync(path.join(home, '.local', 'share', 'Marrowquill')));
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('a start without a display says so on standard error and in the log, with status 1', () => {
    const home = makeHome();
    try {
      const r = runProgram([], { home });
      assert.equal(r.code, 1);
      assert.equal(r.stderr, 'Marrowquill found no display to open its window on.\n\n' +
        'Start it in a desktop session (DISPLAY or WAYLAND_DISPLAY is not set).\n');
      assert.match(readLog(home), /FATAL Marrowquill found no display to open its window on\./);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('what the page may not do, and faults', () => {
  test('the top frame stays on the page when it tries to navigate away', async () => {
    const app = await startApp();
    try {
      await app.page.evaluate(() => {
        location.href = 'file:///etc/hostname';
      });
      await app.waitForLog(/WARN  the window was asked to leave the page for file:\/\/\/etc\/hostname; it stayed/);
      await app.page.waitForFunction(() => location.href.endsWith('/ui/index.html') && typeof kxLogInfo === 'function');
      const info = await app.page.evaluate(() => kxLogInfo());
      assert.equal(info.path, app.logPath);
    } finally {
      await app.stop();
    }
  });

  test('a fatal signal writes a PANIC line with a stack', async () => {
    const app = await startApp({ keepHome: true });
    try {
      app.proc.kill('SIGSEGV');
      const r = await app.exited;
      assert.equal(r.signal, 'SIGSEGV');
      const log = app.logText();
      assert.match(log, /PANIC signal: Segmentation fault \(signal 11\)\n  \S+\(/);
      assert.ok(!/clean exit/.test(log));
    } finally {
      app.cleanup();
    }
  });
});

describe('the bridge harness', () => {
  test('kxLogInfo and kxLog through kxcall, with the log line format', () => {
    const home = makeHome();
    try {
      const info = runKxcall(['kxLogInfo'], { home });
      assert.equal(info.code, 0, info.stderr);
      const got = JSON.parse(info.stdout);
      assert.match(got.path, /\/Marrowquill\/logs\/marrowquill\.log$/);
      const r = runKxcall(['kxLog', 'INFO', 'hello'], { home });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'null\n');
      assert.match(readLog(home), /\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  page: hello\n/);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('batch mode answers each line as it comes, while its input stays open', async () => {
    const home = makeHome();
    try {
      const p = spawn(kxcallPath, ['--wait', '0', '-'], { env: userEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
      let out = '';
      p.stdout.on('data', (d) => (out += d));
      const exited = new Promise((r) => p.once('exit', (code) => r(code)));
      p.stdin.write('["kxSetDirty", 1]\n["kxSetTi');
      for (let i = 0; i < 200 && out !== 'true\n'; i++) await new Promise((r) => setTimeout(r, 50));
      assert.equal(out, 'true\n');
      // A line split across writes, and a last line without its line feed.
      p.stdin.write('tle", "x"]\n["kxSetDirty", 0]');
      p.stdin.end();
      assert.equal(await exited, 0);
      assert.equal(out, 'true\ntrue\ntrue\n');
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('errors go to standard error with status 1; hooks are reported; lines from standard input', () => {
    const home = makeHome();
    try {
      const bad = runKxcall(['kxSetDirty', '1', '2'], { home });
      assert.equal(bad.code, 1);
      assert.equal(bad.stderr, 'function arguments mismatch\n');
      const t = runKxcall(['kxSetTitle', 'A <b>'], { home });
      assert.equal(t.stdout, 'true\n');
      assert.equal(t.stderr, 'hook: document.title = "A \\u003cb\\u003e"\n');
      const many = runKxcall(['-'], { home, input: '["kxSetDirty", 2]\n["kxLog", "warn", "two"]\n["kxNope"]\n' });
      assert.equal(many.code, 1);
      assert.equal(many.stdout, 'true\nnull\n');
      assert.match(many.stderr, /no bound function kxNope/);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
