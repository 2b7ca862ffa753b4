// "Open with" on the Linux desktop: the MIME types registered are the ones the desktop gives real
// files of each kind, and the desktop shows our type icons for them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { haveProgram, makeHome, runKxcall, userEnv } from '../../tools/e2e/harness.mjs';

// A small real file of each kind: text for text kinds, the format's own signature for the others.
const bin = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p))));
const oggPage = (head) => bin('OggS', [0, 2], new Array(22).fill(0), head);
const magic = {
  '.pdf': bin('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n'),
  '.png': bin('\x89PNG\r\n\x1a\n\0\0\0\rIHDR'),
  '.apng': bin('\x89PNG\r\n\x1a\n\0\0\0\rIHDR'),
  '.jpg': bin('\xff\xd8\xff\xe0\0\x10JFIF\0'),
  '.jpeg': bin('\xff\xd8\xff\xe0\0\x10JFIF\0'),
  '.jfif': bin('\xff\xd8\xff\xe0\0\x10JFIF\0'),
  '.gif': bin('GIF89a\x01\0\x01\0'),
  '.webp': bin('RIFF\x1a\0\0\0WEBPVP8 '),
  '.avif': bin('\0\0\0\x1cftypavif\0\0\0\0avifmif1'),
  '.bmp': bin('BM\x3a\0\0\0\0\0\0\0\x36\0\0\0'),
  '.ico': bin('\0\0\x01\0\x01\0\x10\x10'),
  '.ttf': bin('\0\x01\0\0\0\x0a\0\x80\0\x03\0\x20'),
  '.otf': bin('OTTO\0\x0a\0\x80\0\x03\0\x20'),
  '.woff': bin('wOFF\0\x01\0\0'),
  '.woff2': bin('wOF2\0\x01\0\0'),
  '.mp3': bin('ID3\x04\0\0\0\0\0\0'),
  '.wav': bin('RIFF\x24\0\0\0WAVEfmt '),
  '.ogg': oggPage('\x01vorbis'),
  '.oga': oggPage('\x01vorbis'),
  '.opus': oggPage('OpusHead'),
  '.ogv': oggPage('\x80theora'),
  '.m4a': bin('\0\0\0\x20ftypM4A \0\0\0\0M4A mp42isom'),
  '.aac': bin('\xff\xf1\x50\x80\x02\x1f\xfc'),
  '.flac': bin('fLaC\0\0\0\x22'),
  '.weba': bin('\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm'),
  '.webm': bin('\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm'),
  '.mp4': bin('\0\0\0\x20ftypisom\0\0\x02\0isomiso2mp41'),
  '.m4v': bin('\0\0\0\x20ftypM4V \0\0\0\0M4V mp42isom'),
  '.mov': bin('\0\0\0\x14ftypqt  \0\0\0\0qt  '),
};
const texts = {
  '.json': '{"a": 1}\n',
  '.xml': '<?xml version="1.0"?>\n<a/>\n',
  '.html': '<!DOCTYPE html>\n<html><body>x</body></html>\n',
  '.htm': '<!DOCTYPE html>\n<html><body>x</body></html>\n',
  '.xhtml': '<?xml version="1.0"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><body/></html>\n',
  '.svg': '<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>\n',
  '.sh': '#!/bin/sh\necho hi\n',
  '.bash': '#!/bin/bash\necho hi\n',
  '.py': '#!/usr/bin/env python3\nprint(1)\n',
  '.ts': 'const x: number = 1;\nexport function f(a: string): void {}\n',
  '.vb': 'Module M\n  Sub Main()\n  End Sub\nEnd Module\n',
  '.md': '# Title\n\nText.\n',
  '.mdown': '# Title\n\nText.\n',
};

