// The program's one base64 codec: standard alphabet, "=" padding on output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mq {

constexpr size_t base64Len(size_t n) { return (n + 2) / 3 * 4; }

// Encodes n bytes into out, which has room for base64Len(n) characters; the last group is padded.
// Returns the characters written.
size_t base64EncodeTo(const unsigned char* in, size_t n, char* out);
std::string base64Encode(std::string_view bytes);

// Decodes unpadded base64 (no "=", no white space), appending to out. Returns std::string::npos
// on success, else the offset of the first character that cannot be read (a lone last character
// of a group counts as unreadable).
size_t base64DecodeRaw(std::string_view text, std::string& out);
// Padding required when pad is true, refused when false. out holds only the decoded bytes.
bool base64Decode(std::string_view text, bool pad, std::string& out);
// Padded decoding that names the place of a fault: std::string::npos on success, else the offset of
// the first character that cannot be read (a short last group counts at its start). out holds only
// the decoded bytes.
size_t base64DecodePadded(std::string_view text, std::string& out);

}  // namespace mq
