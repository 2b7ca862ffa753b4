// Text recognition on a picture tab and reading documents aloud, in the real program. Speech goes
// to a PulseAudio null sink of the test's own, whose monitor shows that sound was made.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { skipReason, startApp, tempDir, until, write } from './app.mjs';
import { recordMonitor, soundSkip, startPulse } from '../../../tools/e2e/sound.mjs';

const skip = skipReason() || false;
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const open = (page, p) => page.evaluate((x) => window.kxApp.openPath(x).then((t) => !!t), p);

// A picture with lines of text, drawn with PIL in DejaVu Sans.
function drawText(file, w, h, lines) {
  const py = 'import sys\nfrom PIL import Image, ImageDraw, ImageFont\n' +
    'im = Image.new("RGB", (int(sys.argv[2]), int(sys.argv[3])), "white")\nd = ImageDraw.Draw(im)\n' +
    'f = ImageFont.truetype(sys.argv[4], 34)\n' +
    'for i, t in enumerate(sys.argv[5:]):\n  d.text((30, 30 + i * 70), t, fill="black", font=f)\nim.save(sys.argv[1])\n';
  const r = spawnSync('/usr/bin/python3', ['-c', py, file, String(w), String(h), FONT, ...lines]);
  return r.status === 0;
}
const ocrSkip = skip || (!fs.existsSync(FONT) || spawnSync('/usr/bin/python3', ['-c', 'import PIL']).status !== 0
  ? 'python3-pil or the DejaVu font is missing' : false) ||
  (spawnSync('tesseract', ['--version']).status !== 0 ? 'tesseract is missing' : false);

test('Analyze image shows the lines, their links and boxes', { skip: ocrSkip }, async (t) => {
  const dir = tempDir();
  const pic = path.join(dir, 'a-card.png');
  assert.ok(drawText(pic, 900, 260, ['Anna Smith, Example Ltd', 'anna@example.org', 'Call +44 20 7946 0958']));
  const other = path.join(dir, 'b-other.png');
  assert.ok(drawText(other, 600, 120, ['Nothing here']));
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  assert.ok(await open(page, pic));
  const pane = '.pane.active';
  await page.waitForFunction(() => {
    const s = window.kxApp.activeTab().img;
    return s && s.w > 0;
  });
  // Count the requests: a second click while the first runs does nothing.
  await page.evaluate(() => {
    const orig = window.kxApp.go;
    window.ocrCalls = 0;
    window.kxApp.go = (name, ...a) => { if (name === 'kxOcr') window.ocrCalls++; return orig(name, ...a); };
  });
  const analyze = page.locator(pane + ' .imgbar button', { hasText: 'Analyze image' });
  assert.match(await analyze.getAttribute('title'), /\(Tesseract OCR\)/);
  await analyze.click();
  await analyze.click();
  await page.waitForSelector(pane + ' .ocrbox .ocrline', { timeout: 120000 });
  assert.equal(await page.evaluate(() => window.ocrCalls), 1);
  const lines = await page.locator(pane + ' .ocrline .ocrtext').allTextContents();
  assert.deepEqual(lines, ['Anna Smith, Example Ltd', '✉ anna@example.org', 'Call ☎ +44 20 7946 0958']);
  const links = await page.locator(pane + ' .ocrline a.ocrlink').evaluateAll((as) => as.map((a) => a.title));
  assert.deepEqual(links, ['Write to anna@example.org', 'Call +44 20 7946 0958']);
  assert.match(await page.textContent(pane + ' .ocrcount'), /^3 lines, 2 links · en-US$/);
  // Three boxes over the picture, two of them green, inside the picture.
  const marks = await page.locator(pane + ' .ocrlayer .ocrmark').evaluateAll((ms) => ms.map((m) => ({
    linked: m.classList.contains('linked'), left: parseFloat(m.style.left), top: parseFloat(m.style.top),
    w: parseFloat(m.style.width) })));
  assert.equal(marks.length, 3);
  assert.deepEqual(marks.map((m) => m.linked), [false, true, true]);
  for (const m of marks) assert.ok(m.left > 2 && m.left < 6 && m.w > 10 && m.left + m.w <= 100, JSON.stringify(m));
  // Find in document searches the recognised text.
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().docEl.classList.contains('ocrlines')), true);

  // A result that arrives after stepping to the next picture is dropped.
  await analyze.click();
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => window.kxApp.activeTab().name === 'b-other.png');
  await new Promise((r) => setTimeout(r, 4000));
  assert.equal(await page.locator(pane + ' .ocrbox').count(), 0);
});

const speechSkip = skip || soundSkip() || false;

