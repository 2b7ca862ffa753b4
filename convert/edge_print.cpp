#include "convert/edge_print.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/edge.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

struct paperRow {
  const char* name;
  double w, h;
};
constexpr paperRow kPapers[] = {
    {"a3", 11.69, 16.54}, {"a4", 8.27, 11.69}, {"a5", 5.83, 8.27}, {"legal", 8.5, 14}, {"letter", 8.5, 11},
};

}  // namespace

std::pair<double, double> paperInches(const convOpts& opts) {
  std::string paper = toLowerAscii(opts.Str("paper", "A4"));
  double w = 8.27, h = 11.69;
  for (const auto& p : kPapers)
    if (paper == p.name) w = p.w, h = p.h;
  bool landscape = false;
  auto it = opts.values().find("landscape");
  if (it != opts.values().end() && it->second.kind == optValue::Boolean && it->second.boolean) landscape = true;
  if (iequalsAscii(opts.Str("orientation", ""), "landscape")) landscape = true;
  if (landscape) std::swap(w, h);
  return {w, h};
}

namespace {

// What a printed page may show: its own file, and the pictures, style sheets and fonts in its folder
// and below or named one by one. Nothing from the network, no frame, no other file of the user's.
struct printScope {
  std::string doc;                 // real path of the page; empty when it is no file
  std::string root;                // real folder of the page's files; empty for none
  std::vector<std::string> files;  // real paths of single pictures
};

bool scopeAllows(const printScope& s, const std::string& url, const std::string& type) {
  auto path = fileURLToPath(url);
  if (!path) return false;  // web, blob and every other kind of address
  // Links are followed, and ".." was taken away by the browser and the path's cleaning: what is
  // compared is where the file really is.
  std::string real = realPath(*path);
  if (real.empty() || !isRegular(real)) return false;
  // The page itself, and no other: frames and navigations away print nothing.
  if (type == "Document") return !s.doc.empty() && real == s.doc;
  if (type != "Image" && type != "Stylesheet" && type != "Font") return false;
  for (const auto& f : s.files)
    if (real == f) return true;
  // A second name (a hard link) could make any file of the user's look like one of this folder's.
  return !s.root.empty() && isWithin(real, s.root) && !hasOtherNames(real);
}

// Frames, objects and embeds go before printing, inside shadow trees too: whatever they held was
// refused or is the page's own text, and a refused one would print the browser's error page.
constexpr const char* kDropFrames = R"JS((() => {
  const roots = [document];
  for (let i = 0; i < roots.length; i++) {
    for (const e of roots[i].querySelectorAll('*')) if (e.shadowRoot) roots.push(e.shadowRoot);
    for (const e of roots[i].querySelectorAll('iframe,frame,object,embed,portal,fencedframe')) e.remove();
  }
  return true;
})())JS";

// What a table (or anything else) wider than the printed page would need, as the page lays out
// to print (print media, the paper's width between the margins): the widest right edge of the
// page's content, in CSS pixels. The print is scaled down to it, so every column prints.
constexpr const char* kPrintWidth = R"JS((() => {
  let right = document.documentElement.scrollWidth;
  for (const t of document.querySelectorAll('table'))
    right = Math.max(right, t.getBoundingClientRect().left + t.scrollWidth + window.scrollX);
  return right;
})())JS";

// A picture that was left out (refused, missing, not a picture) is left out of the print too: its
// alternative text in its place, never the browser's broken-picture sign.
constexpr const char* kDropBroken = R"JS((async () => {
  const roots = [document], imgs = [];
  for (let i = 0; i < roots.length; i++) {
    for (const e of roots[i].querySelectorAll('*')) if (e.shadowRoot) roots.push(e.shadowRoot);
    imgs.push(...roots[i].querySelectorAll('img'));
  }
  for (const img of imgs) {
    let drawn = true;
    try { await img.decode(); } catch (e) { drawn = false; }
    if (drawn) continue;
    const alt = img.getAttribute('alt') || '';
    if (alt) img.replaceWith(img.ownerDocument.createTextNode(alt));
    else img.remove();
  }
  return true;
})())JS";

// A local path as an absolute one; empty for addresses.
std::string localPath(const std::string& in) {
  std::string low = toLowerAscii(in);
  if (low.starts_with("file:")) {
    auto p = fileURLToPath(in);
    return p ? *p : "";
  }
  std::string url = edgeURL(in);
  if (!toLowerAscii(url).starts_with("file:")) return "";
  auto p = fileURLToPath(url);
  return p ? *p : "";
}

