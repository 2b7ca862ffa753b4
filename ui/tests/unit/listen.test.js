'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../listen.js');

const pieces = (text) => L.chunkText(text).map((c) => text.slice(c.start, c.end));

test('chunks follow sentences and never join paragraphs', () => {
  const cases = [
    ['First one. Second one!\nNext paragraph here.', ['First one. ', 'Second one!', 'Next paragraph here.']],
    ['It costs 3.5 euros. Fine.', ['It costs 3.5 euros. ', 'Fine.']],
    ['See a.b and "quoted." Then more', ['See a.b and "quoted." ', 'Then more']],
    ['Para one\n\n\nPara two', ['Para one', 'Para two']],
    ['नमस्ते। दूसरा', ['नमस्ते। ', 'दूसरा']],
    ['你好。世界！', ['你好。', '世界！']],
    ['...\n--- \nReal text.', ['Real text.']],
  ];
  for (const [text, want] of cases) assert.deepEqual(pieces(text), want, text);
});

test('a long sentence is cut at spaces into chunks of at most 240 characters', () => {
  const words = [];
  for (let i = 0; words.join(' ').length < 600; i++) words.push('word' + i);
  const text = words.join(' ');
  const chunks = L.chunkText(text);
  assert.ok(chunks.length >= 3);
  for (const c of chunks) assert.ok(c.end - c.start <= 240, String(c.end - c.start));
  assert.equal(chunks.map((c) => text.slice(c.start, c.end)).join(''), text);
  for (const c of chunks.slice(1)) assert.equal(text[c.start], ' ');
  // No space at all: exactly 240 characters.
  const solid = 'x'.repeat(500);
  assert.deepEqual(L.chunkText(solid).map((c) => c.end - c.start), [240, 240, 20]);
});

test('language detection', () => {
  const cases = [
    ['The cat and the dog are in the house, and it is warm.', 'en'],
    ['Der Hund und die Katze sind nicht im Haus, aber es ist warm.', 'de'],
    ['El perro y la casa de los abuelos, que es muy grande.', 'es'],
    ['മലയാളം ഒരു ഭാഷയാണ് and a few English words', 'ml'],
    ['یہ ایک کتاب ہے', 'ur'],
    ['این یک کتاب است و پژوهش', 'fa'],
    ['هذه مدينة جميلة', 'ar'],
    ['Привіт, як справи? Це їжа', 'uk'],
    ['Привет, как дела?', 'ru'],
    ['日本語のテキストです', 'ja'],
    ['中文文本', 'zh'],
    ['12345 !!!', 'en'],
    ['zzz qqq', 'en'],
  ];
  for (const [text, want] of cases) assert.equal(L.detectLang(text), want, text);
});

test('voice ranking and labels', () => {
  const voices = [
    { name: 'espeak English', lang: 'en-GB', voiceURI: 'a', localService: true },
    { name: 'Microsoft Guy Online (Natural) - English (United States)', lang: 'en-US', voiceURI: 'b', localService: false },
    { name: 'Microsoft Aria Online (Natural) - English (United States)', lang: 'en-US', voiceURI: 'c', localService: false },
    { name: 'Microsoft Ava Multilingual Online (Natural)', lang: 'en-US', voiceURI: 'd', localService: false },
    { name: 'Some Neural', lang: 'en-AU', voiceURI: 'e', localService: true },
    { name: 'German', lang: 'de-DE', voiceURI: 'f', localService: true },
  ];
  assert.deepEqual(L.rankVoices(voices, 'en').map((v) => v.voiceURI), ['d', 'b', 'c', 'e', 'a']);
  assert.deepEqual(L.rankVoices(voices, 'de').map((v) => v.voiceURI), ['f']);
  assert.deepEqual(L.rankVoices(voices, 'fr'), []);
  assert.equal(L.voiceLabel('Microsoft Aria Online (Natural) - English (United States)'), 'Aria - English (United States)');
  assert.equal(L.voiceLabel('espeak English'), 'espeak English');
});

test('a saved place in a text of another length is scaled', () => {
  assert.equal(L.resumeAt({ pos: 50, len: 100 }, 100), 50);
  assert.equal(L.resumeAt({ pos: 50, len: 100 }, 200), 100);
  assert.equal(L.resumeAt(null, 100), 0);
  assert.equal(L.langName('ml'), 'Malayalam');
  assert.equal(L.langName('sw'), 'sw');
});

test('the voice menu groups the voices by language, the document\'s first', () => {
  const voices = [
    { name: 'French (France)', lang: 'fr-FR', voiceURI: 'fr1', localService: true },
    { name: 'English (America)+Annie', lang: 'en-US', voiceURI: 'en1', localService: true },
    { name: 'German', lang: 'de', voiceURI: 'de1', localService: true },
    { name: 'English (Great Britain)', lang: 'en_GB', voiceURI: 'en2', localService: true },
    { name: 'Some Neural', lang: 'en-AU', voiceURI: 'en3', localService: true },
    { name: 'Afrikaans', lang: 'af', voiceURI: 'af1', localService: true },
  ];
  const g = L.voiceGroups(voices, 'fr');
  assert.deepEqual(g.map((x) => x.label), ['French', 'Afrikaans', 'English', 'German']);
  assert.deepEqual(g[2].voices.map((v) => v.voiceURI), ['en3', 'en1', 'en2']);
  // Languages the page's own table lacks are named too; a voice of no language goes under Other.
  assert.deepEqual(L.voiceGroups([{ name: 'Welsh', lang: 'cy', voiceURI: 'cy1' }, { name: 'X', lang: '', voiceURI: 'x1' }], 'en')
    .map((x) => x.label), ['Other', 'Welsh']);
  assert.equal(L.voiceGroups(voices, 'en')[0].label, 'English');
  assert.deepEqual(L.voiceGroups([], 'en'), []);
});

test('reading starts on the computer\'s own voices where Edge is not installed', () => {
  const rows = [
    // chosen, Edge there, Edge failed before, engine
    [undefined, false, false, 'local'],
    [undefined, true, false, 'edge'],
    [undefined, true, true, 'local'],
    ['local', true, false, 'local'],
    ['edge', false, false, 'edge'],
    ['edge', true, true, 'local'],
    ['nonsense', false, false, 'local'],
  ];
  for (const [chosen, hasEdge, failed, want] of rows) assert.equal(L.startEngine(chosen, hasEdge, failed), want, JSON.stringify([chosen, hasEdge, failed]));
});
