/*
 * Turns plain or binary Netpbm data into 8-bit RGBA or 16-bit pictures, and writes the three
 * binary forms. Both decoders start with readHead, which checks the magic, the size, the maximum
 * and the least amount of data before pixels are allocated. readSamples then starts where the
 * header ended and passes each pixel, still in the file's own range, to a callback that scales it
 * and stores it. A failure midway discards the partly filled picture. The encoder builds its
 * output on its own, from a text header followed by packed samples.
 */
#include "media/pnm.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace mq {

namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Header and plain-sample tokens: white space ends a token (and is consumed with it); a "#" starts
// a comment to the end of its line, dropped without ending the token.
struct pnmReader {
  std::string_view d;
  size_t pos = 0;

  // Returns false only if the data ends before a token has begun, so a last token needs no white
  // space after it. Just one white byte is consumed after a token: after the header's last number,
  // pos is therefore at the first binary sample, even if that sample has the value of a space.
  bool token(std::string& out) {
    out.clear();
    bool started = false;
    while (pos < d.size()) {
      char c = d[pos];
      if (c == '#') {
        while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
        if (pos < d.size()) ++pos;
        continue;
      }
      ++pos;
      if (isWhite(c)) {
        if (started) return true;
        continue;
      }
      out.push_back(c);
      started = true;
    }
    return started;
  }

  Result<int64_t> integer() {
    std::string t;
    if (!token(t)) return fail("unexpected end of data");
    const char* b = t.data();
    const char* e = b + t.size();
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over here.
    if (b != e && *b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec == std::errc::result_out_of_range) return fail(errorf("number out of range: %q", t).text());
    if (ec != std::errc()) return fail(errorf("not a number: %q", t).text());
    (void)p;
    return v;
  }
};

int64_t clampTo(int64_t v, int64_t m) { return v < 0 ? 0 : v > m ? m : v; }

// Rounds to the nearest of 0 to 255 by adding half of m before dividing; m must be at least 1.
// With m = 15, v = 8 gives (7 + 2040) / 15 = 136, and v = 15 gives 255.
uint8_t scale(int64_t v, int64_t m) { return uint8_t((m / 2 + clampTo(v, m) * 255) / m); }

struct pnmHead {
  int kind = 0, w = 0, h = 0;
  // Stays 1 for the bitmap kinds, whose header has no maximum; their samples are 0 or 1, so
  // scaling gives 0 or 255.
  int64_t max = 1;
  size_t pos = 0;  // where the samples start
};

// The header, and the check that the data can hold the samples it promises.
Result<pnmHead> readHead(std::string_view data) {
  pnmReader r{data};
  std::string magic;
  // The result can be ignored: empty data leaves magic empty, and the length test below refuses
  // it.
  r.token(magic);
  if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return fail("not a PNM file");
  const int kind = magic[1] - '0';
  auto w = r.integer();
  if (!w) return std::unexpected(w.error());
  auto h = r.integer();
  if (!h) return std::unexpected(h.error());
  // Each side is bounded before the two are multiplied, so a huge number in the header never
  // reaches the product.
  if (*w < 1 || *h < 1 || *w > kMaxPicturePixels || *h > kMaxPicturePixels || *w * *h > kMaxPicturePixels)
    return fail("PNM size is unreasonable");
  int64_t m = 1;
  if (kind != 1 && kind != 4) {
    auto mv = r.integer();
    if (!mv || *mv < 1 || *mv > 65535) return fail("bad PNM maximum value");
    m = *mv;
  }
  const int W = int(*w), H = int(*h);
  // A header may promise far more pixels than the data holds: check before allocating.
  const size_t left = data.size() - std::min(r.pos, data.size());
  const uint64_t px = uint64_t(W) * uint64_t(H);
  const uint64_t bytes = m >= 256 ? 2 : 1;
  // The least number of bytes that could hold the samples. Plain bitmaps may run their digits
  // together, one byte per pixel; other plain samples need a digit each and a separator between
  // them, so 2 grey pixels take at least 3 bytes. Longer plain numbers can still run out later,
  // which readSamples reports.
  uint64_t need = 0;
  switch (kind) {
    case 1: need = px; break;
    case 2: need = px * 2 - 1; break;
    case 3: need = px * 6 - 1; break;
    case 4: need = (uint64_t(W) + 7) / 8 * uint64_t(H); break;
    case 5: need = px * bytes; break;
    default: need = px * 3 * bytes;
  }
  if (left < need) return fail("unexpected end of data");
  return pnmHead{kind, W, H, m, r.pos};
}

