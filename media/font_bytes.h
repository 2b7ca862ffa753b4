// Big-endian numbers written in place into a font buffer the writer has already sized.
#pragma once

#include <cstdint>
#include <string>

namespace mq {

inline void setBE16(std::string& s, size_t o, uint16_t v) {
  s[o] = char(v >> 8);
  s[o + 1] = char(v);
}
inline void setBE32(std::string& s, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[o + i] = char(v >> (24 - 8 * i));
}

inline void appendBE16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

}  // namespace mq
