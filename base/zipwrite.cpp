#include "base/zipwrite.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/outlimit.h"
#include "base/str.h"

namespace mq {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint64_t kMax16 = 0xFFFFull;
// The extra field that keeps the room of an unneeded ZIP64 field (the id zipalign uses for padding).
constexpr uint16_t kPadField = 0xD935;

void put16(std::string& b, uint32_t v) {
  b += char(v & 0xFF);
  b += char((v >> 8) & 0xFF);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put64(std::string& b, uint64_t v) {
  put32(b, uint32_t(v & 0xFFFFFFFF));
  put32(b, uint32_t(v >> 32));
}
void set32(char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = char((v >> (8 * k)) & 0xFF);
}
void set64(char* p, uint64_t v) {
  set32(p, uint32_t(v & 0xFFFFFFFF));
  set32(p + 4, uint32_t(v >> 32));
}

// Local DOS date and time; outside what they can hold, the nearest end.
void dosTime(std::optional<int64_t> t, uint16_t& time, uint16_t& date) {
  time = date = 0;
  if (!t) return;
  time_t tt = static_cast<time_t>(*t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return;
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    date = (1 << 5) | 1;
    return;
  }
  if (year > 2107) {
    date = uint16_t((127 << 9) | (12 << 5) | 31);
    time = uint16_t((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

struct Written {
  std::string name;
  uint16_t flags, method, time, date;
  uint32_t crc;
  uint64_t csize, usize, offset;
  std::optional<uint32_t> mode;
  bool dir;
  bool utc;
  int64_t mtime;
  bool zip64Local;
};

}  // namespace

struct dxZipW::Impl {
  int fd = -1;            // -1: in memory
  std::string buf;        // the archive (memory) or the bytes not yet on the file
  uint64_t flushed = 0;   // bytes already on the file
  off_t base = 0;         // the file offset the archive starts at
  Error err;
  bool finished = false;
  uint64_t lim32 = kMax32, lim16 = kMax16;
  std::vector<Written> done;
  // The entry being written.
  bool open = false;
  Written cur{};
  uint64_t headerAt = 0;  // where the local header's crc field is
  z_stream zs{};
  bool zsInit = false;
  // The output limit of the thread that made the writer; an archive held in memory is held to it too,
  // before it ever reaches a file.
  outLimit* lim = nullptr;

  uint64_t pos() const { return flushed + buf.size(); }

  Status check() const {
    if (!err.empty()) return std::unexpected(err);
    return {};
  }
  Status setErr(Error e) {
    if (err.empty()) err = std::move(e);
    return std::unexpected(err);
  }
  Status flush() {
    if (fd < 0 || buf.empty()) return {};
    if (int e = outCharge(lim, buf.size())) return setErr(sysError("write the archive", e));
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::pwrite(fd, buf.data() + off, buf.size() - off, base + off_t(flushed + off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return setErr(sysError("write the archive", errno));
      }
      off += size_t(n);
    }
    flushed += buf.size();
    buf.clear();
    return {};
  }
  Status emit(std::string_view b) {
    if (fd < 0 && lim && !lim->holds(int64_t(buf.size() + b.size()))) return setErr(sysError("write the archive", EFBIG));
    buf.append(b);
    if (fd >= 0 && buf.size() >= (size_t(1) << 20)) return flush();
    return {};
  }
  // Overwrites bytes already emitted, on the file or still in the buffer.
  Status patch(uint64_t at, std::string_view b) {
    for (size_t k = 0; k < b.size();) {
      uint64_t a = at + k;
      if (a >= flushed) {
        size_t n = std::min(b.size() - k, size_t(buf.size() - (a - flushed)));
        std::memcpy(buf.data() + (a - flushed), b.data() + k, n);
        k += n;
      } else {
        size_t n = std::min(b.size() - k, size_t(flushed - a));
        size_t w = 0;
        while (w < n) {
          ssize_t r = ::pwrite(fd, b.data() + k + w, n - w, base + off_t(a + w));
          if (r < 0) {
            if (errno == EINTR) continue;
            return setErr(sysError("write the archive", errno));
          }
          w += size_t(r);
        }
        k += n;
      }
    }
    return {};
  }
  void endZ() {
    if (zsInit) deflateEnd(&zs);
    zsInit = false;
  }
  ~Impl() { endZ(); }
};

dxZipW::dxZipW() : p_(std::make_unique<Impl>()), now_(static_cast<int64_t>(::time(nullptr))) { p_->lim = currentOutLimit(); }

dxZipW::dxZipW(int fd) : dxZipW() {
  p_->fd = fd;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) p_->setErr(sysError("seek in the archive", errno));
  else p_->base = at;
}

dxZipW dxZipW::toFile(int fd) { return dxZipW(fd); }
dxZipW::dxZipW(dxZipW&&) noexcept = default;
dxZipW& dxZipW::operator=(dxZipW&&) noexcept = default;
dxZipW::~dxZipW() = default;
dxZipW dxNewZipW() { return dxZipW(); }

void dxZipW::setLimitsForTest(uint64_t size32, uint64_t count16) {
  p_->lim32 = size32;
  p_->lim16 = count16;
}

Status dxZipW::begin(const dxZipEntry& e) {
  Impl& p = *p_;
  if (auto st = p.check(); !st) return st;
  if (p.finished || p.open) return p.setErr(Error("the archive writer is used out of order"));
  if (e.name.empty() || e.name.size() > 0xFFFF) return std::unexpected(Error("the entry name is empty or too long"));
  if (e.method != 0 && e.method != 8) return std::unexpected(Error("unknown compression method"));
  Written w{};
  w.name = e.name;
  w.dir = e.name.back() == '/';
  w.method = w.dir ? 0 : uint16_t(e.method);
  bool ascii = true;
  for (unsigned char c : e.name) ascii = ascii && c < 0x80;
  // The UTF-8 flag only on a name that is UTF-8: a file name of other bytes is stored as it is.
  w.flags = ascii || !utf8Valid(e.name) ? 0 : 0x800;
  dosTime(e.mtime, w.time, w.date);
  w.mode = e.mode;
  w.utc = e.utcTime && e.mtime;
  w.mtime = e.mtime.value_or(0);
  w.offset = p.pos();
  // Deflate may grow incompressible data a little; leave room for that.
  auto mayPass = [&](uint64_t n) { return n >= p.lim32 || n + n / 1000 + 1024 >= p.lim32; };
  w.zip64Local = !w.dir && (!e.sizeHint || mayPass(*e.sizeHint));
  std::string h;
  put32(h, 0x04034b50);
  put16(h, w.zip64Local ? 45 : 20);
  put16(h, w.flags);
  put16(h, w.method);
  put16(h, w.time);
  put16(h, w.date);
  put32(h, 0);  // crc and sizes: set when the entry is done
  put32(h, w.zip64Local ? 0xFFFFFFFF : 0);
  put32(h, w.zip64Local ? 0xFFFFFFFF : 0);
  put16(h, uint32_t(e.name.size()));
  uint32_t extra = (w.zip64Local ? 20 : 0) + (w.utc ? 9 : 0);
  put16(h, extra);
  h += e.name;
  if (w.zip64Local) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  if (w.utc) {
    put16(h, 0x5455);
    put16(h, 5);
    h += char(1);
    put32(h, uint32_t(int32_t(w.mtime)));
  }
  p.headerAt = w.offset + 14;
  if (auto st = p.emit(h); !st) return st;
  w.crc = uint32_t(crc32(0, nullptr, 0));
  w.csize = w.usize = 0;
  if (w.method == 8) {
    std::memset(&p.zs, 0, sizeof p.zs);
    if (deflateInit2(&p.zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return p.setErr(Error("could not start compressing"));
    p.zsInit = true;
  }
  p.cur = std::move(w);
  p.open = true;
  return {};
}

Status dxZipW::write(std::string_view chunk) {
  Impl& p = *p_;
  if (auto st = p.check(); !st) return st;
  if (!p.open) return p.setErr(Error("the archive writer is used out of order"));
  if (chunk.empty()) return {};
  if (p.cur.dir) return p.setErr(Error("a folder entry holds no data"));
  Written& w = p.cur;
  // zlib counts in 32 bits: feed large pieces in parts.
  for (size_t off = 0; off < chunk.size();) {
    size_t n = std::min(chunk.size() - off, size_t(1) << 30);
    const Bytef* in = reinterpret_cast<const Bytef*>(chunk.data() + off);
    w.crc = uint32_t(crc32(w.crc, in, uInt(n)));
    w.usize += n;
    if (w.method == 0) {
      w.csize += n;
      if (auto st = p.emit(chunk.substr(off, n)); !st) return st;
    } else {
      p.zs.next_in = const_cast<Bytef*>(in);
      p.zs.avail_in = uInt(n);
      char out[65536];
      while (p.zs.avail_in > 0) {
        p.zs.next_out = reinterpret_cast<Bytef*>(out);
        p.zs.avail_out = sizeof out;
        if (::deflate(&p.zs, Z_NO_FLUSH) == Z_STREAM_ERROR) return p.setErr(Error("compression failed"));
        size_t got = sizeof out - p.zs.avail_out;
        w.csize += got;
        if (auto st = p.emit(std::string_view(out, got)); !st) return st;
      }
    }
    off += n;
  }
  return {};
}

Status dxZipW::end() {
  Impl& p = *p_;
  if (auto st = p.check(); !st) return st;
  if (!p.open) return p.setErr(Error("the archive writer is used out of order"));
  Written& w = p.cur;
  if (w.method == 8) {
    char out[65536];
    int rc;
    do {
      p.zs.next_in = nullptr;
      p.zs.avail_in = 0;
      p.zs.next_out = reinterpret_cast<Bytef*>(out);
      p.zs.avail_out = sizeof out;
      rc = ::deflate(&p.zs, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return p.setErr(Error("compression failed"));
      size_t got = sizeof out - p.zs.avail_out;
      w.csize += got;
      if (auto st = p.emit(std::string_view(out, got)); !st) return st;
    } while (rc != Z_STREAM_END);
    p.endZ();
  }
  bool big = w.usize >= p.lim32 || w.csize >= p.lim32;
  // The local header was written without room for ZIP64 sizes: it must not hold cut values.
  if (big && !w.zip64Local) return p.setErr(Error("an entry grew past the size it was announced with"));
  std::string fix(12, '\0');
  set32(fix.data(), w.crc);
  if (w.zip64Local && !big) {
    // Room for ZIP64 sizes was kept but not needed: the header becomes a classic one, since some
    // readers (LibreOffice among them) refuse ZIP64 records on small entries. The reserved field
    // is renamed to a padding field that readers skip.
    std::string ver(2, '\0');
    ver[0] = 20;
    if (auto st = p.patch(w.offset + 4, ver); !st) return st;
    std::string pad(2, '\0');
    pad[0] = char(kPadField & 0xFF);
    pad[1] = char(kPadField >> 8);
    if (auto st = p.patch(p.headerAt + 16 + w.name.size(), pad); !st) return st;
    w.zip64Local = false;
  }
  if (w.zip64Local) {
    set32(fix.data() + 4, 0xFFFFFFFF);
    set32(fix.data() + 8, 0xFFFFFFFF);
    if (auto st = p.patch(p.headerAt, fix); !st) return st;
    std::string sizes(16, '\0');
    set64(sizes.data(), w.usize);
    set64(sizes.data() + 8, w.csize);
    // Past the header's fixed part (26 bytes from the crc on) and the name, after the field's id and size.
    if (auto st = p.patch(p.headerAt + 16 + w.name.size() + 4, sizes); !st) return st;
  } else {
    set32(fix.data() + 4, uint32_t(w.csize));
    set32(fix.data() + 8, uint32_t(w.usize));
    if (auto st = p.patch(p.headerAt, fix); !st) return st;
  }
  p.done.push_back(std::move(w));
  p.open = false;
  return {};
}

Status dxZipW::addEntry(const dxZipEntry& e, std::string_view bytes) {
  dxZipEntry sized = e;
  sized.sizeHint = bytes.size();
  if (auto st = begin(sized); !st) return st;
  if (auto st = write(bytes); !st) return st;
  return end();
}

void dxZipW::add(std::string_view name, std::string_view bytes, int method) {
  dxZipEntry e;
  e.name = std::string(name);
  e.method = method;
  e.mtime = now_;
  (void)addEntry(e, bytes);
}

Status dxZipW::finish() {
  Impl& p = *p_;
  if (auto st = p.check(); !st) return st;
  if (p.finished) return {};
  if (p.open) return p.setErr(Error("the archive is finished while an entry is open"));
  uint64_t cdStart = p.pos();
  std::string c;
  for (const Written& w : p.done) {
    c.clear();
    // An entry whose local header has the ZIP64 sizes has them here too, so both headers agree.
    bool bigU = w.zip64Local || w.usize >= p.lim32, bigC = w.zip64Local || w.csize >= p.lim32;
    bool bigO = w.offset >= p.lim32;
    uint32_t z64 = (bigU ? 8 : 0) + (bigC ? 8 : 0) + (bigO ? 8 : 0);
    bool any64 = z64 > 0 || w.zip64Local;
    put32(c, 0x02014b50);
    uint32_t version = any64 ? 45 : 20;
    put16(c, w.mode ? (3u << 8) | version : version);
    put16(c, version);
    put16(c, w.flags);
    put16(c, w.method);
    put16(c, w.time);
    put16(c, w.date);
    put32(c, w.crc);
    put32(c, bigC ? 0xFFFFFFFF : uint32_t(w.csize));
    put32(c, bigU ? 0xFFFFFFFF : uint32_t(w.usize));
    put16(c, uint32_t(w.name.size()));
    put16(c, (z64 ? 4 + z64 : 0) + (w.utc ? 9 : 0));
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    uint32_t ext = w.dir ? 0x10 : 0;
    if (w.mode) ext |= *w.mode << 16;
    put32(c, ext);
    put32(c, bigO ? 0xFFFFFFFF : uint32_t(w.offset));
    c += w.name;
    if (z64) {
      put16(c, 0x0001);
      put16(c, z64);
      if (bigU) put64(c, w.usize);
      if (bigC) put64(c, w.csize);
      if (bigO) put64(c, w.offset);
    }
    if (w.utc) {
      put16(c, 0x5455);
      put16(c, 5);
      c += char(1);
      put32(c, uint32_t(int32_t(w.mtime)));
    }
    if (auto st = p.emit(c); !st) return st;
  }
  uint64_t cdEnd = p.pos();
  uint64_t count = p.done.size(), cdSize = cdEnd - cdStart;
  bool z64 = count >= p.lim16 || cdSize >= p.lim32 || cdStart >= p.lim32;
  std::string e;
  if (z64) {
    put32(e, 0x06064b50);
    put64(e, 44);
    put16(e, (3u << 8) | 45);
    put16(e, 45);
    put32(e, 0);
    put32(e, 0);
    put64(e, count);
    put64(e, count);
    put64(e, cdSize);
    put64(e, cdStart);
    put32(e, 0x07064b50);
    put32(e, 0);
    put64(e, cdEnd);
    put32(e, 1);
  }
  put32(e, 0x06054b50);
  put16(e, 0);
  put16(e, 0);
  put16(e, count >= p.lim16 ? 0xFFFF : uint32_t(count));
  put16(e, count >= p.lim16 ? 0xFFFF : uint32_t(count));
  put32(e, cdSize >= p.lim32 ? 0xFFFFFFFF : uint32_t(cdSize));
  put32(e, cdStart >= p.lim32 ? 0xFFFFFFFF : uint32_t(cdStart));
  put16(e, 0);
  if (auto st = p.emit(e); !st) return st;
  if (auto st = p.flush(); !st) return st;
  p.finished = true;
  return {};
}

Result<std::string> dxZipW::bytes() {
  if (p_->fd >= 0) return fail("the archive is written to a file");
  if (auto st = finish(); !st) return std::unexpected(st.error());
  return std::move(p_->buf);
}

}  // namespace mq
