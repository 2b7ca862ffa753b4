'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const F = require('../../fileops.js');

test('a path through the pairs of an operation', () => {
  const pairs = [{ from: '/a/b', to: '/c/b' }, { from: '/a/gone.txt', to: null }, { from: '/a', to: '/z' }];
  const cases = [
    ['/a/b', '/c/b'],
    ['/a/b/', '/c/b'],
    ['/a/b/deep/x.md', '/c/b/deep/x.md'],
    ['/a/gone.txt', null],
    ['/a/other', '/z/other'],
    ['/ab', undefined],
    ['/a/bc', '/z/bc'],
    ['/q', undefined],
  ];
  for (const [p, want] of cases) assert.equal(F.mapPath(p, pairs), want, p);
  assert.equal(F.mapPath('/x/y', [{ from: '/x', to: null }]), null);
});

test('where a dragged favourite lands', () => {
  const cases = [
    // from, to, after, length, index
    [0, 2, false, 4, 1],
    [0, 2, true, 4, 2],
    [3, 0, false, 4, 0],
    [3, 0, true, 4, 1],
    [1, 3, true, 4, 3],
    [2, 2, false, 4, 2],
  ];
  for (const [from, to, after, n, want] of cases) assert.equal(F.reorderIndex(from, to, after, n), want, `${from}->${to} ${after}`);
});

test('a menu stays inside the window', () => {
  assert.deepEqual(F.placeMenu(10, 10, 200, 300, 1000, 800), { left: 10, top: 10, height: 300, scroll: false });
  assert.deepEqual(F.placeMenu(900, 700, 200, 300, 1000, 800), { left: 796, top: 496, height: 300, scroll: false });
  assert.deepEqual(F.placeMenu(0, 0, 200, 900, 300, 600), { left: 4, top: 4, height: 592, scroll: true });
  assert.equal(F.placeMenu(900, 10, 2000, 10, 1000, 800).left, 4);
});

test('valid drop targets and the renamed part of a name', () => {
  assert.equal(F.validDest('/d', ['/d/a.txt'], true), false, 'a move onto the own folder');
  assert.equal(F.validDest('/d', ['/d/a.txt'], false), true, 'a copy onto the own folder');
  assert.equal(F.validDest('/d/sub', ['/d'], false), false, 'into its own sub-folder');
  assert.equal(F.validDest('/d', ['/d'], false), false);
  assert.equal(F.validDest('/dx', ['/d'], true), true);
  assert.equal(F.validDest('/e', ['/d/a', '/e/b'], true), true, 'one item moves');
  assert.deepEqual(F.stemRange('notes.md', false), [0, 5]);
  assert.deepEqual(F.stemRange('.bashrc', false), [0, 7]);
  assert.deepEqual(F.stemRange('a.b', true), [0, 3]);
  assert.deepEqual(F.stemRange('archive.tar.gz', false), [0, 11]);
  assert.equal(F.describe(['/x/y z.txt']), '"y z.txt"');
  assert.equal(F.describe(['/a', '/b']), '2 items');
  // A name of bytes that are not UTF-8 is described as shown: with U+FFFD.
  assert.equal(F.describe(['/x/bad\u{10FEFF}.md']), '"bad\ufffd.md"');
  assert.equal(F.plural(1, 'item', 'items'), '1 item');
});
