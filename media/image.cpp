#include "media/image.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/proc.h"
#include "media/image_opts.h"

namespace mq {

Status checkPictureSize(int64_t w, int64_t h) {
  if (w < 1 || h < 1 || w > kMaxPicturePixels || h > kMaxPicturePixels || w * h > kMaxPicturePixels)
    return fail("image is too large");
  return {};
}

uint8_t lum8(uint8_t r, uint8_t g, uint8_t b) { return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000); }

void parallelRanges(int n, int64_t workPerItem, const std::function<void(int, int)>& fn) {
  if (n <= 0) return;
  unsigned cores = usableCores();
  int64_t total = int64_t(n) * std::max<int64_t>(1, workPerItem);
  int parts = static_cast<int>(std::min<int64_t>({int64_t(cores), int64_t(n), total / 250'000 + 1}));
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (int i = 1; i < parts; ++i) {
    int a = int(int64_t(n) * i / parts), b = int(int64_t(n) * (i + 1) / parts);
    threads.emplace_back([&fn, a, b] { fn(a, b); });
  }
  fn(0, int(int64_t(n) / parts));
  for (auto& t : threads) t.join();
}

picture toNRGBA(picture p) { return p; }

picture toNRGBA(const grayPicture& g) {
  picture p = picture::unset(g.w, g.h);
  const size_t n = size_t(g.w) * size_t(g.h);
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = g.pix[i];
    uint8_t* o = &p.pix[i * 4];
    o[0] = o[1] = o[2] = v;
    o[3] = 255;
  }
  return p;
}

picture toNRGBA(anyPicture p) {
  if (auto* c = std::get_if<picture>(&p)) return std::move(*c);
  return toNRGBA(std::get<grayPicture>(p));
}

namespace {

inline uint32_t load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Generic pixel remap: destination (x, y) takes source map(x, y).
template <class Map>
picture remap(const picture& src, int w, int h, Map map) {
  picture out = picture::unset(w, h);
  parallelRanges(h, w, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      uint8_t* o = out.row(y);
      for (int x = 0; x < w; ++x) {
        auto [sx, sy] = map(x, y);
        store(o + size_t(x) * 4, load(src.row(sy) + size_t(sx) * 4));
      }
    }
  });
  return out;
}

}  // namespace

picture rotateNRGBA(picture p, int degrees) {
  const int w = p.w, h = p.h;
  switch (degrees) {
    // Source (x, y) lands at (h-1-y, x): destination (X, Y) reads source (Y, h-1-X).
    case 90: return remap(p, h, w, [h](int X, int Y) { return std::pair{Y, h - 1 - X}; });
    case 180: return remap(p, w, h, [w, h](int X, int Y) { return std::pair{w - 1 - X, h - 1 - Y}; });
    // Source (x, y) lands at (y, w-1-x): destination (X, Y) reads source (w-1-Y, X).
    case 270: return remap(p, h, w, [w](int X, int Y) { return std::pair{w - 1 - Y, X}; });
    default: return p;
  }
}

picture flipNRGBA(picture p, bool horizontal, bool vertical) {
  if (!horizontal && !vertical) return p;
  const int w = p.w, h = p.h;
  return remap(p, w, h, [=](int x, int y) { return std::pair{horizontal ? w - 1 - x : x, vertical ? h - 1 - y : y}; });
}

picture orientImage(picture p, int orient) {
  switch (orient) {
    case 2: return flipNRGBA(std::move(p), true, false);
    case 3: return rotateNRGBA(std::move(p), 180);
    case 4: return flipNRGBA(std::move(p), false, true);
    case 5: return flipNRGBA(rotateNRGBA(std::move(p), 90), true, false);
    case 6: return rotateNRGBA(std::move(p), 90);
    case 7: return flipNRGBA(rotateNRGBA(std::move(p), 90), false, true);
    case 8: return rotateNRGBA(std::move(p), 270);
    default: return p;
  }
}

