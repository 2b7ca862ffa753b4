#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <span>

#include "base/format.h"
#include "base/str.h"
#include "base/xml.h"
#include "base/zipwrite.h"
#include "docmodel/epub.h"
#include "docmodel/images.h"
#include "docmodel/writers.h"

namespace mq {

const std::string_view kDxEPUBStyle =
    "body{font-family:serif;line-height:1.5;margin:1em}\n"
    "h1,h2,h3,h4,h5,h6{font-family:sans-serif;line-height:1.2;margin:1.4em 0 .5em}\n"
    "p{margin:0 0 .9em}\n"
    "img{max-width:100%;height:auto}\n"
    "pre{white-space:pre-wrap;background:#f2f2f2;padding:.6em;font-size:.85em}\n"
    "code{font-family:monospace}\n"
    "blockquote{margin:0 0 1em 1em;padding-left:.8em;border-left:3px solid #bbb;color:#444}\n"
    "table{border-collapse:collapse}td,th{border:1px solid #999;padding:.3em .5em;vertical-align:top}"
    "th{background:#eee}\n"
    "hr{border:0;border-top:1px solid #999;margin:1.5em 0}";

namespace {

// A link to a file that is not in the book (a path of the document's own, or a file URL, which
// reading systems refuse): every name a book holds is one of ours, so none of its own.
bool outOfBook(std::string_view link) {
  if (link.empty() || link[0] == '#') return false;
  size_t colon = link.find(':');
  size_t scheme = 0;
  while (scheme < link.size() && (isAsciiAlnum(link[scheme]) || link[scheme] == '+' ||
                                  link[scheme] == '-' || link[scheme] == '.'))
    ++scheme;
  // No scheme (or a drive letter): a path.
  if (colon == std::string_view::npos || colon != scheme || scheme < 2 || !isAsciiAlpha(link[0]))
    return true;
  return toLowerAscii(link.substr(0, colon)) == "file";
}

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kHtmlStart =
    "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
    "lang=\"en\" xml:lang=\"en\">";

}  // namespace

namespace {

// The text without the characters XML 1.0 does not allow, appended to out.
void appendXMLClean(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = utf8Next(text, i);
    if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
        c >= 0x10000)
      utf8Append(out, c);
  }
}

// The same where the text stands: what is dropped never makes it longer.
void cleanXMLInPlace(std::string& text) {
  size_t at = 0, i = 0;
  while (i < text.size()) {
    const size_t start = i;
    char32_t c = utf8Next(text, i);
    const bool keep = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                      (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!keep) continue;
    if (c == 0xFFFD && !(i - start == 3 && std::string_view(text).substr(start, 3) == "\xEF\xBF\xBD")) {
      // A byte that is not UTF-8 reads as U+FFFD, which takes three bytes where it took one.
      std::string rest = text.substr(start);
      text.resize(at);
      appendXMLClean(text, rest);
      return;
    }
    if (at != start) std::memmove(&text[at], &text[start], i - start);
    at += i - start;
  }
  text.resize(at);
}

}  // namespace

std::string dxXMLClean(std::string_view text) {
  std::string out;
  appendXMLClean(out, text);
  return out;
}

