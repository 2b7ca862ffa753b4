// Every viewer kind once, as the real program loads the files.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { skipReason, startApp, tempDir, write, until, clickAction } from './app.mjs';
import { png, pdf, wav, docx, put, jpegWithGps, SYSTEM_FONT } from './fixtures.mjs';

const skip = skipReason() || false;
const open = (page, p) => page.evaluate((x) => window.kxApp.openPath(x).then((t) => !!t), p);

test('every viewer kind', { skip }, async (t) => {
  const dir = tempDir();
  const f = {
    md: write(path.join(dir, 'doc.md'), '# Heading\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[other](other.md#part)\n'),
    other_md: write(path.join(dir, 'other.md'), '# Other\n\n' + 'filler\n\n'.repeat(80) + '## Part\n\nthe part\n'),
    prose: write(path.join(dir, 'prose.txt'), 'This is an ordinary letter to a friend, with some words and no code at all in it.\n'),
    pytxt: write(path.join(dir, 'script.txt'), 'import os\nimport sys\n\n\ndef main(argv):\n    for name in os.listdir(argv[1]):\n        if name.endswith(".py"):\n            print(name)\n    return 0\n\n\nclass Walker(object):\n    def __init__(self, root):\n        self.root = root\n\n\nif __name__ == "__main__":\n    sys.exit(main(sys.argv))\n'),
    py: write(path.join(dir, 'code.py'), 'def f(x):\n    return x * 2\n'),
    json: write(path.join(dir, 'data.json'), '{"a":1,"b":[1,2]}'),
    html: write(path.join(dir, 'page.html'), '<!doctype html><html><body><h1>Static</h1><script>document.body.textContent="script ran"</script></body></html>'),
    pdf: put(dir, 'file.pdf', pdf()),
    png: put(dir, 'pic.png', png(40, 30)),
    png2: put(dir, 'pic2.png', png(10, 10, [20, 90, 200])),
    docx: put(dir, 'letter.docx', docx(['Dear reader,', 'the second paragraph.'])),
    wav: put(dir, 'tone.wav', wav()),
    webm: put(dir, 'clip.webm', Buffer.alloc(0)),
    other: write(path.join(dir, 'archive.xyz'), 'data'),
  };
  if (SYSTEM_FONT) f.font = put(dir, 'face.ttf', fs.readFileSync(SYSTEM_FONT));
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const pane = '.pane.active';

  // Markdown: rendered, with a table; a link to another file opens it at the fragment.
  assert.ok(await open(page, f.md));
  await page.waitForSelector(pane + ' article.doc table td');
  assert.equal(await page.textContent(pane + ' article.doc h1'), 'Heading');
  await page.click(pane + ' article.doc a');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, f.other_md);
  await page.waitForFunction(() => {
    const b = document.querySelector('.pane.active .body');
    return b && b.scrollTop > 0;
  });

  // Plain text, and a .txt of code coloured as detected.
  await open(page, f.prose);
  await page.waitForSelector(pane + ' pre.plain');
  await open(page, f.pytxt);
  await page.waitForSelector(pane + ' .codebar');
  assert.match(await page.textContent(pane + ' .codebar .lang'), /^Python · detected from the content$/);
  assert.match(await page.textContent('#st-left'), /^Python  ·  /);

  // Source code with line numbers and colours; the layout switch applies at once.
  await open(page, f.py);
  await page.waitForSelector(pane + ' pre.coloured .hljs-keyword');
  assert.equal(await page.textContent(pane + ' pre.gutter'), '1\n2\n3');
  await page.click(pane + ' .switch button:has-text("Raw")');
  assert.ok(await page.locator(pane + ' .side.fmt').isHidden());
  await page.click(pane + ' .switch button:has-text("Split")');
  assert.ok(await page.locator(pane + ' .side.fmt').isVisible());

  // JSON shown indented on the right.
  await open(page, f.json);
  await page.waitForSelector(pane + ' pre.coloured');
  assert.match(await page.textContent(pane + ' .codebar .lang'), /pretty-printed on the right/);
  assert.equal(await page.textContent(pane + ' pre.coloured'), '{\n  "a": 1,\n  "b": [\n    1,\n    2\n  ]\n}');

  // HTML: coloured source beside a preview that runs no script.
  await open(page, f.html);
  await page.waitForSelector(pane + ' iframe');
  assert.equal(await page.getAttribute(pane + ' iframe', 'sandbox'), 'allow-same-origin');
  assert.ok(await page.locator(pane + ' .codebar button:has-text("Open in browser")').isVisible());
  const frame = await until(() => page.frames().find((fr) => fr.url() === 'about:srcdoc'), 'the preview frame');
  await frame.waitForLoadState();
  // The script would have replaced the whole body, heading and all.
  assert.equal(await frame.textContent('h1'), 'Static');
  assert.equal(await frame.locator('h1').count(), 1);

  // PDF in the browser's own viewer, at the tab's zoom.
  await open(page, f.pdf);
  await page.waitForSelector(pane + ' iframe.pdf');
  assert.match(await page.getAttribute(pane + ' iframe.pdf', 'src'), /^file:\/\/.*file\.pdf#zoom=100$/);
  // The browser's PDF viewer takes the frame (the content policy lets it).
  await until(() => page.frames().some((fr) => fr.url().startsWith('chrome-extension://')), 'the PDF viewer');
  await page.click('#btn-zin');
  assert.match(await page.getAttribute(pane + ' iframe.pdf', 'src'), /#zoom=110$/);

  // A picture with its size, its folder neighbours and stepping.
  await open(page, f.png);
  await page.waitForSelector(pane + ' .imgbar');
  await page.waitForFunction(() => /40 × 30 px/.test(document.querySelector('.pane.active .imgpanel').textContent));
  await page.waitForFunction(() => document.querySelector('.pane.active .imgpos').textContent === '1 of 2');
  assert.match(await page.textContent(pane + ' .imgpanel'), /1 more image in this folder \(1 of 2\)/);
  assert.equal(await page.textContent('#btn-zval'), 'Fit');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, f.png2);
  await page.keyboard.press('ArrowRight'); // past the last: nothing
  await page.keyboard.press('Home');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, f.png);
  await page.keyboard.press('End');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, f.png2);
  await page.keyboard.press('Home');
  await page.waitForFunction((p) => window.kxApp.activeTab().path === p, f.png);
  for (let i = 0; i < 30; i++) await page.keyboard.press('-');
  assert.equal(await page.textContent(pane + ' .imgscale'), '5%');

  // Word document as plain text.
  await open(page, f.docx);
  await page.waitForSelector(pane + ' pre.plain');
  assert.match(await page.textContent(pane + ' .notice'), /^Word document shown as plain text\. /);
  assert.match(await page.textContent(pane + ' pre.plain'), /Dear reader,\s+the second paragraph\./);

  // Audio and video players on the file address, loading only metadata.
  await open(page, f.wav);
  await page.waitForSelector(pane + ' audio[controls]');
  assert.equal(await page.getAttribute(pane + ' audio', 'preload'), 'metadata');
  assert.ok(await page.locator('#btn-print').isHidden());
  await open(page, f.webm);
  await page.waitForSelector(pane + ' video[controls]');

  // Everything else: the notice with its two buttons.
  await open(page, f.other);
  await page.waitForSelector(pane + ' .notice.other');
  assert.match(await page.textContent(pane + ' .notice.other'), /^Marrowquill does not show this file type\. /);

  // A font as samples in itself.
  if (f.font) {
    await open(page, f.font);
    await page.waitForSelector(pane + ' .fontview .row-s');
    assert.equal(await page.locator(pane + ' .fontview .row-s').count(), 7);
    const fam = await page.evaluate(() => 'kxfont' + window.kxApp.activeTab().id);
    await page.waitForFunction((x) => [...document.fonts].some((ff) => ff.family === x && ff.status === 'loaded'), fam);
    assert.ok(await page.locator(pane + ' .fontview .notice.error').isHidden());
    await page.evaluate(() => window.kxApp.closeTab(window.kxApp.activeTab().id));
    assert.ok(!(await page.evaluate((x) => [...document.fonts].some((ff) => ff.family === x), fam)), 'the font goes with its tab');
  }
});

