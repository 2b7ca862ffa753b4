#include "base/ole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/format.h"
#include "base/str.h"

namespace mq {
namespace {

constexpr uint32_t kLastRegular = 0xFFFFFFFA;  // above it: the chain's end and the special sectors
constexpr size_t kMaxDirSectors = 1024;        // a directory of more is no document's
constexpr size_t kMaxEntries = 4096;
constexpr size_t kEntry = 128;

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class reader {
 public:
  // Opened without waiting: a pipe under a document's name would otherwise block until a writer came.
  explicit reader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  uint64_t size() const { return size_; }
  bool read(uint64_t off, unsigned char* buf, size_t n) const {
    if (fd_ < 0 || off > size_ || n > size_ - off) return false;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The directory and the streams of one compound file; every chain is followed at most as far as
// the file has sectors, so a loop or a lie about sizes costs no more than the file's length.
class compound {
 public:
  struct entry {
    std::string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t start = 0;
    uint64_t size = 0;
  };

  explicit compound(const std::string& path) : f_(path) {}

  // Reads the header, the allocation table's sectors and the directory; false when the file is no
  // compound file or its directory cannot be followed.
  bool open() {
    unsigned char h[512];
    if (!f_.read(0, h, sizeof h) || std::string_view(reinterpret_cast<const char*>(h), 8) != kOleSignature) return false;
    const uint16_t shift = le16(h + 0x1E);
    if (shift != 9 && shift != 12) return false;
    ss_ = size_t(1) << shift;
    const uint16_t miniShift = le16(h + 0x20);
    miniSize_ = miniShift >= 4 && miniShift <= 12 ? size_t(1) << miniShift : 64;
    cutoff_ = le32(h + 0x38);
    miniFat_ = le32(h + 0x3C);
    sectors_ = f_.size() / ss_;
    // The sectors of the allocation table: 109 named in the header, the rest in a chain of their own.
    for (size_t i = 0; i < 109; ++i)
      if (uint32_t v = le32(h + 0x4C + 4 * i); v <= kLastRegular) fat_.push_back(v);
    std::vector<unsigned char> sec(ss_);
    uint32_t difat = le32(h + 0x44);
    for (uint64_t n = 0; difat <= kLastRegular && n < sectors_; ++n) {
      if (!f_.read(at(difat), sec.data(), ss_)) break;
      for (size_t i = 0; i + 1 < ss_ / 4; ++i)
        if (uint32_t v = le32(sec.data() + 4 * i); v <= kLastRegular) fat_.push_back(v);
      difat = le32(sec.data() + ss_ - 4);
    }
    uint32_t sid = le32(h + 0x30);
    for (size_t n = 0; sid <= kLastRegular && n < kMaxDirSectors; ++n, sid = next(sid)) {
      if (!f_.read(at(sid), sec.data(), ss_)) return n > 0;
      for (size_t e = 0; e + kEntry <= ss_; e += kEntry) {
        const unsigned char* d = sec.data() + e;
        if (d[66] == 0) continue;  // an unused entry
        size_t units = std::min<size_t>(le16(d + 64) / 2, 32);
        entry en;
        for (size_t u = 0; u + 1 < units; ++u) {
          char32_t c = le16(d + 2 * u);
          utf8Append(en.name, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
        }
        en.type = d[66];
        en.start = le32(d + 116);
        en.size = le32(d + 120) | (ss_ == 512 ? 0 : uint64_t(le32(d + 124)) << 32);
        entries_.push_back(std::move(en));
        if (entries_.size() >= kMaxEntries) return true;
      }
    }
    return true;
  }

  const std::vector<entry>& entries() const { return entries_; }

  // The stream named so (without regard to ASCII case: programs write these names in either).
  const entry* stream(std::string_view name) const {
    for (const entry& e : entries_)
      if (e.type == 2 && iequalsAscii(e.name, name)) return &e;
    return nullptr;
  }

  // Up to max bytes from the start of a stream; what its chain gives before it breaks.
  std::string read(const entry& e, size_t max) {
    std::string out;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(e.size, max));
    if (e.size < cutoff_ && !entries_.empty()) {
      // A small stream lives in the mini stream, which the root entry holds in ordinary sectors.
      const entry& root = entries_[0];
      uint32_t mid = e.start;
      for (uint64_t n = 0; out.size() < want && mid <= kLastRegular && n < sectors_ * (ss_ / miniSize_); ++n) {
        const uint64_t off = uint64_t(mid) * miniSize_;
        if (off >= root.size) break;
        std::string piece = readChain(root.start, off, std::min<size_t>(miniSize_, want - out.size()));
        if (piece.empty()) break;
        out += piece;
        mid = nextMini(mid);
      }
      return out;
    }
    return readChain(e.start, 0, want);
  }

 private:
  uint64_t at(uint32_t sid) const { return (uint64_t(sid) + 1) * ss_; }
  uint32_t next(uint32_t sid) {
    const size_t per = ss_ / 4;
    unsigned char e[4];
    if (sid / per >= fat_.size() || !f_.read(at(fat_[sid / per]) + (sid % per) * 4, e, 4)) return 0xFFFFFFFE;
    return le32(e);
  }
  uint32_t nextMini(uint32_t mid) {
    // The mini table is a stream of ordinary sectors, four bytes an entry.
    const size_t per = ss_ / 4;
    uint32_t sid = miniFat_;
    for (uint64_t k = 0; k < mid / per && sid <= kLastRegular && k < sectors_; ++k) sid = next(sid);
    unsigned char e[4];
    if (sid > kLastRegular || !f_.read(at(sid) + (mid % per) * 4, e, 4)) return 0xFFFFFFFE;
    return le32(e);
  }
  // n bytes from offset off of the chain starting at sid.
  std::string readChain(uint32_t sid, uint64_t off, size_t n) {
    std::string out;
    for (uint64_t k = 0; k < off / ss_ && sid <= kLastRegular && k < sectors_; ++k) sid = next(sid);
    uint64_t inner = off % ss_;
    std::vector<unsigned char> sec(ss_);
    for (uint64_t k = 0; out.size() < n && sid <= kLastRegular && k < sectors_; ++k, sid = next(sid)) {
      if (!f_.read(at(sid), sec.data(), ss_)) break;
      size_t take = std::min<size_t>(ss_ - inner, n - out.size());
      out.append(reinterpret_cast<const char*>(sec.data()) + inner, take);
      inner = 0;
    }
    return out;
  }

  reader f_;
  size_t ss_ = 512, miniSize_ = 64;
  uint32_t cutoff_ = 4096, miniFat_ = 0xFFFFFFFE;
  uint64_t sectors_ = 0;
  std::vector<uint32_t> fat_;
  std::vector<entry> entries_;
};

// Word: the file information block's flag that the text is encrypted (or obfuscated).
bool wordLocked(compound& c) {
  const auto* s = c.stream("WordDocument");
  if (!s) return false;
  std::string fib = c.read(*s, 12);
  return fib.size() == 12 && le16(reinterpret_cast<const unsigned char*>(fib.data())) == 0xA5EC &&
         (le16(reinterpret_cast<const unsigned char*>(fib.data()) + 10) & 0x0100) != 0;
}

// Excel: a FILEPASS record among the workbook's first records, before its first sheet.
bool excelLocked(compound& c) {
  const auto* s = c.stream("Workbook");
  if (!s) s = c.stream("Book");
  if (!s) return false;
  std::string b = c.read(*s, 1 << 16);
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (size_t i = 0; i + 4 <= b.size();) {
    const uint16_t type = le16(p + i), len = le16(p + i + 2);
    if (type == 0x002F) return true;
    if (type == 0x0085 || (i > 0 && type == 0x0809)) return false;  // a sheet, or the next part
    i += 4 + size_t(len);
  }
  return false;
}

// An Office Open XML package locked by a password: the package and how it was encrypted.
bool encryptedPackage(compound& c) { return c.stream("EncryptedPackage") && c.stream("EncryptionInfo"); }

// PowerPoint: the current user's record says whether the presentation is encrypted.
bool powerPointLocked(compound& c) {
  const auto* s = c.stream("Current User");
  if (!s) return false;
  std::string b = c.read(*s, 16);
  return b.size() == 16 && le32(reinterpret_cast<const unsigned char*>(b.data()) + 12) == 0xF3D1C4DF;
}

}  // namespace

std::optional<std::vector<std::string>> oleEntryNames(const std::string& path) {
  compound c(path);
  if (!c.open()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : c.entries()) names.push_back(e.name);
  return names;
}

std::optional<std::string> oleStreamHead(const std::string& path, std::string_view name, size_t max) {
  compound c(path);
  if (!c.open()) return std::nullopt;
  const auto* s = c.stream(name);
  if (!s) return std::nullopt;
  return c.read(*s, max);
}

bool oleEncryptedPackage(const std::string& path) {
  compound c(path);
  return c.open() && encryptedPackage(c);
}

bool oleLocked(const std::string& path) {
  compound c(path);
  if (!c.open()) return false;
  return encryptedPackage(c) || wordLocked(c) || excelLocked(c) || powerPointLocked(c);
}

std::optional<std::string> oleLockedMessage(const std::string& path, std::string_view ext) {
  if (!oleLocked(path)) return std::nullopt;
  return sfmt("this .%s is protected by a password", ext);
}

}  // namespace mq
