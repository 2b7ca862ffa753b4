// Reading aloud and text recognition as a desktop user meets them: the real window under Xvfb with
// openbox, real clicks through xdotool, speech on a PulseAudio null sink of the test's own. Playwright
// only reads the page's state; it sends no input.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startApp, startDisplay } from '../../tools/e2e/harness.mjs';
import { recordMonitor, soundSkip, startPulse } from '../../tools/e2e/sound.mjs';
import { after, before, describe, have, sleep, test, until as waitFor, windowDriver } from './session.mjs';

const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
// Speech takes its time on a loaded machine, and its daemon is not the program's child, so its
// work does not count as movement: the page may show nothing new for long.
const until = (cond, what, ms = 120000) => waitFor(cond, what, ms);

// A picture with lines of text, drawn with Pillow in DejaVu Sans.
function drawText(file, w, h, lines) {
  const py = 'import sys\nfrom PIL import Image, ImageDraw, ImageFont\n' +
    'im = Image.new("RGB", (int(sys.argv[2]), int(sys.argv[3])), "white")\nd = ImageDraw.Draw(im)\n' +
    'f = ImageFont.truetype(sys.argv[4], 34)\n' +
    'for i, t in enumerate(sys.argv[5:]):\n  d.text((30, 30 + i * 70), t, fill="black", font=f)\nim.save(sys.argv[1])\n';
  return spawnSync('/usr/bin/python3', ['-c', py, file, String(w), String(h), FONT, ...lines]).status === 0;
}

const FIRST = 'The opening paragraph is here. It should not be read this time.';
const SECOND = ['Reading starts in this paragraph.', 'It goes on with a second sentence.',
  'A third sentence follows it.', 'The fourth one is longer than the others, so that there is time to look.',
  'The fifth sentence ends the paragraph.'];