std::string dxUUID() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace {

// A chapter as the run of the document's blocks it holds: a book of one chapter is not a copy of
// the document.
struct ChapterSpan {
  std::string Title;
  size_t First = 0, Count = 0;
};

std::vector<ChapterSpan> splitSpans(const dxBookPlan& plan, const std::string& title) {
  int count[7] = {};
  for (const dxPlanHead& h : plan.heads)
    if (h.level >= 1 && h.level <= 6) ++count[h.level];
  int L = 0;
  for (int l = 1; l <= 6 && !L; ++l)
    if (count[l] >= 2) L = l;
  std::vector<ChapterSpan> out;
  if (!L) {
    out.push_back({title, 0, plan.open ? SIZE_MAX : plan.blocks});
  } else {
    // Each heading of that level opens a chapter; the blocks before the first are a chapter of
    // their own, under the book's title.
    size_t next = 0;  // the first block not yet in a chapter
    for (const dxPlanHead& h : plan.heads) {
      if (h.level != L) continue;
      if (h.block > next) {
        if (out.empty()) out.push_back({title, next, 0});
        out.back().Count += h.block - next;
      }
      out.push_back({h.text, h.block, 1});
      next = h.block + 1;
    }
    if (plan.blocks > next) out.back().Count += plan.blocks - next;
    // A lone heading above the chapters opens the first of them: the runs meet, so the second
    // simply starts one block earlier.
    if (out.size() > 1 && out[0].Count == 1) {
      const auto first = std::find_if(plan.heads.begin(), plan.heads.end(),
                                      [&](const dxPlanHead& h) { return h.block == out[0].First; });
      if (first != plan.heads.end() && first->level < L) {
        out[1].First = out[0].First;
        ++out[1].Count;
        out.erase(out.begin());
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].Title.empty()) out[i].Title = sfmt("Part %d", static_cast<int>(i) + 1);
  return out;
}

}  // namespace

void dxPlanBlocks(dxBookPlan& plan, const std::vector<dxBlock>& blocks, const std::vector<dxAnchor>& anchors) {
  for (const dxAnchor& a : anchors) plan.anchors.push_back({plan.blocks + a.Block, a.ID});
  for (size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].Kind == "h")
      plan.heads.push_back({plan.blocks + i, blocks[i].Level, std::string(trimSpace(dxRunsText(blocks[i].Runs)))});
  plan.blocks += blocks.size();
}

Result<std::string> dxWriteEPUB(const dxDoc& doc, const std::string& title) {
  dxBookPlan plan;
  dxPlanBlocks(plan, doc.Blocks, doc.Anchors);
  return dxWriteEPUBFed(doc.Notes, title, plan, [&](const dxBlocksTo& write) -> Status {
    write(doc.Blocks);
    return {};
  });
}

