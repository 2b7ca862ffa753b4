/*
 * Runs whole conversions between CSV, TSV, NDJSON, JSON and other formats and compares the exact
 * output text or error message. Most tests call conv, which writes the input into the test's
 * private folder, converts it to a newly numbered output and returns its text, or "error: " and
 * the message. Options and the cancel token live in ctx and stay set until the test ends, so the
 * order of the expectations within a test matters. The largest test converts its inputs both
 * directly and through dataLoad and dataWrite, and wants equal results. The peer tests hand our
 * output to python3, Miller and jq, and are skipped where these are missing.
 */
#include "dataconv/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "convcore/converter.h"
#include "dataconv/dispatch.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

using Streams = testkit::ConvTest;

TEST_F(Streams, DelimitedCopyKeepsRecordsAsRead) {
  // Rows keep their own width, here 3, 5 and 2 cells, with no padding to the first. The outer
  // spaces of " a " survive and force quotes, while the row of blank cells is dropped.
  EXPECT_EQ(conv("csv", "tsv", " a ,b,c\n1,2,3,4,5\n , ,\nx,y\n"), "\" a \"\tb\tc\n1\t2\t3\t4\t5\nx\ty\n");
  // Quotes follow the target's needs: b,c gains them because it now holds the delimiter, and q
  // loses them. The empty last cell stays as a trailing comma.
  EXPECT_EQ(conv("tsv", "csv", "a\tb,c\n\"q\"\t\n"), "a,\"b,c\"\nq,\n");
  // With no comma in the text the semicolon is found to be the delimiter.
  EXPECT_EQ(conv("csv", "tsv", "a;b;c\n1;2;3\n"), "a\tb\tc\n1\t2\t3\n");
  EXPECT_EQ(conv("csv", "tsv", " , \n,,\n"), "error: the file has no data");
  // The byte order mark is a separate literal because a hex escape takes as many hex digits as
  // follow, and the "a" would become part of \xBF.
  ctx.Opts.setBool("bom", true);
  EXPECT_EQ(conv("csv", "tsv", "a\n"), "\xEF\xBB\xBF" "a\n");
}

TEST_F(Streams, DelimiterOptionIsNotReadByTheCopy) {
  ctx.Opts.setText("delimiter", ";");
  // A split at the semicolon would give the cells a and b,c. Getting a;b and c shows that the
  // comma was chosen from the text, in spite of the option.
  EXPECT_EQ(conv("csv", "tsv", "a;b,c\n1;2,3\n"), "a;b\tc\n1;2\t3\n");
}

TEST_F(Streams, OneLongLineIsReadWithTheComma) {
  // Both candidate delimiters come only after 40,000 bytes. The semicolon stays inside the first
  // cell, and the output gains the final line feed that the input lacks.
  std::string line(40000, 'x');
  line += ";y,z";
  EXPECT_EQ(conv("csv", "tsv", line), std::string(40000, 'x') + ";y\tz\n");
}

TEST_F(Streams, CSVToNDJSON) {
  // A dot in a header nests the value, so b.c and b.d meet in one object b.
  EXPECT_EQ(conv("csv", "ndjson", "a,b.c,b.d\n1,x,y\n"), "{\"a\":1,\"b\":{\"c\":\"x\",\"d\":\"y\"}}\n");
  // TRUE becomes a boolean in lower case. The short row gets null for its missing cell, and the 5,
  // which has no header above it, is dropped.
  EXPECT_EQ(conv("csv", "ndjson", "a,b\n1,TRUE\n2\n3,4,5\n"), "{\"a\":1,\"b\":true}\n{\"a\":2,\"b\":null}\n{\"a\":3,\"b\":4}\n");
  EXPECT_EQ(conv("csv", "ndjson", "a,b\n"), "");
  EXPECT_EQ(conv("csv", "ndjson", " , \n"), "error: the file has no data");
  // Header names are trimmed before they are compared, so " x " and x clash and the second becomes
  // x_2. The empty third name is filled in from its position as col3.
  EXPECT_EQ(conv("tsv", "ndjson", " x \tx\t\n1\t2\t3\n"), "{\"x\":1,\"x_2\":2,\"col3\":3}\n");
  ctx.Opts.setBool("infer", false);
  // With inference off the 1 stays text. The empty cell under the dotted b.d is left out of its
  // record, whereas the empty cell under the plain b in the next check is written as "".
  EXPECT_EQ(conv("csv", "ndjson", "a,b.c,b.d\n1,x,\n"), "{\"a\":\"1\",\"b\":{\"c\":\"x\"}}\n");
  EXPECT_EQ(conv("csv", "ndjson", "a,b\n1,\n"), "{\"a\":\"1\",\"b\":\"\"}\n");
}

