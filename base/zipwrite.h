// The program's one ZIP writer (over zlib): in memory or streamed to a file, entries in the order
// they are added, stored or deflated, each with its own time and mode. ZIP64 records are written
// exactly where an entry or the archive passes the classic limits, so no header ever holds a cut
// value. Sizes and checksums are set in each local header once the entry is done (the output is
// seekable), so there are no data descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

struct dxZipEntry {
  std::string name;  // "/"-separated; a name ending in "/" is a folder (stored, no data)
  int method = 8;    // 0 stored, 8 deflated
  // Unix seconds, written as the local DOS time (1980 to 2107); none gives DOS time zero.
  std::optional<int64_t> mtime{};
  // Unix mode bits with the file type (0100644, 040755); none writes no Unix attributes.
  std::optional<uint32_t> mode{};
  bool utcTime = false;  // also the extended-timestamp field (the time in UTC, to the second)
  // For entries written in pieces: the expected size. Unknown or near 4 GiB reserves room for the
  // ZIP64 field in the local header, so the entry may grow past the classic limit; an entry that
  // stays below it ends with classic headers and that room as a padding field.
  std::optional<uint64_t> sizeHint{};
};

class dxZipW {
 public:
  dxZipW();  // in memory; now() is this moment
  // Streamed to fd from its current offset; the fd must be seekable and stays the caller's.
  static dxZipW toFile(int fd);

  dxZipW(dxZipW&&) noexcept;
  dxZipW& operator=(dxZipW&&) noexcept;
  ~dxZipW();

  int64_t now() const { return now_; }

  // One entry with the writer's time and no mode. A failure skips the entry; errors surface in bytes().
  void add(std::string_view name, std::string_view bytes, int method);
  void store(std::string_view name, std::string_view bytes) { add(name, bytes, 0); }
  void deflate(std::string_view name, std::string_view bytes) { add(name, bytes, 8); }
  // Finishes the archive and returns it (in memory only); the writer is not used afterwards.
  Result<std::string> bytes();

  // The whole entry at once.
  Status addEntry(const dxZipEntry& e, std::string_view bytes);
  // An entry in pieces: begin, write as often as needed, end.
  Status begin(const dxZipEntry& e);
  Status write(std::string_view chunk);
  Status end();
  // Writes the central directory; for a file, everything is on it afterwards.
  Status finish();

  // Tests: pretend the classic 32-bit and 16-bit limits are lower, so ZIP64 is cheap to reach.
  void setLimitsForTest(uint64_t size32, uint64_t count16);

 private:
  struct Impl;
  explicit dxZipW(int fd);
  std::unique_ptr<Impl> p_;
  int64_t now_ = 0;
};

dxZipW dxNewZipW();

}  // namespace mq
