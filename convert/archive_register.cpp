// The archive converters' run functions (re-pack, gzip) and their registration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "convert/archive.h"
#include "convert/archive_util.h"
#include "convcore/file_kinds.h"

namespace mq {

namespace {

using arch::kCopyBuf;

bool isArchiveKind(std::string_view kind) {
  auto kinds = archiveExts();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A plain file as the one entry of a new archive, under its own name and time.
Status addPlainFile(sink& s, const std::string& in) {
  fdCloser src{::open(in.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return fail(sysError("open " + in, errno));
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return fail(sysError("stat " + in, errno));
  arch::fdReader data(src.fd);
  archEntry e;
  e.Name = baseName(in);
  e.Mode = 0644;
  e.Mod = {int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, true};
  e.Size = int64_t(st.st_size);
  e.R = &data;
  return s.add(e);
}

// RFC 1952 keeps the name as ISO 8859-1: each code point up to U+00FF is one byte.
bool toLatin1(std::string_view utf8, std::string& out) {
  if (!utf8Valid(utf8)) return false;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = utf8Next(utf8, i);
    if (c == 0 || c > 0xFF) return false;
    out.push_back(char(c));
  }
  return true;
}

Status gzipCopy(int in, int out, const std::string& outPath, const std::string& name, uint32_t mtime,
                convCtx& ctx, int64_t total) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("gzip: out of memory");
  struct zEnd {
    z_stream* z;
    ~zEnd() { deflateEnd(z); }
  } end{&z};
  std::vector<char> nameBuf(name.begin(), name.end());
  nameBuf.push_back('\0');
  gz_header h{};
  h.name = reinterpret_cast<Bytef*>(nameBuf.data());
  h.time = mtime;
  h.os = 3;  // Unix
  if (deflateSetHeader(&z, &h) != Z_OK) return fail("gzip: the header cannot be set");
  std::vector<char> ibuf(kCopyBuf), obuf(kCopyBuf);
  arch::fdReader src(in);
  int64_t done = 0;
  for (bool last = false; !last;) {
    auto n = src.read(ibuf.data(), ibuf.size());
    if (!n) return fail(n.error());
    last = *n == 0;
    z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    z.avail_in = uInt(*n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(obuf.data());
      z.avail_out = uInt(obuf.size());
      int r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) return fail("gzip: compression failed");
      size_t have = obuf.size() - z.avail_out;
      if (int e = fdWriteAll(out, std::string_view(obuf.data(), have))) return fail(sysError("write " + outPath, e));
      if (r == Z_STREAM_END) break;
    } while (z.avail_out == 0);
    done += int64_t(*n);
    if (total > 0) ctx.progress(std::min(1.0, double(done) / double(total)));
  }
  return {};
}

convRun repackTo(std::string kind) {
  return [kind](convCtx& ctx, const std::string& in, const std::string& out) { return repack(ctx, in, out, kind); };
}

}  // namespace

Status repack(convCtx& ctx, const std::string& in, const std::string& out, std::string_view kind) {
  auto s = newSink(kind, out);
  if (!s) return fail(s.error());
  guard g;
  Status st;
  if (isArchiveKind(fileExt(in)))
    st = walkArchive(&ctx, in, g, [&](archEntry& e) { return (*s)->add(e); });
  else
    st = addPlainFile(**s, in);
  Status closed = (*s)->close();
  if (st && !closed) st = closed;
  // A folder's partial output is the runner's to remove; a half-written archive is ours.
  if (!st && kind != "folder") ::unlink(out.c_str());
  return st;
}

Status gzipFile(convCtx& ctx, const std::string& in, const std::string& out) {
  fdCloser src{::open(in.c_str(), O_RDONLY | O_CLOEXEC)};
  if (src.fd < 0) return fail(sysError("open " + in, errno));
  std::string name;
  if (!toLatin1(baseName(in), name))
    return fail(errorf("the name %q cannot go into a gzip header (only ISO 8859-1 characters fit)", baseName(in)));
  struct stat st {};
  uint32_t mtime = 0;
  int64_t total = 0;
  if (::fstat(src.fd, &st) == 0) {
    if (st.st_mtim.tv_sec > 0 && st.st_mtim.tv_sec <= 0xFFFFFFFFll) mtime = uint32_t(st.st_mtim.tv_sec);
    total = int64_t(st.st_size);
  }
  int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) return fail(sysError("open " + out, errno));
  Status res = gzipCopy(src.fd, dst, out, name, mtime, ctx, total);
  if (::close(dst) != 0 && res) res = fail(sysError("close " + out, errno));
  if (!res) ::unlink(out.c_str());
  return res;
}

void registerArchiveConverters() {
  const std::vector<std::string> archives(archiveExts().begin(), archiveExts().end());
  std::vector<std::string> common(commonFileExts().begin(), commonFileExts().end());
  common.insert(common.end(), moreFileExts().begin(), moreFileExts().end());
  auto without = [&](std::string_view kind) {
    std::vector<std::string> l;
    for (const auto& a : archives)
      if (a != kind) l.push_back(a);
    return l;
  };
  std::vector<std::string> gzFrom = common;
  for (const char* k : {"tar", "zip", "7z", "rar"}) gzFrom.push_back(k);
  const char* repacked = "re-packed, contents unchanged";
  // Each packs or unpacks the user's own file, never one an earlier step converted.
  registerConverter({.From = without("zip"), .To = "zip", .Engine = "builtin", .Cost = 2, .Label = repacked, .FirstStepOnly = true, .Run = repackTo("zip")});
  registerConverter({.From = without("tar"), .To = "tar", .Engine = "builtin", .Cost = 2, .Label = repacked, .FirstStepOnly = true, .Run = repackTo("tar")});
  registerConverter({.From = without("tar.gz"), .To = "tar.gz", .Engine = "builtin", .Cost = 2, .Label = repacked, .FirstStepOnly = true, .Run = repackTo("tar.gz")});
  registerConverter({.From = archives, .To = "folder", .Engine = "builtin", .Cost = 2, .Label = "extracted into a folder", .Multi = true, .FirstStepOnly = true, .Run = repackTo("folder")});
  registerConverter({.From = common, .To = "zip", .Engine = "builtin", .Cost = 4, .Label = "lossless (zipped)", .FirstStepOnly = true, .Run = repackTo("zip")});
  registerConverter({.From = gzFrom, .To = "gz", .Engine = "builtin", .Cost = 4, .Label = "lossless (gzip)", .FirstStepOnly = true, .Run = gzipFile});
}

}  // namespace mq
