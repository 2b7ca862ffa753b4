// Builds small EXIF blocks and pictures carrying them, for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mq::exiftest {

enum : uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10, DOUBLE = 12 };

// count is the number of values, not bytes: "Canon" has count 6 with its terminator, one rational
// has count 1 and 8 bytes.
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string data;  // already in the block's byte order
};

struct Writer {
  bool big = true;
  // Only the low 16 bits are kept: 0x0112 becomes 01 12 in big-endian order and 12 01 in
  // little-endian.
  std::string u16(uint32_t v) const {
    std::string s(2, '\0');
    s[big ? 0 : 1] = char(v >> 8);
    s[big ? 1 : 0] = char(v);
    return s;
  }
  std::string u32(uint32_t v) const {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[big ? i : 3 - i] = char(v >> (24 - 8 * i));
    return s;
  }
  Entry ascii(uint16_t tag, const std::string& v) const {
    return {tag, ASCII, uint32_t(v.size() + 1), v + std::string(1, '\0')};
  }
  Entry shortv(uint16_t tag, uint32_t v) const { return {tag, SHORT, 1, u16(v)}; }
  Entry rational(uint16_t tag, uint32_t n, uint32_t d) const { return {tag, RATIONAL, 1, u32(n) + u32(d)}; }
  Entry doublev(uint16_t tag, double v) const {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[big ? i : 7 - i] = char(bits >> (56 - 8 * i));
    return {tag, DOUBLE, 1, s};
  }
  Entry rationals(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v) const {
    std::string s;
    for (auto [n, d] : v) s += u32(n) + u32(d);
    return {tag, RATIONAL, uint32_t(v.size()), s};
  }

  // Must agree with the layout blob() writes, because tiff() derives its offsets from it. One
  // "Canon" entry takes 2 + 12 + 4 bytes of directory and 6 of data, 24 in all.
  size_t blobSize(const std::vector<Entry>& es) const {
    size_t n = 2 + 12 * es.size() + 4;
    for (const auto& e : es)
      if (e.data.size() > 4) n += (e.data.size() + 1) & ~size_t(1);
    return n;
  }
  // off is where this directory will stand in the block, since TIFF offsets count from the block's
  // start. The entries are sorted because TIFF wants tags in ascending order.
  std::string blob(std::vector<Entry> es, uint32_t off) const {
    std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::string ifd = u16(uint32_t(es.size())), data;
    uint32_t dataOff = off + uint32_t(2 + 12 * es.size() + 4);
    for (const auto& e : es) {
      ifd += u16(e.tag) + u16(e.type) + u32(e.count);
      // Values of up to four bytes sit in the offset field itself, left-aligned in both byte
      // orders.
      if (e.data.size() <= 4) {
        ifd += e.data + std::string(4 - e.data.size(), '\0');
      } else {
        ifd += u32(dataOff + uint32_t(data.size()));
        data += e.data;
        // Keeps the next value's offset even; blobSize() rounds up in the same way.
        if (data.size() & 1) data += '\0';
      }
    }
    ifd += u32(0);
    return ifd + data;
  }
  // A TIFF-structured block: main IFD, with EXIF and GPS IFDs when given.
  std::string tiff(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {},
                   const std::vector<Entry>& gps = {}) const {
    // The pointer entries take up room in the main directory, so its size is measured with
    // placeholders first. A LONG is stored inline, so filling in the real offset changes no size.
    std::vector<Entry> probe = ifd0;
    if (!exif.empty()) probe.push_back({0x8769, LONG, 1, u32(0)});
    if (!gps.empty()) probe.push_back({0x8825, LONG, 1, u32(0)});
    // The header takes 8 bytes. One inline entry plus one pointer make 2 + 24 + 4 = 30, so the
    // next directory starts at 38.
    uint32_t exifOff = 8 + uint32_t(blobSize(probe));
    uint32_t gpsOff = exifOff + (exif.empty() ? 0 : uint32_t(blobSize(exif)));
    if (!exif.empty()) ifd0.push_back({0x8769, LONG, 1, u32(exifOff)});
    if (!gps.empty()) ifd0.push_back({0x8825, LONG, 1, u32(gpsOff)});
    std::string out = big ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += u32(8);
    out += blob(ifd0, 8);
    if (!exif.empty()) out += blob(exif, exifOff);
    if (!gps.empty()) out += blob(gps, gpsOff);
    return out;
  }
};

inline std::string jpegWith(const std::string& tiff) {
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker. It must fit 16 bits, which
  // limits the block to 65527 bytes.
  size_t len = app1.size() + 2;
  std::string j = "\xFF\xD8";
  j += "\xFF\xE0";  // an APP0 before it, as cameras write
  j += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  j += "\xFF\xE1";
  j += char(len >> 8);
  j += char(len & 0xFF);
  j += app1;
  j += "\xFF\xDA\x00\x02\xFF\xD9";
  return j;
}

// The length covers the data alone, and the checksum is four zero bytes, so these pictures suit
// only a reader that does not verify it.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  std::string c;
  uint32_t n = uint32_t(data.size());
  for (int i = 3; i >= 0; i--) c += char(n >> (8 * i));
  return c + type + data + std::string(4, '\0');
}

inline std::string pngWith(const std::string& tiff) {
  std::string p = "\x89PNG\r\n\x1a\n";
  p += pngChunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 13));
  if (!tiff.empty()) p += pngChunk("eXIf", tiff);
  p += pngChunk("IEND", "");
  return p;
}

}  // namespace mq::exiftest
