// The font viewer: a sample text at several sizes, and the font's characters.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.vw) return;
  const { errText, h } = app;
  const vw = app.vw;

  const SAMPLE = 'The quick brown fox jumps over the lazy dog. 0123456789';
  function drawFont(t) {
    const fam = 'kxfont' + t.id;
    const box = h('div', 'fontview');
    const err = h('div', 'notice error');
    err.hidden = true;
    const sample = h('input', 'sample');
    sample.value = t.fontSample || SAMPLE;
    sample.spellcheck = false;
    const rows = h('div', 'rows');
    const chars = h('div', 'chars');
    chars.style.fontFamily = '"' + fam + '", sans-serif';
    chars.textContent = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ\nabcdefghijklmnopqrstuvwxyz\n0123456789\n!"#$%&\'()*+,-./:;<=>?@[\\]^_`{|}~';
    const draw = () => {
      rows.textContent = '';
      for (const px of [12, 16, 20, 28, 40, 56, 80]) {
        const r = h('div', 'row-s');
        const s = h('span', 'px', px + ' px');
        const x = h('span', 'txt', sample.value);
        x.style.fontFamily = '"' + fam + '", sans-serif';
        x.style.fontSize = px + 'px';
        r.append(s, x);
        rows.append(r);
      }
    };
    sample.addEventListener('input', () => { t.fontSample = sample.value; draw(); });
    box.append(err, h('h2', 'fname', t.name), sample, rows, chars);
    t.body.append(box);
    t.docEl = box;
    draw();
    if (!t.fontFace) {
      try {
        t.fontFace = new FontFace(fam, 'url("' + t.url.replace(/"/g, '%22') + '")');
        document.fonts.add(t.fontFace);
        t.fontLoad = t.fontFace.load();
      } catch (e) {
        t.fontLoad = Promise.reject(e);
      }
    }
    t.fontLoad.then(() => { if (box.isConnected) draw(); },
      (e) => { if (box.isConnected) { err.textContent = 'Could not load this font: ' + errText(e); err.hidden = false; } });
  }

  Object.assign(vw, { drawFont });
})();
