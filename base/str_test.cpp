/*
 * Checks the string helpers of mq with tables and single cases: trimming, UTF-8 repair and
 * stepping, ASCII case work, splitting, escaping and number parsing. Inputs are spelled as byte
 * escapes where the exact bytes matter, so malformed UTF-8 reaches the helpers unchanged. The
 * tests share no state, but the one for character classes needs the process to be in the "C"
 * locale.
 */
#include "base/str.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

namespace mq {
namespace {

TEST(Str, TrimSpace) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                    // U+00A0 and U+3000
      {"\xc2\x85\xe2\x80\x8a x \xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+0085, U+200A, U+202F, U+205F
      {"\xe2\x80\xa8\xe2\x80\xa9", ""},                  // U+2028, U+2029
      {"\xe1\x9a\x80y", "y"},                            // U+1680
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},                // U+200B is not white space
      {"\xa0x\xa0", "\xa0x\xa0"},                        // lone bytes are not spaces
      {"", ""},
      {" \v\f ", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(trimSpace(r.in), r.want) << r.in;
}

TEST(Str, Sanitize) {
  // U+FFFD in UTF-8. A cut-off sequence that began correctly yields one of these, while bytes that
  // cannot belong together yield one each: F0 9F 98 gives one, E0 80 AF gives three because 80 may
  // not follow E0.
  const std::string R = "\xef\xbf\xbd";
  struct Row {
    std::string in, want;
  } rows[] = {
      {"ok é 😀", "ok é 😀"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xc0\xaf", R + R},                    // overlong: each byte bad
      {"\xe0\x80\xaf", R + R + R},
      {"\xed\xa0\x80", R + R + R},            // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xf0\x9f\x98", R},                    // truncated: one maximal subsequence
      {"\xf0\x9f\x98x", R + "x"},
      {"\xe2\x82", R},
      {"\xe2\x82\xe2\x82\xac", R + "€"},
      {"\x80\x80", R + R},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(utf8Sanitize(r.in), r.want) << r.in;
    // Valid text is exactly the text that sanitizing leaves alone, so the wanted column serves
    // both checks.
    EXPECT_EQ(utf8Valid(r.in), r.in == r.want) << r.in;
  }
}

TEST(Str, Utf8Steps) {
  // The characters take 1, 2, 3 and 4 bytes and so end at offsets 1, 3, 6 and 10; a limit of 2 or
  // 5 falls inside one and must back up to 1 or 3.
  std::string s = "aé€😀";
  EXPECT_EQ(utf8Prefix(s, 2), "a");
  EXPECT_EQ(utf8Prefix(s, 3), "aé");
  EXPECT_EQ(utf8Prefix(s, 5), "aé");
  EXPECT_EQ(utf8Prefix(s, 100), s);
  size_t i = 0;
  std::u32string got;
  while (i < s.size()) got += utf8Next(s, i);
  EXPECT_EQ(got, U"aé€😀");
  std::string bad = "\xe2\x82x";
  i = 0;
  EXPECT_EQ(utf8Next(bad, i), U'\xFFFD');
  // One byte is consumed, not the whole broken pair E2 82, unlike utf8Sanitize, which gives that
  // pair a single mark.
  EXPECT_EQ(i, 1u);
  std::string out;
  for (char32_t c : got) utf8Append(out, c);
  EXPECT_EQ(out, s);
}

TEST(Str, CaseAndSplit) {
  EXPECT_EQ(toLowerAscii("ÄBc"), "Äbc");
  EXPECT_EQ(toUpperAscii("abé"), "ABé");
  EXPECT_TRUE(iequalsAscii("Hello", "hELLO"));
  EXPECT_FALSE(iequalsAscii("Hello", "Hell"));
  EXPECT_TRUE(istartsWith("FILE:///x", "file:"));
  EXPECT_TRUE(iendsWith("a.MD", ".md"));
  EXPECT_FALSE(iendsWith("md", ".md"));
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(replaceAll("aaa", "a", "bb"), "bbbbbb");
  EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(htmlEscape("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
}

// The classes are those of the "C" locale, byte for byte, whatever locale the process is in.
TEST(Str, AsciiClassesAreTheCLocales) {
  // The std functions below follow the process locale, so the comparison holds only in "C".
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  // The std calls get the int, since a negative char would be undefined behaviour for them; c is
  // negative from 128 on where char is signed.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(isAsciiDigit(c), std::isdigit(b) != 0) << b;
    EXPECT_EQ(isAsciiAlpha(c), std::isalpha(b) != 0) << b;
    EXPECT_EQ(isAsciiAlnum(c), std::isalnum(b) != 0) << b;
    EXPECT_EQ(isAsciiHex(c), std::isxdigit(b) != 0) << b;
    EXPECT_EQ(isAsciiSpace(c), std::isspace(b) != 0) << b;
    EXPECT_EQ(isAsciiPunct(c), std::ispunct(b) != 0) << b;
    EXPECT_EQ(lowerAscii(c), static_cast<char>(std::tolower(b))) << b;
  }
}

TEST(Str, Numbers) {
  EXPECT_EQ(parseInt("42"), 42);
  EXPECT_EQ(parseInt("-42"), -42);
  EXPECT_EQ(parseInt("+7"), 7);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt("9223372036854775808"), std::nullopt);
  for (const char* bad : {"", "-", "1x", " 1", "1 ", "0x10", "+-1"}) EXPECT_EQ(parseInt(bad), std::nullopt) << bad;
  EXPECT_EQ(parseDouble("1.5"), 1.5);
  EXPECT_EQ(parseDouble("-2e3"), -2000);
  EXPECT_EQ(parseDouble(".5"), 0.5);
  for (const char* bad : {"", "x", "1.5x", "inf", "nan", " 1"}) EXPECT_EQ(parseDouble(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace mq
