/*
 * Reduces an RGBA picture to at most 256 colours by median cut and maps the pixels onto them.
 * quantizeNRGBA counts colours in coarse bins, splits the widest box of bins at its median until
 * the palette is full or nothing can be split, and averages each box into an entry. mapOnto then
 * finds the nearest entry for each pixel through nearestEntry, with a cache in front and optional
 * error diffusion. Pixels with alpha below 128 stay out of the colour count and share entry 0,
 * which is reserved only if there are such pixels.
 */
#include "media/quantize.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace mq {

namespace {

inline int chanOf(const qbin& b, int axis) { return axis == 0 ? b.r : axis == 1 ? b.g : b.b; }

inline int boxExtent(const std::vector<qbin>& box, int axis) {
  int lo = 255, hi = 0;
  for (const auto& b : box) {
    int v = chanOf(b, axis);
    lo = std::min(lo, v), hi = std::max(hi, v);
  }
  return box.empty() ? 0 : hi - lo;
}

// A negative difference wraps, but its square is still right modulo 2^32. Squares reach 65535 *
// 65535, so each loses two bits to let the sum of four fit in 32.
inline uint32_t sqDiff(int32_t x, int32_t y) {
  uint32_t d = uint32_t(x - y);
  return (d * d) >> 2;
}

inline int32_t clamp16(int32_t v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v; }

// The palette entry nearest to a premultiplied RGBA colour (smallest sum of squared differences,
// the lowest index on ties). Entries are visited outward from the colour's red value, and each
// direction stops once the red difference alone passes the best sum, so the answer stays exact.
class nearestEntry {
 public:
  // Keeps a reference to pm, which must outlive this object and stay unchanged: reds_ is a sorted
  // copy of its red values.
  explicit nearestEntry(const std::vector<std::array<int32_t, 4>>& pm) : pm_(pm), order_(pm.size()) {
    for (size_t i = 0; i < pm.size(); ++i) order_[i] = int(i);
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return pm[a][0] < pm[b][0]; });
    reds_.reserve(pm.size());
    for (int i : order_) reds_.push_back(pm[i][0]);
  }

  int find(int32_t r, int32_t g, int32_t b, int32_t a) const {
    int best = -1;
    uint32_t bestSum = 0xFFFFFFFFu;
    auto consider = [&](int i) {
      const auto& e = pm_[i];
      uint32_t s = sqDiff(r, e[0]) + sqDiff(g, e[1]) + sqDiff(b, e[2]) + sqDiff(a, e[3]);
      if (s < bestSum || (s == bestSum && i < best)) best = i, bestSum = s;
    };
    const int n = int(reds_.size());
    // up starts at the first entry whose red is not below r, and down just before it, so both
    // walks move steadily away from r.
    int up = int(std::lower_bound(reds_.begin(), reds_.end(), r) - reds_.begin()), down = up - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        // Stops only when strictly greater: an entry that equals the best sum may still win by its
        // lower index.
        if (sqDiff(r, reds_[up]) > bestSum) up = n;
        else consider(order_[up++]);
      }
      if (down >= 0) {
        if (sqDiff(r, reds_[down]) > bestSum) down = -1;
        else consider(order_[down--]);
      }
    }
    return best < 0 ? 0 : best;
  }

 private:
  const std::vector<std::array<int32_t, 4>>& pm_;
  std::vector<int> order_;
  std::vector<int32_t> reds_;
};