TEST_F(Streams, CSVToNDJSONWithoutHeader) {
  ctx.Opts.setBool("header", false);
  EXPECT_EQ(conv("csv", "ndjson", "x,y\n"), "{\"col1\":\"x\",\"col2\":\"y\"}\n");
  // The first row counts as data and sets two columns, so the one-cell second row is filled up
  // with null.
  EXPECT_EQ(conv("csv", "ndjson", "x,y\n1\n"), "{\"col1\":\"x\",\"col2\":\"y\"}\n{\"col1\":1,\"col2\":null}\n");
  ctx.Opts.setText("header", "false");  // only a boolean counts
  // The text "false" leaves the header on, so the only line is used up as column names and no
  // record remains.
  EXPECT_EQ(conv("csv", "ndjson", "x,y\n"), "");
}

TEST_F(Streams, NDJSONToCSV) {
  // Columns are the union of all keys in the order first seen. The second record adds b.c, which
  // also widens the first row, so the header is known only once the last record is read.
  EXPECT_EQ(conv("ndjson", "csv", "{\"a\":1}\n{\"b\":{\"c\":2}}\n"), "a,b.c\n1,\n,2\n");
  EXPECT_EQ(conv("ndjson", "csv", "[{\"a\":1},{\"a\":2}]"), "a\n1\n2\n");
  EXPECT_EQ(conv("ndjson", "csv", "[{\"a\":1},{\"a\":2}]\n[{\"a\":3},{\"a\":4}]\n"), "a\n1\n2\n3\n4\n");
  // List elements become columns numbered from 0, null and {} become empty cells, and 1.50 keeps
  // its digits. The cell holding a tab is quoted, as the tab is the delimiter here.
  EXPECT_EQ(conv("ndjson", "tsv", "{\"a\":\"x\\ty\",\"n\":null,\"t\":true,\"l\":[1.50,{}]}"),
            "a\tn\tt\tl.0\tl.1\n\"x\ty\"\t\ttrue\t1.50\t\n");
  EXPECT_EQ(conv("ndjson", "csv", "{}"), "error: the file has no data");
  EXPECT_EQ(conv("ndjson", "csv", "{\"a\":1}\n{"), "error: invalid JSON at line 2, column 2: unexpected EOF");
  // The empty list adds no row, and a bare value goes under a column named value.
  EXPECT_EQ(conv("ndjson", "csv", "[]\n5\n"), "value\n5\n");
}

// Every record brings keys of its own: the padded table is refused before anything is written.
TEST_F(Streams, NDJSONTooLargeTableIsRefusedAndLeavesNothing) {
  std::string nd;
  // About 4 MB of input, but padding 300,000 rows to 300,000 columns would take 90,000,000,000
  // cells, far over the limit of 1,073,741,824.
  for (int i = 0; i < 300000; ++i) nd += "{\"k" + std::to_string(i) + "\":1}\n";
  std::string in = put("wide.ndjson", nd);
  for (auto dst : {"csv", "tsv"}) {
    std::string out = path(std::string("wide.") + dst);
    auto st = dataConvert(ctx, "ndjson", dst, in, out);
    ASSERT_FALSE(st.has_value()) << dst;
    EXPECT_EQ(st.error().text(),
              "the table is too large for this conversion (300000 rows of 300000 columns, limit 1073741824 cells)")
        << dst;
  }
  // Only the input may be left in the folder, so neither an output nor a temporary file survives
  // the refusal. This has to come before conv is used below, as conv adds files of its own.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"wide.ndjson"});
  // A table within the budget, as wide as it is long, still converts.
  nd.clear();
  for (int i = 0; i < 300; ++i) nd += "{\"k" + std::to_string(i) + "\":1}\n";
  std::string got = conv("ndjson", "csv", nd);
  EXPECT_EQ(got.substr(0, 9), "k0,k1,k2,");
  // One header line and 300 records give 301 line feeds.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 301);
}

