'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../convert.js');

const row = (to, extra = {}) => ({ to, steps: ['src', to], engines: null, missing: null, label: '', multi: false, cost: 1, ...extra });

test('the page format of a file', () => {
  const cases = [
    ['/home/u/report.DOCX', 'docx'],
    ['/home/u/site.tgz', 'tar.gz'],
    ['/home/u/Site.TAR.GZ', 'tar.gz'],
    ['/home/u/my.folder/README', ''],
    ['/home/u/notes.', ''],
    ['/home/u/a.b.c.Png', 'png'],
    ['plain', ''],
  ];
  for (const [p, want] of cases) assert.equal(C.pageFormat(p), want, p);
});

test('categories and display names', () => {
  assert.equal(C.categoryOf('docx'), 'Documents');
  assert.equal(C.categoryOf('csvs'), 'Spreadsheets & data');
  assert.equal(C.categoryOf('png-frames'), 'Images');
  assert.equal(C.categoryOf('txt-lf'), 'Text & checksums');
  assert.equal(C.categoryOf('xyz'), 'Other');
  assert.equal(C.displayName('docx'), 'Word (docx)');
  assert.equal(C.displayName('tar.gz'), 'tar.gz');
  assert.equal(C.displayName('webp'), 'WEBP');
  assert.equal(C.displayName('constructor'), 'CONSTRUCTOR');
  assert.equal(C.engineName('ffmpeg'), 'FFmpeg (install the ffmpeg package)');
  assert.equal(C.engineName('nosuch'), 'nosuch');
});

test('targets shared by every format keep the first answer\'s rows', () => {
  const docx = [row('pdf', { label: 'from docx' }), row('html'), row('odt')];
  const xlsx = [row('html', { label: 'from xlsx' }), row('pdf'), row('csv')];
  const common = C.commonTargets([docx, xlsx]);
  assert.deepEqual(common.map((r) => r.to), ['pdf', 'html']);
  assert.equal(common[0].label, 'from docx');
  assert.deepEqual(C.commonTargets([docx, null]), []);
  assert.deepEqual(C.commonTargets([]), []);
});

test('targets are asked for by format, a font by its file', () => {
  const files = ['/a/x.docx', '/b/y.DOCX', '/a/f.woff', '/a/g.woff', '/a/f.woff', '/a/h.TTF', '/a/z.csv', '/a/README'];
  assert.deepEqual(C.targetQueries(files), ['docx', '/a/f.woff', '/a/g.woff', '/a/h.TTF', 'csv', '']);
  assert.deepEqual(C.targetQueries([]), []);
});

test('filter by format, display name or category; groups in their order', () => {
  const rows = [row('zip'), row('png'), row('docx'), row('jpg'), row('mystery'), row('mp3')];
  assert.deepEqual(C.filterTargets(rows, ' IMA ').map((r) => r.to), ['png', 'jpg']);
  assert.deepEqual(C.filterTargets(rows, 'word').map((r) => r.to), ['docx']);
  assert.deepEqual(C.filterTargets(rows, '').length, 6);
  const groups = C.groupTargets(rows);
  assert.deepEqual(groups.map((g) => g.name), ['Documents', 'Images', 'Audio', 'Archives', 'Other']);
  assert.deepEqual(groups[1].rows.map((r) => r.to), ['png', 'jpg']);
});

test('chip tooltips and the note line', () => {
  const direct = row('pdf', { label: 'exact page layout' });
  assert.equal(C.chipTitle(direct), 'PDF – direct · exact page layout');
  const chain = row('mp4', { steps: ['gif', 'png', 'mp4'], missing: ['ffmpeg'], engines: ['ffmpeg'] });
  // An engine this build never downloads is one to install.
  assert.equal(C.chipTitle(chain), 'MP4 – via PNG · needs FFmpeg (install the ffmpeg package), not installed');
  assert.equal(C.noteLine(chain), 'ℹ conversion goes GIF → PNG → MP4 · needs FFmpeg (install the ffmpeg package), not installed');
  // One whose download the build pins comes on first use.
  const fetched = row('avif', { missing: ['magick', 'office'], engines: ['magick', 'office'], downloads: ['magick'] });
  assert.equal(C.chipTitle(fetched), 'AVIF – direct · first use downloads ImageMagick (install the imagemagick package) · needs LibreOffice (install it free from https://www.libreoffice.org), not installed');
  assert.equal(C.noteLine(fetched), 'ℹ needs LibreOffice (install it free from https://www.libreoffice.org), not installed · first use downloads ImageMagick (install the imagemagick package)');
  assert.equal(C.noteLine(row('txt')), '');
  const two = row('x', { missing: ['magick', 'pdfjs'] });
  assert.equal(C.noteLine(two), 'ℹ needs ImageMagick (install the imagemagick package) and the PDF page renderer (inside the program; needs Chromium), not installed');
});

