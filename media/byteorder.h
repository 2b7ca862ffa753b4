// Fixed-width numbers in byte strings, little- or big-endian, as the picture and font formats store them.
// Readers take an offset the caller has checked lies inside the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mq {

inline uint8_t byteAt(std::string_view d, size_t o) { return static_cast<uint8_t>(d[o]); }

inline uint16_t le16(std::string_view d, size_t o) { return uint16_t(byteAt(d, o) | byteAt(d, o + 1) << 8); }
inline uint32_t le32(std::string_view d, size_t o) {
  return uint32_t(byteAt(d, o)) | uint32_t(byteAt(d, o + 1)) << 8 | uint32_t(byteAt(d, o + 2)) << 16 |
         uint32_t(byteAt(d, o + 3)) << 24;
}
inline uint16_t be16(std::string_view d, size_t o) { return uint16_t(byteAt(d, o) << 8 | byteAt(d, o + 1)); }
inline uint32_t be32(std::string_view d, size_t o) {
  return uint32_t(byteAt(d, o)) << 24 | uint32_t(byteAt(d, o + 1)) << 16 | uint32_t(byteAt(d, o + 2)) << 8 |
         uint32_t(byteAt(d, o + 3));
}

inline void putLE16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
inline void putLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
inline void putBE16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v & 0xFF));
}
inline void putBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// In place, into a buffer the writer has already sized.
inline void setBE16(std::string& s, size_t o, uint16_t v) {
  s[o] = char(v >> 8);
  s[o + 1] = char(v);
}
inline void setBE32(std::string& s, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[o + i] = char(v >> (24 - 8 * i));
}

}  // namespace mq
