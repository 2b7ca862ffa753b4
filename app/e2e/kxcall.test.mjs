// The shell's small bound functions reached through the bridge harness.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeHome, runKxcall } from '../../tools/e2e/harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('kxcall and the small bound functions', () => {
  let home, opener, record;
  before(() => {
    home = makeHome();
    record = path.join(home, 'opened.txt');
    opener = path.join(home, 'opener.sh');
    // A recording stand-in for xdg-open: one line per argument.
    fs.writeFileSync(opener, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${record}'; done\n`, { mode: 0o755 });
  });
  after(() => fs.rmSync(home, { recursive: true, force: true }));

  const call = (...args) => runKxcall(args, { home, env: { MARROWQUILL_OPENER: opener } });
  async function opened(n) {
    for (let i = 0; i < 100; i++) {
      if (fs.existsSync(record)) {
        const lines = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
        if (lines.length >= n) return lines;
      }
      await sleep(50);
    }
    return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
  }

  test('kxArgs and kxInfo', () => {
    const a = call('kxArgs');
    assert.equal(a.code, 0, a.stderr);
    assert.deepEqual(JSON.parse(a.stdout), { files: [], folder: '', types: false, snip: '', beside: false, missing: [] });
    const i = JSON.parse(call('kxInfo').stdout);
    assert.equal(i.version, '2.5.0');
    assert.equal(i.config, path.join(home, '.config', 'Marrowquill'));
    assert.equal(i.backups, path.join(home, '.config', 'Marrowquill', 'backups'));
    assert.match(i.exe, /\/kxcall$/);
  });

  test('kxStateSet and kxStateGet', () => {
    assert.deepEqual(JSON.parse(call('kxStateGet').stdout), {});
    const set = call('kxStateSet', '{"theme":"dark","recent":["/a"]}');
    assert.equal(set.stdout, 'true\n', set.stderr);
    const file = path.join(home, '.config', 'Marrowquill', 'state.json');
    assert.equal(fs.readFileSync(file, 'utf8'), '{"theme":"dark","recent":["/a"]}');
    assert.deepEqual(JSON.parse(call('kxStateGet').stdout), { theme: 'dark', recent: ['/a'] });
    fs.writeFileSync(file, '[');
    assert.deepEqual(JSON.parse(call('kxStateGet').stdout), {});
  });

  test('kxSnipDirs follows the user folders', () => {
    const cfg = path.join(home, '.config');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'user-dirs.dirs'), 'XDG_PICTURES_DIR="$HOME/Bilder"\nXDG_VIDEOS_DIR="$HOME/Filme"\n');
    const d = JSON.parse(call('kxSnipDirs').stdout);
    assert.deepEqual(d, {
      shots: path.join(home, 'Bilder', 'Marrowquill', 'Screenshots'),
      recs: path.join(home, 'Filme', 'Marrowquill', 'Recordings'),
    });
    fs.rmSync(path.join(cfg, 'user-dirs.dirs'));
    const e = JSON.parse(call('kxSnipDirs').stdout);
    assert.equal(e.shots, path.join(home, 'Pictures', 'Marrowquill', 'Screenshots'));
    assert.equal(e.recs, path.join(home, 'Videos', 'Marrowquill', 'Recordings'));
  });

  test('kxOpenExternal hands links and existing files to the opener as one argument', async () => {
    const doc = path.join(home, 'my docs', 'a;b $x.pdf');
    fs.mkdirSync(path.dirname(doc), { recursive: true });
    fs.writeFileSync(doc, '%PDF');
    assert.equal(call('kxOpenExternal', 'HTTPS://Example.com/A B').stdout, 'true\n');
    assert.deepEqual(await opened(1), ['HTTPS://Example.com/A B']);
    assert.equal(call('kxOpenExternal', 'file://' + encodeURI(doc).replace(/;/g, '%3B').replace(/\$/g, '%24')).stdout, 'true\n');
    assert.deepEqual((await opened(2))[1], doc);
    const miss = call('kxOpenExternal', '/no/such/file');
    assert.equal(miss.code, 1);
    assert.equal(miss.stderr, 'file not found: /no/such/file\n');
    const ftp = call('kxOpenExternal', 'ftp://host/x');
    assert.equal(ftp.stderr, 'not an absolute path: ftp:/host/x\n');
  });

  test('an opener that fails gives its reason to the page and the log; one that stays running is taken as started', () => {
    const failing = path.join(home, 'failing-opener.sh');
    fs.writeFileSync(failing, "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n", { mode: 0o755 });
    const doc = path.join(home, 'f.md');
    fs.writeFileSync(doc, '#');
    const r = runKxcall(['kxOpenExternal', doc], { home, env: { MARROWQUILL_OPENER: failing } });
    assert.equal(r.code, 1);
    // The page is told in the program's words, the log gets the opener's own.
    const why = `could not open ${doc}: no program on this computer opens it`;
    assert.equal(r.stderr, why + '\n');
    const log = fs.readFileSync(path.join(home, '.local', 'share', 'Marrowquill', 'logs', 'marrowquill.log'), 'utf8');
    assert.ok(log.includes(`ERROR kxOpenExternal(${doc}) failed: ${why}\n`), log);
    assert.ok(log.includes(`WARN  opening "${doc}": ${failing} failed (exit status 3): xdg-open: no method available for opening '${doc}'\n`), log);
    const silent = path.join(home, 'silent-opener.sh');
    fs.writeFileSync(silent, '#!/bin/sh\nexit 4\n', { mode: 0o755 });
    const s = runKxcall(['kxReveal', doc], { home, env: { MARROWQUILL_OPENER: silent } });
    assert.equal(s.stderr, `could not open ${home}: the program for it failed\n`);
    // An opener that runs its program in its own place: still running after the wait is a success.
    const staying = path.join(home, 'staying-opener.sh');
    fs.writeFileSync(staying, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
    const t = runKxcall(['--wait', '0', 'kxOpenExternal', 'https://example.com/'], { home, env: { MARROWQUILL_OPENER: staying } });
    assert.equal(t.stdout, 'true\n', t.stderr);
  });

  test('a conversion job is waited for to its end, and a wait cut short fails', () => {
    const dir = path.join(home, 'conv');
    fs.mkdirSync(dir, { recursive: true });
    const src = path.join(dir, 'a.txt');
    fs.writeFileSync(src, 'abc');
    const done = call('kxConvStart', JSON.stringify({ files: [src], to: 'sha256', outDir: path.join(dir, 'out') }));
    assert.equal(done.code, 0, done.stderr);
    assert.match(done.stderr, /"done":true/);
    assert.ok(fs.readdirSync(path.join(dir, 'out')).length === 1, done.stderr);
    // A named pipe nobody writes to: the job cannot end, whatever the machine's speed.
    const pipe = path.join(dir, 'stuck.txt');
    spawnSync('mkfifo', [pipe]);
    const cut = call('--wait', '0.5', 'kxConvStart', JSON.stringify({ files: [pipe], to: 'sha256', outDir: path.join(dir, 'out2') }));
    assert.equal(cut.code, 1, cut.stderr);
    assert.match(cut.stderr, /kxcall: background work still running after 0\.5 s\n$/);
  });

  test('kxReveal falls back to opening the folder when no file manager answers', async () => {
    const doc = path.join(home, 'shown', 'x.md');
    fs.mkdirSync(path.dirname(doc), { recursive: true });
    fs.writeFileSync(doc, '#');
    const before = (await opened(0)).length;
    assert.equal(call('kxReveal', doc).stdout, 'true\n');
    assert.deepEqual((await opened(before + 1)).slice(before), [path.dirname(doc)]);
    const miss = call('kxReveal', path.join(home, 'nope'));
    assert.equal(miss.stderr, `file not found: ${path.join(home, 'nope')}\n`);
  });

  test('kxPrintPdf saves the PDF itself for Print to File, refuses what is not one, and a cancel does nothing', () => {
    const dir = path.join(home, 'print');
    fs.mkdirSync(dir, { recursive: true });
    const pdf = path.join(dir, 'doc.pdf');
    // A header after some other bytes still makes a PDF.
    const body = Buffer.concat([Buffer.from('junk\n%PDF-1.4\n'), Buffer.alloc(200000, 7)]);
    fs.writeFileSync(pdf, body);
    fs.writeFileSync(path.join(dir, 'fake.pdf'), 'not one');
    const script = path.join(dir, 'answers');
    const out = path.join(dir, 'out', 'saved.pdf');
    fs.writeFileSync(script, JSON.stringify({ file: out }) + '\n');
    const print = (p) => runKxcall(['kxPrintPdf', p], { home, env: { MARROWQUILL_DIALOG_SCRIPT: script } });
    const r = print(pdf);
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { printer: 'Print to File', file: out });
    assert.ok(fs.readFileSync(out).equals(body));
    assert.deepEqual(fs.readdirSync(path.dirname(out)), ['saved.pdf']);
    const cases = [
      [path.join(dir, 'fake.pdf'), `not a PDF file: ${path.join(dir, 'fake.pdf')}`],
      [dir, `not a file: ${dir}`],
      [path.join(dir, 'none.pdf'), `file not found: ${path.join(dir, 'none.pdf')}`],
      ['doc.pdf', 'not an absolute path: doc.pdf'],
    ];
    for (const [p, err] of cases) {
      const x = print(p);
      assert.equal(x.code, 1, p);
      assert.equal(x.stderr, err + '\n');
    }
    // Each call is a process of its own: the script's first answer again, so a cancelled dialog here.
    fs.writeFileSync(script, 'null\n');
    fs.rmSync(out);
    const c = print(pdf);
    assert.equal(c.stdout, 'null\n', c.stderr);
    assert.ok(!fs.existsSync(out));
  });
});
