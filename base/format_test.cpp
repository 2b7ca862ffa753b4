/*
 * Pins down the exact text of the formatter, the quoting and the duration and number printers,
 * mostly through tables of input and expected output. Rows are compared with EXPECT_EQ, so one
 * wrong row doesn't hide those after it. The wrapping test also follows the cause of an error
 * built by errorf.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace mq {
namespace {

// Widths and precisions are tried on "é" and "héllo" because counting bytes would give other
// results there. The lowest int64 is written as a subtraction since its magnitude is no valid
// signed literal.
TEST(Format, Verbs) {
  std::vector<std::string> list = {"a b", "c"};
  std::vector<std::string> empty;
  Error err("disk full");
  struct Row {
    std::string got, want;
  } rows[] = {
      {sfmt("%s|%d|%x|%X", "t", -42, 255, 255), "t|-42|ff|FF"},
      {sfmt("%-5s|%5s|%04x|%.1f", "ab", "ab", 0x2a, 3.14159), "ab   |   ab|002a|3.1"},
      {sfmt("%05d|%-4d|%+d", -42, 7, 7), "-0042|7   |+7"},
      {sfmt("%v %v %v", true, false, 12u), "true false 12"},
      {sfmt("%v|%q", list, list), "[a b c]|[\"a b\" \"c\"]"},
      {sfmt("%v|%q", empty, empty), "[]|[]"},
      {sfmt("%v|%s|%q", err, err, err), "disk full|disk full|\"disk full\""},
      {sfmt("%f|%.2f|%g|%v", 1.5, 2.0, 0.1, 90.0), "1.500000|2.00|0.1|90"},
      {sfmt("100%%"), "100%"},
      {sfmt("%.2s", "héllo"), "hé"},
      {sfmt("%-3s|", "é"), "é  |"},
      {sfmt("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {sfmt("%s and %q", "one"), "one and %!q(MISSING)"},
      {sfmt("%s", "a", "extra"), "a"},
      {sfmt("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {sfmt("%x", std::string("\x01\xff")), "01ff"},
      {sfmt("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// Malformed or extreme directives must still give text. The precision 999999 is capped at 65536,
// still too long for the number buffer, so 1e300 falls back to "1e+300"; the huge width is capped
// too, and that row just asks for some output.
TEST(Format, OddFormatsNeverFail) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {sfmt("%", 1), "%!(NOVERB)"},
      {sfmt("%-", 1), "%!(NOVERB)"},
      {sfmt("%5", 1), "%!(NOVERB)"},
      {sfmt("%z", 1), "%!z(int=1)"},
      {sfmt("%d", "text"), "%!d(string=text)"},
      {sfmt("%.999999f", 1e300).substr(0, 3), "1e+"},
      {sfmt("%099999999d", 1).size() > 0 ? "ok" : "", "ok"},
      {sfmt("%*d", 4, 7), "   7"},
      {sfmt("%-*d|", 3, 7), "7  |"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// Inputs with a zero byte need the explicit length, as a plain literal would end there.
TEST(Format, Quote) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is three bad bytes
      {"héllo 日本 😀", "\"héllo 日本 😀\""},
      {"\xc2\xa0", "\"\\u00a0\""},                // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD is kept
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},   // a format character beyond the BMP
  };
  for (const auto& r : rows) EXPECT_EQ(quote(r.in), r.want) << r.in;
}

// is() has to find the cause through one errorf layer and through two, and must not match an
// unrelated error.
TEST(Format, WrapKeepsCause) {
  Error cause = sysError("open /x", ENOENT);
  Error e = errorf("could not read the %s image: %w", "PNG", cause);
  EXPECT_EQ(e.text(), "could not read the PNG image: open /x: No such file or directory");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(*e.cause(), cause);
  EXPECT_TRUE(e.is(cause));
  EXPECT_TRUE(errorf("outer: %w", e).is(cause));
  EXPECT_FALSE(e.is(Error("other")));
  // %v prints the same text but keeps no cause.
  Error v = errorf("x: %v", cause);
  EXPECT_EQ(v.cause(), nullptr);
  EXPECT_FALSE(v.is(cause));
}

// Hours are the largest unit: 90061001 ms is 25 h, 1 m and 1.001 s, with no days.
TEST(Format, Duration) {
  struct Row {
    int64_t ms;
    const char* want;
  } rows[] = {
      {0, "0s"},         {1, "1ms"},          {250, "250ms"},      {999, "999ms"},
      {1000, "1s"},      {1500, "1.5s"},      {1734, "1.734s"},    {1050, "1.05s"},
      {60000, "1m0s"},   {125300, "2m5.3s"},  {3602000, "1h0m2s"}, {3600000, "1h0m0s"},
      {-1500, "-1.5s"},  {90061001, "25h1m1.001s"},
  };
  for (const auto& r : rows) EXPECT_EQ(fmtDuration(r.ms), r.want) << r.ms;
}

// The pairs 1e20 and 1e21, and 0.0001 and 1e-5, sit on either side of the switches between plain
// and scientific notation. Negative zero keeps its sign.
TEST(Format, Number) {
  struct Row {
    double v;
    const char* want;
  } rows[] = {
      {90, "90"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"},
      {-2.5e-7, "-2.5e-07"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& r : rows) EXPECT_EQ(fmtNumber(r.v), r.want) << r.want;
}

}  // namespace
}  // namespace mq
