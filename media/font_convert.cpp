#include "base/file.h"
#include "base/format.h"
#include "convcore/converter.h"
#include "media/byteorder.h"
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

// Any of the three containers, told by its signature: a web font is repacked into the other one
// without a plain file between them, so its outlines stay what they are.
Result<sfntFont> readAnyFont(std::string bytes) {
  const std::string sig = bytes.substr(0, 4);
  if (sig == "wOFF") return woffToSfnt(std::move(bytes));
  if (sig == "wOF2") return woff2ToSfnt(std::move(bytes));
  return parseSfnt(std::move(bytes));
}

bool isWebFont(std::string_view format) { return format == "woff" || format == "woff2"; }

// The plain format that holds a font's outlines.
std::string_view plainFormatOf(uint32_t flavor) { return flavor == kFlavorCFF ? "otf" : "ttf"; }
std::string_view outlineKind(uint32_t flavor) { return flavor == kFlavorCFF ? "PostScript (CFF)" : "TrueType"; }

// The refusal of a plain target that cannot hold the outlines, naming what they are and what fits.
Error wrongOutlines(uint32_t flavor, std::string_view source, std::string_view target) {
  const std::string_view fits = isWebFont(source) ? plainFormatOf(flavor) : "woff or woff2";
  return errorf("this font has %s outlines; convert it to %s, not %s", outlineKind(flavor), fits, target);
}

// The outlines' flavour from the first bytes of a plain font or a web font's header; none when the
// file is neither (its converter then refuses it in its own words).
std::optional<uint32_t> fileFlavor(const std::string& path) {
  auto head = readHead(path, 8);
  if (!head || head->size() < 8) return std::nullopt;
  const std::string_view h = *head;
  if (h.starts_with("wOFF") || h.starts_with("wOF2")) return be32(h, 4);
  const uint32_t v = be32(h, 0);
  if (v == kFlavorTrueType || v == kFlavorCFF || v == kFlavorApple) return v;
  return std::nullopt;
}

// A font becomes ttf or otf only when that format holds its outlines; every other target is the
// converters' to judge.
Status fontFits(const std::string& path, std::string_view source, std::string_view target) {
  if (target != "ttf" && target != "otf") return {};
  auto flavor = fileFlavor(path);
  if (!flavor) return {};
  if (plainFormatOf(*flavor) != target) return fail(wrongOutlines(*flavor, source, target));
  // A plain font of the kind it is asked to become wears the other kind's name: nothing is to be
  // converted (and the search offers no way from one plain kind to the other).
  if (!isWebFont(source))
    return fail(sfmt("this font has %s outlines, so it is %s font already; rename it to .%s", outlineKind(*flavor),
                     target == "otf" ? "an otf" : "a ttf", target));
  return {};
}

}  // namespace

Status fontEncode(const std::string& in, const std::string& out, std::string_view target) {
  auto bytes = readFont(in);
  if (!bytes) return fail(bytes.error());
  auto font = readAnyFont(std::move(*bytes));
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
  if (plainFormatOf(font->Flavor) != target) return fail(wrongOutlines(font->Flavor, source, target));
  return writeFile(out, buildSfnt(*font));
}

// Registration step 7: for woff, then woff2, the encoder into it (from a plain font or the other web
// font) and the two decoders out of it.
void registerFontConverters() {
  for (std::string web : {"woff", "woff2"}) {
    const std::string other = web == "woff" ? "woff2" : "woff";
    registerConverter(converter{
        .From = {"ttf", "otf", other},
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
  for (std::string source : {"ttf", "otf", "woff", "woff2"})
    sourceChecks()[source] = [source](const std::string& path, std::string_view target) {
      return fontFits(path, source, target);
    };
}

}  // namespace mq
