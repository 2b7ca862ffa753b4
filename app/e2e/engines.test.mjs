// Documents someone sends the user that link the user's other files (an ODT's linked pictures, a
// DOCX's r:link and INCLUDEPICTURE, an RTF's INCLUDEPICTURE), converted through the Convert screen
// by LibreOffice: no output holds anything of those files or names them, nothing reaches a
// stand-in server, and each document's own picture still shows.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';

import { haveProgram, makeHome, sourceDir, startApp, until } from '../../tools/e2e/harness.mjs';

const linkedDocs = path.join(sourceDir, 'convert', 'testdata', 'linked_docs.py');
const python = '/usr/bin/python3';
const skip = !haveProgram('soffice') ? 'LibreOffice (soffice) is not installed'
  : !fs.existsSync(python) ? 'python3 is missing'
  : !haveProgram('pdftotext') || !haveProgram('pdfimages') ? 'poppler-utils is missing'
  : false;

function py(args) {
  const r = spawnSync(python, [linkedDocs, ...args], { encoding: 'utf8', timeout: 120000 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// A listener on the loopback that remembers every request made to it.
async function standIn() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Opens the Convert screen on these files, picks the target and waits for every result row.
async function convertOnScreen(page, files, to) {
  if (!(await page.evaluate(() => !!(window.kx && window.kx.convertFiles)))) await page.addScriptTag({ url: 'convert.js' });
  await page.waitForFunction(() => window.kx && typeof window.kx.convertFiles === 'function');
  await page.evaluate((list) => window.kx.convertFiles(list), files);
  await page.waitForSelector(`#convert .cv-target[data-to="${to}"]`, { timeout: 60000 });
  await page.click(`#convert .cv-target[data-to="${to}"]`);
  await page.click('#convert .cv-go');
  await until(async () => (await page.locator('#convert .cv-result').count()) === files.length,
    `${files.length} results of the conversion to ${to}`, 900000);
  return page.$$eval('#convert .cv-result', (els) => els.map((e) => ({ text: e.textContent, failed: e.classList.contains('failed') })));
}

describe('documents that link the user\'s other files', { skip }, () => {
  test('convert through the Convert screen without them', { timeout: 1800000 }, async (t) => {
    const home = makeHome();
    const web = await standIn();
    t.after(() => web.close());
    const dir = path.join(home, 'mail');
    py(['make', dir, web.base]);
    const docs = path.join(dir, 'docs');
    // The checker compares with a copy; the user's own file stays where it is.
    const known = path.join(dir, 'known.png');
    fs.copyFileSync(path.join(dir, 'home', 'secret.png'), known);
    const app = await startApp({ home, args: [docs] });
    t.after(() => app.stop());
    const { page } = app;

    const all = ['linked.odt', 'linked.docx', 'linked.rtf'].map((n) => path.join(docs, n));
    const toPdf = await convertOnScreen(page, all, 'pdf');
    const toDocx = await convertOnScreen(page, [all[0], all[2]], 'docx');
    const outputs = [];
    for (const row of [...toPdf, ...toDocx]) {
      assert.ok(!row.failed, row.text);
      const m = / → (.+) \(/.exec(row.text);
      assert.ok(m, row.text);
      outputs.push(path.join(docs, m[1]));
    }
    assert.equal(outputs.length, 5);
    for (const out of outputs) {
      assert.ok(fs.existsSync(out), out + ' is there');
      const found = JSON.parse(py(['check', out, known]));
      assert.deepEqual(found, { ownPicture: true, secretPath: false, secretPicture: false, secretText: false }, out);
    }
    assert.deepEqual(web.seen, []);
  });
});
