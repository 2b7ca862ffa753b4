// Picture conversions against ImageMagick's `convert` on the same 24-megapixel PNG (6000 x 4000):
//   PNG to JPEG at quality 90;
//   a Catmull-Rom resize to 3000 x 2000, written as JPEG (`-filter Catrom -resize`);
// plus our in-memory resize alone. ImageMagick runs as a process on the file (its start-up is part
// of its time); ours reads the same file and converts in process. The ratios are printed last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "bench/ratio.h"
#include "base/file.h"
#include "base/proc.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "media/image_convert.h"

namespace {

using namespace mq;

std::string g_dir, g_png;
picture g_picture;

// A photograph-like picture: smooth gradients with fine texture, so that PNG cannot shrink it to
// nothing and JPEG has real work.
picture makePicture(int w, int h) {
  picture p(w, h);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.row(y);
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      int noise = int(seed >> 28) - 8;
      row[x * 4 + 0] = uint8_t(std::clamp(x * 255 / w + noise, 0, 255));
      row[x * 4 + 1] = uint8_t(std::clamp(y * 255 / h + noise, 0, 255));
      row[x * 4 + 2] = uint8_t(std::clamp(((x / 50 + y / 50) % 2) * 120 + 60 + noise, 0, 255));
      row[x * 4 + 3] = 255;
    }
  }
  return p;
}

// ImageMagick's own program: `magick`, else Debian's versioned `convert`, else Debian's
// /usr/bin/convert. A `convert` elsewhere on the path may be some other program of that name.
std::string magickPath() {
  for (const char* n : {"magick", "convert-im6.q16"})
    if (std::string p = findOnPath(n); !p.empty()) return p;
  return isRegular("/usr/bin/convert") ? "/usr/bin/convert" : "";
}

template <class F>
void timed(benchmark::State& st, const char* name, F&& f) {
  double total = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) return;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (st.iterations() > 0) bench::seconds()[name] = total / double(st.iterations());
}

bool runMagick(benchmark::State& st, std::vector<std::string> args) {
  std::string prog = magickPath();
  if (prog.empty()) {
    st.SkipWithError("ImageMagick is not installed");
    return false;
  }
  ProcSpec spec;
  spec.argv = {prog};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = runProcess(spec);
  if (!r || r->status != 0) {
    st.SkipWithError(r ? r->errTail.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
}

bool runOurs(benchmark::State& st, const convOpts& o, const std::string& out, const char* target) {
  Status s = convertImage(o, g_png, out, target);
  if (!s) {
    st.SkipWithError(s.error().text().c_str());
    return false;
  }
  return true;
}

void BM_PngToJpeg_Ours(benchmark::State& st) {
  convOpts o;
  o.setNumber("quality", 90);
  timed(st, "jpeg-ours", [&] { return runOurs(st, o, g_dir + "/ours.jpg", "jpg"); });
}
void BM_PngToJpeg_ImageMagick(benchmark::State& st) {
  timed(st, "jpeg-magick", [&] { return runMagick(st, {g_png, "-quality", "90", g_dir + "/magick.jpg"}); });
}
void BM_ResizeToJpeg_Ours(benchmark::State& st) {
  convOpts o;
  o.setNumber("quality", 90);
  o.setNumber("width", 3000);
  timed(st, "resize-ours", [&] { return runOurs(st, o, g_dir + "/ours-small.jpg", "jpg"); });
}
void BM_ResizeToJpeg_ImageMagick(benchmark::State& st) {
  timed(st, "resize-magick", [&] {
    return runMagick(st, {g_png, "-filter", "Catrom", "-resize", "3000x2000", "-quality", "90", g_dir + "/magick-small.jpg"});
  });
}
void BM_ResizeInMemory_Ours(benchmark::State& st) {
  double total = 0;
  for (auto _ : st) {
    st.PauseTiming();
    picture copy = g_picture;  // the resize takes its picture by value
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    picture r = resizeNRGBA(std::move(copy), 3000, 2000);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(r.pix.data());
  }
  if (st.iterations() > 0) bench::seconds()["resize-memory"] = total / double(st.iterations());
}

BENCHMARK(BM_PngToJpeg_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PngToJpeg_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResizeToJpeg_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResizeToJpeg_ImageMagick)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResizeInMemory_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  auto dir = makeTempDir("image-bench");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    return 1;
  }
  g_dir = *dir;
  g_png = g_dir + "/photo.png";
  g_picture = makePicture(6000, 4000);
  auto png = encodePNG(g_picture);
  if (!png || !writeFile(g_png, *png)) return 1;
  std::printf("source: 6000 x 4000 PNG, %.1f MB; ImageMagick: %s\n", png->size() / 1048576.0,
              magickPath().empty() ? "(missing)" : magickPath().c_str());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printRatio("PNG to JPEG", "jpeg-ours", "jpeg-magick", "ImageMagick");
  bench::printRatio("Catmull-Rom resize to 3000 x 2000, as JPEG", "resize-ours", "resize-magick", "ImageMagick");
  if (auto m = bench::seconds().find("resize-memory"); m != bench::seconds().end())
    std::printf("Catmull-Rom resize in memory alone: %.3f s\n", m->second);
  (void)removeAll(g_dir);
  return 0;
}
