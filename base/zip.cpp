/*
 * Reads ZIP packages through libzip and follows the relationships between their parts. open and
 * fromBytes both end in build, which takes over the archive handle and lists the part names so
 * that position i in order_ is libzip's entry i; later methods rely on that match. lookup turns a
 * name into such an index, and the public methods taking one answer -1 with an absent, false or
 * failed result. read and xml pass over damage, while readIndex and readChunks report it. Some
 * const methods fill mutable members, so threads sharing one dxZip need a lock around it.
 */
#include "base/zip.h"

#include <utf8proc.h>
#include <zip.h>

#include <algorithm>

#include "base/path.h"
#include "base/str.h"

namespace mq {
namespace {

std::string zipOpenError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The message is copied before zip_error_fini, which may free the text it points to.
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

}  // namespace

std::string dxFoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = utf8Next(s, i);
    // utf8Next moved by a single byte, so this is an invalid byte and is copied as it is. A real
    // U+FFFD takes three bytes and goes on to the folding.
    if (cp == 0xFFFD && i - start == 1) {
      out += s[start];
      continue;
    }
    // Simple folding: each code point maps to one; upper then lower joins title-case forms too.
    utf8proc_int32_t f = utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
    utf8Append(out, static_cast<char32_t>(f));
  }
  return out;
}

namespace {

constexpr std::string_view kContentTypes = "[Content_Types].xml";

// A package part's name from its entry's: some writers separate folders with "\", and the
// content-types part has one name in every letter case.
std::string partName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (iequalsAscii(name, kContentTypes)) name = kContentTypes;
  return name;
}

}  // namespace

Result<dxZip> dxZip::build(zip_t* za, std::unique_ptr<std::string> bytes) {
  dxZip z;
  // z owns the handle from here on, so its destructor closes the archive on every way out.
  z.za_ = za;
  z.bytes_ = std::move(bytes);
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) n = 0;
  z.order_.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // An entry without a name is stored as "" and not skipped, since skipping it would shift every
    // later index away from libzip's.
    z.order_.push_back(partName(name ? name : ""));
    // Assignment lets a later duplicate replace an earlier one: of two entries named "a",
    // index("a") gives the second.
    z.files_[z.order_.back()] = i;
  }
  return z;
}

Result<dxZip> dxZip::open(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return fail(zipOpenError(err));
  auto z = build(za, nullptr);
  if (z) z->name_ = baseName(path);
  return z;
}

// idx must already be within order_; the callers check that before they get here.
Error dxZip::partError(int64_t idx, const std::string& why) const {
  const std::string& part = order_[static_cast<size_t>(idx)];
  return Error(name_.empty() ? "could not read " + part + ": " + why
                             : "could not read " + part + " in " + name_ + ": " + why);
}

Result<dxZip> dxZip::fromBytes(std::string bytes) {
  // The string sits on the heap so that its bytes keep their address when the dxZip is moved;
  // libzip goes on reading from that address.
  auto holder = std::make_unique<std::string>(std::move(bytes));
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer, which stays with holder.
  zip_source_t* src = zip_source_buffer_create(holder->data(), holder->size(), 0, &ze);
  if (!src) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // The archive takes over the source only when opening succeeds, so on failure it has to be
    // freed here.
    zip_source_free(src);
    return fail(msg);
  }
  zip_error_fini(&ze);
  return build(za, std::move(holder));
}

dxZip::dxZip(dxZip&& o) noexcept
    : za_(o.za_),
      name_(std::move(o.name_)),
      bytes_(std::move(o.bytes_)),
      order_(std::move(o.order_)),
      files_(std::move(o.files_)),
      folded_(std::move(o.folded_)),
      foldedBuilt_(o.foldedBuilt_),
      capped_(std::move(o.capped_)) {
  // Without this both objects would discard the same archive.
  o.za_ = nullptr;
}

dxZip& dxZip::operator=(dxZip&& o) noexcept {
  if (this != &o) {
    // The old archive goes first, because it may still read from the bytes_ that is replaced
    // below.
    if (za_) zip_discard(za_);
    za_ = o.za_;
    o.za_ = nullptr;
    name_ = std::move(o.name_);
    bytes_ = std::move(o.bytes_);
    order_ = std::move(o.order_);
    files_ = std::move(o.files_);
    folded_ = std::move(o.folded_);
    foldedBuilt_ = o.foldedBuilt_;
    capped_ = std::move(o.capped_);
  }
  return *this;
}

dxZip::~dxZip() {
  if (za_) zip_discard(za_);
}

int64_t dxZip::index(std::string_view name) const {
  auto it = files_.find(std::string(name));
  return it == files_.end() ? -1 : it->second;
}

// An exact match takes the later of equal names, a folded one the first. With entries "A.xml" and
// "a.xml", asking for "a.xml" gives 1, while "A.XML" misses the exact table and gives 0. The
// folded table is built once, on the first miss.
int64_t dxZip::lookup(std::string_view asked) const {
  const std::string name = partName(std::string(asked));
  if (int64_t i = index(name); i >= 0) return i;
  if (!foldedBuilt_) {
    // The first of the entries equal without regard to case is taken.
    for (size_t k = 0; k < order_.size(); ++k) folded_.emplace(dxFoldCase(order_[k]), int64_t(k));
    foldedBuilt_ = true;
  }
  auto it = folded_.find(dxFoldCase(name));
  return it == folded_.end() ? -1 : it->second;
}

std::optional<uint64_t> dxZip::size(int64_t idx) const {
  if (!za_ || idx < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  return st.size;
}

// False also covers a bad index and an entry whose state cannot be read.
bool dxZip::encrypted(int64_t idx) const {
  if (!za_ || idx < 0) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(idx), 0, &st) != 0) return false;
  return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
}

