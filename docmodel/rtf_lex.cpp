/*
 * Splits RTF bytes into tokens and turns the text bytes among them into UTF-8. The lexer carries
 * just its position and a count of pending binary bytes from one call to the next, and the text of
 * its tokens points into the caller's data, which must outlive them. The code page half is fed
 * control words first and asked to decode afterwards: a font's own code page wins, else the
 * document's applies. Decoding uses what has been declared so far, so font table words must be
 * passed in before the text that uses those fonts.
 */
#include "docmodel/rtf_lex.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/format.h"
#include "base/str.h"
#include "docmodel/text.h"

namespace mq {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool structural(char c) { return c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n'; }

// Font character sets (\fcharset) and their code pages; 0 is the document's own.
struct charsetRow {
  int charset, cp;
};
// A character set mapped to 0 adds no font entry, so such a font keeps following the document's
// code page even if that is declared later.
constexpr charsetRow kCharsets[] = {
    {0, 0},      {1, 0},      {2, 1252},   {77, 10000}, {128, 932}, {129, 949}, {130, 1361}, {134, 936},
    {136, 950},  {161, 1253}, {162, 1254}, {163, 1258}, {177, 1255}, {178, 1256}, {186, 1257}, {204, 1251},
    {222, 874},  {238, 1250}, {254, 437},  {255, 850},
};

// Code pages whose text may be 7-bit and still not ASCII.
bool asciiSafe(int cp) { return !(cp >= 50220 && cp <= 50229) && cp != 1200 && cp != 1201 && cp != 65000; }

}  // namespace

bool dxRTFLexer::next(dxRTFToken& t) {
  const size_t n = data_.size();
  t = dxRTFToken{};
  if (binary_ > 0) {
    // Binary data is data whatever it holds: braces and backslashes in it open and escape nothing.
    size_t len = std::min(binary_, n - pos_);
    // Cleared before the length is looked at, so a count larger than what is left cannot carry
    // over into later calls.
    binary_ = 0;
    if (len > 0) {
      t.kind = dxRTFToken::Kind::Binary;
      t.text = data_.substr(pos_, len);
      t.at = pos_;
      t.len = len;
      pos_ += len;
      return true;
    }
  }
  while (pos_ < n && (data_[pos_] == '\r' || data_[pos_] == '\n')) ++pos_;
  if (pos_ >= n) return false;
  const size_t i = pos_;
  t.at = i;
  const char c = data_[i];
  if (c == '{' || c == '}') {
    t.kind = c == '{' ? dxRTFToken::Kind::Open : dxRTFToken::Kind::Close;
    pos_ = i + 1;
  } else if (c == '\\') {
    if (i + 1 >= n) {
      pos_ = n;
      return false;
    }
    const char d = data_[i + 1];
    if (isLetter(d)) {
      size_t j = i + 1;
      while (j < n && isLetter(data_[j])) ++j;
      t.kind = dxRTFToken::Kind::Word;
      t.text = data_.substr(i + 1, j - i - 1);
      const size_t ps = j;
      if (j < n && data_[j] == '-') ++j;
      while (j < n && data_[j] >= '0' && data_[j] <= '9') ++j;
      // A lone "-" gets here too: "\fi-" is one four-byte word without a parameter, the minus used
      // up.
      if (j > ps) {
        auto res = std::from_chars(data_.data() + ps, data_.data() + j, t.param);
        t.hasParam = res.ec == std::errc() && res.ptr == data_.data() + j;
        if (!t.hasParam) t.param = 0;
      }
      if (j < n && data_[j] == ' ') ++j;
      pos_ = j;
      // The count takes effect on the next call, after the delimiting space has been consumed: in
      // "\bin3 {\}x" the data is "{\}" and "x" is text again.
      if (t.text == "bin" && t.hasParam && t.param > 0) binary_ = static_cast<size_t>(t.param);
    } else if (d == '\'') {
      t.kind = dxRTFToken::Kind::Hex;
      if (i + 3 < n) {
        const int hi = hexDigit(data_[i + 2]), lo = hexDigit(data_[i + 3]);
        t.valid = hi >= 0 && lo >= 0;
        // "\'e9" gives 14 * 16 + 9 = 233.
        if (t.valid) t.byte = static_cast<unsigned char>(hi * 16 + lo);
      }
      // A damaged escape never swallows a brace or a backslash: "\'{\}" must not close a group the
      // text after it belongs to.
      size_t j = i + 2;
      while (j < n && j < i + 4 && (t.valid || !structural(data_[j]))) ++j;
      pos_ = j;
    } else {
      t.kind = dxRTFToken::Kind::Symbol;
      // For a backslash before "\r\n" only the "\r" is taken here; the next call drops the "\n" as
      // a line end.
      t.symbol = d == '\r' ? '\n' : d;
      pos_ = i + 2;
    }
  } else {
    size_t j = i;
    while (j < n && data_[j] != '\r' && data_[j] != '\n' && data_[j] != '\\' && data_[j] != '{' && data_[j] != '}') ++j;
    t.kind = dxRTFToken::Kind::Text;
    t.text = data_.substr(i, j - i);
    pos_ = j;
  }
  t.len = pos_ - i;
  return true;
}

bool dxRTFCodePages::word(std::string_view w, int64_t param, bool hasParam, int tableFont) {
  // Clamped first, because a 64-bit parameter may not fit an int.
  const int p = static_cast<int>(std::clamp<int64_t>(param, INT32_MIN, INT32_MAX));
  if (w == "ansicpg") {
    if (hasParam) doc_ = p;
  } else if (w == "mac") {
    doc_ = 10000;
  } else if (w == "pc") {
    doc_ = 437;
  } else if (w == "pca") {
    doc_ = 850;
  } else if (w == "deff") {
    deff_ = p;
  } else if (w == "fcharset") {
    // Still true: the word was recognised, though there is no font to apply it to.
    if (tableFont < 0) return true;
    // A code page given by \cpg stands; an unknown character set leaves the document's.
    if (fonts_.contains(tableFont)) return true;
    for (const auto& r : kCharsets)
      if (r.charset == p && r.cp != 0) fonts_[tableFont] = r.cp;
  } else if (w == "cpg") {
    // Overwrites an entry made by \fcharset, so \cpg wins in either order.
    if (tableFont >= 0 && hasParam && p > 0) fonts_[tableFont] = p;
  } else {
    return false;
  }
  return true;
}

int dxRTFCodePages::of(int font) const {
  auto f = fonts_.find(font);
  return f == fonts_.end() ? doc_ : f->second;
}

std::string dxRTFCodePages::decode(std::string_view bytes, int font) {
  const int cp = of(font);
  // Plain ASCII needs no decoder, so a font in an unsupported code page is not reported as long as
  // its text stays 7-bit.
  if (asciiSafe(cp) && std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  if (cp == 1252) return dxFromCP1252(bytes);  // with the five bytes Windows leaves unassigned kept
  if (charsetDecoder* d = decoder(cp)) return d->decode(bytes);
  if (unknown_ == 0) unknown_ = cp;
  return "";
}

bool dxRTFCodePages::readable(int font) {
  if (knows(font)) return true;
  if (unknown_ == 0) unknown_ = of(font);
  return false;
}

bool dxRTFCodePages::knows(int font) {
  const int cp = of(font);
  // 1252 counts without a decoder because decode() converts it by itself.
  return cp == 1252 || decoder(cp);
}

charsetDecoder* dxRTFCodePages::decoder(int cp) {
  // A failed lookup is stored as an empty optional, so each code page is tried once. The returned
  // pointer stays good as more are added, since map entries do not move.
  auto [it, fresh] = decoders_.try_emplace(cp);
  if (fresh) {
    std::string name = codePageCharset(cp);
    if (!name.empty()) it->second = charsetDecoder::open(name);
  }
  return it->second ? &*it->second : nullptr;
}

std::string dxRTFUnknownCodePage(int cp) {
  return sfmt("this RTF file's text is in code page %d, which the program cannot read", cp);
}

}  // namespace mq
