'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../lib.js');

test('paths compare exactly, with one key', () => {
  const cases = [
    ['/home/a/b.md', '/home/a/b.md', true],
    ['/home/a/b.md', '/home/a/B.MD', false],
    ['/home/a//b.md', '/home/a/b.md', true],
    ['/home/a/', '/home/a', true],
    [' /home/a ', '/home/a', true],
    ['', '', false],
    ['/', '/', true],
  ];
  for (const [a, b, want] of cases) assert.equal(L.same(a, b), want, a + ' vs ' + b);
  assert.equal(L.pathKey('/a//b/'), '/a/b');
  assert.equal(L.pathKey('//'), '/');
});

test('base and folder of a path', () => {
  const cases = [
    ['/home/me/notes.md', 'notes.md', '/home/me'],
    ['/notes.md', 'notes.md', '/'],
    ['/', '/', '/'],
    ['notes.md', 'notes.md', 'notes.md'],
  ];
  for (const [p, b, d] of cases) {
    assert.equal(L.base(p), b, 'base ' + p);
    assert.equal(L.dirOf(p), d, 'dirOf ' + p);
  }
});

test('under a folder, relative hit paths and the folders on the way', () => {
  assert.ok(L.isUnder('/docs/a.md', '/docs'));
  assert.ok(L.isUnder('/docs/a.md', '/docs/'));
  assert.ok(!L.isUnder('/docsx/a.md', '/docs'));
  assert.ok(!L.isUnder('/docs', '/docs'));
  assert.ok(!L.isUnder('/Docs/a.md', '/docs'));
  assert.ok(L.isUnder('/docs/a.md', '/'));
  assert.equal(L.relPath('/r/docs/a.md', '/r'), 'docs/a.md');
  assert.equal(L.relPath('/docs/a.md', '/'), 'docs/a.md');
  assert.equal(L.relPath('/elsewhere/a.md', '/r'), '/elsewhere/a.md');
  assert.deepEqual(L.foldersBetween('/r', '/r/a/b/c.md'), ['/r/a', '/r/a/b']);
  assert.deepEqual(L.foldersBetween('/r', '/r/c.md'), []);
  assert.deepEqual(L.foldersBetween('/', '/docs/a.md'), ['/docs']);
  assert.deepEqual(L.foldersBetween('/r', '/x/c.md'), []);
});

test('the up button stops at the top', () => {
  assert.equal(L.parentFolder('/'), null);
  assert.equal(L.parentFolder(''), null);
  assert.equal(L.parentFolder('/home'), '/');
  assert.equal(L.parentFolder('/home/me/'), '/home');
});

test('CRLF files open clean, turn clean again when typed back, and keep CRLF', () => {
  const disk = 'one\r\ntwo\r\n';
  assert.equal(L.eolOf(disk), '\r\n');
  assert.equal(L.eolOf('one\ntwo\n'), '\n');
  assert.equal(L.eolOf('single line'), '\n');
  const inEditor = L.toLF(disk); // what a text area holds
  assert.equal(L.isDirtyText(inEditor, disk), false);
  assert.equal(L.isDirtyText('one\ntwo!\n', disk), true);
  assert.equal(L.isDirtyText('one\ntwo\n', disk), false);
  assert.equal(L.withEol('one\ntwo!\n', '\r\n'), 'one\r\ntwo!\r\n');
  assert.equal(L.withEol('a\r\nb', '\n'), 'a\nb');
  assert.equal(L.withEol('a\nb\r\n', '\r\n'), 'a\r\nb\r\n');
});

test('window title', () => {
  assert.equal(L.titleFor('notes.md'), 'notes.md – Marrowquill');
  assert.equal(L.titleFor(''), 'Marrowquill');
});

test('recent files: newest first, no duplicates, at most 12', () => {
  let list = [];
  for (let i = 1; i <= 13; i++) list = L.pushRecent(list, '/d/f' + i + '.md');
  assert.equal(list.length, 12);
  assert.equal(list[0], '/d/f13.md');
  assert.ok(!list.includes('/d/f1.md'));
  list = L.pushRecent(list, '/d/f5.md');
  assert.equal(list[0], '/d/f5.md');
  assert.equal(list.filter((p) => p === '/d/f5.md').length, 1);
  assert.equal(list.length, 12);
  // Another case is another file here.
  list = L.pushRecent(['/d/A.md'], '/d/a.md');
  assert.deepEqual(list, ['/d/a.md', '/d/A.md']);
  assert.deepEqual(L.pushRecent(null, '/x'), ['/x']);
});

