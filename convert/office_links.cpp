#include "convert/office_links.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/oneof.h"
#include "base/path.h"
#include "base/str.h"
#include "base/zip.h"
#include "base/zipwrite.h"
#include "convert/office.h"
#include "convert/office_links_scan.h"
#include "convert/source_kind.h"

namespace mq {

namespace {

// Addresses of the web (and inline data): they name no file here, but what loads them still goes.
constexpr std::string_view kWebSchemes[] = {"http", "https", "ftp", "ftps", "mailto", "news", "data"};
// The web addresses a hyperlink may keep: a reader's click follows them, nothing loads them.
constexpr std::string_view kClickSchemes[] = {"http", "https", "mailto"};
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

// The scheme of an address ("http"), lower case; "" when it has none. A drive letter ("C:") is a
// scheme of one letter.
std::string schemeOf(std::string_view t) {
  size_t colon = 0;
  while (colon < t.size() && isSchemeChar(t[colon])) ++colon;
  const bool scheme = colon < t.size() && t[colon] == ':' && colon > 0 &&
                      ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  return scheme ? toLowerAscii(t.substr(0, colon)) : "";
}

// How far a relative path climbs out of a folder that many levels deep: true when it leaves the top.
bool climbsOut(std::string_view path, int depth) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (--depth < 0) return true;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return false;
}

// ---- What a part is ----

enum class partKind {
  Plain,    // kept as it is: empty, or the ODF media type
  Xml,      // written again
  GzipXml,  // XML under gzip (SVG as .svgz, or under a picture's name): written again, compressed again
  Rtf,      // written again
  Package,  // a package inside the package: written again part by part
  Object,   // a document of its own in a format not read here (it makes the package unreadable)
  Picture,  // a picture known by its signature
  Drop,     // anything else: left out of the copy
};

constexpr size_t kHead = 4096;  // what a reader that knows pictures by their content looks at

// The first bytes of a part, and the first after a UTF-8 byte-order mark and blanks (however many).
struct partHead {
  std::string raw, text;
  bool blankHead = false;  // raw is full and holds nothing but a mark and blanks

  static size_t markLen(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? 3 : 0; }
  static size_t blanks(std::string_view s, size_t from) {
    while (from < s.size() && (s[from] == ' ' || s[from] == '\t' || s[from] == '\r' || s[from] == '\n')) ++from;
    return from;
  }
  // Takes the next piece; false once enough is known.
  bool feed(std::string_view chunk) {
    if (raw.size() < kHead) {
      size_t take = std::min(chunk.size(), kHead - raw.size());
      raw.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (raw.size() < kHead) return true;
      blankHead = blanks(raw, markLen(raw)) == raw.size();
      if (!blankHead) return false;
    }
    if (text.empty()) chunk.remove_prefix(std::min(chunk.size(), blanks(chunk, 0)));
    text.append(chunk.substr(0, std::min(chunk.size(), 64 - text.size())));
    return text.size() < 64;
  }
  void done() {
    if (!blankHead) text = raw.substr(blanks(raw, markLen(raw)), 64);
  }
};

// What an XML reader (LibreOffice's among them) takes for XML: "<" after a mark and blanks, UTF-16
// or UTF-32 by their marks or zero bytes, EBCDIC's "<?".
bool looksLikeXml(const partHead& h) {
  if (h.text.starts_with("<")) return true;
  const std::string_view r = h.raw;
  for (std::string_view mark : {std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF"), std::string_view("\0\0\xFE\xFF", 4),
                                std::string_view("<\0", 2), std::string_view("\0<", 2), std::string_view("\0\0\0<", 4),
                                std::string_view("\x4C\x6F\xA7\x94")})
    if (r.starts_with(mark)) return true;
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  return r.size() >= 2 && (r[0] == '\0') != (r[1] == '\0') && (blank(r[0]) || blank(r[1]));
}

bool hasExt(std::string_view name, std::initializer_list<std::string_view> exts) {
  std::string low = toLowerAscii(name);
  for (auto e : exts)
    if (low.ends_with(e)) return true;
  return false;
}

// What the package says of its parts, found before any part is written: its relationships and
// content types are written again first, from their one parse, and the rules of the other parts
// read what they said.
struct packagePlan {
  std::map<size_t, std::string> written;     // relationship parts and content types by entry, as copied
  std::map<std::string, ofcRels> rels;       // by the part they belong to, case folded
  std::set<std::string> merged;              // parts merged into the document as what they are (altChunk)
  ofcContentTypes types;
  std::set<std::string> main;                // the package's main parts: read as XML, whatever their name
  std::set<std::string> vml;                 // the VML drawings its relationships name
};

std::string folderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(part.substr(0, slash));
}

