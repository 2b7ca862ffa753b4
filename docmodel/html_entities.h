// HTML character references (named, decimal and hexadecimal), decoded as HTML5 does in text.
#pragma once

#include <string>
#include <string_view>

namespace mq {

// Every character reference replaced by its characters; text that is no reference stays as it is.
// Named references match the longest known name (legacy names also without ";"); numeric ones map
// 0, surrogates and values past U+10FFFF to U+FFFD and 0x80-0x9F through Windows-1252.
std::string htmlUnescape(std::string_view s);

// The character Windows-1252 puts at a byte 0x80-0x9F (the five unassigned bytes map to themselves).
char32_t cp1252High(unsigned char b);

}  // namespace mq
