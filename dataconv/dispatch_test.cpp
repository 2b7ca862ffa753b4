/*
 * Pins down the cost and label of format pairs, the cleaning of sheet names, and the exact text
 * conversions give. Most tests convert a short inline input and compare the whole output, where a
 * failure shows as a line starting with "error: ". Options set on ctx last until the test changes
 * them, so the order of conversions within a test matters. Some outputs are read back by python3
 * as a second opinion, and the last fixture compares output streamed row by row with the same
 * document written as a whole tree.
 */
#include "dataconv/dispatch.h"

#include <unistd.h>

#include "base/file.h"
#include "convcore/converter.h"
#include "dataconv/iniio.h"
#include "dataconv/mapping.h"
#include "dataconv/testkit.h"
#include "dataconv/tomlio.h"
#include "dataconv/xmltree.h"
#include "dataconv/yamlio.h"

namespace mq {
namespace {

// Labels are compared word for word, so rewording one in dataLabel must be matched here.
TEST(DataPairs, CostsAndLabels) {
  struct {
    const char* src;
    const char* dst;
    int cost;
    const char* label;
  } cases[] = {
      {"csv", "tsv", 1, "lossless"},
      {"tsv", "csv", 1, "lossless"},
      {"xlsx", "csv", 2, "first sheet only"},
      {"json", "csv", 3, "structure flattened, first sheet only"},
      {"json", "sql", 3, "structure flattened, types guessed"},
      {"csv", "sql", 2, "types guessed"},
      {"ini", "toml", 2, "nulls dropped"},
      {"xml", "toml", 2, "types inferred"},
      {"xml", "ini", 2, "types inferred"},
      {"ini", "xml", 2, "types lost"},
      {"yaml", "json", 2, "lossless"},
      {"csv", "json", 3, "types inferred"},
      {"xlsx", "json", 3, "types inferred, sheets kept as keys"},
      {"csv", "ini", 3, "types inferred, structure flattened"},
      {"csv", "xlsx", 2, "lossless, numbers detected"},
      {"csv", "md", 2, "lossless"},
      {"md", "csv", 2, "first sheet only"},
      {"xlsx", "txt", 2, "text only, first sheet only"},
      {"csv", "txt", 2, "text only"},
      {"json", "txt", 3, "text only"},
      {"json", "xlsx", 3, "structure flattened"},
      {"ini", "json", 2, "types inferred"},
      {"json", "ini", 2, "structure flattened"},
      {"json", "ndjson", 2, "lossless"},
      {"ndjson", "tsv", 3, "structure flattened, first sheet only"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dataCost(c.src, c.dst), c.cost) << c.src << " to " << c.dst;
    EXPECT_EQ(dataLabel(c.src, c.dst), c.label) << c.src << " to " << c.dst;
  }
}

// Twelve sources by fourteen targets are 168 pairs. The 12 pairs of a format with itself go, and
// so do md to html, html to md, md to txt and html to txt, which leaves 152. A format added to
// either list changes the number.
TEST(DataPairs, FullTableHas152Pairs) {
  std::vector<std::string_view> src(dataTableFormats);
  src.insert(src.end(), dataTreeFormats.begin(), dataTreeFormats.end());
  std::vector<std::string_view> dst(src);
  // Added after the source list was copied, because sql and txt are targets and never sources.
  dst.push_back("sql");
  dst.push_back("txt");
  int n = 0;
  for (auto s : src)
    for (auto d : dst) n += !dataSkipPair(s, d);
  EXPECT_EQ(n, 152);
  EXPECT_TRUE(dataSkipPair("md", "html"));
  EXPECT_TRUE(dataSkipPair("html", "txt"));
  EXPECT_FALSE(dataSkipPair("html", "csv"));
}

// The replacements come before the trimming, and the trimming before the fallback: ". ." has no
// forbidden character, loses both dots and the space, and ends as "Sheet".
TEST(DataFileName, Cleans) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a/b: c?", "a_b_ c_"}, {". .", "Sheet"}, {"", "Sheet"}, {"  x  ", "x"}, {"..x..", "x"},
      {"t\tab", "t_ab"},      {"<>|*\"\\", "______"}, {std::string(120, 'y'), std::string(100, 'y')},
  };
  for (auto& c : cases) EXPECT_EQ(dataFileName(c.in), c.want) << c.in;
  // The cut counts characters, not bytes.
  std::string e120, e100;
  // The letter é takes two bytes, so 120 of them are 240 bytes and the cut must fall at byte 200.
  // A limit of 100 bytes would keep just 50 letters.
  for (int i = 0; i < 120; ++i) e120 += "\xC3\xA9";
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  EXPECT_EQ(dataFileName(e120), e100);
}

