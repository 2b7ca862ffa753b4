// Pictures through ImageMagick, ours (the Convert screen's job through the bridge harness, which
// links the source in and moves the result out) against the same magick command run bare, and
// against the fastest packaged tool for each job where there is one:
//   a 24-megapixel PNG to JPEG 2000 (also opj_compress at the same fixed quality, on every core);
//   the PSD of that picture to PNG (no other packaged tool reads its 16-bit channels: Pillow
//   stops at 8).
// Usage: magick_bench [--runs N] [--size WxH] [--psd-only]   (defaults 3 runs, 6000x4000; the
// PSD is of 16-bit channels: 7000x4800 makes about 200 MB, 408x408 about 1 MB).
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "bench/peer.h"
#include "convert/magick.h"

namespace {

using namespace mq;
using bench::argAfter;
using bench::cmd;

bool magick(const std::string& prog, std::vector<std::string> args) {
  args.insert(args.begin(), prog);
  auto r = bench::checkedRun({.argv = args});
  if (!r.ok) std::fprintf(stderr, "ImageMagick failed: %s\n", r.err.c_str());
  return r.ok;
}

// What ImageMagick makes of a picture's pixels (the files themselves differ in their date chunks).
std::string signature(const std::string& prog, const std::string& file) {
  auto r = runProcess({.argv = {prog, file, "-format", "%#", "info:"}});
  return r && r->status == 0 ? r->out : "";
}

// The peer: the program with the very arguments ours gives it, on the file itself. Its checked run
// comes after ours: both must hold the same pixels.
cmd bare(const std::string& prog, const std::string& in, const std::string& outDir, const std::string& from,
         const std::string& to, const std::string& oursOut) {
  std::vector<std::string> argv = {prog};
  const std::string out = outDir + "/bare." + to;
  auto args = mgkArgs(in, out, from, to, {});
  argv.insert(argv.end(), args.begin(), args.end());
  auto same = [prog, out, oursOut] {
    std::string a = signature(prog, oursOut), b = signature(prog, out);
    return !a.empty() && a == b ? std::string() : "its pixels are not ours (" + a + " against " + b + ")";
  };
  return {.name = baseName(prog), .argv = argv, .fresh = outDir, .check = same};
}

// OpenJPEG's own encoder: ours asks ImageMagick for quality 80, which its coder passes on as a
// fixed quality of 80 dB for the one layer; -q 80 is that request here (the two files come out
// alike, byte for byte in size). The input PNG has no gamma chunk: this encoder would apply it
// and so code other pixels.
cmd openjpeg(const std::string& in, const std::string& outDir) {
  return {.name = "opj_compress",
          .argv = {"opj_compress", "-i", in, "-o", outDir + "/opj.jp2", "-q", "80", "-threads", "ALL_CPUS"},
          .fresh = outDir};
}

}  // namespace

int main(int argc, char** argv) {
  // First: even finding ImageMagick writes to the cache folder, which is the private home's.
  bench::privateHome();
  const std::string prog = mgkPath();
  if (prog.empty()) {
    std::printf("ImageMagick is not installed: nothing to measure\n");
    return 0;
  }
  const int runs = bench::runsArg(argc, argv, 3);
  const std::string size = argAfter(argc, argv, "--size", "6000x4000");
  const std::string dir = bench::tempName("magick");
  (void)mkdirAll(dir);
  const std::string png = dir + "/photo.png", psd = dir + "/photo.psd";
  std::printf("making the inputs (%s pixels)...\n", size.c_str());
  if (!magick(prog, {"-size", size, "gradient:#204080-#e0c060", "-attenuate", "0.4", "+noise", "Gaussian",
                     "-define", "png:exclude-chunk=gAMA,cHRM,date,time", "PNG:" + png}) ||
      !magick(prog, {"PNG:" + png, "PSD:" + psd}))
    return 1;
  bool psdOnly = false;
  for (int i = 1; i < argc; ++i) psdOnly = psdOnly || std::string(argv[i]) == "--psd-only";
  if (auto bytes = fileSize(psd)) std::printf("the PSD holds %.1f MB\n", double(*bytes) / 1e6);
  std::vector<cmd> toJp2 = {bare(prog, png, dir + "/bare-jp2", "png", "jp2", dir + "/ours-jp2/photo.jp2")};
  if (!findOnPath("opj_compress").empty())
    toJp2.push_back(openjpeg(png, dir + "/opj-jp2"));
  else
    std::printf("opj_compress (libopenjp2-tools) is not installed: no OpenJPEG run\n");
  bool all = true;
  if (!psdOnly)
    all &= bench::compare("PNG (" + size + ") to JPEG 2000", bench::oursConvert({png}, "jp2", dir + "/ours-jp2"), toJp2,
                        {.runs = runs, .warmup = 0});
  all &= bench::compare("PSD (" + size + ") to PNG", bench::oursConvert({psd}, "png", dir + "/ours-png"),
                        {bare(prog, psd, dir + "/bare-png", "psd", "png", dir + "/ours-png/photo.png")},
                        {.runs = runs, .warmup = 0});
  (void)removeAll(dir);
  return all ? 0 : 1;
}
