/*
 * Backs the picture editor: it checks and reads a picture file as base64 JSON, turns the text the
 * page sends back into bytes, and re-encodes those bytes for saving or for the clipboard. Reading
 * goes by extension first and by sniffed content after that, and the content has the last word on
 * the type. Encoding passes bytes already in the wanted format straight through and otherwise
 * decodes them and works on the first frame. No state is kept between calls, and failures come
 * back as error results, except in buildDIB, which gives an empty string.
 */
#include "capture/markup.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "media/image_codecs.h"
#include "media/image_decode.h"
#include "media/image_opts.h"
#include "media/quantize.h"

namespace mq {
namespace {

struct Named {
  const char* from;
  const char* to;
};
constexpr Named kFormats[] = {{".png", "png"}, {".jpg", "jpg"}, {".jpeg", "jpg"}, {".jfif", "jpg"},
                              {".gif", "gif"}, {".bmp", "bmp"}, {".webp", "webp"}};
// Also the list of what the editor opens: a kind without a row here is refused by imageRead and
// encodeFlat.
constexpr Named kMimes[] = {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
                            {"bmp", "image/bmp"}, {"webp", "image/webp"}};
constexpr rgbaColor kWhite{255, 255, 255, 255};

const char* mimeOf(std::string_view kind) {
  for (const auto& m : kMimes)
    if (kind == m.from) return m.to;
  return nullptr;
}

// The first picture of the bytes, whatever the decoders know.
Result<picture> decodeFirst(std::string bytes) {
  auto src = decodeImageBytes(std::move(bytes), "", false, imgOpts{});
  if (!src) return fail(src.error());
  return std::move(src->frames.front());
}

}  // namespace

std::string markupFormat(std::string_view path) {
  // extWithDot looks only past the last "/", so a dot in a folder name is no extension.
  std::string ext = toLowerAscii(extWithDot(path));
  for (const auto& f : kFormats)
    if (ext == f.from) return f.to;
  return "";
}

Result<Json> imageRead(std::string_view path) {
  auto clean = cleanAbs(path);
  if (!clean) return fail(clean.error());
  if (markupFormat(*clean).empty()) return fail("markup works on PNG, JPEG, GIF, BMP and WebP pictures");
  struct stat st;
  if (::stat(clean->c_str(), &st) != 0) return fail("file not found: " + *clean);
  // Reading a pipe or a device would wait for ever or never end.
  if (!S_ISREG(st.st_mode)) return fail("that is not a regular file: " + *clean);
  // Checked on the stat size so that an oversized file is never loaded; the same bound goes to
  // readFile because the file may grow in between.
  if (st.st_size > kMarkupMaxFile) return fail("this picture is too large to edit here");
  auto data = readFile(*clean, kMarkupMaxFile);
  if (!data) return fail(data.error());
  // The content decides, not the name.
  std::string kind = sniffImage(*data, "");
  const char* mime = mimeOf(kind);
  if (!mime) return fail("this does not look like a picture the editor can open");
  // A GIF that does not decode whole still opens, counted as one frame.
  int64_t frames = 1;
  if (kind == "gif")
    if (auto g = decodeGIF(*data); g && !g->frames.empty()) frames = static_cast<int64_t>(g->frames.size());
  return Json{{"data", base64Encode(*data)}, {"mime", mime}, {"frames", frames}, {"size", int64_t(st.st_size)}};
}

Result<std::string> stripDataURL(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.starts_with("data:")) {
    size_t comma = t.find(',');
    if (comma == std::string_view::npos) return fail("not a data URL");
    t.remove_prefix(comma + 1);
  }
  // Measured after the prefix is cut, so the media type does not count towards the bound.
  if (t.size() > kMarkupMaxData) return fail("the picture is too large");
  std::string out;
  // The decoder returns npos for success, otherwise the offset of the fault, counted from after
  // the comma and not from the start of the text.
  if (size_t bad = base64DecodePadded(t, out); bad != std::string::npos)
    return fail(sfmt("the picture data is damaged: illegal base64 data at input byte %d", bad));
  return out;
}

Result<std::string> encodeFlat(std::string bytes, std::string_view format) {
  std::string kind = sniffImage(bytes, "");
  // Must come before decoding: another encoding pass would lose quality in a JPEG and the other
  // frames of a GIF.
  if (kind == format) return bytes;
  if (!mimeOf(kind)) return fail("the picture data is not a picture");
  auto dec = decodeFirst(std::move(bytes));
  if (!dec) return fail(errorf("could not read the picture data: %w", dec.error()));
  picture p = std::move(*dec);
  // JPEG and the 24-bit BMP have no alpha, so transparent parts are laid over white; PNG and WebP
  // get the picture with its alpha.
  if (format == "jpg") return encodeJPEG(flattenOn(std::move(p), kWhite), 92);
  if (format == "png") return encodePNG(p);
  if (format == "bmp") return encodeBMP(flattenOn(std::move(p), kWhite));
  if (format == "gif") {
    std::vector<gifOutFrame> one(1);
    one[0].pic = quantizeNRGBA(p, true);
    one[0].delay = 0;
    one[0].disposal = 0;
    return encodeGIFFrames(one, -1);
  }
  if (format == "webp") return encodeWEBP(p);
  return fail("unknown format " + std::string(format));
}

std::string buildDIB(picture p) {
  // The BMP writer's 24-bit file is the 14-byte file header followed by exactly this bitmap.
  auto bmp = encodeBMP(flattenOn(std::move(p), kWhite));
  return bmp ? bmp->substr(14) : std::string();
}

Result<markupClip> clipboardForms(std::string bytes) {
  std::string kind = sniffImage(bytes, "");
  if (kind.empty()) return fail(errorf("could not read the picture: %w", Error("the data is not a picture the program knows")));
  auto src = decodeImageBytes(std::move(bytes), "", false, imgOpts{});
  if (!src) return fail(errorf("could not read the picture: %w", src.error()));
  picture& p = src->frames.front();
  markupClip c;
  // The input was moved into the decoder, so the original PNG bytes are taken back from src->raw.
  if (kind == "png") {
    c.png = std::move(src->raw);
  } else {
    auto png = encodePNG(p);
    if (!png) return fail(png.error());
    c.png = std::move(*png);
  }
  // Has to follow the PNG encoding, because flattenOn takes the pixels out of p.
  auto bmp = encodeBMP(flattenOn(std::move(p), kWhite));
  if (!bmp) return fail(bmp.error());
  c.bmp = std::move(*bmp);
  return c;
}

}  // namespace mq
