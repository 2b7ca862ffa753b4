// The run of every picture converter: copy or data URI when nothing changes, else decode,
// transform and encode to the target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "convcore/converter.h"
#include "media/image_decode.h"

namespace mq {

Status convertImage(const convOpts& options, const std::string& in, const std::string& out, std::string_view target);
// PNG to JPEG a strip of rows at a time when nothing asked for needs the whole frame: the bytes of
// the whole-frame way, in a few strips of memory. True when out was written; false, with nothing
// written, for a file the strips do not take (not PNG, interlaced, damaged, too large) or an out
// that exists: the whole-frame way then gives its errors in its own words.
bool pngToJPEGInStrips(const std::string& in, const std::string& out, const imgOpts& opts);
// For tests: the strips are written as where the file system has no unnamed files (a hidden
// ".part" file beside the target, given its name when whole).
void imgStripsWithoutUnnamedFiles(bool on);
Status writeDataURI(const std::string& path, std::string_view mime, std::string_view data);
// An RGBA picture, or an 8-bit grey one where the format keeps grey.
anyPicture flattenGray(picture p, const imgSource& source, std::string_view format, const imgOpts& opts);
// Creates the file (mode 0666 before the umask), writes it, closes it; removes it on any failure.
Status encodeImage(const std::string& path, std::string_view target, std::vector<picture> frames,
                   const imgSource& source, const imgOpts& opts);
Result<std::string> encodeGIF(const std::vector<picture>& frames, const imgSource& source, const imgOpts& opts);
// One PNG per frame into folder (frame-0001.png, ...): a GIF's or an animated WebP's composed
// frames, each page of a TIFF, the one picture of any other format; a PNG without options is
// copied as it is.
Status writeFrames(const std::string& in, const std::string& folder, const imgOpts& opts);
// Sets Orientation to 1 in a TIFF-structured EXIF block; true when the tag was found.
bool patchExifOrientation(std::string& tiff, size_t from = 0);
// The encoded JPEG with the source's EXIF segment right after its start-of-image marker.
std::string insertJPEGExif(std::string jpeg, const imgSource& source, const imgOpts& opts);

}  // namespace mq
