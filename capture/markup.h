// The picture markup editor's model on the program side: which paths it works on, reading a picture
// for the page, the picture data the page sends back, and the encodings it is saved and copied in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "media/image.h"

namespace mq {

// The largest file the editor opens, and the longest picture text the page may send (200 MiB of
// bytes as base64, plus a little).
inline constexpr int64_t kMarkupMaxFile = 160LL << 20;
inline constexpr size_t kMarkupMaxData = 279'620'282;

// "png", "jpg", "gif", "bmp" or "webp" by the path's extension (any case); "" when the editor
// cannot work on it.
std::string markupFormat(std::string_view path);

// The picture file for the page: {data (base64 of the whole file), mime (from the content), frames
// (of a GIF that decodes whole, else 1), size}.
Result<Json> imageRead(std::string_view path);

// The bytes of a data URL or of bare base64 text.
Result<std::string> stripDataURL(std::string_view text);

// The picture in the given markup format; bytes already in it come back unchanged.
Result<std::string> encodeFlat(std::string bytes, std::string_view format);

// The 24-bit bottom-up bitmap (40-byte header, 2835 pixels per metre) of the picture over white.
std::string buildDIB(picture p);

// What the clipboard gets for picture bytes of any format the decoders know: the PNG (the bytes
// themselves when they are one) and the BMP file of buildDIB.
struct markupClip {
  std::string png, bmp;
};
Result<markupClip> clipboardForms(std::string bytes);

}  // namespace mq
