// The page's scripts as files: each one parses and is strict, the pure helpers use each other
// without a circle, and the host's start script (carried in the program beside the page) does what
// the page relies on before any of them runs.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const src = process.env.MQ_SOURCE_DIR || path.resolve(__dirname, '../../..');
const uiDir = path.join(src, 'ui');
const startScript = path.join(src, 'platform', 'page_start.js');
const pageScripts = () => fs.readdirSync(uiDir).filter((n) => n.endsWith('.js')).map((n) => path.join(uiDir, n));

test('every page script parses as a script and runs strict', () => {
  const files = [...pageScripts(), startScript];
  assert.ok(files.length > 30, files.length);
  for (const f of files) {
    const text = fs.readFileSync(f, 'utf8');
    assert.doesNotThrow(() => new vm.Script(text, { filename: f }), f);
    assert.match(text, /^\s*'use strict';/m, f + ' is not strict');
  }
});

test('the page scripts that take each other in form no circle', () => {
  const uses = new Map();
  for (const f of pageScripts()) {
    const text = fs.readFileSync(f, 'utf8');
    const deps = [...text.matchAll(/require\('\.\/([\w-]+\.js)'\)/g)].map((m) => m[1]);
    uses.set(path.basename(f), deps);
  }
  // lib.js takes the screen tools' rules in; they take the path helpers below it, never lib.js.
  assert.deepEqual(uses.get('lib-snip.js'), ['lib-path.js']);
  assert.deepEqual(uses.get('lib-path.js'), []);
  const state = new Map();
  const visit = (n, trail) => {
    if (state.get(n) === 'done') return;
    assert.notEqual(state.get(n), 'open', 'a circle: ' + [...trail, n].join(' -> '));
    state.set(n, 'open');
    for (const d of uses.get(n) || []) visit(d, [...trail, n]);
    state.set(n, 'done');
  };
  for (const n of uses.keys()) visit(n, []);
});

// The start script in a document of its own: the globals the page sees, its channel to the program,
// its keys.
function runStart({ href = 'file:///ui/index.html', top = true } = {}) {
  const sent = [];
  const listeners = [];
  const g = {
    location: { href },
    performance: { now: () => 0 },
    document: { createElement: () => ({}), head: { append() {} } },
    addEventListener: (type, fn, capture) => listeners.push({ type, fn, capture: !!capture }),
    secretChannel: (msg) => sent.push(JSON.parse(msg)),
    closed: 0,
  };
  g.window = g;
  g.globalThis = g;
  g.kx = { closeActive: () => { g.closed++; } };
  g.top = top ? g : { postMessage() {} };
  const ctx = vm.createContext(g);
  const fn = vm.runInContext('(' + fs.readFileSync(startScript, 'utf8') + '\n)', ctx, { filename: startScript });
  fn({ channel: 'secretChannel', settle: 'secretSettle', accel: 'secretAccel', names: ['kxLoad', 'kxSetDirty'], page: 'file:///ui/index.html' });
  const key = (init) => {
    const e = { key: '', keyCode: 0, ctrlKey: false, altKey: false, shiftKey: false, repeat: false, prevented: false, stopped: false,
      preventDefault() { this.prevented = true; }, stopImmediatePropagation() { this.stopped = true; }, ...init };
    for (const l of listeners.filter((x) => x.type === 'keydown')) l.fn(e);
    return e;
  };
  return { g, sent, listeners, key };
}

test('the start script gives the page its bound functions and nothing else', async () => {
  const { g, sent } = runStart();
  assert.equal(g.secretChannel, undefined, 'the channel is gone from the page');
  assert.equal(typeof g.kxLoad, 'function');
  const p = g.kxLoad('/a.md');
  assert.deepEqual(sent, [{ id: 1, name: 'kxLoad', args: ['/a.md'] }]);
  g.secretSettle(1, true, { path: '/a.md' });
  assert.deepEqual(await p, { path: '/a.md' });
  const q = g.kxLoad('/b.md');
  g.secretSettle(2, false, 'file not found: /b.md');
  await assert.rejects(q, (e) => e === 'file not found: /b.md');
  // Another document of the window gets no bound function at all.
  const other = runStart({ href: 'file:///elsewhere/page.html' });
  assert.equal(other.g.kxLoad, undefined);
});

test('the start script takes Ctrl+W and Ctrl+F4 for the tab and keeps the browser\'s leaving keys', () => {
  const { g, key } = runStart();
  const w = key({ key: 'w', keyCode: 0x57, ctrlKey: true });
  assert.ok(w.prevented && w.stopped);
  assert.equal(g.closed, 1);
  key({ key: 'F4', keyCode: 0x73, ctrlKey: true, repeat: true });
  assert.equal(g.closed, 1, 'a held key closes one tab');
  const altF4 = key({ key: 'F4', keyCode: 0x73, ctrlKey: true, altKey: true });
  assert.ok(!altF4.prevented);
  for (const k of [{ key: 'F5' }, { key: 'r', ctrlKey: true }, { key: 'ArrowLeft', altKey: true }, { key: 'I', ctrlKey: true, shiftKey: true }])
    assert.ok(key(k).prevented, JSON.stringify(k));
  assert.ok(!key({ key: 'b', ctrlKey: true }).prevented, 'the page\'s own keys pass');
});
