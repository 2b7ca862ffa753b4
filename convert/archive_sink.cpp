// The writing side of the archive converters: ZIP through the program's ZIP writer, tar and tar.gz
// through libarchive's writer, and a folder on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/zipwrite.h"
#include "convert/archive.h"
#include "convert/archive_util.h"
#include "modules/archive.h"

namespace mq {

namespace {

// libarchive keeps the text of the last error on the handle itself, so this has to run before the
// handle is freed. A null or empty text falls back to a fixed message.
Error writeError(struct archive* a) {
  const char* s = archiveLib().error_string(a);
  return Error(s && *s ? s : "the archive cannot be written");
}

// Deleter for unique_ptr, so that the early returns in tarSink::add free the header as well.
struct entryFree {
  void operator()(struct archive_entry* e) const { archiveLib().entry_free(e); }
};

// Calls go open, then add for each entry, then close. The sink owns the descriptor that the ZIP
// writer writes to. The destructor only closes that descriptor, so without close() the writer's
// finish() is not called here.
class zipSink final : public sink {
 public:
  ~zipSink() override {
    if (f >= 0) ::close(f);
  }

  Status open(const std::string& path) {
    f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return fail(sysError("open " + path, errno));
    zw = std::make_unique<dxZipW>(dxZipW::toFile(f));
    return {};
  }

  Status add(archEntry& e) override {
    dxZipEntry z;
    if (e.Mod.set) z.mtime = e.Mod.sec;
    z.utcTime = true;  // the DOS time is local and coarse; readers that know the field get UTC
    // A folder is a name ending in a slash with no data, stored uncompressed. Its mode is fixed at
    // 040755, whatever e.Mode holds.
    if (e.Dir) {
      z.name = e.Name + "/";
      z.method = 0;
      z.mode = 040755;
      return zw->addEntry(z, "");
    }
    z.name = e.Name;
    z.method = 8;
    // 0100000 marks a regular file; the mask keeps the permission, setuid, setgid and sticky bits.
    // A mode of 0750 is stored as 0100750.
    z.mode = 0100000 | (e.Mode & 07777);
    // A negative size would turn into a huge unsigned hint, so it becomes 0.
    z.sizeHint = uint64_t(std::max<int64_t>(e.Size, 0));
    if (auto st = zw->begin(z); !st) return st;
    // If reading or writing fails, the entry is left without end() and the error goes straight to
    // the caller.
    Status st = arch::pump(e.R, buf, [&](const char* p, size_t n) { return zw->write(std::string_view(p, n)); });
    if (!st) return st;
    return zw->end();
  }

  Status close() override {
    Status st;
    if (zw) {
      // finish() has to come before the descriptor is closed, because the writer still needs it.
      st = zw->finish();
      zw.reset();
    }
    if (f >= 0) {
      // An earlier error from finish() wins over one from close. f is reset either way, so that
      // the destructor cannot close the same number twice.
      if (::close(f) != 0 && st) st = fail(sysError("close", errno));
      f = -1;
    }
    return st;
  }

  int f = -1;
  std::unique_ptr<dxZipW> zw;
  std::vector<char> buf;
};

class tarSink final : public sink {
 public:
  ~tarSink() override {
    // Freeing an unclosed libarchive writer may still write to the descriptor, so it goes first.
    if (tw) archiveLib().write_free(tw);
    if (f >= 0) ::close(f);
  }

  Status open(const std::string& path, bool gzip) {
    f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // No call through archiveLib() is made until the module is there. On this return tw is still
    // null, so the destructor does not use the library either.
    if (auto lib = archiveModule(); !lib) return fail(lib.error());
    if (f < 0) return fail(sysError("open " + path, errno));
    tw = archiveLib().write_new();
    if (!tw) return fail("out of memory");
    // ustar headers where they suffice, pax records for long or non-ASCII names and large sizes.
    if (archiveLib().write_set_format_pax_restricted(tw) != ARCHIVE_OK) return fail(writeError(tw));
    // Filters must be added before the output is opened. libarchive's failures are lower than
    // ARCHIVE_WARN, so a mere warning is accepted.
    if (gzip && archiveLib().write_add_filter_gzip(tw) < ARCHIVE_WARN) return fail(writeError(tw));
    if (archiveLib().write_open_fd(tw, f) != ARCHIVE_OK) return fail(writeError(tw));
    return {};
  }

