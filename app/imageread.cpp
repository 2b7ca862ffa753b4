/*
 * Turns a picture file named by the page into JSON that the page can draw from without opening the
 * file. The name and the size are checked first, so an unsuitable path is refused before its bytes
 * are read. The content then decides the MIME type; the extension only lets the file in.
 */
#include "app/imageread.h"

#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/str.h"
#include "media/image_codecs.h"
#include "media/image_opts.h"

namespace mq {
namespace {

// 160 << 20 is 167772160 bytes; a file of exactly that size still passes.
constexpr int64_t kMaxPicture = 160LL << 20;

struct Kind {
  const char* ext;
  const char* mime;
};
constexpr Kind kKinds[] = {{".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
                           {".bmp", "image/bmp"}, {".webp", "image/webp"}};
constexpr Kind kSniffed[] = {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
                             {"bmp", "image/bmp"}, {"webp", "image/webp"}};

}  // namespace

Result<Json> kxImageRead(App&, std::string path) {
  auto clean = cleanAbs(path);
  if (!clean) return fail(clean.error());
  std::string ext = toLowerAscii(extWithDot(*clean));
  bool known = false;
  for (const auto& k : kKinds) known = known || ext == k.ext;
  if (!known) return fail("markup works on PNG, JPEG, GIF, BMP and WebP pictures");
  auto size = fileSize(*clean);
  if (!size) return fail("file not found: " + *clean);
  if (*size > kMaxPicture) return fail("this picture is too large to edit here");
  // The limit goes along here too, since the file can grow after its size was taken.
  auto data = readFile(*clean, kMaxPicture);
  if (!data) return fail(data.error());
  std::string kind = sniffImage(*data, "");
  const char* mime = nullptr;
  for (const auto& k : kSniffed)
    if (kind == k.ext) mime = k.mime;
  if (!mime) return fail("this does not look like a picture the editor can open");
  int64_t frames = 1;
  // A GIF that does not decode, or decodes to no frames, is still handed over and counts as one
  // frame.
  if (kind == "gif")
    if (auto g = decodeGIF(*data); g && !g->frames.empty()) frames = static_cast<int64_t>(g->frames.size());
  return Json{{"data", base64Encode(*data)}, {"mime", mime}, {"frames", frames}, {"size", *size}};
}

}  // namespace mq
