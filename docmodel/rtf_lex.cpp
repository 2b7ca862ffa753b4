#include "docmodel/rtf_lex.h"

#include <algorithm>
#include <charconv>

#include "base/str.h"

namespace mq {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool dxRTFLexer::next(dxRTFToken& t) {
  const size_t n = data_.size();
  t = dxRTFToken{};
  if (binary_ > 0) {
    // Binary data is data whatever it holds: braces and backslashes in it open and escape nothing.
    size_t len = std::min(binary_, n - pos_);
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
      if (j > ps) {
        auto res = std::from_chars(data_.data() + ps, data_.data() + j, t.param);
        t.hasParam = res.ec == std::errc() && res.ptr == data_.data() + j;
        if (!t.hasParam) t.param = 0;
      }
      if (j < n && data_[j] == ' ') ++j;
      pos_ = j;
      if (t.text == "bin" && t.hasParam && t.param > 0) binary_ = static_cast<size_t>(t.param);
    } else if (d == '\'') {
      t.kind = dxRTFToken::Kind::Hex;
      if (i + 3 < n) {
        const int hi = hexDigit(data_[i + 2]), lo = hexDigit(data_[i + 3]);
        t.valid = hi >= 0 && lo >= 0;
        if (t.valid) t.byte = static_cast<unsigned char>(hi * 16 + lo);
      }
      pos_ = std::min(i + 4, n);
    } else {
      t.kind = dxRTFToken::Kind::Symbol;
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

}  // namespace mq
