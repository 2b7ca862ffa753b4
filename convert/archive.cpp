// The reading side of the archive converters: name cleaning, the bomb guard and the walk over every
// readable kind through libarchive.
#include "convert/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/folders.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "base/zip.h"
#include "convert/archive_util.h"
#include "modules/archive.h"

namespace mq {

namespace {

std::atomic<int64_t> gLimitBytes{archMaxBytes};
std::atomic<int64_t> gLimitEntries{archMaxEntries};

int64_t limitGB(int64_t bytes) { return bytes >> 30; }

}  // namespace

archLimits setArchiveLimitsForTest(archLimits l) {
  archLimits old{gLimitBytes.exchange(l.bytes), gLimitEntries.exchange(l.entries)};
  return old;
}

Result<std::string> cleanArchiveName(std::string_view stored) {
  std::string name = replaceAll(stored, "\\", "/");
  if (name.find('\0') != std::string::npos) return fail(errorf("unsafe name in archive: %q", stored));
  // A drive letter still marks an absolute name, so an archive made for Windows cannot aim outside.
  bool drive = name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (name.starts_with('/') || drive) return fail(errorf("unsafe absolute path in archive: %q", stored));
  std::vector<std::string> keep;
  for (auto& part : split(name, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(errorf("unsafe path (..) in archive: %q", stored));
    if (part.find_first_of(":*?\"<>|") != std::string::npos)
      return fail(errorf("unsafe character in archive name: %q", stored));
    keep.push_back(std::move(part));
  }
  return join(keep, "/");
}

guard::guard() : limits{gLimitBytes.load(), gLimitEntries.load()}, out(currentOutLimit()) {}

Status guard::entry() {
  ++entries;
  if (entries > limits.entries)
    return fail(errorf("archive has more than %d entries; refusing (possible archive bomb)", limits.entries));
  return {};
}

Result<size_t> guardReader::read(char* buf, size_t n) {
  auto r = r_.read(buf, n);
  if (!r) return r;
  g_.bytes += int64_t(*r);
  if (g_.bytes > g_.limits.bytes)
    return fail(errorf("archive expands to more than %d GB; refusing (possible archive bomb)", limitGB(g_.limits.bytes)));
  if (g_.out && !g_.out->holds(g_.bytes)) return fail(g_.out->error());
  return r;
}

namespace arch {

utf8Scope::utf8Scope() {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8) old_ = uselocale(utf8);
}

utf8Scope::~utf8Scope() {
  if (old_) uselocale(old_);
}

Status writeAll(int fd, const char* p, size_t n, const std::string& what) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + what, errno));
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

}  // namespace arch

namespace {

using arch::kCopyBuf;

struct archiveFree {
  void operator()(struct archive* a) const { archiveLib().read_free(a); }
};
using archivePtr = std::unique_ptr<struct archive, archiveFree>;

Error libError(struct archive* a) {
  const char* s = archiveLib().error_string(a);
  return Error(s && *s ? s : "the archive cannot be read");
}

// The current entry's data as libarchive decompresses it.
class entryReader final : public byteReader {
 public:
  explicit entryReader(struct archive* a) : a_(a) {}
  Result<size_t> read(char* buf, size_t n) override {
    la_ssize_t r = archiveLib().read_data(a_, buf, n);
    if (r < 0) return fail(libError(a_));
    return size_t(r);
  }

