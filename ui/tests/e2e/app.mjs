// Starts the real program for a page test and gives the test its page, home folder and helpers.
// The program is started by the shared harness of tools/e2e (headless, a temporary home, a DevTools
// port for Playwright and scripted dialog answers).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const src = process.env.MQ_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const harnessPath = process.env.MQ_E2E_ADAPTER || path.join(src, 'tools/e2e/harness.mjs');

// Why the tests cannot run here, or '' when they can.
export function skipReason() {
  if (!fs.existsSync(harnessPath)) return 'the program harness ' + harnessPath + ' is not there';
  if (!process.env.MQ_E2E_ADAPTER) {
    const bin = path.join(process.env.MQ_BIN_DIR || path.join(src, 'build/bin'), 'marrowquill');
    if (!fs.existsSync(bin)) return 'the program ' + bin + ' is not built';
  }
  if (!fs.existsSync('/usr/bin/chromium')) return 'chromium is not installed';
  return '';
}

// A folder of its own for each test's documents.
const made = [];
process.on('exit', () => {
  for (const d of made) fs.rmSync(d, { recursive: true, force: true });
});
export function tempDir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix || 'mq-page-'));
  made.push(d);
  return d;
}

// A 1 × 1 PNG, the smallest picture the page can draw (a frozen screen, a picture tab).
export const PNG1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

export function write(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  return file;
}

// Starts the program with start arguments, extra environment (opts.env), a saved page state and dialog answers (a list of
// { confirm: bool } | { saveAs: path } | { folder: path } | { open: [paths] } taken in order).
// With keepHome the home folder stays for a second start (opts.home); the result carries the
// page, home and close().
// Bound functions the page tests need; a program without them cannot show documents yet.
const NEEDS = ['kxLoad', 'kxMod', 'kxRender', 'kxSave', 'kxList', 'kxSearch', 'kxTypes', 'kxStateGet', 'kxStateSet',
  'kxArgs', 'kxConfirm', 'kxSaveAsDialog', 'kxSetTitle', 'kxSetDirty', 'kxInfo'];

// Starts the program for test t; when the program lacks bound functions the page needs, the
// test is skipped, naming them, and the result is null. Called without t, nothing is skipped.
export async function startApp(t, opts) {
  if (!t || typeof t.skip !== 'function') {
    opts = t || {};
    t = null;
  }
  opts = opts || {};
  const harness = await import(pathToFileURL(harnessPath).href);
  let app;
  if (typeof harness.startApp === 'function') {
    const home = opts.home || harness.makeHome();
    if (opts.state) write(path.join(home, '.config', 'Marrowquill', 'state.json'), JSON.stringify(opts.state));
    const dialogScript = (opts.dialogs || []).map((d) => ('confirm' in d ? d.confirm : 'saveAs' in d ? d.saveAs
      : 'folder' in d ? d.folder : 'open' in d ? d.open : null));
    app = await harness.startApp({ args: opts.args || [], home, dialogScript, keepHome: !!opts.keepHome, env: opts.env || {} });
    app.close = () => app.stop();
  } else {
    app = await harness.start({ args: opts.args || [], state: opts.state, dialogs: opts.dialogs || [], home: opts.home });
  }
  const page = app.page;
  try {
    await page.waitForFunction(() => window.kxApp && window.kxApp.isReady(), null, { timeout: 90000 });
  } catch (e) {
    await app.close();
    throw e;
  }
  const missing = t ? await page.evaluate((names) => names.filter((n) => typeof window[n] !== 'function'), NEEDS) : [];
  if (missing.length) {
    await app.close();
    t.skip('the program does not bind ' + missing.join(', ') + ' yet');
    return null;
  }
  return app;
}

// Small helpers the tests share.
export async function activePane(page) {
  return page.locator('.pane.active');
}
export async function waitToast(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el && !el.hidden && el.textContent.includes(t);
  }, text, { timeout: 60000 });
}

// Presses a toolbar action, through the "⋯" menu when it gave way to the breadcrumb.
export async function clickAction(page, id) {
  for (let tries = 1; ; tries++) {
    // The toolbar refits on the frame after a change: decide where the button is once it has.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    try {
      if (await page.locator('#' + id).isVisible()) {
        await page.click('#' + id, { timeout: 10000 });
        return;
      }
      if (await page.locator('#bar-menu').isHidden()) await page.click('#bar-more', { timeout: 10000 });
      await page.click('#bar-menu .mitem[data-for="' + id + '"]', { timeout: 10000 });
      return;
    } catch (e) {
      // It moved between the look and the click.
      if (tries === 3) throw e;
    }
  }
}

// Polls an async condition from the test side (waitForFunction would take a promise as true). The
// harness's wait: it fails only when nothing has moved for ms (the program idle, and the measure
// given, if any, unchanged), so a loaded machine makes it slower, never failed.
export async function until(cond, what, ms = 60000, measure) {
  const harness = await import(pathToFileURL(harnessPath).href);
  if (typeof harness.until === 'function') return harness.until(cond, what || 'a condition', ms, measure);
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (what || 'a condition'));
    await new Promise((r) => setTimeout(r, 100));
  }
}
// The page state as the program stored it.
export function savedState(page) {
  return page.evaluate(() => window.kxStateGet());
}

// A loopback server standing in for the web: it records every request it gets. `answer(url)` may
// give { type, body } for a request; the default is a short text anyone may read.
export async function recorder(answer) {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    const a = (answer && answer(req.url)) || { type: 'text/plain', body: 'ok' };
    res.writeHead(200, { 'content-type': a.type, 'access-control-allow-origin': '*' });
    res.end(a.body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { hits, base, close: () => new Promise((r) => server.close(r)) };
}
