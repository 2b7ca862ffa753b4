// Picture conversions against ImageMagick's `convert` and libvips' `vips` (the fastest packaged
// tool of the job) on the same 24-megapixel PNG (6000 x 4000):
//   PNG to JPEG at quality 90;
//   a Catmull-Rom resize to 3000 x 2000, written as JPEG (`-filter Catrom -resize`; vips's cubic
//   kernel is Catmull-Rom, and gap 0 keeps it from box-shrinking first).
// Every side writes 4:2:0 chroma as ours does: both tools stop subsampling at quality 90 unless told.
// Ours is the Convert screen's job through the bridge harness (bench/peer.h); PNG to JPEG goes in
// strips there. Our in-memory resize and the PNG to JPEG conversion alone (in strips and with the
// whole frame) follow as Google Benchmarks (no peer: they say where our time goes).
// Usage: image_bench [--runs N] [--benchmark_...]; MQ_BENCH_DIR=folder keeps the files there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "convert/magick.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "media/image_convert.h"

namespace {

using namespace mq;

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

void BM_ResizeInMemory(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    picture copy = g_picture;  // the resize takes its picture by value
    st.ResumeTiming();
    picture r = resizeNRGBA(std::move(copy), 3000, 2000);
    benchmark::DoNotOptimize(r.pix.data());
  }
}
BENCHMARK(BM_ResizeInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string g_png, g_dir;

// The conversion alone, without the harness's start: in strips, and the whole frame at once.
void BM_PngToJpegInStrips(benchmark::State& st) {
  const imgOpts opts;
  for (auto _ : st) {
    (void)removeAll(g_dir + "/strips.jpg");
    if (!pngToJPEGInStrips(g_png, g_dir + "/strips.jpg", opts)) st.SkipWithError("the strips did not take the file");
  }
}
BENCHMARK(BM_PngToJpegInStrips)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PngToJpegWholeFrame(benchmark::State& st) {
  const imgOpts opts;
  for (auto _ : st) {
    auto src = decodeImageFile(g_png, false, opts);
    if (!src) {
      st.SkipWithError("decoding failed");
      break;
    }
    if (!encodeImage(g_dir + "/whole.jpg", "jpg", std::move(src->frames), *src, opts)) st.SkipWithError("encoding failed");
  }
}
BENCHMARK(BM_PngToJpegWholeFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// The resize job alone: the rows resampled while the file is decoded, then encoded.
void BM_ResizedPngToJpeg(benchmark::State& st) {
  convOpts o;
  o.setNumber("width", 3000);
  o.setNumber("quality", 90);
  for (auto _ : st) {
    (void)removeAll(g_dir + "/resized.jpg");
    if (!convertImage(o, g_png, g_dir + "/resized.jpg", "jpg")) st.SkipWithError("the conversion failed");
  }
}
BENCHMARK(BM_ResizedPngToJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decoding alone, row by row: the part that cannot be spread over the cores.
void BM_PngRowsOnly(benchmark::State& st) {
  for (auto _ : st) {
    pngRowReader rd;
    if (!rd.open(g_png)) {
      st.SkipWithError("the row reader did not take the file");
      break;
    }
    std::vector<uint8_t> row(size_t(rd.width()) * rd.channels());
    uint8_t* rows[1] = {row.data()};
    for (int y = 0; y < rd.height(); ++y)
      if (!rd.read(rows, 1)) st.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(row.data());
  }
}
BENCHMARK(BM_PngRowsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PngRowsIntoBuffer(benchmark::State& st) {
  for (auto _ : st) {
    pngRowReader rd;
    if (!rd.open(g_png)) break;
    std::vector<uint8_t> pix(size_t(rd.width()) * rd.channels() * rd.height());
    for (int y = 0; y < rd.height(); ++y) {
      uint8_t* rows[1] = {pix.data() + size_t(y) * rd.width() * rd.channels()};
      if (!rd.read(rows, 1)) st.SkipWithError("decoding failed");
    }
    benchmark::DoNotOptimize(pix.data());
  }
}
BENCHMARK(BM_PngRowsIntoBuffer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const int runs = bench::runsArg(argc, argv, 5);
  bench::privateHome();
  const bench::workDir work = bench::benchDir("image");
  const std::string& dir = work.path;
  const std::string png = dir + "/photo.png";
  g_picture = makePicture(6000, 4000);
  auto bytes = encodePNG(g_picture);
  if (!bytes || !writeFile(png, *bytes)) return 1;
  const std::string magick = mgkPath();  // the program ours runs, found the same way
  std::printf("source: 6000 x 4000 PNG, %.1f MB; ImageMagick: %s\n", bytes->size() / 1048576.0,
              magick.empty() ? "(missing)" : magick.c_str());
  const std::string vips = findOnPath("vips");
  if (vips.empty()) std::printf("vips is not installed (package libvips-tools): no vips runs\n");
  std::vector<bench::cmd> toJpg, toSmall;
  if (!magick.empty()) {
    toJpg.push_back({.name = "imagemagick", .argv = {magick, png, "-sampling-factor", "4:2:0", "-quality", "90", dir + "/magick.jpg"}});
    toSmall.push_back({.name = "imagemagick",
                       .argv = {magick, png, "-filter", "Catrom", "-resize", "3000x2000", "-sampling-factor", "4:2:0", "-quality",
                                "90", dir + "/magick-small.jpg"}});
  }
  if (!vips.empty()) {
    const std::string opts = "[Q=90,subsample-mode=on]";
    toJpg.push_back({.name = "vips", .argv = {vips, "copy", png, dir + "/vips.jpg" + opts}});
    toSmall.push_back({.name = "vips",
                       .argv = {vips, "resize", png, dir + "/vips-small.jpg" + opts, "0.5", "--kernel", "cubic", "--gap", "0"}});
  }
  g_png = png, g_dir = dir;
  bool ok = true;
  if (!toJpg.empty()) {
    ok &= bench::compare("PNG to JPEG at quality 90", bench::oursConvert({png}, "jpg", dir + "/ours-jpg", {{"quality", 90}}), toJpg,
                         {.runs = runs});
    ok &= bench::compare("Catmull-Rom resize to 3000 x 2000, as JPEG",
                         bench::oursConvert({png}, "jpg", dir + "/ours-small", {{"quality", 90}, {"width", 3000}}), toSmall,
                         {.runs = runs});
  } else {
    std::printf("neither ImageMagick nor vips is installed: no comparison\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!work.keep) (void)removeAll(dir);
  return ok ? 0 : 1;
}
