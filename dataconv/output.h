// The output file of a data conversion: created in place behind a 65,536-byte buffer. Errors are
// sticky and come out of close(); every 64 MiB written the job's cancellation is looked at, so even a
// conversion of very wide rows stops promptly. What it writes counts against the output limit of the
// thread that opened it (base/outlimit), whichever thread puts the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mq {

struct convCtx;
class outLimit;

class outFile {
 public:
  outFile() = default;
  ~outFile();
  outFile(const outFile&) = delete;
  outFile& operator=(const outFile&) = delete;

  // Creates (or truncates) the file.
  Status open(const std::string& path, const convCtx* ctx);

  void put(char c) {
    if (n_ == sizeof(buf_)) flush();
    buf_[n_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() <= sizeof(buf_) - n_) {
      if (s.empty()) return;  // an empty view may point nowhere, and memcpy must not be given that
      std::memcpy(buf_ + n_, s.data(), s.size());
      n_ += s.size();
      return;
    }
    putSlow(s);
  }
  bool ok() const { return err_.empty(); }
  const Error& error() const { return err_; }
  // Flushes and closes; the first error of the whole write.
  Status close();

 private:
  void flush();
  void putSlow(std::string_view s);
  void writeAll(const char* p, size_t n);

  int fd_ = -1;
  std::string path_;
  const convCtx* ctx_ = nullptr;
  outLimit* lim_ = nullptr;
  uint64_t written_ = 0;
  uint64_t nextCheck_ = 0;
  Error err_;
  size_t n_ = 0;
  char buf_[65536];
};

// Output collected in memory by the hot writers: small puts stay inline, and quoting writes into
// room lent up front.
class pieceSink {
 public:
  pieceSink() = default;
  pieceSink(pieceSink&& o) noexcept { *this = std::move(o); }
  pieceSink& operator=(pieceSink&& o) noexcept {
    b_ = std::move(o.b_);
    p_ = o.p_, e_ = o.e_;
    o.b_.clear();
    o.p_ = o.e_ = nullptr;
    return *this;
  }
  void put(char c) {
    if (p_ == e_) grow(1);
    *p_++ = c;
  }
  void put(std::string_view s) {
    if (size_t(e_ - p_) < s.size()) grow(s.size());
    if (s.empty()) return;  // an unused sink has no buffer to copy nothing into
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // At least n bytes to write at; commit(end) keeps what was written.
  char* room(size_t n) {
    if (size_t(e_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* end) { p_ = end; }
  void reserve(size_t n) {
    if (size_t(e_ - b_.data()) < n) grow(n - size());
  }
  size_t size() const { return size_t(p_ - b_.data()); }
  std::string_view view() const { return {b_.data(), size()}; }
  size_t capacity() const { return b_.size(); }
  void clear() { p_ = b_.data(); }

 private:
  void grow(size_t more);
  std::vector<char> b_;
  char* p_ = nullptr;
  char* e_ = nullptr;
};

// Collects output in memory (tests and small writers share the same emitting code).
struct strSink {
  std::string s;
  void put(char c) { s += c; }
  void put(std::string_view v) { s.append(v); }
};

}  // namespace mq
