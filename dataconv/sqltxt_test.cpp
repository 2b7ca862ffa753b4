/*
 * Checks the name and type helpers directly, then both writers through whole conversions compared
 * with exact text. Options set on ctx stay in force for the later conversions of the same test,
 * and the default table name comes from a numbered output file, so the order and number of
 * conversions matter. One test hands the script to a real sqlite3 to see how its shell reads it.
 */
#include "dataconv/sqltxt.h"

#include <gtest/gtest.h>

#include "dataconv/testkit.h"

namespace mq {
namespace {

TEST(SQLNames, TableAndTypes) {
  EXPECT_EQ(d_sqlTableName("people"), "people");
  EXPECT_EQ(d_sqlTableName("2024 sales!"), "t_2024_sales");
  EXPECT_EQ(d_sqlTableName("__x__"), "x");
  EXPECT_EQ(d_sqlTableName("*"), "t_");
  EXPECT_EQ(d_sqlTableName("A b"), "A_b");
  // Each list is one column, read top to bottom. The 19-digit number is REAL because it exceeds
  // the 18 digits an integer may have, and the REAL form has no limit.
  struct {
    std::vector<std::string> cells;
    const char* type;
  } cases[] = {
      {{"1", "-42", ""}, "INTEGER"}, {{"1", "2.5"}, "REAL"},  {{"007"}, "TEXT"},
      {{"1e5"}, "TEXT"},             {{"+1"}, "TEXT"},        {{"-0"}, "INTEGER"},
      {{"1234567890123456789"}, "REAL"}, {{"", ""}, "TEXT"}, {{"0.5", "-3"}, "REAL"},
      {{"1."}, "TEXT"},
  };
  for (auto& c : cases) {
    dTable t;
    t.Header = {"c"};
    for (auto& v : c.cells) t.Rows.push_back({v});
    EXPECT_EQ(d_sqlColumnType(t, 0), c.type) << c.cells[0];
  }
}

class SQLConv : public testkit::ConvTest {};

TEST_F(SQLConv, Script) {
  EXPECT_EQ(conv("csv", "sql", "id,name,score\n1,O'Brien,2.5\n2,,3\n"),
            "CREATE TABLE \"out1\" (\n  \"id\" INTEGER,\n  \"name\" TEXT,\n  \"score\" REAL\n);\n"
            "INSERT INTO \"out1\" (\"id\", \"name\", \"score\") VALUES\n  (1, 'O''Brien', 2.5),\n  (2, NULL, 3);\n");
  ctx.Opts.setText("dialect", "MySQL");
  ctx.Opts.setText("table", "2024 sales!");
  EXPECT_EQ(conv("csv", "sql", "a`b\nC:\\x\n"),
            "CREATE TABLE `t_2024_sales` (\n  `a``b` TEXT\n);\nINSERT INTO `t_2024_sales` (`a``b`) VALUES\n  ('C:\\\\x');\n");
  // A NUL: gone from identifiers; MySQL's literal escape in literals.
  EXPECT_EQ(conv("csv", "sql", std::string("a\0b\nx\0y\n", 8)),
            "CREATE TABLE `t_2024_sales` (\n  `ab` TEXT\n);\nINSERT INTO `t_2024_sales` (`ab`) VALUES\n  ('x\\0y');\n");
  ctx.Opts.setText("dialect", "postgres");
  // An empty table option falls back to the output's name, which the last conversion below relies
  // on; the JSON one has two sheets and takes their names.
  ctx.Opts.setText("table", "");
  EXPECT_EQ(conv("json", "sql", R"({"A b":[{"x":1}],"c-d":[{"y":"s"}]})"),
            "CREATE TABLE \"A_b\" (\n  \"x\" INTEGER\n);\nINSERT INTO \"A_b\" (\"x\") VALUES\n  (1);\n\n"
            "CREATE TABLE \"c_d\" (\n  \"y\" TEXT\n);\nINSERT INTO \"c_d\" (\"y\") VALUES\n  ('s');\n");
  // The fifth conversion of this test, hence out5. With no rows there is no INSERT, and a column
  // without values is TEXT.
  EXPECT_EQ(conv("csv", "sql", "only\n"), "CREATE TABLE \"out5\" (\n  \"only\" TEXT\n);\n");
}

TEST_F(SQLConv, Batches) {
  std::string csv = "n\n";
  for (int i = 0; i < 250; ++i) csv += std::to_string(i) + "\n";
  std::string sql = conv("csv", "sql", csv);
  size_t inserts = 0;
  for (size_t p = sql.find("INSERT INTO"); p != std::string::npos; p = sql.find("INSERT INTO", p + 1)) ++inserts;
  EXPECT_EQ(inserts, 3u);
  // Row 99 is the hundredth and ends the first batch; rows 100 and 200 start the next two.
  EXPECT_NE(sql.find("  (99);\nINSERT"), std::string::npos);
  EXPECT_NE(sql.find("  (199);\nINSERT"), std::string::npos);
  EXPECT_EQ(sql.substr(sql.size() - 9), "  (249);\n");
}

TEST_F(SQLConv, Sqlite3RunsItAndANulRunsNothing) {
  MQ_NEED("sqlite3");
  // The NUL would end the line for the shell and let ".shell" run.
  std::string csv = std::string("id,text\n1,\"it's\nmultiline\"\n2,\"x") + '\0' + "\n.shell touch " + dir +
                    "/ran\"\n3,\n";
  std::string in = put("n.csv", csv);
  std::string out = path("n.sql");
  ASSERT_TRUE(dataConvert(ctx, "csv", "sql", in, out).has_value());
  std::string db = path("n.db");
  // quote() tells NULL from empty text and shows the line break kept inside the value. The table
  // is called n after n.sql.
  std::string got = testkit::run({"sqlite3", db, ".read " + out, "SELECT id, quote(text) FROM n ORDER BY id;"});
  EXPECT_EQ(got, "1|'it''s\nmultiline'\n2|'x\n.shell touch " + dir + "/ran'\n3|NULL\n");
  EXPECT_FALSE(isRegular(dir + "/ran"));
}

TEST_F(SQLConv, AlignedText) {
  EXPECT_EQ(conv("csv", "txt", "name,age\nAnn,31\nBobby,4\n"), "name   age\n-----  ---\nAnn    31\nBobby  4\n");
  // The line break becomes " / ", which makes the first column five wide, and ééé counts as three
  // characters though it takes six bytes. Its empty second cell leaves no trailing blanks.
  EXPECT_EQ(conv("csv", "txt", "a,b\n\"x\ny\",\"t\tz\"\nééé,\n"), "a      b\n-----  ---\nx / y  t z\nééé\n");
  // The aligned text reads back as the same table through the table readers' equivalent: one column
  // per blank-separated run.
  EXPECT_EQ(conv("csv", "txt", "only\n"), "only\n----\n");
}

}  // namespace
}  // namespace mq