// A document printed is the one the user named: where that name is a link, what it points to is
// printed only when it lies in the link's own folder or below, as the document's pictures must.
Status printableDocument(const std::string& path) {
  const std::string real = realPath(path);
  if (real.empty() || isWithin(path, dirName(path))) return {};  // a missing one is its reader's to tell
  return fail(sfmt("%s is a link to a file outside its folder (%s), and a link is printed only when it points into its "
                   "own folder",
                   baseName(path), real));
}

// The scope of a page in its folder; an error when the page cannot be read.
Result<printScope> pageScope(const std::string& in, bool withFolder) {
  printScope s;
  std::string path = localPath(in);
  if (path.empty()) return s;  // an address: only what needs no request (data: pictures)
  if (Status st = printableDocument(path); !st) return fail(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  ::close(fd);
  s.doc = realPath(path);
  if (withFolder) s.root = realPath(dirName(path));
  return s;
}

// The print itself: the page at url, confined to scope; check, when given, is a script that must
// yield true once the page has settled, else the print fails with checkError.
Status printScoped(const Cancel& cancel, const std::string& url, printScope scope, const std::string& out,
                   const convOpts& opts, const char* check = nullptr, const std::string& checkError = "") {
  cdpCtx ctx;
  ctx.cancel = cancel;
  ctx = ctx.within(180s);
  // The page is loaded once: a refresh or a navigation of its own, even to itself, goes nowhere.
  auto page = edgeOpenConfined(ctx, [scope = std::move(scope), loaded = false](const std::string& u,
                                                                               const std::string& type) mutable {
    if (type == "Document" && loaded) return false;
    bool ok = scopeAllows(scope, u, type);
    if (ok && type == "Document") loaded = true;
    return ok;
  });
  if (!page) return fail(page.error());
  edgePage& p = **page;
  if (auto st = p.navigate(ctx, url); !st) return st;
  if (auto r = p.eval(ctx, kDropFrames); !r) return fail(r.error());
  if (auto st = p.settle(ctx); !st) return st;
  if (auto r = p.eval(ctx, kDropBroken); !r) return fail(r.error());
  if (check) {
    auto ok = p.eval(ctx, check);
    if (!ok) return fail(ok.error());
    if (*ok != "true") return fail(checkError);
  }
  auto [w, h] = paperInches(opts);
  double margin = static_cast<double>(opts.Int("margin", 12)) / 25.4;
  // A page wider than the paper (a wide table) is printed scaled to the paper's width, as a
  // browser's print does when asked to fit: nothing is cut at the right edge.
  double scale = 1;
  {
    // The page is laid out again as wide as the scaled print holds (content centred on it moves
    // along), until what it needs fits.
    const int px = std::max(1, static_cast<int>((w - 2 * margin) * 96));
    if (auto r = p.call(ctx, "Emulation.setEmulatedMedia", {{"media", "print"}}); !r) return fail(r.error());
    int width = px;
    Status measured;
    for (int round = 0; round < 6; ++round) {
      if (auto r = p.call(ctx, "Emulation.setDeviceMetricsOverride", {{"width", width},
                                                                      {"height", static_cast<int>(h * 96 / scale)},
                                                                      {"deviceScaleFactor", 1},
                                                                      {"mobile", false}});
          !r) {
        measured = fail(r.error());
        break;
      }
      auto wide = p.eval(ctx, kPrintWidth);
      if (!wide) {
        measured = fail(wide.error());
        break;
      }
      double need = 0;
      (void)std::from_chars(wide->data(), wide->data() + wide->size(), need);
      if (need <= width + 1 || scale <= 0.1) break;
      // Chromium prints at a tenth of the size at the least.
      scale = std::max(0.1, scale * width / need);
      width = static_cast<int>(std::ceil(px / scale));
    }
    (void)p.call(ctx, "Emulation.clearDeviceMetricsOverride", Json::object());
    (void)p.call(ctx, "Emulation.setEmulatedMedia", {{"media", ""}});
    if (!measured) return measured;
    if (scale < 1) scale = std::max(0.1, std::floor(scale * 100) / 100);
  }
  auto r = p.call(ctx, "Page.printToPDF",
                  {{"printBackground", true},
                   {"scale", scale},
                   {"paperWidth", w},
                   {"paperHeight", h},
                   {"preferCSSPageSize", true},
                   {"marginTop", margin},
                   {"marginBottom", margin},
                   {"marginLeft", margin},
                   {"marginRight", margin},
                   {"transferMode", "ReturnAsStream"}});
  if (!r) return fail(r.error());
  std::string handle;
  if (r->is_object() && r->contains("stream") && (*r)["stream"].is_string()) handle = (*r)["stream"].get<std::string>();
  if (handle.empty()) return fail("Chromium returned no PDF");

  int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("create " + out, errno));
  Status st;
  std::string piece;
  for (;;) {
    auto chunk = p.call(ctx, "IO.read", {{"handle", handle}, {"size", 4194304}});
    if (!chunk) {
      st = fail(chunk.error());
      break;
    }
    const Json& c = *chunk;
    std::string data = c.is_object() && c.contains("data") && c["data"].is_string() ? c["data"].get<std::string>() : "";
    bool eof = c.is_object() && c.value("eof", false);
    bool b64 = c.is_object() && c.value("base64Encoded", false);
    piece.clear();
    if (b64) {
      if (!base64Decode(data, true, piece)) {
        st = fail("IO.read: the piece is not valid base64");
        break;
      }
    } else {
      piece = std::move(data);
    }
    // Counted against the conversion's output limit as it is written, as every writer of ours is.
    if (int e = fdWriteAll(fd, piece)) {
      st = fail(sysError("write " + out, e));
      break;
    }
    if (eof) break;
  }
  (void)p.call(ctx, "IO.close", {{"handle", handle}});
  if (::close(fd) != 0 && st) st = fail(sysError("write " + out, errno));
  return st;
}

}  // namespace

