#include "convert/source_kind.h"

#include "base/file.h"
#include "base/format.h"
#include "base/ole.h"
#include "base/oneof.h"
#include "base/path.h"
#include "base/str.h"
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
constexpr std::string_view kOLE[] = {"doc", "xls", "ppt", "wps"};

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

}  // namespace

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
    if (z->lookup(p.part) < 0) return fail(sfmt("%s%s missing", p.prefix, p.part));
    return {};
  }
  auto h = readHead(path, 512);
  if (!h) return fail(h.error());
  if (isOneOf(kOLE, ext)) {
    if (starts(*h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return {};
    return fail(sfmt("not a valid .%s: not an OLE compound file", ext));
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

}  // namespace mq
