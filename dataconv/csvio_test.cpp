/*
 * Checks CSV handling from both ends: guessing a delimiter from a sample, splitting text into
 * records, loading records as a named table, making UTF-8 copies for other programs, and writing
 * tables back out. Cases mostly go through real files: put stores the input, the code under test
 * reads or writes a path, and get or python's csv module shows the result. Tests on the CSV
 * fixture share its ctx between calls, so an option set early in a test still holds for later
 * loads and writes there.
 */
#include "dataconv/csvio.h"

#include "dataconv/testkit.h"

namespace mq {
namespace {

using testkit::DataTest;
using rows = std::vector<std::vector<std::string>>;

// The counts decide these cases: in the second sample semicolons give three fields on every line
// and commas two, and the semicolon wins. In the tie, either one splits the first line in two and
// no later line repeats that count, so the comma is kept.
TEST(CSVDetect, Guesses) {
  struct {
    const char* name;
    std::string sample;
    char32_t want;
  } cases[] = {
      {"semicolons, one quoted comma", "a;b;c\n1;\"x,y\";3\n4;5;6\n", ';'},
      {"both consistent, more semicolons", "a;b;c,d\na;b;c,d\na;b;c,d\n", ';'},
      {"tie keeps the earlier candidate", "a,b;c\nx,y,z\nx,y,z\n", ','},
      {"one line without line feed", "a;b;c", ','},
      {"bars", "x|y\nx|y\n", '|'},
      {"tabs", "a\tb\n1\t2\n", '\t'},
      {"nothing in the first line", "abc\n1;2\n", ','},
      {"empty", "", ','},
      {"quoted line feed does not end the line", "\"a\nb\";c;d\n1;2;3\n", ';'},
  };
  for (auto& c : cases) EXPECT_EQ(d_detectDelim(c.sample), c.want) << c.name;
}

TEST(CSVDetect, StopsAfterThirtyLines) {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "a;b\n";
  // These lines outnumber the first thirty and hold more fields, so over the whole sample the
  // semicolon would fit just 30 lines of 130.
  for (int i = 0; i < 100; ++i) s += "a,b,c,d\n";
  EXPECT_EQ(d_detectDelim(s), U';');
}

class CSV : public DataTest {
 protected:
  rows read(std::string_view text, std::optional<char32_t> delim = U',') {
    auto r = d_newCSVReader(put("in.csv", text), delim);
    // A fatal ASSERT needs a function returning void, so the failure is only recorded here and an
    // empty result goes back to the caller.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    rows out;
    if (!r) return out;
    csvRecord rec;
    for (;;) {
      auto more = (*r)->next(rec);
      EXPECT_TRUE(more.has_value());
      // Stops on an error as well as at the end of input; without the first check a failing reader
      // would be dereferenced.
      if (!more || !*more) break;
      // rec is reused by the next call, so its fields are kept as strings of their own.
      out.push_back(rec.strings());
    }
    return out;
  }
  convCtx ctx;
};

// A quote opens a quoted field only as the field's first character. Inside one, a quote closes it
// only before a delimiter, a line end or the end of input: in "a"b,c" the second quote is followed
// by b, so it stays as text and the comma after it is data too.
TEST_F(CSV, ReaderRules) {
  struct {
    const char* name;
    std::string text;
    rows want;
  } cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb", {{"a"}, {"b"}}},
      {"ragged", "a\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},
      {"quoted delimiter and line break", "\"x,y\",\"1\n2\"\n", {{"x,y", "1\n2"}}},
      {"doubled quote", "\"a\"\"b\"\n", {{"a\"b"}}},
      {"quote inside unquoted field", "a\"b,c\n", {{"a\"b", "c"}}},
      {"stray quote inside quotes", "\"a\"b,c\"\n", {{"a\"b,c"}}},
      {"unclosed quote runs to the end", "\"abc\ndef", {{"abc\ndef"}}},
      {"leading space kept", " a, \"b\"\n", {{" a", " \"b\""}}},
      {"lone carriage return kept", "a\rb,c\n", {{"a\rb", "c"}}},
      {"trailing carriage return dropped", "a,b\r", {{"a", "b"}}},
      {"trailing delimiter", "a,\n", {{"a", ""}}},
      {"quoted then end of input", "\"a\",", {{"a", ""}}},
      {"crlf inside quotes is a line feed", "\"a\r\nb\"\n", {{"a\nb"}}},
  };
  for (auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.name;
}

TEST_F(CSV, MultiByteDelimiterAndLongFields) {
  // U+00A7 is two bytes in UTF-8, and it must also be recognised right after a closing quote. The
  // literal is split because a hex escape would take the following b as another digit.
  EXPECT_EQ(read("a\xC2\xA7" "b\n\"x\"\xC2\xA7y\n", U'\u00A7'), (rows{{"a", "b"}, {"x", "y"}}));
  std::string big(200000, 'q');
  EXPECT_EQ(read("\"" + big + "\",z\n"), (rows{{big, "z"}}));
}

TEST_F(CSV, RefusesUnusableDelimiter) {
  for (char32_t d : {U'\0', U'"', U'\r', U'\n', U'\uFFFD'}) {
    auto r = d_newCSVReader(put("d.csv", "a"), d);
    // The cast prints the code point as a number; a char32_t cannot be streamed to a narrow stream
    // in C++20.
    EXPECT_FALSE(r.has_value()) << uint32_t(d);
  }
}

TEST_F(CSV, LoadDropsBlankRecordsAndNames) {
  // A record whose cells are empty or just spaces counts as blank, so 1,2 is the only row left.
  auto t = loadCSV(ctx, put("a.csv", "a,b\n,\n , \n1,2\n"), std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Header, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->Rows, (rows{{"1", "2"}}));

  // With no header the first record is data: its width of three gives the made-up names, and it
  // stays as row 0.
  ctx.Opts.setBool("header", false);
  t = loadCSV(ctx, put("b.csv", "x,y,z\n1\n"), std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Header, (std::vector<std::string>{"col1", "col2", "col3"}));
  ASSERT_EQ(t->Rows.size(), 2u);
  EXPECT_EQ(t->Rows[0], (std::vector<std::string>{"x", "y", "z"}));
  // The second record has one cell, and asking for a column past it yields empty text.
  EXPECT_EQ(dTable::cell(t->Rows[1], 2), "");
}

TEST_F(CSV, DelimiterOption) {
  ctx.Opts.setText("delimiter", ",");
  // The option outranks the tab passed as an argument, so the tab remains inside the second name.
  auto t = loadCSV(ctx, put("a.tsv", "a,b\tc\n1,2\n"), U'\t');
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Header, (std::vector<std::string>{"a", "b\tc"}));
  // Two spellings are accepted for a tab: the word, and a backslash followed by t.
  for (const char* tab : {"tab", "\\t"}) {
    ctx.Opts.setText("delimiter", tab);
    t = loadCSV(ctx, put("b.csv", "a\tb,c\n"), std::nullopt);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Header, (std::vector<std::string>{"a", "b,c"}));
  }
  ctx.Opts.setText("delimiter", "");
  t = loadCSV(ctx, put("c.csv", "a;b\n1;2\n"), std::nullopt);
  ASSERT_TRUE(t.has_value());
  // A split at commas would give one column, so two show that the semicolon was found in the text.
  EXPECT_EQ(t->Header.size(), 2u);
}

// The copy another program is given is the text as our reader reads it, in UTF-8 with commas:
// python3's csv module reads the same records from it.
TEST_F(CSV, CopyInUTF8WithCommas) {
  MQ_NEED_PYTHON();
  struct {
    const char* name;
    // The UTF-16 sample contains NUL bytes, so it is built with its length: 2 for the mark, 20 and
    // 24 for the lines, 46 in all. A plain literal would end at the first NUL.
    std::string bytes;
  } cases[] = {
      {"cp1252.csv", "name;city\nAnna;Z\xFCrich\n\"Lee; J\";\"a \"\"b\"\"\nc\"\n"},
      {"utf16.csv", std::string("\xFF\xFEn\0a\0m\0e\0;\0c\0i\0t\0y\0\n\0A\0n\0n\0a\0;\0Z\0\xFC\0r\0i\0c\0h\0\n\0", 46)},
  };
  for (const auto& c : cases) {
    const std::string out = path(std::string("copy-") + c.name);
    ASSERT_TRUE(dataCSVAsUTF8(ctx, put(c.name, c.bytes), out)) << c.name;
    std::string want = "[\"name\", \"city\"]\n[\"Anna\", \"Z\u00fcrich\"]\n";
    if (std::string_view(c.name) == "cp1252.csv") want += "[\"Lee; J\", \"a \\\"b\\\"\\nc\"]\n";
    EXPECT_EQ(testkit::pyCSV(out), want) << c.name;
  }
}

// The copy another program reads quotes every cell that is not a number as our own sheets write
// one, so a reader told that quoted fields are text keeps them as written; python's csv reads the
// same cells back.
TEST_F(CSV, CopyForAnotherReaderQuotesTextCells) {
  std::string out = path("copy.csv");
  ASSERT_TRUE(dataCSVAsUTF8(ctx, put("t.csv", "007,1.50,3.25,,x,-12,12345678901234567890,TRUE\n"), out));
  // Reading 007 or 1.50 as a number would lose the zeros, and twenty digits do not fit a double
  // exactly, so these are quoted; 3.25 and -12 survive and stay bare, as does the empty cell.
  EXPECT_EQ(get(out), "\"007\",\"1.50\",3.25,,\"x\",-12,\"12345678901234567890\",\"TRUE\"\n");
  EXPECT_EQ(testkit::pyCSV(out), "[\"007\", \"1.50\", \"3.25\", \"\", \"x\", \"-12\", \"12345678901234567890\", \"TRUE\"]\n");
}

TEST_F(CSV, NothingButBlankRecords) {
  auto t = loadCSV(ctx, put("a.csv", " , \n\n,,\n"), std::nullopt);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "the file has no data");
}

