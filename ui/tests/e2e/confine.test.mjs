// A viewed document keeps to itself: its ids and names shadow nothing of the page, and the only
// requests it makes are for its pictures, in the Markdown view and in the HTML preview alike. A
// loopback server stands in for the web and records what reaches it.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { PNG1, recorder, skipReason, startApp, tempDir, until, write } from './app.mjs';

const skip = skipReason() || false;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The web's pictures are pictures; everything else is a short text.
const answer = (url) => (/^\/(img|pic|set|pict)/.test(url) ? { type: 'image/png', body: PNG1 } : null);

// The names a document could shadow: the page's document and window must keep their own.
const SHADOWED = ['createElement', 'querySelector', 'body', 'getElementById', 'cookie', 'images', 'forms', 'location',
  'kxApp', 'kx', 'DOMPurify', 'title', 'defaultView', 'documentElement'];

// The names of the page's document and window answer as the browser made them, none with an element
// of a document.
function pageIntact(names) {
  const out = [];
  const native = (obj, n) => {
    // Unforgeable names (location) are the object's own accessors; a named element is a plain value.
    const own = Object.getOwnPropertyDescriptor(obj, n);
    if (own && own.get) return { v: own.get.call(obj) };
    for (let p = Object.getPrototypeOf(obj); p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, n);
      if (d) return { v: d.get ? d.get.call(obj) : d.value };
    }
    return null;
  };
  for (const n of names) {
    const d = native(document, n);
    if (d ? document[n] !== d.v : document[n] !== undefined) out.push('document.' + n);
    const own = Object.getOwnPropertyDescriptor(window, n) || native(window, n);
    if (!own && window[n] !== undefined) out.push('window.' + n);
  }
  if (typeof window.kxApp !== 'object' || typeof window.kxApp.openPath !== 'function') out.push('window.kxApp');
  return out;
}