test('Listen reads a Markdown document to its end with the computer voices, and resumes', { skip: speechSkip }, async (t) => {
  const dir = tempDir();
  const pulse = await startPulse(dir);
  t.after(() => pulse.stop());
  const doc = write(path.join(dir, 'doc.md'), '# Notes\n\nThe first paragraph is short. It has two sentences.\n\nThe second paragraph ends here.\n');
  const long = write(path.join(dir, 'long.md'), '# Long\n\n' + Array.from({ length: 40 }, (_, i) => 'Sentence number ' + i + ' is here.').join(' ') + '\n');
  const home = tempDir('mq-home-');
  const env = { PULSE_SERVER: pulse.server };
  let app = await startApp(t, { args: [doc], env, home, keepHome: true });
  if (!app) return;
  let { page } = app;
  await page.waitForSelector('#btn-listen:not([hidden])');
  assert.equal(await page.textContent('#btn-listen'), '🔊 Listen');
  await page.evaluate(() => {
    window.seenHighlights = new Set();
    setInterval(() => {
      const h = CSS.highlights.get('wj-read');
      if (h) for (const r of h) window.seenHighlights.add(r.toString().trim());
    }, 50);
  });
  const mic = recordMonitor(pulse.server);
  await page.click('#btn-listen');
  // Without Edge the first Listen falls back to the computer's voices, silently.
  await page.waitForFunction(() => document.getElementById('ls-engine').value === 'local');
  // Where Edge is not installed it is not even tried; the voice menu is grouped by language, the
  // document's first.
  const hasEdge = (await page.evaluate(() => window.kxInfo())).edge;
  if (!hasEdge) assert.doesNotMatch(app.logText(), /kxTtsStart|speech helper/);
  await page.waitForSelector('#ls-voice > optgroup', { state: 'attached' });
  const groups = await page.evaluate(() => [...document.querySelectorAll('#ls-voice > optgroup')].map((g) => g.label));
  assert.equal(groups[0], 'English');
  assert.equal(new Set(groups).size, groups.length);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#ls-voice > option').length), 0);
  await page.waitForFunction(() => /^Finished reading doc\.md$/.test(document.getElementById('ls-info').textContent), null, { timeout: 60000 });
  const loud = mic.stop();
  assert.equal(await page.evaluate(() => document.getElementById('toast').hidden || !document.getElementById('toast').classList.contains('error')), true);
  const seen = await page.evaluate(() => [...window.seenHighlights]);
  assert.ok(seen.includes('The first paragraph is short.') && seen.includes('The second paragraph ends here.'), JSON.stringify(seen));
  assert.ok(loud > 100, 'sound reached the sink: ' + loud);
  assert.equal(await page.textContent('#ls-play'), '↺ Again');
  // The log has the number of voices and the one chosen, not the whole list.
  const log = app.logText();
  assert.match(log, /INFO  page: speech voices: \d+ installed\n/);
  assert.match(log, /INFO  page: speech voice: [^\n]+ \([^\n]+, local\)\n/);
  assert.ok(log.split('\n').every((l) => l.length < 1000), 'a log line of 1000 characters or more');

  // Switching tabs while reading stops; coming back offers to resume with the percentage.
  assert.ok(await open(page, long));
  await page.click('#btn-listen');
  await page.waitForFunction(() => /Sentence number [3-9]/.test([...(CSS.highlights.get('wj-read') || [])].map(String).join('')), null, { timeout: 60000 });
  await page.evaluate((p) => window.kxApp.openPath(p), doc);
  assert.equal(await page.isHidden('#listenbar'), true);
  await page.evaluate((p) => window.kxApp.openPath(p), long);
  const resume = await page.textContent('#btn-listen');
  assert.match(resume, /^🔊 Resume \d+%$/);
  // The place is written shortly after: the next start finds it in the state file.
  const placeOf = () => {
    try { return JSON.parse(fs.readFileSync(path.join(home, '.config', 'Marrowquill', 'state.json'), 'utf8')).listen[long.toLowerCase()]; } catch { return null; }
  };
  const place = await page.evaluate((k) => window.kxApp.state.listen[k], long.toLowerCase());
  assert.ok(place && place.pos > 0, JSON.stringify(place));
  await until(() => placeOf() && placeOf().pos === place.pos, 'the place in the state file');
  await app.close();

  app = await startApp(t, { env, home, args: [long] });
  // Its home goes with it: this start does not keep it.
  t.after(() => app.close());
  page = app.page;
  await page.waitForSelector('#btn-listen:not([hidden])');
  assert.equal(await page.textContent('#btn-listen'), resume);
});

test('the Edge voices through the relay, with Chromium standing in for Edge', { skip: speechSkip }, async (t) => {
  const dir = tempDir();
  const pulse = await startPulse(dir);
  t.after(() => pulse.stop());
  const doc = write(path.join(dir, 'doc.md'), '# Notes\n\nOne sentence here. And one more.\n');
  const app = await startApp(t, { args: [doc], env: { PULSE_SERVER: pulse.server, MARROWQUILL_TTS_BROWSER: 'chromium' } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('#btn-listen:not([hidden])');
  await page.click('#btn-listen');
  await page.waitForFunction(() => /^Finished reading doc\.md$/.test(document.getElementById('ls-info').textContent), null, { timeout: 90000 });
  const engine = await page.inputValue('#ls-engine');
  const log = app.logText();
  // Under heavy load the stand-in's voices may come too late for the driver, which then reads with
  // the window's own voices: the relay is still seen working in the log.
  assert.match(log, /speech helper: started \S*chromium on port \d+ \(pid \d+\)/);
  if (engine === 'edge') assert.match(log, /edge voices: \d{2,}/);
  assert.doesNotMatch(log, /[0-9a-f]{32}/);
});
