// The copy button of a recognised line draws its icon (no installed font has the sign it used to
// write), and still copies its line. The screenshot of the panel stays for a look.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { skipReason, startApp, tempDir, waitToast } from './app.mjs';

const shotDir = process.env.MQ_SHOT_DIR || path.join(os.tmpdir(), 'mq-page-shots');
const magick = ['magick', 'convert'].find((p) => spawnSync(p, ['-version']).status === 0);
const skip = skipReason() || (!magick ? 'ImageMagick is missing (package imagemagick)' : false)
  || (spawnSync('tesseract', ['--version']).status !== 0 ? 'tesseract is missing (package tesseract-ocr)' : false);

test('the copy button of a recognised line is an icon that copies the line', { skip }, async (t) => {
  const dir = tempDir('mq-glyphs-');
  const pic = path.join(dir, 'line.png');
  const r = spawnSync(magick, ['-size', '900x140', 'xc:white', '-font', 'DejaVu-Sans', '-pointsize', '40', '-fill', 'black',
    '-annotate', '+30+85', 'Copy this sentence please', pic]);
  assert.equal(r.status, 0, String(r.stderr));
  const app = await startApp(t, { args: [pic] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  const pane = '.pane.active';
  await page.waitForFunction(() => { const s = kxApp.activeTab() && kxApp.activeTab().img; return s && s.w > 0; });
  await page.locator(pane + ' .imgbar button', { hasText: 'Analyze image' }).click();
  await page.waitForSelector(pane + ' .ocrline', { timeout: 120000 });
  const copy = page.locator(pane + ' .ocrline .ocracts button[title="Copy this line"]').first();
  const look = await copy.evaluate((b) => {
    const svg = b.querySelector('svg');
    const r = svg && svg.getBoundingClientRect();
    return { text: b.textContent, rects: svg ? svg.querySelectorAll('rect').length : 0, drawn: !!r && r.width > 8 && r.height > 8 };
  });
  assert.deepEqual(look, { text: '', rects: 2, drawn: true });
  // The line's buttons show while the pointer is over it.
  await page.locator(pane + ' .ocrline').first().hover();
  fs.mkdirSync(shotDir, { recursive: true });
  await page.locator(pane + ' .ocrline').first().screenshot({ path: path.join(shotDir, 'ocr-copy-button.png') });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => {});
  await copy.click();
  await waitToast(page, 'Line copied');
});