TEST_F(CSV, WriterQuoting) {
  dTable t;
  t.Header = {"h1", "h2", "h3", "h4", "h5"};
  // The short second row is padded to the five header columns, giving x and four commas.
  t.Rows = {{"a,b", " lead", "say \"hi\"", "\\.", ""}, {"x"}};
  std::string out = path("o.csv");
  ASSERT_TRUE(writeCSVTable(ctx, out, t, U',').has_value());
  EXPECT_EQ(get(out), "h1,h2,h3,h4,h5\n\"a,b\",\" lead\",\"say \"\"hi\"\"\",\"\\.\",\nx,,,,\n");
}

TEST_F(CSV, WriterQuotesWhatNeedsIt) {
  std::string out = path("q.csv");
  outFile f;
  ASSERT_TRUE(f.open(out, &ctx).has_value());
  // With a tab as delimiter a comma needs no quotes. Leading Unicode spaces do but a trailing
  // space does not, and \. counts only when it is the whole field.
  csvWriter w(f, U'\t');
  struct {
    const char* field;
    bool quoted;
  } cases[] = {
      {"plain", false}, {"a\tb", true},      {"a,b", false},    {"\xC2\xA0nbsp", true}, {"x\ry", true},
      {"x\ny", true},   {"in\"side", true},  {"", false},       {"\\.", true},          {"\\.x", false},
      {"tail ", false}, {"\xE3\x80\x80" "ideographic space", true},
  };
  for (auto& c : cases) EXPECT_EQ(w.needsQuotes(c.field), c.quoted) << c.field;
}

