/*
 * Size limits, turning, resampling, flattening and greyscale conversion for 8-bit pictures.
 * transformFrame chains the geometric steps: orientation, rotation, flips, then the size worked
 * out by targetSize and produced by resizeNRGBA. Pixel moves go through remap, which splits the
 * output rows among threads with parallelRanges. Resampling has its own scheme: threads share one
 * resizer and claim bands of output rows from an atomic counter. resizeWhileFilling uses that same
 * resizer while the source rows are still arriving, holding back each band until its rows are
 * there.
 */
#include "media/image.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/proc.h"
#include "media/image_opts.h"

namespace mq {

// Each side is compared with the limit first, so two huge sides are refused before they are
// multiplied.
Status checkPictureSize(int64_t w, int64_t h) {
  if (w < 1 || h < 1 || w > kMaxPicturePixels || h > kMaxPicturePixels || w * h > kMaxPicturePixels)
    return fail("image is too large");
  return {};
}

// Ties the allowed pixel count to the amount of input: 1,000 bytes at 100 pixels a byte allow
// 100,000 pixels, though never fewer than kUnfilledPixels. The sides are multiplied unchecked, so
// they must already be in range, as checkPictureSize ensures.
Status checkFillable(int64_t w, int64_t h, uint64_t bytes, double perByte, std::string_view what) {
  const double fill = double(bytes) * perByte;
  // The comparison is made in double because converting a value too large for int64_t would be
  // undefined.
  const int64_t limit = fill >= double(kMaxPicturePixels) ? kMaxPicturePixels : std::max(kUnfilledPixels, int64_t(fill));
  if (w * h > limit)
    return fail(sfmt("%d by %d pixels is more than the %d that %d bytes of %s can fill", w, h, limit, bytes, what));
  return {};
}

// The weights add up to 1000 and the 500 rounds, so a grey pixel keeps its value (255 stays 255)
// and pure green gives 150.
uint8_t lum8(uint8_t r, uint8_t g, uint8_t b) { return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000); }

