// The one tokenizer of Rich Text Format: the RTF reader builds its document from these tokens, and
// the check of what LibreOffice may load reads and re-writes an RTF file through them, so both read
// the same file. Flat (groups are tokens, not a tree), one pass, nothing held beyond the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/charset.h"

namespace mq {

struct dxRTFToken {
  enum class Kind {
    Open,    // "{"
    Close,   // "}"
    Word,    // a control word: "\" and ASCII letters, an optional parameter, its one delimiting space
    Symbol,  // a backslash and one other byte ("\*", "\~", "\\", "\{"; "\n" for a backslash before a line end)
    Hex,     // "\'" and the two hexadecimal digits of a byte; a damaged one (valid false) takes up
             // to two bytes too, but never a brace, a backslash or a line end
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

// The code pages of an RTF file's text: the document's (\ansicpg, or \mac, \pc, \pca), each font's
// (\fcharset and \cpg in its font-table entry) and the default font (\deff). The reader and the
// check of what LibreOffice may load decode text through it, so both read a byte alike.
class dxRTFCodePages {
 public:
  // Takes a control word that declares one; tableFont is the font-table entry being read (-1 outside
  // the table). True when the word was one of these.
  bool word(std::string_view w, int64_t param, bool hasParam, int tableFont);
  int defaultFont() const { return deff_; }
  // The code page of text in that font.
  int of(int font) const;
  // Text bytes in that font as UTF-8. In a code page iconv does not know they give "", and
  // unknown() names the code page.
  std::string decode(std::string_view bytes, int font);
  // Whether text in that font can be decoded (when not, unknown() names its code page).
  bool readable(int font);
  // The same, without counting it: for text that is not read.
  bool knows(int font);
  // The first code page text was in that could not be read; 0 for none.
  int unknown() const { return unknown_; }

 private:
  int doc_ = 1252;
  int deff_ = 0;
  std::map<int, int> fonts_;  // font number to code page; fonts without one are in the document's
  std::map<int, std::optional<charsetDecoder>> decoders_;
  charsetDecoder* decoder(int cp);
  int unknown_ = 0;
};

// "this RTF file's text is in code page N, which the program cannot read".
std::string dxRTFUnknownCodePage(int cp);

}  // namespace mq