TEST_F(Streams, SourcesInOtherEncodings) {
  std::string le("\xFF\xFE", 2);
  for (char c : std::string("a;b\n\xE9;2\n")) {
    // UTF-16LE puts the low byte first, so each character here is its byte and then a zero. The
    // lengths are given explicitly because a zero byte would otherwise end the literal.
    le += c == '\xE9' ? std::string("\xE9\0", 2) : std::string(1, c) + std::string(1, '\0');
  }
  EXPECT_EQ(conv("csv", "ndjson", le), "{\"a\":\"\xC3\xA9\",\"b\":2}\n");
  // A lone E9 or 80 is not valid UTF-8, so the text is read as Windows-1252, where they are é and
  // the euro sign.
  EXPECT_EQ(conv("csv", "tsv", "n,x\ncaf\xE9,\x80\n"), "n\tx\ncaf\xC3\xA9\t\xE2\x82\xAC\n");
  EXPECT_EQ(conv("ndjson", "csv", "\xEF\xBB\xBF{\"k\":\"v\"}"), "k\nv\n");
}

TEST_F(Streams, NDJSONToJSONKeepsOneList) {
  // The elements of the line's list become the elements of the output; keeping the line as one
  // value would have given a list inside a list.
  EXPECT_EQ(conv("ndjson", "json", "[{\"a\":1},{\"a\":2}]"), "[\n  {\n    \"a\": 1\n  },\n  {\n    \"a\": 2\n  }\n]\n");
}