// "word/_rels/document.xml.rels" speaks for "word/document.xml"; absent for a name not of that form.
std::optional<std::string> ownerOf(std::string_view rels) {
  const size_t slash = rels.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : rels.substr(0, slash);
  const std::string_view file = rels.substr(slash == std::string_view::npos ? 0 : slash + 1);
  if (!(dir == "_rels" || dir.ends_with("/_rels")) || file.size() < 5 || !hasExt(file, {".rels"})) return std::nullopt;
  std::string owner(dir.substr(0, dir.size() - 5));
  owner += file.substr(0, file.size() - 5);
  return owner;
}

bool lastSegmentIs(const std::vector<std::string>& types, std::string_view prefix, bool whole) {
  for (const std::string& t : types) {
    std::string_view seg = std::string_view(t).substr(t.rfind('/') + 1);
    if (whole ? seg == prefix : istartsWith(seg, prefix)) return true;
  }
  return false;
}

struct packageCopy {
  ofcScan& s;
  int depth;  // 0 for the document itself
};

constexpr int kMaxNesting = 2;  // packages inside packages inside the document

Result<std::string> readPart(const dxZip& z, size_t i) {
  const std::string& name = z.order()[i];
  auto bytes = z.readIndex(static_cast<int64_t>(i), kMaxZipPart + 1);
  if (!bytes) return fail(bytes.error());  // the reader names the part and the file
  if (bytes->size() > kMaxZipPart) return fail(sfmt("%s in the document is too large to look through", name));
  return bytes;
}

Result<packagePlan> planPackage(const dxZip& z, ofcScan& s) {
  packagePlan plan;
  for (size_t i = 0; i < z.order().size(); ++i) {
    if (Status st = ofcScanCheck(s.limits); !st) return fail(st.error());
    const std::string& name = z.order()[i];
    const bool types = dxFoldCase(name) == dxFoldCase("[Content_Types].xml");
    const auto owner = ownerOf(name);
    if (!types && !hasExt(name, {".rels"})) continue;
    auto bytes = readPart(z, i);
    if (!bytes) return fail(bytes.error());
    ofcXmlPart part{.bytes = *bytes, .where = name + " in the document"};
    if (types) part.typesOut = &plan.types;
    if (owner) {
      part.folder = folderOf(*owner);
      part.relsOut = &plan.rels[dxFoldCase(*owner)];
    }
    auto xml = ofcRewriteXml(part, s);
    if (!xml) return fail(xml.error());
    plan.written[i] = std::move(*xml);
  }
  for (const auto& [owner, rels] : plan.rels) {
    const std::string folder = folderOf(owner);
    for (const auto& [id, rel] : rels) {
      if (rel.outside) continue;
      std::vector<std::string> targets = rel.targets;
      for (const std::string& t : rel.targets)
        if (auto decoded = percentDecode(t); decoded && *decoded != t) targets.push_back(*decoded);
      for (const std::string& t : targets) {
        const std::string target = dxFoldCase(dxResolve(folder, t));
        if (lastSegmentIs(rel.types, "afchunk", false)) plan.merged.insert(target);
        if (owner.empty() && lastSegmentIs(rel.types, "officeDocument", true)) plan.main.insert(target);
        if (lastSegmentIs(rel.types, "vmlDrawing", true)) plan.vml.insert(target);
      }
    }
  }
  return plan;
}

std::string extOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || name.find('/', dot) != std::string::npos ? "" : toLowerAscii(name.substr(dot + 1));
}

// Whether the package says a part is XML: its content types, or the relationship that makes it the
// main part.
bool declaredXml(const packagePlan& plan, const std::string& name) {
  const std::string folded = dxFoldCase(name);
  if (plan.types.xmlParts.contains(folded) || plan.main.contains(folded)) return true;
  return plan.types.xmlExtensions.contains(extOf(name));
}

// Whether a part is a VML drawing, which LibreOffice reads after mending it (Office writes them
// with conditional comments): by its name, its content type or the relationship that names it.
bool vmlDrawing(const packagePlan& plan, const std::string& name) {
  const std::string folded = dxFoldCase(name);
  return extOf(name) == "vml" || plan.vml.contains(folded) || plan.types.vmlParts.contains(folded) ||
         plan.types.vmlExtensions.contains(extOf(name));
}