test('a document\'s ids and names shadow nothing; heading, footnote and cross-document links still scroll', { skip }, async (t) => {
  const dir = tempDir('mq-confine-');
  const filler = Array.from({ length: 80 }, (_, i) => 'Filler paragraph ' + i + '.').join('\n\n');
  const other = write(path.join(dir, 'other.md'), `# Other\n\n${filler}\n\n## Far part\n\nThe far part.\n`);
  const doc = write(path.join(dir, 'clobber.md'), `# Clobber

[to the end](#the-end) and a note[^n] and [the other's far part](other.md#far-part)

${SHADOWED.map((n) => `<img name="${n}" id="${n}" src="data:image/png;base64,${PNG1.toString('base64')}">`).join('\n')}

<a name="getElementsByTagName">anchor</a> <div id="kx">div</div> <p id="location">p</p>

<form name="querySelectorAll"><input name="addEventListener"><input id="attributes"></form>

<label for="box">label</label><input id="box" type="checkbox">

<svg width="20" height="20"><defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs><rect id="grad" width="20" height="20" fill="url(#g)" style="stroke: url(#g)"/></svg>

${filler}

## The end

The end.

[^n]: The note.
`);
  const app = await startApp(t, { args: [doc] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc h2');
  assert.deepEqual(await page.evaluate(pageIntact, SHADOWED), []);
  // The document's own references follow its ids.
  const ids = await page.evaluate(() => [...document.querySelectorAll('.pane.active article.doc [id]')].map((e) => e.id));
  assert.ok(ids.length > SHADOWED.length && ids.every((i) => i.startsWith('user-content-')), ids.join(' '));
  assert.equal(await page.evaluate(() => document.querySelector('.pane.active label').htmlFor), 'user-content-box');
  // So do a picture's references to its own parts.
  assert.deepEqual(await page.evaluate(() => {
    const r = document.getElementById('user-content-grad');
    return [r.getAttribute('fill'), r.style.stroke];
  }), ['url(#user-content-g)', 'url("#user-content-g")']);

  const top = () => page.evaluate(() => Math.round(document.querySelector('.pane.active .body').scrollTop));
  const visible = (sel) => page.evaluate((s) => {
    const el = document.querySelector('.pane.active ' + s);
    const b = document.querySelector('.pane.active .body').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return r.top >= b.top - 2 && r.top < b.bottom;
  }, sel);
  assert.equal(await top(), 0);
  await page.click('.pane.active a[href$="the-end"]');
  await until(() => visible('#user-content-the-end'), 'the heading link to scroll');
  await page.evaluate(() => { document.querySelector('.pane.active .body').scrollTop = 0; });
  await page.click('.pane.active sup a');
  await until(() => visible('.footnotes li'), 'the footnote link to scroll to the note');
  await page.click('.pane.active .footnotes a[href*="fnref"]');
  await until(() => visible('sup a'), 'the back link to scroll to the reference');

  // The next page actions work: another file opens through the link, scrolled to its part, and
  // the status line follows.
  await page.click('.pane.active a[href*="other.md"]');
  await until(() => page.evaluate((p) => kxApp.activeTab() && kxApp.activeTab().path === p, other), 'the other file in a tab');
  await until(() => visible('#user-content-far-part'), 'the other file scrolled to its part');
  assert.match(await page.textContent('#st-left'), /other\.md/);
  await page.evaluate((p) => kxApp.openPath(p), doc);
  await until(async () => /clobber\.md/.test(await page.textContent('#st-left')), 'the status line of the first file');
  assert.deepEqual(await page.evaluate(pageIntact, SHADOWED), []);
});

// Everything a document could fetch besides its pictures, each asking for its own path.
function markdownCases(web) {
  return `# Requests

![a Markdown picture](${web}/pic-md.png)

<img src="${web}/img-badge.png" alt="a badge"> <img srcset="${web}/set-1.png 1x, ${web}/set-2.png 2x" alt="srcset">
<picture><source srcset="${web}/pict-source.png" media="(min-width: 1px)"><img src="${web}/img-fallback.png" alt="picture"></picture>
<img src="local.png" id="local" alt="a local picture">

<div style="background: url(${web}/bg) red; width: 50px; height: 20px; text-align: center; color: rgb(1, 2, 3)">bg</div>
<div style="border: 10px solid; border-image: url(${web}/border) 30 round">border</div>
<ul style="list-style: url('${web}/list')"><li>list</li></ul>
<div style="mask-image: url(${web}/mask); -webkit-mask: url(${web}/wmask)">mask</div>
<div style="cursor: url(${web}/cursor), auto">cursor</div>
<div style="background-image: image-set('${web}/imageset' 1x)">image-set</div>
<div style="background-image: \\75rl(${web}/escaped)">escaped</div>
<div style="--u: url(${web}/var); background-image: var(--u)">var</div>
<div style="content: url(${web}/content)">content</div>
<div style="shape-outside: url(${web}/shape); float: left">shape</div>
<table background="${web}/tablebg"><tr><td background="${web}/tdbg">cell</td></tr></table>
<video poster="${web}/poster" src="${web}/video"><source src="${web}/source"><track src="${web}/track"></video>
<audio src="${web}/audio" autoplay></audio>
<input type="image" src="${web}/input">
<svg width="40" height="40"><image href="${web}/svg-image" width="40" height="40"/><use href="${web}/svg-use#x"/>
<rect width="10" height="10" fill="url(${web}/svg-fill#p)" filter="url(${web}/svg-filter#f)"/></svg>
<iframe src="${web}/iframe"></iframe><object data="${web}/object"></object><embed src="${web}/embed">
<link rel="stylesheet" href="${web}/sheet"><link rel="prefetch" href="${web}/prefetch"><style>@import url(${web}/import);</style>
<a href="${web}/page" ping="${web}/ping">a link</a>
`;
}
// The picture element takes its source that matches; its fallback is not fetched.
const PICTURES = ['/pic-md.png', '/img-badge.png', '/pict-source.png'];

function htmlCases(web) {
  return `<!doctype html><html><head><title>Preview</title>
<link rel="stylesheet" href="${web}/sheet"><link rel="prefetch" href="${web}/prefetch"><link rel="preload" as="image" href="${web}/preload">
<link rel="icon" href="${web}/icon"><link rel="dns-prefetch" href="${web}/dns">
<style>
@import url(${web}/import);
@font-face { font-family: Remote; src: url(${web}/font); }
body { font-family: Remote, sans-serif; background: url(${web}/bg) #fafafa; color: rgb(10, 20, 30); }
h1 { border-image: url(${web}/border) 30; cursor: url(${web}/cursor), auto; }
#styled { color: rgb(200, 0, 0); }
@media screen { ul { list-style-image: url(${web}/list); } }
</style></head><body>
<h1>Preview</h1>
<img src="${web}/img-badge.png" alt="badge"> <img srcset="${web}/set-1.png 1x" alt="srcset"> <img id="local" src="local.png" alt="local">
<div style="background: url(${web}/inline-bg)">inline</div>
<p id="styled">styled by its id</p>
<ul><li>item</li></ul>
<audio src="${web}/audio" autoplay></audio><video src="${web}/video" poster="${web}/poster"></video>
<iframe src="${web}/iframe"></iframe><object data="${web}/object"></object><embed src="${web}/embed">
<svg width="40" height="40"><image href="${web}/svg-image" width="40" height="40"/></svg>
<a href="${web}/page">a link</a> <a href="#styled">a link within</a>
<script>new Image().src = '${web}/script';</script>
</body></html>`;
}

test('viewing a document asks the web for its pictures only, in the Markdown view and the HTML preview', { skip }, async (t) => {
  const server = await recorder(answer);
  t.after(() => server.close());
  const dir = tempDir('mq-confine-');
  write(path.join(dir, 'local.png'), PNG1);
  const md = write(path.join(dir, 'requests.md'), markdownCases(server.base));
  const html = write(path.join(dir, 'preview.html'), htmlCases(server.base));
  const app = await startApp(t, { args: [md] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await page.waitForSelector('.pane.active article.doc #user-content-local');
  const want = [...PICTURES, '/set-1.png'].sort();
  await until(() => want.every((u) => server.hits.includes(u)), 'the pictures to be asked for: ' + want, 30000);
  await sleep(1500);
  assert.deepEqual([...new Set(server.hits)].sort(), want);
  // A local picture beside the document and the plain styles stay.
  await until(() => page.evaluate(() => document.querySelector('.pane.active #user-content-local').naturalWidth > 0), 'the local picture');
  const kept = await page.evaluate(() => {
    const d = [...document.querySelectorAll('.pane.active article.doc div')].find((x) => x.textContent === 'bg');
    const s = getComputedStyle(d);
    return [s.backgroundColor, s.color, s.textAlign, s.width, s.backgroundImage];
  });
  assert.deepEqual(kept, ['rgb(255, 0, 0)', 'rgb(1, 2, 3)', 'center', '50px', 'none']);

  server.hits.length = 0;
  await page.evaluate((p) => kxApp.openPath(p), html);
  const want2 = ['/img-badge.png', '/set-1.png'];
  await until(() => want2.every((u) => server.hits.includes(u)), 'the preview\'s pictures to be asked for', 30000);
  await sleep(1500);
  assert.deepEqual([...new Set(server.hits)].sort(), want2);
  // The preview shows the page; no script ran there.
  const fr = await until(() => page.frames().find((f) => f !== page.mainFrame() && f.url() === 'about:srcdoc'), 'the preview frame');
  // Its local picture shows, its own styles apply; its links lead only within it.
  const look = await until(async () => {
    const r = await fr.evaluate(() => ({
      local: document.getElementById('local')?.naturalWidth || 0,
      styled: getComputedStyle(document.getElementById('styled')).color,
      colour: getComputedStyle(document.body).color,
      bg: getComputedStyle(document.body).backgroundColor,
      h1: document.querySelector('h1')?.textContent,
      links: [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
    }));
    return r.local > 0 && r;
  }, 'the preview\'s local picture');
  assert.deepEqual(look, { local: 1, styled: 'rgb(200, 0, 0)', colour: 'rgb(10, 20, 30)', bg: 'rgb(250, 250, 250)', h1: 'Preview', links: ['about:srcdoc#styled'] });
  assert.equal(await fr.evaluate(() => document.scripts.length), 0);
});

// The bound functions live in the page alone: every frame inside it (the HTML preview's, frames the
// page makes, one inside those, a document of another folder) has no kx name at all, and a script of
// a frame that reaches the page's own functions through its parent is refused.
test('no frame inside the page has a bound function, and none is answered through its parent', { skip }, async (t) => {
  const dir = tempDir('mq-frames-');
  const html = write(path.join(dir, 'page.html'), '<!doctype html><title>Framed</title><h1>Preview</h1><p>A page.</p>');
  const framed = write(path.join(dir, 'framed.html'), '<!doctype html><p>framed</p><script src="framed.js"></script>');
  write(path.join(dir, 'framed.js'), `let r;
try { r = parent.kxLogInfo().then(() => 'resolved', (e) => 'rejected: ' + e); } catch (e) { r = Promise.resolve('threw: ' + e.name); }
r.then((v) => parent.postMessage({ frameCall: String(v) }, '*'));
`);
  const app = await startApp(t, { args: [html] });
  if (!app) return;
  t.after(() => app.close());
  const { page } = app;
  await until(() => page.frames().find((f) => f.url() === 'about:srcdoc'), 'the preview frame');
  // Frames of the page's own making, one inside another, and a document of another folder whose
  // script tries the page's function.
  const call = await page.evaluate(async (src) => {
    const got = new Promise((r) => addEventListener('message', (e) => { if (e.data && e.data.frameCall) r(e.data.frameCall); }));
    const f = document.createElement('iframe');
    const loaded = new Promise((r) => (f.onload = r));
    f.srcdoc = '<p>outer</p><iframe srcdoc="<p>inner</p>"></iframe>';
    document.body.append(f);
    await loaded;
    await new Promise((r) => {
      const inner = f.contentDocument.querySelector('iframe');
      if (inner.contentDocument && inner.contentDocument.readyState === 'complete') r();
      else inner.onload = r;
    });
    const g = document.createElement('iframe');
    g.src = src;
    document.body.append(g);
    return await got;
  }, pathToFileURL(framed).href);
  assert.match(call, /^(?:rejected: refused: bound functions answer only the page|threw: SecurityError)$/);
  const names = await page.evaluate(() => Object.getOwnPropertyNames(window).filter((n) => /^kx/.test(n)));
  assert.ok(names.includes('kxLoad') && names.includes('kxSave') && names.length > 60, names.join(' '));
  const frames = page.frames().filter((f) => f !== page.mainFrame());
  assert.ok(frames.length >= 4, frames.map((f) => f.url()).join(' '));
  assert.ok(frames.some((f) => f.url().endsWith('/framed.html')), 'the other folder\'s frame');
  for (const f of frames) {
    const seen = await f.evaluate(() => ({
      kxLoad: typeof kxLoad,
      names: Object.getOwnPropertyNames(window).filter((n) => /^kx/i.test(n)),
    }));
    assert.deepEqual(seen, { kxLoad: 'undefined', names: [] }, f.url());
  }
});
