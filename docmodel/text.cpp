#include "docmodel/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include "base/file.h"
#include "base/str.h"
#include "docmodel/html_entities.h"
#include "docmodel/writers.h"

namespace mq {

std::string dxFromCP1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) {
    if (b < 0x80) out.push_back(static_cast<char>(b));
    else if (b < 0xA0) utf8Append(out, cp1252High(b));
    else utf8Append(out, b);
  }
  return out;
}

namespace {

// An odd last byte is no character of the text: it is left out.
std::string fromUTF16(std::string_view b, bool little) { return utf16ToUtf8(b.substr(0, b.size() & ~size_t(1)), !little); }

std::string utf8OrCP1252(std::string_view b) { return utf8Valid(b) ? std::string(b) : dxFromCP1252(b); }

}  // namespace

std::string dxDecodeText(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return utf8OrCP1252(b.substr(3));
  if (b.size() >= 2 && b.substr(0, 2) == "\xFF\xFE") return fromUTF16(b.substr(2), true);
  if (b.size() >= 2 && b.substr(0, 2) == "\xFE\xFF") return fromUTF16(b.substr(2), false);
  return utf8OrCP1252(b);
}

Result<std::string> dxReadText(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return fail(bytes.error());
  // UTF-8 without a mark, the common case, is the file's own bytes: no copy beside them.
  std::string& b = *bytes;
  if (!(b.size() >= 2 && (b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF")))) {
    size_t mark = b.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (utf8Valid(std::string_view(b).substr(mark))) {
      b.erase(0, mark);
      return std::move(b);
    }
  }
  return dxDecodeText(b);
}

Status dxWriteFile(const std::string& path, std::string_view bytes) { return writeFile(path, bytes); }

std::string dxNormNL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string dxBaseName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view p = path.substr(0, end);
  size_t sep = p.find_last_of('/');
  std::string_view last = sep == std::string_view::npos ? p : p.substr(sep + 1);
  // The extension of the whole path: from the last "." after the last separator.
  size_t psep = path.find_last_of('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (psep == std::string_view::npos || dot > psep)) {
    std::string_view ext = path.substr(dot);
    if (last.size() >= ext.size() && last.substr(last.size() - ext.size()) == ext)
      return std::string(last.substr(0, last.size() - ext.size()));
  }
  return std::string(last);
}

namespace {

// Calls para with the lines of each paragraph of t (line ends LF), one by one, and end after the
// last line of each; nothing is gathered, so a text of millions of lines costs no memory per line.
void textParagraphs(std::string_view t, const std::function<void(std::string_view line)>& lineFn,
                    const std::function<void()>& endFn) {
  static const RE2 blankLine("\n[ \t]*\n+");
  re2::StringPiece rest(t.data(), t.size());
  re2::StringPiece m;
  size_t pos = 0;
  auto piece = [&](std::string_view piece) {
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    if (trimSpace(piece).empty()) return;
    size_t start = 0;
    while (true) {
      size_t nl = piece.find('\n', start);
      std::string_view line = piece.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      lineFn(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    endFn();
  };
  while (pos <= t.size() && blankLine.Match(rest, pos, t.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = m.data() - t.data();
    piece(t.substr(pos, at - pos));
    pos = at + m.size();
  }
  piece(t.substr(std::min(pos, t.size())));
}

}  // namespace

dxDoc dxTextDoc(std::string_view text) {
  dxDoc doc;
  // Line ends are made LF only where there is a CR to change: no copy of a text that has none.
  std::string normed;
  if (text.find('\r') != std::string_view::npos) normed = dxNormNL(text);
  std::string_view t = normed.empty() ? text : std::string_view(normed);
  // Counted first (each paragraph's lines), so blocks and runs are allocated once each and not
  // grown to twice their number.
  std::vector<uint32_t> lines;
  uint32_t n = 0;
  textParagraphs(t, [&](std::string_view) { ++n; }, [&] {
    lines.push_back(n);
    n = 0;
  });
  doc.Blocks.reserve(lines.size());
  dxBlock b;
  b.Kind = "p";
  b.Runs.reserve(lines.empty() ? 0 : 2 * size_t(lines[0]) - 1);
  textParagraphs(
      t,
      [&](std::string_view line) {
        if (!b.Runs.empty()) b.Runs.push_back(dxBreak());
        b.Runs.push_back(dxText(std::string(line)));
      },
      [&] {
        doc.Blocks.push_back(std::move(b));
        b = dxBlock();
        b.Kind = "p";
        if (doc.Blocks.size() < lines.size()) b.Runs.reserve(2 * size_t(lines[doc.Blocks.size()]) - 1);
      });
  return doc;
}

std::string dxTextHTML(std::string_view text, std::string_view title) {
  std::string t = dxNormNL(text);
  std::string out = dxPageHead(title);
  // Room for short lines ("a\n" becomes "a<br/>"); pages not written to cost no memory.
  out.reserve(out.size() + 3 * t.size() + 4096);
  // The page of dxTextDoc, written a few thousand lines at a time.
  std::vector<dxRun> runs;
  bool open = false;
  auto drain = [&] {
    out += dxRunsHTML(runs, nullptr);
    runs.clear();
  };
  textParagraphs(
      t,
      [&](std::string_view line) {
        if (!open) out += "<p>";
        else runs.push_back(dxBreak());
        open = true;
        runs.push_back(dxText(std::string(line)));
        if (runs.size() >= 4096) drain();
      },
      [&] {
        drain();
        out += "</p>\n";
        open = false;
      });
  out += kDxPageTail;
  return out;
}

}  // namespace mq
