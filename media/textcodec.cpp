/*
 * Turns text files of several encodings into UTF-8 and writes them back in a chosen one.
 * decodeText picks the encoding from the bytes and returns the text together with its name;
 * encodeText takes such a name and does the reverse. recodeText joins the two between reading and
 * writing a file, and changes line ends either on the raw bytes or on the decoded text, depending
 * on the encoding found. The registered converters differ only in the target name they pass to it.
 */
#include "media/textcodec.h"

#include <algorithm>
#include <cstring>

#include "base/charset.h"
#include "base/file.h"
#include "base/str.h"
#include "convcore/converter.h"

namespace mq {

namespace {

// U+FFFD in UTF-8, put where input bytes have no meaning in the source encoding.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes without a character, such as 0x81, become U+FFFD. If the conversion itself fails, the
// input comes back unchanged.
std::string decodeCP1252(std::string_view data) {
  auto out = convertCharset(data, "UTF-8", "CP1252", kReplacement);
  return out ? std::move(*out) : std::string(data);
}

// Pairs whose first and whose second byte is 0, over the first 4000 bytes.
const char* zeroPattern(std::string_view d) {
  // Needs at least two whole 16-bit units; an odd length cannot be made of whole units.
  if (d.size() < 4 || d.size() % 2 != 0) return nullptr;
  size_t lim = std::min<size_t>(d.size(), 4000);
  size_t first = 0, second = 0;
  for (size_t i = 0; i + 1 < lim; i += 2) {
    if (d[i] == 0) ++first;
    if (d[i + 1] == 0) ++second;
  }
  // A third of the pairs examined: with 4000 bytes that is 2000 / 3 = 666, so 667 zeros are
  // needed. With 4 bytes it is 0 and one zero is enough. The opposite side must have none at all,
  // which leaves a block of zeros undecided.
  size_t threshold = (lim / 2) / 3;
  if (second > threshold && first == 0) return "utf-16le";
  if (first > threshold && second == 0) return "utf-16be";
  return nullptr;
}

}  // namespace

std::string decodeUTF16(std::string_view data, bool bigEndian) {
  auto out = convertCharset(data, "UTF-8", bigEndian ? "UTF-16BE" : "UTF-16LE", kReplacement, 2);
  return out ? std::move(*out) : std::string(data);
}

// The order matters. Marks come first, then the zero pattern, because zero bytes are valid UTF-8
// and "H\0i\0" would otherwise pass as such. Windows-1252 is the last resort for whatever is not
// valid UTF-8. A mark is cut from the text; only for UTF-8 does the returned name tell that it was
// there.
decodedText decodeText(std::string_view d) {
  if (d.size() >= 3 && d.starts_with("\xEF\xBB\xBF")) return {std::string(d.substr(3)), "utf-8-bom"};
  if (d.size() >= 2 && d.starts_with("\xFF\xFE")) return {decodeUTF16(d.substr(2), false), "utf-16le"};
  if (d.size() >= 2 && d.starts_with("\xFE\xFF")) return {decodeUTF16(d.substr(2), true), "utf-16be"};
  // Index 6 is the first letter after "utf-16", 'b' or 'l'.
  if (const char* enc = zeroPattern(d)) return {decodeUTF16(d, enc[6] == 'b'), enc};
  if (!utf8Valid(d)) return {decodeCP1252(d), "windows-1252"};
  return {std::string(d), "utf-8"};
}

// Expects UTF-8 text. UTF-16 output starts with a byte-order mark in either byte order, while
// plain utf-8 gets none; an unknown name is an error.
Result<std::string> encodeText(std::string_view text, std::string_view enc) {
  std::string out;
  if (enc == "utf-8") return std::string(text);
  if (enc == "utf-8-bom") return "\xEF\xBB\xBF" + std::string(text);
  if (enc == "utf-16le" || enc == "utf-16be") {
    bool be = enc == "utf-16be";
    // One UTF-8 byte yields at most one 16-bit unit, so twice the length plus the mark is enough.
    out.reserve(text.size() * 2 + 2);
    out += be ? "\xFE\xFF" : "\xFF\xFE";
    auto unit = [&](uint32_t u) {
      char a = static_cast<char>(u & 0xFF), b = static_cast<char>(u >> 8);
      if (be) std::swap(a, b);
      out += a;
      out += b;
    };
    for (size_t i = 0; i < text.size();) {
      char32_t c = utf8Next(text, i);
      // Characters above U+FFFF take two units. U+1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and whose lower ten bits 0x200 give DE00.
      if (c >= 0x10000) {
        c -= 0x10000;
        unit(0xD800 + (c >> 10));
        unit(0xDC00 + (c & 0x3FF));
      } else {
        unit(c);
      }
    }
    return out;
  }
  if (enc == "windows-1252") {
    // C1 controls are never written: glibc would pass some of them through as bytes.
    std::string clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t s = i;
      char32_t c = utf8Next(text, i);
      if (c >= 0x80 && c <= 0x9F)
        clean += '?';
      else
        clean.append(text.substr(s, i - s));
    }
    // Characters that Windows-1252 lacks become ? here, for instance U+2713.
    auto ansi = convertCharset(clean, "CP1252", "UTF-8", "?");
    if (!ansi) return fail("unknown encoding windows-1252");
    return std::move(*ansi);
  }
  return fail("unknown encoding " + std::string(enc));
}