imgSize targetSize(int w, int h, bool fromSVG, const imgOpts& o) {
  auto rnd = [](double x) { return static_cast<int64_t>(x + 0.5); };
  int64_t nw = w, nh = h;
  if (o.percent >= 1 && o.percent != 100) {
    nw = int64_t(w) * o.percent / 100;
    nh = int64_t(h) * o.percent / 100;
  } else if (!fromSVG) {
    const int W = o.width, H = o.height;
    if (W >= 1 && H >= 1) {
      if (o.stretch) {
        nw = W, nh = H;
      } else {
        double s = std::min(double(W) / w, double(H) / h);
        nw = rnd(w * s), nh = rnd(h * s);
      }
    } else if (W >= 1) {
      nw = W, nh = rnd(double(h) * W / w);
    } else if (H >= 1) {
      nw = rnd(double(w) * H / h), nh = H;
    }
  }
  if (!(o.percent >= 1 && o.percent != 100) && o.maxside > 0 && o.maxside < std::max(nw, nh)) {
    double f = double(o.maxside) / double(std::max(nw, nh));
    nw = rnd(nw * f), nh = rnd(nh * f);
  }
  nw = std::max<int64_t>(nw, 1);
  nh = std::max<int64_t>(nh, 1);
  if (nw > 32768 || nh > 32768 || nw * nh > kMaxPicturePixels) return {w, h};
  return {int(nw), int(nh)};
}

namespace {

float catmullRom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

// Per destination sample: the first source index and the normalised weights of its taps.
struct taps {
  int n = 0;                  // taps per destination sample (padded with zero weights)
  std::vector<int> start;     // first source index
  std::vector<float> weight;  // n per destination sample
};

taps makeTaps(int srcN, int dstN) {
  taps t;
  const double scale = double(srcN) / dstN;
  const double fscale = std::max(1.0, scale);
  const double support = 2 * fscale;
  t.n = int(std::ceil(support)) * 2 + 1;
  t.start.resize(dstN);
  t.weight.assign(size_t(dstN) * t.n, 0.f);
  for (int i = 0; i < dstN; ++i) {
    double center = (i + 0.5) * scale;
    int lo = std::max(0, int(std::floor(center - support)));
    int hi = std::min(srcN - 1, int(std::ceil(center + support)));
    if (hi - lo + 1 > t.n) hi = lo + t.n - 1;
    float* w = &t.weight[size_t(i) * t.n];
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      float v = catmullRom(float((j + 0.5 - center) / fscale));
      w[j - lo] = v;
      sum += v;
    }
    if (sum != 0)
      for (int k = 0; k <= hi - lo; ++k) w[k] = float(w[k] / sum);
    // Keep every window inside the source so the inner loops need no bounds checks.
    if (lo + t.n > srcN) {
      int shift = lo + t.n - srcN;
      if (shift > lo) shift = lo;
      std::memmove(w + shift, w, sizeof(float) * (t.n - shift));
      std::fill(w, w + shift, 0.f);
      lo -= shift;
    }
    t.start[i] = lo;
  }
  return t;
}

}  // namespace