// Maps src onto pal (non-premultiplied colours) by nearest premultiplied RGBA, optionally with
// Floyd-Steinberg error diffusion (7/16, 3/16, 5/16, 1/16, rows left to right).
void mapOnto(const picture& src, const std::vector<rgbaColor>& pal, bool dither, uint8_t* out, int indexOffset) {
  const int w = src.w, h = src.h;
  std::vector<std::array<int32_t, 4>> pm(pal.size());
  for (size_t i = 0; i < pal.size(); ++i) {
    // Multiplying by 257 spreads 8 bits over 16, so 255 becomes 65535. The product of two such
    // values still fits in 32 unsigned bits.
    uint32_t a = pal[i].a * 257u;
    pm[i] = {int32_t(pal[i].r * 257u * a / 0xFFFF), int32_t(pal[i].g * 257u * a / 0xFFFF),
             int32_t(pal[i].b * 257u * a / 0xFFFF), int32_t(a)};
  }
  const nearestEntry nearest(pm);
  // Answers for colours seen before (flat areas repeat), keyed by the whole 16-bit colour; no
  // larger than the picture, so the many small frames of an animation stay cheap.
  int cacheBits = 4;
  while (cacheBits < 16 && (int64_t(1) << cacheBits) < int64_t(w) * h) ++cacheBits;
  // Every key is a possible colour, so an empty slot is marked by its value (-1), not its key.
  std::vector<uint64_t> cacheKey(size_t(1) << cacheBits, 0);
  std::vector<int16_t> cacheVal(size_t(1) << cacheBits, -1);
  auto lookup = [&](int32_t r, int32_t g, int32_t b, int32_t a) {
    const uint64_t key = uint64_t(r) << 48 | uint64_t(g) << 32 | uint64_t(b) << 16 | uint64_t(a);
    // The top bits of the product choose the slot. Colours that collide replace each other, and
    // the key comparison below keeps one from getting the other's answer.
    const size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - cacheBits));
    if (cacheVal[slot] >= 0 && cacheKey[slot] == key) return int(cacheVal[slot]);
    const int idx = nearest.find(r, g, b, a);
    cacheKey[slot] = key;
    cacheVal[slot] = int16_t(idx);
    return idx;
  };
  std::vector<std::array<int32_t, 4>> errCur, errNext;
  // One spare cell at each end lets the first and last pixels spread error without edge tests; the
  // error for pixel x is kept in cell x + 1.
  if (dither) errCur.assign(size_t(w) + 2, {0, 0, 0, 0}), errNext.assign(size_t(w) + 2, {0, 0, 0, 0});
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = src.row(y);
    for (int x = 0; x < w; ++x) {
      const uint8_t* s = row + size_t(x) * 4;
      uint32_t a16 = s[3] * 257u;
      int32_t e[4] = {int32_t(s[0] * 257u * a16 / 0xFFFF), int32_t(s[1] * 257u * a16 / 0xFFFF),
                      int32_t(s[2] * 257u * a16 / 0xFFFF), int32_t(a16)};
      // Errors are summed in sixteenths and divided only when used. The clamp keeps each channel
      // within 16 bits, as the cache key needs.
      if (dither)
        for (int c = 0; c < 4; ++c) e[c] = clamp16(e[c] + errCur[x + 1][c] / 16);
      int idx = lookup(e[0], e[1], e[2], e[3]);
      out[size_t(y) * w + x] = uint8_t(idx + indexOffset);
      if (!dither) continue;
      for (int c = 0; c < 4; ++c) {
        // The error is taken from the clamped colour actually looked up. Cells x, x + 1 and x + 2
        // of the next row lie below left, below and below right; the weights add up to 16.
        int32_t q = e[c] - pm[idx][c];
        errNext[x][c] += q * 3;
        errNext[x + 1][c] += q * 5;
        errNext[x + 2][c] += q;
        errCur[x + 2][c] += q * 7;
      }
    }
    if (dither) {
      // The next row's sums become current, and the old ones are cleared for the row after.
      std::swap(errCur, errNext);
      std::fill(errNext.begin(), errNext.end(), std::array<int32_t, 4>{0, 0, 0, 0});
    }
  }
}

}  // namespace

int boxRange(const std::vector<qbin>& box) {
  return std::max({boxExtent(box, 0), boxExtent(box, 1), boxExtent(box, 2)});
}

// Ties go to red, then to green, so the same box is always cut the same way.
int boxAxis(const std::vector<qbin>& box) {
  int r = boxExtent(box, 0), g = boxExtent(box, 1), b = boxExtent(box, 2);
  if (r >= g && r >= b) return 0;
  return g >= b ? 1 : 2;
}

