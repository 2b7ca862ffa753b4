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

// The Markdown of pieces that stand alone, each converted by itself and parted from the next by a
// blank line, as the converter parts blocks; none when a piece cannot be converted.
std::optional<std::string> piecesMarkdown(const std::vector<std::string_view>& pieces) {
  std::string md;
  for (std::string_view piece : pieces) {
    HtmlTree tree = parseHtml(piece);
    dxStripNodes(tree);
    auto part = htmlTreeToMarkdown(tree);
    if (!part) return std::nullopt;
    if (part->empty()) continue;
    if (!md.empty()) md += "\n\n";
    md += *part;
  }
  return finish(std::move(md));
}

}  // namespace

Result<std::string> dxHTMLToMarkdown(std::string_view html, size_t pieceBytes) {
  // A large page a piece at a time, so the parser's tree and ours never hold the whole page.
  if (auto pieces = dxHTMLPieces(html, pieceBytes); pieces.size() >= 2)
    if (auto md = piecesMarkdown(pieces)) return std::move(*md);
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
  // The body of our own writer closes every tag where it opens: it is converted a piece at a time,
  // so the parser's tree and ours never hold the whole page. Lists that meet across two pieces
  // are parted as the converter parts them, by a blank line.
  const auto pieces = dxTopLevelPieces(body, pieceBytes);
  if (pieces.size() < 2) return dxHTMLToMarkdown(dxPageHTML(title, body));
  if (auto md = piecesMarkdown(pieces)) return std::move(*md);
  return dxHTMLToMarkdown(dxPageHTML(title, body));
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
  return dxMarkdownDoc(*text, *html, dir);
}

dxDoc dxMarkdownDoc(std::string_view markdown, std::string_view html, std::string_view baseDir) {
  // Without a "<" in the source every tag is the renderer's, each closed where it opens: the page
  // can be walked a piece at a time.
  if (markdown.find('<') != std::string_view::npos) return dxParseHTML(html, baseDir);
  return dxParseHTMLPieces(dxTopLevelPieces(html, size_t(256) << 10), baseDir);
}

Result<dxDoc> dxTXTSource(const std::string& path) {
  auto text = dxReadText(path);
  if (!text) return fail(text.error());
  return dxTextDoc(*text);
}

}  // namespace mq
