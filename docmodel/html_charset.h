// The character set of an HTML page, found as browsers find it: a byte-order mark, else a
// <meta charset> or <meta http-equiv="Content-Type" content="…; charset=…"> in the first 1,024
// bytes; without either, UTF-8 when the bytes are valid UTF-8, else Windows-1252.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

// The label a page declares in its first 1,024 bytes, as written (trimmed); "" for none.
std::string dxHTMLDeclaredCharset(std::string_view bytes);
// The page's text as UTF-8. A declared character set the program cannot read fails in words that
// name it, rather than guessing.
Result<std::string> dxDecodeHTML(std::string_view bytes);
// dxDecodeHTML of the file's bytes.
Result<std::string> dxReadHTML(const std::string& path);

}  // namespace mq