// Calls fn on contiguous ranges that together cover 0 to n once, and returns when all are done.
// The calls may run at the same time, so fn must write only to what belongs to its own range.
void parallelRanges(int n, int64_t workPerItem, const std::function<void(int, int)>& fn) {
  if (n <= 0) return;
  unsigned cores = usableCores();
  int64_t total = int64_t(n) * std::max<int64_t>(1, workPerItem);
  // One part per 250,000 units of work, begun or not: 1,000 rows of 1,000 pixels allow five parts,
  // if there are that many cores. Small jobs run on the calling thread.
  int parts = static_cast<int>(std::min<int64_t>({int64_t(cores), int64_t(n), total / 250'000 + 1}));
  if (parts <= 1) {
    fn(0, n);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (int i = 1; i < parts; ++i) {
    // Neighbouring ranges share their boundary formula, so there is no gap or overlap: 10 items in
    // 3 parts are 0-3, 3-6 and 6-10.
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

// A colour picture is moved out without copying its pixels; a grey one is expanded to four
// channels.
picture toNRGBA(anyPicture p) {
  if (auto* c = std::get_if<picture>(&p)) return std::move(*c);
  return toNRGBA(std::get<grayPicture>(p));
}

namespace {

// Copying through memcpy moves a whole pixel at once without alignment or aliasing trouble.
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
  // The threads write separate output rows and only read the source, so no lock is needed.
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

// Turns clockwise by a quarter, a half or three quarters; the quarter turns swap width and height.
// Any other angle, negative ones included, returns the picture as it is.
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

// The numbers are the EXIF orientation values. 1 and unknown values leave the picture alone.
picture orientImage(picture p, int orient) {
  switch (orient) {
    case 2: return flipNRGBA(std::move(p), true, false);
    case 3: return rotateNRGBA(std::move(p), 180);
    case 4: return flipNRGBA(std::move(p), false, true);
    // A clockwise turn takes (x, y) to (h-1-y, x), and the mirroring then gives (y, x): a
    // transposition.
    case 5: return flipNRGBA(rotateNRGBA(std::move(p), 90), true, false);
    case 6: return rotateNRGBA(std::move(p), 90);
    case 7: return flipNRGBA(rotateNRGBA(std::move(p), 90), false, true);
    case 8: return rotateNRGBA(std::move(p), 270);
    default: return p;
  }
}

// Does in one pass what orientImage does in up to two, for pictures with any number of channels.
// The two must stay in step, or deep and 8-bit pictures would turn differently.
deepPicture orientDeep(const deepPicture& p, int orient) {
  if (orient < 2 || orient > 8) return p;
  const bool turned = orient >= 5;
  deepPicture o;
  o.w = turned ? p.h : p.w, o.h = turned ? p.w : p.h, o.channels = p.channels;
  o.pix.resize(p.pix.size());
  const int W = p.w, H = p.h, c = p.channels;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // Where stored pixel (x, y) lands, as orientImage turns it.
      int X = x, Y = y;
      switch (orient) {
        case 2: X = W - 1 - x; break;
        case 3: X = W - 1 - x, Y = H - 1 - y; break;
        case 4: Y = H - 1 - y; break;
        case 5: X = y, Y = x; break;
        case 6: X = H - 1 - y, Y = x; break;
        case 7: X = H - 1 - y, Y = W - 1 - x; break;
        case 8: X = y, Y = W - 1 - x; break;
      }
      // The target row length is o.w, not W: turning a 3 x 2 picture by orientation 6 puts pixel
      // (0, 0) at (1, 0) of a picture 2 wide.
      std::copy_n(&p.pix[(size_t(y) * W + x) * c], c, &o.pix[(size_t(Y) * o.w + X) * c]);
    }
  return o;
}

// A percentage other than 100 overrides width, height and maxside. Width and height are ignored
// for SVG sources, while maxside still applies to them. Percentages round down; the other paths
// round to nearest.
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
        // The smaller ratio makes the picture fit the box in both directions: 400 x 300 into 200 x
        // 100 scales by a third to 133 x 100.
        double s = std::min(double(W) / w, double(H) / h);
        nw = rnd(w * s), nh = rnd(h * s);
      }
    } else if (W >= 1) {
      nw = W, nh = rnd(double(h) * W / w);
    } else if (H >= 1) {
      nw = rnd(double(w) * H / h), nh = H;
    }
  }
  // Limits the longer side of the size found so far and never enlarges: 4000 x 3000 with maxside
  // 1000 gives 1000 x 750.
  if (!(o.percent >= 1 && o.percent != 100) && o.maxside > 0 && o.maxside < std::max(nw, nh)) {
    double f = double(o.maxside) / double(std::max(nw, nh));
    nw = rnd(nw * f), nh = rnd(nh * f);
  }
  // A thin picture can round to nothing: 1000 x 1 at 10 percent would be 100 x 0.
  nw = std::max<int64_t>(nw, 1);
  nh = std::max<int64_t>(nh, 1);
  // A result beyond the limits is not an error; the picture keeps its source size.
  if (nw > 32768 || nh > 32768 || nw * nh > kMaxPicturePixels) return {w, h};
  return {int(nw), int(nh)};
}

namespace {

// The weight is 1 at distance 0 and falls to 0 at 1 and from 2 on. Between 1 and 2 it is negative
// (-0.0625 at 1.5), so weighted sums can leave the range of the samples.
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

// When shrinking, the kernel is stretched by the scale so that the source samples between two
// outputs still count; when enlarging it keeps its width of 2 to each side. Going from 100 to 50
// gives support 4 and 9 taps.
taps makeTaps(int srcN, int dstN) {
  taps t;
  const double scale = double(srcN) / dstN;
  const double fscale = std::max(1.0, scale);
  const double support = 2 * fscale;
  t.n = int(std::ceil(support)) * 2 + 1;
  t.start.resize(dstN);
  t.weight.assign(size_t(dstN) * t.n, 0.f);
  for (int i = 0; i < dstN; ++i) {
    // Positions are measured at pixel centres: at scale 2, output 0 is centred on 1.0, halfway
    // between source samples 0 and 1.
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
    // Windows cut off at an edge lose some weight; dividing by the sum brings the total back to 1,
    // so brightness does not change there.
    if (sum != 0)
      for (int k = 0; k <= hi - lo; ++k) w[k] = float(w[k] / sum);
    // Keep every window inside the source so the inner loops need no bounds checks.
    if (lo + t.n > srcN) {
      // For 100 to 50, output 49 starts at 95 with 5 weights. A window of 9 would end at 104, so
      // the weights move up 4 places behind zeros and the start becomes 91.
      int shift = lo + t.n - srcN;
      // If the source is shorter than the window, the start stops at 0 and the window still sticks
      // out. Readers must therefore use at most srcN taps, as nx and ny do.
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

namespace {

// Four floats handled as one value, which is exactly one RGBA pixel.
typedef float v4 __attribute__((vector_size(16)));
// The copy allows addresses that are not 16-byte aligned, which pixel offsets in a float vector
// need not be.
inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The resampling of resizeNRGBA into out, in bands of output rows handed to the threads that
// call the returned work function. Before a band reads its source rows it calls
// waitRows(last row + 1); false there stops that thread's work.
struct resizer {
  const uint8_t* pix;  // the source rows, ch bytes a pixel: grey, RGB (both opaque) or RGBA
  const int ch;
  picture& out;
  // These must stay declared ahead of the tables and counts below: members are initialised in
  // declaration order, and those initialisers read them.
  const int w, h, sw, sh;
  const taps tx, ty;
  const int nx, ny;
  static constexpr int kBand = 32;
  const int bands;
  // The next unclaimed band, shared by the threads. It only counts up, so a resizer serves for one
  // picture.
  std::atomic<int> next{0};

  // Keeps the source pointer and a reference to dst, so both must outlive the object, and dst must
  // already measure dw x dh.
  resizer(const uint8_t* src, int channels, int srcW, int srcH, picture& dst, int dw, int dh)
      : pix(src), ch(channels), out(dst), w(dw), h(dh), sw(srcW), sh(srcH), tx(makeTaps(sw, w)), ty(makeTaps(sh, h)),
        nx(std::min(tx.n, sw)), ny(std::min(ty.n, sh)), bands((h + kBand - 1) / kBand) {}

  // Threads that keep pace with a decoder filling the rows: a decoded pixel costs about as much
  // as eight four-lane taps, and more threads than the work needs only take cores from it.
  int pacedWorkers() const {
    // Shrinking 4000 x 3000 to 400 x 300 needs 41 taps each way, about 54 million against 96
    // million for decoding, so one worker is enough. The upper bound leaves a core for the
    // decoder.
    const double taps = double(sh) * w * nx + double(w) * h * ny, decoding = double(sw) * sh * 8;
    return int(std::clamp(std::ceil(taps / decoding), 1.0, std::max(1.0, double(usableCores()) - 1)));
  }

  int workers() const {
    // Counts input and output pixels, since both passes cost time; no more threads are used than
    // there are bands to hand out.
    const int64_t pixels = int64_t(w) * h + int64_t(sw) * sh;
    return int(std::min<int64_t>({int64_t(usableCores()), int64_t(bands), pixels / 200'000 + 1}));
  }

  // Each band resamples the source rows it needs horizontally into its own small buffer
  // (premultiplied floats), then its rows vertically from there.
  void work(const std::function<bool(int)>& waitRows) {
    std::vector<float> pm(size_t(sw) * 4), acc(size_t(w) * 4), buf;
    // fetch_add gives each band to one thread only, so output rows are never written twice.
    for (int band; (band = next.fetch_add(1)) < bands;) {
      const int y0 = band * kBand, y1 = std::min(h, y0 + kBand);
      // Start indexes never fall as y grows, so the first and last rows of the band bound the
      // source rows it needs. Rows shared with a neighbouring band are resampled by both, which
      // spares the threads any exchange.
      const int lo = ty.start[y0], hi = ty.start[y1 - 1] + ny;
      if (!waitRows(hi)) return;
      buf.resize(size_t(hi - lo) * w * 4);
      for (int sy = lo; sy < hi; ++sy) {
        const uint8_t* s = pix + size_t(sy) * sw * ch;
        if (ch == 4) {
          for (int x = 0; x < sw; ++x) {
            // Colour is weighted by alpha so that the hidden colour of transparent pixels does not
            // bleed into their neighbours. Alpha itself stays on the 0 to 255 scale.
            const float a = s[x * 4 + 3] * (1.f / 255);
            pm[x * 4 + 0] = s[x * 4 + 0] * a;
            pm[x * 4 + 1] = s[x * 4 + 1] * a;
            pm[x * 4 + 2] = s[x * 4 + 2] * a;
            pm[x * 4 + 3] = s[x * 4 + 3];
          }
        } else {
          // Opaque: the same products as an alpha of 255 gives.
          const float a = 255 * (1.f / 255);
          // For grey input all three colours read the same byte.
          const int g = ch == 1 ? 0 : 1, b = ch == 1 ? 0 : 2;
          for (int x = 0; x < sw; ++x) {
            pm[x * 4 + 0] = s[x * ch] * a;
            pm[x * 4 + 1] = s[x * ch + g] * a;
            pm[x * 4 + 2] = s[x * ch + b] * a;
            pm[x * 4 + 3] = 255;
          }
        }
        // The four channels of a pixel side by side: each lane sums its products in the same
        // order as one channel alone would, so the sums are the same to the bit.
        float* o = &buf[size_t(sy - lo) * w * 4];
        for (int x = 0; x < w; ++x) {
          const float* wt = &tx.weight[size_t(x) * tx.n];
          const float* src = &pm[size_t(tx.start[x]) * 4];
          v4 sum = {0, 0, 0, 0};
          for (int k = 0; k < nx; ++k) sum += load4(src + k * 4) * wt[k];
          std::memcpy(o + x * 4, &sum, sizeof sum);
        }
      }
      for (int y = y0; y < y1; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* wt = &ty.weight[size_t(y) * ty.n];
        for (int k = 0; k < ny; ++k) {
          const float f = wt[k];
          // Skips the zero weights that pad a window.
          if (f == 0) continue;
          const float* m = &buf[size_t(ty.start[y] + k - lo) * w * 4];
          float* a = acc.data();
          for (int i = 0; i < w * 4; i += 4) {
            const v4 sum = load4(a + i) + load4(m + i) * f;
            std::memcpy(a + i, &sum, sizeof sum);
          }
        }
        uint8_t* o = out.row(y);
        for (int x = 0; x < w; ++x) {
          // The negative kernel weights can push a sum below 0 or above 255.
          const float a = std::clamp(acc[x * 4 + 3], 0.f, 255.f);
          // Alpha that would round to 0 becomes a fully clear pixel, which also keeps the division
          // below away from zero.
          if (a < 0.5f) {
            store(o + x * 4, 0);
            continue;
          }
          // Premultiplied colour lies in 0..a; back to straight colour.
          const float inv = 255.f / a;
          // With alpha 51 and premultiplied colour 20, the factor is 5 and the stored colour 100.
          for (int c = 0; c < 3; ++c) o[x * 4 + c] = uint8_t(std::min(255.f, std::clamp(acc[x * 4 + c], 0.f, a) * inv + 0.5f));
          o[x * 4 + 3] = uint8_t(a + 0.5f);
        }
      }
    }
  }
};

}  // namespace

// Sizes below 1 count as 1. An unchanged size returns the picture without resampling, and an empty
// source gives a fresh picture of the wanted size.
picture resizeNRGBA(picture p, int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (p.w == w && p.h == h) return p;
  if (p.w == 0 || p.h == 0) return picture(w, h);
  picture out = picture::unset(w, h);
  resizer r(p.pix.data(), 4, p.w, p.h, out, w, h);
  auto all = [](int) { return true; };
  std::vector<std::thread> threads;
  // Starts one thread fewer than workers() says, because the calling thread works too. The threads
  // hold references to locals, so they are joined before returning.
  for (int i = 1; i < r.workers(); ++i) threads.emplace_back([&] { r.work(all); });
  r.work(all);
  for (auto& t : threads) t.join();
  return out;
}

// Resamples while fill is still writing the rows at pix. fill must report, through the function it
// receives, how many rows from the top are finished; those rows must not change afterwards.
Result<picture> resizeWhileFilling(const uint8_t* pix, int channels, int sw, int sh, int w, int h,
                                   const std::function<Status(const std::function<void(int)>&)>& fill) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  picture out = picture::unset(w, h);
  resizer r(pix, channels, sw, sh, out, w, h);
  std::mutex mu;
  std::condition_variable cv;
  // A running total, not an increment. Both this and stop are guarded by mu.
  int ready = 0;
  bool stop = false;
  auto waitRows = [&](int rows) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready >= rows || stop; });
    // Rows that have arrived are still used after a stop; only a band whose rows are missing gives
    // up.
    return ready >= rows;
  };
  std::vector<std::thread> threads;
  auto stopAll = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  };
  try {
    // Starting a thread can throw. Those already running would wait for rows for ever, and
    // destroying them unjoined would end the program, so they are stopped and joined first.
    for (int i = 0; i < r.pacedWorkers(); ++i) threads.emplace_back([&] { r.work(waitRows); });
  } catch (...) {
    stopAll();
    throw;
  }
  Status st = fill([&](int rows) {
    {
      std::lock_guard lock(mu);
      ready = rows;
    }
    cv.notify_all();
  });
  {
    std::lock_guard lock(mu);
    // After a failure or too few rows nothing more will arrive, so the waiting threads must be
    // released.
    if (!st || ready < sh) stop = true;
  }
  cv.notify_all();
  // With the source complete, the calling thread helps with the remaining bands. Only this thread
  // writes stop, so it may read it here without the lock.
  if (!stop) r.work(waitRows);
  for (auto& t : threads) t.join();
  // The error from fill comes first, as it tells more than the general message below.
  if (!st) return std::unexpected(st.error());
  if (stop) return fail("the picture's rows stopped early");
  return out;
}

// The size is worked out after the turns, so width and height refer to the picture as seen: 400 x
// 300 with orientation 6 and width 150 becomes 300 x 400, then 150 x 200.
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

// Works in place and leaves the pixels opaque; the alpha of c is not used. For example, 200 at
// alpha 128 over 255 gives (25600 + 32385 + 127) / 255 = 227.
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

// Alpha is carried over, so transparency survives the loss of colour.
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

void grayscaleInPlace(picture& p) {
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = &p.pix[i * 4];
    o[0] = o[1] = o[2] = lum8(o[0], o[1], o[2]);
  }
}

// Drops alpha: a transparent pixel counts with whatever colour it has stored.
grayPicture lumGray(const picture& p) {
  grayPicture g = grayPicture::unset(p.w, p.h);
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i) g.pix[i] = lum8(p.pix[i * 4], p.pix[i * 4 + 1], p.pix[i * 4 + 2]);
  return g;
}

// Takes the red channel alone, so it suits pictures whose three colours are already equal. For
// those lumGray gives the same values; for coloured ones the results differ.
grayPicture toGray(const picture& p) {
  grayPicture g = grayPicture::unset(p.w, p.h);
  const size_t n = size_t(p.w) * size_t(p.h);
  for (size_t i = 0; i < n; ++i) g.pix[i] = p.pix[i * 4];
  return g;
}

}  // namespace mq