  Status add(archEntry& e) override {
    arch::utf8Scope names;
    std::unique_ptr<struct archive_entry, entryFree> h(archiveLib().entry_new());
    if (e.Mod.set) archiveLib().entry_set_mtime(h.get(), time_t(e.Mod.sec), e.Mod.nsec);
    if (e.Dir) {
      archiveLib().entry_set_pathname_utf8(h.get(), (e.Name + "/").c_str());
      archiveLib().entry_set_filetype(h.get(), AE_IFDIR);
      archiveLib().entry_set_perm(h.get(), 0755);
      if (archiveLib().write_header(tw, h.get()) < ARCHIVE_WARN) return fail(writeError(tw));
      return {};
    }
    unsigned perm = e.Mode & 0777;
    archiveLib().entry_set_pathname_utf8(h.get(), e.Name.c_str());
    archiveLib().entry_set_filetype(h.get(), AE_IFREG);
    // An entry without permission bits is written as 0644; 0750 stays 0750.
    archiveLib().entry_set_perm(h.get(), perm ? perm : 0644);
    // The tar header comes before the data, so the size has to be declared before a byte is read.
    archiveLib().entry_set_size(h.get(), e.Size);
    if (archiveLib().write_header(tw, h.get()) < ARCHIVE_WARN) return fail(writeError(tw));
    // Everything the reader gives is counted, so a header that lies about its size is caught
    // whichever way it lies; no more than the declared size goes into the stream.
    int64_t copied = 0;
    Status st = arch::pump(e.R, buf, [&](const char* p, size_t n) -> Status {
      // With a declared size of 3 and a chunk of 8 bytes, room is 3, three bytes are written and
      // copied becomes 8. For a further chunk room is -5 and nothing is written.
      int64_t room = e.Size - copied;
      size_t put = room <= 0 ? 0 : size_t(std::min<int64_t>(room, int64_t(n)));
      for (size_t off = 0; off < put;) {
        la_ssize_t w = archiveLib().write_data(tw, p + off, put - off);
        // A write may take fewer bytes than offered, hence the loop; zero counts as a failure, or
        // the loop would never end.
        if (w <= 0) return fail(writeError(tw));
        off += size_t(w);
      }
      copied += int64_t(n);
      return {};
    });
    if (!st) return st;
    if (copied != e.Size)
      return fail(errorf("%s: size in the archive header (%d) does not match its data (%d)", e.Name, e.Size, copied));
    if (archiveLib().write_finish_entry(tw) < ARCHIVE_WARN) return fail(writeError(tw));
    return {};
  }

  Status close() override {
    Status st;
    if (tw) {
      // Closing writes the end of the archive and can fail. The error text is fetched before
      // write_free destroys the handle that holds it.
      if (archiveLib().write_close(tw) != ARCHIVE_OK) st = fail(writeError(tw));
      archiveLib().write_free(tw);
      tw = nullptr;
    }
    if (f >= 0) {
      if (::close(f) != 0 && st) st = fail(sysError("close", errno));
      f = -1;
    }
    return st;
  }

  int f = -1;
  struct archive* tw = nullptr;  // the gzip filter, when there is one, sits inside the writer
  std::vector<char> buf;
};

// Writes each entry to disk as it is added, so there is nothing to finish in close(). Entry modes
// are not applied.
class dirSink final : public sink {
 public:
  explicit dirSink(std::string r) : root(cleanPath(r)) {}

  Status add(archEntry& e) override {
    // The name is clean already; the folder is checked again so that no write can leave it.
    std::string p = cleanPath(root + "/" + e.Name);
    // A root of "/" already ends in the slash; adding another would give a prefix that no cleaned
    // path starts with.
    std::string prefix = root == "/" ? "/" : root + "/";
    if (!p.starts_with(prefix) || p.size() == prefix.size())
      return fail(errorf("unsafe path in archive: %q", e.Name));
    if (e.Dir) return mkdirAll(p);
    // An archive may list a file without listing its folder first.
    if (auto st = mkdirAll(dirName(p)); !st) return st;
    // Never follow a link that is already there: the output is only ever this folder's files.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(sysError("open " + p, errno));
    Status st = arch::pump(e.R, buf, [&](const char* b, size_t n) -> Status {
      if (int err = fdWriteAll(fd, std::string_view(b, n))) return fail(sysError("write " + p, err));
      return {};
    });
    if (::close(fd) != 0 && st) st = fail(sysError("close " + p, errno));
    // The time is set after the last write, which would otherwise change it. A failure here is
    // ignored: the data is already complete.
    if (st && e.Mod.set) {
      struct timespec ts[2] = {{time_t(e.Mod.sec), e.Mod.nsec}, {time_t(e.Mod.sec), e.Mod.nsec}};
      (void)::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    return st;
  }

  Status close() override { return {}; }

  std::string root;
  std::vector<char> buf;
};

}  // namespace

Result<std::unique_ptr<sink>> newSink(std::string_view kind, const std::string& out) {
  if (kind == "tar" || kind == "tar.gz") {
    auto s = std::make_unique<tarSink>();
    if (auto st = s->open(out, kind == "tar.gz"); !st) {
      // close() resets f to -1, so whether the file was opened has to be noted first. Only then is
      // the path unlinked.
      bool created = s->f >= 0;
      (void)s->close();
      if (created) ::unlink(out.c_str());
      return fail(st.error());
    }
    return std::unique_ptr<sink>(std::move(s));
  }
  if (kind == "zip") {
    auto s = std::make_unique<zipSink>();
    // Opening the file is the only step in zipSink::open that returns an error, so no half-made
    // file is left to remove.
    if (auto st = s->open(out); !st) return fail(st.error());
    return std::unique_ptr<sink>(std::move(s));
  }
  if (kind == "folder") return std::unique_ptr<sink>(std::make_unique<dirSink>(out));
  return fail(errorf("unknown archive kind %s", kind));
}

}  // namespace mq