test('option rows by target and source', () => {
  const keys = (t, s) => C.optionRows(t, s).map((r) => r.key);
  assert.deepEqual(keys('jpg', 'png'), ['quality', 'maxside', 'background']);
  assert.deepEqual(keys('png', 'png'), ['maxside', 'background']);
  // The lossless WebP writer has no use for a quality.
  assert.deepEqual(keys('webp', 'jpg'), ['maxside', 'background']);
  assert.deepEqual(keys('webp', 'pdf'), ['maxside', 'background', 'pages', 'dpi']);
  assert.deepEqual(keys('ico', 'png'), ['maxside', 'background', 'sizes']);
  assert.deepEqual(keys('datauri', 'png'), []);
  assert.deepEqual(keys('pdf', 'docx'), ['paper']);
  assert.deepEqual(keys('png', 'pdf'), ['maxside', 'background', 'pages', 'dpi']);
  assert.deepEqual(keys('mp3', 'wav'), ['bitrate']);
  assert.deepEqual(keys('mp4', 'mkv'), ['crf', 'maxheight']);
  assert.deepEqual(keys('jpg', 'mp4'), ['quality', 'maxside', 'background', 'at']);
  assert.deepEqual(keys('srt', 'vtt'), ['shift']);
});

test('options sent with a job', () => {
  const values = { quality: '75', sizes: '16,32', crf: '28', maxside: '', background: '#fff', paper: 'A4', shift: '-1500', pages: '3' };
  // Only the rows shown for the target count: a quality typed for pictures does not reach a video.
  assert.deepEqual(C.collectOptions(values, C.optionRows('jpg', 'png')), { quality: 75, background: '#fff' });
  assert.deepEqual(C.collectOptions(values, C.optionRows('ico', 'png')), { background: '#fff', sizes: '16,32' });
  assert.deepEqual(C.collectOptions(values, C.optionRows('webp', 'jpg')), { background: '#fff' });
  assert.deepEqual(C.collectOptions(values, C.optionRows('mp4', 'mkv')), { crf: 28, quality: 28 });
  assert.deepEqual(C.collectOptions(values, C.optionRows('srt', 'vtt')), { shift: -1500 });
  assert.deepEqual(C.collectOptions(values, C.optionRows('png', 'pdf')), { background: '#fff', pages: '3' });
  assert.deepEqual(C.collectOptions({ dpi: '1.5e2' }, C.optionRows('png', 'pdf')), { dpi: '1.5e2' });
  assert.deepEqual(C.collectOptions({}, C.optionRows('pdf', 'md')), {});
});

test('texts of the panel', () => {
  assert.equal(C.countText(0), 'No files yet: add some, or open a document first');
  assert.equal(C.countText(1), '1 file');
  assert.equal(C.countText(3), '3 files');
  assert.equal(C.hintText(2, ['jpg', 'mp3'], []), 'These files have no format in common to convert to; convert them in groups of the same type.');
  assert.equal(C.hintText(1, ['xyz'], []), 'Marrowquill has no conversion for .xyz files yet.');
  assert.equal(C.hintText(1, ['md'], [row('html')]), '');
  assert.equal(C.hintText(0, [], []), '');
  assert.equal(C.fmtBytes(1023), '1023 B');
  assert.equal(C.fmtBytes(1536), '1.5 KB');
  assert.equal(C.fmtBytes(3 * 1048576 + 104858), '3.1 MB');
  assert.deepEqual(C.progressOf({ index: 1, total: 4, fraction: 0.5, file: 'b.md' }), { pct: 38, status: 'Converting 2 of 4: b.md (50%)' });
  assert.deepEqual(C.progressOf({ index: 0, total: 0, fraction: 0, file: 'a.md' }), { pct: 0, status: 'Converting 1 of 0: a.md' });
  assert.equal(C.summaryOf([{ ok: true }, { ok: false }, { ok: true }]), '2 of 3 converted, 1 failed');
  assert.equal(C.summaryOf([]), '0 of 0 converted');
  // Stopped is no failure.
  assert.equal(C.summaryOf([{ ok: true }, { ok: false, error: 'cancelled' }]), '1 of 2 converted, 1 stopped');
  assert.equal(C.summaryOf([{ ok: false, error: 'no converter' }, { ok: true }, { ok: false, error: 'cancelled' }]),
    '1 of 3 converted, 1 failed, 1 stopped');
});

test('a stopped job counts every file of it, and its bar ends where it stopped', () => {
  const stop = { ok: false, error: 'cancelled' };
  const rows = [
    // results, total, last progress, summary, bar
    [[stop], 2, 20, '0 of 2 converted, 1 stopped, 1 not started', 20],
    [[{ ok: true }, stop], 5, 30, '1 of 5 converted, 1 stopped, 3 not started', 30],
    // The converter's own error on the file the stop came during: stopped all the same.
    [[{ ok: true }, { ok: false, error: 'ffmpeg ended' }], 4, 0, '1 of 4 converted, 1 stopped, 2 not started', 25],
    [[{ ok: true }, { ok: false, error: 'no converter' }], 2, 50, '1 of 2 converted, 1 failed', 100],
    [[{ ok: true }, stop], 2, 90, '1 of 2 converted, 1 stopped', 90],
    [[], 3, 0, '0 of 3 converted, 3 not started', 0],
  ];
  for (const [results, total, last, summary, bar] of rows) {
    assert.equal(C.summaryOf(results, total), summary);
    assert.equal(C.doneBar(results, total, last), bar, summary);
  }
});