 private:
  struct archive* a_;
};

// Each kind reads with only its own format and filter: no guessing from the content.
struct kindSetup {
  const char* kind;
  using support = decltype(&mqArchiveModule::read_support_format_raw);  // a field of the table
  support format;
  support format2;
  support filter;
  int filterCode;  // what the outermost filter must turn out to be (ARCHIVE_FILTER_NONE: no check)
};

const kindSetup kKinds[] = {
    {"zip", &mqArchiveModule::read_support_format_zip_seekable, nullptr, nullptr, ARCHIVE_FILTER_NONE},
    {"tar", &mqArchiveModule::read_support_format_tar, nullptr, nullptr, ARCHIVE_FILTER_NONE},
    {"tar.gz", &mqArchiveModule::read_support_format_tar, nullptr, &mqArchiveModule::read_support_filter_gzip, ARCHIVE_FILTER_GZIP},
    {"7z", &mqArchiveModule::read_support_format_7zip, nullptr, nullptr, ARCHIVE_FILTER_NONE},
    {"rar", &mqArchiveModule::read_support_format_rar, &mqArchiveModule::read_support_format_rar5, nullptr, ARCHIVE_FILTER_NONE},
    {"gz", &mqArchiveModule::read_support_format_raw, nullptr, &mqArchiveModule::read_support_filter_gzip, ARCHIVE_FILTER_GZIP},
    {"bz2", &mqArchiveModule::read_support_format_raw, nullptr, &mqArchiveModule::read_support_filter_bzip2, ARCHIVE_FILTER_BZIP2},
    {"xz", &mqArchiveModule::read_support_format_raw, nullptr, &mqArchiveModule::read_support_filter_xz, ARCHIVE_FILTER_XZ},
};

Result<archivePtr> openArchive(const kindSetup& k, const std::string& path) {
  archivePtr a(archiveLib().read_new());
  if (!a) return fail("out of memory");
  const mqArchiveModule& lib = archiveLib();
  (lib.*k.format)(a.get());
  if (k.format2) (lib.*k.format2)(a.get());
  // The raw reader wants at least one byte; a compressed empty file is an empty entry.
  if (k.format == &mqArchiveModule::read_support_format_raw) lib.read_support_format_empty(a.get());
  if (k.filter) (lib.*k.filter)(a.get());
  // Smaller blocks than the copy buffer: the ZIP reader seeks to every entry and refills its block.
  bool opened = archiveLib().read_open_filename(a.get(), path.c_str(), 64 * 1024) == ARCHIVE_OK;
  // A file that is not compressed as its name says is refused in those words, not as a bad format.
  if (k.filterCode != ARCHIVE_FILTER_NONE && archiveLib().filter_count(a.get()) > 0 &&
      archiveLib().filter_code(a.get(), 0) != k.filterCode)
    return fail(sfmt("not a valid .%s file", k.kind));
  if (!opened) return fail(libError(a.get()));
  return a;
}

std::string entryName(struct archive_entry* e) {
  if (const char* u = archiveLib().entry_pathname_utf8(e)) return u;
  if (const char* p = archiveLib().entry_pathname(e)) return p;
  return "";
}

// What a reader makes of one header before the entry adapter sees it.
enum class take { skip, dir, file };

// The names of a ZIP's special files (FIFOs, devices, sockets) by the Unix mode in the central
// directory: libarchive hands a FIFO on as a plain empty file.
std::unordered_set<std::string> zipSpecialNames(const std::string& path) {
  std::unordered_set<std::string> names;
  auto z = dxZip::open(path);
  if (!z) return names;  // libarchive's own reading reports what is wrong with the file
  const auto& order = z->order();
  for (size_t i = 0; i < order.size(); ++i) {
    auto mode = z->unixMode(int64_t(i));
    if (!mode) continue;
    uint32_t type = *mode & 0170000;
    if (type != 0 && type != 0100000 && type != 0040000 && type != 0120000) names.insert(order[i]);
  }
  return names;
}

take classify(std::string_view kind, struct archive_entry* e, bool& encrypted,
              const std::unordered_set<std::string>& special) {
  // Hard links come as regular entries with a target: dropped like every other link.
  if (archiveLib().entry_hardlink(e)) return take::skip;
  mode_t type = archiveLib().entry_filetype(e);
  if (type == AE_IFLNK) return take::skip;
  if (kind == "zip") {
    if (archiveLib().entry_is_encrypted(e)) {
      encrypted = true;
      return take::skip;
    }
    if (type == AE_IFDIR || entryName(e).ends_with('/')) return take::dir;
    // A special file has no data; a plain file of the same name that has some is kept.
    if (!special.empty() && special.count(entryName(e)) && archiveLib().entry_size(e) == 0) return take::skip;
  } else if (type == AE_IFDIR) {
    return take::dir;
  }
  return type == AE_IFREG ? take::file : take::skip;
}

struct progressMeter {
  const convCtx* ctx;
  double total;
  double last = 0;
  void at(int64_t done) {
    if (!ctx || total <= 0) return;
    double f = std::min(1.0, double(done) / total);
    if (f > last) {
      last = f;
      ctx->progress(f);
    }
  }
};

// The adapter every yielded entry passes: name, count, cancellation, guarded data.
Status adapt(const convCtx* ctx, guard& g, archEntry e, byteReader* data, const archEntryFn& fn) {
  auto name = cleanArchiveName(e.Name);
  if (!name) return fail(name.error());
  if (name->empty()) return {};
  e.Name = std::move(*name);
  if (auto st = g.entry(); !st) return st;
  if (ctx && ctx->cancelled()) return fail("cancelled");
  std::unique_ptr<guardReader> counted;
  if (data) {
    counted = std::make_unique<guardReader>(*data, g);
    e.R = counted.get();
  }
  return fn(e);
}

archTime entryTime(struct archive_entry* e) {
  if (!archiveLib().entry_mtime_is_set(e)) return {};
  return {int64_t(archiveLib().entry_mtime(e)), long(archiveLib().entry_mtime_nsec(e)), true};
}

Status walkEntries(const convCtx* ctx, const kindSetup& k, const std::string& path, guard& g, const archEntryFn& fn) {
  auto a = openArchive(k, path);
  if (!a) return fail(a.error());
  auto size = fileSize(path);
  progressMeter meter{ctx, size ? double(*size) : 0};
  entryReader data(a->get());
  std::string_view kind = k.kind;
  const std::unordered_set<std::string> special = kind == "zip" ? zipSpecialNames(path) : std::unordered_set<std::string>{};
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archiveLib().read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // A warning is a name libarchive could not convert; the entry itself is whole.
    if (r < ARCHIVE_WARN) return fail(libError(a->get()));
    bool encrypted = false;
    take t = classify(kind, e, encrypted, special);
    if (encrypted) return fail("the zip is password protected");
    if (t == take::skip) continue;
    archEntry ent;
    ent.Name = entryName(e);
    ent.Mod = entryTime(e);
    Status st;
    if (t == take::dir) {
      ent.Dir = true;
      ent.Mode = 0755;
      st = adapt(ctx, g, std::move(ent), nullptr, fn);
    } else {
      ent.Mode = kind == "rar" ? 0644 : unsigned(archiveLib().entry_perm(e)) & 0777;
      ent.Size = archiveLib().entry_size_is_set(e) ? int64_t(archiveLib().entry_size(e)) : 0;
      st = adapt(ctx, g, std::move(ent), &data, fn);
    }
    if (!st) return st;
    meter.at(archiveLib().filter_bytes(a->get(), -1));
  }
}