// ---- gzip ----

constexpr size_t kGzipPiece = 64 << 10;

bool isGzip(std::string_view b) { return b.size() >= 2 && b[0] == '\x1F' && b[1] == '\x8B'; }

// The data of a gzip stream's first member in pieces; the sink returns false to stop. False when
// the data is damaged or cut before its end (the pieces before the damage were given); more than
// kMaxZipPart unpacked is refused.
Result<bool> gunzip(std::string_view in, const std::string& name, const std::function<bool(std::string_view)>& sink) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("out of memory");
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } e{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  std::string buf(kGzipPiece, '\0');
  size_t total = 0;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = buf.size() - z.avail_out;
    total += got;
    if (total > kMaxZipPart)
      return fail(sfmt("%s in the document unpacks to more than %d MB, too much to look through", name, int(kMaxZipPart >> 20)));
    if (got && !sink(std::string_view(buf.data(), got))) return true;
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && got)) return false;
  }
}

Result<std::string> gzipBytes(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("out of memory");
  struct ender {
    z_stream* z;
    ~ender() { deflateEnd(z); }
  } e{&z};
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return fail("gzip: compression failed");
  out.resize(z.total_out);
  return out;
}

// ---- Parts ----

// A picture part whose first bytes also read as SVG to a reader that looks for it there.
bool svgInside(std::string_view head) { return toLowerAscii(head).find("<svg") != std::string::npos; }

