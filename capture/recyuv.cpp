#include "capture/recyuv.h"

#include <immintrin.h>

namespace mq {
namespace {

// BT.601 in limited range (Y 16 to 235, U and V 16 to 240) in fixed point scaled by 2^15, rounded
// to the nearest: off by at most 0.008 of a step from the exact value, so a result differs from
// the exactly rounded one only where that lies within 0.008 of a half.
constexpr int kYR = 8414, kYG = 16519, kYB = 3208;
constexpr int kUR = -4857, kUG = -9535, kUB = 14392;
constexpr int kVR = 14392, kVG = -12052, kVB = -2340;
constexpr int kYOff = (16 << 15) + (1 << 14);
// Chroma is taken from the sum of four pixels: two bits more of shift.
constexpr int kCOff = (128 << 17) + (1 << 16);

inline uint8_t lumaOf(const uint8_t* p) { return uint8_t((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYOff) >> 15); }

// Two rows from pixel `from` on: their Y and the one row of chroma between them.
void rowsPlain(const uint8_t* r0, const uint8_t* r1, int from, int w, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v) {
  for (int x = from; x < w; x += 2) {
    const uint8_t *a = r0 + 4 * x, *b = r1 + 4 * x;
    y0[x] = lumaOf(a);
    y0[x + 1] = lumaOf(a + 4);
    y1[x] = lumaOf(b);
    y1[x + 1] = lumaOf(b + 4);
    int sb = a[0] + a[4] + b[0] + b[4], sg = a[1] + a[5] + b[1] + b[5], sr = a[2] + a[6] + b[2] + b[6];
    u[x / 2] = uint8_t((kUB * sb + kUG * sg + kUR * sr + kCOff) >> 17);
    v[x / 2] = uint8_t((kVB * sb + kVG * sg + kVR * sr + kCOff) >> 17);
  }
}

// The vector code is built for AVX2 and taken only where the processor has it.
#pragma GCC push_options
#pragma GCC target("avx2")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Y of 8 pixels from their words (pixels 0 1 | 4 5 and 2 3 | 6 7), in order.
inline __m256i luma8(__m256i lo, __m256i hi, __m256i cy, __m256i yoff) {
  __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(lo, cy), _mm256_madd_epi16(hi, cy));
  return _mm256_srai_epi32(_mm256_add_epi32(s, yoff), 15);
}

// Four vectors of 8 values each into 32 bytes in order.
inline __m256i bytes32(const __m256i* s, __m256i order) {
  __m256i p = _mm256_packus_epi16(_mm256_packs_epi32(s[0], s[1]), _mm256_packs_epi32(s[2], s[3]));
  return _mm256_permutevar8x32_epi32(p, order);
}

// The same sums as rowsPlain, 32 pixels of both rows a step; returns where the plain code goes on.
int rowsAvx2(const uint8_t* r0, const uint8_t* r1, int w, uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i cy = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i cu = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i cv = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m256i yoff = _mm256_set1_epi32(kYOff), coff = _mm256_set1_epi32(kCOff);
  const __m256i yOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i cOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  int x = 0;
  for (; x + 32 <= w; x += 32) {
    __m256i ya[4], yb[4], c[4];
    for (int k = 0; k < 4; k++) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 4 * (x + 8 * k)));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 4 * (x + 8 * k)));
      __m256i alo = _mm256_unpacklo_epi8(a, zero), ahi = _mm256_unpackhi_epi8(a, zero);
      __m256i blo = _mm256_unpacklo_epi8(b, zero), bhi = _mm256_unpackhi_epi8(b, zero);
      ya[k] = luma8(alo, ahi, cy, yoff);
      yb[k] = luma8(blo, bhi, cy, yoff);
      // Column sums, then each pixel pair's: the 2 x 2 sums of chroma samples 0 1 | 2 3.
      __m256i slo = _mm256_add_epi16(alo, blo), shi = _mm256_add_epi16(ahi, bhi);
      __m256i q = _mm256_unpacklo_epi64(_mm256_add_epi16(slo, _mm256_srli_si256(slo, 8)),
                                        _mm256_add_epi16(shi, _mm256_srli_si256(shi, 8)));
      // U0 U1 V0 V1 | U2 U3 V2 V3, then U0..U3 V0..V3.
      __m256i uv = _mm256_hadd_epi32(_mm256_madd_epi16(q, cu), _mm256_madd_epi16(q, cv));
      uv = _mm256_srai_epi32(_mm256_add_epi32(uv, coff), 17);
      c[k] = _mm256_permutevar8x32_epi32(uv, cOrder);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), bytes32(ya, yOrder));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), bytes32(yb, yOrder));
    // Lane 0 holds U0..U15, lane 1 V0..V15.
    __m256i uvb = _mm256_packus_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uvb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uvb, 1));
  }
  return x;
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void recToI420(const uint8_t* src, size_t stride, int w, int h, uint8_t* dst, bool simd) {
  size_t cw = size_t(w) / 2;
  uint8_t* Y = dst;
  uint8_t* U = dst + size_t(w) * size_t(h);
  uint8_t* V = U + cw * size_t(h / 2);
  bool avx = simd && haveAvx2();
  for (int y = 0; y + 1 < h; y += 2) {
    const uint8_t* r0 = src + size_t(y) * stride;
    uint8_t* y0 = Y + size_t(y) * size_t(w);
    uint8_t* u = U + size_t(y / 2) * cw;
    uint8_t* v = V + size_t(y / 2) * cw;
    int from = avx ? rowsAvx2(r0, r0 + stride, w, y0, y0 + w, u, v) : 0;
    rowsPlain(r0, r0 + stride, from, w, y0, y0 + w, u, v);
  }
}

}  // namespace mq
