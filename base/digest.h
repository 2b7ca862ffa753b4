// Message digests over OpenSSL, fed piece by piece so that a file or a download of any size is
// hashed as it streams past.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

class digest {
 public:
  // name: "md5", "sha1", "sha256" or "sha512"; anything else fails.
  static Result<digest> start(std::string_view name);
  digest(digest&&) noexcept;
  digest& operator=(digest&&) noexcept;
  ~digest();
  void add(std::string_view bytes);
  void add(const void* p, size_t n) { add(std::string_view(static_cast<const char*>(p), n)); }
  // The digest of everything added, in lower-case hexadecimal. Ends the digest.
  std::string hex();

 private:
  struct state;
  explicit digest(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

// The lower-case hexadecimal SHA-256 of bytes held in memory.
std::string sha256Hex(std::string_view bytes);
// The same of a file's bytes, read piece by piece; the file system's error when it cannot be read.
Result<std::string> fileSHA(const std::string& path);

// n bytes from the system's random source in lower-case hexadecimal, for secrets such as the path
// token of a loopback server. Fails rather than fall back to anything guessable.
Result<std::string> randomToken(size_t n);

}  // namespace mq
