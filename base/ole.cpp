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

}  // namespace

std::optional<std::vector<std::string>> oleEntryNames(const std::string& path) {
  reader f(path);
  unsigned char h[512];
  if (!f.read(0, h, sizeof h) || std::string_view(reinterpret_cast<const char*>(h), 8) != kOleSignature)
    return std::nullopt;
  const uint16_t shift = le16(h + 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  const size_t ss = size_t(1) << shift;
  const uint64_t sectors = f.size() / ss;  // no chain is longer than the file has sectors
  auto at = [ss](uint32_t sid) { return (uint64_t(sid) + 1) * ss; };
  // The sectors of the allocation table: 109 named in the header, the rest in a chain of their own.
  std::vector<uint32_t> fat;
  for (size_t i = 0; i < 109; ++i)
    if (uint32_t v = le32(h + 0x4C + 4 * i); v <= kLastRegular) fat.push_back(v);
  std::vector<unsigned char> sec(ss);
  uint32_t difat = le32(h + 0x44);
  for (uint64_t n = 0; difat <= kLastRegular && n < sectors; ++n) {
    if (!f.read(at(difat), sec.data(), ss)) break;
    for (size_t i = 0; i + 1 < ss / 4; ++i)
      if (uint32_t v = le32(sec.data() + 4 * i); v <= kLastRegular) fat.push_back(v);
    difat = le32(sec.data() + ss - 4);
  }
  auto next = [&](uint32_t sid) -> uint32_t {
    const size_t per = ss / 4;
    unsigned char e[4];
    if (sid / per >= fat.size() || !f.read(at(fat[sid / per]) + (sid % per) * 4, e, 4)) return 0xFFFFFFFE;
    return le32(e);
  };
  std::vector<std::string> names;
  uint32_t sid = le32(h + 0x30);
  for (size_t n = 0; sid <= kLastRegular && n < kMaxDirSectors; ++n, sid = next(sid)) {
    if (!f.read(at(sid), sec.data(), ss)) return n == 0 ? std::nullopt : std::optional(names);
    for (size_t e = 0; e + kEntry <= ss; e += kEntry) {
      const unsigned char* d = sec.data() + e;
      if (d[66] == 0) continue;  // an unused entry
      size_t units = std::min<size_t>(le16(d + 64) / 2, 32);
      std::string name;
      for (size_t u = 0; u + 1 < units; ++u) {
        char32_t c = le16(d + 2 * u);
        utf8Append(name, c >= 0xD800 && c <= 0xDFFF ? U'\uFFFD' : c);
      }
      names.push_back(std::move(name));
      if (names.size() >= kMaxEntries) return names;
    }
  }
  return names;
}

bool oleEncryptedPackage(const std::string& path) {
  auto names = oleEntryNames(path);
  if (!names) return false;
  auto has = [&](std::string_view n) { return std::find(names->begin(), names->end(), n) != names->end(); };
  return has("EncryptedPackage") && has("EncryptionInfo");
}

std::optional<std::string> oleLockedMessage(const std::string& path, std::string_view ext) {
  if (!oleEncryptedPackage(path)) return std::nullopt;
  return sfmt("this .%s is protected by a password", ext);
}

}  // namespace mq
