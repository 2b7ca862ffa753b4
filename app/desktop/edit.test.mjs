// Entering Edit on a big Markdown file with real keys: the preview comes in by parts while the text
// area waits for the focus, and keys typed at once are not lost but land at the start of the text.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openDesktop, sleep, until } from './session.mjs';

describe('entering Edit on a big file with real keys', { concurrency: false }, () => {
  let d, skip = '';
  before(async () => {
    const para = 'Some words of a paragraph that goes on for a while, to make a big file. ';
    const body = Array.from({ length: 6000 }, (_, i) => '## Part ' + i + '\n\n' + para.repeat(3) + '\n').join('\n');
    d = await openDesktop({ prefix: 'mq-edit-', files: { 'big.md': '# Big\n\n' + body }, args: (dir) => [path.join(dir, 'big.md')] });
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
});
