/*
 * Turns bytes into base64 text and back through two tables built at compile time from one
 * alphabet. Encoding takes three bytes at a time and writes two ready-made character pairs. Both
 * other decoders rely on base64DecodeRaw, which on failure cuts out back to its length on entry,
 * so a caller never sees half a result.
 */
#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace mq {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one table look-up per half of a group.
struct pairTable {
  std::array<uint16_t, 4096> v{};
  constexpr pairTable() {
    // The index is 12 bits: the upper six choose the first character, the lower six the second.
    for (int i = 0; i < 4096; ++i) {
      auto hi = static_cast<uint8_t>(kAlphabet[i >> 6]), lo = static_cast<uint8_t>(kAlphabet[i & 63]);
      // Stored in memory order, so a 16-bit copy writes hi then lo on either byte order.
      unsigned char b[2] = {hi, lo};
      uint16_t w = 0;
      if constexpr (std::endian::native == std::endian::little)
        w = static_cast<uint16_t>(b[0] | b[1] << 8);
      else
        w = static_cast<uint16_t>(b[0] << 8 | b[1]);
      v[i] = w;
    }
  }
};
constexpr pairTable kPairs;

// 0-63 for an alphabet character, 0xFF for anything else.
struct valueTable {
  std::array<uint8_t, 256> v{};
  constexpr valueTable() {
    for (auto& x : v) x = 0xFF;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr valueTable kValues;

}  // namespace

size_t base64EncodeTo(const unsigned char* in, size_t n, char* out) {
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    // "abc" is 0x616263: the upper half 0x616 is 24 and 22, "YW", and the lower half 0x263 is 9
    // and 35, "Jj".
    uint16_t a = kPairs.v[v >> 12], b = kPairs.v[v & 0xFFF];
    std::memcpy(o, &a, 2);
    std::memcpy(o + 2, &b, 2);
    o += 4;
  }
  if (size_t rest = n - i) {
    // Missing bytes count as zero bits: "a" becomes 0x610000, whose first two sextets are 24 and
    // 16, giving "YQ==".
    uint32_t v = uint32_t(in[i]) << 16;
    if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

std::string base64Encode(std::string_view bytes) {
  std::string out(base64Len(bytes.size()), '\0');
  base64EncodeTo(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

size_t base64DecodeRaw(std::string_view s, std::string& out) {
  size_t base = out.size();
  // Room for the worst case, so the loops write without checks; the last resize trims it. Six
  // characters reserve 6 bytes and use 4.
  out.resize(base + s.size() / 4 * 3 + 3);
  char* o = out.data() + base;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 4 <= n; i += 4) {
    uint8_t a = kValues.v[p[i]], b = kValues.v[p[i + 1]], c = kValues.v[p[i + 2]], d = kValues.v[p[i + 3]];
    // Alphabet values stay below 64, so only 0xFF sets the top two bits, and one test covers four
    // characters.
    if ((a | b | c | d) & 0xC0) {
      size_t bad = a == 0xFF ? i : b == 0xFF ? i + 1 : c == 0xFF ? i + 2 : i + 3;
      out.resize(base);
      return bad;
    }
    uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  size_t rest = n - i;
  // One character carries six bits, too few for a byte.
  if (rest == 1) {
    out.resize(base);
    return i;
  }
  if (rest >= 2) {
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      uint8_t x = kValues.v[p[i + k]];
      if (x == 0xFF) {
        out.resize(base);
        return i + k;
      }
      // Shifts of 18, 12 and 6 put the characters where a full group has them: "YWI" gives
      // 0x616200, so "a" and "b".
      v |= uint32_t(x) << (18 - 6 * k);
    }
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return std::string::npos;
}

size_t base64DecodePadded(std::string_view s, std::string& out) {
  out.clear();
  if (size_t rest = s.size() % 4) return s.size() - rest;
  size_t pads = 0;
  // Only the end of the view is cut, so offsets from the raw decoder still fit the caller's text.
  while (pads < 2 && !s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pads;
  }
  // A whole number of groups with at most two "=" always leaves the right count; any other "="
  // (inside, or a third) is a character the decoder cannot read.
  return base64DecodeRaw(s, out);
}

bool base64Decode(std::string_view s, bool pad, std::string& out) {
  out.clear();
  if (pad) return base64DecodePadded(s, out) == std::string::npos;
  // "=" has no value in the table, so padded text fails here.
  return base64DecodeRaw(s, out) == std::string::npos;
}

}  // namespace mq
