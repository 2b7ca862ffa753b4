/*
 * Renders the pages of a PDF to image files by driving pdf.js in a browser tab, and installs and
 * checks the two script files this takes. pdfjsEnsure puts the carried bytes in a folder with a
 * manifest of their digests, and pdfRasterise checks that folder before it starts a server and
 * opens a tab. The tab reports the page count, parsePageSpec turns the user's selection into page
 * numbers, and each page is then drawn, fetched as text, decoded and written before the next.
 * Nothing is held in memory between calls: the folder on disk is all that installing and rendering
 * share.
 */
#include "convert/pdfjs.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/base64.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/edge.h"
#include "convert/engine_store.h"
#include "convert/find_edge.h"

namespace mq {

namespace {

constexpr std::string_view kFiles[] = {"pdf.min.mjs", "pdf.worker.min.mjs"};
constexpr const char* kManifest = "pdfjs.sha256";
// Characters of image text fetched from the tab per call, which bounds the size of one reply.
constexpr size_t kSlice = 2097152;

struct carriedDigest {
  std::string_view name, sha;
};
constexpr carriedDigest kCarried[] = {{"pdf.min.mjs", MQ_PDFJS_SHA256_MAIN}, {"pdf.worker.min.mjs", MQ_PDFJS_SHA256_WORKER}};

// Only the digits, with an optional sign; nothing else counts as a whole number.
std::optional<int64_t> wholeNumber(std::string_view s) { return parseInt(trimSpace(s)); }

}  // namespace

std::span<const std::string_view> pdfjsFiles() { return kFiles; }
std::span<const EmbeddedFile> pdfjsCarried() { return pdfjsFilesCarried(); }

std::string_view pdfjsCarriedSHA(std::string_view name) {
  for (const auto& c : kCarried)
    if (c.name == name) return c.sha;
  return "";
}

std::string pdfjsDir() { return engDir("pdfjs"); }

// Looks only at presence, so a changed file still counts as ready; pdfjsEnsure and pdfRasterise
// call pdfjsVerify for the contents.
bool pdfjsReady() {
  if (findEdge().empty()) return false;
  std::string dir = pdfjsDir();
  if (dir.empty()) return false;
  for (auto n : kFiles)
    if (!isRegular(joinPath(dir, n))) return false;
  return true;
}

Status pdfjsEnsure(const Cancel& ctx, const std::function<void(double)>& progress) {
  if (findEdge().empty()) return fail("Chromium is not installed");
  std::string dir = pdfjsDir();
  if (dir.empty()) return fail("there is no local data folder to keep pdf.js in");
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  // Files already in place are checked but not written again, so a changed one is reported, not
  // silently replaced.
  if (pdfjsReady()) return pdfjsVerify();
  std::string manifest;
  int done = 0;
  for (auto name : kFiles) {
    if (isCancelled(ctx)) return fail("cancelled");
    const EmbeddedFile* f = nullptr;
    for (const auto& e : pdfjsCarried())
      if (e.name == name) f = &e;
    if (!f) return fail(sfmt("pdf.js file %s is not carried by this build", name));
    // Written under a .part name and then renamed, so a write that breaks off leaves no partial
    // file under the name pdfjsReady looks for.
    std::string path = joinPath(dir, name), part = path + ".part";
    if (auto st = writeFile(part, f->bytes); !st) {
      (void)removeAll(part);
      return st;
    }
    if (::rename(part.c_str(), path.c_str()) != 0) {
      // The message is built before removeAll runs, since that call can change errno.
      Status st = fail(sysError("rename " + part, errno));
      (void)removeAll(part);
      return st;
    }
    manifest += sha256Hex(f->bytes) + "  " + std::string(name) + "\n";
    if (progress) progress(double(++done) / double(std::size(kFiles)));
  }
  // The manifest comes last, once both files are in place. If this write leaves none, pdfjsVerify
  // falls back to the carried digests, which the same bytes should match.
  return writeFile(joinPath(dir, kManifest), manifest);
}

Status pdfjsVerify() {
  std::string dir = pdfjsDir();
  auto text = readFile(joinPath(dir, kManifest), 1 << 20);
  // The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> want;
  bool carried = !text;
  if (text) {
    for (const std::string& line : split(*text, "\n")) {
      std::vector<std::string> fields;
      size_t i = 0;
      // Cuts the line into fields at runs of blanks. The carriage return counts as a blank,
      // otherwise the name on a CR LF line would keep it and match nothing in kFiles.
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
        size_t j = i;
        while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f')) ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      // Lines without exactly two fields are ignored; if a name comes twice, the later digest
      // holds.
      if (fields.size() == 2) want[fields[1]] = fields[0];
    }
  } else {
    // Without a manifest the files must be the ones this build carries.
    for (const auto& c : kCarried) want[std::string(c.name)] = std::string(c.sha);
  }
  for (auto name : kFiles) {
    std::string path = joinPath(dir, name);
    if (carried && !pathExists(path)) continue;  // reported as not installed
    auto it = want.find(name);
    if (it == want.end()) continue;
    auto sum = fileSHA(path);
    if (!sum) return fail(sum.error());
    if (*sum != it->second)
      return fail(sfmt("pdf.js file %s was changed (checksum differs); delete %s to restore it", name, dir));
  }
  return {};
}

// Collects the numbers in a set, so the result is ascending and free of duplicates whatever order
// was typed: "5,1-2,2" gives 1, 2, 5.
Result<std::vector<int>> parsePageSpec(std::string_view specIn, int count) {
  std::string_view spec = trimSpace(specIn);
  std::vector<int> pages;
  // For a count of 0 this gives an empty list and no error.
  if (spec.empty() || iequalsAscii(spec, "all")) {
    for (int i = 1; i <= count; ++i) pages.push_back(i);
    return pages;
  }
  std::set<int> chosen;
  for (const std::string& raw : split(spec, ",")) {
    std::string_view item = trimSpace(raw);
    if (item.empty()) continue;
    int64_t from, to;
    size_t dash = item.find('-');
    if (dash != std::string_view::npos) {
      std::string_view l = trimSpace(item.substr(0, dash)), r = trimSpace(item.substr(dash + 1));
      // An open end takes the first or last page: "-2" is 1 to 2. A side that is no number becomes
      // 0, which the range check below refuses.
      from = l.empty() ? 1 : wholeNumber(l).value_or(0);
      to = r.empty() ? count : wholeNumber(r).value_or(0);
    } else {
      auto n = wholeNumber(item);
      if (!n) return fail(sfmt("bad page range %s", quote(item)));
      from = to = *n;
    }
    if (from < 1 || to < from) return fail(sfmt("bad page range %s", quote(item)));
    // Stops at count, so a huge end costs no extra turns and the cast to int cannot overflow.
    for (int64_t p = from; p <= std::min<int64_t>(to, count); ++p) chosen.insert(static_cast<int>(p));
  }
  pages.assign(chosen.begin(), chosen.end());
  if (pages.empty()) return fail(sfmt("the document has %d pages; nothing matches %s", count, quote(spec)));
  return pages;
}

namespace {

std::string withoutScriptPrefix(const std::string& s) {
  // 14 is the length of "script error: ".
  return s.starts_with("script error: ") ? s.substr(14) : s;
}

// pdf.js names what went wrong by its exception's name; the user gets words for it.
struct pdfjsWords {
  std::string_view name, words;
};
constexpr pdfjsWords kPdfjsWords[] = {
    {"InvalidPDFException", "the file is not a valid PDF"},
    {"MissingPDFException", "the file could not be found"},
    {"UnexpectedResponseException", "the file could not be read"},
    {"PasswordException", "the PDF is protected by a password"},
    {"FormatError", "the PDF is damaged"},
    {"UnknownErrorException", "the PDF could not be read"},
    {"AbortException", "reading it was stopped"},
};

}  // namespace

std::string pdfjsReadError(const std::string& text) {
  std::string t = withoutScriptPrefix(text);
  std::string_view name = t;
  // The name ends at the first colon, blank or line feed; without one the whole text is compared.
  name = name.substr(0, name.find_first_of(": \n"));
  for (const auto& w : kPdfjsWords)
    if (name == w.name) return std::string(w.words);
  return t;
}

Status pdfRasterise(convCtx& ctx, const std::string& in, const std::string& out, const std::string& type) {
  if (auto st = pdfjsVerify(); !st) return st;
  std::string dir = pdfjsDir();
  // Without a manifest pdfjsVerify passes over missing files, so their presence is checked here.
  for (auto n : kFiles)
    if (dir.empty() || !isRegular(joinPath(dir, n))) return fail("pdf.js is not installed");
  // Declared before the page so that it is destroyed after it; the tab loads the script files and
  // the PDF from this server.
  auto server = pdfServer::start(dir, in);
  if (!server) return fail(server.error());

  cdpCtx c;
  c.cancel = ctx.Ctx;
  auto page = edgeOpenPage(c);
  if (!page) return fail(page.error());
  edgePage& p = **page;
  if (auto st = p.navigate(c, (*server)->base() + "index.html"); !st) return st;
  auto count = p.eval(c, "window.pdfReady");
  if (!count) return fail("cannot read this PDF: " + pdfjsReadError(count.error().text()));
  auto n = parseInt(*count);
  // The upper bound also keeps the cast to int below within range.
  if (!n || *n < 0 || *n > 1000000) return fail("cannot read this PDF: pdf.js gave no page count");
  auto pages = parsePageSpec(ctx.Opts.Str("pages", ""), static_cast<int>(*n));
  if (!pages) return fail(pages.error());

  double dpi = static_cast<double>(std::clamp<long long>(ctx.Opts.Int("dpi", 150), 20, 1200));
  // A PDF unit is 1/72 inch, so 150 dpi gives a scale of about 2.08; a quality of 90 becomes 0.9.
  double scale = dpi / 72.0, quality = static_cast<double>(ctx.Opts.Int("quality", 90)) / 100.0;
  const char* mime = type == "png" ? "image/png" : type == "jpg" ? "image/jpeg" : "image/webp";
  size_t done = 0;
  for (int pg : *pages) {
    auto len = p.eval(c, sfmt("window.renderPage(%d, %s, %s, %s)", pg, fmtNumber(scale), jsonEncode(Json(mime)),
                              fmtNumber(quality)));
    if (!len) return fail(sfmt("page %d: %s", pg, withoutScriptPrefix(len.error().text())));
    auto total = parseInt(*len);
    if (!total || *total < 0) return fail(sfmt("page %d: no image data", pg));
    std::string url;
    url.reserve(static_cast<size_t>(*total));
    // Fetches the text piece by piece: a length of 5000000 takes three calls, starting at 0,
    // 2097152 and 4194304. JavaScript's substring cuts the last end back to the length.
    for (int64_t start = 0; start < *total; start += kSlice) {
      auto slice = p.eval(c, sfmt("window.__d.substring(%d, %d)", start, start + int64_t(kSlice)));
      if (!slice) return fail(sfmt("page %d: %s", pg, withoutScriptPrefix(slice.error().text())));
      std::string_view s = *slice;
      // A slice can come back as a quoted string; the quotes must go before the pieces are joined,
      // or they would end up inside the base64.
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
      url += s;
    }
    // The data follows the first comma, as in a data URL; a text without a comma is taken as
    // base64 throughout.
    size_t comma = url.find(',');
    std::string_view b64 = comma == std::string::npos ? std::string_view(url) : std::string_view(url).substr(comma + 1);
    std::string bytes;
    if (!base64Decode(b64, true, bytes) || bytes.empty()) return fail(sfmt("page %d: no image data", pg));
    url.clear();
    // Named by page number, not by position: selecting "2,5" writes page-002 and page-005. Pages
    // written before a later failure stay in the folder.
    if (auto st = writeFile(joinPath(out, sfmt("page-%03d.%s", pg, type)), bytes); !st) return st;
    ctx.progress(double(++done) / double(pages->size()));
  }
  return {};
}

}  // namespace mq