namespace {

// A book being written: its chapters as their blocks come, the pictures they show and the names
// their links point at.
class bookWriter {
 public:
  bookWriter(const std::vector<dxNote>& notes, const std::string& title, const dxBookPlan& plan)
      : notes_(notes), title_(title), chapters_(splitSpans(plan, title)), ids_(chapters_.size()) {
    zw_.store("mimetype", "application/epub+zip");
    zw_.deflate("META-INF/container.xml",
                std::string(kDecl) +
                    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                    "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                    "</rootfiles></container>");
    placeNames(plan);
  }

  // The next run of the document's blocks, each to the chapter that holds it.
  void add(std::span<const dxBlock> rest) {
    while (!rest.empty() && cur_ < chapters_.size()) {
      while (cur_ < chapters_.size() && at_ >= chapters_[cur_].First + chapters_[cur_].Count) finishChapter();
      if (cur_ >= chapters_.size()) break;
      const size_t n = std::min(rest.size(), chapters_[cur_].First + chapters_[cur_].Count - at_);
      take(rest.first(n));
      rest = rest.subspan(n);
    }
  }

  // The chapters still open, the pictures, the table of contents and the package document.
  Result<std::string> finish() {
    while (cur_ < chapters_.size()) finishChapter();
    for (size_t m = 0; m < media_.size(); ++m) {
      items_ += sfmt("<item id=\"i%d\" href=\"%s\" media-type=\"%s\"/>", static_cast<int>(m) + 1, media_[m].name,
                     media_[m].mime);
      zw_.store("OEBPS/" + media_[m].name, *media_[m].data);
    }
    std::string docTitle = dxXE(dxXMLClean(title_));
    zw_.deflate("OEBPS/nav.xhtml", std::string(kDecl) + kHtmlStart + "<head><meta charset=\"utf-8\"/><title>" +
                                       docTitle + "</title></head><body><nav epub:type=\"toc\" id=\"toc\"><h1>" +
                                       docTitle + "</h1><ol>" + toc_ + "</ol></nav></body></html>");
    zw_.deflate("OEBPS/style.css", kDxEPUBStyle);
    std::string modified = dxUTCStamp(zw_.now(), true);
    zw_.deflate("OEBPS/content.opf",
                std::string(kDecl) +
                    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\" "
                    "xml:lang=\"en\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                    "<dc:identifier id=\"bookid\">urn:uuid:" + dxUUID() + "</dc:identifier><dc:title>" + docTitle +
                    "</dc:title><dc:language>en</dc:language><dc:creator>Marrowquill</dc:creator>"
                    "<meta property=\"dcterms:modified\">" + modified + "</meta></metadata><manifest>"
                    "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
                    "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>" + items_ + "</manifest><spine>" +
                    spine_ + "</spine></package>");
    return zw_.bytes();
  }

 private:
  struct Media {
    std::string name, mime;
    const std::string* data;
  };

  // A picture's name in the book, given at its first showing; "" for one the book cannot hold.
  std::string pictureName(const dxImg& img) {
    if ((img.Mime != "image/png" && img.Mime != "image/jpeg" && img.Mime != "image/gif") || img.W <= 0) return "";
    auto it = named_.find(&img);
    if (it != named_.end()) return it->second;
    std::string name = sfmt("images/img%03d.%s", static_cast<int>(media_.size()) + 1, dxMimeExt(img.Mime));
    media_.push_back({name, img.Mime, &img.Data});
    named_[&img] = name;
    return name;
  }

  size_t chapterOf(size_t block) const {
    auto it = std::upper_bound(chapters_.begin(), chapters_.end(), block,
                               [](size_t b, const ChapterSpan& c) { return b < c.First; });
    return static_cast<size_t>(it - chapters_.begin()) - 1;
  }

  // The names links point at, each written once in the chapter that holds its block; a link to a
  // name in another chapter goes to that chapter's file, one to a name the book lacks is dropped.
  void placeNames(const dxBookPlan& plan) {
    for (const dxAnchor& a : plan.anchors) {
      if (a.Block >= plan.blocks || a.ID.find_first_of(" \t\n\r\f") != std::string::npos) continue;
      std::string id = dxXMLClean(a.ID);
      const size_t c = chapterOf(a.Block);
      if (id.empty() || !where_.emplace(id, c).second) continue;
      auto& names = ids_[c];
      names.resize(chapters_[c].Count);
      names[a.Block - chapters_[c].First] += "<a id=\"" + dxXE(id) + "\"></a>";
    }
  }

  static bool anchorLink(const std::vector<dxRun>& runs) {
    for (const dxRun& r : runs)
      if ((r.Link.size() >= 2 && r.Link[0] == '#') || outOfBook(r.Link)) return true;
    return false;
  }

  void relink(std::vector<dxRun>& runs, size_t c) const {
    for (dxRun& r : runs) {
      // A file beside the document is not in the book: its link goes, its text stays.
      if (outOfBook(r.Link)) r.Link.clear();
      if (r.Link.size() < 2 || r.Link[0] != '#') continue;
      auto it = where_.find(r.Link.substr(1));
      if (it == where_.end()) r.Link.clear();
      else if (it->second != c) r.Link = sfmt("chap%03d.xhtml", static_cast<int>(it->second) + 1) + r.Link.str();
    }
  }

  // The blocks with their links pointed at the book's files: only a run whose links name places in
  // the book is copied (into copy).
  std::span<const dxBlock> relinked(std::span<const dxBlock> blocks, size_t c, std::vector<dxBlock>& copy) const {
    bool anchors = false;
    for (const dxBlock& b : blocks) {
      anchors = anchors || anchorLink(b.Runs);
      for (const auto& row : b.Rows)
        for (const dxCell& cell : row) anchors = anchors || anchorLink(cell.Runs);
      if (anchors) break;
    }
    if (!anchors) return blocks;
    copy.assign(blocks.begin(), blocks.end());
    for (dxBlock& b : copy) {
      relink(b.Runs, c);
      for (auto& row : b.Rows)
        for (dxCell& cell : row) relink(cell.Runs, c);
    }
    return copy;
  }

  // The pictures a run shows, kept to the book's end, and the notes it marks, for its chapter.
  void noteMarks(const std::vector<dxRun>& runs) {
    for (const dxRun& r : runs)
      if (r.Img) shown_.push_back(r.Img);
      else if (r.Note > 0) {
        first_ = first_ == 0 ? r.Note : std::min(first_, r.Note);
        last_ = std::max(last_, r.Note);
      }
  }

  // Blocks of the chapter being written, onto its body.
  void take(std::span<const dxBlock> blocks) {
    const size_t i = cur_;
    const size_t from = at_ - chapters_[i].First;
    std::vector<dxBlock> copy;
    blocks = relinked(blocks, i, copy);
    // The names of this run's blocks, as the chapter's names count from its first block.
    std::vector<std::string> slice;
    const std::vector<std::string>* names = &ids_[i];
    if (from > 0 && !ids_[i].empty()) {
      for (size_t k = from; k < from + blocks.size() && k < ids_[i].size(); ++k) slice.push_back(ids_[i][k]);
      names = &slice;
    }
    if (body_.empty()) body_ = dxBodyHTML(blocks, src_, names);
    else body_ += dxBodyHTML(blocks, src_, names);
    for (const dxBlock& b : blocks) {
      noteMarks(b.Runs);
      for (const auto& row : b.Rows)
        for (const dxCell& cell : row) noteMarks(cell.Runs);
    }
    at_ += blocks.size();
  }

  // The chapter being written, with its notes, into the archive; its entries in the manifest, the
  // spine and the table of contents.
  void finishChapter() {
    const size_t i = cur_++;
    int n = static_cast<int>(i) + 1;
    std::string file = sfmt("chap%03d.xhtml", n);
    std::string t = dxXE(dxXMLClean(chapters_[i].Title));
    const std::string head = std::string(kDecl) + kHtmlStart + "<head><meta charset=\"utf-8\"/><title>" + t +
                             "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head><body>\n";
    const std::string_view tail = "</body></html>";
    // A chapter's notes close it, so each mark and its note are in one file.
    if (first_ > 0) {
      body_ = replaceAll(body_, "role=\"doc-noteref\"", "epub:type=\"noteref\" role=\"doc-noteref\"");
      body_ += dxNotesHTML(notes_, first_, last_, src_, true);
    }
    first_ = last_ = 0;
    // The chapter goes to the archive in its three parts, the body cleaned where it stands: a
    // book of one long chapter is not copied once more into its page.
    cleanXMLInPlace(body_);
    (void)zw_.begin({.name = "OEBPS/" + file, .method = 8, .mtime = zw_.now(),
                     .sizeHint = head.size() + body_.size() + tail.size()});
    (void)zw_.write(head);
    (void)zw_.write(body_);
    (void)zw_.write(tail);
    (void)zw_.end();  // a failure surfaces when the archive is finished, as an entry added whole
    body_ = std::string();
    items_ += sfmt("<item id=\"c%d\" href=\"%s\" media-type=\"application/xhtml+xml\"/>", n, file);
    spine_ += sfmt("<itemref idref=\"c%d\"/>", n);
    toc_ += sfmt("<li><a href=\"%s\">%s</a></li>", file, t);
  }

  const std::vector<dxNote>& notes_;
  const std::string& title_;
  const std::vector<ChapterSpan> chapters_;
  dxZipW zw_ = dxNewZipW();
  std::map<const dxImg*, std::string> named_;
  std::vector<Media> media_;
  // The pictures shown, kept to the book's end: the blocks that show them may be gone by then, and
  // a picture is named by where it stands.
  std::vector<std::shared_ptr<dxImg>> shown_;
  dxImgSrcFn src_ = [this](const dxImg& img) { return pictureName(img); };
  std::vector<std::vector<std::string>> ids_;
  std::map<std::string, size_t> where_;
  std::string items_, spine_, toc_;
  // The chapter being written: its body so far and the marks it holds. The blocks come a run at a
  // time; the body of a chapter is the same written in runs as whole, as each run starts with a
  // block that closes no list or quote the last one left open.
  size_t cur_ = 0, at_ = 0;  // the chapter, and the block next to come
  std::string body_;
  int first_ = 0, last_ = 0;
};

}  // namespace

Result<std::string> dxWriteEPUBFed(const std::vector<dxNote>& notes, const std::string& title, const dxBookPlan& plan,
                                   const dxBlocksFeed& feed) {
  bookWriter book(notes, title, plan);
  Status fed = feed([&](const std::vector<dxBlock>& run) { book.add(run); });
  if (!fed) return std::unexpected(fed.error());
  return book.finish();
}

}  // namespace mq
