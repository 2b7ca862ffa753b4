/*
 * Pins down the data model with literal inputs and expected results: column naming and the cell
 * limit through normalize(), ragged and sparse rows in dRows, scalar inference and printing, key
 * order in omap, and trimming. Each test builds its own values in memory, so none depends on
 * another or on a file. ASSERT guards what later lines rely on, such as a size before indexing,
 * while EXPECT lets the remaining cases still report.
 */
#include "dataconv/model.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(DataTable, NormalizeNamesColumns) {
  // A suffix is given out only if the name is still free. In the third case the second "x" takes
  // "x_2", so the literal "x_2" after it becomes "x_2_2" and the last "x" moves on to "x_3".
  struct {
    std::vector<std::string> header;
    size_t width;
    std::vector<std::string> want;
  } cases[] = {
      {{"", "a", "a", " a "}, 5, {"col1", "a", "a_2", "a_3", "col5"}},
      {{"a", "a_2", "a"}, 3, {"a", "a_2", "a_3"}},
      {{"x", "x", "x_2", "x"}, 4, {"x", "x_2", "x_2_2", "x_3"}},
      {{"a_3", "a", "a", "a", "a_2"}, 5, {"a_3", "a", "a_2", "a_4", "a_2_2"}},
      {{"A", "a"}, 2, {"A", "a"}},
      {{}, 2, {"col1", "col2"}},
      {{"\xC2\xA0x\t"}, 1, {"x"}},
  };
  for (auto& c : cases) {
    dTable t;
    t.Header = c.header;
    // This row sets the width: with four names and five cells, the header must grow by "col5".
    t.Rows.push_back(std::vector<std::string>(c.width, "v"));
    t.Rows.push_back({"short"});
    ASSERT_TRUE(t.normalize().has_value());
    EXPECT_EQ(t.Header, c.want);
    // Rows stay as they came; a missing cell reads as empty.
    EXPECT_EQ(t.Rows[1].size(), 1u);
    EXPECT_EQ(dTable::cell(t.Rows[1], 3), "");
  }
}

// Each repeat of a name must not search past the suffixes already given out.
TEST(DataTable, ManyRepeatsOfOneNameStayLinear) {
  const size_t n = 100000;
  dTable t;
  t.Header.assign(n, "x");
  t.Rows.push_back(std::vector<std::string>(n, "1"));
  ASSERT_TRUE(t.normalize().has_value());
  ASSERT_EQ(t.Header.size(), n);
  EXPECT_EQ(t.Header[0], "x");
  // Numbering starts at 2 for the first repeat, so index 1 holds "x_2" and index i holds i + 1.
  for (size_t i = 1; i < n; ++i) ASSERT_EQ(t.Header[i], "x_" + std::to_string(i + 1));
}

TEST(DataTable, CellBudgetRefusesHugePaddedTable) {
  dTable t;
  t.Rows.push_back(std::vector<std::string>(size_t(1) << 15));  // one very wide row
  // 32769 rows of 32768 columns is 2^30 + 32768 padded cells, one row over the limit. The added
  // rows have no cells, so the test itself stays small.
  t.Rows.resize((size_t(1) << 15) + 1);                          // and many short ones
  auto st = t.normalize();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "the table is too large for this conversion (32769 rows of 32768 columns, limit 1073741824 cells)");
}

// A sparse row reads as a row as wide as its last filled column, empty between, and stays sparse
// when copied; dense rows beside it are unchanged.
TEST(DataTable, SparseRowsReadAsRagged) {
  dRows rows;
  rows.push_back({"a", "b"});
  // The last filled column is 5, so the row reads as six cells although it stores two, with 1 + 2
  // = 3 bytes.
  rows.pushSparse({{1, "x"}, {5, "yy"}});
  rows.pushSparse({});
  dRows copy = rows;
  for (const dRows* r : {&rows, &copy}) {
    ASSERT_EQ(r->size(), 3u);
    EXPECT_TRUE((*r)[0] == std::vector<std::string>({"a", "b"}));
    EXPECT_TRUE((*r)[1] == std::vector<std::string>({"", "x", "", "", "", "yy"}));
    EXPECT_EQ((*r)[1].back(), "yy");
    EXPECT_EQ((*r)[1].bytes(), 3u);
    EXPECT_EQ((*r)[2].size(), 0u);
    EXPECT_EQ(dTable::cell((*r)[1], 9), "");
  }
  // Equal contents would not show a row that was filled out on copying; a column array that is
  // still there does.
  EXPECT_NE(copy[1].cols, nullptr);
}

