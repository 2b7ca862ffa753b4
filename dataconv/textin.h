// Text input of the data readers: the size limit, the encoding guess (UTF-8, UTF-16 by mark or by
// zero-byte pattern, else Windows-1252) and a refillable buffer the CSV and JSON readers scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

inline constexpr int64_t kDataMaxBytes = 209715200;

// Decoded UTF-8 text of one open file; destroying it closes the file.
class dataStream {
 public:
  virtual ~dataStream() = default;
  // Up to n bytes of text; 0 at the end of the input.
  virtual Result<size_t> read(char* p, size_t n) = 0;
};

Status dataCheckSize(const std::string& path);
Result<std::unique_ptr<dataStream>> dataOpenText(const std::string& path);
// Where the text starts in the file when dataOpenText passes its bytes through unchanged (UTF-8, after
// a byte order mark); none when the text is decoded.
Result<std::optional<int64_t>> dataPlainTextStart(const std::string& path);
// The whole decoded text (after the size check).
Result<std::string> dataReadText(const std::string& path);
bool d_validUTF8Prefix(std::string_view sample);

// A window [p, e) over text that is either held whole or read from a stream as it is scanned.
class textBuf {
 public:
  explicit textBuf(std::string_view whole);
  explicit textBuf(std::unique_ptr<dataStream> s, size_t cap = 65536);

  const char* p = nullptr;
  const char* e = nullptr;

  // True when at least n bytes are available (reading more when needed); false at the end of input
  // or on a read error (then failed() is set).
  bool avail(size_t n) { return size_t(e - p) >= n || fill(n); }
  bool failed() const { return failed_; }
  const Error& error() const { return err_; }
  // 1-based line and column of position q (inside the current window).
  std::pair<int64_t, int64_t> where(const char* q) const;

 private:
  bool fill(size_t n);
  std::unique_ptr<dataStream> src_;
  std::vector<char> buf_;
  const char* start_ = nullptr;  // first byte of the window's storage
  int64_t lines_ = 0;            // line feeds in text already dropped from the window
  int64_t colBase_ = 0;          // characters of the current line already dropped
  bool eof_ = false;
  bool failed_ = false;
  Error err_;
};

}  // namespace mq
