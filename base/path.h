// POSIX paths. The program works with absolute, lexically clean paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace mq {

// Lexical clean: collapses separators, drops "." elements, resolves "..", drops a trailing "/".
// An empty path cleans to ".".
std::string cleanPath(std::string_view p);
// Trimmed and cleaned absolute path; "empty path" or "not an absolute path: <cleaned>".
Result<std::string> cleanAbs(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);  // cleaned; b absolute wins
std::string dirName(std::string_view p);                        // "/a/b" -> "/a", "/a" -> "/"
std::string baseName(std::string_view p);                       // "/a/b.md" -> "b.md"
// The last extension with its dot, as written ("/a/b.tar.GZ" -> ".GZ"); "" when none.
std::string extWithDot(std::string_view p);

// file:// URL of an absolute path, escaping every byte but letters, digits and -_.~$&+,/:;=@.
std::string fileURL(std::string_view path);
// The path of a file URL: "not a file URL" for other schemes, "not a local file URL" for a host
// other than "localhost".
Result<std::string> fileURLToPath(std::string_view url);
// Percent-decoding of a URL path; fails on a bad escape.
Result<std::string> percentDecode(std::string_view s);

// A path as the page holds it. A file name may hold any bytes, JSON text only Unicode: valid UTF-8
// stays as it is, and each byte of an invalid sequence becomes the private-use character
// U+10FE00 + byte (U+10FE80..U+10FEFF), as does each byte of a real character of that range, so
// pathFromText gives back exactly the bytes. No escape stands for an ASCII byte: a "/" or a NUL
// never comes out of one.
std::string pathToText(std::string_view path);
// The bytes of a path the page sent: each U+10FE80..U+10FEFF its byte, all else its UTF-8.
std::string pathFromText(std::string_view text);

}  // namespace mq
