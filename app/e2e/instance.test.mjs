// Single instance: a second start hands its request to the running window and ends at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { runProgram, startApp } from '../../tools/e2e/harness.mjs';

const starts = (log) => (log.match(/=== start ===/g) || []).length;

describe('hand-over to the running window', () => {
  let app;
  before(async () => {
    app = await startApp();
    await app.page.evaluate(() => {
      window.kx = window.kx || {};
      window.got = { open: [], types: 0, snip: [] };
      window.kx.openPaths = (p) => window.got.open.push(p);
      window.kx.showTypes = () => window.got.types++;
      window.kx.snipFromOutside = (m) => window.got.snip.push(m);
    });
  });
  after(async () => {
    await app?.stop();
  });

  test('a second start with files ends at once without a log line; the window opens them', async () => {
    const docs = path.join(app.home, 'docs');
    fs.mkdirSync(docs);
    fs.writeFileSync(path.join(docs, 'a b.md'), '# a');
    fs.writeFileSync(path.join(docs, 'c.txt'), 'c');
    const logBefore = app.logText();
    const r = runProgram(['a b.md', 'missing.md', path.join(docs, 'c.txt')], { home: app.home, cwd: docs });
    assert.equal(r.code, 0, r.stderr);
    await app.page.waitForFunction(() => window.got.open.length === 1);
    const got = await app.page.evaluate(() => window.got);
    assert.deepEqual(got.open, [[path.join(docs, 'a b.md'), path.join(docs, 'c.txt')]]);
    assert.equal(got.types, 0);
    const log = app.logText();
    assert.equal(starts(log), starts(logBefore));
    assert.ok(!log.slice(logBefore.length).includes(`pid ${r.pid}`));
  });

  test('a path holding a line feed or a backslash is handed over whole', async () => {
    const docs = path.join(app.home, 'odd');
    fs.mkdirSync(docs);
    const names = ['two\nlines.md', 'back\\slash\\n.md'].map((n) => path.join(docs, n));
    for (const n of names) fs.writeFileSync(n, '# x');
    const before = await app.page.evaluate(() => window.got.open.length);
    const r = runProgram(names, { home: app.home });
    assert.equal(r.code, 0, r.stderr);
    await app.page.waitForFunction((n) => window.got.open.length === n + 1, before);
    assert.deepEqual(await app.page.evaluate(() => window.got.open.at(-1)), names);
    await app.page.evaluate(() => window.got.open.pop());
  });

  test('the types panel and a snip are handed over as their own lines', async () => {
    assert.equal(runProgram(['-types'], { home: app.home }).code, 0);
    await app.page.waitForFunction(() => window.got.types === 1);
    assert.equal(runProgram(['-snip=Rect'], { home: app.home }).code, 0);
    await app.page.waitForFunction(() => window.got.snip.length === 1);
    const got = await app.page.evaluate(() => window.got);
    assert.deepEqual(got.snip, ['rect']);
    assert.equal(got.open.length, 1);
    assert.equal(starts(app.logText()), 1);
  });

  test('a socket left by a run that is gone is removed, and the start goes on', async () => {
    const dir = path.join(app.home, 'runtime', 'marrowquill');
    const mode = fs.statSync(dir).mode & 0o777;
    assert.equal(mode, 0o700);
    const stale = path.join(dir, '1.sock');
    fs.writeFileSync(stale, '');
    assert.equal(runProgram(['-types'], { home: app.home }).code, 0);
    await app.page.waitForFunction(() => window.got.types === 2);
    assert.ok(!fs.existsSync(stale));
  });
});
