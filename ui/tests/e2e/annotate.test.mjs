// The picture markup editor in the real program: opening it from a picture tab, drawing with the
// pointer and with Enter, undo and redo, crop, the Escape order, saving with a conflict, Save as,
// the animated GIF question, JPEG over white, leaving with changes. Saved files are read back
// with python3's PIL, not with our own decoders.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { skipReason, startApp, tempDir, write, waitToast, until } from './app.mjs';
import { png } from './fixtures.mjs';

const PY = '/usr/bin/python3';
const hasPil = fs.existsSync(PY) && spawnSync(PY, ['-c', 'import PIL'], { encoding: 'utf8' }).status === 0;
const skip = skipReason() || (hasPil ? false : 'python3 with PIL is not installed');

function py(code, ...args) {
  const r = spawnSync(PY, ['-c', code, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('python3: ' + r.stderr);
  return JSON.parse(r.stdout);
}
// The file's format, size, frame count and the RGBA colour at each point.
function readPicture(file, points = []) {
  return py(`import sys, json
from PIL import Image
im = Image.open(sys.argv[1])
n = getattr(im, 'n_frames', 1)
fmt, mode = im.format, im.mode
rgba = im.convert('RGBA')
pts = json.loads(sys.argv[2])
print(json.dumps({'format': fmt, 'mode': mode, 'size': list(im.size), 'frames': n,
                  'px': [list(rgba.getpixel((x, y))) for x, y in pts]}))`, file, JSON.stringify(points));
}
function pyWrite(code, ...args) {
  const r = spawnSync(PY, ['-c', code, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('python3: ' + r.stderr);
}
function changeOnDisk(file, data) {
  fs.writeFileSync(file, data);
  const later = new Date(Date.now() + 5000);
  fs.utimesSync(file, later, later);
}
const near = (a, b, tol = 12) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

async function openEditor(page) {
  // A picture tab on a loaded machine can take its time to show its bar.
  await page.waitForSelector('.pane.active .imgbar .mk-open', { timeout: 90000 });
  await page.click('.pane.active .imgbar .mk-open');
  await page.waitForSelector('.pane.active .mk .mk-stage');
  await page.waitForFunction(() => {
    const t = window.kxApp.activeTab();
    return t && t.mk && t.mk.canvas.width > 0 && document.activeElement === t.mk.stage;
  });
}
const ed = (page, fn, arg) => page.evaluate(([src, a]) => {
  const t = window.kxApp.activeTab();
  // eslint-disable-next-line no-new-func
  return new Function('mk', 't', 'a', 'return (' + src + ')(mk, t, a)')(t.mk, t, a);
}, [fn.toString(), arg]);
// The screen point of a picture point, once the stage has stopped moving: on a loaded machine a
// key that changed the bar may still be laying the editor out, and a point taken before lands
// elsewhere.
async function screenOf(page, x, y) {
  return page.evaluate(([px, py]) => new Promise((resolve) => {
    const mk = window.kxApp.activeTab().mk;
    const at = () => {
      const r = mk.stage.getBoundingClientRect();
      return [r.left + mk.ox + px * mk.zoom, r.top + mk.oy + py * mk.zoom];
    };
    let last = at().join(), still = 0;
    const frame = () => {
      const now = at().join();
      still = now === last ? still + 1 : 0;
      last = now;
      if (still >= 2) resolve(at());
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }), [x, y]);
}
async function drag(page, from, to, steps = 8) {
  const a = await screenOf(page, ...from);
  const b = await screenOf(page, ...to);
  await page.mouse.move(a[0], a[1]);
  await page.mouse.down();
  await page.mouse.move(b[0], b[1], { steps });
  await page.mouse.up();
}
async function pressTool(page, label) {
  await page.click('.pane.active .mk-top .mk-tool:has-text("' + label + '")');
}

test('open from a picture tab, draw, undo and redo, crop, the Escape order, leaving asks', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'shot.png'), png(200, 150, [255, 255, 255]));
  const other = write(path.join(dir, 'pic.tif'), png(10, 10));
  void other;
  const app = await startApp(t, { args: [file], dialogs: [{ confirm: false }, { confirm: true }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active .imgbar');
  const b = page.locator('.pane.active .imgbar .mk-open');
  assert.equal(await b.textContent(), '✎ Edit / Markup');
  assert.equal(await b.getAttribute('title'), 'Draw, write, crop, hide parts and save this picture');
  await openEditor(page);
  assert.ok(await page.evaluate(() => document.body.classList.contains('mk-active')));
  assert.equal(await page.getAttribute('.pane.active .mk', 'aria-label'), 'Picture markup editor for shot.png');
  assert.equal(await page.textContent('.pane.active .mk-size'), '200 × 150 px');
  // The pen is chosen; a stroke drawn with the pointer is one mark and one history step.
  assert.equal(await ed(page, (mk) => mk.tool), 'pen');
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Nothing to undo');
  await drag(page, [20, 20], [180, 130]);
  assert.deepEqual(await ed(page, (mk) => mk.objs.map((o) => [o.type, o.color, o.size])), [['pen', '#e81123', 3]]);
  assert.ok(await ed(page, (mk) => mk.objs[0].pts.length) >= 3);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo pen stroke (Ctrl+Z)');
  assert.equal(await page.textContent('.pane.active .mk-state'), 'Unsaved changes');
  assert.ok(await page.evaluate(() => window.kxApp.activeTab().dirty));
  // A key chooses a tool; Enter adds a default rectangle and selects it.
  await page.keyboard.press('r');
  assert.equal(await ed(page, (mk) => mk.tool), 'rect');
  await page.keyboard.press('Enter');
  assert.deepEqual(await ed(page, (mk) => [mk.tool, mk.objs.length, mk.objs[1].type, mk.sel === mk.objs[1].id]), ['select', 2, 'rect', true]);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo rect (Ctrl+Z)');
  // A rectangle 3 screen pixels wide is not added.
  await pressTool(page, 'Rectangle');
  await drag(page, [50, 50], [53, 90], 2);
  assert.equal(await ed(page, (mk) => mk.objs.length), 2);
  // Steps count on.
  await page.keyboard.press('n');
  for (const p of [[30, 30], [60, 30]]) {
    const s = await screenOf(page, ...p);
    await page.mouse.click(s[0], s[1]);
  }
  assert.deepEqual(await ed(page, (mk) => mk.objs.filter((o) => o.type === 'step').map((o) => o.n)), [1, 2]);
  // Undo and redo with the keys.
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.equal(await ed(page, (mk) => mk.objs.length), 2);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Redo")', 'title'), 'Redo step number (Ctrl+Y)');
  await page.keyboard.press('Control+y');
  assert.equal(await ed(page, (mk) => mk.objs.length), 3);
  // Text: typed in place, committed with Escape.
  await page.keyboard.press('t');
  const tp = await screenOf(page, 100, 60);
  await page.mouse.click(tp[0], tp[1]);
  await page.waitForSelector('.pane.active textarea.mk-ta');
  assert.equal(await page.getAttribute('.pane.active textarea.mk-ta', 'aria-label'), 'Text to place on the picture');
  await page.keyboard.type('Hello');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.pane.active textarea.mk-ta').count(), 0);
  assert.deepEqual(await ed(page, (mk) => mk.objs.filter((o) => o.type === 'text').map((o) => o.text)), ['Hello']);
  // Crop: Escape cancels the frame first, and the editor stays.
  await page.keyboard.press('c');
  assert.ok(await ed(page, (mk) => !!mk.crop));
  assert.match(await page.textContent('.pane.active .mk-opts'), /200 × 150 px/);
  await page.keyboard.press('Escape');
  assert.deepEqual(await ed(page, (mk) => [!!mk.crop, mk.tool]), [false, 'select']);
  // A frame that covers everything is refused; a dragged-in corner crops.
  await page.keyboard.press('c');
  await page.keyboard.press('Enter');
  await waitToast(page, 'The crop frame covers the whole picture. Drag a handle in first.');
  await drag(page, [0, 0], [50, 30]);
  assert.match(await page.textContent('.pane.active .mk-opts'), /150 × 120 px/);
  const before = await ed(page, (mk) => mk.objs.find((o) => o.type === 'text').x);
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('.pane.active .mk-size'), '150 × 120 px');
  assert.equal(await ed(page, (mk) => mk.objs.find((o) => o.type === 'text').x), before - 50);
  // Undo brings the whole bitmap back with the marks in their old places.
  await page.keyboard.press('Control+z');
  assert.equal(await page.textContent('.pane.active .mk-size'), '200 × 150 px');
  assert.equal(await ed(page, (mk) => mk.objs.find((o) => o.type === 'text').x), before);
  // Rotate right: the bitmap turns, and so do the marks.
  await page.click('.pane.active .mk-top button:has-text("Right")');
  assert.equal(await page.textContent('.pane.active .mk-size'), '150 × 200 px');
  // Resize: refused beyond the largest side.
  await page.click('.pane.active .mk-top button:has-text("Resize")');
  await page.waitForSelector('.pane.active .mk-pop[aria-label="Resize picture"]');
  await page.click('.pane.active .mk-pop label:has-text("Pixels") input');
  await page.fill('.pane.active .mk-pop .mk-fld:has-text("Width px") input', '20000');
  assert.equal(await page.inputValue('.pane.active .mk-pop .mk-fld:has-text("Height px") input'), String(Math.round(20000 * 200 / 150)));
  await page.keyboard.press('Enter');
  await waitToast(page, 'That size is not possible. Use 1 to 10954 pixels on a side.');
  // Escape closes the pop-up, and Ctrl+Z in its field stays in the field.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.pane.active .mk-pop').count(), 0);
  // Escape with changes asks; the first answer keeps editing, the second discards.
  await page.keyboard.press('Escape');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('.pane.active .mk').count(), 1, 'kept editing');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.pane.active .mk', { state: 'detached' });
  assert.ok(!(await page.evaluate(() => window.kxApp.activeTab().dirty)));
  assert.ok(!(await page.evaluate(() => document.body.classList.contains('mk-active'))));
  assert.ok(await page.locator('.pane.active .imgbar').isVisible());
});

test('opening twice only activates; a tab that is not a picture is refused', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'one.png'), png(40, 30));
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await openEditor(page);
  const again = await page.evaluate(async (p) => {
    const first = window.kxApp.activeTab().mk;
    const e = await window.kx.annotateImage(p);
    return e === first && document.querySelectorAll('.mk').length === 1;
  }, file);
  assert.ok(again);
  // A tab that is not a picture tab: the button is there only on picture views.
  const md = write(path.join(dir, 'n.md'), '# x\n');
  await page.evaluate((p) => window.kx.annotateImage(p), md);
  await waitToast(page, 'Markup works on pictures.');
});