// JSON and NDJSON lists go record by record to every target but csv and tsv from ndjson (their own
// stream); each output, or refusal, must be the one that reading the whole tree gives.
TEST_F(Streams, RecordsWriteWhatTheWholeTreeWould) {
  // The checks near the end of this test pick entries by index, up to inputs[18], so a new entry
  // goes after that one or those indexes must change.
  struct {
    const char* src;
    std::string text;
  } inputs[] = {
      {"json", R"([{"b":1,"a":[1.50,true,null]},{"a":{"x":"\u00e9\ud83d\ude00 \u001b"},"c":"tab\t","b":-0}])"},
      {"json", R"([{"x":1,"y":{"p":2,"p":3},"x":4},{"y":{"q":[]},"z":{}}])"},
      {"json", R"([{"n":1.0},{"n":1e3},{"n":12345678901234567890123},{"n":-1.5E-7},{"n":0}])"},
      {"json", R"([1,"s",null,[],{},[1,[2,{"k":"v"}]],{"a":[]},true])"},
      {"json", R"([{"a":1},5,{"b":{"c":[1,2]}},"x"])"},
      {"json", R"([{"@id":7,"#text":"t","first name":"x","a@b":[1,2]},{"1st":null,"":"e"}])"},
      {"json", "[{\"s\":\"a\\nb\",\"t\":\"true\",\"u\":\"123\",\"v\":\"\",\"w\":\" lead\",\"d\":\"\\u007f\"}]"},
      {"json", "[{\"bad\":\"\xFF\xFE ok\",\"lone\":\"\\ud800\"}]"},
      {"json", "  [ ]  not JSON after the list"},
      {"json", "[{\"a\":1}] [2]"},
      {"json", R"({"a":[{"x":1}]})"},
      {"json", R"("just a string")"},
      {"json", " \n "},
      {"json", R"([{"a":1},)"},
      {"json", "[1 2]"},
      {"json", "[1,]"},
      {"json", R"([{"a":}])"},
      {"json", "["},
      {"json", std::string(1001, '[')},
      {"json", std::string("\xFF\xFE[\0{\0\"\0k\0\"\0:\0\"\0\xE9\0\"\0}\0]\0", 24)},
      {"json", R"({"rows":[{"a":1},{"b":2}]})"},
      {"json", R"({"a":{"b":[1,{"c":[]},[2],null]}})"},
      {"json", R"({"a":{"b":{"c":[]}}})"},
      {"json", R"({"my key":{"b.c":[{"k":1},{"k":{"z":2}}]}})"},
      {"json", R"({"":{"":[{"":1}]}})"},
      {"json", R"({"@x":[{"a":1}]})"},
      {"json", R"({"#text":{"k":[1]}})"},
      {"json", R"({"a":[{"x":1}],"a":[{"y":2}]})"},
      {"json", R"({"a":[{"x":1}],"b":[{"y":2}]})"},
      {"json", R"({"a":[1],"b":"c"})"},
      {"json", R"({"users":[{"name":"a"},{"name":"b","x":{"y":1}}],"orders":[{"id":1},{"id":2,"t":[]}]})"},
      {"json", R"({"users":[{"name":"a"}],"orders":[]})"},
      {"json", R"({"rows":[{"a":1},{"b":[1,2]},[]],"source":"bench","meta":{"n":2.50,"e":{}},"z":[],"q":null})"},
      {"json", R"({"a":1,"b":true})"},
      {"json", R"({"a.b":[{"x":1}],"c":[{"y":1}]})"},
      {"json", R"({"a":[{"x.y":1}],"c":[{"y":1}]})"},
      {"json", R"({"a":[{"x":1}],"b":[{"y":2}],})"},
      {"json", R"({"a":[{"x":1}],"b":[{"y":2}]} trailing)"},
      {"json", R"({"a":{}})"},
      {"json", R"({"k":"v"})"},
      {"json", R"({"a":[1,2]} trailing)"},
      {"json", R"({"a":[1,2])"},
      {"json", R"({"a":[1,2],})"},
      {"json", "{\"a\":" + std::string(999, '[')},
      {"json", "{\"a\":[" + std::string(998, '[') + std::string(998, ']') + "]}"},
      {"json", "{\"a\":[" + std::string(999, '[') + std::string(999, ']') + "]}"},
      {"json", std::string(1000, '[') + std::string(1000, ']')},
      {"json", std::string(1001, '[') + std::string(1001, ']')},
      {"ndjson", "{\"a\":1}\n{\"b\":{\"c\":2}}\n\"s\"\n"},
      {"ndjson", R"([{"a":1},{"a":2}])"},
      {"ndjson", "[{\"a\":1}]\n[{\"b\":2}]\n"},
      {"ndjson", "[] 5"},
      {"ndjson", "[]"},
      {"ndjson", "1 2 3"},
      {"ndjson", "{\"a\":1} garbage"},
      {"ndjson", "[1,2] ]"},
      {"ndjson", ""},
      {"ndjson", "{\"k\":\"v\"}\n{\"k\":[1,{\"z\":null}]}\n"},
  };
  // Outputs are compared as raw bytes, the zipped xlsx and ods included, so both routes must build
  // the same archive and not just the same cells.
  const char* targets[] = {"csv", "tsv", "xlsx", "ods", "html", "md", "json", "ndjson",
                           "yaml", "toml", "xml", "ini", "sql", "txt"};
  ASSERT_EQ(::mkdir(path("rec").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("whole").c_str(), 0755), 0);
  int n = 0;
  for (auto& c : inputs) {
    // n is raised before use, so the number in a file name or failure message is one more than the
    // index: in14.json holds inputs[13].
    std::string in = put(std::string("in") + std::to_string(++n) + "." + c.src, c.text);
    for (std::string_view to : targets) {
      if (to == c.src || (std::string_view(c.src) == "ndjson" && (to == "csv" || to == "tsv"))) continue;
      // One file name on both sides: the SQL table is named after it.
      std::string a = path("rec/out." + std::string(to)), b = path("whole/out." + std::string(to));
      auto st = dataConvert(ctx, c.src, to, in, a);
      std::string got = st ? get(a) : "error: " + st.error().text();
      std::string want;
      // This is the reference: the file becomes one tree, which is then written. A failure of
      // either step takes the same "error: " form as above, so refusals must agree word for word,
      // positions included.
      auto doc = dataLoad(ctx, c.src, in);
      if (!doc) {
        want = "error: " + doc.error().text();
      } else {
        auto wst = dataWrite(ctx, to, *doc, b);
        want = wst ? get(b) : "error: " + wst.error().text();
      }
      EXPECT_EQ(got, want) << c.src << " " << n << " to " << to;
      (void)::unlink(a.c_str());
      (void)::unlink(b.c_str());
    }
  }
  // Which of them go record by record, the others being read whole.
  struct {
    std::string text;
    bool streams;
  } shapes[] = {
      {"[1]", true},          {R"({"a":{"b":[1]}})", true}, {R"({"a":[1]} x)", false}, {R"({"a":[1],"a":[2]})", false},
      {R"({"a":{}})", false}, {R"({"a":[1])", false},       {"\"s\"", false},           {"{\"a\":[" + std::string(999, '[') + "]}", false},
  };
  for (auto& c : shapes) {
    // The result has two layers: the outer one says that open itself worked, the inner one whether
    // the file can go record by record. A broken text such as {"a":[1] must pass the first and
    // fail the second, so open declines it without an error.
    auto r = dJSONRecords::open(ctx, put("shape.json", c.text), false);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->has_value(), c.streams) << c.text;
  }
  // An object of several members is read member by member for a table target, unless keys could
  // flatten alike or the file is broken.
  struct {
    std::string text;
    size_t sheets;  // 0: read whole
  } objects[] = {
      {R"({"a":[{"x":1}],"b":[{"y":2}]})", 2}, {R"({"a":[{"x":1}],"b":[]})", 1},    {R"({"a":1,"b":[2]})", 1},
      {R"({"a":[{"x":1}],"a":[{"y":2}]})", 0}, {R"({"a.b":1,"c":2})", 0},          {R"({"a":[{"":1}],"c":2})", 0},
      {R"({"a":1})", 0},                       {R"({"a":[{"x":1}],"b":[{"y":2}])", 0},
  };
  for (auto& c : objects) {
    auto r = dataJSONObjectSheets(ctx, put("object.json", c.text));
    ASSERT_TRUE(r.has_value()) << c.text;
    // The count is not the number of members: two filled lists give 2, but a filled list beside an
    // empty one, or beside a plain number, gives 1.
    EXPECT_EQ(*r ? (*r)->size() : 0, c.sheets) << c.text;
  }
  // A few of them spelled out.
  EXPECT_EQ(conv("json", "csv", inputs[1].text), "x,y.p,y.q,z\n4,3,,\n,,,\n");
  // An object of several members becomes a single row, with the positions of the list elements,
  // from 0, worked into the column names.
  EXPECT_EQ(conv("json", "csv", R"({"rows":[{"a":1},{"b":[1,2]},[]],"source":"s","meta":{"n":2.50,"e":{}},"z":[]})"),
            "rows.0.a,rows.1.b.0,rows.1.b.1,rows.2,source,meta.n,meta.e,z\n1,1,2,,s,2.50,,\n");
  // Numbers are copied as written: 1e3 is not turned into 1000 and the 23-digit integer is not
  // rounded.
  EXPECT_EQ(conv("json", "ndjson", inputs[2].text),
            "{\"n\":1.0}\n{\"n\":1e3}\n{\"n\":12345678901234567890123}\n{\"n\":-1.5E-7}\n{\"n\":0}\n");
  EXPECT_EQ(conv("json", "ndjson", inputs[0].text).substr(0, 80),
            "{\"b\":1,\"a\":[1.50,true,null]}\n{\"a\":{\"x\":\"\xC3\xA9\xF0\x9F\x98\x80 \\u001b\"},\"c\":\"tab\\t\",\"b\":-0}\n");
  // The plain values 5 and x come first although they are elements 2 and 4, because a key written
  // after a section heading would belong to that section. Top elements count from 1, the nested
  // list from 0.
  EXPECT_EQ(conv("json", "ini", inputs[4].text), "2 = 5\n4 = x\n\n[1]\na = 1\n\n[3]\nb.c.0 = 1\nb.c.1 = 2\n");
  // A TOML document must be a table at the top, so the list is put under the key rows.
  EXPECT_EQ(conv("json", "toml", inputs[4].text), "rows = [{ a = 1 }, 5, { b = { c = [1, 2] } }, \"x\"]\n");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <item>1</item>\n  <item>s</item>\n"
                    "  <item/>\n  <item>\n  </item>\n  <item/>\n  <item>\n    <item>1</item>\n";
  // Only the start is compared, up to the first element of the nested list. null and {} both give
  // <item/>, while the empty list gets an opening and a closing tag.
  EXPECT_EQ(conv("json", "xml", inputs[3].text).substr(0, xml.size()), xml);
  // The text is nine characters long, so column 10 is the place just after its end.
  EXPECT_EQ(conv("json", "csv", inputs[13].text), "error: invalid JSON at line 1, column 10: unexpected EOF");
  // 1,001 brackets are opened and none is closed; the depth is reported and not the early end.
  EXPECT_EQ(conv("json", "yaml", inputs[18].text), "error: the JSON is nested more than 1000 levels deep");
  // The objects around a list count towards the nesting limit, as they do in the whole tree (a list
  // of lists is one line of the whole).
  std::string deep = "{\"a\":[" + std::string(998, '[') + std::string(998, ']') + "]}";
  // One object, its list and 998 more lists make exactly 1,000 levels, which passes; the 999 lists
  // below make 1,001.
  EXPECT_EQ(conv("json", "ndjson", deep), deep + "\n");
  deep = "{\"a\":[" + std::string(999, '[') + std::string(999, ']') + "]}";
  EXPECT_EQ(conv("json", "ndjson", deep), "error: the JSON is nested more than 1000 levels deep");
}

TEST_F(Streams, CancelledJobStopsAtTheNextCheck) {
  std::string text = "a,b\n";
  for (int i = 0; i < 20000; ++i) text += "1,2\n";
  // The token is cancelled before the first conversion begins and stays so. The 20,000 records are
  // needed to reach a check at all, as the one-line copy at the end shows.
  ctx.Ctx = newCancel();
  ctx.Ctx->cancel();
  EXPECT_EQ(conv("csv", "tsv", text), "error: cancelled");
  EXPECT_EQ(conv("csv", "ndjson", text), "error: cancelled");
  std::string nd;
  for (int i = 0; i < 20000; ++i) nd += "{\"a\":1}\n";
  EXPECT_EQ(conv("ndjson", "csv", nd), "error: cancelled");
  // Small conversions end before the first check.
  EXPECT_EQ(conv("csv", "tsv", "a\n"), "a\n");
}

TEST_F(Streams, PeersReadTheOutput) {
  MQ_NEED_PYTHON();
  // The cells hold what most easily breaks on the way: a line feed within quotes, a doubled quote
  // and a letter outside ASCII.
  std::string csv = "id,name.first,name.last,note\n1,Ann,Lee,\"two\nlines\"\n2,Bo,\"O\"\"Neil\",caf\xC3\xA9\n";
  std::string nd = conv("csv", "ndjson", csv);
  std::string ndPath = put("check.ndjson", nd);
  // Each line is parsed alone, so the line feed in the note must have been escaped. Objects are
  // printed as lists of pairs, which makes key order part of the comparison.
  EXPECT_EQ(testkit::pyJSON(ndPath, true),
            "[[\"id\", \"1\"], [\"name\", [[\"first\", \"Ann\"], [\"last\", \"Lee\"]]], [\"note\", \"two\\nlines\"]]\n"
            "[[\"id\", \"2\"], [\"name\", [[\"first\", \"Bo\"], [\"last\", \"O\\\"Neil\"]]], [\"note\", \"caf\xC3\xA9\"]]\n");
  std::string back = conv("ndjson", "csv", nd);
  EXPECT_EQ(testkit::pyCSV(put("back.csv", back)),
            "[\"id\", \"name.first\", \"name.last\", \"note\"]\n"
            "[\"1\", \"Ann\", \"Lee\", \"two\\nlines\"]\n"
            "[\"2\", \"Bo\", \"O\\\"Neil\", \"caf\xC3\xA9\"]\n");
  std::string tsv = conv("csv", "tsv", csv);
  EXPECT_EQ(testkit::pyCSV(put("back.tsv", tsv), '\t'),
            "[\"id\", \"name.first\", \"name.last\", \"note\"]\n"
            "[\"1\", \"Ann\", \"Lee\", \"two\\nlines\"]\n"
            "[\"2\", \"Bo\", \"O\\\"Neil\", \"caf\xC3\xA9\"]\n");
}

// Miller and jq, given the same inputs, see the same records.
TEST_F(Streams, MillerAndJqAgree) {
  MQ_NEED("mlr");
  MQ_NEED("jq");
  std::string csv = "id,name.first,name.last,city,score\n1,Ann,Lee,Oslo,10\n2,Bo,\"O,Neil\",\"New\nYork\",\n3,Cy,Xu,Rome,7\n";
  std::string in = put("peer.csv", csv);
  std::string ours = conv("csv", "ndjson", csv);
  // Both sides pass through jq with sorted keys, so only the records are compared, not key order
  // or spacing.
  std::string oursNorm = testkit::run({"jq", "-c", "-S", "."}, ours);
  std::string mlrOut = testkit::run({"mlr", "--icsv", "--ojsonl", "cat", in});
  // Miller writes an empty cell as an empty text where we infer null.
  std::string mlrNorm = testkit::run({"jq", "-c", "-S", "with_entries(if .value == \"\" then .value = null else . end)"}, mlrOut);
  EXPECT_EQ(oursNorm, mlrNorm);

  // (Miller numbers list elements from 1, so the records hold objects only.)
  std::string nd = "{\"a\":1,\"b\":{\"c\":\"x\"}}\n{\"b\":{\"c\":\"y\",\"d\":{\"e\":2}},\"e\":\"q,r\"}\n";
  std::string ndIn = put("peer.ndjson", nd);
  std::string ourCSV = conv("ndjson", "csv", nd);
  // flatten joins nested keys with dots and unsparsify gives every record the union of the keys,
  // here a, b.c, b.d.e and e, which is the padding our CSV has to match.
  std::string mlrCSV = testkit::run({"mlr", "--ijsonl", "--ocsv", "flatten", "then", "unsparsify", ndIn});
  EXPECT_EQ(ourCSV, mlrCSV);

  std::string json = "[{\"k\":1,\"v\":[true,null]},{\"k\":2,\"v\":{\"x\":\"y\"}}]";
  std::string jsIn = put("peer.json", json);
  std::string ourND = conv("json", "ndjson", json);
  // No key sorting here: the two outputs must be equal byte for byte.
  EXPECT_EQ(ourND, testkit::run({"jq", "-c", ".[]", jsIn}));
}

// A pipe with no writer behind a data name reads as empty: every path says so, or for NDJSON (whose
// empty file is a stream of no values) writes the empty table, and none waits.
TEST_F(Streams, PipeWithoutWriterDoesNotWait) {
  // The pipe is called .csv for the NDJSON source too, since the format is passed to dataConvert
  // as an argument.
  std::string fifo = path("pipe.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (auto [src, dst] : {std::pair{"csv", "tsv"}, {"csv", "ndjson"}, {"csv", "json"}, {"ndjson", "csv"}}) {
    std::string out = path(std::string("p.") + dst);
    auto st = dataConvert(ctx, src, dst, fifo, out);
    if (std::string_view(src) == "ndjson") {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(get(out), "value\n");
      continue;
    }
    ASSERT_FALSE(st.has_value()) << src << " to " << dst;
    EXPECT_EQ(st.error().text(), "the file has no data") << src << " to " << dst;
  }
}

}  // namespace
}  // namespace mq
