/*
 * Carries bytes from memory to a file descriptor. Small puts collect in buf_; when one does not
 * fit, putSlow flushes and sends a piece of 65,536 bytes or more straight to writeAll. That
 * function keeps the first error and discards later data, and close() reports it.
 */
#include "dataconv/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/outlimit.h"
#include "convcore/converter.h"
#include "dataconv/model.h"

namespace mq {

namespace {
constexpr uint64_t kCancelEvery = uint64_t{64} << 20;
}

outFile::~outFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status outFile::open(const std::string& path, const convCtx* ctx) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail(sysError("open " + path, errno));
  path_ = path;
  ctx_ = ctx;
  lim_ = currentOutLimit();
  nextCheck_ = kCancelEvery;
  return {};
}

void outFile::writeAll(const char* p, size_t n) {
  if (!err_.empty() || fd_ < 0) return;
  // Charged before writing, so a refused piece puts no bytes in the file.
  if (int e = outCharge(lim_, n)) {
    err_ = sysError("write " + path_, e);
    return;
  }
  while (n > 0) {
    ssize_t r = ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      err_ = sysError("write " + path_, errno);
      return;
    }
    p += r, n -= size_t(r), written_ += uint64_t(r);
  }
  if (written_ >= nextCheck_) {
    nextCheck_ = written_ + kCancelEvery;
    if (ctx_ && ctx_->cancelled()) err_ = errDataCancelled();
  }
}

void outFile::flush() {
  writeAll(buf_, n_);
  n_ = 0;
}

void outFile::putSlow(std::string_view s) {
  flush();
  if (s.size() >= sizeof(buf_)) {
    writeAll(s.data(), s.size());
    return;
  }
  std::memcpy(buf_, s.data(), s.size());
  n_ = s.size();
}

void pieceSink::grow(size_t more) {
  // Taken before the resize, which may move the storage that p_ points into.
  size_t n = size();
  b_.resize(std::max(n + more, 2 * b_.size()));
  p_ = b_.data() + n;
  e_ = b_.data() + b_.size();
}

Status outFile::close() {
  if (fd_ < 0) return err_.empty() ? Status{} : fail(err_);
  flush();
  // Closing can fail too, but an earlier error is kept.
  if (::close(fd_) != 0 && err_.empty()) err_ = sysError("close " + path_, errno);
  fd_ = -1;
  if (!err_.empty()) return fail(err_);
  return {};
}

}  // namespace mq