// CR LF is consumed as one line end, and a lone CR counts as one too. Since this happens in the
// same pass that adds CR, text already in CR LF form does not get a second CR.
std::string normalizeNewlines(std::string_view t, bool crlf) {
  std::string out;
  out.reserve(t.size() + t.size() / 16);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
      c = '\n';
    }
    if (c == '\n' && crlf) out += '\r';
    out += c;
  }
  return out;
}

Status recodeText(const std::string& in, const std::string& out, std::string_view target) {
  auto data = readFile(in);
  if (!data) return std::unexpected(data.error());
  decodedText d = decodeText(*data);
  std::string bytes;
  if (target == "txt-crlf" || target == "txt-lf") {
    bool crlf = target == "txt-crlf";
    // Going through decodeText and encodeText would lose bytes here: 0x81 in Windows-1252 would
    // become U+FFFD and then ?.
    if (d.encoding == "windows-1252" || d.encoding == "utf-8" || d.encoding == "utf-8-bom") {
      // Line ends are the same bytes in these encodings: every other byte is kept as it was.
      bytes = normalizeNewlines(*data, crlf);
    } else {
      // In UTF-16 a line end is a two-byte unit, so the change is made on the decoded text.
      // Encoding again writes a mark even if the input had none.
      auto e = encodeText(normalizeNewlines(d.text, crlf), d.encoding);
      if (!e) return std::unexpected(e.error());
      bytes = std::move(*e);
    }
  } else {
    // Any other target name, txt-utf8 included, means UTF-8 without a mark.
    std::string_view enc = target == "txt-utf16" ? "utf-16le" : target == "txt-ansi" ? "windows-1252" : "utf-8";
    auto e = encodeText(d.text, enc);
    if (!e) return std::unexpected(e.error());
    bytes = std::move(*e);
  }
  // Reached only when decoding and encoding are done, so an earlier error leaves the output path
  // untouched.
  return writeFile(out, bytes);
}

void registerTextConverters() {
  static constexpr std::string_view kTextExts[] = {"txt", "md",  "csv", "tsv", "json", "html", "xml", "yaml", "ini",
                                                   "sql", "js",  "css", "svg", "rtf",  "srt",  "vtt", "ass",  "sbv",
                                                   "lrc", "m3u", "m3u8", "pls", "xspf", "vcf", "ics",
                                                   // text files too, whose other chains rewrite them
                                                   "ndjson", "toml", "ttml"};
  static constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
      {"txt-utf8", "re-encoded as UTF-8 (no BOM)"},
      {"txt-utf16", "re-encoded as UTF-16 LE with BOM"},
      {"txt-ansi", "Windows-1252; characters it cannot hold become ?"},
      {"txt-crlf", "line endings changed to Windows (CRLF), encoding kept"},
      {"txt-lf", "line endings changed to Unix (LF), encoding kept"},
  };
  // txt stays first, since the registration test identifies a record by its first source. Each
  // converter gets its own copy of the list.
  std::vector<std::string> from(std::begin(kTextExts), std::end(kTextExts));
  for (auto [target, label] : kTargets)
    registerConverter(converter{.From = from,
                                .To = std::string(target),
                                .Cost = 2,
                                .Label = std::string(label),
                                .Run = [t = std::string(target)](convCtx&, const std::string& in, const std::string& out) {
                                  return recodeText(in, out, t);
                                }});
}

}  // namespace mq