describe('reading aloud and text recognition with real clicks', { concurrency: false }, () => {
  let display, app, docs, pulse, win, skip = '';
  let xenv, x, appWindow, focusPage, shot;
  const page = () => app.page;
  // A point inside an element, in the window's coordinates (the page fills the window).
  const pointIn = (sel, dx = 20) => page().evaluate(([s, d]) => {
    const el = document.querySelector(s);
    if (!el || !el.getClientRects().length) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + Math.min(r.width / 2, d)), Math.round(r.top + r.height / 2)];
  }, [sel, dx]);
  async function click(sel, what) {
    const p = await until(() => pointIn(sel), what + ' to show');
    x('mousemove', '--window', win, p[0], p[1], 'click', 1);
    await sleep(150);
  }
  const listenButton = () => page().evaluate(() => {
    const b = document.getElementById('btn-listen');
    return { text: b.textContent, title: b.title, shown: !b.hidden && b.getClientRects().length > 0 };
  });
  const barShown = () => page().evaluate(() => !document.getElementById('listenbar').hidden);
  const highlighted = () => page().evaluate(() => [...(CSS.highlights.get('wj-read') || [])].map((r) => r.toString().trim()).join(' '));

  before(async () => {
    if (!have('xdotool')) skip = 'xdotool is not installed (package xdotool)';
    else skip = soundSkip();
    if (skip) return;
    display = await startDisplay();
    if (display.skip) {
      skip = display.skip;
      return;
    }
    xenv = { ...process.env, DISPLAY: display.display };
    ({ x, appWindow, focusPage, shot } = windowDriver(() => app, xenv));
    docs = fs.mkdtempSync(path.join(os.tmpdir(), 'mq-desktop-read-'));
    pulse = await startPulse(docs);
    fs.writeFileSync(path.join(docs, 'listen.md'), '# Listen\n\n' + FIRST + '\n\n' + SECOND.join(' ') + '\n');
    app = await startApp({ headless: false, env: { DISPLAY: display.display, PULSE_SERVER: pulse.server },
      args: [path.join(docs, 'listen.md')] });
    await page().waitForFunction(() => window.kxApp.isReady() && !!kxApp.activeTab()?.docEl, null, { timeout: 90000 });
    win = await until(() => appWindow()[0], 'the app window');
    await focusPage();
  });
  after(async () => {
    if (app) await app.stop();
    await display?.stop?.();
    pulse?.stop();
    if (docs) fs.rmSync(docs, { recursive: true, force: true });
  });

  test('Listen: a click in the text picks the place, Listen reads from there aloud, the toolbar button pauses, Close hides the bar', async (t) => {
    if (skip) return t.skip(skip);
    assert.equal(await barShown(), false);
    assert.deepEqual(await listenButton(), { text: '🔊 Listen', shown: true,
      title: 'Read this document aloud. Click in the text first to start from there.' });
    await page().evaluate(() => {
      window.seenRead = [];
      setInterval(() => {
        const h = CSS.highlights.get('wj-read');
        const s = h ? [...h].map((r) => r.toString().trim()).join(' ') : '';
        if (s && window.seenRead[window.seenRead.length - 1] !== s) window.seenRead.push(s);
      }, 30);
    });
    // The second paragraph, clicked with the real pointer near its start.
    await click('.pane.active p:nth-of-type(2)', 'the second paragraph');
    await until(async () => (await listenButton()).text === '🔊 Listen from here', 'the button to offer the clicked place');
    assert.equal((await listenButton()).title, 'Read aloud starting at the place you clicked');

    const mic = recordMonitor(pulse.server);
    await click('#btn-listen', 'Listen');
    await until(barShown, 'the Listen bar');
    await until(async () => (await listenButton()).text === '⏸ Pause', 'the toolbar button to offer a pause');
    await until(async () => /Reading starts|second sentence|third sentence|fourth one/.test(await highlighted()), 'the highlight in the second paragraph');
    assert.match(await page().textContent('#ls-info'), /^English · \d+% read$/);
    // The toolbar button pauses with a real click; the bar's button then resumes.
    await click('#btn-listen', 'the toolbar button');
    await until(async () => (await page().textContent('#ls-play')) === '▶ Resume', 'the pause');
    assert.equal((await listenButton()).text, '🔊 Resume');
    // The voice menu as a real click opens it: the computer's voices (no Edge here) grouped by
    // language, the document's first. The menu is a window of its own (named for no process);
    // Escape closes it unchanged.
    const voice = await page().evaluate(() => document.getElementById('ls-voice').value);
    assert.equal(await page().evaluate(() => document.querySelector('#ls-voice > optgroup').label), 'English');
    const shown = () => x('search', '--onlyvisible', '--name', '').split('\n').filter(Boolean);
    const before = new Set(shown());
    await click('#ls-voice', 'the voice menu');
    const menu = await until(() => shown().find((w) => !before.has(w)), 'the voice menu to open');
    // Taken once the menu has drawn its rows (a window just mapped is one plain colour).
    const colours = 'import sys\nfrom PIL import Image\nprint(len(Image.open(sys.argv[1]).convert("RGB").getcolors(1 << 20) or []))\n';
    await until(() => Number(spawnSync('/usr/bin/python3', ['-c', colours, shot(menu, 'listen-voice-menu-only')], { encoding: 'utf8' }).stdout) > 16,
      'the voice menu to draw its rows');
    shot('root', 'listen-voice-menu');
    x('key', 'Escape');
    await until(() => shown().every((w) => before.has(w)), 'the voice menu to close');
    assert.equal(await page().evaluate(() => document.getElementById('ls-voice').value), voice);
    await click('#ls-play', 'the play button');
    await until(async () => (await page().textContent('#ls-play')) === '⏸ Pause', 'reading to go on');
    await until(async () => /fifth sentence/.test(await highlighted()) || /^Finished reading/.test(await page().textContent('#ls-info')),
      'reading to reach the last sentence', 60000);
    const seen = await page().evaluate(() => window.seenRead);
    assert.ok(seen.length >= 2, JSON.stringify(seen));
    assert.ok(seen.every((s) => !s.includes('opening paragraph')), 'the first paragraph was skipped: ' + JSON.stringify(seen));
    assert.ok(seen[0].startsWith('Reading starts'), JSON.stringify(seen));
    assert.ok(mic.stop() > 100, 'sound reached the sink');

    // Close stops reading, hides the bar and the highlight.
    assert.equal(await page().evaluate(() => document.getElementById('ls-close').title),
      'Stop reading and close this bar (the place is remembered)');
    await click('#ls-close', 'Close');
    await until(async () => !(await barShown()), 'Close to hide the bar');
    assert.equal(await highlighted(), '');
    assert.match((await listenButton()).text, /^🔊 (Listen|Resume \d+%)$/);
  });

  test('Analyze image with real clicks: a second click while it runs does nothing; a line flashes its box', async (t) => {
    if (skip) return t.skip(skip);
    if (!fs.existsSync(FONT) || !have('tesseract')) return t.skip('the DejaVu font or tesseract is missing');
    const pic = path.join(docs, 'card.png');
    if (!drawText(pic, 900, 200, ['Write to anna@example.org', 'Second line of the card'])) return t.skip('python3-pil is missing');
    await page().evaluate((p) => kxApp.openPath(p), pic);
    await until(() => page().evaluate(() => kxApp.activeTab()?.name === 'card.png' && kxApp.activeTab().img?.w > 0), 'the picture tab');
    await page().evaluate(() => {
      const orig = window.kxApp.go;
      window.ocrCalls = 0;
      // The first reading is held back a moment, so that the second click surely lands while it runs.
      window.kxApp.go = async (name, ...a) => {
        if (name === 'kxOcr' && ++window.ocrCalls === 1) await new Promise((r) => setTimeout(r, 2000));
        return orig(name, ...a);
      };
    });
    const analyze = await page().evaluate(() => {
      const b = [...document.querySelectorAll('.pane.active .imgbar button')].find((e) => e.textContent === 'Analyze image');
      if (!b) return null;
      b.id = 'test-analyze';
      return b.title;
    });
    assert.equal(analyze, 'Read the text in the picture (Tesseract OCR) and turn addresses, phones and links into links');
    await click('#test-analyze', 'Analyze image');
    await click('#test-analyze', 'Analyze image');
    await until(() => pointIn('.pane.active .ocrbox .ocrline'), 'the recognised lines', 120000);
    assert.equal(await page().evaluate(() => window.ocrCalls), 1);
    assert.deepEqual(await page().$$eval('.pane.active .ocrline .ocrtext', (els) => els.map((e) => e.textContent)),
      ['Write to ✉ anna@example.org', 'Second line of the card']);
    // A real click on the second row flashes its box over the picture.
    await click('.pane.active .ocrline:nth-of-type(2) .ocrtext', 'the second row');
    await until(() => page().evaluate(() => document.querySelectorAll('.pane.active .ocrmark')[1]?.classList.contains('flash')),
      'the box of the second line to flash', 3000);
  });
});
