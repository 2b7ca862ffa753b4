'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const O = require('../../ocr.js');

const ents = (line) => O.findEntities(line).map((e) => [e.kind, e.text, e.target]);

test('entities in recognised lines', () => {
  const cases = [
    ['Call +44 20 7946 0958 or mail anna.b@example.co.uk.', [
      ['tel', '+44 20 7946 0958', 'tel:+442079460958'],
      ['email', 'anna.b@example.co.uk', 'mailto:anna.b@example.co.uk']]],
    ['Visit https://example.com/a/1234567890 today', [
      ['web', 'https://example.com/a/1234567890', 'https://example.com/a/1234567890']]],
    ['www.shop.example.store/offers!', [['web', 'www.shop.example.store/offers', 'https://www.shop.example.store/offers']]],
    ['See Example.COM for more', [['web', 'Example.COM', 'https://Example.COM']]],
    ['At 48.8584, 2.2945 stands a tower', [['geo', '48.8584, 2.2945', 'https://www.openstreetmap.org/search?query=48.8584%2C2.2945']]],
    ['Phone (020) 7946 0958', [['tel', '(020) 7946 0958', 'tel:02079460958']]],
    ['Order 1234567 shipped', []],
    ['Call 9876543210', [['tel', '9876543210', 'tel:9876543210']]],
    ['Total 12.50 euros', []],
  ];
  for (const [line, want] of cases) assert.deepEqual(ents(line), want, line);
  const e = O.findEntities('Mail me: bob@example.org')[0];
  assert.equal(e.tip, 'Write to bob@example.org');
  assert.equal(e.icon, '✉');
});

test('street addresses and the note', () => {
  assert.equal(O.looksLikeAddress('221B Baker Street'), true);
  assert.equal(O.looksLikeAddress('Flat 4, MG Road'), true);
  assert.equal(O.looksLikeAddress('Baker Street'), false);
  assert.equal(O.looksLikeAddress('Stroad 12'), false);
  assert.equal(O.noteText(3, 0, 'en-US'), '3 lines · en-US');
  assert.equal(O.noteText(3, 1, ''), '3 lines, 1 link');
  assert.equal(O.noteText(2, 4, 'de-DE'), '2 lines, 4 links · de-DE');
  assert.equal(O.webURL('a b&c'), 'https://duckduckgo.com/?q=a%20b%26c');
});
