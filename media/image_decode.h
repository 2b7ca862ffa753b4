// Reading a picture file: sniffing, the decoder of its format, EXIF orientation of JPEGs, and the
// composition of GIF frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "media/image_opts.h"

namespace mq {

struct imgSource {
  std::string format;
  std::string raw;
  std::vector<picture> frames;
  std::optional<gifAnim> gif;
  // An animated PNG's delays (hundredths of a second) and plays, when all its frames were asked for.
  std::vector<int> delay;
  int loops = 0;
  bool gray = false;
  int orient = 1;
  std::string exif;  // a JPEG's EXIF payload, starting "Exif\0\0"
  // The grey raster as decoded, when the caller asked to keep it (frames is then empty): a quarter
  // of the memory of its colour frame.
  std::optional<grayPicture> grey;
};

Result<imgSource> decodeImageFile(const std::string& path, bool allFrames, const imgOpts& opts);
// The same for bytes in memory; name is the file name (its extension is the hint).
Result<imgSource> decodeImageBytes(std::string bytes, const std::string& name, bool allFrames, const imgOpts& opts,
                                   bool keepGrey = false);
// The frames drawn over one another as a viewer shows them; all of them or only the first. The
// composed frames together stay within the pixel bound.
Result<std::vector<picture>> composeGIF(const gifAnim& gif, bool allFrames);
std::string jpegExifSegment(std::string_view data);
// The EXIF Orientation of a file's bytes, any integer it holds (not only 1 to 8); 1 when there is none.
int imgExifOrientation(std::string_view data);

}  // namespace mq