test('which tab becomes active after a close', () => {
  // [n tabs, closed index, index in the remaining list]
  const cases = [
    [3, 1, 1], // middle closed: the third takes its place
    [3, 2, 1], // last closed: the one before it
    [3, 0, 0],
    [1, 0, -1], // only tab: none (welcome page)
  ];
  for (const [n, i, want] of cases) assert.equal(L.activeAfterClose(n, i), want, n + '/' + i);
  assert.equal(L.cycleIndex(3, 2, 1), 0);
  assert.equal(L.cycleIndex(3, 0, -1), 2);
  assert.equal(L.cycleIndex(1, 0, 1), 0);
});

test('content zoom stays between 40 % and 400 %', () => {
  let z = 1;
  for (let i = 0; i < 20; i++) z = L.zoomStep(z, 1);
  assert.equal(z, 4);
  assert.equal(L.zoomPercent(z), '400%');
  for (let i = 0; i < 40; i++) z = L.zoomStep(z, -1);
  assert.equal(z, 0.4);
  assert.equal(L.zoomStep(1, 1), 1.1);
  assert.equal(L.zoomStep(1, -1), 0.91);
});

test('picture zoom bounds and fitting', () => {
  let s = 1;
  for (let i = 0; i < 30; i++) s = L.clampImgScale(s / 1.25);
  assert.equal(s, 0.05);
  assert.equal(L.clampImgScale(100), 20);
  assert.equal(L.fitScale(1024, 768, 100, 100, 0), 1); // never enlarges
  assert.equal(L.fitScale(524, 1024, 1000, 500, 0), 0.5);
  // A quarter turn swaps width and height.
  assert.equal(L.fitScale(524, 1024, 1000, 500, 90), 1);
  assert.equal(L.fitScale(1024, 524, 500, 1000, 270), 1);
});

test('find in the editor: counting and stepping with wrap-around', () => {
  const text = 'Alpha beta ALPHA gamma alpha';
  assert.equal(L.countMatches(text, 'alpha'), 3);
  assert.equal(L.countMatches(text, ''), 0);
  assert.equal(L.countMatches('aaaa', 'a', 3), 3);
  assert.equal(L.countMatches('x'.repeat(20000), 'x'), 10000);
  assert.equal(L.findFrom(text, 'alpha', 0, false), 0);
  assert.equal(L.findFrom(text, 'alpha', 5, false), 11);
  assert.equal(L.findFrom(text, 'alpha', 24, false), 0); // wraps
  assert.equal(L.findFrom(text, 'alpha', 11, true), 0);
  assert.equal(L.findFrom(text, 'alpha', 0, true), 23); // wraps backwards
  assert.equal(L.findFrom(text, 'zeta', 0, false), -1);
  assert.equal(L.findCounter(2, 7), '2 of 7');
  assert.equal(L.findCounter(0, 0), 'No matches');
});

test('new file names and their first line', () => {
  assert.equal(L.newFileName('/d/Notes'), '/d/Notes.md');
  assert.equal(L.newFileName('/d/a.b.txt'), '/d/a.b.txt');
  assert.equal(L.newFileName('/d/x.reallylong'), '/d/x.reallylong.md');
  assert.equal(L.newFileContent('/d/Notes.md'), '# Notes\n\n');
  assert.equal(L.newFileContent('/d/a.b.txt'), '# a.b\n\n');
});

test('sidebar width is clamped and rounded', () => {
  assert.equal(L.clampSideWidth(100, 1000), 160);
  assert.equal(L.clampSideWidth(900, 1000), 700);
  assert.equal(L.clampSideWidth(250.6, 1000), 251);
  assert.equal(L.clampSideWidth(250, 200), 200); // the larger of 200 and 70 %
  assert.equal(L.clampSideWidth(undefined, 1000), 300);
});