// Removes the scratch copy of a single compressed file however the walk ends.
struct scratchFile {
  int fd = -1;
  std::string path;
  ~scratchFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::string singleName(const std::string& path) {
  std::string base = baseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return base + ".out";
  return base.substr(0, dot);
}

// A single compressed file goes once through a scratch file so its entry carries the exact size.
Status walkSingle(const convCtx* ctx, const kindSetup& k, const std::string& path, guard& g, const archEntryFn& fn) {
  auto a = openArchive(k, path);
  if (!a) return fail(a.error());
  struct archive_entry* e = nullptr;
  int r = archiveLib().read_next_header(a->get(), &e);
  if (r < ARCHIVE_WARN) return fail(libError(a->get()));
  scratchFile tmp;
  std::string dir = ctx && !ctx->Tmp.empty() ? ctx->Tmp : tempBase();
  std::string tmpl = dir + "/single-XXXXXX";
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) return fail(sysError("create " + tmpl, errno));
  tmp.path = tmpl;
  // The scratch copy is not the output, but it is what the file unpacks to: it stops at the output
  // limit as the entry would, and its writes are not counted twice.
  const int64_t limit = g.limits.bytes;
  const int64_t cap = g.out ? std::min(limit, g.out->limit()) : limit;
  int64_t total = 0;
  if (r != ARCHIVE_EOF) {
    std::vector<char> buf(kCopyBuf);
    entryReader data(a->get());
    while (total <= cap) {
      size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), cap + 1 - total));
      auto n = data.read(buf.data(), want);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto st = arch::writeAll(tmp.fd, buf.data(), *n, tmp.path); !st) return st;
      total += int64_t(*n);
    }
  }
  if (total > limit)
    return fail(errorf("file expands to more than %d GB; refusing (possible archive bomb)", limitGB(limit)));
  if (g.out && !g.out->holds(total)) return fail(g.out->error());
  if (::lseek(tmp.fd, 0, SEEK_SET) < 0) return fail(sysError("seek " + tmp.path, errno));
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  archEntry ent;
  ent.Name = singleName(path);
  ent.Mode = 0644;
  ent.Mod = {int64_t(now.tv_sec), now.tv_nsec, true};
  ent.Size = total;
  arch::fdReader data(tmp.fd);
  return adapt(ctx, g, std::move(ent), &data, fn);
}

}  // namespace

Status walkArchive(const convCtx* ctx, const std::string& path, guard& g, const archEntryFn& fn) {
  std::string kind = fileExt(path);
  const kindSetup* k = nullptr;
  for (const auto& row : kKinds)
    if (kind == row.kind) k = &row;
  if (!k) return fail(errorf("cannot read %s as an archive", kind));
  if (auto lib = archiveModule(); !lib) return fail(lib.error());
  arch::utf8Scope names;
  if (k->format == &mqArchiveModule::read_support_format_raw) return walkSingle(ctx, *k, path, g, fn);
  return walkEntries(ctx, *k, path, g, fn);
}

}  // namespace mq