TEST_F(CSV, WriterCRLFMode) {
  std::string out = path("crlf.csv");
  outFile f;
  ASSERT_TRUE(f.open(out, &ctx).has_value());
  csvWriter w(f, U',', true);
  // In this mode a line feed is written as CR LF and a carriage return in the field is dropped, so
  // c\r\nd does not gain a second one. The field lone\rcr loses its only one yet is still quoted.
  for (const char* field : {"a\nb", "c\r\nd", "lone\rcr", "q\"\n"}) w.field(field);
  w.end();
  w.field("x");
  w.end();
  ASSERT_TRUE(f.close().has_value());
  EXPECT_EQ(get(out), "\"a\r\nb\",\"c\r\nd\",\"lonecr\",\"q\"\"\r\n\"\r\nx\r\n");
}

TEST_F(CSV, ByteOrderMark) {
  dTable t;
  t.Header = {"a"};
  ctx.Opts.setBool("bom", true);
  ASSERT_TRUE(writeCSVTable(ctx, path("b.csv"), t, U',').has_value());
  EXPECT_EQ(get(path("b.csv")), "\xEF\xBB\xBF" "a\n");
  ctx.Opts.setText("bom", "true");  // only a boolean counts
  ASSERT_TRUE(writeCSVTable(ctx, path("c.csv"), t, U',').has_value());
  EXPECT_EQ(get(path("c.csv")), "a\n");
}

TEST_F(CSV, PythonReadsWhatWeWrite) {
  MQ_NEED_PYTHON();
  dTable t;
  t.Header = {"name", "note", "x"};
  // The cells cover what each delimiter makes special: the tab cell needs quotes only in the
  // second file. The CR LF inside a cell must come back unchanged.
  t.Rows = {{"caf\xC3\xA9", "two\nlines, \"quoted\"", " spaced"}, {"tab\there", "\\.", "cr\r\nlf"}, {"only"}};
  for (char d : {',', '\t'}) {
    std::string out = path(d == ',' ? "p.csv" : "p.tsv");
    ASSERT_TRUE(writeCSVTable(ctx, out, t, char32_t(d)).has_value());
    EXPECT_EQ(testkit::pyCSV(out, d),
              "[\"name\", \"note\", \"x\"]\n"
              "[\"caf\xC3\xA9\", \"two\\nlines, \\\"quoted\\\"\", \" spaced\"]\n"
              "[\"tab\\there\", \"\\\\.\", \"cr\\r\\nlf\"]\n"
              "[\"only\", \"\", \"\"]\n");
  }
}

}  // namespace
}  // namespace mq
