#include "convert/source_kind.h"

#include "base/file.h"
#include "base/format.h"
#include "base/ole.h"
#include "base/oneof.h"
#include "base/path.h"
#include "base/str.h"
#include "base/xml_strict.h"
#include "base/zip.h"

namespace mq {

namespace {

// The office packages: the prefix of the program's own reader of the kind (or one in its manner)
// and the part every such package holds.
struct packageRow {
  std::string_view ext, prefix, part;
};
constexpr packageRow kPackages[] = {
    {"docx", "not a valid .docx: ", "[Content_Types].xml"}, {"pptx", "not a valid .pptx: ", "[Content_Types].xml"},
    {"xlsx", "not a valid xlsx file: ", "[Content_Types].xml"}, {"odt", "not a valid .odt: ", "content.xml"},
    {"ods", "not a valid ods file: ", "content.xml"},          {"odp", "not a valid .odp: ", "content.xml"},
};
// The older office formats: compound files, or what their programs also save under these names.
constexpr std::string_view kOLE[] = {"doc", "xls", "ppt", "wps"};

// A package's main part by its content type, and the format it makes the package.
struct mainPartRow {
  std::string_view family, format;  // a word of the content type; the format
};
constexpr mainPartRow kMainParts[] = {
    {"wordprocessingml", "docx"}, {"ms-word", "docx"},          {"spreadsheetml", "xlsx"},
    {"ms-excel", "xlsx"},         {"presentationml", "pptx"},   {"ms-powerpoint", "pptx"},
};
constexpr std::pair<std::string_view, std::string_view> kOdfTypes[] = {
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
};

// The format the content types' first main part of a known family makes the package: the
// overrides under their root, read exactly, as LibreOffice reads them.
class mainPartFormat : public StrictXmlHandler {
 public:
  std::string format;

  void start(std::string_view local, const StrictXmlAttrs& attrs) override {
    if (++depth_ != 2 || local != "Override" || !format.empty()) return;
    const char* t = attrs.get("ContentType");
    std::string type = toLowerAscii(trimSpace(t ? t : ""));
    if (!type.ends_with(".main+xml")) return;
    for (const auto& r : kMainParts)
      if (type.find(r.family) != std::string::npos) {
        format = r.format;
        return;
      }
  }
  void end(std::string_view) override { --depth_; }
  void text(std::string_view) override {}

