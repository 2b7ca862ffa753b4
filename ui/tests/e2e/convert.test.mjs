// The Convert screen against the real program: picking files, shared targets, a real conversion
// followed to its result, stopping a job.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { skipReason, startApp, tempDir, write, until, clickAction } from './app.mjs';

const skip = skipReason() || false;

// The page loads convert.js itself once index.html names it; until then the test adds it.
async function withConvert(page) {
  const loaded = await page.evaluate(() => !!(window.kx && window.kx.convertFiles));
  if (!loaded) await page.addScriptTag({ url: 'convert.js' });
  await page.waitForFunction(() => window.kx && typeof window.kx.convertFiles === 'function');
}
const targetsOf = (page) => page.$$eval('#convert .cv-target', (els) => els.map((e) => e.dataset.to));
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

test('files picked through the dialog share their targets; unrelated files get the hint', { skip }, async (t) => {
  const dir = tempDir('mq-conv-');
  const csv = write(path.join(dir, 'people.csv'), 'name,age\nAda,36\n');
  const json = write(path.join(dir, 'people.json'), '[{"name":"Ada","age":36}]\n');
  const tga = write(path.join(dir, 'photo.tga'), 'not really a picture');
  // Every kind the program reads can be packed, encoded and summed as it is; a kind it does not read
  // shares nothing with a TGA picture.
  const odd = write(path.join(dir, 'notes.xyz'), 'x');
  const app = await startApp({ args: [dir], dialogs: [{ open: [csv, json] }, { open: [] }] });
  t.after(() => app.close());
  const { page } = app;
  await withConvert(page);

  // The toolbar's button with no document open: hidden, and when pressed anyway the panel has no files.
  await page.waitForSelector('#btn-convert', { state: 'attached' });
  assert.ok(await page.isHidden('#btn-convert'));
  await page.evaluate(() => document.getElementById('btn-convert').click());
  await page.waitForSelector('#convert:not([hidden])');
  assert.equal(await page.textContent('#convert .cv-count'), 'No files yet: add some, or open a document first');
  assert.equal(await page.locator('#convert .cv-chip').count(), 0);

  await page.click('#convert button:text-is("Add files…")');
  await page.waitForFunction(() => document.querySelectorAll('#convert .cv-chip').length === 2);
  assert.equal(await page.textContent('#convert .cv-count'), '2 files');
  assert.deepEqual(await texts(page, '#convert .cv-chip .cv-ext'), ['.csv', '.json']);
  await page.waitForSelector('#convert .cv-target');
  const both = await targetsOf(page);
  const fromCsv = await page.evaluate(() => window.kxConvTargets('csv'));
  const fromJson = await page.evaluate(() => window.kxConvTargets('json'));
  const want = fromCsv.map((r) => r.to).filter((to) => fromJson.some((r) => r.to === to));
  assert.deepEqual([...both].sort(), [...want].sort());
  assert.ok(both.length > 0, 'a table and a tree share targets');
  assert.ok(!both.includes('csv') && !both.includes('json'), 'each source is missing from the other\'s list');
  // Both are text files too: they share the re-encodings, checksums and base64 as well as the tables.
  const cats = await texts(page, '#convert .cv-cat');
  assert.equal(cats[0] === 'Documents' ? cats[1] : cats[0], 'Spreadsheets & data');
  assert.ok(cats.includes('Text & checksums'), cats.join());

  // A cancelled dialog adds nothing.
  await page.click('#convert button:text-is("Add files…")');
  await until(async () => (await page.locator('#convert .cv-chip').count()) === 2, 'the chips to stay');

  // The filter keeps targets by name, display name or category.
  await page.fill('#convert .cv-filter', ' NDJ');
  await until(async () => (await targetsOf(page)).join() === 'ndjson', 'the filter');
  await page.fill('#convert .cv-filter', 'zzz');
  await page.waitForSelector('#convert .cv-none');
  assert.equal(await page.textContent('#convert .cv-none'), 'No format matches "zzz".');

  // Removing a chip leaves the other file and its own targets.
  await page.fill('#convert .cv-filter', '');
  await page.click('#convert .cv-chip:nth-child(2) .cv-x');
  await until(async () => (await page.textContent('#convert .cv-count')) === '1 file', 'one file left');
  await until(async () => (await targetsOf(page)).length === fromCsv.length, 'the targets of csv alone');
  await page.click('#convert button:text-is("Clear")');
  await until(async () => (await page.textContent('#convert .cv-count')).startsWith('No files yet'), 'no files');
  assert.equal(await page.locator('#convert .cv-target').count(), 0);

  await page.evaluate(([a, b]) => window.kx.convertFiles([a, b]), [tga, odd]);
  await page.waitForFunction(() => document.querySelector('#convert .cv-hint').textContent !== '');
  assert.equal(await page.textContent('#convert .cv-hint'),
    'These files have no format in common to convert to; convert them in groups of the same type.');
  assert.equal(await page.locator('#convert .cv-target').count(), 0);
  assert.equal(await page.inputValue('#convert .cv-filter'), '');

  await page.evaluate((p) => window.kx.convertFiles([p]), odd);
  await page.waitForFunction(() => document.querySelector('#convert .cv-hint').textContent !== '');
  assert.equal(await page.textContent('#convert .cv-hint'), 'Marrowquill has no conversion for .xyz files yet.');

  // Escape closes the panel when no job runs.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#convert', { state: 'hidden' });
});

