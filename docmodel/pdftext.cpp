/*
 * Turns a PDF into paragraphs of text lines and writes them as plain text, Markdown or HTML.
 * dxReadPDF runs a separate reader program and feeds its output to readerStream, which gathers the
 * pieces of one page and hands them to dxPDFParas when the page ends. That step groups pieces into
 * lines, puts right-to-left text in reading order and cuts paragraphs. If the program ends inside
 * a page, that page stays empty and a new process starts at the next one. The text writer keeps
 * line breaks, while Markdown and HTML join lines through dxJoinPara.
 */
#include "docmodel/pdftext.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/module.h"
#include "base/proc.h"
#include "base/str.h"
#include "docmodel/html_markdown_text.h"
#include "docmodel/text.h"
#include "docmodel/writers.h"

namespace mq {
namespace {

// A line that opens like a list item: a bullet or dash, or one to three digits with "." or ")",
// then white space. Four digits do not match, so a line starting with a year and a full stop is
// ordinary text.
const RE2& listRe() {
  static const RE2 re("^(?:[\\x{2022}\\x{25E6}\\x{25AA}\\x{2013}\\x{2014}*-]\\s|\\d{1,3}[.)]\\s)");
  return re;
}

std::string stripFFFD(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == "\xEF\xBF\xBD") {
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The last code point of s and where it starts.
char32_t lastRune(std::string_view s, size_t& at) {
  at = s.size();
  if (at == 0) return 0;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a two-byte letter is
  // decoded whole.
  do --at;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80);
  size_t i = at;
  return utf8Next(s, i);
}

bool isLetter(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
bool isLower(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_LL; }

enum class Dir { L, R, Num, Neutral };

Dir dirOf(char32_t c) {
  switch (utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->bidi_class) {
    case UTF8PROC_BIDI_CLASS_R:
    case UTF8PROC_BIDI_CLASS_AL:
      return Dir::R;
    case UTF8PROC_BIDI_CLASS_L:
      return Dir::L;
    case UTF8PROC_BIDI_CLASS_EN:
    case UTF8PROC_BIDI_CLASS_AN:
      return Dir::Num;
    default:
      return Dir::Neutral;
  }
}

// A line as the page draws it, left to right, turned into reading order: each stretch of
// right-to-left text (from its first right-to-left letter to its last, with the spaces and
// punctuation between) is reversed, numbers inside it keeping their own order.
std::string logicalOrder(const std::string& visual) {
  if (std::all_of(visual.begin(), visual.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return visual;
  std::vector<char32_t> cps;
  bool rtl = false;
  for (size_t i = 0; i < visual.size();) {
    cps.push_back(utf8Next(visual, i));
    rtl = rtl || dirOf(cps.back()) == Dir::R;
  }
  if (!rtl) return visual;
  for (size_t i = 0; i < cps.size();) {
    if (dirOf(cps[i]) != Dir::R) {
      ++i;
      continue;
    }
    // A left-to-right letter ends the scan, but the run stops at last, its final right-to-left
    // letter, so a closing full stop keeps its place. In R1 12 R2 the reversal gives R2 21 R1, and
    // the loop below turns the digits back to 12.
    size_t end = i + 1, last = i;
    for (; end < cps.size(); ++end) {
      Dir d = dirOf(cps[end]);
      if (d == Dir::L) break;
      if (d == Dir::R) last = end;
    }
    std::reverse(cps.begin() + i, cps.begin() + last + 1);
    for (size_t k = i; k <= last;) {
      if (dirOf(cps[k]) != Dir::Num) {
        ++k;
        continue;
      }
      size_t e = k;
      while (e <= last && dirOf(cps[e]) == Dir::Num) ++e;
      std::reverse(cps.begin() + k, cps.begin() + e);
      k = e;
    }
    i = last + 1;
  }
  std::string out;
  out.reserve(visual.size());
  for (char32_t c : cps) utf8Append(out, c);
  return out;
}

}  // namespace

std::vector<std::string> regexpSplitBlank(const std::string& text) {
  static const RE2 blank("\n[ \t]*\n+");
  std::string t = dxNormNL(text);
  std::vector<std::string> out;
  re2::StringPiece in(t);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= t.size() && blank.Match(in, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
    // m points into t, so the subtraction gives its offset. A match holds at least two newlines,
    // so pos moves forward each round.
    size_t start = m.data() - t.data();
    out.push_back(t.substr(pos, start - pos));
    pos = start + m.size();
  }
  out.push_back(t.substr(pos));
  return out;
}

dxPDFPage dxPDFParas(const std::vector<dxPDFPiece>& pieces, const std::string& plainText) {
  std::vector<dxPDFLine> lines;
  const dxPDFPiece* prev = nullptr;
  std::string text;
  for (const dxPDFPiece& p : pieces) {
    text.clear();
    for (char c : p.text)
      if (c != '\n' && c != '\r') text += c;
    if (text.empty()) continue;
    double s = p.size > 0 ? p.size : 10;
    // Each piece is compared with the one before it alone, so the result depends on drawing order.
    // At size 10, heights less than 4.5 points apart share a line, which keeps slightly raised or
    // lowered text in it.
    if (!lines.empty() && prev && std::fabs(p.y - prev->y) < 0.45 * s) {
      dxPDFLine& l = lines.back();
      // The gap runs from the end of the previous piece; one that starts further left gives a
      // negative gap and gets no space.
      if (p.x - (prev->x + prev->w) > 0.14 * s && !l.text.ends_with(' ') && text[0] != ' ') l.text += ' ';
      l.text += text;
    } else {
      lines.push_back({p.y, s, text});
    }
    // Pieces without text never get here, so the next gap is measured from the last piece that
    // drew something.
    prev = &p;
  }
  // Done once the lines are whole, because a right-to-left run can span several pieces.
  for (dxPDFLine& l : lines) l.text = logicalOrder(l.text);
  dxPDFPage page;
  if (lines.empty()) {
    for (const std::string& piece : regexpSplitBlank(plainText)) {
      std::vector<std::string> para;
      for (const std::string& line : split(piece, "\n")) {
        std::string_view t = trimSpace(line);
        if (!t.empty()) para.emplace_back(t);
      }
      if (!para.empty()) page.push_back(std::move(para));
    }
    return page;
  }
  std::vector<double> samples;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Upward jumps and small shifts are no line spacing and would pull the measure down.
    double desc = lines[i - 1].y - lines[i].y;
    if (desc >= 0.6 * lines[i].size) samples.push_back(desc);
  }
  double d = 0;
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    // The lower quartile stands for the normal line spacing, since gaps between paragraphs lie at
    // the upper end. Descents of 12, 12 and 20 give index 3 / 4 = 0, so d is 12 and a descent over
    // 15 starts a paragraph.
    d = samples[samples.size() / 4];
  }
  std::vector<std::string> cur;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t(trimSpace(stripFFFD(lines[i].text)));
    if (t.empty()) continue;
    if (!cur.empty() && i > 0) {
      // Measured from the line just before, even if that one was skipped as blank, so its height
      // still splits the distance in two.
      double desc = lines[i - 1].y - lines[i].y;
      double size = lines[i].size;
      // A negative descent means the text went back up the page, as at the top of a new column.
      bool cut = desc < 0 || std::fabs(lines[i - 1].size - size) > 1 || RE2::PartialMatch(t, listRe()) ||
                 (d > 0 && desc > 1.25 * d) || (d == 0 && desc > 1.8 * size);
      if (cut) page.push_back(std::move(cur)), cur.clear();
    }
    cur.push_back(std::move(t));
  }
  if (!cur.empty()) page.push_back(std::move(cur));
  return page;
}

std::string dxJoinPara(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      out = lines[0];
      continue;
    }
    const std::string& next = lines[i];
    bool join = false;
    if (out.ends_with('-') && out.size() >= 2) {
      size_t at;
      char32_t before = lastRune(std::string_view(out).substr(0, out.size() - 1), at);
      size_t k = 0;
      char32_t first = next.empty() ? 0 : utf8Next(next, k);
      // The hyphen goes when a letter stands before it and a lowercase letter follows, the sign of
      // a word broken at the line end. After a digit, or before a capital or an empty line, it
      // stays and a space is added.
      join = isLetter(before) && first && isLower(first);
    }
    if (join) {
      out.pop_back();
      out += next;
    } else {
      out += ' ';
      out += next;
    }
  }
  return out;
}

