// Entering Edit on a big Markdown file with real keys: the preview comes in by parts while the text
// area waits for the focus, and keys typed at once are not lost but land at the start of the text.
import assert from 'node:assert/strict';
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
    await until(() => d.page().evaluate(() => !kxApp.activeTab().drawing), 'the preview to be whole', 60000);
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
