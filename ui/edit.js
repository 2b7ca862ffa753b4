// Editing, saving, new files and the poll that sees changes on disk.
'use strict';
(function () {
  const app = window.kxApp;
  const L = window.kxLib;
  const { activeTab, applyInfo, btn, clearMarks, drawPane, errText, findRun, go, h, hook, isActive, kindOfName, NOT_UTF8, openPath, refreshBar, refreshStatus, scrollerOf, showActive, state, tabByPath, toast, updateDirtyCount, updateTab } = app;

  // ---- editing ----
  function enterEdit(t, opts) {
    if (!t.editable) return;
    if (t.mode !== 'edit') {
      // The caret goes where it was last time while the view stayed where leaving the editor put it
      // (the scroll it keeps is the view's own); else to the block the reader has at the top.
      const last = t.caret;
      t.caretBack = !!last && Math.abs((t.scroll || 0) - last.viewScroll) < 2;
      if (!t.caretBack) {
        t.scroll = scrollerOf(t).scrollTop;
        t.readerLine = app.topLine(t);
      }
    }
    if (t.findOpen) clearMarks(t);
    t.mode = 'edit';
    if (opts && opts.caretEnd) t.caretEnd = true;
    // Asked for: the keys go to the editor, wherever the focus was (the sidebar's list, say). Moved
    // into the pane now, so the text area takes it once it can.
    if (isActive(t) && !t.pane.contains(document.activeElement)) t.body.focus({ preventScroll: true });
    drawPane(t);
    if (isActive(t)) {
      refreshBar();
      refreshStatus();
      focusEditor(t);
    }
    if (t.findOpen) findRun(t);
  }
  // Beside a focused text area of megabytes each part coming into the preview costs several times
  // what it costs otherwise, so while the preview comes in the text area takes the focus only at
  // the first key typed into the pane (or a click); else once the preview is whole. Focus that
  // went elsewhere meanwhile (the sidebar, a field) stays there. No scroll to the caret: it would
  // lay the whole text out again.
  function focusEditor(t) {
    const ta = t.editor;
    if (!ta) return;
    const free = () => {
      const a = document.activeElement;
      if (t.editor !== ta || !ta.isConnected || !isActive(t)) return false;
      return !a || a === document.body || a === app.ui.btn.edit || (t.body.contains(a) && !app.isTextField(a));
    };
    const take = () => { if (free()) ta.focus({ preventScroll: true }); };
    const coming = t.drawing;
    // At once: a key typed before the next frame (which may be long in coming right after the
    // window was activated) would go to the view the editor replaced.
    if (!coming) { ta.focus({ preventScroll: true }); return; }
    const onKey = (e) => {
      if (e.ctrlKey || e.altKey || e.metaKey || !(e.key.length === 1 || e.key === 'Enter' || e.key === 'Backspace')) return;
      // Focus moved in the key's own handling takes the key.
      stop();
      take();
    };
    const stop = () => {
      window.removeEventListener('keydown', onKey, true);
      ta.removeEventListener('focus', stop);
    };
    window.addEventListener('keydown', onKey, true);
    ta.addEventListener('focus', stop);
    // At once here too: until the focus moves, a key typed would go to the view the editor replaced.
    coming.then(() => {
      stop();
      if (ta.isConnected && document.activeElement !== ta) take();
    });
  }
  function leaveEdit(t) {
    if (t.mode !== 'edit') return;
    if (t.editor) t.caret = { start: t.editor.selectionStart, end: t.editor.selectionEnd, top: t.editor.scrollTop, viewScroll: t.scroll || 0 };
    t.mode = 'view';
    drawPane(t);
    if (isActive(t)) { refreshBar(); refreshStatus(); t.body.focus({ preventScroll: true }); }
  }
  // Ctrl+E and Ctrl+S on text that cannot be edited say why instead of doing nothing.
  function readOnly(t) {
    if (!t || t.editable) return false;
    if (t.notUtf8) toast(NOT_UTF8);
    return true;
  }
  function toggleEdit() {
    const t = activeTab();
    if (!t || readOnly(t)) return;
    if (t.mode === 'edit') leaveEdit(t);
    else enterEdit(t);
  }
  // Keys typed before an editor that is coming can take them are held, and typed into it in order
  // by the function this gives (with the tab the editor is in, or nothing when none came).
  function holdKeys() {
    const keys = [];
    const hold = (e) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing || app.isTextField(e.target)) return;
      if (!(e.key.length === 1 || e.key === 'Enter' || e.key === 'Backspace' || e.key === 'Tab')) return;
      e.preventDefault();
      e.stopPropagation();
      keys.push(e.key);
    };
    window.addEventListener('keydown', hold, true);
    return (t) => {
      window.removeEventListener('keydown', hold, true);
      if (!keys.length || !t || t.mode !== 'edit' || !t.editor) return;
      t.editor.focus({ preventScroll: true });
      for (const k of keys) {
        if (k === 'Backspace') document.execCommand('delete');
        else typeText(t.editor, k === 'Enter' ? '\n' : k === 'Tab' ? '  ' : k);
      }
    };
  }
  // Ctrl+E: the tab coming into view is the one meant (afterOpening).
  function editSoon() {
    const release = holdKeys();
    app.afterOpening(() => {
      toggleEdit();
      release(activeTab());
    });
  }
  // Types into the focused text area as the keyboard would: the browser's own undo history keeps it,
  // with setRangeText as the fallback.
  function typeText(ta, text) {
    if (!document.execCommand || !document.execCommand('insertText', false, text)) {
      ta.setRangeText(text, ta.selectionStart, ta.selectionEnd, 'end');
      ta.dispatchEvent(new Event('input'));
    }
  }
  function setDirty(t, d) {
    if (t.dirty === d) return;
    t.dirty = d;
    updateTab(t);
    updateDirtyCount();
  }
  function drawEditor(t) {
    const wrap = h('div', 'editor' + (t.kind === 'md' ? ' withpreview' : ''));
    const ta = document.createElement('textarea');
    ta.className = 'edit';
    ta.spellcheck = false;
    wrap.append(ta);
    t.editor = ta;
    let timer = 0;
    if (t.kind === 'md') {
      const pv = h('div', 'preview');
      const art = h('article', 'doc');
      pv.append(art);
      wrap.append(pv);
      t.preview = art;
      t.previewBox = pv;
    }
    // A key press does only what cannot wait: the text and whether the tab is dirty, which an
    // equal length alone makes worth comparing. The line count and the find count follow once
    // typing pauses, the preview later still.
    let later = 0;
    const settle = () => {
      later = 0;
      if (t.editor !== ta) return;
      if (isActive(t)) refreshStatus();
      if (t.findOpen) findRun(t);
    };
    ta.addEventListener('input', () => {
      t.editorText = ta.value;
      const was = t.dirty;
      setDirty(t, t.editorText !== cleanText(t));
      clearTimeout(later);
      if (was !== t.dirty) settle();
      else later = setTimeout(settle, 150);
      if (t.kind === 'md') {
        clearTimeout(timer);
        timer = setTimeout(() => renderPreview(t), 350);
      }
    });
    ta.addEventListener('keydown', (e) => {
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        typeText(ta, '  ');
      }
    });
    t.body.append(wrap);
    t.body.classList.add('editing');
    ta.value = t.editorText != null ? t.editorText : t.content;
    placeCaret(t, ta);
    t.docEl = t.preview || null;
    if (t.preview) {
      if (t.dirty && t.editorText != null) {
        // The preview is coming from its call on, not only once its parts do.
        const p = renderPreview(t);
        t.drawing = p;
        p.then(() => { if (t.drawing === p) t.drawing = null; });
      } else {
        fillPreview(t, t.html);
      }
    }
  }
  // The caret where it was last time, else at the start of the reader's line, with that line at the
  // top of the text area. At the start of the text nothing reads a size back before the first frame,
  // so a big text is laid out once.
  function placeCaret(t, ta) {
    const last = t.caretBack ? t.caret : null;
    const n = ta.value.length;
    // A new file's caret goes after the heading written for it.
    const end = !!t.caretEnd;
    t.caretEnd = false;
    const at = end ? n : last ? Math.min(last.start, n) : L.lineStart(ta.value, t.readerLine || 0);
    ta.setSelectionRange(at, last ? Math.min(Math.max(last.end, at), n) : at);
    if (!at || !ta.clientWidth) return;
    ta.scrollTop = last ? last.top : lineTop(ta, at);
  }
  // How far down the text area the line starting at offset at begins, its wrapping included: a copy
  // of the text before it, laid out as the text area lays it out.
  function lineTop(ta, at) {
    const cs = getComputedStyle(ta);
    const m = document.createElement('div');
    Object.assign(m.style, { position: 'absolute', visibility: 'hidden', top: '0', left: '0', boxSizing: 'border-box',
      width: ta.clientWidth + 'px', padding: '0 ' + cs.paddingRight + ' 0 ' + cs.paddingLeft, font: cs.font,
      letterSpacing: cs.letterSpacing, tabSize: cs.tabSize, whiteSpace: 'pre-wrap', overflowWrap: 'break-word', wordBreak: cs.wordBreak });
    m.textContent = ta.value.slice(0, at);
    const mark = document.createElement('span');
    mark.textContent = '\u200b';
    m.append(mark);
    document.body.append(m);
    const y = mark.offsetTop;
    m.remove();
    return y;
  }
  // The loaded content as the text area holds it (line feeds only), made once per content.
  function cleanText(t) {
    if (t.cleanOf !== t.content) {
      t.cleanOf = t.content;
      t.clean = L.toLF(t.content);
    }
    return t.clean;
  }
  // The preview takes new HTML keeping its scroll position; a big document comes in by parts while
  // the preview holds its old height, so nothing jumps.
  async function fillPreview(t, html) {
    const art = t.preview;
    if (!art) return;
    const box = t.previewBox;
    // A new, empty preview has no height or place to keep; asking for them would lay out the
    // whole text area beside it ahead of its frame.
    const had = !!art.firstChild;
    const top = had ? box.scrollTop : 0;
    if (had) art.style.minHeight = art.offsetHeight + 'px';
    const done = app.putHTMLParts(art, html);
    t.drawing = done;
    if (had) box.scrollTop = top;
    const whole = await done;
    if (t.drawing === done) t.drawing = null;
    if (!whole || t.preview !== art || !had) return;
    art.style.minHeight = '';
    box.scrollTop = top;
  }
  async function renderPreview(t) {
    if (!t.preview) return;
    const text = t.editorText != null ? t.editorText : t.content;
    let html;
    try { html = await go('kxRender', text, t.path); } catch (e) { return; }
    if (!t.preview || !t.preview.isConnected) return;
    await fillPreview(t, html);
  }

  // ---- saving ----
  function currentText(t) {
    return t.editorText != null ? L.withEol(t.editorText, t.eol) : t.content;
  }
  async function save(force) {
    const t = activeTab();
    if (!t || readOnly(t)) return;
    if (!t.dirty && !force) { toast('No changes to save'); return; }
    const text = currentText(t);
    // Its file went away: writing the old name again would leave the moved file with the old text
    // beside a new one with the edits. The user says where the text goes first.
    if (t.gone) { await saveGone(t, text); return; }
    const path = t.path;
    let r;
    try {
      r = await go('kxSave', path, text, t.mod, !!force);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    if (r && r.gone) {
      hook('markTabGone', t, true);
      await saveGone(t, text);
      return;
    }
    if (r && r.conflict) {
      let ok = false;
      try {
        ok = await go('kxConfirm', '"' + t.name + '" changed on disk since you opened it.\n\nOverwrite it with your version? The disk version is copied to the backup folder first.', 'Overwrite', 'Cancel');
      } catch (e) {
        toast(errText(e), true);
        return;
      }
      if (ok) await saveForced(t, text);
      return;
    }
    afterSave(t, text, r);
  }
  async function saveForced(t, text, expected) {
    let r;
    try {
      r = await go('kxSave', t.path, text, expected == null ? t.mod : expected, true);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    afterSave(t, text, r);
  }
  // A tab whose file was deleted or moved: made again where it was, or saved under a name the file
  // dialog gives; nothing is written before the answer (closing the question leads to the dialog,
  // which can be cancelled in turn).
  async function saveGone(t, text) {
    let again = false;
    try {
      again = await go('kxConfirm', '"' + t.name + '" was deleted or moved since you opened it.\n\nCreate it again at its old place, or save your version under another name?', 'Create it again', 'Save elsewhere…');
    } catch (e) {
      toast(errText(e), true);
      return;
    }
    if (!app.tabs().includes(t)) return;
    if (!again) { await saveAs(t); return; }
    await saveForced(t, text, '');
    if (t.content === text) hook('markTabGone', t, false);  // written
  }
  function afterSave(t, text, r) {
    const f = (r && r.file) || {};
    // Typing during the save keeps the tab dirty against the text that was written.
    t.content = text;
    if (f.mod) t.mod = f.mod;
    if (f.size != null) t.size = f.size;
    if (f.html != null || t.kind === 'md') t.html = f.html || '';
    t.changeShown = false;
    t.keepMine = false;
    t.changebar.hidden = true;
    const still = t.editorText != null && L.isDirtyText(t.editorText, t.content);
    if (!still && t.mode !== 'edit') t.editorText = null;
    setDirty(t, still);
    if (t.mode === 'edit') {
      if (t.preview && !still) fillPreview(t, t.html);
    } else {
      drawPane(t);
    }
    updateTab(t);
    if (isActive(t)) refreshStatus();
    toast('Saved ' + t.name);
  }
  async function saveAs(which) {
    const t = which && which.id ? which : activeTab();
    if (!t || !t.editable) return;
    let p;
    try {
      p = await go('kxSaveAsDialog', t.path);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    if (!p) return;
    const other = tabByPath(p);
    if (other && other !== t) {
      toast('Save failed: ' + p + ' is open in another tab', true);
      return;
    }
    const text = currentText(t);
    let r;
    try {
      r = await go('kxSave', p, text, '', true);
    } catch (e) {
      toast('Save failed: ' + errText(e), true);
      return;
    }
    const f = (r && r.file) || {};
    t.path = f.path || p;
    t.name = L.shown(f.name || L.base(t.path));
    t.dir = f.dir || L.dirOf(t.path);
    t.kind = f.kind || kindOfName(t.path);
    t.url = f.url || t.url;
    t.editable = f.editable != null ? !!f.editable : t.editable;
    t.notUtf8 = !!f.notUtf8;
    t.content = text;
    if (f.mod) t.mod = f.mod;
    if (f.size != null) t.size = f.size;
    t.html = f.html || '';
    t.changebar.hidden = true;
    t.changeShown = false;
    t.keepMine = false;
    if (t.mode !== 'edit') t.editorText = null;
    setDirty(t, false);
    hook('markTabGone', t, false);
    drawPane(t);
    updateTab(t);
    app.pushRecent(t.path);
    app.refreshDir(t.dir);
    if (isActive(t)) showActive();
    toast('Saved as ' + t.name);
  }
  // Keys typed at once after the name is chosen go after the heading, in order.
  async function newFile() {
    const release = holdKeys();
    let t = null;
    try {
      t = await createFile();
    } finally {
      release(t);
    }
  }
  async function createFile() {
    const a = activeTab();
    const folder = state.folder || (a ? a.dir : '');
    let p;
    try {
      p = await go('kxSaveAsDialog', folder ? (folder === '/' ? '/' : folder + '/') + 'Untitled.md' : 'Untitled.md');
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return;
    }
    if (!p) return;
    p = L.newFileName(p);
    // A new file would replace the one under edits in its tab, which keeps its old buffer.
    const under = tabByPath(p);
    if (under && under.dirty) {
      toast('Could not create: ' + p + ' is open in another tab with unsaved edits', true);
      return;
    }
    // The dialog asked about the name it was given; a name that gained ".md" was never asked about.
    if (!(await mayCreate(p))) return;
    try {
      await go('kxSave', p, L.newFileContent(p), '', true);
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return;
    }
    app.refreshDir(L.dirOf(p));
    const open = tabByPath(p);
    if (open) await reloadTab(open);
    return openPath(p, { edit: true, caretEnd: true });
  }
  async function mayCreate(p) {
    let exists = false;
    try {
      exists = !!(await go('kxMod', p));
    } catch (e) {
      exists = false;
    }
    if (!exists) return true;
    try {
      return !!(await go('kxConfirm', '"' + L.shown(L.base(p)) + '" already exists.\n\nReplace it with a new empty document? The old version is copied to the backup folder first.', 'Replace', 'Cancel'));
    } catch (e) {
      toast('Could not create: ' + errText(e), true);
      return false;
    }
  }

  // ---- change poll and reloading ----
  let polling = false;
  async function poll() {
    if (polling || !app.isReady() || document.hidden) return;
    const t = activeTab();
    if (!t || !t.editable) return;
    polling = true;
    try {
      let m = '';
      try { m = await go('kxMod', t.path); } catch (e) { return; }
      if (!m || m === t.mod || activeTab() !== t || !app.tabs().includes(t)) return;
      if (!t.dirty) {
        if (await reloadTab(t)) toast(t.name + ' changed on disk, reloaded');
      } else if (!t.changeShown && !t.keepMine) {
        showChangeBar(t);
      }
    } finally {
      polling = false;
    }
  }
  function showChangeBar(t) {
    t.changeShown = true;
    const b = t.changebar;
    b.textContent = '';
    b.append(document.createTextNode('This file changed on disk while you were editing it. '),
      btn('Reload and lose my edits', '', async () => {
        t.editorText = null;
        setDirty(t, false);
        await reloadTab(t);
        updateDirtyCount();
      }),
      btn('Keep my version', '', () => { b.hidden = true; t.keepMine = true; }));
    b.hidden = false;
  }
  async function reloadTab(t) {
    if (!t) return false;
    let fi;
    try {
      fi = await go('kxLoad', t.path);
    } catch (e) {
      toast('Reload failed: ' + errText(e), true);
      return false;
    }
    if (!app.tabs().includes(t)) return false;
    const keep = t.dirty ? t.editorText : null;
    const top = scrollerOf(t).scrollTop;
    applyInfo(t, fi);
    t.changebar.hidden = true;
    if (keep != null) {
      t.editorText = keep;
      setDirty(t, L.isDirtyText(keep, t.content));
    } else {
      t.editorText = null;
      setDirty(t, false);
    }
    if (t.mode === 'edit') {
      if (!t.dirty && t.editor) {
        t.editor.value = t.content;
        if (t.preview) fillPreview(t, t.html);
      }
    } else {
      t.scroll = top;
      drawPane(t);
    }
    updateTab(t);
    if (isActive(t)) refreshStatus();
    return true;
  }

  Object.assign(app, { drawEditor, editSoon, enterEdit, leaveEdit, newFile, poll, reloadTab, save, saveAs, toggleEdit });
})();
