// Pieces the archive reader and sinks share.
#pragma once

#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"
#include "convert/archive.h"

namespace mq::arch {

// libarchive converts names through the thread's locale; a UTF-8 locale for the time of one walk or
// sink keeps names intact whatever the user's locale is.
class utf8Scope {
 public:
  utf8Scope();
  ~utf8Scope();
  utf8Scope(const utf8Scope&) = delete;
  utf8Scope& operator=(const utf8Scope&) = delete;

 private:
  locale_t old_ = nullptr;
};

// Reads an open descriptor it does not own.
class fdReader final : public byteReader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return fail(sysError("read", errno));
    }
  }

 private:
  int fd_;
};

// The copy buffer of every entry: large reads keep the per-call cost of libarchive and zlib down.
inline constexpr size_t kCopyBuf = 256 * 1024;

// Writes without counting against the output limit: for the scratch copy of a single compressed
// file, whose bytes the guard counts as they are unpacked (outputs are written with fdWriteAll).
Status writeAll(int fd, const char* p, size_t n, const std::string& what);

// Reads r (none: nothing) to its end through buf, handing each piece to put.
template <class F>
Status pump(byteReader* r, std::vector<char>& buf, F&& put) {
  if (!r) return {};
  buf.resize(kCopyBuf);
  for (;;) {
    auto n = r->read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (Status st = put(buf.data(), *n); !st) return st;
  }
}

}  // namespace mq::arch
