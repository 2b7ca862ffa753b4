// Picture options, converter notes and content sniffing.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "convcore/converter.h"
#include "media/image.h"

namespace mq {

// Sources and targets in registration order.
inline constexpr std::array<std::string_view, 14> imgSources = {
    "png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "qoi", "tga", "ppm", "pgm", "pbm", "pnm", "svg"};
inline constexpr std::array<std::string_view, 12> imgTargets = {
    "png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "qoi", "tga", "ppm", "pgm", "pbm"};

struct imgOpts {
  int quality = 90;
  int width = 0;
  int height = 0;
  int maxside = 0;
  int percent = 0;
  bool stretch = false;
  bool grayscale = false;
  bool autoorient = true;
  bool keepexif = true;
  int rotate = 0;
  bool flipH = false;
  bool flipV = false;
  rgbaColor background{255, 255, 255, 255};
  std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
  double dpi = 96;
  bool qualitySet = false;

  bool resizes() const;
  bool hasOps() const;
};

std::string imgLabel(std::string_view source, std::string_view target);
imgOpts parseImgOpts(const convOpts& opts);
bool optBool(const convOpts& opts, std::string_view key, bool def);
rgbaColor parseColor(std::string_view text, rgbaColor def);
std::string lowerTrim(std::string_view text);
// "png", "jpg", "gif", "bmp", "tiff", "webp", "ico", "qoi", "pnm", "svg", "tga" or "".
std::string sniffImage(std::string_view data, std::string_view hint);

}  // namespace mq
