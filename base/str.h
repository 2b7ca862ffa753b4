// Small text helpers. Nothing here depends on the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mq {

std::string_view trimSpace(std::string_view s);  // ASCII white space and Unicode spaces at both ends
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool iequalsAscii(std::string_view a, std::string_view b);
bool istartsWith(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
bool iendsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

bool utf8Valid(std::string_view s);
// Every invalid UTF-8 sequence becomes U+FFFD (one per maximal bad subsequence, as browsers do).
std::string utf8Sanitize(std::string_view s);
// The same, appended to out.
void utf8AppendSanitized(std::string& out, std::string_view s);
// The first n bytes of s, stepping back so that no UTF-8 sequence is split.
std::string_view utf8Prefix(std::string_view s, size_t n);
// Decodes one code point at s[i]; advances i; returns U+FFFD for a bad byte (advancing one byte).
char32_t utf8Next(std::string_view s, size_t& i);
void utf8Append(std::string& out, char32_t cp);
// UTF-16 code units (without their mark) as UTF-8: a lone surrogate and an odd last byte each
// become U+FFFD.
std::string utf16ToUtf8(std::string_view s, bool bigEndian);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hexDigit(char c);

// The character classes of ASCII, as the "C" locale has them whatever locale is in force: a byte
// of 0x80 and above is in none of them.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
constexpr bool isAsciiHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The printable characters that are neither letters, digits nor the space: !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~
constexpr bool isAsciiPunct(char c) { return c > ' ' && c < 0x7F && !isAsciiAlnum(c); }
// Punctuation as CommonMark counts it around emphasis: ASCII's, and Unicode's (the categories Pc,
// Pd, Ps, Pe, Pi, Pf and Po: "«", "¿", "。").
bool isPunctuation(char32_t c);
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whole-text integer parse (optional sign, decimal digits); nullopt on anything else.
std::optional<int64_t> parseInt(std::string_view s);
std::optional<double> parseDouble(std::string_view s);

std::string htmlEscape(std::string_view s);  // & < > " as entities

}  // namespace mq
