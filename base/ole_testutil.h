// A compound file made in a test: one directory sector holding a root and empty streams of the
// names given, as an Office package locked by a password is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mq::oletest {

inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Sector 0 is the allocation table, sector 1 the directory (at most three streams beside the root).
inline std::string compoundFile(const std::vector<std::string>& streams) {
  std::string f(512 * 3, '\0');
  f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(f, 0x18, 0x3E);
  put16(f, 0x1A, 3);
  put16(f, 0x1C, 0xFFFE);
  put16(f, 0x1E, 9);
  put16(f, 0x20, 6);
  put32(f, 0x2C, 1);           // one sector of the allocation table
  put32(f, 0x30, 1);           // the directory's first sector
  put32(f, 0x38, 4096);
  put32(f, 0x3C, 0xFFFFFFFE);  // no mini table
  put32(f, 0x44, 0xFFFFFFFE);  // no more table sectors
  put32(f, 0x4C, 0);
  for (size_t i = 1; i < 109; ++i) put32(f, 0x4C + 4 * i, 0xFFFFFFFF);
  const size_t fat = 512, dir = 1024;
  put32(f, fat, 0xFFFFFFFD);
  put32(f, fat + 4, 0xFFFFFFFE);
  for (size_t i = 2; i < 128; ++i) put32(f, fat + 4 * i, 0xFFFFFFFF);
  std::vector<std::string> names{"Root Entry"};
  names.insert(names.end(), streams.begin(), streams.end());
  for (size_t e = 0; e < names.size() && e < 4; ++e) {
    size_t at = dir + 128 * e;
    for (size_t c = 0; c < names[e].size() && c < 31; ++c) put16(f, at + 2 * c, static_cast<unsigned char>(names[e][c]));
    put16(f, at + 64, static_cast<uint16_t>(2 * (names[e].size() + 1)));
    f[at + 66] = e == 0 ? 5 : 2;
    put32(f, at + 68, 0xFFFFFFFF);
    put32(f, at + 72, 0xFFFFFFFF);
    put32(f, at + 76, e == 0 && names.size() > 1 ? 1 : 0xFFFFFFFF);
    put32(f, at + 116, 0xFFFFFFFE);
  }
  return f;
}

}  // namespace mq::oletest