picture resizeNRGBA(picture p, int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (p.w == w && p.h == h) return p;
  if (p.w == 0 || p.h == 0) return picture(w, h);
  const int sw = p.w, sh = p.h;
  const taps tx = makeTaps(sw, w), ty = makeTaps(sh, h);
  const int nx = std::min(tx.n, sw), ny = std::min(ty.n, sh);
  picture out = picture::unset(w, h);
  // Bands of output rows: each worker resamples the source rows a band needs horizontally into
  // its own small buffer (premultiplied floats), then the band's rows vertically from there.
  constexpr int kBand = 32;
  const int bands = (h + kBand - 1) / kBand;
  std::atomic<int> next{0};
  auto work = [&] {
    std::vector<float> pm(size_t(sw) * 4), acc(size_t(w) * 4), buf;
    for (int band; (band = next.fetch_add(1)) < bands;) {
      const int y0 = band * kBand, y1 = std::min(h, y0 + kBand);
      const int lo = ty.start[y0], hi = ty.start[y1 - 1] + ny;
      buf.resize(size_t(hi - lo) * w * 4);
      for (int sy = lo; sy < hi; ++sy) {
        const uint8_t* s = p.row(sy);
        for (int x = 0; x < sw; ++x) {
          const float a = s[x * 4 + 3] * (1.f / 255);
          pm[x * 4 + 0] = s[x * 4 + 0] * a;
          pm[x * 4 + 1] = s[x * 4 + 1] * a;
          pm[x * 4 + 2] = s[x * 4 + 2] * a;
          pm[x * 4 + 3] = s[x * 4 + 3];
        }
        float* o = &buf[size_t(sy - lo) * w * 4];
        for (int x = 0; x < w; ++x) {
          const float* wt = &tx.weight[size_t(x) * tx.n];
          const float* src = &pm[size_t(tx.start[x]) * 4];
          float r = 0, g = 0, b = 0, al = 0;
          for (int k = 0; k < nx; ++k) {
            r += src[k * 4 + 0] * wt[k];
            g += src[k * 4 + 1] * wt[k];
            b += src[k * 4 + 2] * wt[k];
            al += src[k * 4 + 3] * wt[k];
          }
          o[x * 4 + 0] = r, o[x * 4 + 1] = g, o[x * 4 + 2] = b, o[x * 4 + 3] = al;
        }
      }
      for (int y = y0; y < y1; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* wt = &ty.weight[size_t(y) * ty.n];
        for (int k = 0; k < ny; ++k) {
          const float f = wt[k];
          if (f == 0) continue;
          const float* m = &buf[size_t(ty.start[y] + k - lo) * w * 4];
          for (int i = 0; i < w * 4; ++i) acc[i] += m[i] * f;
        }
        uint8_t* o = out.row(y);
        for (int x = 0; x < w; ++x) {
          const float a = std::clamp(acc[x * 4 + 3], 0.f, 255.f);
          if (a < 0.5f) {
            store(o + x * 4, 0);
            continue;
          }
          // Premultiplied colour lies in 0..a; back to straight colour.
          const float inv = 255.f / a;
          for (int c = 0; c < 3; ++c) o[x * 4 + c] = uint8_t(std::min(255.f, std::clamp(acc[x * 4 + c], 0.f, a) * inv + 0.5f));
          o[x * 4 + 3] = uint8_t(a + 0.5f);
        }
      }
    }
  };
  const int64_t pixels = int64_t(w) * h + int64_t(sw) * sh;
  const int workers = int(std::min<int64_t>({int64_t(usableCores()), int64_t(bands),
                                             pixels / 200'000 + 1}));
  std::vector<std::thread> threads;
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return out;
}

picture transformFrame(picture p, int orient, bool fromSVG, const imgOpts& o) {
  if (o.autoorient) p = orientImage(std::move(p), orient);
  if (o.rotate != 0) p = rotateNRGBA(std::move(p), o.rotate);
  p = flipNRGBA(std::move(p), o.flipH, o.flipV);
  if (o.width < 1 && o.height < 1 && o.maxside < 1 && (o.percent < 1 || o.percent == 100)) return p;
  imgSize s = targetSize(p.w, p.h, fromSVG, o);
  return resizeNRGBA(std::move(p), s.w, s.h);
}

bool imgOpaque(const picture& p) {
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i)
    if (p.pix[i * 4 + 3] != 255) return false;
  return true;
}

picture flattenOn(picture p, rgbaColor c) {
  if (imgOpaque(p)) return p;
  flattenPixels(p.pix.data(), size_t(p.w) * size_t(p.h), c);
  return p;
}

void flattenPixels(uint8_t* pix, size_t n, rgbaColor c) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t* q = &pix[i * 4];
    unsigned a = q[3];
    // Source over an opaque colour: s*a + c*(1-a), rounded.
    q[0] = uint8_t((q[0] * a + c.r * (255 - a) + 127) / 255);
    q[1] = uint8_t((q[1] * a + c.g * (255 - a) + 127) / 255);
    q[2] = uint8_t((q[2] * a + c.b * (255 - a) + 127) / 255);
    q[3] = 255;
  }
}

picture grayscaleNRGBA(const picture& p) {
  picture out = picture::unset(p.w, p.h);
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = &p.pix[i * 4];
    uint8_t* o = &out.pix[i * 4];
    o[0] = o[1] = o[2] = lum8(s[0], s[1], s[2]);
    o[3] = s[3];
  }
  return out;
}

grayPicture toGray(const picture& p) {
  grayPicture g = grayPicture::unset(p.w, p.h);
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i) g.pix[i] = p.pix[i * 4];
  return g;
}

}  // namespace mq