 private:
  int depth_ = 0;
};

// The office package a ZIP file is, by its content types or its mimetype part; "" for none known.
std::string packageFormat(const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) return "";
  if (auto types = z->read("[Content_Types].xml")) {
    mainPartFormat main;
    if (parseStrictXml(*types, main)) return main.format;
  }
  if (auto mime = z->read("mimetype")) {
    std::string type(trimSpace(*mime));
    for (const auto& [t, f] : kOdfTypes)
      if (type == t || type == std::string(t) + "-template") return std::string(f);
  }
  return "";
}

std::string_view at(std::string_view h, size_t off, size_t n) { return off + n <= h.size() ? h.substr(off, n) : ""; }
bool starts(std::string_view h, std::string_view sig) { return h.starts_with(sig); }

bool tiff(std::string_view h) {
  return starts(h, std::string_view("II*\0", 4)) || starts(h, std::string_view("MM\0*", 4)) ||
         starts(h, std::string_view("II+\0", 4)) || starts(h, std::string_view("MM\0+", 4));
}
bool isoMedia(std::string_view h) { return at(h, 4, 4) == "ftyp"; }
bool jp2(std::string_view h) { return starts(h, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }

// The pictures and their signatures.
struct pictureRow {
  std::string_view ext;
  bool (*ok)(std::string_view head);
};
constexpr pictureRow kPictures[] = {
    {"png", [](std::string_view h) { return starts(h, "\x89PNG\r\n\x1A\n"); }},
    {"jpg", [](std::string_view h) { return starts(h, "\xFF\xD8\xFF"); }},
    {"gif", [](std::string_view h) { return starts(h, "GIF87a") || starts(h, "GIF89a"); }},
    {"bmp", [](std::string_view h) { return starts(h, "BM"); }},
    {"tiff", tiff},
    {"webp", [](std::string_view h) { return starts(h, "RIFF") && at(h, 8, 4) == "WEBP"; }},
    {"heic", isoMedia},
    {"avif", isoMedia},
    {"cr3", isoMedia},
    {"jxl", [](std::string_view h) { return starts(h, "\xFF\x0A") || starts(h, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12)); }},
    {"psd", [](std::string_view h) { return starts(h, "8BPS"); }},
    {"psb", [](std::string_view h) { return starts(h, "8BPS"); }},
    {"xcf", [](std::string_view h) { return starts(h, "gimp xcf"); }},
    {"cr2", tiff},
    {"nef", tiff},
    {"arw", tiff},
    {"dng", tiff},
    {"orf", [](std::string_view h) { return starts(h, "IIRO") || starts(h, "IIRS") || starts(h, "MMOR"); }},
    {"rw2", [](std::string_view h) { return starts(h, std::string_view("IIU\0", 4)); }},
    {"raf", [](std::string_view h) { return starts(h, "FUJIFILMCCD-RAW"); }},
    {"exr", [](std::string_view h) { return starts(h, "\x76\x2F\x31\x01"); }},
    {"hdr", [](std::string_view h) { return starts(h, "#?RADIANCE") || starts(h, "#?RGBE"); }},
    {"dds", [](std::string_view h) { return starts(h, "DDS "); }},
    {"jp2", jp2},
    {"jpf", jp2},
    {"j2k", [](std::string_view h) { return starts(h, "\xFF\x4F\xFF\x51"); }},
    {"pcx", [](std::string_view h) {
       return h.size() >= 128 && h[0] == 0x0A && std::string_view("\0\2\3\4\5", 5).find(h[1]) != std::string_view::npos &&
              (h[2] == 0 || h[2] == 1);
     }},
    {"emf", [](std::string_view h) { return starts(h, std::string_view("\1\0\0\0", 4)) && at(h, 40, 4) == " EMF"; }},
    {"wmf", [](std::string_view h) {
       return starts(h, "\xD7\xCD\xC6\x9A") || starts(h, std::string_view("\1\0\x09\0", 4)) ||
              starts(h, std::string_view("\2\0\x09\0", 4));
     }},
    {"eps", [](std::string_view h) { return starts(h, "%!PS") || starts(h, "\xC5\xD0\xD3\xC6"); }},
    {"ai", [](std::string_view h) { return starts(h, "%PDF") || starts(h, "%!PS"); }},
    // LibreOffice's own metafile: the stand-in picture of an object in its documents.
    {"svm", [](std::string_view h) { return starts(h, "VCLMTF"); }},
};

// Sounds, films and fonts a document may carry: formats that name no other file.
bool mpegAudio(std::string_view h) {
  // A frame's sync bits; FF FE and FF FF begin UTF-16 text and padding, never a frame.
  if (starts(h, "ID3")) return true;
  if (h.size() < 2 || uint8_t(h[0]) != 0xFF) return false;
  const uint8_t b = uint8_t(h[1]);
  return (b & 0xE0) == 0xE0 && b != 0xFE && b != 0xFF;
}
bool riff(std::string_view h, std::string_view form) { return starts(h, "RIFF") && at(h, 8, 4) == form; }
constexpr pictureRow kMedia[] = {
    {"ttf", [](std::string_view h) { return starts(h, std::string_view("\0\1\0\0", 4)) || starts(h, "true"); }},
    {"otf", [](std::string_view h) { return starts(h, "OTTO"); }},
    {"ttc", [](std::string_view h) { return starts(h, "ttcf"); }},
    {"woff", [](std::string_view h) { return starts(h, "wOFF"); }},
    {"woff2", [](std::string_view h) { return starts(h, "wOF2"); }},
    {"mp3", mpegAudio},
    {"wav", [](std::string_view h) { return riff(h, "WAVE"); }},
    {"avi", [](std::string_view h) { return riff(h, "AVI "); }},
    {"aiff", [](std::string_view h) { return starts(h, "FORM") && (at(h, 8, 4) == "AIFF" || at(h, 8, 4) == "AIFC"); }},
    {"ogg", [](std::string_view h) { return starts(h, "OggS"); }},
    {"flac", [](std::string_view h) { return starts(h, "fLaC"); }},
    {"mid", [](std::string_view h) { return starts(h, "MThd"); }},
    {"amr", [](std::string_view h) { return starts(h, "#!AMR"); }},
    {"mkv", [](std::string_view h) { return starts(h, "\x1A\x45\xDF\xA3"); }},
    {"wmv", [](std::string_view h) { return starts(h, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"mp4", isoMedia},
};

}  // namespace

std::string_view mediaBySignature(std::string_view head) {
  for (const auto& p : kMedia)
    if (p.ok(head)) return p.ext;
  return "";
}

std::string_view pictureBySignature(std::string_view head) {
  for (const auto& p : kPictures)
    if (p.ok(head)) return p.ext;
  return "";
}

Status checkSourceKind(const std::string& path, std::string_view ext) {
  for (const auto& p : kPackages) {
    if (p.ext != ext) continue;
    auto z = dxZip::open(path);
    if (!z) {
      // A package locked by a password is stored in a compound file of its own.
      if (auto locked = oleLockedMessage(path, ext)) return fail(*locked);
      return fail(errorf("%s%w", p.prefix, z.error()));
    }
    if (p.part == "content.xml")
      if (auto locked = odfLockedMessage(*z, ext)) return fail(*locked);
    if (z->lookup(p.part) < 0) return fail(sfmt("%s%s missing", p.prefix, p.part));
    return {};
  }
  auto h = readHead(path, 512);
  if (!h) return fail(h.error());
  if (isOneOf(kOLE, ext)) {
    // Not a compound file, it may be a web page, XML, RTF or a package saved under the name:
    // LibreOffice reads it as what it is, or says it cannot.
    if (h->empty()) return fail(sfmt("not a valid .%s: the file is empty", ext));
    if (auto locked = oleLockedMessage(path, ext)) return fail(*locked);
    // A package is looked through as what it is before LibreOffice reads it: one of no kind known
    // here could not be.
    if (starts(*h, "PK\x03\x04") && packageFormat(path).empty())
      return fail(sfmt("not a valid .%s: a ZIP file that is no office document", ext));
    return {};
  }
  if (ext == "rtf") {
    std::string_view t = *h;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    if (trimSpace(t).starts_with("{\\rtf")) return {};
    return fail("not a valid .rtf: it does not begin with {\\rtf");
  }
  for (const auto& p : kPictures)
    if (p.ext == ext) return p.ok(*h) ? Status{} : fail("not a recognised image: " + baseName(path));
  return {};
}

std::string officeContentFormat(const std::string& path, std::string_view ext) {
  if (!isOneOf(kOLE, ext)) return std::string(ext);
  auto h = readHead(path, 512);
  if (!h || starts(*h, kOleSignature)) return std::string(ext);
  std::string_view t = *h;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  if (trimSpace(t).starts_with("{\\rtf")) return "rtf";
  if (starts(*h, "PK\x03\x04")) {
    std::string f = packageFormat(path);
    if (!f.empty()) return f;
  }
  return std::string(ext);
}

}  // namespace mq