palettedPicture quantizeNRGBA(const picture& p, bool dither) {
  palettedPicture out;
  out.w = p.w, out.h = p.h;
  out.index.assign(size_t(p.w) * p.h, 0);
  const int64_t N = int64_t(p.w) * p.h;
  // Large pictures are sampled: 10 million pixels give a step of 5, so one in 5 of the pixels
  // counted by c goes into the bins.
  const int64_t step = N <= 4'000'000 ? 1 : N / 2'000'000;
  bool transparency = false;
  std::vector<int> binOf(32768, -1);
  std::vector<qbin> bins;
  int64_t c = 0;
  for (int64_t i = 0; i < N; ++i) {
    const uint8_t* q = &p.pix[size_t(i) * 4];
    // Tested before the sampling below, so even a single such pixel in a large picture reserves
    // the transparent entry.
    if (q[3] < 128) {
      transparency = true;
      continue;
    }
    ++c;
    if (step != 1 && c % step != 0) continue;
    // Five bits per channel make a key below 32768: (255, 128, 8) gives 31, 16 and 1, so 32257.
    int key = (q[0] >> 3) << 10 | (q[1] >> 3) << 5 | (q[2] >> 3);
    if (binOf[key] < 0) {
      binOf[key] = int(bins.size());
      // The first pixel to land in a bin lends it its exact colour; later ones only raise the
      // count.
      bins.push_back({q[0], q[1], q[2], 0});
    }
    ++bins[binOf[key]].n;
  }
  std::sort(bins.begin(), bins.end(), [](const qbin& a, const qbin& b) {
    return std::tie(a.r, a.g, a.b) < std::tie(b.r, b.g, b.b);
  });
  std::vector<std::vector<qbin>> boxes;
  if (!bins.empty()) boxes.push_back(std::move(bins));
  const size_t limit = transparency ? 255 : 256;
  std::vector<int> ranges;
  for (const auto& b : boxes) ranges.push_back(boxRange(b));
  while (boxes.size() < limit) {
    int pick = -1;
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].size() > 1 && ranges[i] > 0 && (pick < 0 || ranges[i] > ranges[pick])) pick = int(i);
    if (pick < 0) break;
    auto& box = boxes[pick];
    const int axis = boxAxis(box);
    std::stable_sort(box.begin(), box.end(), [axis](const qbin& a, const qbin& b) { return chanOf(a, axis) < chanOf(b, axis); });
    int64_t T = 0;
    for (const auto& b : box) T += b.n;
    // Cuts after the bin at which the running count reaches half. With counts 1, 1, 6 that is the
    // last bin, so the cut is pulled back to 2; both halves always keep at least one bin.
    size_t split = box.size() - 1;
    int64_t run = 0;
    for (size_t i = 0; i < box.size(); ++i) {
      run += box[i].n;
      if (2 * run >= T) {
        split = i + 1;
        break;
      }
    }
    split = std::min(split, box.size() - 1);
    std::vector<qbin> tail(box.begin() + split, box.end());
    box.resize(split);
    ranges[pick] = boxRange(box);
    ranges.push_back(boxRange(tail));
    // Comes last because growing boxes can move its elements and leave the reference box dangling.
    boxes.push_back(std::move(tail));
  }
  std::vector<rgbaColor> pal;
  if (transparency) pal.push_back({0, 0, 0, 0});
  for (const auto& box : boxes) {
    int64_t n = 0, r = 0, g = 0, b = 0;
    // Each bin is weighted by its pixel count. No box is empty and each bin holds at least one
    // pixel, so n is never 0 in the divisions below.
    for (const auto& q : box) n += q.n, r += q.n * q.r, g += q.n * q.g, b += q.n * q.b;
    pal.push_back({uint8_t(r / n), uint8_t(g / n), uint8_t(b / n), 255});
  }
  if (pal.empty()) pal.push_back({0, 0, 0, 0});
  if (!transparency) {
    out.palette = pal;
    if (N > 0) mapOnto(p, pal, dither, out.index.data(), 0);
    return out;
  }
  // Only the transparent entry exists, and the index is already filled with 0.
  if (pal.size() == 1) {
    out.palette = pal;
    return out;
  }
  // In a copy, transparent pixels take the first real colour, so they match an entry exactly and
  // add no error of their own to their neighbours.
  picture work = p;
  for (int64_t i = 0; i < N; ++i) {
    uint8_t* q = &work.pix[size_t(i) * 4];
    if (q[3] >= 128) q[3] = 255;
    else q[0] = pal[1].r, q[1] = pal[1].g, q[2] = pal[1].b, q[3] = 255;
  }
  std::vector<rgbaColor> opaque(pal.begin() + 1, pal.end());
  // The offset of 1 steps over the transparent entry, which is left out of the search.
  mapOnto(work, opaque, dither, out.index.data(), 1);
  // Puts the transparent pixels back to entry 0, going by the source's alpha since the copy's was
  // overwritten.
  for (int64_t i = 0; i < N; ++i)
    if (p.pix[size_t(i) * 4 + 3] < 128) out.index[size_t(i)] = 0;
  out.palette = pal;
  return out;
}

}  // namespace mq
