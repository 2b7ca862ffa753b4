#include "convert/edge_print.h"

#include <fcntl.h>
#include <unistd.h>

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

Status edgePrintPDF(const Cancel& cancel, const std::string& in, const std::string& out, const convOpts& opts) {
  cdpCtx ctx;
  ctx.cancel = cancel;
  ctx = ctx.within(180s);
  auto page = edgeOpenPage(ctx);
  if (!page) return fail(page.error());
  edgePage& p = **page;
  if (auto st = p.navigate(ctx, edgeURL(in)); !st) return st;
  if (auto st = p.settle(ctx); !st) return st;
  auto [w, h] = paperInches(opts);
  double margin = static_cast<double>(opts.Int("margin", 12)) / 25.4;
  auto r = p.call(ctx, "Page.printToPDF",
                  {{"printBackground", true},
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
    size_t off = 0;
    while (off < piece.size()) {
      ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      off += static_cast<size_t>(n);
    }
    if (off < piece.size()) {
      st = fail(sysError("write " + out, errno));
      break;
    }
    if (eof) break;
  }
  (void)p.call(ctx, "IO.close", {{"handle", handle}});
  if (::close(fd) != 0 && st) st = fail(sysError("write " + out, errno));
  return st;
}

Result<std::string> writeWrapperHTML(convCtx& ctx, const std::string& name, const std::string& html) {
  std::string path = joinPath(ctx.Tmp, name);
  if (auto st = writeFile(path, html); !st) return fail(st.error());
  return path;
}

Status htmlToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  return edgePrintPDF(ctx.Ctx, in, out, ctx.Opts);
}

Status svgToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;padding:0}"
      "img{display:block;max-width:100%;max-height:260mm;margin:0 auto}</style></head><body><img src=\"" +
      htmlEscape(edgeURL(in)) + "\"></body></html>";
  auto wrapper = writeWrapperHTML(ctx, "svg.html", html);
  if (!wrapper) return fail(wrapper.error());
  return edgePrintPDF(ctx.Ctx, *wrapper, out, ctx.Opts);
}

Status txtToPDF(convCtx& ctx, const std::string& in, const std::string& out) {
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
  return edgePrintPDF(ctx.Ctx, *wrapper, out, ctx.Opts);
}

}  // namespace mq
