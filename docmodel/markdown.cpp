#include "docmodel/markdown.h"

#include <re2/re2.h>

#include <map>
#include <optional>

#include "base/path.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "docmodel/docx.h"
#include "docmodel/epub.h"
#include "docmodel/odt.h"
#include "docmodel/html_charset.h"
#include "docmodel/html_entities.h"
#include "docmodel/html_markdown.h"
#include "docmodel/html_tree.h"
#include "docmodel/images.h"
#include "docmodel/markdown_render.h"
#include "docmodel/text.h"
#include "docmodel/walker.h"
#include "docmodel/writers.h"

namespace mq {

namespace {

// The pictures embedded so far in one document's page, which may come a piece at a time. Each file
// is read and encoded once however often it is shown; every showing counts against the document's
// budget, so a small file cannot make a page of many gigabytes.
struct InlineState {
  std::map<std::string, std::string> uris;  // src as written -> data URI ("" when not a picture)
  int64_t spent = 0;
};

Result<std::string> inlineImages(std::string_view html, std::string_view baseDir, int64_t budget, InlineState& st) {
  static const RE2 imgSrc("(<img\\b[^>]*?\\bsrc=\")([^\"]*)(\")");
  std::string out;
  out.reserve(html.size());
  re2::StringPiece in(html.data(), html.size());
  re2::StringPiece m[4];
  size_t pos = 0;
  auto& uris = st.uris;
  int64_t& spent = st.spent;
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

}  // namespace

Result<std::string> dxInlineImages(std::string_view html, std::string_view baseDir, int64_t budget) {
  InlineState st;
  return inlineImages(html, baseDir, budget, st);
}

Result<std::string> dxMarkdownHTML(std::string_view markdown, std::string_view baseDir, bool links) {
  // A conversion refuses what the viewer shows as text, so its result never lacks a table.
  if (std::string why = markdownTablesRefused(markdown); !why.empty()) return fail(why);
  return dxInlineImages(renderMarkdown(markdown, baseDir, links), baseDir);
}

namespace {

// The text of the page's first level-1 heading as the parser reads the page (a heading written
// in a comment, a script or a text area is none); "" when there is none.
std::string firstH1(std::string_view body) {
  static const RE2 end("(?i)</h1\\s*>");
  // Only the page up to each candidate's end is parsed: most pages hold one heading near the top.
  // After a few that are no heading, the whole page once (so that many cannot make it slow).
  re2::StringPiece in(body.data(), body.size()), m;
  size_t from = 0;
  for (int tries = 0; from < body.size() && end.Match(in, from, body.size(), RE2::UNANCHORED, &m, 1); ++tries) {
    const size_t upTo = tries < 8 ? static_cast<size_t>(m.data() - body.data()) + m.size() : body.size();
    HtmlTree tree = parseHtml(body.substr(0, upTo));
    if (const HtmlNode* h = findElement(tree.root(), "h1")) return std::string(trimSpace(dxNodeText(h)));
    from = upTo;
  }
  return "";
}

}  // namespace

Result<std::string> dxMarkdownPage(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  auto html = dxMarkdownHTML(markdown, baseDir);
  if (!html) return html;
  std::string body = std::move(*html);
  std::string title = firstH1(body);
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
  auto text = dxReadHTML(path);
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



Result<bool> dxMarkdownDocPieces(std::string_view markdown, std::string_view baseDir,
                                 const std::function<bool(dxDoc& piece)>& take) {
  // Markup of its own may open an element in one piece that a later one closes.
  if (markdown.find('<') != std::string_view::npos) return false;
  InlineState pictures;
  dxPieceWalk walk(baseDir);
  Status bad;
  bool whole = false;
  const bool pieces = renderMarkdownPieces(markdown, baseDir, false, kMarkdownPieceBytes, [&](std::string& page) {
    auto html = inlineImages(page, baseDir, kMaxDocPictureBytes, pictures);
    if (!html) {
      bad = fail(html.error());
      return false;
    }
    page = std::string();
    walk.walk(*html);
    // A note's mark is settled against the whole document: should one appear, it is walked whole.
    dxEachRun(walk.doc().Blocks, [&](dxRun& r) { whole = whole || r.Note != 0; });
    return !whole && take(walk.doc());
  });
  if (!bad) return fail(bad.error());
  return pieces && !whole && !walk.pendingNames();
}

namespace {

// No heading without a '#' or a line that starts (inside its quotes) with '=' or '-'.
bool mayHoldHeading(std::string_view markdown) {
  bool may = markdown.find('#') != std::string_view::npos;
  for (size_t at = 0; !may && at < markdown.size();) {
    size_t i = at;
    while (i < markdown.size() && (markdown[i] == ' ' || markdown[i] == '\t' || markdown[i] == '>')) ++i;
    may = i < markdown.size() && (markdown[i] == '=' || markdown[i] == '-');
    const size_t nl = markdown.find('\n', i);
    at = nl == std::string_view::npos ? markdown.size() : nl + 1;
  }
  return may;
}

// The title the document of a text rendered in pieces has by dxDocTitle: its first non-blank
// heading, else fallback.
std::string piecesTitle(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  static const RE2 heading("<h[1-6][ >]");
  if (!mayHoldHeading(markdown)) return std::string(fallback);
  std::string title;
  const bool pieces = renderMarkdownPieces(markdown, baseDir, false, kMarkdownPieceBytes, [&](std::string& page) {
    // Only a piece that holds a heading is walked.
    if (!RE2::PartialMatch(page, heading)) return true;
    dxPieceWalk walk(baseDir);
    walk.walk(page);
    title = dxDocTitle(walk.doc(), "");
    return title.empty();
  });
  return pieces && !title.empty() ? title : std::string(fallback);
}

// The bytes of a fed writer given the text a piece at a time where it may be walked so (found is
// then its first non-blank heading as the pieces are walked, once they are), else of the whole
// writer given the whole document titled by dxDocTitle. Either way the same bytes.
Result<std::string> markdownPackage(std::string_view markdown, std::string_view baseDir, std::string_view fallback,
                                    const std::function<Result<std::string>(const dxBlocksFeed& feed,
                                                                            const std::string& found)>& fed,
                                    const dxWriter& whole) {
  if (std::string why = markdownTablesRefused(markdown); !why.empty()) return fail(why);
  if (markdown.find('<') == std::string_view::npos && markdown.find("]:") == std::string_view::npos &&
      kMarkdownPieceBytes <= markdown.size() / 2) {
    size_t blocks = 0;
    std::string found;
    std::optional<Result<bool>> walked;
    auto bytes = fed(
        [&](const dxBlocksTo& write) -> Status {
          walked = dxMarkdownDocPieces(markdown, baseDir, [&](dxDoc& piece) {
            if (found.empty()) found = dxDocTitle(piece, "");
            blocks += piece.Blocks.size();
            write(piece.Blocks);
            piece.Blocks.clear();
            piece.Anchors.clear();
            return true;
          });
          if (!*walked) return fail(walked->error());
          return {};
        },
        found);
    if (!bytes) return bytes;
    if (walked && **walked) {
      if (blocks == 0) return fail(errNothingToConvert());
      return bytes;
    }
  }
  auto html = dxMarkdownHTML(markdown, baseDir, false);
  if (!html) return fail(html.error());
  dxDoc doc = dxParseHTML(*html, baseDir);
  *html = std::string();
  if (doc.Blocks.empty()) return fail(errNothingToConvert());
  return whole(doc, dxDocTitle(doc, fallback));
}

}  // namespace

Result<std::string> dxMarkdownDocx(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  return markdownPackage(
      markdown, baseDir, fallback,
      [&](const dxBlocksFeed& feed, const std::string&) {
        // The title goes to the package before the body: it is found first, in the pieces up to
        // the first heading.
        return dxWriteDocxFed({}, piecesTitle(markdown, baseDir, fallback), feed);
      },
      dxWriteDocx);
}

Result<std::string> dxMarkdownEPUB(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  return markdownPackage(
      markdown, baseDir, fallback,
      [&](const dxBlocksFeed& feed, const std::string&) -> Result<std::string> {
        // The chapters, their titles and the places links point at come first, from a walk of
        // the pieces that keeps only those. A text without headings has no names to point at (the
        // renderer names nothing else) and is one chapter: it is not walked for them.
        dxBookPlan plan;
        if (!mayHoldHeading(markdown)) {
          plan.open = true;
          return dxWriteEPUBFed({}, std::string(fallback), plan, feed);
        }
        auto planned = dxMarkdownDocPieces(markdown, baseDir, [&](dxDoc& piece) {
          dxPlanBlocks(plan, piece.Blocks, piece.Anchors);
          piece.Blocks.clear();
          piece.Anchors.clear();
          return true;
        });
        if (!planned) return fail(planned.error());
        if (!*planned) return std::string();  // the feed never runs, so the text is walked whole
        std::string title(fallback);
        for (const dxPlanHead& h : plan.heads)
          if (!h.text.empty()) {
            title = h.text;
            break;
          }
        return dxWriteEPUBFed({}, title, plan, feed);
      },
      dxWriteEPUB);
}

Result<std::string> dxMarkdownODT(std::string_view markdown, std::string_view baseDir, std::string_view fallback) {
  return markdownPackage(
      markdown, baseDir, fallback,
      [&](const dxBlocksFeed& feed, const std::string& found) {
        return dxWriteODTFed({}, feed, [&] { return found.empty() ? std::string(fallback) : found; });
      },
      dxWriteODT);
}

Result<dxDoc> dxTXTSource(const std::string& path) {
  auto text = dxReadText(path);
  if (!text) return fail(text.error());
  return dxTextDoc(*text);
}

}  // namespace mq
