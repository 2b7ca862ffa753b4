/*
 * Pins the exact results of the sheet helpers at their limits: column letters, sheet names, number
 * text, widths, escaping and trimmed rows. Each test works on its own data, but the calls in the
 * name test build on each other through one shared set.
 */
#include "dataconv/sheet.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

// Covers the steps where a letter is added, Z to AA and ZZ to AAA.
TEST(SheetHelpers, ColumnLetters) {
  EXPECT_EQ(d_colLetters(0), "A");
  EXPECT_EQ(d_colLetters(25), "Z");
  EXPECT_EQ(d_colLetters(26), "AA");
  EXPECT_EQ(d_colLetters(701), "ZZ");
  EXPECT_EQ(d_colLetters(702), "AAA");
  EXPECT_EQ(d_colLetters(16383), "XFD");
}

// Later results depend on earlier calls: "DATA" gets (3) because "data" and "data (2)" are taken
// by then.
TEST(SheetHelpers, Names) {
  std::set<std::string> used;
  EXPECT_EQ(d_sheetName("Data", used), "Data");
  EXPECT_EQ(d_sheetName("data", used), "data (2)");
  EXPECT_EQ(d_sheetName("DATA", used), "DATA (3)");
  std::string forty(40, 'x');
  EXPECT_EQ(d_sheetName(forty, used), std::string(31, 'x'));
  EXPECT_EQ(d_sheetName(forty, used), std::string(27, 'x') + " (2)");
  EXPECT_EQ(d_sheetName("'a/b'", used), "a_b");
  EXPECT_EQ(d_sheetName("   ", used), "Sheet1");
  // The blank name before it already took "Sheet1", so the fallback is numbered like any other
  // name.
  EXPECT_EQ(d_sheetName("", used), "Sheet1 (2)");
  EXPECT_EQ(d_sheetName("[x]:*?\\", used), "_x_____");
  // A line break cannot hide a duplicate.
  EXPECT_EQ(d_sheetName("a b", used), "a b");
  EXPECT_EQ(d_sheetName("a\nb", used), "a b (2)");
  EXPECT_EQ(d_sheetName("Ärger", used), "Ärger");
  EXPECT_EQ(d_sheetName("ärger", used), "ärger (2)");
}

TEST(SheetHelpers, NumbersAndCells) {
  for (const char* n : {"12", "-3.5", "0.25", "123456789012345", "0"}) EXPECT_TRUE(d_isSheetNumber(n)) << n;
  // All but "" and "-" either are not plain decimals or would read back with different text.
  for (const char* s : {"1.50", "1.0", "007", "+1", "1e5", "-0", ".5", "12.", "1234567890123456", "", "-", "1 "})
    EXPECT_FALSE(d_isSheetNumber(s)) << s;
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"1.0", "1"},           {"1E3", "1000"},  {"-0", "0"},     {"0.1", "0.1"},
               {"1e15", "1000000000000000"}, {"1e21", "1e+21"}, {"0.0000001", "1e-07"}, {"12abc", "12abc"},
               {" 1", " 1"},           {"inf", "+Inf"},  {"-Infinity", "-Inf"}, {"NaN", "NaN"},
               {"0x1p4", "16"},        {"+2.5", "2.5"},  {"1.5e-7", "1.5e-07"}, {"1e400", "1e400"}};
  for (auto& c : cases) EXPECT_EQ(d_canonNumber(c.in), c.out) << c.in;
}

TEST(SheetHelpers, WidthsAndEscaping) {
  auto width = [](std::string cell) {
    dTable t;
    t.Header = {"h"};
    t.Rows = {{cell}};
    return d_colWidths(t)[0];
  };
  // 4 * 1.15 + 2 is 6.6, which is raised to the minimum.
  EXPECT_DOUBLE_EQ(width("abcd"), 8.0);
  EXPECT_NEAR(width("abcdef"), 8.9, 1e-9);
  EXPECT_NEAR(width("abcdefghij"), 13.5, 1e-9);
  EXPECT_NEAR(width(std::string(13, 'x')), 16.95, 1e-9);
  // 51 * 1.15 + 2 is 60.65, just over the maximum.
  EXPECT_DOUBLE_EQ(width(std::string(51, 'x')), 60.0);
  // The longest line counts, not the whole cell.
  EXPECT_NEAR(width("abc\nlonger line"), 11 * 1.15 + 2, 1e-9);
  EXPECT_EQ(d_xmlEsc("a<b & c", false), "a&lt;b &amp; c");
  EXPECT_EQ(d_xmlEsc("a<b & c", true), "a&lt;b &amp; c");
  EXPECT_EQ(d_xmlEsc("\"\n\t\r", false), "\"\n\t&#13;");
  EXPECT_EQ(d_xmlEsc("\"\n\t\r", true), "&quot;&#10;&#9;&#13;");
  // What XML cannot hold becomes U+FFFD; U+FFFD itself stays.
  EXPECT_EQ(d_xmlEsc(std::string("a\x01\0\xEF\xBF\xBD\xEF\xBF\xBE'b\xff", 12), false),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'b\xEF\xBF\xBD");
}

TEST(SheetHelpers, RawRows) {
  dSheet s;
  // The middle row vanishes, so "b" becomes the first data row below the header "a".
  auto ok = sheetFromRows("S", {{"a", "", ""}, {"", ""}, {"b"}}, true, s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(s.T.Header, (std::vector<std::string>{"a"}));
  EXPECT_EQ(s.T.Rows, (std::vector<std::vector<std::string>>{{"b"}}));
  dSheet e;
  // Having no rows left is a plain false and not an error, so the result can be dereferenced.
  EXPECT_FALSE(*sheetFromRows("E", {{"", ""}, {}}, true, e));
}

}  // namespace
}  // namespace mq