test('file addresses to paths', () => {
  assert.equal(L.fileUrlToPath('file:///home/me/My%20docs/a.md'), '/home/me/My docs/a.md');
  assert.equal(L.fileUrlToPath('file:///home/a%23b/c.md#part'), '/home/a#b/c.md');
  assert.equal(L.fileUrlToPath('file://localhost/x/y.md'), '/x/y.md');
  assert.equal(L.fileUrlToPath('file://server/share/a.md'), '//server/share/a.md');
  assert.equal(L.fileUrlToPath('https://example.com/'), null);
  // Bytes that are no UTF-8 come back in the program's form of the path, not cut or replaced.
  assert.equal(L.fileUrlToPath('file:///tmp/bad%FF%C3%A9.md'), '/tmp/bad\u{10FEFF}\u00e9.md');
  assert.equal(L.fileUrlToPath('file:///tmp/%E6%97%A5'), '/tmp/\u65e5');
  assert.equal(L.fragmentOf('file:///a/other.md#part'), 'part');
  assert.equal(L.fragmentOf('file:///a/other.md'), '');
});

test('addresses allowed in rendered documents', () => {
  const allowed = ['https://example.com/x', 'http://a', 'mailto:me@example.com', 'tel:+123', 'file:///home/a.png',
    '#part', 'data:image/png;base64,AAAA', 'DATA:IMAGE/JPEG;base64,AA', 'data:image/svg+xml,<svg/>'];
  const refused = ['javascript:alert(1)', ' JaVaScRiPt:alert(1)', 'java\tscript:alert(1)', 'vbscript:x',
    'data:text/html,<script>alert(1)</script>', 'data:image/png', 'ftp://x', 'relative/path.png', '', 'blob:abc'];
  for (const u of allowed) assert.ok(L.isSafeUrl(u), u);
  for (const u of refused) assert.ok(!L.isSafeUrl(u), u);
});

