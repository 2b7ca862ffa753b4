// Text recognition and the read-aloud browser's start, reached through the bridge harness: the hook
// the page gets, checked against the tesseract command line on the same picture.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeHome, readLog, runKxcall } from '../../tools/e2e/harness.mjs';

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const have = (p) => spawnSync('sh', ['-c', `command -v ${p}`], { encoding: 'utf8' }).stdout.trim() !== '';

// The results of the ocrDone hooks on standard error, by request id.
function ocrHooks(stderr) {
  const out = {};
  for (const line of stderr.split('\n')) {
    const m = /ocrDone\((\d+), (.*)\)$/.exec(line);
    if (m) out[m[1]] = JSON.parse(m[2]);
  }
  return out;
}

describe('kxOcr and kxTtsStart through the bridge harness', () => {
  let home, skip = '';
  before(() => {
    home = makeHome();
    if (!have('tesseract')) skip = 'the tesseract command line is missing (package tesseract-ocr)';
    else if (!fs.existsSync(FONT)) skip = 'the DejaVu font is missing (package fonts-dejavu-core)';
    else if (spawnSync('/usr/bin/python3', ['-c', 'import PIL']).status !== 0) skip = 'python3-pil is missing';
  });
  after(() => fs.rmSync(home, { recursive: true, force: true }));

  test('a picture: true at once, then the hook with the command line\'s words, boxes around them, the size and en-US', (t) => {
    if (skip) return t.skip(skip);
    const pic = path.join(home, 'it\'s a card.png');
    const py = 'import sys\nfrom PIL import Image, ImageDraw, ImageFont\n' +
      'im = Image.new("RGB", (900, 230), "white")\nd = ImageDraw.Draw(im)\nf = ImageFont.truetype(sys.argv[2], 34)\n' +
      'd.text((30, 30), "Three words here", fill="black", font=f)\nd.text((30, 120), "Write to anna@example.org", fill="black", font=f)\n' +
      'im.save(sys.argv[1])\n';
    assert.equal(spawnSync('/usr/bin/python3', ['-c', py, pic, FONT]).status, 0);
    const r = runKxcall(['kxOcr', JSON.stringify(pic), '7'], { home });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'true\n');
    const got = ocrHooks(r.stderr)[7];
    assert.ok(got, r.stderr);
    assert.deepEqual(Object.keys(got), ['lines', 'width', 'height', 'lang', 'text']);
    assert.equal(got.width, 900);
    assert.equal(got.height, 230);
    assert.equal(got.lang, 'en-US');
    const cli = spawnSync('tesseract', [pic, '-', '-l', 'eng'], { encoding: 'utf8', env: { ...process.env, LANG: 'C.UTF-8' } });
    assert.equal(cli.status, 0, cli.stderr);
    const words = (s) => s.split(/\s+/).filter(Boolean);
    assert.deepEqual(words(got.text), words(cli.stdout));
    assert.deepEqual(got.lines.map((l) => l.text), ['Three words here', 'Write to anna@example.org']);
    // What the engine prints reaches the log as its own lines, saying whose they are.
    const log = readLog(home);
    assert.match(log, /\n\S+ \S+ INFO  tesseract: Estimating resolution as \d+\n/);
    for (const line of log.split('\n').filter(Boolean)) assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} /, line);
    assert.equal(got.text, got.lines.map((l) => l.text).join('\n'));
    for (const l of got.lines) {
      assert.equal(l.text, l.words.map((w) => w.text).join(' '));
      for (const w of l.words) {
        assert.ok(w.x >= l.x && w.y >= l.y && w.x + w.w <= l.x + l.w && w.y + w.h <= l.y + l.h, JSON.stringify([l, w]));
      }
      // The line's box is the union of its words', not larger.
      assert.equal(l.x, Math.min(...l.words.map((w) => w.x)));
      assert.equal(l.x + l.w, Math.max(...l.words.map((w) => w.x + w.w)));
    }
  });

  test('failures: the path errors from the call, a damaged picture as the hook\'s error alone', (t) => {
    if (skip) return t.skip(skip);
    const rel = runKxcall(['kxOcr', '"pictures/a.png"', '1'], { home });
    assert.equal(rel.code, 1);
    assert.match(rel.stderr, /^not an absolute path: pictures\/a\.png\n$/);
    const gone = path.join(home, 'nothing.png');
    const miss = runKxcall(['kxOcr', JSON.stringify(gone), '2'], { home });
    assert.equal(miss.code, 1);
    assert.equal(miss.stderr, 'file not found: ' + gone + '\n');
    const bad = path.join(home, 'damaged.png');
    fs.writeFileSync(bad, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(40, 7)]));
    const r = runKxcall(['kxOcr', JSON.stringify(bad), '3'], { home });
    assert.equal(r.stdout, 'true\n', r.stderr);
    const got = ocrHooks(r.stderr)[3];
    assert.ok(got, r.stderr);
    assert.deepEqual(Object.keys(got), ['error']);
    assert.ok(got.error.length > 0);
  });

  test('kxTtsStart without Microsoft Edge says so', (t) => {
    if (['microsoft-edge', 'microsoft-edge-stable', 'microsoft-edge-beta', 'microsoft-edge-dev'].some(have) ||
        fs.existsSync('/opt/microsoft/msedge/msedge')) return t.skip('Microsoft Edge is installed here');
    const r = runKxcall(['kxTtsStart'], { home });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Microsoft Edge is not installed\n');
  });
});