// What a part is by its bytes (and, for XML, by what the package and its name say of it). Fails
// for a picture that also reads as SVG.
Result<partKind> kindOf(const std::string& name, const partHead& h, bool xmlByName) {
  const std::string_view r = h.raw;
  if (r.empty()) return partKind::Plain;
  if (r.starts_with("PK\x03\x04")) return partKind::Package;
  if (r.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return partKind::Object;
  if (h.text.starts_with("{\\rtf")) return partKind::Rtf;
  if (looksLikeXml(h) || xmlByName) return partKind::Xml;
  const std::string_view picture = pictureBySignature(r);
  if (!picture.empty()) {
    if (svgInside(r)) return fail(sfmt("%s in the document is a picture that also reads as SVG", name));
    // PostScript is a program: LibreOffice may hand it to an interpreter to draw it.
    return picture == "eps" ? partKind::Object : partKind::Picture;
  }
  // Sounds, films and fonts name no file; LibreOffice plays or embeds them as they are.
  if (!mediaBySignature(r).empty()) {
    if (svgInside(r)) return fail(sfmt("%s in the document is a sound, film or font that also reads as SVG", name));
    return partKind::Plain;
  }
  // An OpenDocument package names its type in a part of its own, in plain words.
  if (name == "mimetype" && r.size() <= 256 &&
      std::all_of(r.begin(), r.end(), [](char c) { return c > ' ' && c < 0x7F && c != '<'; }))
    return partKind::Plain;
  return partKind::Drop;
}

// Gzip data: XML under it is written again, a picture under it (a compressed metafile) is kept,
// anything else goes, and so does data too damaged to tell.
Result<partKind> kindUnderGzip(const std::string& name, std::string_view bytes) {
  partHead h;
  auto whole = gunzip(bytes, name, [&](std::string_view piece) { return h.feed(piece); });
  if (!whole) return fail(whole.error());
  h.done();
  if (!*whole) return partKind::Drop;
  if (looksLikeXml(h)) return partKind::GzipXml;
  if (pictureBySignature(h.raw).empty() || pictureBySignature(h.raw) == "eps") return partKind::Drop;
  if (svgInside(h.raw)) return fail(sfmt("%s in the document is a picture that also reads as SVG", name));
  return partKind::Picture;
}

Status copyPackage(const dxZip& z, dxZipW& w, packageCopy& c);

Status copyRaw(const dxZip& z, size_t i, dxZipW& w, const dxZipEntry& e) {
  if (Status st = w.begin(e); !st) return st;
  Status wrote;
  Status read = z.readChunks(static_cast<int64_t>(i), [&](std::string_view chunk) {
    wrote = w.write(chunk);
    return static_cast<bool>(wrote);
  });
  if (!wrote) return wrote;
  if (!read) return fail(read.error());  // the reader names the part and the file
  return w.end();
}

// An XML part written again (under gzip again where it was), or left out when it is HTML: that is
// read only where it is merged into the document, by rules of its own.
Status copyXml(const std::string& name, std::string_view bytes, bool gzipped, bool vml, dxZipW& w, const dxZipEntry& e,
               packageCopy& c, const packagePlan& plan) {
  std::string text;
  if (gzipped) {
    auto whole = gunzip(bytes, name, [&](std::string_view piece) { return text.append(piece), true; });
    if (!whole) return fail(whole.error());
    if (!*whole) return {};  // damaged before its end: nothing a reader could take whole, so it goes
  }
  auto rels = plan.rels.find(dxFoldCase(name));
  std::string root;
  ofcXmlPart part{.bytes = gzipped ? std::string_view(text) : bytes,
                  .where = name + " in the document",
                  .folder = folderOf(name),
                  .rels = rels == plan.rels.end() ? nullptr : &rels->second,
                  .vml = vml,
                  .rootOut = &root};
  auto xml = ofcRewriteXml(part, c.s);
  if (!xml) return fail(xml.error());
  if (iequalsAscii(root, "html")) return {};
  if (!gzipped) return w.addEntry(e, *xml);
  auto packed = gzipBytes(*xml);
  if (!packed) return fail(packed.error());
  return w.addEntry(e, *packed);
}

// One part written again as what it is, copied when it is a picture or object, or left out.
Status copyPart(const dxZip& z, size_t i, dxZipW& w, packageCopy& c, const packagePlan& plan) {
  const std::string& name = z.order()[i];
  dxZipEntry e{.name = name, .method = name == "mimetype" || name.ends_with('/') ? 0 : 8};
  if (name.ends_with('/')) return w.addEntry(e, "");
  if (auto it = plan.written.find(i); it != plan.written.end()) return w.addEntry(e, it->second);
  partHead h;
  Status read = z.readChunks(static_cast<int64_t>(i), [&](std::string_view chunk) { return h.feed(chunk); });
  if (!read) return fail(read.error());  // the reader names the part and the file
  h.done();
  const bool vml = vmlDrawing(plan, name);
  const bool xmlByName = vml || declaredXml(plan, name) || hasExt(name, {".xml", ".rels", ".svg", ".xhtml"});
  std::optional<std::string> bytes;
  Result<partKind> kind = isGzip(h.raw) ? Result<partKind>(partKind::GzipXml) : kindOf(name, h, xmlByName);
  if (!kind) return fail(kind.error());
  if (*kind == partKind::GzipXml) {
    auto all = readPart(z, i);
    if (!all) return fail(all.error());
    bytes = std::move(*all);
    kind = kindUnderGzip(name, *bytes);
    if (!kind) return fail(kind.error());
  }
  // HTML, text or XML merged into the document is read by rules of its own: it stays out of the copy.
  if (plan.merged.contains(dxFoldCase(name)) && *kind != partKind::Rtf && *kind != partKind::Package) return {};
  const bool tooDeep = *kind == partKind::Package && c.depth >= kMaxNesting;
  if (*kind == partKind::Object || tooDeep) c.s.links.unreadable = true;  // a document of its own, not read here
  switch (*kind) {
    case partKind::Drop:
      return {};
    case partKind::Plain:
    case partKind::Picture:
    case partKind::Object:
      return bytes ? w.addEntry(e, *bytes) : copyRaw(z, i, w, e);
    case partKind::Package:
      if (tooDeep) return copyRaw(z, i, w, e);
      break;
    default:
      break;
  }
  if (!bytes) {
    auto all = readPart(z, i);
    if (!all) return fail(all.error());
    bytes = std::move(*all);
  }
  const std::string where = name + " in the document";
  if (*kind == partKind::Xml || *kind == partKind::GzipXml)
    return copyXml(name, *bytes, *kind == partKind::GzipXml, vml, w, e, c, plan);
  if (*kind == partKind::Rtf) {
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
  auto plan = planPackage(z, c.s);
  if (!plan) return fail(plan.error());
  for (size_t i = 0; i < z.order().size(); ++i) {
    if (Status st = ofcScanCheck(c.s.limits); !st) return st;
    if (Status st = copyPart(z, i, w, c, *plan); !st) return st;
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

ofcTargetKind ofcTargetOf(std::string_view targetIn, bool external) {
  std::string_view t = trimSpace(targetIn);
  if (t.empty() || t[0] == '#') return ofcTargetKind::None;
  const std::string scheme = schemeOf(t);
  if (!scheme.empty()) {
    if (scheme.size() == 1) return ofcTargetKind::Local;  // a drive letter
    if (isOneOf(kWebSchemes, scheme)) return ofcTargetKind::Web;
    return isOneOf(kPackageSchemes, scheme) ? ofcTargetKind::Package : ofcTargetKind::Local;
  }
  // An escape that does not decode leaves the address unknown: taken for a file.
  auto path = percentDecode(t);
  if (!path) return ofcTargetKind::Local;
  if (path->empty()) return ofcTargetKind::None;
  if ((*path)[0] == '/' || (*path)[0] == '\\') return ofcTargetKind::Local;
  // Meant outside the package: relative to the document's folder, so on the disk.
  if (external) return ofcTargetKind::Local;
  return climbsOut(*path, 0) ? ofcTargetKind::Local : ofcTargetKind::Package;
}

bool ofcLocalTarget(std::string_view target, bool external) { return ofcTargetOf(target, external) == ofcTargetKind::Local; }

bool ofcOutsidePackage(std::string_view targetIn, std::string_view folder) {
  std::string_view t = trimSpace(targetIn);
  if (t.empty() || t[0] == '#') return false;
  const std::string scheme = schemeOf(t);
  if (!scheme.empty()) return !isOneOf(kPackageSchemes, scheme);
  auto path = percentDecode(t);
  // A part's name holds no backslash, and "//" begins a network path.
  if (!path || path->find('\\') != std::string::npos || path->starts_with("//")) return true;
  if (path->starts_with('/')) return climbsOut(*path, 0);  // from the package's root
  int depth = 0;
  for (std::string_view f = folder; !f.empty();) {
    size_t slash = f.find('/');
    if (!f.substr(0, slash).empty()) ++depth;
    f = slash == std::string_view::npos ? "" : f.substr(slash + 1);
  }
  return climbsOut(*path, depth);
}

bool ofcWebClick(std::string_view target) { return isOneOf(kClickSchemes, schemeOf(trimSpace(target))); }

Status ofcScanCheck(const ofcScanLimits& limits) {
  if (isCancelled(limits.cancel)) return fail("cancelled");
  if (std::chrono::steady_clock::now() > limits.deadline) return fail(std::string(kOfcScanTooLong));
  return {};
}

void ofcScan::found(std::string_view target, bool removable) {
  if (links.found++ == 0) links.first = std::string(trimSpace(target));
  if (strip && removable) ++links.removed;
}

void ofcScan::remote() { ++links.remote; }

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
  if (isOneOf(kLoadingFields, word)) {
    if (nested) return ofcField::Link;
    switch (ofcTargetOf(ofcFieldArgument(code), true)) {
      case ofcTargetKind::Local: return ofcField::Link;
      case ofcTargetKind::Web: return ofcField::Remote;
      default: return ofcField::Keep;
    }
  }
  return isOneOf(kPlainFields, word) ? ofcField::Keep : ofcField::Unjudged;
}

Result<ofcLinks> ofcLocalLinks(const std::string& path, std::string_view format, bool strip, const ofcScanLimits& limits) {
  ofcLinks links;
  const ofcFormat* f = ofcFormatOf(format);
  // A format this check does not know is never passed on as looked through.
  if (!f) return fail(sfmt("the program cannot look through a .%s file for links, so LibreOffice is not given it", format));
  ofcScan s{links, strip, limits};
  switch (f->links) {
    case ofcLinkRead::Text:
      return links;
    case ofcLinkRead::Binary:
      links.unreadable = true;
      return links;
    case ofcLinkRead::Rtf: {
      auto bytes = readFile(path);
      if (!bytes) return fail(bytes.error());
      auto copy = ofcRewriteRtf(*bytes, "the document", s);
      if (!copy) return fail(copy.error());
      bytes->clear();
      if (Status st = atomicWrite(path, *copy); !st) return fail(st.error());
      return links;
    }
    case ofcLinkRead::Package:
      break;
  }
  auto z = dxZip::open(path);
  if (!z) return fail(errorf("not a valid .%s: %v", format, z.error()));
  if (Status st = rewritePackage(path, *z, s); !st) return fail(st.error());
  return links;
}

}  // namespace mq