std::optional<uint32_t> dxZip::unixMode(int64_t idx) const {
  if (!za_ || idx < 0) return std::nullopt;
  zip_uint8_t os = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za_, static_cast<zip_uint64_t>(idx), 0, &os, &attr) != 0 ||
      os != ZIP_OPSYS_UNIX)
    return std::nullopt;
  // Unix archives keep the mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a
  // regular file with rw-r--r--.
  return attr >> 16;
}

namespace {

// Reads up to max bytes; the error, if any, after the bytes read so far. more tells whether the
// entry holds bytes past max.
std::string readEntry(zip_t* za, int64_t idx, size_t max, bool& opened, std::string& err, bool* more = nullptr) {
  std::string out;
  opened = false;
  if (more) *more = false;
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) {
    err = zip_strerror(za);
    return out;
  }
  opened = true;
  // Room for the size the entry declares, so a big part is not copied as it grows; a size that lies
  // costs only address space never touched, and is given back.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    out.reserve(static_cast<size_t>(std::min<zip_uint64_t>(st.size, max)));
  char buf[65536];
  while (out.size() < max) {
    // Never asks for more than is left: with max 100000 the first read wants 65536 bytes and the
    // next at most 34464.
    size_t want = std::min(sizeof buf, max - out.size());
    zip_int64_t got = zip_fread(f, buf, want);
    if (got < 0) {
      err = zip_file_strerror(f);
      break;
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  // One byte more is tried only when the output stopped exactly at max, which tells an entry of
  // just that length from a longer one.
  if (more && out.size() == max && err.empty()) *more = zip_fread(f, buf, 1) > 0;
  zip_fclose(f);
  // Gives memory back only when the waste is large, more than the size again plus 1 MiB, since
  // shrinking may copy the whole part.
  if (out.capacity() > 2 * out.size() + (size_t(1) << 20)) out.shrink_to_fit();
  return out;
}

}  // namespace

std::optional<std::string> dxZip::readForgiving(int64_t idx) const {
  if (!za_ || idx < 0) return std::nullopt;
  bool opened, more;
  std::string err;
  std::string out = readEntry(za_, idx, kMaxZipPart, opened, err, &more);
  // err is ignored on purpose: a part that opened but broke midway still returns the bytes before
  // the damage.
  if (!opened) return std::nullopt;
  if (more && capped_.empty()) capped_ = order_[static_cast<size_t>(idx)];
  return out;
}

std::optional<std::string> dxZip::read(std::string_view name) const { return readForgiving(lookup(name)); }

std::optional<dxNode> dxZip::xml(std::string_view name) const {
  auto bytes = read(name);
  if (!bytes) return std::nullopt;
  auto tree = dxParseXML(*bytes);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

Result<std::string> dxZip::readIndex(int64_t idx, size_t max) const {
  if (!za_ || idx < 0 || size_t(idx) >= order_.size()) return fail("no such entry");
  bool opened;
  std::string err;
  std::string out = readEntry(za_, idx, max, opened, err);
  // Unlike readForgiving, this drops the partial bytes on an error. A failed opening sets err too,
  // so opened needs no check; a cut at max is not reported.
  if (!err.empty()) return fail(partError(idx, err));
  return out;
}

Status dxZip::readChunks(int64_t idx, const std::function<bool(std::string_view)>& sink) const {
  if (!za_ || idx < 0 || size_t(idx) >= order_.size()) return fail("no such entry");
  zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return fail(partError(idx, zip_strerror(za_)));
  std::vector<char> buf(65536);
  Status st;
  for (;;) {
    zip_int64_t got = zip_fread(f, buf.data(), buf.size());
    if (got < 0) {
      st = fail(partError(idx, zip_file_strerror(f)));
      break;
    }
    // The view is good only during the call, as the next read overwrites buf. The end of the data
    // and a sink that returns false both leave st a success.
    if (got == 0 || !sink(std::string_view(buf.data(), size_t(got)))) break;
  }
  zip_fclose(f);
  return st;
}

// ---- Relationships ----

std::map<std::string, dxRel> dxReadRels(const dxZip& z, std::string_view relsPart) {
  std::map<std::string, dxRel> out;
  auto top = z.xml(relsPart);
  if (!top) return out;
  for (const auto& k : top->Kids) {
    if (k.Name != "Relationship") continue;
    // A repeated Id keeps the last relationship, and an attribute that is not there is stored as
    // "".
    out[k.attr("Id")] = dxRel{k.attr("Target"), k.attr("Type"), k.attr("TargetMode")};
  }
  return out;
}

std::string dxRelsPathFor(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash));
  std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
  // An empty part name gives "_rels/.rels", the relationships of the package itself.
  std::string joined = dir.empty() ? "_rels/" + file + ".rels" : dir + "/_rels/" + file + ".rels";
  return cleanPath(joined);
}

std::string dxResolve(std::string_view baseDir, std::string_view target) {
  // A leading slash means the package root, so baseDir is ignored; the slash is dropped because
  // part names are stored without one.
  if (target.starts_with("/")) return std::string(target.substr(1));
  if (baseDir.empty()) return cleanPath(target);
  std::string joined(baseDir);
  joined += '/';
  joined += target;
  return cleanPath(joined);
}

std::optional<std::string> odfLockedMessage(const dxZip& z, std::string_view ext) {
  auto manifest = z.xml("META-INF/manifest.xml");
  // find searches at any depth and the default parse drops prefixes, so the element is found
  // whatever prefix the manifest uses.
  if (!manifest || !manifest->find("encryption-data")) return std::nullopt;
  return "this ." + std::string(ext) + " is protected by a password";
}

}  // namespace mq