test('escaping and the marked search excerpt', () => {
  assert.equal(L.esc('<a href="x">&</a>'), '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
  assert.equal(L.markFirst('see <b>Foo</b> foo', 'foo'), 'see &lt;b&gt;<mark>Foo</mark>&lt;/b&gt; foo');
  assert.equal(L.markFirst('<x>', 'zz'), '&lt;x&gt;');
});

test('sizes, extensions and line counts', () => {
  assert.equal(L.fmtSize(1023), '1023 B');
  assert.equal(L.fmtSize(1024), '1.0 KB');
  assert.equal(L.fmtSize(1048575), '1024.0 KB');
  assert.equal(L.fmtSize(1048576), '1.00 MB');
  assert.equal(L.extOf('/d/Notes.MD'), '.md');
  assert.equal(L.extOf('/d.x/Makefile'), '');
  assert.equal(L.extOf('/d/x.tar.gz'), '.gz');
  assert.equal(L.lineCount('a\nb\n'), 3);
  assert.equal(L.lineCount(''), 1);
});

test('scripts in HTML, JSON pretty-printing and language guesses', () => {
  assert.ok(L.hasScript('<SCRIPT>x</SCRIPT>'));
  assert.ok(L.hasScript('<script\nsrc=x>'));
  assert.ok(!L.hasScript('<scripts>'));
  assert.equal(L.prettyJson('{"a":1}'), '{\n  "a": 1\n}');
  assert.equal(L.prettyJson('{\n  "a": 1\n}\n'), null);
  assert.equal(L.prettyJson('{bad'), null);
  assert.ok(L.acceptGuess('python', 40, 600));
  assert.ok(!L.acceptGuess('python', 9, 100));
  assert.ok(!L.acceptGuess('python', 12, 1200));
  assert.ok(!L.acceptGuess('plaintext', 50, 100));
});

test('saved scroll positions are whole pixels by path', () => {
  assert.deepEqual(L.viewFor([{ path: '/a/B.md', scroll: 10.6 }, { path: '/c', scroll: 0 }]), { '/a/B.md': { scroll: 11 }, '/c': { scroll: 0 } });
});

test('a name becomes a CSS string that holds it as it is', () => {
  const cases = [
    ['a.md', '"a.md"'],
    ['', '""'],
    ['say "hi".md', '"say \\"hi\\".md"'],
    ['back\\slash.txt', '"back\\\\slash.txt"'],
    ['two\nlines.md', '"two\\a lines.md"'],
    ['tab\there', '"tab\\9 here"'],
    ['Grüße ✓.md', '"Grüße ✓.md"'],
  ];
  for (const [name, want] of cases) assert.equal(L.cssString(name), want, JSON.stringify(name));
  assert.equal(L.cssString(null), '""');
});

test('the line where the editor puts its caret: a rendered block found in its Markdown text', () => {
  const md = '# Title\n\nFirst para with **bold** words.\n\n## Second\n\nSome [linked](x.md) text here\nand more.\n\n' +
    '```\n# not a heading\n```\n\nSetext head\n-----------\n\n- item one\n- item two\n';
  const cases = [
    // headings before the block, whether it is one, its text, the line
    [0, true, 'Title', 0],
    [1, false, 'First para with bold words.', 2],
    [1, true, 'Second', 4],
    [2, false, 'Some linked text here and more.', 6],
    [2, false, '# not a heading', 10],
    [2, true, 'Setext head', 13],
    [3, false, 'item two', 17],
    [3, false, 'words nowhere in it', 13],
  ];
  for (const [before, heading, text, line] of cases) assert.equal(L.mdBlockLine(md, before, heading, text), line, text);
  assert.equal(L.mdBlockLine('a\r\nb\r\n\r\nc d', 0, false, 'c d'), 3);
  assert.deepEqual([L.lineStart('ab\ncd\n', 0), L.lineStart('ab\ncd\n', 1), L.lineStart('ab\ncd\n', 2), L.lineStart('ab\ncd\n', 9)], [0, 3, 6, 6]);
  assert.deepEqual([L.lineOf('ab\ncd\n', 0), L.lineOf('ab\ncd\n', 3), L.lineOf('ab\ncd\n', Infinity)], [0, 1, 2]);
});

test('paths whose bytes are no UTF-8', () => {
  // The same table as the program's own: bytes, then the text the program sends for them.
  const rows = [
    [[0x2f, 0x61], '/a'],
    [[0x2f, 0xc3, 0xbc, 0xe6, 0x97, 0xa5, 0xef, 0xbf, 0xbd], '/\u00fc\u65e5\ufffd'],
    [[0x2f, 0xff], '/\u{10FEFF}'],
    [[0x2f, 0x61, 0xc3], '/a\u{10FEC3}'],
    [[0x2f, 0xc0, 0xaf], '/\u{10FEC0}\u{10FEAF}'],
    [[0x2f, 0xed, 0xa0, 0x80], '/\u{10FEED}\u{10FEA0}\u{10FE80}'],
    [[0x2f, 0xf4, 0x8f, 0xba, 0x80], '/\u{10FEF4}\u{10FE8F}\u{10FEBA}\u{10FE80}'],
    [[0x2f, 0xf4, 0x8f, 0xb9, 0xbf, 0xf0, 0x9f, 0x98, 0x80], '/\u{10FE7F}\u{1F600}'],
  ];
  for (const [bytes, text] of rows) assert.equal(L.pathFromBytes(bytes), text, JSON.stringify(bytes));
  assert.equal(L.shown('/tmp/bad\u{10FEFF}.md'), '/tmp/bad\ufffd.md');
  assert.equal(L.shown('/tmp/\u{10FE7F}\u00e9'), '/tmp/\u{10FE7F}\u00e9');
  // Joined, split and compared like any other path.
  const dir = '/tmp/d\u{10FEE9}';
  assert.equal(L.base(dir + '/x\u{10FEFF}.md'), 'x\u{10FEFF}.md');
  assert.equal(L.dirOf(dir + '/x.md'), dir);
  assert.equal(L.extOf('/tmp/x\u{10FEFF}.MD'), '.md');
  assert.ok(L.isUnder(dir + '/x.md', dir));
  // A name edited in its shown form: what the user left keeps its stray bytes.
  const name = 'old\u{10FEFF} name\u{10FEFE}.md';
  const edits = [
    ['old\ufffd name\ufffd.md', name, 'nothing changed'],
    ['new\ufffd name\ufffd.md', 'new\u{10FEFF} name\u{10FEFE}.md', 'the start changed'],
    ['old\ufffd name\ufffd.txt', 'old\u{10FEFF} name\u{10FEFE}.txt', 'the end changed'],
    ['old\ufffd other\ufffd.md', 'old\u{10FEFF} other\u{10FEFE}.md', 'the middle changed'],
    ['fresh.md', 'fresh.md', 'all of it changed'],
    ['old\ufffd.md', 'old\u{10FEFF}.md', 'a part cut out'],
    ['x\ufffd', 'x\ufffd', 'a U+FFFD typed anew stays one'],
  ];
  for (const [edited, want, what] of edits) assert.equal(L.keepBytes(name, edited), want, what);
  assert.equal(L.keepBytes('plain.md', 'plain2.md'), 'plain2.md');
});