namespace {

// The reader's process: poppler believes what a file claims (a page whose content decodes to a
// picture of gigabytes, filters within filters), so it reads where a memory limit, a deadline and the
// job's cancellation can stop it, and where its end loses nothing else.
constexpr int64_t kPDFMemory = int64_t(1) << 30;
constexpr int kPDFSeconds = 60;

// The records of the reader's process (modules/pdftext_main.cpp), taken apart as they arrive.
class readerStream {
 public:
  explicit readerStream(std::vector<dxPDFPage>& pages) : pages_(pages) {}
  // Chunks can end anywhere in a record. take moves at past each whole record, and the unread rest
  // stays in buf_ for the next call; erasing once at the end avoids shifting the buffer per
  // record.
  void feed(std::string_view b) {
    buf_.append(b);
    size_t at = 0;
    while (take(at)) {
    }
    buf_.erase(0, at);
  }
  int pageCount() const { return count_; }
  int current() const { return cur_; }  // the page begun and not ended, or -1
  const std::string& error() const { return error_; }
  bool anyLine() const { return lines_ > 0; }
  // Forgets the page the process ended on; it stays empty.
  void abandon() {
    cur_ = -1;
    pieces_.clear();
    plain_.clear();
    buf_.clear();
  }

 private:
  // One record from at; false when it is not all there yet.
  bool take(size_t& at) {
    // A record is a tag line, and the w, t, bad and error tags are followed by a text of stated
    // length and a newline. "w 10 72 700 25 5" followed by "Hello" is a piece of size 10 at x 72,
    // y 700, 25 wide, with 5 bytes of text.
    size_t nl = buf_.find('\n', at);
    if (nl == std::string::npos) return false;
    std::string_view line(buf_.data() + at, nl - at);
    size_t sp = line.find(' ');
    std::string_view tag = line.substr(0, sp), rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    if (tag == "w" || tag == "t" || tag == "bad" || tag == "error") {
      // The last number of the line is the length of the text on the next one.
      size_t ls = rest.rfind(' ');
      uint64_t len = 0;
      std::string_view lenText = ls == std::string_view::npos ? rest : rest.substr(ls + 1);
      std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
      // Waits for the text and its closing newline; the length decides where the text ends, so it
      // may hold newlines itself.
      if (buf_.size() < nl + 1 + len + 1) return false;
      std::string_view text(buf_.data() + nl + 1, size_t(len));
      if (tag == "w") piece(rest.substr(0, ls == std::string_view::npos ? 0 : ls), text);
      else if (tag == "t") plain_.assign(text);
      else if (tag == "bad") logf("DEBUG", "PDF page %d unreadable: %s", cur_ + 1, std::string(text));
      else error_.assign(text);
      at = nl + 1 + size_t(len) + 1;
      return true;
    }
    int n = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (tag == "pages") {
      count_ = n;
      // Grows and never shrinks, so the count announced by a restarted reader keeps the pages
      // already filled.
      if (pages_.size() < size_t(std::max(n, 0))) pages_.resize(size_t(n));
    } else if (tag == "page") {
      cur_ = n;
    } else if (tag == "end" && cur_ >= 0 && size_t(cur_) < pages_.size()) {
      dxPDFPage& pg = pages_[size_t(cur_)];
      pg = dxPDFParas(pieces_, plain_);
      for (const auto& para : pg) lines_ += para.size();
      pieces_.clear();
      plain_.clear();
      cur_ = -1;
    }
    at = nl + 1;
    return true;
  }
  void piece(std::string_view nums, std::string_view text) {
    double v[4] = {0, 0, 0, 0};
    const char* p = nums.data();
    const char* e = p + nums.size();
    for (double& x : v) {
      while (p < e && *p == ' ') ++p;
      // A number that does not parse leaves its 0 in place.
      p = std::from_chars(p, e, x).ptr;
    }
    pieces_.push_back({v[0], v[1], v[2], v[3], std::string(text)});
  }

