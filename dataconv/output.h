// The output file of a data conversion: created in place behind a 65,536-byte buffer. Errors are
// sticky and come out of close(); every 64 MiB written the job's cancellation is looked at, so even a
// conversion of very wide rows stops promptly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

struct convCtx;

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
  uint64_t written_ = 0;
  uint64_t nextCheck_ = 0;
  Error err_;
  size_t n_ = 0;
  char buf_[65536];
};

// Collects output in memory (tests and small writers share the same emitting code).
struct strSink {
  std::string s;
  void put(char c) { s += c; }
  void put(std::string_view v) { s.append(v); }
};

}  // namespace mq
