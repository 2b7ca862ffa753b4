#include "base/file.h"
#include "convcore/converter.h"
#include "media/font.h"

namespace mq {

namespace {

// No font whose tables fit the cap comes near this size (the directories and the container's
// overhead are a few MiB at most), so a larger file is refused before it is read into memory.
constexpr int64_t kMaxFontFile = int64_t(kMaxFontBytes) + (int64_t(16) << 20);

Result<std::string> readFont(const std::string& in) {
  if (auto size = fileSize(in); size && *size > kMaxFontFile) return fail(fontTooLarge());
  return readFile(in, kMaxFontFile);
}

}  // namespace

Status fontEncode(const std::string& in, const std::string& out, std::string_view target) {
  auto bytes = readFont(in);
  if (!bytes) return fail(bytes.error());
  auto font = parseSfnt(std::move(*bytes));
  if (!font) return fail(font.error());
  auto packed = target == "woff" ? sfntToWoff(*font) : sfntToWoff2(*font);
  if (!packed) return fail(packed.error());
  return writeFile(out, *packed);
}

Status fontDecode(const std::string& in, const std::string& out, std::string_view source, std::string_view target) {
  auto bytes = readFont(in);
  if (!bytes) return fail(bytes.error());
  auto font = source == "woff" ? woffToSfnt(std::move(*bytes)) : woff2ToSfnt(std::move(*bytes));
  if (!font) return fail(font.error());
  if (target == "otf" && font->Flavor != kFlavorCFF)
    return fail("this font has TrueType outlines; convert it to ttf, not otf");
  if (target == "ttf" && font->Flavor == kFlavorCFF)
    return fail("this font has PostScript (CFF) outlines; convert it to otf, not ttf");
  return writeFile(out, buildSfnt(*font));
}

// Registration step 7: for woff, then woff2, the encoder into it and the two decoders out of it.
void registerFontConverters() {
  for (std::string web : {"woff", "woff2"}) {
    registerConverter(converter{
        .From = {"ttf", "otf"},
        .To = web,
        .Cost = 2,
        .Label = web == "woff" ? "lossless" : "lossless; glyph tables stored without the WOFF2 transform (valid, a little larger)",
        .Run = [web](convCtx&, const std::string& in, const std::string& out) { return fontEncode(in, out, web); }});
    for (std::string plain : {"ttf", "otf"})
      registerConverter(converter{.From = {web},
                                  .To = plain,
                                  .Cost = 2,
                                  .Label = "lossless",
                                  .Run = [web, plain](convCtx&, const std::string& in, const std::string& out) {
                                    return fontDecode(in, out, web, plain);
                                  }});
  }
}

}  // namespace mq
