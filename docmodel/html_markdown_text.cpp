#include "docmodel/html_markdown_text.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/str.h"

namespace mq {
namespace {

// The length of the bare web address at s[i] that a GFM reader turns into a link as it stands
// (taking its characters raw), with the punctuation after it up to the next space, or 0.
size_t bareAddress(std::string_view s, size_t i, char first) {
  // A scheme address needs a letter or digit to start its host; "www." is only looked for in lower case.
  static const RE2 addr(R"(^((?i:https?|ftp)://[A-Za-z0-9]|www\.[A-Za-z0-9-])[A-Za-z0-9-]*(\.[A-Za-z0-9-]+)*)");
  std::string_view rest = s.substr(i);
  if (!RE2::PartialMatch(rest, addr)) return 0;
  bool www = rest.starts_with("www.");
  char before = i > 0 ? s[i - 1] : first;
  // The reader looks back over letters for the scheme; "www." must follow a space, a bracket or a marker.
  if (www ? std::string_view(" \t\n*_~(").find(before) == std::string_view::npos
          : isAsciiAlpha(before))
    return 0;
  size_t hostEnd = rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.",
                                          www ? 0 : rest.find("://") + 3);
  if (hostEnd != std::string_view::npos && rest[hostEnd] == '_') return 0;  // such hosts are not linked
  size_t scheme = www ? 4 : rest.find("://") + 3;
  std::string_view whole = rest.substr(0, rest.find_first_of(" \t\n<"));
  if (whole.size() < rest.size() && rest[whole.size()] == '<') {
    char next = whole.size() + 1 < rest.size() ? rest[whole.size() + 1] : ' ';
    if (isAsciiAlpha(next) || next == '/' || next == '!' || next == '?') return 0;
  }
  if (whole.find('|') != std::string_view::npos) return 0;  // a table cell would split it
  std::string_view a = whole;
  while (!a.empty()) {
    char c = a.back();
    if (std::string_view("?!.,:*_~'\"").find(c) != std::string_view::npos) {
      a.remove_suffix(1);
    } else if (c == ')' && std::count(a.begin(), a.end(), ')') > std::count(a.begin(), a.end(), '(')) {
      a.remove_suffix(1);
    } else if (c == ';') {
      static const RE2 ent("(&[A-Za-z0-9]+;)$");
      re2::StringPiece m;
      if (!RE2::PartialMatch(a, ent, &m)) break;
      a.remove_suffix(m.size());
    } else {
      break;
    }
  }
  if (a.size() <= scheme) return 0;
  // The punctuation left out stays raw too: an escape before it would join the address.
  bool entity = whole.substr(a.size()).find('&') != std::string_view::npos;
  return entity ? a.size() : whole.size();
}

}  // namespace

size_t mdWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string mdEscapePlain(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': case '*': case '_': case '`': case '[': case ']': case '<': case '~': case '|':
        out += '\\';
        out += c;
        break;
      case '&': {
        // Only where it would start a character reference.
        static const RE2 ref("^&(#[0-9]+|#[xX][0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);?");
        // (At the end, the next piece of text may complete one.)
        if (i + 1 == s.size() || RE2::PartialMatch(s.substr(i), ref)) out += '\\';
        out += c;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

std::string mdEscapeText(std::string_view s, std::string* tail, char before) {
  std::string out;
  size_t plain = 0;
  if (tail) tail->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i] | 0x20;
    if (c != 'h' && c != 'w' && c != 'f') continue;
    size_t n = bareAddress(s, i, before);
    if (n == 0) continue;
    out += mdEscapePlain(s.substr(plain, i - plain));
    out += s.substr(i, n);
    i += n - 1;
    plain = i + 1;
    if (tail && plain == s.size()) *tail = std::string(s.substr(i + 1 - n, n));
    // Any escape of "<" would join the address; a "<" that cannot open a tag stays raw.
    if (plain < s.size() && s[plain] == '<') {
      out += '<';
      ++i;
      ++plain;
    }
  }
  out += mdEscapePlain(s.substr(plain));
  return out;
}

std::string mdUnlinkedAddress(std::string_view addr) {
  std::string out = mdEscapePlain(addr);
  if (out.starts_with("www.")) return "&#119;" + out.substr(1);
  size_t colon = out.find("://");
  return colon == std::string::npos ? out : out.substr(0, colon) + "&#58;" + out.substr(colon + 1);
}

std::string mdEscapeLineStarts(const std::string& text) {
  static const RE2 starter(R"(^(\s*)([#>+=-]|[0-9]+[.)]))");
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    re2::StringPiece lead, mark;
    if (RE2::PartialMatch(line, starter, &lead, &mark)) {
      bool needs = true;
      char m0 = mark[0];
      if ((m0 == '-' || m0 == '+') && mark.size() == 1) {
        size_t after = lead.size() + 1;
        // A lone "-" or "+" only starts a list or a rule when followed by a space or the end.
        needs = after >= line.size() || line[after] == ' ' || line[after] == '\t' ||
                (m0 == '-' && line.find_first_not_of("- ", after) == std::string::npos);
      }
      if (needs) {
        size_t at = lead.size() + (m0 >= '0' && m0 <= '9' ? mark.size() - 1 : 0);
        line.insert(at, "\\");
      }
    }
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

std::string mdCollapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (space) out += ' ';
  return out;
}

std::string mdTrimBlank(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\n' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\n' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

std::string mdCodeSpan(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`' ||
                               (text.front() == ' ' && text.back() == ' ' && text.find_first_not_of(' ') != std::string_view::npos));
  return fence + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + fence;
}

std::string mdLinkDest(std::string_view href) {
  bool pointy = href.find_first_of(" \t<>") != std::string_view::npos;
  int depth = 0;
  for (char c : href) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) break;
  }
  std::string out;
  if (pointy) {
    out += '<';
    for (char c : href) {
      if (c == '<' || c == '>' || c == '\\') out += '\\';
      if (c == '\n') continue;
      out += c;
    }
    out += '>';
    return out;
  }
  for (char c : href) {
    if (c == '\\' || ((c == '(' || c == ')') && depth != 0)) out += '\\';
    out += c;
  }
  return out;
}

std::string mdLinkTitle(const HtmlNode* n) {
  const std::string* t = n->attr("title");
  if (!t || t->empty()) return "";
  std::string out = " \"";
  for (char c : *t) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

}  // namespace mq
