// Printing a PDF tab with real keys and clicks: the desktop's print dialog comes up for the file
// itself, and Print to File leaves the PDF's own pages, every one at its own size.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { after, before, describe, have, openDesktop, test, until } from './session.mjs';

// A PDF of pages of the given sizes (points), each with one line of text.
function pdfOf(pages) {
  const objs = [];
  const add = (s) => objs.push(s);
  add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const parent = pages.length * 2 + 2;
  const kids = [];
  for (const [w, h, text] of pages) {
    const stream = `BT /F1 24 Tf 40 ${h - 80} Td (${text}) Tj ET`;
    const c = add(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${parent} 0 R /MediaBox [0 0 ${w} ${h}] /Contents ${c} 0 R /Resources << /Font << /F1 1 0 R >> >> >>`));
  }
  add(`<< /Type /Pages /Kids [${kids.map((k) => k + ' 0 R').join(' ')}] /Count ${kids.length} >>`);
  const root = add(`<< /Type /Catalog /Pages ${parent} 0 R >>`);
  let out = '%PDF-1.4\n';
  const at = [];
  objs.forEach((o, i) => { at.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + at.map((o) => String(o).padStart(10, '0') + ' 00000 n \n').join('');
  out += `trailer\n<< /Size ${objs.length + 1} /Root ${root} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const PAGES = [[595, 842, 'Page one A4'], [842, 595, 'Page two landscape'], [612, 1008, 'Page three legal']];

// What poppler reads in a PDF: its page sizes and its text, page by page.
function readPdf(file) {
  const info = spawnSync('pdfinfo', ['-l', '99', file], { encoding: 'utf8', timeout: 30000 });
  assert.equal(info.status, 0, info.stderr);
  const sizes = [...info.stdout.matchAll(/^Page +\d+ size: +([\d.]+) x ([\d.]+) pts/gm)].map((m) => [Number(m[1]), Number(m[2])]);
  const text = spawnSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(text.status, 0, text.stderr);
  return { sizes, pages: text.stdout.split('\f').map((p) => p.trim()).filter(Boolean) };
}

describe('printing a PDF tab with real keys and clicks', { concurrency: false }, () => {
  let d, skip = '';
  const toast = () => d.page().evaluate(() => { const t = document.getElementById('toast'); return t.hidden ? '' : t.textContent; });
  // The program's print dialog, with the keyboard in it.
  async function printDialog() {
    const q = await d.question();
    assert.equal(d.x('getwindowname', q), 'Print');
    await until(() => {
      d.x('windowactivate', '--sync', q);
      return d.x('getactivewindow') === q;
    }, 'the print dialog to take the focus');
    return q;
  }

  before(async () => {
    if (!have('pdfinfo') || !have('pdftotext')) { skip = 'pdfinfo is not installed (package poppler-utils)'; return; }
    d = await openDesktop({ prefix: 'mq-desktop-print-', files: { 'doc.pdf': pdfOf(PAGES) }, args: (dir) => [path.join(dir, 'doc.pdf')] });
    if (d.skip) { skip = d.skip; return; }
    await d.page().waitForFunction(() => kxApp.tabs().length === 1 && kxApp.activeTab().kind === 'pdf');
  });
  after(async () => {
    if (d && !d.skip) await d.stop();
  });

  test('Ctrl+P gives the print dialog for the file; Print to File saves the PDF\'s own pages at their sizes', async (t) => {
    if (skip) return t.skip(skip);
    const src = readPdf(path.join(d.docs, 'doc.pdf'));
    assert.deepEqual(src.sizes, PAGES.map(([w, h]) => [w, h]));
    await d.focusPage();
    d.key('ctrl+p');
    await printDialog();
    d.shot(d.questions()[0], 'print-dialog');
    // The only printer here is Print to File, chosen already: Print is not greyed, and Enter
    // prints. Its file is the PDF's name in the home folder (no Documents folder is set up).
    d.key('Return');
    const out = path.join(d.app.home, 'doc.pdf');
    await until(() => fs.existsSync(out), 'the printed file');
    await d.noQuestion();
    await until(async () => (await toast()) === 'Saved doc.pdf', 'the toast that says where it went');
    const got = readPdf(out);
    assert.deepEqual(got.sizes, src.sizes);
    assert.deepEqual(got.pages, ['Page one A4', 'Page two landscape', 'Page three legal']);
    assert.deepEqual(got.pages, src.pages);
    // Nothing of ours is left beside it.
    assert.deepEqual(fs.readdirSync(d.app.home).filter((n) => /marrowquill|\.tmp$/.test(n)), []);
  });

  test('"Print / PDF" by a click offers the last printer and folder again; Escape prints nothing', async (t) => {
    if (skip) return t.skip(skip);
    const out = path.join(d.app.home, 'doc.pdf');
    fs.rmSync(out);
    await d.page().evaluate(() => { const el = document.getElementById('toast'); el.hidden = true; el.textContent = ''; });
    const box = await d.page().evaluate(() => {
      const r = document.getElementById('btn-print').getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
    });
    await d.focusPage();
    d.x('mousemove', '--window', d.win, box[0], box[1], 'click', '1');
    await printDialog();
    d.key('Escape');
    await d.noQuestion();
    // The page's print call has ended, with nothing printed.
    await until(() => d.page().evaluate(() => !kxApp.isPrinting()), 'the print call to end');
    assert.ok(!fs.existsSync(out));
    assert.equal(await toast(), '');
    // Again, and Enter: Print to File is chosen already.
    await d.focusPage();
    d.x('mousemove', '--window', d.win, box[0], box[1], 'click', '1');
    await printDialog();
    d.key('Return');
    await until(() => fs.existsSync(out), 'the printed file');
    assert.deepEqual(readPdf(out).sizes, PAGES.map(([w, h]) => [w, h]));
  });
});
