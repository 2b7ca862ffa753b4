// File names that are not UTF-8, through every bound function that takes or gives a path. The page
// holds such a path as text (each stray byte as U+10FE00 + byte); what it hands back must reach the
// same bytes on disk.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { kxcallPath, logFile, makeHome, sleep, sourceDir, startDisplay, userEnv } from '../../tools/e2e/harness.mjs';

const L = createRequire(import.meta.url)(path.join(sourceDir, 'ui', 'lib.js'));

// A path of bytes: the home folder (ASCII) and names written with \xNN for single bytes.
const bytes = (s) => Buffer.from(s, 'latin1');
const text = (b) => L.pathFromBytes([...b]);
const png1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');

describe('paths whose bytes are not UTF-8', () => {
  let home, docs, cfg, record, opener, scriptFile;
  const at = (...names) => bytes([docs, ...names].join('/'));
  const T = (...names) => text(at(...names));

  before(() => {
    home = makeHome();
    docs = path.join(home, 'docs');
    cfg = path.join(home, '.config', 'Marrowquill');
    fs.mkdirSync(at('d\xfe'), { recursive: true });
    fs.writeFileSync(at('bad\xff.md'), '# Bad\n\nneedle-word here\n');
    fs.writeFileSync(at('d\xfe', 'in\xfd.txt'), 'inner');
    fs.writeFileSync(at('pic\xff.png'), png1x1);
    record = path.join(home, 'opened.txt');
    opener = path.join(home, 'opener.sh');
    fs.writeFileSync(opener, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${record}'; done\n`, { mode: 0o755 });
    scriptFile = path.join(home, 'dialogs.txt');
  });
  after(() => fs.rmSync(home, { recursive: true, force: true }));

  // One call in a harness of its own; dialogs answer from the given script (one JSON value each).
  function call(name, args, { dialogs, env = {} } = {}) {
    const e = { MARROWQUILL_OPENER: opener, ...env };
    if (dialogs) {
      fs.writeFileSync(scriptFile, dialogs.map((d) => JSON.stringify(d)).join('\n') + '\n');
      e.MARROWQUILL_DIALOG_SCRIPT = scriptFile;
    }
    const r = spawnSync(kxcallPath, [name, ...args.map((a) => JSON.stringify(a))], { env: userEnv(home, e), timeout: 120000 });
    const out = r.stdout.toString('utf8');
    return { code: r.status, reply: r.status === 0 ? JSON.parse(out) : undefined, stderr: r.stderr };
  }
  const ok = (name, args, opts) => {
    const r = call(name, args, opts);
    assert.equal(r.code, 0, `${name}: ${r.stderr.toString()}`);
    return r;
  };
  async function opened(n) {
    for (let i = 0; i < 200; i++) {
      const got = fs.existsSync(record) ? fs.readFileSync(record).toString('latin1').split('\n').filter(Boolean) : [];
      if (got.length >= n) return got;
      await sleep(50);
    }
    return [];
  }
  const exists = (b) => fs.existsSync(b);

  // Each row: the call, and what must hold afterwards. Rows run in order; later ones use what earlier ones made.
  const rows = [
    ['kxList', () => {
      const r = ok('kxList', [text(bytes(docs)), false]).reply;
      const names = r.entries.map((e) => e.name);
      assert.deepEqual(names, [text(bytes('d\xfe')), text(bytes('bad\xff.md')), text(bytes('pic\xff.png'))]);
      assert.equal(r.entries[1].path, T('bad\xff.md'));
      assert.equal(r.entries[1].url, 'file://' + docs + '/bad%FF.md');
    }],
    ['kxLoad', () => {
      const f = ok('kxLoad', [T('bad\xff.md')]).reply;
      assert.equal(f.path, T('bad\xff.md'));
      assert.equal(f.name, text(bytes('bad\xff.md')));
      assert.equal(f.content, '# Bad\n\nneedle-word here\n');
      // The loaded folder of a folder of stray bytes.
      assert.equal(ok('kxLoad', [T('d\xfe', 'in\xfd.txt')]).reply.dir, T('d\xfe'));
    }],
    ['kxMod', () => assert.match(ok('kxMod', [T('bad\xff.md')]).reply, /^\d{4}-\d\d-\d\dT/)],
    ['kxRender', () => {
      const html = ok('kxRender', ['![x](p.png)', T('d\xfe', 'in\xfd.txt')]).reply;
      assert.ok(html.includes(`src="file://${docs}/d%FE/p.png"`), html);
    }],
    ['kxSave', () => {
      const r = ok('kxSave', [T('bad\xff.md'), '# Bad\n\nneedle-word saved\n', '', true]).reply;
      assert.equal(r.file.path, T('bad\xff.md'));
      assert.equal(fs.readFileSync(at('bad\xff.md'), 'utf8'), '# Bad\n\nneedle-word saved\n');
    }],
    ['kxSearch', () => {
      const r = ok('kxSearch', [text(bytes(docs)), 'needle-word']).reply;
      assert.deepEqual(r.hits.map((h) => [h.path, h.name]), [[T('bad\xff.md'), text(bytes('bad\xff.md'))]]);
    }],
    ['kxFoExists', () => assert.deepEqual(ok('kxFoExists', [[T('bad\xff.md'), T('bad\xfe.md')]]).reply, [true, false])],
    ['kxFoStat', () => assert.deepEqual(ok('kxFoStat', [[T('d\xfe')]]).reply, [{ exists: true, dir: true }])],
    ['kxFoCopy', () => {
      const r = ok('kxFoCopy', [[T('bad\xff.md')], T('d\xfe')]).reply;
      assert.deepEqual(r.paths, [T('d\xfe', 'bad\xff.md')]);
      assert.deepEqual(r.sources, [T('bad\xff.md')]);
      assert.ok(exists(at('d\xfe', 'bad\xff.md')));
    }],
    ['kxFoRename', () => {
      assert.equal(ok('kxFoRename', [T('d\xfe', 'bad\xff.md'), text(bytes('re\xfc.md'))]).reply, T('d\xfe', 're\xfc.md'));
      assert.ok(exists(at('d\xfe', 're\xfc.md')) && !exists(at('d\xfe', 'bad\xff.md')));
    }],
    ['kxFoMove', () => {
      const r = ok('kxFoMove', [[T('d\xfe', 're\xfc.md')], text(bytes(docs))]).reply;
      assert.deepEqual(r.paths, [T('re\xfc.md')]);
      assert.ok(exists(at('re\xfc.md')) && !exists(at('d\xfe', 're\xfc.md')));
    }],
    ['kxFoNewFolder', () => {
      assert.equal(ok('kxFoNewFolder', [T('d\xfe'), text(bytes('sub\xf0'))]).reply, T('d\xfe', 'sub\xf0'));
      assert.ok(fs.statSync(at('d\xfe', 'sub\xf0')).isDirectory());
    }],
    ['kxFoNewFile', () => {
      assert.equal(ok('kxFoNewFile', [T('d\xfe'), text(bytes('n\xf1.txt')), 'new']).reply, T('d\xfe', 'n\xf1.txt'));
      assert.equal(fs.readFileSync(at('d\xfe', 'n\xf1.txt'), 'utf8'), 'new');
    }],
    ['kxFoZip', () => {
      assert.equal(ok('kxFoZip', [[T('d\xfe')], '']).reply, T('d\xfe.zip'));
      // The names inside are the files' own bytes.
      const py = spawnSync('/usr/bin/python3', ['-c',
        'import os,sys,zipfile\nfor i in zipfile.ZipFile(os.fsdecode(bytes.fromhex(sys.argv[1]))).infolist():\n' +
        '  print(i.filename.encode("cp437" if not i.flag_bits & 0x800 else "utf-8").hex())',
        at('d\xfe.zip').toString('hex')], { encoding: 'utf8' });
      assert.equal(py.status, 0, py.stderr);
      const names = py.stdout.trim().split('\n').map((h) => Buffer.from(h, 'hex').toString('latin1')).sort();
      assert.deepEqual(names, ['d\xfe/', 'd\xfe/in\xfd.txt', 'd\xfe/n\xf1.txt', 'd\xfe/sub\xf0/']);
    }],
    ['kxFoDelete', () => {
      const r = ok('kxFoDelete', [[T('d\xfe', 'n\xf1.txt')], false]).reply;
      assert.deepEqual(r.sources, [T('d\xfe', 'n\xf1.txt')]);
      assert.ok(!exists(at('d\xfe', 'n\xf1.txt')));
      // In the Trash under its own bytes; its record holds the path's bytes escaped.
      const trash = path.join(home, '.local', 'share', 'Trash');
      assert.ok(exists(Buffer.concat([bytes(trash), bytes('/files/n\xf1.txt')])));
      const info = fs.readFileSync(Buffer.concat([bytes(trash), bytes('/info/n\xf1.txt.trashinfo')]), 'latin1');
      assert.match(info, new RegExp('^Path=' + (docs + '/d%FE/n%F1.txt').replace(/[/.]/g, '\\$&') + '$', 'm'));
      ok('kxFoDelete', [[T('d\xfe', 'sub\xf0')], true]);
      assert.ok(!exists(at('d\xfe', 'sub\xf0')));
    }],
    ['kxFoSendToList and kxFoSendTo', () => {
      fs.mkdirSync(Buffer.concat([bytes(cfg), bytes('/SendTo/to\xe9')]), { recursive: true });
      const list = ok('kxFoSendToList', []).reply;
      const entry = text(Buffer.concat([bytes(cfg), bytes('/SendTo/to\xe9')]));
      assert.deepEqual(list, [{ name: text(bytes('to\xe9')), path: entry }]);
      assert.equal(ok('kxFoSendTo', [[T('pic\xff.png')], entry]).reply, true);
      assert.ok(exists(Buffer.concat([bytes(cfg), bytes('/SendTo/to\xe9/pic\xff.png')])));
    }],
    ['kxFoShellMenu and kxFoProperties', () => {
      // With no desktop bus the properties are the program's own message (here into the log), naming
      // the file's bytes.
      const shown = () => fs.readFileSync(logFile(home)).toString('latin1').split(' stderr: ' + docs + '/re\xfc.md\n').length - 1;
      const before = shown();
      assert.equal(ok('kxFoShellMenu', [[T('re\xfc.md')], -1, -1], { dialogs: ['Properties'] }).reply, true);
      assert.equal(shown(), before + 1);
      assert.equal(ok('kxFoProperties', [[T('re\xfc.md')]], { dialogs: [] }).reply, true);
      assert.equal(shown(), before + 2);
    }],
    ['kxFoOpenWith', () => assert.equal(ok('kxFoOpenWith', [T('re\xfc.md')], { dialogs: [null] }).reply, true)],
    ['kxFoShare', () => assert.equal(call('kxFoShare', [[T('re\xfc.md')]]).stderr.toString(), 'sharing is not available on this system\n')],
    ['kxOpenExternal', async () => {
      const before = (await opened(0)).length;
      ok('kxOpenExternal', [T('re\xfc.md')]);
      ok('kxOpenExternal', ['file://' + docs + '/pic%FF.png']);
      assert.deepEqual((await opened(before + 2)).slice(before), [docs + '/re\xfc.md', docs + '/pic\xff.png']);
    }],
    ['kxReveal', async () => {
      const before = (await opened(0)).length;
      ok('kxReveal', [T('d\xfe', 'in\xfd.txt')]);
      assert.deepEqual((await opened(before + 1)).slice(before), [docs + '/d\xfe']);
    }],
    ['kxOcr', () => assert.equal(ok('kxOcr', [T('pic\xff.png'), 7]).reply, true)],
    ['kxImageRead', () => assert.equal(ok('kxImageRead', [T('pic\xff.png')]).reply.mime, 'image/png')],
    ['kxImageSave', () => {
      const r = ok('kxImageSave', [T('out\xf2.png'), 'data:image/png;base64,' + png1x1.toString('base64'), '', true]).reply;
      assert.equal(r.file.path, T('out\xf2.png'));
      assert.ok(exists(at('out\xf2.png')));
    }],
    ['kxConvTargets', () => assert.ok(ok('kxConvTargets', [T('re\xfc.md')]).reply.some((t) => t.to === 'html'))],
    ['kxConvStart', () => {
      const r = ok('kxConvStart', [{ files: [T('re\xfc.md')], to: 'html', outDir: T('d\xfe') }]);
      const hook = r.stderr.toString('utf8').split('\n').find((l) => l.includes('"done":true'));
      const ev = JSON.parse(hook.slice(hook.indexOf('convProgress(') + 'convProgress('.length, hook.lastIndexOf(')')));
      assert.equal(ev.results[0].ok, true, hook);
      assert.equal(ev.results[0].in, T('re\xfc.md'));
      assert.equal(ev.results[0].out, T('d\xfe', 're\xfc.html'));
      assert.ok(fs.readFileSync(at('d\xfe', 're\xfc.html'), 'utf8').includes('Bad'));
    }],
    ['kxOpenDialog, kxFolderDialog, kxSaveAsDialog, kxPickFiles, kxImageSaveAsDialog', () => {
      // The script answers as GTK would: the bytes of what the user chose (written in the page's form).
      assert.deepEqual(ok('kxOpenDialog', [T('d\xfe')], { dialogs: [[T('re\xfc.md')]] }).reply, [T('re\xfc.md')]);
      assert.equal(ok('kxFolderDialog', [], { dialogs: [T('d\xfe')] }).reply, T('d\xfe'));
      assert.equal(ok('kxSaveAsDialog', [T('re\xfc.md')], { dialogs: [T('new\xf3.md')] }).reply, T('new\xf3.md'));
      assert.deepEqual(ok('kxPickFiles', [], { dialogs: [[T('pic\xff.png')]] }).reply, [T('pic\xff.png')]);
      // An existing name: the question names it, and the answer is that very file.
      const r = ok('kxImageSaveAsDialog', [T('pic\xff.png')], { dialogs: [T('out\xf2.png'), true] });
      assert.equal(r.reply, T('out\xf2.png'));
    }],
    ['kxStateSet and kxStateGet', () => {
      const st = { recent: [T('re\xfc.md')], tabs: [T('re\xfc.md'), T('d\xfe', 'in\xfd.txt')], folder: T('d\xfe') };
      ok('kxStateSet', [st]);
      assert.deepEqual(ok('kxStateGet', []).reply, st);
    }],
  ];

  for (const [name, check] of rows) test(name, check);

  test('the file clipboard carries the bytes', async (t) => {
    const d = await startDisplay();
    if (d.skip) return t.skip(d.skip);
    try {
      // One harness: the clipboard's owner must live while it is read and pasted.
      const input = [['kxFoClipboardSet', [T('re\xfc.md')], false], ['kxFoClipboardGet'], ['kxFoPaste', T('d\xfe')]]
        .map((l) => JSON.stringify(l)).join('\n') + '\n';
      const r = spawnSync(kxcallPath, ['-'], { env: userEnv(home, { DISPLAY: d.display }), input, timeout: 120000 });
      assert.equal(r.status, 0, r.stderr.toString());
      const [set, got, pasted] = r.stdout.toString('utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.equal(set, true);
      assert.deepEqual(got, { paths: [T('re\xfc.md')], cut: false });
      assert.deepEqual(pasted.paths, [T('d\xfe', 're\xfc.md')]);
      assert.ok(exists(at('d\xfe', 're\xfc.md')));
    } finally {
      d.stop();
    }
  });

  test('a name that is valid UTF-8 travels exactly as before', () => {
    fs.writeFileSync(path.join(docs, 'ünï 日本.md'), 'x');
    const r = call('kxLoad', [path.join(docs, 'ünï 日本.md')]);
    const raw = spawnSync(kxcallPath, ['kxLoad', path.join(docs, 'ünï 日本.md')], { env: userEnv(home) }).stdout.toString('utf8');
    assert.equal(r.reply.path, path.join(docs, 'ünï 日本.md'));
    assert.ok(raw.startsWith(`{"path":"${docs}/ünï 日本.md","name":"ünï 日本.md","dir":"${docs}",`), raw);
  });
});
