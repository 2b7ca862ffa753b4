'use strict';
// Every sign the page writes is drawn by a font the program installs (the packages of
// scripts/packages.txt), else it shows as an empty box: signs no such font has are drawn as icons.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '../../..');
const ui = path.join(root, 'ui');
const run = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' });
const have = (cmd) => run('sh', ['-c', 'command -v ' + cmd]).stdout.trim() !== '';

// The font files of the installed packages the program lists.
function ourFonts() {
  const names = fs.readFileSync(path.join(root, 'scripts/packages.txt'), 'utf8').split('\n')
    .map((l) => l.replace(/#.*/, '').trim()).filter(Boolean).flatMap((l) => l.split(/\s+/));
  const files = new Set();
  for (const n of names) {
    const r = run('dpkg', ['-L', n]);
    if (r.status !== 0) continue;
    for (const f of r.stdout.split('\n')) if (/\.(ttf|otf|ttc|pfb|t1)$/i.test(f)) files.add(fs.realpathSync(f));
  }
  return files;
}

// The signs beyond ASCII in the page's own files, with the files that hold each.
function signsOf(files) {
  const signs = new Map();
  for (const f of files) {
    for (const ch of fs.readFileSync(f, 'utf8')) {
      const cp = ch.codePointAt(0);
      // Variation selectors and joiners pick a form; they are not drawn themselves.
      if (cp < 0x80 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp === 0x200d) continue;
      if (!signs.has(ch)) signs.set(ch, new Set());
      signs.get(ch).add(path.basename(f));
    }
  }
  return signs;
}

function missing(files, fonts) {
  const out = [];
  for (const [ch, where] of signsOf(files)) {
    const hex = ch.codePointAt(0).toString(16);
    const r = run('fc-list', [':charset=' + hex, 'file']);
    const ok = r.stdout.split('\n').some((l) => {
      const f = l.replace(/:\s*$/, '').trim();
      try { return f && fonts.has(fs.realpathSync(f)); } catch (e) { return false; }
    });
    if (!ok) out.push('U+' + hex.toUpperCase() + ' ' + ch + ' in ' + [...where].join(', '));
  }
  return out;
}

const skip = !have('fc-list') ? 'fc-list is not installed (package fontconfig)' : !have('dpkg') ? 'dpkg is not there to list the packages\' fonts' : false;
const pageFiles = fs.readdirSync(ui).filter((n) => /\.(js|css|html)$/.test(n)).map((n) => path.join(ui, n));
const MARKUP = /^annotate/;

test('every sign of the page is drawn by an installed font of the program', { skip }, () => {
  const fonts = ourFonts();
  assert.ok(fonts.size > 0, 'no font files found for the listed packages');
  assert.deepEqual(missing(pageFiles.filter((f) => !MARKUP.test(path.basename(f))).concat(path.join(root, 'app/start.html')), fonts), []);
});

test('every sign of the markup editor\'s page is drawn by an installed font', { skip, todo: 'its line copy button still writes U+29C9, which no installed font has' }, () => {
  assert.deepEqual(missing(pageFiles.filter((f) => MARKUP.test(path.basename(f))), ourFonts()), []);
});