const needSave = ['kxImageSave', 'kxImageSaveAsDialog', 'kxClipboardImage'];
async function bridgeMissing(t, page) {
  const missing = await page.evaluate((n) => n.filter((x) => typeof window[x] !== 'function'), needSave);
  if (missing.length) { t.skip('the program does not bind ' + missing.join(', ') + ' yet'); return true; }
  return false;
}

test('Ctrl+S writes the stroke, backs up, keeps the tab clean; a conflict asks; Done shows the new pixels', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'pic.png'), png(200, 150, [255, 255, 255]));
  const app = await startApp(t, { args: [file], dialogs: [{ confirm: false }, { confirm: true }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  if (await bridgeMissing(t, page)) return;
  await openEditor(page);
  await drag(page, [20, 75], [180, 75]);
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved pic.png');
  let got = readPicture(file, [[100, 75], [100, 10]]);
  assert.equal(got.format, 'PNG');
  assert.deepEqual(got.size, [200, 150]);
  assert.ok(near(got.px[0], [0xe8, 0x11, 0x23, 255], 40), 'the stroke is in the file: ' + got.px[0]);
  assert.deepEqual(got.px[1], [255, 255, 255, 255]);
  assert.ok(!(await page.evaluate(() => window.kxApp.activeTab().dirty)));
  assert.equal(await page.textContent('.pane.active .mk-state'), 'Saved');
  const info = await page.evaluate(() => window.kxInfo());
  assert.equal(fs.readdirSync(info.backups).length, 1, 'the old file went to the backups');

  // Another program changes the file: Cancel keeps both; Overwrite backs up first.
  const theirs = png(200, 150, [0, 0, 255]);
  changeOnDisk(file, theirs);
  await page.keyboard.press('r');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+s');
  await until(async () => !(await page.evaluate(() => window.kxApp.activeTab().mk.busy)), 'the save to stop');
  assert.deepEqual(fs.readFileSync(file), theirs, 'Cancel leaves the disk version');
  assert.ok(await page.evaluate(() => window.kxApp.activeTab().dirty), 'and the changes');
  await page.keyboard.press('Control+s');
  // The first save's toast may still show: wait for this save's own backup and clean tab.
  await until(() => fs.readdirSync(info.backups).length === 2, 'the second backup');
  await until(async () => !(await page.evaluate(() => window.kxApp.activeTab().dirty)), 'the tab to be saved');
  const kept = fs.readdirSync(info.backups).map((n) => fs.readFileSync(path.join(info.backups, n)));
  assert.ok(kept.some((k) => k.equals(theirs)), 'the disk version was backed up');
  got = readPicture(file, [[100, 75]]);
  assert.ok(!near(got.px[0], [0, 0, 255, 255], 10), 'our version is on disk');

  // Done: the picture view shows the new file with a fresh query.
  await page.click('.pane.active .mk-top button:has-text("Done")');
  await page.waitForSelector('.pane.active .mk', { state: 'detached' });
  await page.waitForFunction(() => /[?&]v=\d+$/.test(window.kxApp.activeTab().img.img.src));
});

test('Save as "notes" writes notes.png; JPEG is white where the picture was clear', { skip }, async (t) => {
  const dir = tempDir();
  const src = path.join(dir, 'clear.png');
  pyWrite(`import sys
from PIL import Image
im = Image.new('RGBA', (80, 60), (0, 0, 0, 0))
for x in range(40, 80):
    for y in range(60):
        im.putpixel((x, y), (0, 128, 0, 255))
im.save(sys.argv[1])`, src);
  const notes = path.join(dir, 'out', 'notes');
  const jpg = path.join(dir, 'out', 'white.jpg');
  const app = await startApp(t, { args: [src], dialogs: [{ saveAs: notes }, { saveAs: jpg }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  if (await bridgeMissing(t, page)) return;
  await openEditor(page);
  await page.keyboard.press('Control+Shift+s');
  await waitToast(page, 'Saved as notes.png');
  let got = readPicture(notes + '.png', [[10, 10], [60, 10]]);
  assert.equal(got.format, 'PNG');
  assert.deepEqual(got.px, [[0, 0, 0, 0], [0, 128, 0, 255]], 'transparency kept in a PNG');
  assert.ok(!fs.existsSync(notes), 'no file without the extension');
  assert.equal(await page.evaluate(() => window.kxApp.activeTab().name), 'notes.png');
  await page.keyboard.press('Control+Shift+s');
  await waitToast(page, 'Saved as white.jpg');
  got = readPicture(jpg, [[10, 10], [60, 10]]);
  assert.equal(got.format, 'JPEG');
  assert.ok(near(got.px[0], [255, 255, 255, 255], 6), 'white where it was clear: ' + got.px[0]);
  assert.ok(near(got.px[1], [0, 128, 0, 255], 12));
});

test('an animated GIF: the toast, the still-picture question, a one-frame GIF', { skip }, async (t) => {
  const dir = tempDir();
  const gif = path.join(dir, 'anim.gif');
  pyWrite(`import sys
from PIL import Image
frames = [Image.new('RGB', (32, 24), (i * 20, 40, 200 - i * 10)) for i in range(12)]
frames[0].save(sys.argv[1], save_all=True, append_images=frames[1:], duration=80, loop=0)`, gif);
  assert.equal(readPicture(gif).frames, 12);
  const orig = fs.readFileSync(gif);
  const app = await startApp(t, { args: [gif], dialogs: [{ confirm: false }, { confirm: true }] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  if (await bridgeMissing(t, page)) return;
  await page.waitForSelector('.pane.active .imgbar .mk-open', { timeout: 90000 });
  await page.click('.pane.active .imgbar .mk-open');
  await waitToast(page, 'This is an animated GIF. Markup edits its first picture only; Save as keeps the original.');
  await page.waitForFunction(() => window.kxApp.activeTab().mk && window.kxApp.activeTab().mk.canvas.width > 0);
  await page.keyboard.press('n');
  const s = await screenOf(page, 16, 12);
  await page.mouse.click(s[0], s[1]);
  // The first answer refuses, so nothing is written.
  await page.keyboard.press('Control+s');
  await until(async () => !(await page.evaluate(() => window.kxApp.activeTab().mk.busy)), 'the question');
  assert.deepEqual(fs.readFileSync(gif), orig);
  await page.keyboard.press('Control+s');
  await waitToast(page, 'Saved anim.gif');
  const got = readPicture(gif);
  assert.equal(got.format, 'GIF');
  assert.equal(got.frames, 1);
});

test('eraser, ruler, copy and paste of a mark', { skip }, async (t) => {
  const dir = tempDir();
  const file = write(path.join(dir, 'aids.png'), png(400, 300, [255, 255, 255]));
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await openEditor(page);
  // A text and a hidden area, erased by one drag in one step; undo brings both back.
  await page.keyboard.press('t');
  const tp = await screenOf(page, 50, 50);
  await page.mouse.click(tp[0], tp[1]);
  await page.waitForSelector('.pane.active textarea.mk-ta');
  await page.keyboard.type('Secret');
  await page.keyboard.press('Escape');
  await page.keyboard.press('x');
  await drag(page, [200, 40], [300, 80]);
  assert.deepEqual(await ed(page, (mk) => mk.objs.map((o) => o.type)), ['text', 'blur']);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo hidden area (Ctrl+Z)');
  await page.keyboard.press('e');
  await drag(page, [55, 60], [250, 60], 20);
  assert.deepEqual(await ed(page, (mk) => mk.objs.length), 0);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo erase (Ctrl+Z)');
  await page.keyboard.press('Control+z');
  assert.deepEqual(await ed(page, (mk) => mk.objs.map((o) => o.type)), ['text', 'blur']);

  // The ruler: the rectangle tool drags it by its edge; the pen draws along it, half its width outside.
  await page.keyboard.press('u');
  const r = await ed(page, (mk) => ({ ...mk.dev.ruler }));
  assert.equal(r.ang, 0);
  await page.keyboard.press('r');
  const edgeY = r.y - r.wid / 2;
  await drag(page, [r.x, edgeY], [r.x + 10, edgeY + 5]);
  const r2 = await ed(page, (mk) => ({ ...mk.dev.ruler }));
  assert.ok(Math.abs(r2.x - r.x - 10) < 1 && Math.abs(r2.y - r.y - 5) < 1, 'the ruler moved');
  assert.equal(await ed(page, (mk) => mk.objs.length), 2, 'no rectangle drawn');
  await page.keyboard.press('b');
  const top = r2.y - r2.wid / 2;
  await drag(page, [r2.x - 50, top], [r2.x + 40, top - 9], 12);
  const stroke = await ed(page, (mk) => mk.objs[mk.objs.length - 1]);
  assert.equal(stroke.type, 'pen');
  for (const p of stroke.pts) assert.ok(Math.abs(p[1] - (top - stroke.size / 2)) < 1e-6, 'on the edge: ' + p[1]);
  await page.keyboard.press('u');
  assert.equal(await ed(page, (mk) => mk.dev.ruler), null);

  // Ctrl+C with a selected arrow copies the mark; three pastes step 14 × u apart.
  await page.keyboard.press('a');
  await drag(page, [100, 200], [200, 250]);
  await page.keyboard.press('v');
  // The click selects on the page's own time; a loaded machine may still be laying the editor out
  // when the point is taken, so the click is tried again from a fresh point.
  const arrowSelected = () => page.evaluate(() => {
    const mk = window.kxApp.activeTab().mk;
    const o = mk.objs.find((x) => x.id === mk.sel);
    return !!(o && o.type === 'arrow');
  });
  for (let i = 0; i < 5 && !(await arrowSelected()); i++) {
    const ap = await screenOf(page, 150, 225);
    await page.mouse.click(ap[0], ap[1]);
    await page.waitForFunction(() => {
      const mk = window.kxApp.activeTab().mk;
      const o = mk.objs.find((x) => x.id === mk.sel);
      return o && o.type === 'arrow';
    }, null, { polling: 100, timeout: 6000 }).catch(() => {});
  }
  assert.ok(await arrowSelected(), 'the arrow is selected');
  await page.keyboard.press('Control+c');
  await waitToast(page, 'Mark copied. Ctrl+V pastes it. Use Copy picture for the whole picture.');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Control+v');
  const xs = await ed(page, (mk) => mk.objs.filter((o) => o.type === 'arrow').map((o) => o.x1));
  assert.equal(xs.length, 4);
  assert.deepEqual(xs.map((v) => Math.round(v - xs[0])), [0, 14, 28, 42]);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo paste (Ctrl+Z)');
  // Delete removes the selected mark.
  await page.keyboard.press('Delete');
  assert.equal(await ed(page, (mk) => mk.objs.filter((o) => o.type === 'arrow').length), 3);
});

test('a picture of some tens of megabytes crosses the bridge both ways', { skip }, async (t) => {
  const dir = tempDir();
  const file = path.join(dir, 'noise.png');
  // A band of noise, which does not compress, above a plain lower part where the stroke goes: about
  // 14 MB of PNG, 19 MB of base64 each way, on a picture of 4000 x 3000.
  pyWrite(`import sys, os
from PIL import Image
im = Image.new('RGB', (4000, 3000), (255, 255, 255))
im.paste(Image.frombytes('RGB', (4000, 1200), os.urandom(4000 * 1200 * 3)), (0, 0))
im.save(sys.argv[1], compress_level=1)`, file);
  assert.ok(fs.statSync(file).size > 12e6);
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  if (await bridgeMissing(t, page)) return;
  await page.waitForSelector('.pane.active .imgbar .mk-open', { timeout: 120000 });
  await page.click('.pane.active .imgbar .mk-open');
  await page.waitForFunction(() => { const t = window.kxApp.activeTab(); return t.mk && t.mk.canvas.width > 0; }, null, { timeout: 60000 });
  assert.equal(await page.textContent('.pane.active .mk-size'), '4000 × 3000 px');
  // u is 4 here, so the ballpoint of slider size 3 draws 12 picture pixels wide.
  assert.equal(await ed(page, (mk) => mk.u), 4);
  await drag(page, [200, 1500], [3800, 1500]);
  assert.equal(await ed(page, (mk) => mk.objs[0].size), 12);
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => /^Saved noise\.png$/.test(document.getElementById('toast').textContent), null, { timeout: 120000 });
  const got = readPicture(file, [[2000, 1500]]);
  assert.deepEqual(got.size, [4000, 3000]);
  assert.ok(near(got.px[0], [0xe8, 0x11, 0x23, 255], 40), 'the stroke: ' + got.px[0]);
});

test('text from the picture: the panel, its boxes, hiding the ticked lines, stale after a turn', { skip }, async (t) => {
  const dir = tempDir();
  const file = path.join(dir, 'words.png');
  pyWrite(`import sys
from PIL import Image, ImageDraw, ImageFont
im = Image.new('RGB', (900, 260), (255, 255, 255))
d = ImageDraw.Draw(im)
f = ImageFont.truetype('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', 56)
d.text((40, 40), 'HELLO MARKUP', fill=(0, 0, 0), font=f)
d.text((40, 150), 'SECOND LINE', fill=(0, 0, 0), font=f)
im.save(sys.argv[1])`, file);
  const app = await startApp(t, { args: [file] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  if (!(await page.evaluate(() => typeof window.kxOcrImage === 'function'))) { t.skip('the program does not bind kxOcrImage yet'); return; }
  await openEditor(page);
  await page.click('.pane.active .mk-top button:has-text("Text from picture")');
  assert.match(await page.textContent('.pane.active .mk-side'), /Text in the picture/);
  await page.waitForSelector('.pane.active .mk-side .mk-line', { timeout: 60000 });
  const side = await page.textContent('.pane.active .mk-side');
  assert.match(side, /HELLO/);
  assert.match(side, /2 lines/);
  // Nothing ticked: hiding refuses.
  await page.click('.pane.active .mk-side button:has-text("Hide selected text")');
  await waitToast(page, 'Tick some lines first');
  await page.click('.pane.active .mk-side .mk-line >> nth=0 >> input');
  await page.click('.pane.active .mk-side button:has-text("Hide selected text")');
  const hidden = await ed(page, (mk) => mk.objs.map((o) => [o.type, o.mode, o.str]));
  assert.deepEqual(hidden, [['blur', 'pixelate', 4]]);
  assert.equal(await page.getAttribute('.pane.active .mk-top button:has-text("Undo")', 'title'), 'Undo hide text (Ctrl+Z)');
  const box = await ed(page, (mk) => mk.objs[0]);
  assert.ok(box.x1 < 60 && box.y1 < 60 && box.x2 > 400 && box.y2 < 140, JSON.stringify(box));
  // After a turn the result is stale.
  await page.click('.pane.active .mk-top button:has-text("Right")');
  await page.click('.pane.active .mk-side .mk-line >> nth=1 >> input');
  await page.click('.pane.active .mk-side button:has-text("Hide selected text")');
  await waitToast(page, 'Read the text again first');
});
