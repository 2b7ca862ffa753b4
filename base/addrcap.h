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

// What AddressSanitizer holds of the address space for itself: before main it reserves terabytes for
// its shadow (mappings of a hundred gigabytes and more, which no program of ours makes) and for its
// allocator, which it maps as inaccessible and opens piece by piece, leaving inaccessible stretches
// of any size between. Every inaccessible mapping counts here (the few guard pages of the libraries
// and stacks with them). 0 in a build without it.
inline uint64_t sanitizerReservedBytes() {
  if (!kAddressSanitizer) return 0;
  constexpr uint64_t kHuge = uint64_t(64) << 30;
  uint64_t sum = 0;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%llx-%llx %4s", &from, &to, perms) == 3 &&
        (to - from >= kHuge || (perms[0] == '-' && perms[1] == '-' && perms[2] == '-')))
      sum += to - from;
  }
  std::fclose(f);
  return sum;
}

// The address space the process maps now, less what the sanitizer reserved for itself.
inline uint64_t mappedBytes() {
  uint64_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1) pages = n;
    std::fclose(f);
  }
  const uint64_t all = pages * uint64_t(::sysconf(_SC_PAGESIZE)), own = sanitizerReservedBytes();
  return all > own ? all - own : 0;
}

// Caps the address space at bytes. Under AddressSanitizer the cap comes on top of its reservation,
// with room for the freed memory it holds back to catch a later use (256 MiB) and its bookkeeping:
// there a program that reaches the cap is refused its allocation as it would be without the
// sanitizer, instead of the sanitizer failing to map its own. Its allocator serves small blocks from
// the space it reserved, so there only large blocks and mappings count against the cap.
inline bool capAddressSpace(uint64_t bytes) {
  constexpr uint64_t kSanitizerRoom = uint64_t(512) << 20;
  const uint64_t cap = kAddressSanitizer ? bytes + sanitizerReservedBytes() + kSanitizerRoom : bytes;
  const rlimit lim{rlim_t(cap), rlim_t(cap)};
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace mq
