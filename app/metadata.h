// The camera data of a picture as ready-to-show rows and its position.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/fileinfo.h"

namespace mq {

class Exif;

struct PictureMeta {
  std::vector<KV> rows;
  std::vector<double> gps;  // empty or latitude, longitude
};

// Never fails: a picture without readable metadata gives no rows and no position.
PictureMeta readExif(const std::string& path);
// The rows and position of a decoded block.
PictureMeta exifRows(const Exif& ex);

// "Make" and "Model" to the camera caption's value.
std::string cameraName(const std::string& make, const std::string& model);
// Number with one decimal, a trailing ".0" dropped: 2.8 -> "2.8", 8 -> "8".
std::string oneDecimal(double v);

}  // namespace mq
