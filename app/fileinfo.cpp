/*
 * Turns one path into the record shown for it, and that record into JSON. loadFile stats the path,
 * asks kindOf for its kind and branches: text kinds are read into content, a docx goes through
 * docxText and docxXmlText into text, and an image yields metadata. Other kinds keep just the
 * basic fields. fileInfoJson comes last and leaves out optional fields that stayed empty.
 */
#include "app/fileinfo.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "app/filetypes.h"
#include "app/metadata.h"
#include "base/file.h"
#include "base/format.h"
#include "base/ole.h"
#include "base/path.h"
#include "base/str.h"
#include "base/zip.h"
#include "docmodel/html_entities.h"
#include "docmodel/markdown_render.h"

namespace mq {
namespace {

int64_t regularSize(const struct stat& st) { return static_cast<int64_t>(st.st_size); }

}  // namespace

std::string modString(int64_t sec, int64_t nsec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  std::string out = sfmt("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nsec > 0) {
    // Padding to nine digits keeps the place value: 5 ns gives 000000005, where a bare 5 would
    // read as half a second. As nsec is above zero, the trimming leaves at least one digit:
    // 123456700 becomes .1234567.
    std::string frac = sfmt("%09d", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string modString(const struct stat& st) { return modString(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

Json fileInfoJson(const FileInfo& f) {
  Json j = Json::object();
  j["path"] = pathToText(f.path);
  j["name"] = pathToText(f.name);
  j["dir"] = pathToText(f.dir);
  j["kind"] = f.kind;
  j["size"] = f.size;
  j["mod"] = f.mod;
  j["url"] = f.url;
  j["editable"] = f.editable;
  if (f.notUtf8) j["notUtf8"] = true;
  if (!f.content.empty()) j["content"] = f.content;
  if (!f.html.empty()) j["html"] = f.html;
  if (!f.text.empty()) j["text"] = f.text;
  if (!f.exif.empty()) {
    Json rows = Json::array();
    for (const auto& kv : f.exif) rows.push_back(Json{{"k", kv.k}, {"v", kv.v}});
    j["exif"] = std::move(rows);
  }
  if (!f.gps.empty()) j["gps"] = f.gps;
  return j;
}

std::string docxXmlText(std::string_view xml) {
  static const RE2 paraInCell(R"(</w:p>\s*</w:tc>)");
  static const RE2 cellInRow(R"(</w:tc>\s*</w:tr>)");
  static const RE2 brk(R"(<w:br[^>]*/>)");
  static const RE2 tag(R"(<[^>]+>)");
  std::string s(xml);
  // A cell's last paragraph ends the cell, not the line, and a row's last cell ends the line,
  // so a table row comes out as its cells separated by tabs on one line.
  RE2::GlobalReplace(&s, paraInCell, "</w:tc>");
  // Had the step above not dropped the cell's own paragraph end, a row would close with two
  // newlines. For cells c1 and c2, the first cell end later becomes the tab and the last one the
  // newline.
  RE2::GlobalReplace(&s, cellInRow, "</w:p>");
  s = replaceAll(s, "<w:tab/>", "\t");
  s = replaceAll(s, "</w:tc>", "\t");
  s = replaceAll(s, "</w:p>", "\n");
  RE2::GlobalReplace(&s, brk, "\n");
  RE2::GlobalReplace(&s, tag, "");
  // Must follow the tag removal: unescaped earlier, an escaped less-than sign would become a real
  // one and the tag pattern could swallow the text after it.
  s = htmlUnescape(s);

  std::string out;
  bool keptAny = false, prevBlank = false;
  size_t start = 0;
  // The bound includes s.size() so that the empty piece after a final newline is visited too;
  // keeping it puts that newline back at the end of the result.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string::npos ? s.size() : nl;
    std::string_view line(s.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool blank = trimSpace(line).empty();
    // Drops blank lines before the first text and all but the first of a run. prevBlank is set for
    // dropped lines as well, so A, three blanks and B come out as A, one blank, B.
    if (!(blank && (!keptAny || prevBlank))) {
      if (keptAny) out += '\n';
      out.append(line);
      keptAny = true;
    }
    prevBlank = blank;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<std::string> docxText(const std::string& path) {
  auto z = dxZip::open(path);
  if (!z) {
    // A password-protected docx is an OLE container and not a ZIP, so it fails to open above; this
    // reason is preferred to the ZIP error.
    if (auto locked = oleLockedMessage(path, "docx")) return fail(*locked);
    return fail(z.error());
  }
  // The first entry of that exact name in archive order.
  const auto& names = z->order();
  auto it = std::find(names.begin(), names.end(), "word/document.xml");
  if (it == names.end()) return fail("word/document.xml not found");
  int64_t idx = it - names.begin();
  if (auto size = z->size(idx); size && *size > uint64_t(kMaxDocxPart))
    return fail("the document text is larger than 64 MiB uncompressed");
  // The recorded size may lie; the bound holds for what is actually unpacked.
  auto xml = z->readIndex(idx, size_t(kMaxDocxPart) + 1);
  if (!xml) return fail(xml.error());
  if (int64_t(xml->size()) > kMaxDocxPart) return fail("the document text is larger than 64 MiB uncompressed");
  return docxXmlText(*xml);
}

Result<FileInfo> loadFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail("file not found: " + path);
  if (S_ISDIR(st.st_mode)) return fail("that is a folder: " + path);
  FileInfo f;
  f.path = path;
  f.name = baseName(path);
  f.dir = dirName(path);
  f.kind = kindOf(path);
  f.size = regularSize(st);
  f.mod = modString(st);
  f.url = fileURL(path);
  // A pipe or device under a text name would block the reader: it is shown but not read.
  if (isTextKind(f.kind) && S_ISREG(st.st_mode)) {
    if (f.size > kMaxTextBytes) return fail("this file is larger than 8 MB; open it in another editor");
    auto bytes = readFile(path, kMaxTextBytes);
    if (!bytes) {
      // The file can grow between stat and the read. The match is on the error's wording, so any
      // other text is passed on unchanged.
      if (bytes.error().text() == "file is too large")
        return fail("this file is larger than 8 MB; open it in another editor");
      return fail(bytes.error());
    }
    f.content = std::move(*bytes);
    f.editable = utf8Valid(f.content);
    f.notUtf8 = !f.editable;
    if (f.kind == "md" && !f.content.empty()) f.html = renderMarkdown(f.content, f.dir);
  } else if (f.kind == "docx") {
    auto text = docxText(path);
    // An unreadable docx still loads successfully; the reason travels in the text field.
    f.text = text ? *text : "Could not read this document: " + text.error().text();
  } else if (f.kind == "image") {
    PictureMeta m = readExif(path);
    f.exif = std::move(m.rows);
    f.gps = std::move(m.gps);
  }
  return f;
}

}  // namespace mq