function sample(dir, ext) {
  const p = path.join(dir, 'sample' + ext);
  if (ext === '.docx') {
    // A package is found by its name alone; python's zipfile makes a real one.
    const r = spawnSync('/usr/bin/python3', ['-c', `import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('[Content_Types].xml','<Types/>')\nz.writestr('word/document.xml','<w:document/>')\nz.close()`, p]);
    assert.equal(r.status, 0, String(r.stderr));
  } else {
    fs.writeFileSync(p, magic[ext] || texts[ext] || 'line one of a text\nsecond = 2\n');
  }
  return p;
}

describe('"Open with" on the desktop', () => {
  test('every kind is registered under the MIME type the desktop gives its files, with our icon', (t) => {
    for (const p of ['xdg-mime', 'gio', 'update-mime-database']) if (!haveProgram(p)) return t.skip(p + ' is not installed');
    const home = makeHome();
    try {
      const types = JSON.parse(runKxcall(['kxTypes'], { home }).stdout).types.map((x) => x.ext);
      assert.equal(types.length, 93);
      const r = runKxcall(['kxAssociate', JSON.stringify(types)], { home });
      assert.equal(r.code, 0, r.stderr);
      const data = path.join(home, '.local', 'share');
      const entry = fs.readFileSync(path.join(data, 'applications', 'marrowquill.desktop'), 'utf8');
      const listed = new Set(entry.match(/\nMimeType=(.*)\n/)[1].split(';').filter(Boolean));
      assert.ok(fs.existsSync(path.join(data, 'mime', 'packages', 'marrowquill.xml')));
      // xdg-mime asks the desktop's own database (through gio) on a desktop session.
      const env = userEnv(home, { XDG_CURRENT_DESKTOP: 'GNOME' });
      const files = path.join(home, 'files');
      fs.mkdirSync(files);
      const wrong = [];
      for (const ext of types) {
        const f = sample(files, ext);
        const q = spawnSync('xdg-mime', ['query', 'filetype', f], { env, encoding: 'utf8' });
        const mime = q.stdout.trim();
        if (!listed.has(mime)) wrong.push(`${ext}: the desktop says ${mime || q.stderr.trim()}`);
        const info = spawnSync('gio', ['info', '-a', 'standard::icon', f], { env, encoding: 'utf8' }).stdout;
        const first = (info.match(/standard::icon: ([^,\n]+)/) || [])[1] || '';
        if (!first.startsWith('marrowquill-')) wrong.push(`${ext}: the desktop's icon is ${first || 'none'}`);
        // The icon lookup of a file manager: the named icon in the hicolor theme of the user.
        else if (!fs.existsSync(path.join(data, 'icons', 'hicolor', '48x48', 'mimetypes', first + '.png'))) wrong.push(`${ext}: no picture for ${first}`);
      }
      assert.deepEqual(wrong, []);
      // The cases a name-only guess got wrong.
      const type = (ext) => spawnSync('xdg-mime', ['query', 'filetype', path.join(files, 'sample' + ext)], { env, encoding: 'utf8' }).stdout.trim();
      assert.equal(type('.otf'), 'font/otf');
      assert.equal(type('.ts'), 'text/x-typescript');
      assert.equal(type('.vb'), 'text/x-vbnet');
      assert.ok(!listed.has('application/vnd.oasis.opendocument.formula-template'));

      // Unregistering takes the package and the icons away: the desktop's own answer comes back.
      const u = runKxcall(['kxAssociate', '[]'], { home });
      assert.equal(u.code, 0, u.stderr);
      assert.ok(!fs.existsSync(path.join(data, 'mime', 'packages', 'marrowquill.xml')));
      assert.ok(!fs.existsSync(path.join(data, 'applications', 'marrowquill.desktop')));
      assert.notEqual(type('.vb'), 'text/x-vbnet');
      const info = spawnSync('gio', ['info', '-a', 'standard::icon', path.join(files, 'sample.otf')], { env, encoding: 'utf8' }).stdout;
      assert.doesNotMatch(info, /marrowquill-/);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
