// Pixel storage whose growth leaves new bytes unset: decoders and screen grabs write every pixel
// anyway, and zeroing hundreds of megabytes first would cost as much as the work itself.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace mq {

template <class T>
struct uninitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitAlloc<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using pixBuf = std::vector<uint8_t, uninitAlloc<uint8_t>>;

}  // namespace mq
