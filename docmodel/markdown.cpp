#include "docmodel/markdown.h"

#include <re2/re2.h>

#include <map>
#include <optional>

#include "base/path.h"
#include "base/str.h"
#include "docmodel/html_entities.h"
#include "docmodel/html_markdown.h"
#include "docmodel/html_tree.h"
#include "docmodel/images.h"
#include "docmodel/markdown_render.h"
#include "docmodel/text.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {

Result<std::string> dxInlineImages(std::string_view html, std::string_view baseDir, int64_t budget) {
  static const RE2 imgSrc("(<img\\b[^>]*?\\bsrc=\")([^\"]*)(\")");
  std::string out;
  out.reserve(html.size());
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece m[4];
  size_t pos = 0;
  // Each file is read and encoded once however often it is shown; every showing counts against
  // the document's budget, so a small file cannot make a page of many gigabytes.
  std::map<std::string, std::string> uris;  // src as written -> data URI ("" when not a picture)
  int64_t spent = 0;
  while (pos <= html.size() && imgSrc.Match(in, pos, html.size(), RE2::UNANCHORED, m, 4)) {
    size_t start = m[0].data() - html.data();
    size_t end = start + m[0].size();
    out.append(html.substr(pos, start - pos));
    pos = end;
    std::string value = htmlUnescape(std::string_view(m[2].data(), m[2].size()));
    auto it = uris.find(value);
    if (it == uris.end()) {
      bool remote = value.find("://") != std::string::npos && !istartsWith(value, "file:");
      std::shared_ptr<dxImg> img;
      if (!istartsWith(value, "data:") && !remote) img = dxLoadImage(value, baseDir, "");
      it = uris.emplace(value, img && img->W > 0 ? dxDataURI(*img) : std::string()).first;
    }
    if (!it->second.empty()) {
      spent += static_cast<int64_t>(it->second.size());
      if (spent > budget) return fail(kDocPicturesTooLarge);
      out.append(m[1].data(), m[1].size());
      out.append(it->second);
      out.append(m[3].data(), m[3].size());
    } else {
      out.append(html.substr(start, end - start));
    }
  }
  if (pos < html.size()) out.append(html.substr(pos));
  return out;
}

Result<std::string> dxMarkdownHTML(std::string_view markdown, std::string_view baseDir, bool links) {
  // A conversion refuses what the viewer shows as text, so its result never lacks a table.
  if (size_t cols = markdownTableColumns(markdown); cols > kMaxMarkdownColumns) return fail(markdownTooWide(cols));
  return dxInlineImages(renderMarkdown(markdown, baseDir, links), baseDir);
}

Result<std::string> dxMarkdownPage(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  static const RE2 h1("(?s)<h1[^>]*>(.*?)</h1>");
  static const RE2 tag("<[^>]+>");
  auto html = dxMarkdownHTML(markdown, baseDir);
  if (!html) return html;
  std::string body = std::move(*html);
  std::string inner, title;
  if (RE2::PartialMatch(body, h1, &inner)) {
    RE2::GlobalReplace(&inner, tag, "");
    title = std::string(trimSpace(htmlUnescape(inner)));
  }
  if (title.empty()) title = std::string(fallback);
  return dxPageHTML(title, body);
}

namespace {

std::string finish(std::string md) {
  static const RE2 endMark("\n*<!--THE END-->\n*");
  RE2::GlobalReplace(&md, endMark, "\n\n");
  std::string out(trimSpace(md));
  out += "\n";
  return out;
}

// The Markdown of a page converted a piece at a time (parseHtmlPieces), each piece parted from the
// next by a blank line, as the converter parts blocks; none when a piece cannot be converted.
std::optional<std::string> piecesMarkdown(std::string_view html, size_t pieceBytes) {
  std::string md;
  bool ok = parseHtmlPieces(html, pieceBytes, dxBlockEnds, [&](std::string_view, HtmlTree& tree) {
    dxStripNodes(tree);
    auto part = htmlTreeToMarkdown(tree);
    if (!part) return false;
    if (part->empty()) return true;
    if (!md.empty()) md += "\n\n";
    md += *part;
    return true;
  });
  if (!ok) return std::nullopt;
  return finish(std::move(md));
}

}  // namespace

Result<std::string> dxHTMLToMarkdown(std::string_view html, size_t pieceBytes) {
  // A large page a piece at a time, so the parser's tree and ours never hold the whole page.
  if (pieceBytes <= html.size() / 2)
    if (auto md = piecesMarkdown(html, pieceBytes)) return std::move(*md);
  HtmlTree tree = parseHtml(html);
  dxStripNodes(tree);
  auto md = htmlTreeToMarkdown(tree);
  if (md) return finish(std::move(*md));
  // Once more over the page as given, with the plain CommonMark setup.
  HtmlTree again = parseHtml(html);
  MdSettings plain;
  plain.strikethrough = false;
  plain.tables = false;
  if (auto md2 = htmlTreeToMarkdown(again, plain)) return finish(std::move(*md2));
  return fail(md.error());
}

Result<std::string> dxBodyMarkdown(std::string_view body, std::string_view title, size_t pieceBytes) {
  // The body of our own writer is converted a piece at a time as it stands, so that neither the
  // page around it nor the parser's tree and ours of the whole are ever held. Its markup reads
  // alike with or without the page's frame (no paragraph holds a table), and the head it would
  // have is left out of the Markdown anyway.
  if (pieceBytes <= body.size() / 2)
    if (auto md = piecesMarkdown(body, pieceBytes)) return std::move(*md);
  return dxHTMLToMarkdown(dxPageHTML(title, body), SIZE_MAX);
}

Result<dxDoc> dxHTMLSource(const std::string& path) {
  auto text = dxReadText(path);
  if (!text) return fail(text.error());
  return dxParseHTML(*text, dirName(path));
}

Result<dxDoc> dxMDSource(const std::string& path) {
  auto text = dxReadText(path);
  if (!text) return fail(text.error());
  std::string dir = dirName(path);
  auto html = dxMarkdownHTML(*text, dir, false);
  if (!html) return fail(html.error());
  return dxParseHTML(*html, dir);
}



Result<dxDoc> dxTXTSource(const std::string& path) {
  auto text = dxReadText(path);
  if (!text) return fail(text.error());
  return dxTextDoc(*text);
}

}  // namespace mq
