// File names that are not UTF-8 in the real window: opened from the tree, moved to the Trash and
// converted, with real clicks and keys. Shown with U+FFFD, carried as their bytes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { sourceDir } from '../../tools/e2e/harness.mjs';
import { after, before, describe, listHasFocusAfterOpening, openDesktop, sleep, test, until } from './session.mjs';

const L = createRequire(import.meta.url)(path.join(sourceDir, 'ui', 'lib.js'));
const bytes = (s) => Buffer.from(s, 'latin1');

describe('names that are not UTF-8 in the real window', { concurrency: false }, () => {
  let d, docs, win, x, page, skip = '';
  const at = (name) => bytes(docs + '/' + name);
  const T = (name) => L.pathFromBytes([...at(name)]);
  // A tree row's middle in the window's coordinates, found by the path it carries.
  const rowCentre = (p) => page().evaluate((q) => {
    const el = [...document.querySelectorAll('#tree .row')].find((r) => r.dataset.path === q);
    if (!el) return null;
    const r = el.querySelector('.name').getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, 40)), Math.round(r.top + r.height / 2)];
  }, p);
  async function clickRow(p, button = 1) {
    const [cx, cy] = await until(() => rowCentre(p), 'the row of ' + p);
    x('mousemove', '--window', win, cx, cy, 'click', button);
    await sleep(200);
  }
  // An element's middle, scrolled into view first as a user would (the Convert panel is taller than the window).
  async function clickSel(sel) {
    const [cx, cy] = await until(() => page().evaluate((s) => {
      const el = document.querySelector(s);
      if (!el || !el.offsetParent) return null;
      el.scrollIntoView({ block: 'center' });
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, sel), sel);
    x('mousemove', '--window', win, cx, cy, 'click', 1);
    await sleep(200);
  }
  const tabOpen = (p) => page().evaluate((q) => window.kxApp.tabs().some((t) => t.path === q), p);

  before(async () => {
    d = await openDesktop({
      prefix: 'mq-desktop-paths-',
      args: (dir) => {
        fs.writeFileSync(bytes(dir + '/bad\xff.md'), '# Bad name\n\nThe bytes of this name are not UTF-8.\n');
        fs.writeFileSync(bytes(dir + '/gone\xfe.md'), '# Gone\n');
        fs.writeFileSync(bytes(dir + '/conv\xfd.md'), '# Convert me\n');
        fs.writeFileSync(bytes(dir + '/old\xff name\xfe.md'), '# Rename me\n');
        return [dir];
      },
    });
    if (d.skip) { skip = d.skip; return; }
    ({ docs, win, x, page } = d);
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  test('a click on its row opens it; the tree and the tab show U+FFFD', async (t) => {
    if (skip) return t.skip(skip);
    const p = T('bad\xff.md');
    await clickRow(p);
    await until(() => tabOpen(p), 'the tab');
    await page().waitForFunction(() => /are not UTF-8/.test(document.getElementById('content').textContent));
    const shown = await page().evaluate((q) => ({
      row: [...document.querySelectorAll('#tree .row')].find((r) => r.dataset.path === q).textContent,
      tab: document.querySelector('.tab.active .tname').textContent,
      title: document.title,
    }), p);
    assert.ok(shown.row.endsWith('bad\ufffd.md'), shown.row);
    assert.equal(shown.tab, 'bad\ufffd.md');
    assert.match(shown.title, /^bad\ufffd\.md/);
    d.shot(win, 'paths-open');
  });

  test('Delete asks, then moves it to the Trash under its own bytes', async (t) => {
    if (skip) return t.skip(skip);
    const p = T('gone\xfe.md');
    await clickRow(p);
    // The list keeps the focus while the document it opened shows.
    await listHasFocusAfterOpening(page, p);
    d.key('Delete');
    const q = await d.question();
    d.shot(q, 'paths-trash-question');
    x('windowactivate', '--sync', q);
    // Cancel has the focus: the next button is "Move to Trash".
    d.key('Tab', 'space');
    await d.noQuestion();
    await until(() => !fs.existsSync(at('gone\xfe.md')), 'the file to leave its folder');
    const trash = path.join(d.app.home, '.local', 'share', 'Trash');
    assert.ok(fs.existsSync(bytes(trash + '/files/gone\xfe.md')));
    const info = fs.readFileSync(bytes(trash + '/info/gone\xfe.md.trashinfo'), 'latin1');
    assert.ok(info.includes('\nPath=' + docs + '/gone%FE.md\n'), info);
    await until(async () => !(await rowCentre(p)), 'the row to go');
    await until(() => page().evaluate(() => document.getElementById('toast').textContent), 'the toast');
    assert.equal(await page().evaluate(() => document.getElementById('toast').textContent), 'Moved "gone\ufffd.md" to the Trash');
  });

  test('Convert from its menu writes the result under a name of the same bytes', async (t) => {
    if (skip) return t.skip(skip);
    const p = T('conv\xfd.md');
    await clickRow(p, 3);
    await page().waitForSelector('.wjmenu .mi');
    const convertRow = await page().evaluate(() => {
      const rows = [...document.querySelectorAll('.wjmenu .mi')];
      const i = rows.findIndex((r) => r.querySelector('.lb').textContent === 'Convert…');
      rows.forEach((r, k) => { if (k === i) r.id = 'paths-convert-row'; });
      return i;
    });
    assert.ok(convertRow >= 0, 'the menu has Convert…');
    await clickSel('#paths-convert-row');
    await page().waitForSelector('#convert .cv-chip');
    assert.equal(await page().textContent('#convert .cv-chip .cv-name'), 'conv\ufffd.md');
    await clickSel('#convert .cv-target[data-to="html"]');
    await until(() => page().evaluate(() => !document.querySelector('#convert .cv-go').disabled), 'Convert to be enabled');
    await clickSel('#convert .cv-go');
    await until(() => page().evaluate(() => !!document.querySelector('#convert .cv-result')), 'the result row', 120000)
      .catch(async (e) => {
        throw new Error(e.message + '; the status says ' + await page().textContent('#convert .cv-status') + '; log: ' + d.app.logText().slice(-1500));
      });
    const row = await page().textContent('#convert .cv-result');
    assert.match(row, /^✔ conv\ufffd\.md → conv\ufffd\.html/);
    assert.ok(fs.readFileSync(at('conv\xfd.html'), 'utf8').includes('Convert me'));
    d.shot(win, 'paths-convert');
  });

  test('F2 shows the name as everywhere else; a rename keeps the bytes of the part it leaves', async (t) => {
    if (skip) return t.skip(skip);
    const p = T('old\xff name\xfe.md');
    await clickRow(p);
    await listHasFocusAfterOpening(page, p);
    d.key('F2');
    await page().waitForSelector('#tree .wj-rename');
    const field = await page().evaluate(() => {
      const el = document.querySelector('#tree .wj-rename');
      return { value: el.value, sel: el.value.slice(el.selectionStart, el.selectionEnd) };
    });
    assert.deepEqual(field, { value: 'old\ufffd name\ufffd.md', sel: 'old\ufffd name\ufffd' });
    d.shot(win, 'paths-rename-field');
    // "old" becomes "new"; the rest of the name is left as it was.
    d.key('Home', 'shift+Right', 'shift+Right', 'shift+Right');
    x('type', '--delay', '40', 'new');
    d.key('Return');
    await until(() => fs.existsSync(at('new\xff name\xfe.md')), 'the renamed file under the bytes it kept')
      .catch((e) => { throw new Error(e.message + '; the folder holds ' + JSON.stringify(fs.readdirSync(bytes(docs), { encoding: 'latin1' }))); });
    assert.ok(!fs.existsSync(at('old\xff name\xfe.md')));
    await until(() => tabOpen(T('new\xff name\xfe.md')), 'the tab to follow');
  });
});
