// The archive converters: any readable archive re-packed as ZIP, tar or tar.gz or extracted into a
// folder, an everyday file put into a ZIP, and a file compressed with gzip. Every entry of an
// archive is untrusted: names are cleaned or refused, links and special files are dropped, and the
// counts of entries and bytes are bounded against archive bombs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/outlimit.h"
#include "convcore/converter.h"

namespace mq {

inline constexpr int64_t archMaxBytes = 21474836480;  // 20 GiB
inline constexpr int64_t archMaxEntries = 200000;

// The limits a new guard takes. Fixed in the program; tests make them small through the seam below.
struct archLimits {
  int64_t bytes = archMaxBytes;
  int64_t entries = archMaxEntries;
};
// Sets the limits for guards made from now on and returns the previous ones. Tests only.
archLimits setArchiveLimitsForTest(archLimits l);

// A stored entry name as a relative "/"-separated name, "" for a name of only "." parts (skipped),
// or the reason it is refused.
Result<std::string> cleanArchiveName(std::string_view stored);

// A source of bytes: read gives up to n bytes, 0 at the end.
class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// One per conversion: the entries accepted and the bytes read from all of them so far. What an
// archive unpacks is also held to the output limit of the conversion (base/outlimit), whatever the
// sink makes of it: a ZIP written anew is small, the work of unpacking is not.
struct guard {
  int64_t entries = 0;
  int64_t bytes = 0;
  archLimits limits;
  outLimit* out;  // the limit of the thread that made the guard, or null
  guard();
  Status entry();  // counts one more entry
};

class guardReader final : public byteReader {
 public:
  guardReader(byteReader& r, guard& g) : r_(r), g_(g) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  byteReader& r_;
  guard& g_;
};

struct archTime {
  int64_t sec = 0;
  long nsec = 0;
  bool set = false;
};

// One entry from a reader to a sink.
struct archEntry {
  std::string Name;  // cleaned, never empty
  bool Dir = false;
  unsigned Mode = 0;  // permission bits to record
  archTime Mod;
  int64_t Size = 0;  // declared uncompressed size; 0 for folders
  byteReader* R = nullptr;  // already counted by the guard; none for folders
};

using archEntryFn = std::function<Status(archEntry&)>;

// Reads the archive (its kind is fileExt of the path) entry by entry in its own order and hands each
// accepted entry to fn; stops at the first error of the reader, the guard or fn. ctx may be null.
Status walkArchive(const convCtx* ctx, const std::string& path, guard& g, const archEntryFn& fn);

class sink {
 public:
  virtual ~sink() = default;
  virtual Status add(archEntry& e) = 0;
  virtual Status close() = 0;
};

// kind: "zip", "tar", "tar.gz" or "folder" (out is then an existing folder).
Result<std::unique_ptr<sink>> newSink(std::string_view kind, const std::string& out);

Status repack(convCtx& ctx, const std::string& in, const std::string& out, std::string_view kind);
Status gzipFile(convCtx& ctx, const std::string& in, const std::string& out);

// The archive step of the registration: its six converters (the step's aliases are entered first
// by the caller).
void registerArchiveConverters();

}  // namespace mq
