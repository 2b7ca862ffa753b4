// Text files in the common Windows encodings to UTF-8 and back, and the five re-encoding converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/charset.h"  // decodeCharset, for the readers that name a character set
#include "base/error.h"

namespace mq {

struct decodedText {
  std::string text;
  std::string encoding;  // "utf-8", "utf-8-bom", "utf-16le", "utf-16be" or "windows-1252"
};

decodedText decodeText(std::string_view data);
// UTF-16 without a byte-order mark; broken sequences become U+FFFD.
std::string decodeUTF16(std::string_view data, bool bigEndian);
Result<std::string> encodeText(std::string_view text, std::string_view encoding);
// Every line end becomes LF; with crlf, every LF then becomes CR LF.
std::string normalizeNewlines(std::string_view text, bool crlf);
// The run of txt-utf8, txt-utf16, txt-ansi, txt-crlf and txt-lf.
Status recodeText(const std::string& in, const std::string& out, std::string_view target);

void registerTextConverters();

}  // namespace mq