test('the toolbar button opens the panel with the active document', { skip }, async (t) => {
  const dir = tempDir('mq-conv-');
  const md = write(path.join(dir, 'a.md'), '# A\n');
  const app = await startApp({ args: [md] });
  t.after(() => app.close());
  const { page } = app;
  await withConvert(page);
  if (!(await page.evaluate(() => typeof window.kxLoad === 'function'))) {
    t.skip('the program does not bind kxLoad yet, so no tab opens');
    return;
  }
  await page.waitForSelector('#btn-convert:not([hidden])', { state: 'attached' });
  assert.equal(await page.getAttribute('#btn-convert', 'title'), 'Convert this document to another format');
  assert.equal(await page.evaluate(() => document.getElementById('btn-convert').nextElementSibling.id), 'btn-find');
  await clickAction(page, 'btn-convert');
  await page.waitForSelector('#convert .cv-chip');
  assert.deepEqual(await texts(page, '#convert .cv-chip .cv-name'), ['a.md']);
});

test('a document converts and its result is listed without overwriting', { skip }, async (t) => {
  const dir = tempDir('mq-conv-');
  const md = write(path.join(dir, 'Report <draft>.md'), '# Quarterly\n\nAll *good*.\n');
  write(path.join(dir, 'Report <draft>.html'), 'already here');
  const app = await startApp({ args: [dir] });
  t.after(() => app.close());
  const { page } = app;
  await withConvert(page);
  await page.evaluate((p) => window.kx.convertFiles([p]), md);
  await page.waitForSelector('#convert .cv-target[data-to="html"]');
  // The name from the file stays text.
  assert.equal(await page.textContent('#convert .cv-chip .cv-name'), 'Report <draft>.md');
  assert.ok(await page.isDisabled('#convert .cv-go'));

  await page.click('#convert .cv-target[data-to="html"]');
  assert.ok(await page.locator('#convert .cv-target.picked[data-to="html"]').count());
  assert.ok(await page.isEnabled('#convert .cv-go'));
  // Events of a job the panel does not hold change nothing.
  await page.evaluate(() => window.kx.convProgress({ job: 987654, index: 0, total: 1, file: 'x', fraction: 0.5, done: false }));
  assert.equal(await page.textContent('#convert .cv-status'), '');

  await page.click('#convert .cv-go');
  await page.waitForSelector('#convert .cv-result');
  assert.equal(await page.textContent('#convert .cv-status'), '1 of 1 converted');
  const out = path.join(dir, 'Report <draft> (2).html');
  assert.ok(fs.existsSync(out), 'the existing file is not overwritten');
  assert.equal(fs.readFileSync(path.join(dir, 'Report <draft>.html'), 'utf8'), 'already here');
  assert.match(fs.readFileSync(out, 'utf8'), /Quarterly/);
  const size = fs.statSync(out).size;
  const row = await page.textContent('#convert .cv-result');
  const shown = size < 1024 ? size + ' B' : (size / 1024).toFixed(1) + ' KB';
  assert.ok(row.startsWith('✔ Report <draft>.md → Report <draft> (2).html (' + shown + ')'), row);
  assert.ok(await page.isHidden('#convert button:text-is("Stop")'));
  assert.ok(await page.isEnabled('#convert .cv-go'));

  await page.click('#convert .cv-result button:text-is("View in Marrowquill")');
  await page.waitForSelector('#convert', { state: 'hidden' });
  if (await page.evaluate(() => typeof window.kxLoad === 'function')) {
    await until(async () => (await page.evaluate(() => { const x = window.kxApp.activeTab(); return x && x.path; })) === out,
      'the result to open in a tab');
  }
});

