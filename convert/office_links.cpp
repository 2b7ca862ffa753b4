#include "convert/office_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"
#include "base/xml.h"
#include "base/zip.h"
#include "base/zipwrite.h"

namespace mq {

namespace {

constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
constexpr std::string_view kOdfPrefix = "urn:oasis:names:tc:opendocument:xmlns:";
constexpr std::string_view kWordNs[] = {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                        "http://purl.oclc.org/ooxml/wordprocessingml/main"};
// Addresses of the web: LibreOffice cannot reach them from its sandbox, and they name no file here.
constexpr std::string_view kWebSchemes[] = {"http", "https", "ftp", "ftps", "mailto", "news", "data"};
// The package's own addresses.
constexpr std::string_view kPackageSchemes[] = {"vnd.sun.star.package", "vnd.sun.star.graphicobject"};
// Word and RTF fields that load what they name; LINK and DDE name another program's file.
constexpr std::string_view kLoadingFields[] = {"INCLUDEPICTURE", "INCLUDETEXT", "INCLUDE", "IMPORT"};
constexpr std::string_view kForeignFields[] = {"LINK", "DDE", "DDEAUTO"};

template <size_t N>
bool in(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded where they are well formed, the rest kept: "%2e%2e" climbs as ".." does.
std::string looseDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct edit {
  size_t at, len;
};

// The bytes with each span taken out (spans in any order, none overlapping another).
std::string applyEdits(std::string_view bytes, std::vector<edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const edit& a, const edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(bytes.size());
  size_t from = 0;
  for (const edit& e : edits) {
    if (e.at < from || e.at + e.len > bytes.size()) continue;
    out.append(bytes.substr(from, e.at - from));
    from = e.at + e.len;
  }
  out.append(bytes.substr(from));
  return out;
}

struct scan {
  ofcLinks& links;
  std::vector<edit>& edits;
  bool strip;
  void found(std::string_view target, std::optional<edit> cut) {
    if (links.found++ == 0) links.first = std::string(trimSpace(target));
    if (strip && cut) {
      edits.push_back(*cut);
      ++links.removed;
    }
  }
};

bool odfHyperlink(const XmlToken& t) {
  if (!t.ns.starts_with(kOdfPrefix)) return false;
  std::string_view local = xmlLocal(t.name);
  return local == "a" || local == "event-listener";
}

// ODF: pictures, objects, frames, sections, sheets, fonts and sounds that a part loads by xlink:href
// (hyperlinks and event handlers load nothing); formulas that read another file stay where they are.
void scanOdfPart(std::string_view bytes, scan& s) {
  XmlReader r(bytes, {.resolveNs = true});
  XmlToken t;
  while (true) {
    auto more = r.next(t);
    if (!more || !*more) return;  // a broken part is LibreOffice's to judge; what was seen counts
    if (t.kind != XmlToken::Kind::Start) continue;
    for (const XmlAttr& a : t.attrs) {
      std::string_view local = xmlLocal(a.name);
      bool loads = (a.ns == kXlink && local == "href" && !odfHyperlink(t)) ||
                   (a.ns.starts_with(kOdfPrefix) && local == "image-data");
      if (loads && ofcLocalTarget(a.value, false)) {
        s.found(a.value, edit{a.at, a.len});
      } else if (a.ns.starts_with(kOdfPrefix) && (local == "formula" || local == "expression")) {
        std::string low = toLowerAscii(a.value);
        if (low.find("file:") != std::string::npos || low.find("'#") != std::string::npos) s.found(a.value, std::nullopt);
      }
    }
  }
}

// OOXML: a relationship to an external target that is loaded (a picture by r:link, an object, a
// sub-document, a template, another workbook); hyperlinks are only followed by a reader's click.
void scanRels(std::string_view bytes, scan& s) {
  XmlReader r(bytes);
  XmlToken t;
  bool open = false;  // a Relationship written with an end tag of its own
  edit openAt{0, 0};
  std::string openTarget;
  while (true) {
    auto more = r.next(t);
    if (!more || !*more) return;
    std::string_view local = xmlLocal(t.name);
    if (t.kind == XmlToken::Kind::End && open && local == "Relationship") {
      s.found(openTarget, edit{openAt.at, t.at + t.len - openAt.at});
      open = false;
      continue;
    }
    if (t.kind != XmlToken::Kind::Start || local != "Relationship") continue;
    std::string target, type, mode;
    for (const XmlAttr& a : t.attrs) {
      std::string_view n = xmlLocal(a.name);
      if (n == "Target") target = a.value;
      else if (n == "Type") type = a.value;
      else if (n == "TargetMode") mode = a.value;
    }
    if (!iequalsAscii(trimSpace(mode), "External") || type.ends_with("/hyperlink") || !ofcLocalTarget(target, true))
      continue;
    if (t.selfClosing) {
      s.found(target, edit{t.at, t.len});
    } else {
      open = true;
      openAt = edit{t.at, t.len};
      openTarget = target;
    }
  }
}

// The first argument of a field code: quoted or up to the next blank.
std::string fieldArgument(std::string_view code) {
  size_t i = 0;
  while (i < code.size() && code[i] != ' ' && code[i] != '\t') ++i;
  while (i < code.size() && (code[i] == ' ' || code[i] == '\t')) ++i;
  if (i < code.size() && (code[i] == '"' || code[i] == '\'')) {
    char q = code[i];
    size_t end = code.find(q, i + 1);
    return std::string(code.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
  }
  size_t end = i;
  while (end < code.size() && code[end] != ' ' && code[end] != '\t') ++end;
  return std::string(code.substr(i, end - i));
}

// Whether a Word or RTF field code loads a local file.
bool loadingField(std::string_view codeIn) {
  std::string_view code = trimSpace(codeIn);
  size_t sp = code.find_first_of(" \t\r\n\\\"");
  std::string word = toUpperAscii(code.substr(0, sp));
  if (in(kForeignFields, word)) return true;
  if (!in(kLoadingFields, word)) return false;
  return ofcLocalTarget(fieldArgument(code), true);
}

bool wordElement(const XmlToken& t, std::string_view local) {
  return xmlLocal(t.name) == local && in(kWordNs, t.ns);
}

// Word's fields: a complex field's code is the text of its instrText runs between its begin and
// separate marks (fields nest); a simple field keeps its code in w:instr. A loading field keeps its
// shown result and loses its code.
void scanWordPart(std::string_view bytes, scan& s) {
  struct field {
    std::string code;
    std::vector<edit> spans;
    bool result = false;
  };
  std::vector<field> open;
  bool inInstr = false;
  auto close = [&](field& f) {
    if (f.spans.empty() || !loadingField(f.code)) return;
    // One link, however many runs its code was split over.
    s.found(fieldArgument(trimSpace(f.code)), std::nullopt);
    if (s.strip) {
      s.edits.insert(s.edits.end(), f.spans.begin(), f.spans.end());
      ++s.links.removed;
    }
  };
  XmlReader r(bytes, {.resolveNs = true});
  XmlToken t;
  while (true) {
    auto more = r.next(t);
    if (!more || !*more) break;
    if (t.kind == XmlToken::Kind::Start && wordElement(t, "fldChar")) {
      std::string type;
      for (const XmlAttr& a : t.attrs)
        if (xmlLocal(a.name) == "fldCharType") type = a.value;
      if (type == "begin") {
        open.emplace_back();
      } else if (type == "separate" && !open.empty()) {
        open.back().result = true;
      } else if (type == "end" && !open.empty()) {
        close(open.back());
        open.pop_back();
      }
    } else if (t.kind == XmlToken::Kind::Start && wordElement(t, "instrText")) {
      inInstr = !t.selfClosing;
    } else if (t.kind == XmlToken::Kind::End && wordElement(t, "instrText")) {
      inInstr = false;
    } else if (t.kind == XmlToken::Kind::Text && inInstr && !open.empty() && !open.back().result) {
      open.back().code += t.text;
      open.back().spans.push_back({t.at, t.len});
    } else if (t.kind == XmlToken::Kind::Start && wordElement(t, "fldSimple")) {
      for (const XmlAttr& a : t.attrs)
        if (xmlLocal(a.name) == "instr" && loadingField(a.value)) s.found(fieldArgument(trimSpace(a.value)), edit{a.at, a.len});
    }
  }
  for (field& f : open) close(f);
}


// RTF: a field's code is the text of its \fldinst group (nested groups included, a nested field's
// own code apart); a shape's linked picture is the \sv value after \sn pibName. The code of a
// loading field and the value of a local picture link go; the field's shown result stays.
void scanRtf(std::string_view b, scan& s) {
  enum : int { kPlain, kFieldCode, kPropName, kPropValue };
  struct group {
    int kind = kPlain;
    size_t contentAt = 0;
    std::string text;
  };
  constexpr size_t kMaxText = 1 << 16;  // a field code or a property longer than this is no link of ours
  std::vector<group> stack;
  std::string lastName;
  auto collector = [&]() -> group* {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->kind != kPlain) return &*it;
    return nullptr;
  };
  auto add = [&](char c) {
    if (group* g = collector(); g && g->text.size() < kMaxText) g->text += c;
  };
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < b.size()) {
    const char c = b[i];
    if (c == '{') {
      stack.emplace_back();
      ++i;
    } else if (c == '}') {
      if (!stack.empty()) {
        group g = std::move(stack.back());
        stack.pop_back();
        std::string_view text = trimSpace(g.text);
        if (g.kind == kFieldCode && loadingField(text)) {
          s.found(fieldArgument(text), edit{g.contentAt, i - g.contentAt});
        } else if (g.kind == kPropName) {
          lastName = std::string(text);
        } else if (g.kind == kPropValue && iequalsAscii(lastName, "pibName") && ofcLocalTarget(text, true)) {
          s.found(text, edit{g.contentAt, i - g.contentAt});
        }
      }
      ++i;
    } else if (c == '\\' && i + 1 < b.size() && isLetter(b[i + 1])) {
      size_t j = i + 1;
      while (j < b.size() && isLetter(b[j])) ++j;
      std::string_view word = b.substr(i + 1, j - i - 1);
      size_t k = j;
      if (k < b.size() && b[k] == '-') ++k;
      long long param = 0;
      while (k < b.size() && isDigit(b[k]) && param < (1LL << 40)) param = param * 10 + (b[k++] - '0');
      if (k < b.size() && b[k] == ' ') ++k;
      if (word == "bin") k += static_cast<size_t>(std::min<long long>(param, static_cast<long long>(b.size() - k)));
      if (!stack.empty()) {
        group& g = stack.back();
        int kind = word == "fldinst" ? kFieldCode : word == "sn" ? kPropName : word == "sv" ? kPropValue : kPlain;
        if (kind != kPlain) {
          g.kind = kind;
          g.contentAt = k;
          g.text.clear();
        } else if (word == "tab" || word == "par" || word == "line") {
          add(' ');
        }
      }
      i = k;
    } else if (c == '\\' && i + 3 < b.size() && b[i + 1] == '\'') {
      int hi = hexValue(b[i + 2]), lo = hexValue(b[i + 3]);
      if (hi >= 0 && lo >= 0) add(static_cast<char>(hi * 16 + lo));
      i += 4;
    } else if (c == '\\') {
      if (i + 1 < b.size() && (b[i + 1] == '\\' || b[i + 1] == '{' || b[i + 1] == '}')) add(b[i + 1]);
      i += 2;
    } else {
      if (c != '\r' && c != '\n') add(c);
      ++i;
    }
  }
}

enum class partKind { None, Odf, Rels, Word };

partKind kindOf(std::string_view format, const std::string& name) {
  std::string low = toLowerAscii(name);
  if (format == "odt" || format == "ods" || format == "odp")
    return low.ends_with(".xml") && !low.starts_with("meta-inf/") ? partKind::Odf : partKind::None;
  if (low.ends_with(".rels")) return partKind::Rels;
  if (format == "docx" && low.starts_with("word/") && low.ends_with(".xml")) return partKind::Word;
  return partKind::None;
}

// Writes the package again beside itself with the changed parts, then puts it in its place.
Status rewritePackage(const std::string& path, const dxZip& z, const std::map<int64_t, std::string>& changed) {
  const std::string tmp = path + ".links";
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("create " + tmp, errno));
  struct guard {
    std::string p;
    int fd;
    bool done = false;
    ~guard() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlink(p.c_str());
    }
  } g{tmp, fd};
  {
    dxZipW w = dxZipW::toFile(fd);
    const auto& names = z.order();
    for (size_t i = 0; i < names.size(); ++i) {
      dxZipEntry e{.name = names[i], .method = names[i] == "mimetype" || names[i].ends_with('/') ? 0 : 8};
      auto it = changed.find(static_cast<int64_t>(i));
      if (names[i].ends_with('/')) {
        if (Status st = w.addEntry(e, ""); !st) return st;
      } else if (it != changed.end()) {
        if (Status st = w.addEntry(e, it->second); !st) return st;
      } else {
        if (Status st = w.begin(e); !st) return st;
        Status wrote;
        Status read = z.readChunks(static_cast<int64_t>(i), [&](std::string_view chunk) {
          wrote = w.write(chunk);
          return static_cast<bool>(wrote);
        });
        if (!wrote) return wrote;
        if (!read) return read;  // it names the part and the file
        if (Status st = w.end(); !st) return st;
      }
    }
    if (Status st = w.finish(); !st) return st;
  }
  if (::close(fd) != 0) {
    g.fd = -1;
    return fail(sysError("write " + tmp, errno));
  }
  g.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename " + tmp, errno));
  g.done = true;
  return {};
}

}  // namespace

