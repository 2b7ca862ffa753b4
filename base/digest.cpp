/*
 * Wraps OpenSSL's digest contexts and builds on them the hashes of memory and of files;
 * randomToken stands apart and only shares the hexadecimal form. A digest goes from start through
 * any number of add calls to one hex call, which frees the context. After that, or after a move,
 * add does nothing and hex returns "".
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mq {

struct digest::state {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing null does nothing, so this also suits a failed start and a finished digest.
  ~state() { EVP_MD_CTX_free(ctx); }
};

digest::digest(std::unique_ptr<state> s) : s_(std::move(s)) {}
digest::digest(digest&&) noexcept = default;
digest& digest::operator=(digest&&) noexcept = default;
digest::~digest() = default;

Result<digest> digest::start(std::string_view name) {
  const EVP_MD* md = name == "md5"      ? EVP_md5()
                     : name == "sha1"   ? EVP_sha1()
                     : name == "sha256" ? EVP_sha256()
                     : name == "sha512" ? EVP_sha512()
                                        : nullptr;
  if (!md) return fail("unknown digest " + std::string(name));
  auto s = std::make_unique<state>();
  s->ctx = EVP_MD_CTX_new();
  if (!s->ctx || EVP_DigestInit_ex(s->ctx, md, nullptr) != 1) return fail("could not start the " + std::string(name) + " digest");
  return digest(std::move(s));
}

void digest::add(std::string_view bytes) {
  if (s_ && s_->ctx && !bytes.empty()) EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

std::string digest::hex() {
  if (!s_ || !s_->ctx) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(s_->ctx, sum, &len);
  EVP_MD_CTX_free(s_->ctx);
  // Cleared so that the destructor does not free the context a second time.
  s_->ctx = nullptr;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // The high half comes first: 0xba gives "ba".
  for (unsigned i = 0; i < len; ++i) out += digits[sum[i] >> 4], out += digits[sum[i] & 15];
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  auto d = digest::start("sha256");
  if (!d) return "";
  d->add(bytes);
  return d->hex();
}

Result<std::string> fileSHA(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  auto d = digest::start("sha256");
  if (!d) {
    ::close(fd);
    return fail(d.error());
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(sysError("read " + path, e));
    }
    if (n == 0) break;
    d->add(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return d->hex();
}

Result<std::string> randomToken(size_t n) {
  std::string b(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the rest is requested until b is full.
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(sysError("getrandom", errno));
    got += static_cast<size_t>(r);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a negative char would index before digits. n bytes give 2n characters.
  for (unsigned char c : b) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

}  // namespace mq
