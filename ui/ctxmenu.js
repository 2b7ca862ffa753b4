// The program's own right-click menu. The browser's never shows: it would open links in browser
// windows, save them through the browser and open DevTools on the page. Frames the host keeps
// (the PDF viewer, previews) report their right-clicks through kx.frameMenu.
'use strict';
(function () {
  const app = window.kxApp;
  const { copyText, errText, go, isTextField, toast } = app;

  let open = false;
  async function show(items) {
    if (!items.length || open) return;
    open = true;
    let chosen = '';
    try {
      chosen = await go('kxMenu', items.map((i) => i.label));
    } catch (e) {
      toast(errText(e), true);
    } finally {
      open = false;
    }
    const it = items.find((i) => i.label && i.label === chosen);
    if (it) it.run();
  }

  // href as a click follows it; shown: the full address.
  function linkItems(href, shown = href) {
    if (!href) return [];
    return [
      { label: 'Open link', run: () => window.kx.openLink(href) },
      { label: 'Copy link address', run: () => copyText(shown, 'Link address copied') },
    ];
  }
  function withSeparators(groups) {
    const out = [];
    for (const g of groups.filter((x) => x.length)) {
      if (out.length) out.push({ label: '', run: () => {} });
      out.push(...g);
    }
    return out;
  }

  function fieldItems(el) {
    const sel = () => el.value.slice(el.selectionStart, el.selectionEnd);
    const put = (text) => {
      el.focus();
      el.setRangeText(text, el.selectionStart, el.selectionEnd, 'end');
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    const ro = el.readOnly || el.disabled;
    const items = [];
    const has = typeof el.selectionStart === 'number' && el.selectionEnd > el.selectionStart;
    if (has && !ro) items.push({ label: 'Cut', run: () => { const t = sel(); copyText(t, 'Cut'); put(''); } });
    if (has) items.push({ label: 'Copy', run: () => copyText(sel(), 'Copied') });
    if (!ro) {
      items.push({
        label: 'Paste',
        run: async () => {
          try { put(String(await go('kxClipboardText'))); } catch (e) { toast('Could not paste: ' + errText(e), true); }
        },
      });
    }
    items.push({ label: 'Select all', run: () => { el.focus(); el.select(); } });
    return items;
  }

  document.addEventListener('contextmenu', (e) => {
    // The sidebar, the snip and the markup editor have menus of their own.
    if (e.defaultPrevented) return;
    e.preventDefault();
    const t = e.target;
    if (isTextField(t) && typeof t.setRangeText === 'function') {
      show(fieldItems(t));
      return;
    }
    let link = app.linkOf ? app.linkOf(t) : null;
    // A link laid over other text is not what the pointer is on (viewers-links.js).
    if (link && app.drawnLink) {
      const b = app.drawnLink(link.a, e.clientX, e.clientY);
      link = b === link.a ? link : b && app.linkOf(b);
    }
    const text = String(window.getSelection() || '');
    show(withSeparators([
      link && !link.href.startsWith('#') ? linkItems(link.href, typeof link.a.href === 'string' ? link.a.href : link.href) : [],
      text ? [{ label: 'Copy', run: () => copyText(text, 'Copied') }] : [],
    ]));
  });

  window.kx.frameMenu = (m) => {
    const href = String((m && m.href) || '');
    const text = String((m && m.text) || '');
    show(withSeparators([
      /^(?:https?|mailto|tel|file):/i.test(href) ? linkItems(href) : [],
      text ? [{ label: 'Copy', run: () => copyText(text, 'Copied') }] : [],
    ]));
  };
})();