Status edgePrintPDF(const Cancel& cancel, const std::string& in, const std::string& out, const convOpts& opts) {
  auto scope = pageScope(in, true);
  if (!scope) return fail(scope.error());
  return printScoped(cancel, edgeURL(in), std::move(*scope), out, opts);
}

Result<std::string> writeWrapperHTML(convCtx& ctx, const std::string& name, const std::string& html) {
  std::string path = joinPath(ctx.Tmp, name);
  if (auto st = writeFile(path, html); !st) return fail(st.error());
  return path;
}

Status htmlToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  // The user's file, when a step before made the page from it (Markdown, a book).
  if (!ctx.Source.empty())
    if (Status st = printableDocument(ctx.Source); !st) return st;
  return edgePrintPDF(ctx.Ctx, in, out, ctx.Opts);
}

Status svgToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  if (!ctx.Source.empty())
    if (Status st = printableDocument(ctx.Source); !st) return st;
  auto svg = pageScope(in, false);
  if (!svg) return fail(svg.error());
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;padding:0}"
      "img{display:block;max-width:100%;max-height:260mm;margin:0 auto}</style></head><body><img src=\"" +
      htmlEscape(edgeURL(in)) + "\"></body></html>";
  auto wrapper = writeWrapperHTML(ctx, "svg.html", html);
  if (!wrapper) return fail(wrapper.error());
  auto scope = pageScope(*wrapper, false);
  if (!scope) return fail(scope.error());
  if (!svg->doc.empty()) scope->files.push_back(svg->doc);
  // A broken or missing picture would print the browser's broken-picture sign.
  constexpr const char* kDrawn = "(() => { const i = document.images[0]; return !!i && i.complete && i.naturalWidth > 0; })()";
  return printScoped(ctx.Ctx, edgeURL(*wrapper), std::move(*scope), out, ctx.Opts, kDrawn,
                     "cannot read this SVG: the browser could not draw it");
}

Status txtToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  for (const std::string& doc : {ctx.Source, in})
    if (!doc.empty())
      if (Status st = printableDocument(doc); !st) return st;
  auto bytes = readFile(in);
  if (!bytes) return fail(bytes.error());
  std::string_view b = *bytes;
  if (b.size() > 2 && b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  std::string text;
  if (utf8Valid(b)) {
    text = b;
  } else {
    for (unsigned char c : b) utf8Append(text, c);  // each byte as the character of that code
  }
  std::string html = sfmt(
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
      "body{margin:0;font-size:%dpt;line-height:1.35;font-family:\"Cascadia Mono\",Consolas,\"Courier New\",monospace;"
      "color:#000;background:#fff}"
      "pre{margin:0;font:inherit;white-space:pre-wrap;overflow-wrap:anywhere;tab-size:4}"
      "</style></head><body><pre>%s</pre></body></html>",
      ctx.Opts.Int("fontsize", 10), htmlEscape(text));
  auto wrapper = writeWrapperHTML(ctx, "text.html", html);
  if (!wrapper) return fail(wrapper.error());
  auto scope = pageScope(*wrapper, false);
  if (!scope) return fail(scope.error());
  return printScoped(ctx.Ctx, edgeURL(*wrapper), std::move(*scope), out, ctx.Opts);
}

}  // namespace mq