  std::vector<dxPDFPage>& pages_;
  std::string buf_, error_, plain_;
  std::vector<dxPDFPiece> pieces_;
  int count_ = -1, cur_ = -1;
  size_t lines_ = 0;
};

bool outOfMemory(const std::string& tail) {
  return tail.find("Out of memory") != std::string::npos || tail.find("bad_alloc") != std::string::npos;
}

}  // namespace

Result<std::vector<dxPDFPage>> dxReadPDF(const std::string& path, const Cancel& cancel) {
  // poppler gives no reason of its own: the file system's comes first.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open " + path, errno));
  ::close(fd);
  const std::string reader = moduleDir() + "/pdftext";
  if (::access(reader.c_str(), X_OK) != 0) return fail("the PDF text reader is missing: " + reader);
  const std::string memoryRefusal =
      sfmt("reading this PDF needs more than %d MiB of memory; stopped", kPDFMemory >> 20);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPDFSeconds);
  std::vector<dxPDFPage> pages;
  readerStream rs(pages);
  int from = 0;
  bool memoryPage = false;
  for (;;) {
    // The deadline covers all rounds together: if the first run takes 45 s, the next one has 15 s
    // left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(sfmt("reading the text of this PDF takes more than %d s; stopped", kPDFSeconds));
    ProcSpec spec;
    spec.argv = {reader, "--memory", std::to_string(kPDFMemory), "--from", std::to_string(from), path};
    spec.onOut = [&rs](std::string_view b) { rs.feed(b); };
    spec.timeout = left;
    spec.killGrace = std::chrono::milliseconds(0);
    auto r = runProcess(spec, cancel);
    if (!r) return fail(r.error());
    // Asked before the timeout, so a cancelled job is reported as cancelled even when both hold.
    if (r->cancelled || isCancelled(cancel)) return fail("cancelled");
    if (r->timedOut) return fail(sfmt("reading the text of this PDF takes more than %d s; stopped", kPDFSeconds));
    if (!rs.error().empty()) return fail(rs.error());
    // Success needs a closed last page as well; a zero status with a page still open is handled
    // like a crash on that page.
    if (r->status == 0 && rs.current() < 0) break;
    // With no page open there is none to blame and skip, so the whole file fails.
    if (rs.pageCount() < 0 || rs.current() < 0) {
      logf("DEBUG", "the PDF text reader ended (%d): %s", r->status, r->errTail);
      return fail(outOfMemory(r->errTail) ? memoryRefusal : "not a readable PDF");
    }
    // A page the reader cannot get through within its memory is left empty, and it goes on after it.
    int page = rs.current();
    memoryPage = memoryPage || outOfMemory(r->errTail);
    logf("DEBUG", "PDF page %d unreadable: the reader ended (%d): %s", page + 1, r->status, r->errTail);
    // Must come before the next run, or the half-received record would be joined to the new
    // process's first bytes.
    rs.abandon();
    from = page + 1;
    if (from >= rs.pageCount()) break;
  }
  if (!rs.anyLine()) {
    // Memory is named as the cause when no page gave text and at least one ran out of it.
    if (memoryPage) return fail(memoryRefusal);
    return fail("this PDF has no text that can be extracted (it may be scanned images)");
  }
  return pages;
}

std::string dxPDFText(const std::vector<dxPDFPage>& pages) {
  std::vector<std::string> paras;
  for (const auto& page : pages)
    for (const auto& para : page) paras.push_back(join(para, "\n"));
  return join(paras, "\n\n") + "\n";
}

std::string dxPDFMarkdown(const std::vector<dxPDFPage>& pages) {
  // The Markdown writer's own escaping: the paragraph reads back as the characters it holds.
  std::vector<std::string> paras;
  // Joined first, so the paragraph is a single line by the time its start is escaped.
  for (const auto& page : pages)
    for (const auto& para : page) paras.push_back(mdEscapeLineStarts(mdEscapePlain(dxJoinPara(para))));
  return join(paras, "\n\n") + "\n";
}

std::string dxPDFHTML(const std::vector<dxPDFPage>& pages, const std::string& title) {
  std::string body;
  for (const auto& page : pages)
    for (const auto& para : page) body += "<p>" + dxEsc(dxJoinPara(para)) + "</p>\n";
  return dxPageHTML(title, body);
}

}  // namespace mq
