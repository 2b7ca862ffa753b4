// The markup editor's selection, marks and history: every change is one undoable step, and the
// tab's unsaved state follows the step last saved.
'use strict';
(function () {
  const app = window.kxApp;
  if (!app || !app.mk) return;
  const L = window.kxLib;
  const M = L.mk;
  const mk = app.mk;
  const { fitView, measure, redraw, refreshZoom } = mk;

  let nextMarkId = 1;

  // ---- selection, marks, history ----
  function selected(ed) { return ed.sel ? ed.objs.find((o) => o.id === ed.sel) || null : null; }
  function newId() { return nextMarkId++; }
  function replaceMark(ed, old, n) {
    ed.objs = ed.objs.map((o) => (o === old ? n : o));
  }
  function commit(ed, label) {
    const before = ed.base;
    const prevBase = ed.h.hist[ed.h.hi].base;
    if (!M.histCommit(ed.h, ed.base, ed.objs, label)) return;
    if (before !== prevBase) ed.ocrStale = true;
    afterChange(ed);
  }
  function restore(ed) {
    const e = ed.h.hist[ed.h.hi];
    ed.base = e.base;
    ed.objs = e.objs.slice();
    if (ed.sel && !ed.objs.some((o) => o.id === ed.sel)) ed.sel = 0;
    ed.crop = ed.tool === 'crop' ? M.cropInit(ed.base.width, ed.base.height, ed.aspect) : null;
    ed.g = null; ed.draft = null; ed.erasing = null; ed.angleLabel = null;
    ed.ocrStale = true;
    if (ed.fit) fitView(ed);
    afterChange(ed);
    mk.buildOptions(ed);
  }
  function undo(ed) { if (ed.h.hi > 0) { ed.h.hi--; restore(ed); } }
  function redo(ed) { if (ed.h.hi < ed.h.hist.length - 1) { ed.h.hi++; restore(ed); } }
  function setDirty(t, d) {
    if (!!t.dirty === d) return;
    t.dirty = d;
    app.updateTab(t);
    app.updateDirtyCount();
  }
  function afterChange(ed) {
    setDirty(ed.t, ed.h.hi !== ed.h.savedIdx);
    const tips = M.histTips(ed.h);
    ed.undoBtn.disabled = !tips.canUndo;
    ed.undoBtn.title = tips.undo;
    ed.redoBtn.disabled = !tips.canRedo;
    ed.redoBtn.title = tips.redo;
    refreshFooter(ed);
    if (ed.ocr && !ed.side.hidden && ed.sideStale !== ed.ocrStale) mk.drawSide(ed);
    redraw(ed);
  }
  function refreshFooter(ed) {
    ed.sizeEl.textContent = ed.base.width + ' × ' + ed.base.height + ' px';
    ed.stateEl.textContent = ed.t.dirty ? 'Unsaved changes' : (ed.savedOnce ? 'Saved' : '');
    refreshZoom(ed);
  }
  function addMark(ed, o, label) {
    ed.objs = ed.objs.concat([o]);
    commit(ed, label);
  }
  function deleteSel(ed) {
    const o = selected(ed);
    if (!o) return;
    ed.objs = ed.objs.filter((x) => x !== o);
    ed.sel = 0;
    commit(ed, 'delete');
    mk.buildOptions(ed);
  }
  function duplicateSel(ed) {
    const o = selected(ed);
    if (!o) return;
    const n = M.move(o, 14 * ed.u, 14 * ed.u, measure);
    n.id = newId();
    ed.sel = n.id;
    addMark(ed, n, 'duplicate');
    mk.buildOptions(ed);
  }

  Object.assign(mk, { addMark, afterChange, commit, deleteSel, duplicateSel, newId, redo, replaceMark, selected,
    setDirty, undo });
})();
