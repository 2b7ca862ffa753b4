// The markup editor's ruler and protractor: drawn over the picture, dragged and turned, and the
// edges a stroke snaps to.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const mk = app.mk;
  const { FONT, redraw, stageSize, sx, sy, toPic } = mk;

  const ZONE = 12;

  // ---- ruler and protractor (screen drawing; geometry in picture pixels) ----
  const RULER_STEPS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000];
  function drawRuler(c, ed, d) {
    const z = ed.zoom;
    const len = d.len * z, wid = d.wid * z;
    c.save();
    c.translate(sx(ed, d.x), sy(ed, d.y));
    c.rotate(d.ang);
    c.fillStyle = 'rgba(255,236,150,.72)';
    c.fillRect(-len / 2, -wid / 2, len, wid);
    c.strokeStyle = 'rgba(60,50,0,.85)';
    c.lineWidth = 1.2;
    c.strokeRect(-len / 2, -wid / 2, len, wid);
    const step = RULER_STEPS.find((s) => s * z >= 7) || 20000;
    c.lineWidth = 1;
    c.fillStyle = 'rgba(60,50,0,.95)';
    c.font = '10px ' + FONT;
    c.textAlign = 'center';
    c.textBaseline = 'top';
    c.beginPath();
    for (let i = 0; i * step <= d.len; i++) {
      const x = -len / 2 + i * step * z;
      const major = i % 5 === 0;
      c.moveTo(x, -wid / 2);
      c.lineTo(x, -wid / 2 + wid * (major ? 0.38 : 0.2));
      if (major && i > 0) c.fillText(String(i * step), x, -wid / 2 + wid * 0.4);
    }
    c.stroke();
    let deg = ((d.ang * 180 / Math.PI) % 360 + 360) % 360;
    c.textBaseline = 'bottom';
    c.fillText(deg.toFixed(1) + '°   ' + M.round(d.len) + ' px', 0, wid / 2 - 4);
    c.restore();
  }
  function drawProt(c, ed, d) {
    const r = d.r * ed.zoom;
    c.save();
    c.translate(sx(ed, d.x), sy(ed, d.y));
    c.rotate(d.ang);
    c.beginPath();
    c.moveTo(-r, 0);
    c.arc(0, 0, r, Math.PI, 2 * Math.PI);
    c.closePath();
    c.fillStyle = 'rgba(160,215,255,.45)';
    c.fill();
    c.strokeStyle = 'rgba(0,40,90,.9)';
    c.lineWidth = 1.2;
    c.stroke();
    c.beginPath();
    c.arc(0, 0, r * 0.12, Math.PI, 2 * Math.PI);
    c.moveTo(0, 0); c.lineTo(0, -Math.min(10, r * 0.1));
    c.stroke();
    c.lineWidth = 1;
    c.beginPath();
    for (let a = 0; a <= 180; a++) {
      const len = a % 10 === 0 ? 14 : a % 5 === 0 ? 9 : (r >= 160 ? 5 : 0);
      if (!len) continue;
      // Degrees count from the edge's positive direction over the disc.
      const t = -a * Math.PI / 180;
      c.moveTo(Math.cos(t) * r, Math.sin(t) * r);
      c.lineTo(Math.cos(t) * (r - len), Math.sin(t) * (r - len));
    }
    c.stroke();
    if (r > 90) {
      c.fillStyle = 'rgba(0,40,90,.95)';
      c.font = '10px ' + FONT;
      c.textAlign = 'center';
      c.textBaseline = 'middle';
      for (let a = 0; a <= 180; a += 30) {
        const t = -a * Math.PI / 180;
        c.fillText(String(a), Math.cos(t) * (r - 26), Math.sin(t) * (r - 26));
      }
    }
    c.restore();
  }
  // Which part of a device a screen point is on: { dev, part, edge } or null.
  function devHit(ed, spx, spy) {
    const z = ed.zoom;
    const local = (d) => {
      const dx = spx - sx(ed, d.x), dy = spy - sy(ed, d.y);
      const c = Math.cos(-d.ang), s = Math.sin(-d.ang);
      return [dx * c - dy * s, dx * s + dy * c];
    };
    const p = ed.dev.prot;
    if (p) {
      const [u, v] = local(p);
      const r = p.r * z;
      if (Math.abs(Math.hypot(u, v) - r) <= ZONE && v <= ZONE) return { dev: 'prot', part: 'arc', snap: true };
      if (Math.abs(v) <= ZONE && Math.abs(u) <= r + ZONE) return { dev: 'prot', part: 'edge', snap: true };
      if (Math.hypot(u, v) <= r && v <= 0) return { dev: 'prot', part: 'body' };
    }
    const rl = ed.dev.ruler;
    if (rl) {
      const [u, v] = local(rl);
      const len = rl.len * z, wid = rl.wid * z;
      if (Math.abs(u) <= len / 2 + ZONE) {
        if (Math.abs(Math.abs(v) - wid / 2) <= ZONE) return { dev: 'ruler', part: 'edge', side: v < 0 ? -1 : 1, snap: true };
        if (Math.abs(v) < wid / 2) return { dev: 'ruler', part: 'body' };
      }
    }
    return null;
  }
  // A picture point moved onto the edge being drawn along, s the mark's size.
  function snapPoint(ed, hit, x, y, s) {
    const d = ed.dev[hit.dev];
    if (!d) return [x, y];
    const c = Math.cos(d.ang), sn = Math.sin(d.ang);
    const dx = x - d.x, dy = y - d.y;
    let u = dx * c + dy * sn, v = -dx * sn + dy * c;
    if (hit.dev === 'ruler') {
      u = Math.max(-d.len / 2, Math.min(d.len / 2, u));
      v = hit.side * (d.wid / 2 + s / 2);
    } else if (hit.part === 'edge') {
      u = Math.max(-d.r, Math.min(d.r, u));
      v = s / 2;
    } else {
      let a = Math.atan2(v, u);
      if (v > 0) a = u >= 0 ? 0 : -Math.PI;
      const rr = d.r + s / 2;
      u = Math.cos(a) * rr; v = Math.sin(a) * rr;
    }
    return [d.x + u * c - v * sn, d.y + u * sn + v * c];
  }
  function protAngle(ed, x, y) {
    const d = ed.dev.prot;
    const c = Math.cos(d.ang), sn = Math.sin(d.ang);
    const dx = x - d.x, dy = y - d.y;
    const u = dx * c + dy * sn, v = -dx * sn + dy * c;
    if (v > 0) return u >= 0 ? 0 : 180;
    return Math.atan2(-v, u) * 180 / Math.PI;
  }
  function toggleDev(ed, which) {
    if (ed.dev[which]) { ed.dev[which] = null; redraw(ed); refreshDevButtons(ed); return; }
    const s = stageSize(ed);
    const [cx, cy] = toPic(ed, s.w / 2, s.h / 2);
    if (which === 'ruler') {
      ed.dev.ruler = { x: cx, y: cy, ang: 0, len: Math.max(120, 0.7 * s.w) / ed.zoom, wid: Math.max(1, 84 / ed.zoom) };
    } else {
      ed.dev.prot = { x: cx, y: cy + Math.min(0.18 * s.h, 140) / ed.zoom, ang: 0, r: 0.32 * Math.min(s.w, s.h) / ed.zoom };
    }
    refreshDevButtons(ed);
    redraw(ed);
  }
  function refreshDevButtons(ed) {
    ed.rulerBtn.classList.toggle('on', !!ed.dev.ruler);
    ed.rulerBtn.setAttribute('aria-pressed', String(!!ed.dev.ruler));
    ed.protBtn.classList.toggle('on', !!ed.dev.prot);
    ed.protBtn.setAttribute('aria-pressed', String(!!ed.dev.prot));
  }
  function turnDev(ed, deg) {
    const d = ed.dev.ruler || ed.dev.prot;
    if (!d) return;
    d.ang += deg * Math.PI / 180;
    redraw(ed);
  }

  Object.assign(mk, { devHit, drawProt, drawRuler, protAngle, refreshDevButtons, snapPoint, toggleDev, turnDev });
})();