using DataRun = testkit::ConvTest;

TEST_F(DataRun, TablesToTrees) {
  // Dots in the header build the nesting: name.first makes an object and the digit in tags.0 makes
  // a list. The cell 7 comes out as a number.
  EXPECT_EQ(conv("csv", "json", "id,name.first,tags.0\n7,Ann,x\n"),
            "[\n  {\n    \"id\": 7,\n    \"name\": {\n      \"first\": \"Ann\"\n    },\n    \"tags\": [\n      \"x\"\n    ]\n  }\n]\n");
  // Stays on for the rest of the test. The empty cell under the plain header b comes out as null
  // and is not left out.
  ctx.Opts.setBool("compact", true);
  EXPECT_EQ(conv("tsv", "json", "a\tb\n1\t\n"), "[{\"a\":1,\"b\":null}]\n");
  // The semicolon is found without any option, while the bar further down is named through the
  // delimiter option.
  EXPECT_EQ(conv("csv", "json", "a;b\n1;2\n"), "[{\"a\":1,\"b\":2}]\n");
  ctx.Opts.setText("delimiter", "|");
  EXPECT_EQ(conv("csv", "json", "a|b\n1|2\n"), "[{\"a\":1,\"b\":2}]\n");
}

// A header of one name repeated: the names are made in time linear in the columns.
TEST_F(DataRun, HeaderOfOneRepeatedName) {
  // Comparing each name with those before it would take about five billion steps for 100,000
  // columns. The first column keeps "x" and the others become x_2 up to x_100000.
  const int n = 100000;
  std::string csv, row;
  for (int i = 0; i < n; ++i) {
    csv += i ? ",x" : "x";
    row += i ? ",1" : "1";
  }
  ctx.Opts.setBool("compact", true);
  std::string want = "[{\"x\":1";
  for (int i = 2; i <= n; ++i) want += ",\"x_" + std::to_string(i) + "\":1";
  want += "}]\n";
  EXPECT_EQ(conv("csv", "json", csv + "\n" + row + "\n"), want);
}

TEST_F(DataRun, TreesToTables) {
  // Each list in the object is a sheet and CSV holds one, so users is written and orders is not.
  EXPECT_EQ(conv("json", "csv", "{\"users\":[{\"n\":\"a\"}],\"orders\":[{\"id\":1}]}"), "n\na\n");
  // Columns stand in the order in which they first appear, a record without a column leaves its
  // cell empty, and a value with a tab in it is quoted.
  EXPECT_EQ(conv("json", "tsv", "[{\"a\":1},{\"b\":\"x\\ty\"}]"), "a\tb\n1\t\n\t\"x\ty\"\n");
  EXPECT_EQ(conv("json", "csv", "[]"), "value\n");
  EXPECT_EQ(conv("json", "csv", "\"s\""), "value\ns\n");
  EXPECT_EQ(conv("json", "csv", "null"), "value\n\"\"\n");
  // Blank input is reported as having no data, while broken JSON passes on the parser's message.
  EXPECT_EQ(conv("json", "csv", "   "), "error: the file has no data");
  EXPECT_EQ(conv("json", "csv", "{\"a\":[1,}"), "error: unexpected } in JSON");
}

