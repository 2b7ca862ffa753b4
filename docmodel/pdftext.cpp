#include "docmodel/pdftext.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "base/str.h"
#include "docmodel/text.h"
#include "docmodel/writers.h"
#include "modules/pdf.h"

namespace mq {
namespace {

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

void popplerToLog(const char* msg) { logf("DEBUG", "poppler: %s", msg); }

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
    if (!lines.empty() && prev && std::fabs(p.y - prev->y) < 0.45 * s) {
      dxPDFLine& l = lines.back();
      if (p.x - (prev->x + prev->w) > 0.14 * s && !l.text.ends_with(' ') && text[0] != ' ') l.text += ' ';
      l.text += text;
    } else {
      lines.push_back({p.y, s, text});
    }
    prev = &p;
  }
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
    double desc = lines[i - 1].y - lines[i].y;
    if (desc >= 0.6 * lines[i].size) samples.push_back(desc);
  }
  double d = 0;
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    d = samples[samples.size() / 4];
  }
  std::vector<std::string> cur;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t(trimSpace(stripFFFD(lines[i].text)));
    if (t.empty()) continue;
    if (!cur.empty() && i > 0) {
      double desc = lines[i - 1].y - lines[i].y;
      double size = lines[i].size;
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

std::string dxMDEscaper(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '<' || c == '[' || c == ']' || c == '|') out += '\\';
    out += c;
  }
  return out;
}

Result<std::vector<dxPDFPage>> dxReadPDF(const std::string& path) {
  // poppler gives no reason of its own: the file system's comes first.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open " + path, errno));
  ::close(fd);
  auto pdf = pdfModule();
  if (!pdf) return fail(pdf.error());
  const mqPdfModule& m = **pdf;
  static std::once_flag once;
  std::call_once(once, [&] { m.setLog(popplerToLog); });
  std::unique_ptr<mqPdfDoc, void (*)(mqPdfDoc*)> doc(m.open(path.c_str()), m.close);
  if (!doc) return fail("not a readable PDF");
  if (m.locked(doc.get())) return fail("this PDF is protected by a password");
  struct pageText {
    std::vector<dxPDFPiece> pieces;
    std::string plain;
  };
  auto onPiece = [](void* ctx, double size, double x, double y, double w, const char* text, size_t len) {
    static_cast<pageText*>(ctx)->pieces.push_back({size, x, y, w, std::string(text, len)});
  };
  auto onText = [](void* ctx, const char* text, size_t len) { static_cast<pageText*>(ctx)->plain.assign(text, len); };
  std::vector<dxPDFPage> pages;
  size_t lines = 0;
  int n = m.pages(doc.get());
  for (int i = 0; i < n; ++i) {
    dxPDFPage page;
    try {
      pageText pt;
      char why[256] = "";
      if (m.page(doc.get(), i, onPiece, onText, &pt, why, sizeof why) != 0) throw std::runtime_error(why);
      page = dxPDFParas(pt.pieces, pt.plain);
    } catch (const std::exception& e) {
      // A page the reader cannot take apart is left empty; the others are read.
      logf("DEBUG", "PDF page %d unreadable: %s", i + 1, e.what());
      page.clear();
    }
    for (const auto& para : page) lines += para.size();
    pages.push_back(std::move(page));
  }
  if (lines == 0) return fail("this PDF has no text that can be extracted (it may be scanned images)");
  return pages;
}

std::string dxPDFText(const std::vector<dxPDFPage>& pages) {
  std::vector<std::string> paras;
  for (const auto& page : pages)
    for (const auto& para : page) paras.push_back(join(para, "\n"));
  return join(paras, "\n\n") + "\n";
}

std::string dxPDFMarkdown(const std::vector<dxPDFPage>& pages) {
  static const RE2 num("^(\\d+)([.)])");
  std::vector<std::string> paras;
  for (const auto& page : pages)
    for (const auto& para : page) {
      std::string p = dxMDEscaper(dxJoinPara(para));
      if (!p.empty() && (p[0] == '#' || p[0] == '>' || p[0] == '+' || p[0] == '-' || p[0] == '=')) p = "\\" + p;
      else RE2::Replace(&p, num, "\\1\\\\\\2");
      paras.push_back(std::move(p));
    }
  return join(paras, "\n\n") + "\n";
}

std::string dxPDFHTML(const std::vector<dxPDFPage>& pages, const std::string& title) {
  std::string body;
  for (const auto& page : pages)
    for (const auto& para : page) body += "<p>" + dxEsc(dxJoinPara(para)) + "</p>\n";
  return dxPageHTML(title, body);
}

}  // namespace mq
