// Entering Edit with real keys: on a big Markdown file the preview comes in by parts while the text
// area waits for the focus, and keys typed at once are not lost; round after round, with the focus
// coming back from another window, every key typed right after Ctrl+E lands where the caret goes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';

import { runProgram } from '../../tools/e2e/harness.mjs';
import { after, before, describe, openDesktop, sleep, test, until } from './session.mjs';

describe('entering Edit on a big file with real keys', { concurrency: false }, () => {
  let d, skip = '';
  before(async () => {
    const para = 'Some words of a paragraph that goes on for a while, to make a big file. ';
    const body = Array.from({ length: 6000 }, (_, i) => '## Part ' + i + '\n\n' + para.repeat(3) + '\n').join('\n');
    d = await openDesktop({ prefix: 'mq-edit-', files: { 'big.md': '# Big\n\n' + body, 'small.md': '# Small\n', 'other.md': '# Other\n' },
      args: (dir) => [path.join(dir, 'big.md')] });
    if (d.skip) { skip = d.skip; return; }
    await d.page().waitForFunction(() => kxApp.tabs().length === 1 && !kxApp.activeTab().drawing, null, { timeout: 60000 });
    const g = d.geometry(d.win);
    d.x('mousemove', '--window', d.win, Math.round(g.WIDTH * 0.7), Math.round(g.HEIGHT * 0.6), 'click', 1);
    await sleep(300);
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  test('keys typed right after Ctrl+E go into the text area, at its start', async (t) => {
    if (skip) return t.skip(skip);
    await d.focusPage();
    d.key('ctrl+e');
    d.x('type', '--delay', '40', 'Qz');
    await until(() => d.page().evaluate(() => {
      const ta = document.querySelector('.pane.active textarea');
      return ta && ta.value.startsWith('Qz# Big');
    }), 'the typed keys at the start of the text', 60000);
    const s = await d.page().evaluate(() => {
      const ta = document.querySelector('.pane.active textarea');
      return { focused: document.activeElement === ta, dirty: kxApp.activeTab().dirty, at: ta.selectionStart };
    });
    assert.deepEqual(s, { focused: true, dirty: true, at: 2 });
    // The preview comes in whole beside it.
    // The preview grows while it comes in: the wait gives up only when it stops growing.
    await until(() => d.page().evaluate(() => !kxApp.activeTab().drawing), 'the preview to be whole', 60000,
      () => d.page().evaluate(() => { const p = document.querySelector('.pane.active .preview'); return p ? p.childElementCount : 0; }));
  });

  // A file handed over from outside raises the window and opens as it loads: Ctrl+E and the keys
  // after it are for that file, never for the tab that was showing before it came.
  const tabs = () => d.page().evaluate(() => kxApp.tabs().map((t) => ({ name: t.name, mode: t.mode, dirty: t.dirty })));
  test('Ctrl+E right after a hand-over raised the window edits the file that came, not the one before', async (t) => {
    if (skip) return t.skip(skip);
    await d.page().evaluate((p) => kxApp.openPath(p), path.join(d.docs, 'small.md'));
    await d.page().evaluate(() => { for (const x of kxApp.tabs().filter((x) => x.name === 'big.md')) kxApp.closeTab(x.id, true); });
    await d.focusPage();
    const r = await runProgram([path.join(d.docs, 'big.md')], { home: d.app.home, env: { DISPLAY: d.display.display } });
    assert.equal(r.code, 0, r.stderr);
    d.key('ctrl+e');
    d.x('type', '--delay', '40', 'Qz');
    await until(async () => (await tabs()).some((x) => x.name === 'big.md' && x.mode === 'edit'), 'the handed-over file in Edit', 60000);
    const small = (await tabs()).find((x) => x.name === 'small.md');
    assert.deepEqual(small, { name: 'small.md', mode: 'view', dirty: false });
    // What is typed now goes into the text area on the screen.
    await until(() => d.page().evaluate(() => document.activeElement === document.querySelector('.pane.active textarea')), 'the text area to take the keys', 60000);
    d.x('type', '--delay', '40', 'W');
    await until(() => d.page().evaluate(() => document.querySelector('.pane.active textarea').value.includes('W')), 'the key in the shown text area');
    const shown = await d.page().evaluate(() => {
      const r = document.querySelector('.pane.active textarea').getBoundingClientRect();
      return kxApp.activeTab().name === 'big.md' && r.width > 100 && r.height > 100;
    });
    assert.ok(shown, 'the text area of the handed-over file is on the screen');
    assert.equal((await tabs()).find((x) => x.name === 'small.md').dirty, false);
  });
});

describe('Ctrl+E with real keys, round after round', { concurrency: false }, () => {
  let d, other, skip = '';
  const para = 'Words of a paragraph that runs on for a while so that the view has some length to it. ';
  const doc = '# Notes\n\n' + Array.from({ length: 80 }, (_, i) => `## Part ${i}\n\nText of part ${i}. ${para.repeat(2)}\n`).join('\n');
  const code = Array.from({ length: 400 }, (_, i) => `value_${i + 1} = ${i + 1}`).join('\n') + '\n';
  const value = () => d.page().evaluate(() => { const ta = document.querySelector('.pane.active textarea'); return ta ? ta.value : null; });
  const mode = () => d.page().evaluate(() => kxApp.activeTab().mode);
  const show = (name) => d.page().evaluate((n) => kxApp.activate(kxApp.tabs().find((t) => t.name === n).id), name);
  // The first block of the view under its top edge, as the reader sees it.
  const topText = () => d.page().evaluate(() => {
    const t = kxApp.activeTab();
    const sc = kxApp.scrollerOf(t);
    const r = sc.getBoundingClientRect();
    const x = t.docEl.getBoundingClientRect().left + (parseFloat(getComputedStyle(t.docEl).paddingLeft) || 0) + 12;
    for (let y = r.top + 2; y < r.top + 200; y += 4) {
      const el = document.elementFromPoint(x, y);
      const b = el && el.closest('h2, p');
      if (b) return b.textContent.slice(0, 30);
    }
    return '';
  });
  // The number of the line at the top of a code view, as its gutter shows it.
  // What read gives once the view has stopped moving: the same value twice in a row, a moment apart.
  async function settled(read) {
    let last = await read();
    const { v } = await until(async () => {
      await sleep(250);
      const now = await read();
      const same = now === last;
      last = now;
      return same ? { v: now } : null;
    }, 'the view to stop scrolling');
    return v;
  }
  const topNumber = () => d.page().evaluate(() => {
    const t = kxApp.activeTab();
    const g = t.body.querySelector('pre.gutter').getBoundingClientRect();
    const top = kxApp.scrollerOf(t).getBoundingClientRect().top;
    const at = document.caretRangeFromPoint(g.left + 4, Math.max(g.top, top) + 4);
    return Number(at.startContainer.data.slice(at.startOffset).split('\n')[0]);
  });
  async function leave() {
    d.key('Escape');
    await until(async () => (await mode()) === 'view', 'the view again');
  }
  // Another program's window takes the focus, then ours gets it back.
  async function awayAndBack() {
    await until(() => {
      d.x('windowactivate', '--sync', other.win);
      return d.x('getactivewindow') === other.win;
    }, 'the other window to take the focus');
    await d.focusPage();
  }

  before(async () => {
    d = await openDesktop({ prefix: 'mq-edit-rounds-', files: { 'notes.md': doc, 'values.py': code },
      args: (dir) => [path.join(dir, 'values.py'), path.join(dir, 'notes.md')], need: [['xmessage', 'x11-utils']] });
    if (d.skip) { skip = d.skip; return; }
    await d.page().waitForFunction(() => kxApp.tabs().length === 2 && !kxApp.activeTab().drawing);
    const proc = spawn('xmessage', ['-geometry', '300x120+20+20', 'another program'], { env: d.xenv, stdio: 'ignore' });
    other = { proc };
    // xmessage names no process on its window: it is found by its class.
    other.win = await until(() => d.x('search', '--onlyvisible', '--class', 'Xmessage').split('\n')[0], 'the other window');
  });
  after(async () => {
    if (other) other.proc.kill();
    if (d && !d.skip) await d.stop();
  });

  test('every key typed at once after Ctrl+E reaches the editor, in order, in every round', async (t) => {
    if (skip) return t.skip(skip);
    await show('notes.md');
    const words = [];
    for (let round = 0; round < 12; round++) {
      await awayAndBack();
      const word = 'w' + round + 'x';
      d.key('ctrl+e');
      d.x('type', '--delay', '15', word);
      words.push(word);
      // The caret stays where the last round left it, so the words follow each other.
      await until(async () => ((await value()) || '').startsWith(words.join('') + '# Notes'),
        `round ${round}: "${words.join('')}" at the start of the text`, 20000).catch(async (e) => {
        throw new Error(e.message + `; the text begins ${JSON.stringify(((await value()) || '').slice(0, 40))}`);
      });
      await leave();
    }
  });

  test('Ctrl+E puts the caret at the block the reader has at the top, or where it was while the view stayed', async (t) => {
    if (skip) return t.skip(skip);
    await show('notes.md');
    await d.focusPage();
    for (let i = 0; i < 6; i++) d.key('Next');
    await until(async () => /^Part \d+$|^Text of part/.test(await topText()), 'a part at the top of the view');
    const top = await settled(topText);
    const n = /(\d+)/.exec(top)[1];
    const want = /^Part/.test(top) ? `## Part ${n}\n` : `Text of part ${n}.`;
    d.key('ctrl+e');
    d.x('type', '--delay', '15', 'Qz');
    await until(async () => ((await value()) || '').includes('Qz' + want), `the keys before "${want}"`, 20000);
    // The text area shows that line near its top.
    const shown = await d.page().evaluate(() => {
      const ta = document.querySelector('.pane.active textarea');
      return ta.scrollTop > 0 && ta.selectionStart === ta.value.indexOf('Qz') + 2;
    });
    assert.ok(shown, 'the caret after the keys, in a text area scrolled down to it');
    await leave();
    // The view did not move: the caret comes back where it was.
    d.key('ctrl+e');
    d.x('type', '--delay', '15', 'Wy');
    await until(async () => ((await value()) || '').includes('QzWy' + want), 'the keys where the caret was', 20000);
    await leave();
    // A source file's line at the top of its view.
    await show('values.py');
    await d.focusPage();
    // The wheel over the view scrolls it.
    const mid = await d.page().evaluate(() => {
      const r = kxApp.scrollerOf(kxApp.activeTab()).getBoundingClientRect();
      return [Math.round(r.left + r.width / 4), Math.round(r.top + r.height / 2)];
    });
    d.x('mousemove', '--window', d.win, mid[0], mid[1]);
    for (let i = 0; i < 8; i++) d.x('click', '5');
    await until(async () => (await topNumber()) > 20, 'the view scrolled down');
    const no = await settled(topNumber);
    d.key('ctrl+e');
    d.x('type', '--delay', '15', 'Qz');
    await until(async () => ((await value()) || '').includes(`\nQzvalue_${no} = ${no}\n`), `the keys before line ${no}`, 20000);
    await leave();
  });
});
