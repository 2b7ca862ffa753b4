#include "convert/office_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/oneof.h"
#include "base/str.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/office_links_scan.h"

namespace mq {

namespace {

// Addresses of the web: LibreOffice cannot reach them from its sandbox, and they name no file here.
constexpr std::string_view kWebSchemes[] = {"http", "https", "ftp", "ftps", "mailto", "news", "data"};
// The package's own addresses.
constexpr std::string_view kPackageSchemes[] = {"vnd.sun.star.package", "vnd.sun.star.graphicobject"};
// Word and RTF fields that load the file they name; LINK, DDE and DATABASE read another program's.
constexpr std::string_view kLoadingFields[] = {"INCLUDEPICTURE", "INCLUDETEXT", "INCLUDE", "IMPORT", "RD"};
constexpr std::string_view kForeignFields[] = {"LINK", "DDE", "DDEAUTO", "DATABASE"};
// Fields that load nothing: what they show comes from the document, its properties or the clock.
constexpr std::string_view kPlainFields[] = {
    "ADDRESSBLOCK", "ADVANCE",     "ASK",        "AUTHOR",      "AUTONUM",       "AUTONUMLGL",   "AUTONUMOUT",
    "BARCODE",      "BIBLIOGRAPHY", "BIDIOUTLINE", "CITATION",   "COMMENTS",      "COMPARE",      "CREATEDATE",
    "DATE",         "DISPLAYBARCODE", "DOCPROPERTY", "DOCVARIABLE", "EDITTIME",   "EQ",           "FILENAME",
    "FILESIZE",     "FILLIN",      "FORMCHECKBOX", "FORMDROPDOWN", "FORMTEXT",    "GOTOBUTTON",   "GREETINGLINE",
    "HYPERLINK",    "IF",          "INDEX",      "INFO",        "KEYWORDS",      "LASTSAVEDBY",  "LISTNUM",
    "MACROBUTTON",  "MERGEBARCODE", "MERGEFIELD", "MERGEREC",   "MERGESEQ",      "NEXT",         "NEXTIF",
    "NOTEREF",      "NUMCHARS",    "NUMPAGES",   "NUMWORDS",    "PAGE",          "PAGEREF",      "PRINTDATE",
    "QUOTE",        "REF",         "REVNUM",     "SAVEDATE",    "SECTION",       "SECTIONPAGES", "SEQ",
    "SET",          "SHAPE",       "SKIPIF",     "STYLEREF",    "SUBJECT",       "SYMBOL",       "TA",
    "TC",           "TEMPLATE",    "TIME",       "TITLE",       "TOA",           "TOC",          "USERADDRESS",
    "USERINITIALS", "USERNAME",    "XE"};

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Percent escapes decoded where they are well formed, the rest kept: "%2e%2e" climbs as ".." does.
std::string looseDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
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

enum class partKind { Copied, Xml, Rtf, Package, Object };

bool hasExt(std::string_view name, std::initializer_list<std::string_view> exts) {
  std::string low = toLowerAscii(name);
  for (auto e : exts)
    if (low.ends_with(e)) return true;
  return false;
}

// What a part is, by its first bytes (an XML reader knows its encoding by them, whatever the part
// is called) and, for XML, by its name too.
partKind kindOf(std::string_view name, std::string_view head) {
  std::string_view h = head;
  if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
  size_t blank = 0;
  while (blank < h.size() && (h[blank] == ' ' || h[blank] == '\t' || h[blank] == '\r' || h[blank] == '\n')) ++blank;
  std::string_view text = h.substr(blank);
  if (text.starts_with("<")) return partKind::Xml;
  if (text.starts_with("{\\rtf")) return partKind::Rtf;
  // UTF-16 and UTF-32 by their marks or zero bytes, and EBCDIC's "<?": read as XML, or refused.
  for (std::string_view mark : {std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF"), std::string_view("\0\0\xFE\xFF", 4),
                                std::string_view("<\0", 2), std::string_view("\0<", 2), std::string_view("\0\0\0<", 4),
                                std::string_view("\x4C\x6F\xA7\x94")})
    if (head.starts_with(mark)) return partKind::Xml;
  if (head.size() >= 2 && (head[0] == '\0') != (head[1] == '\0') && (head[0] == ' ' || head[1] == ' ' || head[0] == '\n' ||
                                                                     head[1] == '\n' || head[0] == '\r' || head[1] == '\r'))
    return partKind::Xml;
  if (head.starts_with("PK\x03\x04")) return partKind::Package;
  if (head.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return partKind::Object;
  if (hasExt(name, {".xml", ".rels", ".svg", ".vml", ".xhtml"}) && !head.empty()) return partKind::Xml;
  return partKind::Copied;
}

struct packageCopy {
  ofcScan& s;
  int depth;  // 0 for the document itself
};

constexpr int kMaxNesting = 2;  // packages inside packages inside the document

// The targets of "altChunk" relationships: parts a reader merges into the document as what they
// are (HTML, plain text, RTF, another package).
std::set<std::string> mergedParts(const dxZip& z) {
  std::set<std::string> out;
  for (const std::string& name : z.order()) {
    if (!hasExt(name, {".rels"})) continue;
    // "word/_rels/document.xml.rels" speaks for "word/document.xml", whose folder its targets start from.
    std::string owner = name;
    size_t rels = owner.rfind("_rels/");
    std::string base = rels == std::string::npos ? "" : owner.substr(0, rels);
    while (base.ends_with('/')) base.pop_back();
    for (const auto& [id, rel] : dxReadRels(z, name))
      if (istartsWith(std::string_view(rel.Type).substr(rel.Type.rfind('/') + 1), "afchunk") &&
          !iequalsAscii(trimSpace(rel.Mode), "External"))
        out.insert(dxFoldCase(dxResolve(base, rel.Target)));
  }
  return out;
}

Status copyPackage(const dxZip& z, dxZipW& w, packageCopy& c);

// One part written again as what it is, or copied when it holds nothing that reads anything.
Status copyPart(const dxZip& z, int64_t i, dxZipW& w, packageCopy& c, bool merged) {
  const std::string& name = z.order()[static_cast<size_t>(i)];
  dxZipEntry e{.name = name, .method = name == "mimetype" || name.ends_with('/') ? 0 : 8};
  if (name.ends_with('/')) return w.addEntry(e, "");
  std::string head;
  Status read = z.readChunks(i, [&](std::string_view chunk) {
    head.append(chunk.substr(0, 64 - head.size()));
    return head.size() < 64;
  });
  if (!read) return fail(read.error());  // the reader names the part and the file
  partKind kind = kindOf(name, head);
  // HTML, text or XML merged into the document is read by rules of its own: it stays out of the copy.
  if (merged && kind != partKind::Rtf && kind != partKind::Package) return {};
  if (kind == partKind::Object) c.s.links.unreadable = true;  // a document of its own, in a format not read here
  if (kind == partKind::Package && c.depth >= kMaxNesting) c.s.links.unreadable = true;
  if (kind == partKind::Copied || kind == partKind::Object || (kind == partKind::Package && c.depth >= kMaxNesting)) {
    if (Status st = w.begin(e); !st) return st;
    Status wrote;
    read = z.readChunks(i, [&](std::string_view chunk) {
      wrote = w.write(chunk);
      return static_cast<bool>(wrote);
    });
    if (!wrote) return wrote;
    if (!read) return fail(read.error());  // the reader names the part and the file
    return w.end();
  }
  auto bytes = z.readIndex(i, kMaxZipPart + 1);
  if (!bytes) return fail(bytes.error());  // the reader names the part and the file
  if (bytes->size() > kMaxZipPart) return fail(sfmt("%s in the document is too large to look through", name));
  const std::string where = name + " in the document";
  if (kind == partKind::Xml) {
    auto xml = ofcRewriteXml(*bytes, where, c.s);
    if (!xml) return fail(xml.error());
    return w.addEntry(e, *xml);
  }
  if (kind == partKind::Rtf) {
    auto rtf = ofcRewriteRtf(*bytes, where, c.s);
    if (!rtf) return fail(rtf.error());
    return w.addEntry(e, *rtf);
  }
  auto inner = dxZip::fromBytes(std::move(*bytes));
  if (!inner) return fail(errorf("could not read %s in the document: %v", name, inner.error()));
  dxZipW innerW;
  packageCopy nested{c.s, c.depth + 1};
  if (Status st = copyPackage(*inner, innerW, nested); !st) return st;
  auto packed = innerW.bytes();
  if (!packed) return fail(packed.error());
  return w.addEntry(e, *packed);
}

Status copyPackage(const dxZip& z, dxZipW& w, packageCopy& c) {
  const std::set<std::string> merged = mergedParts(z);
  for (size_t i = 0; i < z.order().size(); ++i) {
    if (Status st = ofcScanCheck(c.s.limits); !st) return st;
    const bool m = merged.contains(dxFoldCase(z.order()[i]));
    if (Status st = copyPart(z, static_cast<int64_t>(i), w, c, m); !st) return st;
  }
  return w.finish();
}

// The package written again beside itself from what was read, then put in its place.
Status rewritePackage(const std::string& path, const dxZip& z, ofcScan& s) {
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
    packageCopy c{s, 0};
    if (Status st = copyPackage(z, w, c); !st) return st;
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
    if (isOneOf(kWebSchemes, name)) return false;
    return !isOneOf(kPackageSchemes, name);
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

Status ofcScanCheck(const ofcScanLimits& limits) {
  if (isCancelled(limits.cancel)) return fail("cancelled");
  if (std::chrono::steady_clock::now() > limits.deadline) return fail(std::string(kOfcScanTooLong));
  return {};
}

void ofcScan::found(std::string_view target, bool removable) {
  if (links.found++ == 0) links.first = std::string(trimSpace(target));
  if (strip && removable) ++links.removed;
}

std::string ofcFieldArgument(std::string_view code) {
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

ofcField ofcJudgeField(std::string_view codeIn, bool nested, bool nestedFirst) {
  std::string_view code = trimSpace(codeIn);
  if (nestedFirst) return ofcField::Unjudged;  // its kind is what another field computes
  if (code.empty() || code[0] == '=') return ofcField::Keep;  // nothing, or a formula
  size_t sp = code.find_first_of(" \t\r\n\\\"");
  std::string word = toUpperAscii(code.substr(0, sp));
  if (isOneOf(kForeignFields, word)) return ofcField::Link;
  if (isOneOf(kLoadingFields, word))
    return nested || ofcLocalTarget(ofcFieldArgument(code), true) ? ofcField::Link : ofcField::Keep;
  return isOneOf(kPlainFields, word) ? ofcField::Keep : ofcField::Unjudged;
}

Result<ofcLinks> ofcLocalLinks(const std::string& path, std::string_view format, bool strip, const ofcScanLimits& limits) {
  ofcLinks links;
  if (format == "doc" || format == "xls" || format == "ppt" || format == "wps") {
    links.unreadable = true;
    return links;
  }
  ofcScan s{links, strip, limits};
  if (format == "rtf") {
    auto bytes = readFile(path);
    if (!bytes) return fail(bytes.error());
    auto copy = ofcRewriteRtf(*bytes, "the document", s);
    if (!copy) return fail(copy.error());
    bytes->clear();
    if (Status st = atomicWrite(path, *copy); !st) return fail(st.error());
    return links;
  }
  const bool odf = format == "odt" || format == "ods" || format == "odp";
  if (!odf && format != "docx" && format != "xlsx" && format != "pptx") return links;
  auto z = dxZip::open(path);
  if (!z) return fail(errorf("not a valid .%s: %v", format, z.error()));
  if (Status st = rewritePackage(path, *z, s); !st) return fail(st.error());
  return links;
}

}  // namespace mq