test('a failing file is listed with its error and the job is stopped on request', { skip }, async (t) => {
  const dir = tempDir('mq-conv-');
  const files = [];
  const rows = Array.from({ length: 4000 }, (_, i) => i + ',name ' + i + ',' + (i * 7) % 13).join('\n');
  // Enough files that the job still runs after the checks below on a machine fast at converting
  // and slow at driving the page.
  for (let i = 0; i < 600; i++) files.push(write(path.join(dir, 'part' + String(i).padStart(3, '0') + '.csv'), 'id,name,n\n' + rows + '\n'));
  const app = await startApp({ args: [dir] });
  t.after(() => app.close());
  const { page } = app;
  await withConvert(page);

  // A file that vanished before the job reached it fails on its own; the others convert.
  const gone = path.join(dir, 'gone.csv');
  await page.evaluate(([a, b]) => window.kx.convertFiles([a, b]), [files[0], gone]);
  await page.waitForSelector('#convert .cv-target[data-to="json"]');
  await page.click('#convert .cv-target[data-to="json"]');
  await page.click('#convert .cv-go');
  await page.waitForSelector('#convert .cv-result.failed');
  assert.equal(await page.textContent('#convert .cv-status'), '1 of 2 converted, 1 failed');
  assert.match(await page.textContent('#convert .cv-result.failed'), /^✖ gone\.csv .+/);

  await page.evaluate((list) => window.kx.convertFiles(list), files);
  await page.waitForSelector('#convert .cv-target[data-to="json"]');
  await page.click('#convert .cv-target[data-to="json"]');
  await page.click('#convert .cv-go');
  await page.waitForFunction(() => /^Converting \d+ of 600: /.test(document.querySelector('#convert .cv-status').textContent));
  assert.ok(await page.isVisible('#convert .cv-bar'));
  // While the job runs Escape does not close the panel.
  await page.keyboard.press('Escape');
  assert.ok(await page.isVisible('#convert'));
  await page.click('#convert button:text-is("Stop")');
  await page.waitForSelector('#convert .cv-result', { timeout: 60000 });
  const status = await page.textContent('#convert .cv-status');
  // Every file of the job is counted: those the stop came before as not started.
  const m = /^(\d+) of 600 converted.*, (\d+) not started$/.exec(status);
  assert.ok(m, status);
  assert.ok(Number(m[1]) < 600 && Number(m[2]) > 0, 'the job stopped early: ' + status);
  const written = fs.readdirSync(dir).filter((n) => n.endsWith('.json'));
  assert.ok(written.length < 600);
});

test('a font is offered the plain format its outlines fit, and a web font the other web font', { skip }, async (t) => {
  const dir = tempDir('mq-conv-');
  const cff = '/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf';
  const tt = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
  if (!fs.existsSync(cff) || !fs.existsSync(tt)) { t.skip('the URW and DejaVu fonts are not installed'); return; }
  // fontTools packs the PostScript (CFF) font as WOFF and the TrueType one as WOFF2.
  const cffWoff = path.join(dir, 'sans.woff'), ttWoff2 = path.join(dir, 'dejavu.woff2');
  const made = spawnSync('/usr/bin/python3', ['-c', `import sys
from fontTools.ttLib import TTFont
for src, flavor, out in ((sys.argv[1], 'woff', sys.argv[2]), (sys.argv[3], 'woff2', sys.argv[4])):
    f = TTFont(src); f.flavor = flavor; f.save(out)`, cff, cffWoff, tt, ttWoff2], { encoding: 'utf8' });
  if (made.status !== 0) { t.skip('python3 with fontTools and brotli is needed: ' + made.stderr); return; }
  const app = await startApp({ args: [dir] });
  t.after(() => app.close());
  const { page } = app;
  await withConvert(page);
  const fonts = async () => (await targetsOf(page)).filter((to) => ['ttf', 'otf', 'woff', 'woff2'].includes(to)).sort();
  for (const [file, want] of [[cffWoff, ['otf', 'woff2']], [ttWoff2, ['ttf', 'woff']]]) {
    await page.evaluate((p) => window.kx.convertFiles([p]), file);
    await until(async () => (await fonts()).join() === want.join(), 'the font targets of ' + path.basename(file));
  }
  // Together they share no font target: each is asked for by the file, not by the format alone.
  await page.evaluate((list) => window.kx.convertFiles(list), [cffWoff, ttWoff2]);
  await page.waitForSelector('#convert .cv-target[data-to="zip"]');
  assert.deepEqual(await fonts(), []);
});
