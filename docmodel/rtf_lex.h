// The one tokenizer of Rich Text Format: the RTF reader builds its document from these tokens, and
// the check of what LibreOffice may load reads and re-writes an RTF file through them, so both read
// the same file. Flat (groups are tokens, not a tree), one pass, nothing held beyond the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mq {

struct dxRTFToken {
  enum class Kind {
    Open,    // "{"
    Close,   // "}"
    Word,    // a control word: "\" and ASCII letters, an optional parameter, its one delimiting space
    Symbol,  // a backslash and one other byte ("\*", "\~", "\\", "\{"; "\n" for a backslash before a line end)
    Hex,     // "\'" and two more bytes; valid when they are hexadecimal digits
    Text,    // raw bytes up to the next backslash, brace or line end
    Binary,  // the bytes a "\binN" word says follow it (cut at the end of the data)
  };
  Kind kind = Kind::Text;
  std::string_view text{};  // Word: its letters; Text and Binary: the bytes
  int64_t param = 0;        // Word: the parameter, 0 when there is none or it does not fit
  bool hasParam = false;
  char symbol = 0;          // Symbol
  unsigned char byte = 0;   // Hex, when valid
  bool valid = false;       // Hex
  size_t at = 0, len = 0;   // the token as written: bytes [at, at + len) of the data
};

// Reads tokens one at a time. Line ends outside a control are dropped (they separate nothing); a
// backslash at the very end is ignored. A parameter is "-" and digits, or digits; when it does not
// parse as a signed 64-bit number the word has none. A control word of any length is one word.
class dxRTFLexer {
 public:
  explicit dxRTFLexer(std::string_view data) : data_(data) {}
  // false at the end of the data.
  bool next(dxRTFToken& t);
  size_t pos() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t binary_ = 0;  // bytes of binary data due after the last "\binN"
};

}  // namespace mq
