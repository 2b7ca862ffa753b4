// A cap on the address space of this process (RLIMIT_AS) that holds in a build under AddressSanitizer
// too. Header only: the PDF text reader's process, which links none of base, caps itself with it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define MQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MQ_ADDRESS_SANITIZER 1
#endif
#endif

namespace mq {

#ifdef MQ_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The address space the process maps now.
inline uint64_t totalMappedBytes() {
  uint64_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1) pages = n;
    std::fclose(f);
  }
  return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

// What the process maps now that a cap should count in: all of it, but 0 under AddressSanitizer,
// where capAddressSpace counts from what is mapped already.
inline uint64_t mappedBytes() { return kAddressSanitizer ? 0 : totalMappedBytes(); }

// Caps the address space at bytes. Under AddressSanitizer the cap comes on top of all the process
// maps already (the terabytes the sanitizer reserves before main, the larger instrumented code, its
// bookkeeping), with room for the freed memory it holds back to catch a later use (256 MiB) and
// the bookkeeping still to come: there a program that reaches the cap is refused its allocation as
// it would be without the sanitizer, instead of the sanitizer failing to map its own. Its allocator
// serves small blocks from the space it reserved, so there only large blocks and mappings count.
inline bool capAddressSpace(uint64_t bytes) {
  constexpr uint64_t kSanitizerRoom = uint64_t(512) << 20;
  const uint64_t cap = kAddressSanitizer ? totalMappedBytes() + bytes + kSanitizerRoom : bytes;
  const rlimit lim{rlim_t(cap), rlim_t(cap)};
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace mq