test('viewer edge cases: size limit of colouring, a lone picture, rotation, a damaged font', { skip }, async (t) => {
  const dir = tempDir();
  const big = write(path.join(dir, 'big.py'), '#' + 'x'.repeat(1500000) + '\n');
  const bad = write(path.join(dir, 'bad.json'), '{"a":');
  const tiny = write(path.join(dir, 'tiny.txt'), 'import os, sys\n'); // 15 characters: never guessed
  const lone = put(path.join(dir, 'pics'), 'wide.png', png(200, 100));
  const font = write(path.join(dir, 'broken.ttf'), 'not a font at all');
  const app = await startApp(t, { args: [dir] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const pane = '.pane.active';

  await open(page, big);
  await page.waitForSelector(pane + ' pre.plain');
  assert.equal(await page.locator(pane + ' .codebar').count(), 0);
  await open(page, tiny);
  await page.waitForSelector(pane + ' pre.plain');
  assert.equal(await page.locator(pane + ' .codebar').count(), 0);

  // JSON that does not parse is shown as it is on both sides.
  await open(page, bad);
  await page.waitForSelector(pane + ' pre.coloured');
  assert.equal(await page.textContent(pane + ' pre.coloured'), '{"a":');
  assert.doesNotMatch(await page.textContent(pane + ' .codebar .lang'), /pretty-printed/);

  await open(page, lone);
  await page.waitForFunction(() => /This is the only image in the folder\./.test(document.querySelector('.pane.active .imgpanel').textContent));
  assert.ok(await page.locator(pane + ' .imgbar button:has-text("Next ▶")').isDisabled());
  assert.equal(await page.textContent(pane + ' .imgpos'), '');
  const box = () => page.evaluate(() => {
    const hd = document.querySelector('.pane.active .holder');
    return [parseFloat(hd.style.width), parseFloat(hd.style.height)];
  });
  const [w0, h0] = await box();
  assert.ok(w0 > h0, 'wide before the turn');
  await page.keyboard.press('r');
  const [w1, h1] = await box();
  assert.ok(h1 > w1, 'tall after the turn');
  assert.equal(await page.textContent('#btn-zval'), 'Fit');

  // Copy image puts the picture at its natural size on the clipboard, whatever the view shows.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click(pane + ' .imgacts button:has-text("Copy image")');
  await page.waitForFunction(() => !document.getElementById('toast').hidden);
  assert.equal(await page.textContent('#toast'), 'Image copied');
  const copied = await page.evaluate(async () => {
    const [item] = await navigator.clipboard.read();
    const bmp = await createImageBitmap(await item.getType('image/png'));
    return [item.types.join(','), bmp.width, bmp.height];
  });
  assert.deepEqual(copied, ['image/png', 200, 100]);

  await open(page, font);
  await page.waitForSelector(pane + ' .fontview .notice.error:not([hidden])');
  assert.match(await page.textContent(pane + ' .fontview .notice.error'), /^Could not load this font: /);
  assert.equal(await page.locator(pane + ' .fontview .row-s').count(), 7);
});

// The engine's own footer would print the page's internal address; the document's name stands there.
const PDFTOTEXT = ['/usr/bin/pdftotext'].find((p) => fs.existsSync(p));
test('a printed document carries its own name, never the page address', { skip: skip || (!PDFTOTEXT && 'pdftotext is not installed') }, async (t) => {
  const dir = tempDir();
  const a = write(path.join(dir, 'first "draft".md'), '# Heading\n\nsome text\n');
  const b = write(path.join(dir, 'notes.txt'), 'plain notes\n');
  const app = await startApp(t, { args: [a, b] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const cdp = await page.context().newCDPSession(page);
  const printed = async () => {
    const r = await cdp.send('Page.printToPDF', { displayHeaderFooter: true });
    const file = path.join(dir, 'out.pdf');
    fs.writeFileSync(file, Buffer.from(r.data, 'base64'));
    const { execFileSync } = await import('node:child_process');
    return execFileSync(PDFTOTEXT, ['-layout', file, '-'], { encoding: 'utf8' });
  };
  let text = await printed();
  assert.match(text, /plain notes/);
  assert.match(text, /notes\.txt/);
  assert.doesNotMatch(text, /index\.html|file:\/\//);
  await page.keyboard.press('Control+1');
  await page.waitForSelector('.pane.active article.doc h1');
  text = await printed();
  assert.match(text, /Heading/);
  assert.match(text, /first "draft"\.md/);
  assert.doesNotMatch(text, /index\.html|file:\/\/|notes\.txt/);
});

// The desktop's opener failing: each way out of the program says so instead of doing nothing.
test('a failing opener shows its error for Open in app, Show in folder, Where it was taken and links', { skip }, async (t) => {
  const dir = tempDir();
  const doc = write(path.join(dir, 'doc.md'), '# Doc\n\n[the web](https://example.com/page)\n');
  const photo = put(dir, 'photo.jpg', jpegWithGps(48.8584, 2.2945));
  const app = await startApp(t, { args: [doc], env: { MARROWQUILL_OPENER: 'no-such-opener-of-marrowquill' } });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const failsLoudly = async (what, act) => {
    await page.evaluate(() => { const el = document.getElementById('toast'); el.hidden = true; el.textContent = ''; });
    await act();
    await page.waitForFunction(() => { const el = document.getElementById('toast'); return !el.hidden && el.textContent; }, null, { timeout: 60000 })
      .catch(() => assert.fail(what + ' failed without a word'));
    const toast = await page.evaluate(() => ({ text: document.getElementById('toast').textContent, error: document.getElementById('toast').classList.contains('error') }));
    assert.ok(toast.error, what + ': ' + toast.text);
    assert.match(toast.text, /no-such-opener/, what);
  };
  await page.waitForSelector('.pane.active article.doc a[href]');
  await failsLoudly('a link', () => page.click('.pane.active article.doc a[href]'));
  await failsLoudly('Open in app', () => clickAction(page, 'btn-openApp'));
  await failsLoudly('Show in folder', () => clickAction(page, 'btn-reveal'));
  assert.ok(await open(page, photo));
  const where = page.locator('.pane.active .imgacts button', { hasText: 'Where it was taken' });
  await where.waitFor();
  await failsLoudly('Where it was taken', () => where.click());
});