TEST_F(DataRun, TreesToTrees) {
  EXPECT_EQ(conv("json", "ndjson", "{\"data\":[{\"a\":1},{\"a\":2}]}"), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(conv("json", "ndjson", "42"), "42\n");
  EXPECT_EQ(conv("json", "ndjson", "null"), "null\n");
  // Values in NDJSON may be parted by spaces as well as by line ends.
  EXPECT_EQ(conv("ndjson", "json", "1 2 3"), "[\n  1,\n  2,\n  3\n]\n");
  ctx.Opts.setBool("compact", true);
  // The number keeps its written form: 1.50 does not become 1.5.
  EXPECT_EQ(conv("ndjson", "json", "{\"b\":1}\n{\"a\":[1.50]}"), "[{\"b\":1},{\"a\":[1.50]}]\n");
}

// NDJSON lines are the records of a list of objects, however deep objects of one member hold it;
// a list of anything else, or no list, is one line of the whole value, so no key is lost and no
// empty file stands for a value. python3 reads every line back, and so does the program itself.
TEST_F(DataRun, NDJSONRecordsAreObjectsOfAList) {
  MQ_NEED_PYTHON();
  struct Case {
    const char* src;
    const char* in;
    const char* want;
  } cases[] = {
      {"json", R"({"a":[1,2]})", "{\"a\":[1,2]}\n"},
      {"json", R"({"a":[]})", "{\"a\":[]}\n"},
      {"json", R"({"a":{"b":[]}})", "{\"a\":{\"b\":[]}}\n"},
      {"json", R"({"a":{"b":{"c":1}}})", "{\"a\":{\"b\":{\"c\":1}}}\n"},
      {"json", R"({"a":[{"x":1},2]})", "{\"a\":[{\"x\":1},2]}\n"},
      {"json", R"({"data":{"rows":[{"x":1},{"x":2}]}})", "{\"x\":1}\n{\"x\":2}\n"},
      {"json", R"([1,"two",{"x":3}])", "1\n\"two\"\n{\"x\":3}\n"},
      {"yaml", "a:\n  - 1\n  - 2\n", "{\"a\":[1,2]}\n"},
      {"yaml", "a: []\n", "{\"a\":[]}\n"},
      {"toml", "a = [1, 2]\n", "{\"a\":[1,2]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = conv(c.src, "ndjson", c.in);
    EXPECT_EQ(out, c.want);
    // An error has no lines to read back, and the comparison above has already failed.
    if (out.starts_with("error")) continue;
    std::string file = put("back.ndjson", out);
    EXPECT_EQ(testkit::pyJSON(file, true).empty(), false);
    ctx.Opts.setBool("compact", true);
    EXPECT_FALSE(conv("ndjson", "json", out).starts_with("error"));
    // Puts the options back to their defaults, so compact does not reach the next case.
    ctx.Opts = convOpts();
  }
}

// A file of several JSON values or YAML documents is refused, saying so, for every target: none is
// converted alone while the others are dropped.
TEST_F(DataRun, MoreThanOneValueIsRefused) {
  const std::string json = "error: the file holds more than one JSON value (a stream of values is NDJSON: "
                           "name it .ndjson to convert them all)";
  const std::string yaml = "error: the file holds more than one YAML document";
  // The targets differ in route: csv and xlsx are written from sheets, the others from trees, and
  // each route has to notice the second value.
  for (const char* to : {"csv", "json", "ndjson", "yaml", "xlsx", "toml", "xml"}) {
    SCOPED_TRACE(to);
    // Here the extra value follows a complete list of records, so reading must go on past the
    // closing bracket.
    EXPECT_EQ(conv("json", to, R"([{"a":1}] [{"a":2}])"), json);
    // Here the first value is an object that could stand as sheets, which is a different reader
    // from the one for lists.
    EXPECT_EQ(conv("json", to, R"({"a":[{"x":1}]} {"a":[{"x":2}]})"), json);
    EXPECT_EQ(conv("json", to, R"({"a":1,"b":[{"x":1}]}{"c":2})"), json);
    EXPECT_EQ(conv("json", to, "1 2 3"), json);
    EXPECT_EQ(conv("yaml", to, "a: 1\n---\nb: 2\n---\nc: 3\n"), yaml);
    // Text that is no JSON value at all also fails, but its wording is left open and just the
    // prefix is checked.
    EXPECT_TRUE(conv("json", to, R"([{"a":1}] x)").starts_with("error: ")) << to;
  }
  // One value with space after it, and one document with an empty one after its end, stand alone.
  EXPECT_EQ(conv("json", "csv", "[{\"a\":1}]\n\n  \n"), "a\n1\n");
  EXPECT_EQ(conv("yaml", "csv", "a: 1\n...\n"), "a\n1\n");
  // The last marker opens a second document with nothing in it, which does not count as one more.
  EXPECT_EQ(conv("yaml", "csv", "---\na: 1\n---\n"), "a\n1\n");
  // What JSON refuses is two records in NDJSON, even on one line.
  EXPECT_EQ(conv("ndjson", "csv", "{\"a\":1} {\"a\":2}"), "a\n1\n2\n");
}

// TOML, YAML, INI and NDJSON files with nothing in them are documents: the empty table, the null of
// an empty stream, no sections, no values. Each converts to its target's empty value; JSON and CSV
// need something in them.
TEST_F(DataRun, EmptyDocumentsConvert) {
  MQ_NEED_PYTHON();
  // An empty TOML file is an empty table and gives one NDJSON line, {}. An empty NDJSON file has
  // no records and gives no line.
  struct Case {
    const char* src;
    const char* in;
    const char* to;
    const char* want;
  } cases[] = {
      {"toml", "", "json", "{}\n"},        {"toml", "# only a comment\n", "json", "{}\n"},
      {"ini", "", "json", "{}\n"},         {"ini", "; a comment\n", "json", "{}\n"},
      {"ndjson", "", "json", "[]\n"},      {"ndjson", "\n\n", "json", "[]\n"},
      {"yaml", "", "json", "null\n"},      {"yaml", "# a comment\n", "json", "null\n"},
      {"toml", "", "yaml", "{}\n"},        {"ndjson", "", "yaml", "[]\n"},
      {"toml", "", "ini", ""},             {"ini", "", "toml", ""},
      {"ndjson", "", "ndjson", ""},        {"toml", "", "ndjson", "{}\n"},
      {"ndjson", "", "csv", "value\n"},    {"json", "[]", "csv", "value\n"},
      {"json", "", "json", "error: the file has no data"},
      {"csv", "", "json", "error: the file has no data"},
  };
  for (const auto& c : cases) {
    // The input is part of the trace because many cases differ just in what their nearly empty
    // file holds.
    SCOPED_TRACE(std::string(c.src) + " '" + c.in + "' -> " + c.to);
    const std::string out = conv(c.src, c.to, c.in);
    EXPECT_EQ(out, c.want);
    // python3 reads every JSON output back (objects as lists of their pairs).
    if (std::string_view(c.to) == "json" && !out.starts_with("error")) {
      // With objects shown as lists of pairs, {} comes back as []. The other two results, [] and
      // null, come back as they were written.
      EXPECT_EQ(testkit::pyJSON(put("e.json", out)), out == "{}\n" ? "[]\n" : out);
    }
  }
}

TEST_F(DataRun, LoadingChecksTheSize) {
  std::string in = path("big.json");
  ASSERT_TRUE(writeFile(in, "[]").has_value());
  // Grows the file to one byte over 200 * 1024 * 1024 = 209715200. It begins with valid JSON, so
  // the error must come from the size and not from the parser.
  ASSERT_EQ(::truncate(in.c_str(), 209715201), 0);
  std::string out = path("big.csv");
  auto st = dataConvert(ctx, "json", "csv", in, out);
  ASSERT_FALSE(st.has_value());
  // The single byte over the limit is lost in rounding, so both sizes read 200 MB.
  EXPECT_EQ(st.error().text(), "file is too large for this conversion (200 MB, limit 200 MB)");
}

TEST_F(DataRun, UnknownFormats) {
  // The source is loaded first and the target is refused when it comes to writing, whereas an
  // unknown source is refused before its text is read.
  EXPECT_EQ(conv("csv", "zzz", "a\n1\n"), "error: cannot write zzz");
  EXPECT_EQ(conv("zzz", "json", "a"), "error: cannot read zzz");
}

TEST_F(DataRun, SheetsToCSVFiles) {
  // Four sheets for four naming rules: "data" equals "Data" when case is ignored and gets a
  // number, the empty name takes its position, and the slash becomes an underscore.
  std::string in = put("book.json", "{\"Data\":[{\"a\":1}],\"data\":[{\"b\":2}],\"\":[{\"c\":3}],\"x/y\":[{\"d\":\"q\"}]}");
  std::string out = path("book (csvs)");
  // The folder is made here because dataSheetsToCSVs does not make it.
  ASSERT_TRUE(mkdirAll(out).has_value());
  ASSERT_TRUE(dataSheetsToCSVs(ctx, in, out).has_value());
  EXPECT_EQ(get(out + "/Data.csv"), "a\n1\n");
  EXPECT_EQ(get(out + "/data (2).csv"), "b\n2\n");
  EXPECT_EQ(get(out + "/Sheet3.csv"), "c\n3\n");
  EXPECT_EQ(get(out + "/x_y.csv"), "d\nq\n");
}

TEST_F(DataRun, WorkbookAndMarkdownSheetsToCSVFiles) {
  // The first two tables take the heading above them as their name. The third has no heading of
  // its own and is named by its position, Table 3.
  std::string md = put("notes.md", "# Notes\n\n## Data\n\n| a |\n|---|\n| 1 |\n\n## data\n\n| b |\n|---|\n| 2 |\n\n"
                                   "| c |\n|---|\n| 3 |\n");
  std::string out = path("notes (csvs)");
  ASSERT_TRUE(mkdirAll(out).has_value());
  ASSERT_TRUE(dataSheetsToCSVs(ctx, md, out).has_value());
  EXPECT_EQ(get(out + "/Data.csv"), "a\n1\n");
  EXPECT_EQ(get(out + "/data (2).csv"), "b\n2\n");
  EXPECT_EQ(get(out + "/Table 3.csv"), "c\n3\n");

  // The text "1.50" must come back from the workbook with its last zero, next to a real number in
  // the same row.
  std::string json = put("wb.json", R"({"Sales 2024":[{"q":1,"v":"1.50"}],"Costs":[{"k":"x"}]})");
  std::string xlsx = path("wb.xlsx");
  ASSERT_TRUE(dataConvert(ctx, "json", "xlsx", json, xlsx).has_value());
  std::string folder = path("wb (csvs)");
  ASSERT_TRUE(mkdirAll(folder).has_value());
  ASSERT_TRUE(dataSheetsToCSVs(ctx, xlsx, folder).has_value());
  EXPECT_EQ(get(folder + "/Sales 2024.csv"), "q,v\n1,1.50\n");
  EXPECT_EQ(get(folder + "/Costs.csv"), "k\nx\n");
}

TEST_F(DataRun, TreesKeepKeyOrderAndNumberText) {
  ctx.Opts.setBool("compact", true);
  // The numbers are picked for forms that are easily lost: a trailing zero, a negative zero and an
  // exponent.
  const char* json = R"({"z":{"b":1.50,"a":-0,"big":1e3,"s":"x y","t":true,"l":[1,2]},"a":{"n":12}})";
  // YAML gives back the very text of the JSON, keys in order and numbers as they were written.
  EXPECT_EQ(conv("yaml", "json", conv("json", "yaml", json)), std::string(json) + "\n");
  // Through TOML the key order holds but numbers come back in plain form: 1.50 as 1.5, -0 as 0,
  // 1e3 as 1000.
  EXPECT_EQ(conv("toml", "json", conv("json", "toml", json)),
            R"({"z":{"b":1.5,"a":0,"big":1000,"s":"x y","t":true,"l":[1,2]},"a":{"n":12}})"
            "\n");
  // A single member r serves as the root element, and the list l has to come back as a list.
  EXPECT_EQ(conv("xml", "json", conv("json", "xml", R"({"r":{"b":1.50,"a":"x","l":[1,2]}})")),
            R"({"r":{"b":1.50,"a":"x","l":[1,2]}})"
            "\n");
  // Two sections of plain values, the shape INI can hold without flattening.
  EXPECT_EQ(conv("ini", "json", conv("json", "ini", R"({"s":{"b":1.50,"a":"x"},"t":{"z":-3}})")),
            R"({"s":{"b":1.50,"a":"x"},"t":{"z":-3}})"
            "\n");
}

TEST_F(DataRun, RoundTripThroughPython) {
  MQ_NEED_PYTHON();
  // Holds a comma and a line feed inside quotes, a column that is empty in both rows, and a column
  // with a number in one row and text in the other.
  std::string csv = "id,name.first,name.last,tags.0,tags.1,n\n1,Ann,\"Lee, Jr\",a,,1.50\n2,\"Bo\nB\",,,,x\n";
  std::string json = conv("csv", "json", csv);
  EXPECT_EQ(testkit::pyJSON(put("o.json", json)),
            "[[[\"id\", \"1\"], [\"name\", [[\"first\", \"Ann\"], [\"last\", \"Lee, Jr\"]]], [\"tags\", [\"a\"]], "
            "[\"n\", \"1.50\"]], [[\"id\", \"2\"], [\"name\", [[\"first\", \"Bo\\nB\"]]], [\"n\", \"x\"]]]\n");
  // The column tags.1 had no value in either row, so it left no trace in the JSON and is missing
  // from the header that comes back.
  std::string back = conv("json", "csv", json);
  EXPECT_EQ(testkit::pyCSV(put("o.csv", back)),
            "[\"id\", \"name.first\", \"name.last\", \"tags.0\", \"n\"]\n"
            "[\"1\", \"Ann\", \"Lee, Jr\", \"a\", \"1.50\"]\n"
            "[\"2\", \"Bo\\nB\", \"\", \"\", \"x\"]\n");
}

// Keys are joined with "." unescaped: a record whose two values would land in one column is refused,
// by every table target and by the row streams, naming the column.
TEST_F(DataRun, ValuesThatShareAColumnAreRefused) {
  const std::string refusal = "error: two values of one record would share the column \"a.b\"";
  for (const char* to : {"csv", "tsv", "xlsx", "ods", "html", "md", "sql", "txt"}) {
    // One object clashes here. In the next line the clash sits in the second record, after a good
    // one has been read.
    EXPECT_EQ(conv("json", to, R"({"a.b":1,"a":{"b":2}})"), refusal) << to;
    EXPECT_EQ(conv("json", to, R"([{"x":1},{"a.b":1,"a":{"b":2}}])"), refusal) << to;
  }
  // This pair goes through the NDJSON stream converter and not through sheets. The two keys stand
  // in the other order, and the message is the same.
  EXPECT_EQ(conv("ndjson", "csv", "{\"x\":1}\n{\"a\":{\"b\":2},\"a.b\":1}\n"), refusal);
  EXPECT_EQ(conv("yaml", "csv", "a.b: 1\na:\n  b: 2\n"), refusal);
  // A value under the empty key goes to a column called "value", which the first member already
  // fills.
  EXPECT_EQ(conv("json", "csv", R"({"value":1,"":2})"), "error: two values of one record would share the column \"value\"");
  // The same column from records of different shapes is one column, as before.
  EXPECT_EQ(conv("json", "csv", R"([{"a.b":1},{"a":{"b":2}}])"), "a.b\n1\n2\n");
}

// A one-column table's empty cell is written as "", so a CSV reader keeps its row.
TEST_F(DataRun, OneColumnEmptyCellsKeepTheirRows) {
  EXPECT_EQ(conv("json", "csv", R"([{"a":"x"},{"a":null},{"a":""},{"a":"y"}])"), "a\nx\n\"\"\n\"\"\ny\n");
  EXPECT_EQ(conv("json", "tsv", R"([{"a":"x"},{"a":null}])"), "a\nx\n\"\"\n");
  // A record without the key gives the same quoted cell as null, so three records stay three rows.
  EXPECT_EQ(conv("ndjson", "csv", "{\"a\":1}\n{\"a\":null}\n{}\n"), "a\n1\n\"\"\n\"\"\n");
  // With two columns the comma already marks the row, so empty cells stay unquoted.
  EXPECT_EQ(conv("json", "csv", R"([{"a":1,"b":null},{"a":null,"b":null}])"), "a,b\n1,\n,\n");
  MQ_NEED_PYTHON();
  EXPECT_EQ(testkit::pyCSV(put("one.csv", conv("json", "csv", R"([{"a":"x"},{"a":null},{"a":"y"}])"))),
            "[\"a\"]\n[\"x\"]\n[\"\"]\n[\"y\"]\n");
}

// Characters XML cannot hold are written as U+FFFD, as the other targets give them, not dropped.
TEST_F(DataRun, XMLWritesWhatItCannotHoldAsReplacement) {
  // XML 1.0 has no place for U+0000, U+0001 or half of a surrogate pair, and each becomes one
  // U+FFFD. The member v holds a real U+FFFD, which must pass through unchanged.
  std::string xml = conv("json", "xml", R"({"r":{"s":"a\u0000b","t":"\ud800","u":"x\udc00y","v":"\ufffd","w":"\u0001"}})");
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\n  <s>a\xEF\xBF\xBD" "b</s>\n  <t>\xEF\xBF\xBD</t>\n"
            "  <u>x\xEF\xBF\xBDy</u>\n  <v>\xEF\xBF\xBD</v>\n  <w>\xEF\xBF\xBD</w>\n</r>\n");
  MQ_NEED_PYTHON();
  std::string got = testkit::run({testkit::python(), "-c",
                                  "import xml.etree.ElementTree as E,sys,json\n"
                                  "print(json.dumps([e.text for e in E.parse(sys.argv[1]).getroot()]))",
                                  put("r.xml", xml)});
  EXPECT_EQ(got, "[\"a\\ufffdb\", \"\\ufffd\", \"x\\ufffdy\", \"\\ufffd\", \"\\ufffd\"]\n");
}

// A table document reaches a tree target one row at a time; what it writes is what the whole tree
// would have given, for one sheet and for several, empty sheets included.
class RowStream : public testkit::ConvTest {};

TEST_F(RowStream, WritesWhatTheWholeTreeWouldWrite) {
  // The first row becomes the header and the others the data, so at least one row is needed. The
  // rows are passed by value, and erasing the header changes just this copy.
  auto sheet = [](const char* name, std::vector<std::vector<std::string>> rows) {
    dSheet s;
    s.Name = name;
    s.T.Header = rows.front();
    rows.erase(rows.begin());
    s.T.Rows = rows;
    return s;
  };
  // One sheet with nested names, list columns and empty cells, one with a header and no rows, and
  // one document of three sheets with an empty one in the middle.
  std::vector<std::vector<dSheet>> docs = {
      {sheet("Sheet1", {{"id", "name.first", "tags.0", "tags.1", "note"}, {"1", "Ann", "x", "", "a \"q\"\nb"},
                        {"2", "", "", "", "true"}, {"-0", "Bo", "y", "z", "  lead"}})},
      {sheet("Sheet1", {{"a"}})},
      {sheet("People", {{"n", "v"}, {"1", "2.50"}}), sheet("Empty", {{"x"}}), sheet("Odd name", {{"k"}, {"null"}})},
  };
  for (const char* to : {"json", "ndjson", "yaml", "toml", "xml", "ini"}) {
    for (size_t d = 0; d < docs.size(); ++d) {
      bool one = std::string_view(to) == "toml" || std::string_view(to) == "ini";
      if (one && docs[d].size() > 1) continue;  // goes the tree's way
      // Made anew for each target, because writing may take the sheets out of the document.
      dDoc doc;
      doc.Src = "csv";
      doc.Sheets = docs[d];
      ASSERT_TRUE(d_streamsRows(doc, to)) << to;
      std::string out = path(std::string("s") + std::to_string(d) + "." + to);
      ASSERT_TRUE(dataWrite(ctx, to, doc, out).has_value()) << to;
      // A second copy of the same sheets for the expected side, built into a full tree and given
      // to the tree writers.
      dDoc whole;
      whole.Src = "csv";
      whole.Sheets = docs[d];
      auto tree = docTree(ctx, whole, to);
      ASSERT_TRUE(tree.has_value());
      strSink w;
      if (std::string_view(to) == "json") {
        (void)writeJSONAt(w, *tree, true, 0);
        w.put('\n');
      } else if (std::string_view(to) == "ndjson") {
        for (auto* r : d_recordsOf(*tree)) {
          (void)writeJSONAt(w, *r, false, 0);
          w.put('\n');
        }
      } else if (std::string_view(to) == "yaml") {
        ASSERT_TRUE(writeYAML(w, *tree).has_value());
      } else if (std::string_view(to) == "toml") {
        ASSERT_TRUE(writeTOML(w, *tree).has_value());
      } else if (std::string_view(to) == "ini") {
        ASSERT_TRUE(d_writeINI(w, *tree).has_value());
      } else {
        writeXML(w, *tree);
      }
      EXPECT_EQ(get(out), w.s) << to << " " << d;
    }
  }
  // Sheets of one name keep the first position and the last rows: that takes the whole tree.
  dDoc twice;
  // The tree holds a single key S with the rows of the second sheet. A stream would have written
  // the first sheet's rows before it met the second.
  twice.Sheets = {sheet("S", {{"a"}, {"1"}}), sheet("S", {{"a"}, {"2"}})};
  EXPECT_FALSE(d_streamsRows(twice, "json"));
  dDoc sections;
  // A header of Section, key and VALUE keeps a table from being streamed to INI, while JSON still
  // streams it.
  sections.Sheets = {sheet("S", {{"Section", "key", "VALUE"}, {"s", "k", "v"}})};
  EXPECT_FALSE(d_streamsRows(sections, "ini"));
  EXPECT_TRUE(d_streamsRows(sections, "json"));
  EXPECT_EQ(conv("json", "json", "[]"), "[]\n");
}

}  // namespace
}  // namespace mq
