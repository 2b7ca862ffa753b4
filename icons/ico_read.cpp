/*
 * Finds the image of a given width in an ICO directory and returns it as a view into the caller's
 * bytes, so it lives only as long as they do.
 */
#include <cstdint>

#include "icons/type_icons.h"

namespace mq {

std::string_view icoImagePNG(std::string_view ico, int size) {
  auto u16 = [&](size_t i) { return uint32_t(uint8_t(ico[i])) | uint32_t(uint8_t(ico[i + 1])) << 8; };
  auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return {};
  uint32_t n = u16(4);
  if (ico.size() < 6 + size_t(n) * 16) return {};
  for (uint32_t k = 0; k < n; k++) {
    size_t e = 6 + size_t(k) * 16;
    // The width byte cannot hold 256, so the format stores it as 0.
    int w = uint8_t(ico[e]) == 0 ? 256 : uint8_t(ico[e]);
    if (w != size) continue;
    uint32_t len = u32(e + 8), off = u32(e + 12);
    // Added in 64 bits, since two large 32-bit values could wrap round and pass.
    if (uint64_t(off) + len > ico.size()) return {};
    std::string_view img = ico.substr(off, len);
    if (!img.starts_with("\x89PNG")) return {};
    return img;
  }
  return {};
}

}  // namespace mq