bool ofcLocalTarget(std::string_view targetIn, bool external) {
  std::string_view t = trimSpace(targetIn);
  if (t.empty() || t[0] == '#') return false;
  size_t colon = 0;
  while (colon < t.size() && isSchemeChar(t[colon])) ++colon;
  const bool scheme = colon < t.size() && t[colon] == ':' && colon > 0 &&
                      ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  if (scheme) {
    if (colon == 1) return true;  // a drive letter
    std::string name = toLowerAscii(t.substr(0, colon));
    if (in(kWebSchemes, name)) return false;
    return !in(kPackageSchemes, name);
  }
  std::string path = looseDecode(t);
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // Meant outside the package: relative to the document's folder, so on the disk.
  if (external) return true;
  int depth = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    std::string_view seg(path.data() + i, j - i);
    if (seg == "..") {
      if (--depth < 0) return true;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace mq

namespace mq {

Result<ofcLinks> ofcLocalLinks(const std::string& path, std::string_view format, bool strip) {
  ofcLinks links;
  if (format == "doc" || format == "xls" || format == "ppt" || format == "wps") {
    links.unreadable = true;
    return links;
  }
  std::vector<edit> edits;
  scan s{links, edits, strip};
  if (format == "rtf") {
    auto bytes = readFile(path);
    if (!bytes) return fail(bytes.error());
    scanRtf(*bytes, s);
    if (edits.empty()) return links;
    if (Status st = atomicWrite(path, applyEdits(*bytes, edits)); !st) return fail(st.error());
    return links;
  }
  const bool odf = format == "odt" || format == "ods" || format == "odp";
  if (!odf && format != "docx" && format != "xlsx" && format != "pptx") return links;
  auto z = dxZip::open(path);
  if (!z) return links;  // not a package after all: LibreOffice reads it as what it is, linking nothing
  std::map<int64_t, std::string> changed;
  const auto& names = z->order();
  for (size_t i = 0; i < names.size(); ++i) {
    partKind kind = kindOf(format, names[i]);
    if (kind == partKind::None) continue;
    auto bytes = z->readIndex(static_cast<int64_t>(i), kMaxZipPart + 1);
    if (!bytes) return fail(bytes.error());  // it names the part and the file
    if (bytes->size() > kMaxZipPart) return fail(sfmt("%s in the document is too large to look through", names[i]));
    edits.clear();
    if (kind == partKind::Odf) scanOdfPart(*bytes, s);
    else if (kind == partKind::Rels) scanRels(*bytes, s);
    else scanWordPart(*bytes, s);
    if (!edits.empty()) changed[static_cast<int64_t>(i)] = applyEdits(*bytes, edits);
  }
  if (changed.empty()) return links;
  if (Status st = rewritePackage(path, *z, changed); !st) return fail(st.error());
  return links;
}

}  // namespace mq