TEST(DataScalar, Infer) {
  // The edges matter most here: sixteen digits are still a number and seventeen are text, and
  // leading zeros, "-0", exponents and surrounding spaces also make a cell text.
  struct {
    const char* cell;
    dValue::Kind kind;
  } cases[] = {
      {"", dValue::Null},       {"null", dValue::Null},     {"NULL", dValue::String}, {"Null", dValue::String},
      {"TRUE", dValue::Bool},   {"False", dValue::Bool},    {"0", dValue::Number},    {"-12", dValue::Number},
      {"3.25", dValue::Number}, {"1.50", dValue::Number},   {"007", dValue::String},  {"-0", dValue::String},
      {"1.", dValue::String},   {".5", dValue::String},     {"+1", dValue::String},   {"1e5", dValue::String},
      {"1,5", dValue::String},  {" 1", dValue::String},     {"1 ", dValue::String},   {"-", dValue::String},
      {"1234567890123456", dValue::Number},                 {"12345678901234567", dValue::String},
      {"-0.5", dValue::Number}, {"0.0", dValue::Number},    {"truex", dValue::String},
  };
  for (auto& c : cases) {
    dValue v = d_inferScalar(c.cell);
    EXPECT_EQ(v.kind, c.kind) << "cell " << c.cell;
    if (v.kind == dValue::Number || v.kind == dValue::String) {
      EXPECT_EQ(v.s, c.cell);
    }
  }
  EXPECT_TRUE(d_inferScalar("TRUE").b);
  EXPECT_FALSE(d_inferScalar("false").b);
}

TEST(DataScalar, Text) {
  EXPECT_EQ(d_scalarString(dValue()), "");
  EXPECT_EQ(d_scalarString(dValue::boolean(true)), "true");
  EXPECT_EQ(d_scalarString(dValue::number("1.50")), "1.50");
  EXPECT_EQ(d_scalarString(dValue::string("x")), "x");
}

TEST(DataOmap, KeyOrderAndReplace) {
  omap m;
  m.set("b", dValue::number("1"));
  m.set("a", dValue::number("2"));
  m.set("b", dValue::number("3"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries[0].first, "b");
  EXPECT_EQ(m.entries[0].second.s, "3");
  EXPECT_EQ(m.entries[1].first, "a");
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_FALSE(m.isAuto);
}

TEST(DataOmap, WideObjectKeepsOrderAndFinds) {
  omap m;
  for (int i = 0; i < 100; ++i) m.set("k" + std::to_string(i), dValue::number(std::to_string(i)));
  m.set("k5", dValue::string("again"));
  ASSERT_EQ(m.size(), 100u);
  // Setting "k5" again must replace the value in its old place, even in an object wide enough to
  // use the index.
  EXPECT_EQ(m.entries[5].second.s, "again");
  ASSERT_NE(m.find("k99"), nullptr);
  EXPECT_EQ(m.find("k99")->s, "99");
}

TEST(DataText, TrimUnicodeSpace) {
  EXPECT_EQ(dTrim(" \t\xE3\x80\x80x y\xC2\xA0 "), "x y");
  // A lone 0xE9 byte is not valid UTF-8 and must survive trimming unchanged.
  EXPECT_EQ(dTrim("\xE9"), "\xE9");
  EXPECT_EQ(dTrim(""), "");
}

}  // namespace
}  // namespace mq
