/*
 * Converts text between character sets with iconv, putting a replacement where input is refused.
 * Names pass plainName before they reach iconv_open, except those codePageCharset builds itself.
 * charsetDecoder keeps one converter open for many calls, while convertCharset opens and closes
 * its own; both run convertWith, which resets the converter first, so no shift state leaks from
 * one text into the next.
 */
#include "base/charset.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>

#include "base/format.h"
#include "base/str.h"

namespace mq {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A name, not a path or an iconv option ("//TRANSLIT").
bool plainName(std::string_view name) {
  // Setting bit 0x20 folds upper case to lower, so one range covers both. "/" is not in the list,
  // which keeps out suffixes such as "//TRANSLIT".
  return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' ||
           c == ':';
  });
}

// Code pages whose iconv name is not "CP" and the number.
struct codePageRow {
  int cp;
  std::string_view name;
};
constexpr codePageRow kCodePages[] = {
    {1200, "UTF-16LE"},      {1201, "UTF-16BE"},      {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"},  {20127, "ASCII"},       {20866, "KOI8-R"},
    {21866, "KOI8-U"},       {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"},  {50221, "ISO-2022-JP"},  {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {51932, "EUC-JP"},       {51936, "EUC-CN"},       {51949, "EUC-KR"},      {54936, "GB18030"},
    {65001, "UTF-8"},
};

// Converts all of in; a refused sequence of step input bytes (with utf8Input, the whole UTF-8
// sequence) is replaced by repl. The converter starts from its initial state.
void convertWith(iconv_t cd, std::string_view in, size_t step, std::string_view repl, bool utf8Input, std::string& out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  out.reserve(in.size() * 2 + 16);
  char buf[16384];
  // iconv's signature wants a non-const pointer, though it does not write to the input.
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    // Output made before a stop is kept whatever the reason, so the replacement lands in the right
    // place.
    out.append(buf, static_cast<size_t>(op - buf));
    if (r != static_cast<size_t>(-1)) break;
    // The buffer is full, not the input bad: ip and il already stand past what was converted, so
    // the loop goes on with an empty buffer.
    if (errno == E2BIG) continue;
    // A refused sequence, or one cut off by the end: it goes, and the replacement stands for it.
    size_t skip = step;
    if (utf8Input) {
      size_t i = 0;
      utf8Next(std::string_view(ip, il), i);
      skip = i;
    }
    // At least 1, so the loop always advances, and at most il, so the count cannot wrap: with step
    // 2 and one byte left, 1 is skipped.
    skip = std::min(std::max<size_t>(skip, 1), il);
    ip += skip;
    il -= skip;
    out += repl;
  }
  char* op = buf;
  size_t ol = sizeof buf;
  // A null input makes iconv write the bytes that return a stateful output set, such as
  // ISO-2022-JP, to its initial state.
  iconv(cd, nullptr, nullptr, &op, &ol);
  out.append(buf, static_cast<size_t>(op - buf));
}

}  // namespace

// Owns the open converter, so it must only be built from a successful iconv_open.
struct charsetDecoder::handle {
  iconv_t cd;
  explicit handle(iconv_t c) : cd(c) {}
  ~handle() { iconv_close(cd); }
};

charsetDecoder::charsetDecoder(std::unique_ptr<handle> h) : h_(std::move(h)) {}
// Defaulted here because handle is incomplete in the header. A moved-from decoder has no handle
// and must not decode.
charsetDecoder::charsetDecoder(charsetDecoder&&) noexcept = default;
charsetDecoder& charsetDecoder::operator=(charsetDecoder&&) noexcept = default;
charsetDecoder::~charsetDecoder() = default;

std::optional<charsetDecoder> charsetDecoder::open(std::string_view charset) {
  if (!plainName(charset)) return std::nullopt;
  iconv_t cd = iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  return charsetDecoder(std::make_unique<handle>(cd));
}

std::string charsetDecoder::decode(std::string_view in) {
  std::string out;
  convertWith(h_->cd, in, 1, kReplacement, false, out);
  return out;
}

std::optional<std::string> convertCharset(std::string_view in, std::string_view to, std::string_view from,
                                          std::string_view repl, size_t step) {
  if (!plainName(to) || !plainName(from)) return std::nullopt;
  iconv_t cd = iconv_open(std::string(to).c_str(), std::string(from).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Only the exact spelling "UTF-8" turns on skipping by whole sequences; other names skip step
  // bytes.
  convertWith(cd, in, step, repl, from == "UTF-8", out);
  iconv_close(cd);
  return out;
}

std::optional<std::string> decodeCharset(std::string_view data, std::string_view charset) {
  auto d = charsetDecoder::open(charset);
  if (!d) return std::nullopt;
  return d->decode(data);
}

std::string codePageCharset(int codePage) {
  if (codePage <= 0) return "";
  std::string name;
  for (const auto& r : kCodePages)
    if (r.cp == codePage) name = std::string(r.name);
  // 1252 is not in the table and becomes "CP1252", while 28591 was found as "ISO-8859-1".
  if (name.empty()) name = sfmt("CP%d", codePage);
  // Opened only to learn whether iconv knows the name.
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  iconv_close(cd);
  return name;
}

}  // namespace mq