// Every pixel's samples in order as the file writes them, 0 to the maximum (grey in all three; a
// black bit is 0, a white one 1).
template <class Put>
Status readSamples(std::string_view data, const pnmHead& hd, Put&& put) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  const int W = hd.w, H = hd.h, kind = hd.kind;
  size_t pos = hd.pos;
  const size_t total = size_t(W) * H;
  switch (kind) {
    case 4: {
      // Rows start on a whole byte: 10 pixels take 2 bytes, and the 6 padding bits are passed over
      // when pos moves on by the stride.
      const size_t stride = (size_t(W) + 7) / 8;
      for (int y = 0; y < H; ++y) {
        if (n - pos < stride) return fail("unexpected end of data");
        for (int x = 0; x < W; ++x) {
          const int64_t v = (d[pos + x / 8] >> (7 - x % 8)) & 1 ? 0 : 1;
          put(size_t(y) * W + x, v, v, v);
        }
        pos += stride;
      }
      break;
    }
    case 1:
      // Digits need no separators here ("1010" is four pixels), so the samples are picked out byte
      // by byte and not through token().
      for (size_t i = 0; i < total; ++i) {
        while (pos < n && d[pos] != '0' && d[pos] != '1') ++pos;
        if (pos >= n) return fail("unexpected end of data");
        const int64_t v = d[pos++] == '1' ? 0 : 1;
        put(i, v, v, v);
      }
      break;
    case 2:
    case 3: {
      pnmReader r{data, pos};
      for (size_t i = 0; i < total; ++i) {
        int64_t c[3];
        for (int k = 0; k < (kind == 3 ? 3 : 1); ++k) {
          auto v = r.integer();
          if (!v) return std::unexpected(v.error());
          c[k] = clampTo(*v, hd.max);
        }
        if (kind == 2) c[1] = c[2] = c[0];
        put(i, c[0], c[1], c[2]);
      }
      break;
    }
    default: {
      const size_t spp = kind == 6 ? 3 : 1, bytes = hd.max >= 256 ? 2 : 1;
      // One check covers the whole loop below, which then reads without testing. Dividing the
      // bytes left avoids a product that could overflow.
      if (pos > n || (n - pos) / (spp * bytes) < total) return fail("unexpected end of data");
      for (size_t i = 0; i < total; ++i) {
        int64_t c[3];
        for (size_t k = 0; k < spp; ++k) {
          // Two-byte samples have the high byte first: 03 E8 is 1000.
          c[k] = clampTo(bytes == 2 ? (d[pos] << 8 | d[pos + 1]) : d[pos], hd.max);
          pos += bytes;
        }
        if (spp == 1) c[1] = c[2] = c[0];
        put(i, c[0], c[1], c[2]);
      }
    }
  }
  return {};
}

}  // namespace

Result<picture> decodePNM(std::string_view data) {
  auto hd = readHead(data);
  if (!hd) return std::unexpected(hd.error());
  picture p = picture::unset(hd->w, hd->h);
  uint8_t* o = p.pix.data();
  const int64_t m = hd->max;
  Status st = readSamples(data, *hd, [&](size_t i, int64_t r, int64_t g, int64_t b) {
    o[i * 4] = scale(r, m), o[i * 4 + 1] = scale(g, m), o[i * 4 + 2] = scale(b, m), o[i * 4 + 3] = 255;
  });
  if (!st) return std::unexpected(st.error());
  return p;
}

Result<std::optional<deepPicture>> decodePNMDeep(std::string_view data) {
  auto hd = readHead(data);
  if (!hd) return std::unexpected(hd.error());
  // Not an error: an empty optional tells the caller that 8 bits already hold the samples.
  if (hd->max <= 255) return std::nullopt;
  deepPicture p;
  p.w = hd->w, p.h = hd->h, p.channels = hd->kind == 3 || hd->kind == 6 ? 3 : 1;
  p.pix.resize(size_t(p.w) * p.h * p.channels);
  const int64_t m = hd->max;
  const int ch = p.channels;
  // Rounded like scale(), but to 65535: 500 of 1000 gives 32768. The product can pass 32 bits, so
  // it is formed in int64_t.
  auto wide = [m](int64_t v) { return uint16_t((v * 65535 + m / 2) / m); };
  Status st = readSamples(data, *hd, [&](size_t i, int64_t r, int64_t g, int64_t b) {
    // Grey keeps one value per pixel, so the index steps by the channel count; g and b only repeat
    // r there.
    uint16_t* o = &p.pix[i * ch];
    o[0] = wide(r);
    if (ch == 3) o[1] = wide(g), o[2] = wide(b);
  });
  if (!st) return std::unexpected(st.error());
  return p;
}

Result<std::string> encodePNM(const picture& p, std::string_view format) {
  std::string s;
  const size_t total = size_t(p.w) * p.h;
  if (format == "pgm") {
    s = sfmt("P5\n%d %d\n255\n", p.w, p.h);
    size_t at = s.size();
    s.resize(at + total);
    for (size_t i = 0; i < total; ++i) s[at + i] = char(lum8(p.pix[i * 4], p.pix[i * 4 + 1], p.pix[i * 4 + 2]));
  } else if (format == "ppm") {
    s = sfmt("P6\n%d %d\n255\n", p.w, p.h);
    size_t at = s.size();
    s.resize(at + total * 3);
    // Copies the first three bytes of each four-byte pixel, which leaves out alpha.
    for (size_t i = 0; i < total; ++i) std::memcpy(&s[at + i * 3], &p.pix[i * 4], 3);
  } else {
    s = sfmt("P4\n%d %d\n", p.w, p.h);
    const size_t stride = (size_t(p.w) + 7) / 8;
    size_t at = s.size();
    // The rows start as zeros because the loop only sets bits, for dark pixels; white pixels and
    // row padding rely on that.
    s.resize(at + stride * p.h, '\0');
    for (int y = 0; y < p.h; ++y) {
      const uint8_t* row = p.row(y);
      char* o = s.data() + at + stride * y;
      for (int x = 0; x < p.w; ++x)
        if (lum8(row[x * 4], row[x * 4 + 1], row[x * 4 + 2]) < 128) o[x / 8] = char(o[x / 8] | (0x80 >> (x % 8)));
    }
  }
  return s;
}

}  // namespace mq
