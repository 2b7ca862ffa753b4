'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const L = require('../../lib.js');
const R = L.rec;

test('recording settings: outside values read as their defaults', () => {
  assert.deepEqual(R.settings({}), {
    dir: '', format: 'mp4', fps: 30, mic: false, micDevice: '', system: false, cursor: true, stopKey: 'ctrl+shift+r',
  });
  const odd = R.settings({ recDir: 5, recFormat: 'avi', recFps: '60', recMic: 'yes', recMicDevice: null, recSystem: 1,
    recCursor: 0, recStopKey: '' });
  assert.deepEqual(odd, R.settings(null));
  const set = R.settings({ recDir: '/v', recFormat: 'gif', recFps: 15, recMic: true, recMicDevice: 'Mic [USB] 2',
    recSystem: true, recCursor: false, recStopKey: 'ctrl+f9' });
  assert.deepEqual(set, { dir: '/v', format: 'gif', fps: 15, mic: true, micDevice: 'Mic [USB] 2', system: true,
    cursor: false, stopKey: 'ctrl+f9' });
});

test('the start request carries the region in virtual-desktop coordinates', () => {
  const rs = R.settings({ recFormat: 'webm', recFps: 24, recMic: true, recMicDevice: 'Built-in' });
  const o = R.startOpts({ x: -1920, y: 200 }, { x: 10, y: 20, w: 641, h: 361 }, rs);
  assert.deepEqual(o, { region: { x: -1910, y: 220, w: 641, h: 361 }, fps: 24, cursor: true, mic: true,
    micDevice: 'Built-in', system: false, format: 'webm', dir: '', countdown: 3 });
  assert.deepEqual(R.startOpts({}, { x: 1, y: 2, w: 3, h: 4 }, rs).region, { x: 1, y: 2, w: 3, h: 4 });
});

test('the bar clock: two digits each, whole seconds, negative as 0', () => {
  const cases = [[0, '00:00:00'], [-3, '00:00:00'], [59.99, '00:00:59'], [65, '00:01:05'], [3600 + 61, '01:01:01'],
    [100 * 3600, '100:00:00'], [undefined, '00:00:00'], ['x', '00:00:00']];
  for (const [s, t] of cases) assert.equal(R.clock(s), t, String(s));
});

test('the bar follows each status: message, buttons, dot and its end', () => {
  const rows = [
    // state, extra, msg, pause label, pause on, stop on, end
    ['preparing', { progress: 0 }, 'Getting ready…', 'Pause', false, true, false],
    ['preparing', { progress: 0.426 }, 'Getting FFmpeg… 42%', 'Pause', false, true, false],
    ['countdown', { countdown: 2 }, 'Starting in 2', 'Pause', false, true, false],
    ['recording', {}, '', 'Pause', true, true, false],
    ['pausing', {}, '', 'Pause', false, false, false],
    ['paused', {}, 'Paused', 'Resume', true, true, false],
    ['stopping', {}, 'Saving…', 'Pause', false, false, false],
    ['done', {}, '', 'Pause', false, false, true],
    ['error', {}, '', 'Pause', false, false, true],
    ['idle', {}, '', 'Pause', false, true, true],
  ];
  for (const [state, extra, msg, pause, pauseOn, stopOn, end] of rows) {
    const v = R.view({ state, seconds: 3.7, ...extra });
    assert.deepEqual(v, { dot: 'rec-dot ' + state, time: '00:00:03', pause, pauseOn, stopOn, msg, end }, state);
  }
});

test('the end of a recording: its notes, then the saved file or the failure', () => {
  assert.deepEqual(R.endToasts({ state: 'done', path: '/v/Recording 2026-01-02 030405.mp4', w: 1280, h: 720,
    duration: 65.4, notes: ['No H.264 encoder works on this PC, so the recording is saved as WebM.'] }), [
    ['No H.264 encoder works on this PC, so the recording is saved as WebM.', false],
    ['Recording saved: Recording 2026-01-02 030405.mp4 (1280×720, 00:01:05)', false],
  ]);
  // A failed probe leaves the size out.
  assert.deepEqual(R.endToasts({ state: 'done', path: '/v/a.gif' }), [['Recording saved: a.gif', false]]);
  assert.deepEqual(R.endToasts({ state: 'error', error: 'nothing was recorded' }),
    [['Recording failed: nothing was recorded', true]]);
  assert.deepEqual(R.endToasts({ state: 'idle' }), []);
  assert.deepEqual(R.endToasts(null), []);
});

test('the microphone choice keeps the saved device, else takes the first', () => {
  assert.deepEqual(R.micChoice([], true, 'x', true),
    { entries: [['', 'No microphone found']], value: '', store: false });
  assert.deepEqual(R.micChoice(undefined, false, '', false),
    { entries: [['', 'Found when FFmpeg has been downloaded (first recording)']], value: '', store: false });
  const names = ['Built-in Audio Analog Stereo', 'USB Mic [front]'];
  assert.deepEqual(R.micChoice(names, true, 'USB Mic [front]', true).value, 'USB Mic [front]');
  assert.equal(R.micChoice(names, true, 'USB Mic [front]', true).store, false);
  assert.deepEqual(R.micChoice(names, true, 'gone', true),
    { entries: names.map((n) => [n, n]), value: names[0], store: true });
  assert.equal(R.micChoice(names, true, 'gone', false).store, false);
});
