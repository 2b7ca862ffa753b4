// Text in the character sets files declare, to UTF-8, through glibc's iconv: the one place the
// program opens a converter. A name is a character set's name, never a path or an iconv option.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mq {

// A converter from one character set to UTF-8, opened once and used for many pieces of text.
class charsetDecoder {
 public:
  // nullopt when iconv does not know the name.
  static std::optional<charsetDecoder> open(std::string_view charset);
  // The bytes as UTF-8; a broken or cut-off sequence becomes U+FFFD. Each call starts afresh (a
  // shift state of ISO-2022 does not carry over).
  std::string decode(std::string_view bytes);

  charsetDecoder(charsetDecoder&&) noexcept;
  charsetDecoder& operator=(charsetDecoder&&) noexcept;
  ~charsetDecoder();

 private:
  struct handle;
  explicit charsetDecoder(std::unique_ptr<handle> h);
  std::unique_ptr<handle> h_;
};

// in converted from one character set to another; a refused sequence of step input bytes (from
// UTF-8: the whole sequence) becomes repl. nullopt when iconv does not know either name.
std::optional<std::string> convertCharset(std::string_view in, std::string_view to, std::string_view from,
                                          std::string_view repl, size_t step = 1);

// Bytes in the named character set (as a file or a property names it: "ISO-8859-1", "UTF-8"…) to
// UTF-8, broken sequences becoming U+FFFD; absent when the name is not a character set we know.
std::optional<std::string> decodeCharset(std::string_view data, std::string_view charset);

// The iconv name of a Windows code page (1250, 932, 10000, 65001…) when iconv has it, else "".
std::string codePageCharset(int codePage);

}  // namespace mq
