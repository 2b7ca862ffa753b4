/*
 * Checks the conversions between tables and trees on small literal inputs. Most tests loop over
 * cases and print the failing input. Trees are read from JSON by parse and compared as text
 * through compact; headers, rows and whole documents come from comma-separated strings by way of
 * split and tableDoc. Because text is compared, the order of members and the difference between 1
 * and "1" both count.
 */
#include "dataconv/mapping.h"

#include "convcore/converter.h"
#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

std::string compact(const dValue& v) {
  strSink s;
  EXPECT_TRUE(writeJSON(s, v, false).has_value());
  return s.s;
}

// A parse failure is recorded without ending the test, which then goes on with a null value.
dValue parse(std::string_view text) {
  textBuf tb(text);
  auto v = parseJSONTree(tb);
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : dValue();
}

// There is no quoting, so a cell cannot hold a comma. "7," gives two cells, the second empty, and
// an empty string gives one empty cell.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t c = s.find(',', b);
    out.emplace_back(s.substr(b, c == std::string_view::npos ? std::string_view::npos : c - b));
    if (c == std::string_view::npos) return out;
    b = c + 1;
  }
}

// The cases pin down how blank cells, clashing names and digit keys interact. With tags.0 and
// tags.1, a blank second cell gives a list of one and two blanks give no tags key at all, while a
// blank in a plain column stays as null, or as "" without inference.
TEST(Nesting, RowsBecomeObjects) {
  struct {
    const char* header;
    const char* row;
    bool infer, unflatten;
    const char* want;
  } cases[] = {
      {"id,name.first,name.last,tags.0,tags.1", "7,Ann,Lee,x,y", true, true,
       R"({"id":7,"name":{"first":"Ann","last":"Lee"},"tags":["x","y"]})"},
      {"id,name.first,name.last,tags.0,tags.1", "7,Ann,Lee,x,", true, true,
       R"({"id":7,"name":{"first":"Ann","last":"Lee"},"tags":["x"]})"},
      {"id,name.first,name.last,tags.0,tags.1", "7,Ann,Lee,,", true, true,
       R"({"id":7,"name":{"first":"Ann","last":"Lee"}})"},
      {"a.b,a.b.c", "1,2", true, true, R"({"a.b":1,"a.b.c":2})"},
      {"a.1,a.0", "x,y", true, true, R"({"a":["y","x"]})"},
      {"x.10,x.9", "ten,nine", true, true, R"({"x":["nine","ten"]})"},
      // Keys in the order of their numbers, the same number in the columns' order, past 64 bits too.
      {"x.10,x.9,x.009,x.99999999999999999999,x.0", "10,9,009,big,0", false, true,
       R"({"x":["0","9","009","10","big"]})"},
      {"x.0,x.y", "1,2", true, true, R"({"x":{"0":1,"y":2}})"},
      {"x.0,x.2,x.5", "a,b,c", true, true, R"({"x":["a","b","c"]})"},
      {"x.1,x.01", "a,b", true, true, R"({"x":["a","b"]})"},
      {"a.b", "1", true, false, R"({"a.b":1})"},
      {"a,b", ",1", false, true, R"({"a":"","b":"1"})"},
      {"a,b", ",", true, true, R"({"a":null,"b":null})"},
      {"a..b,.a,a.", "1,2,3", true, true, R"({"a..b":1,".a":2,"a.":3})"},
      // A plain column beside a dotted one: left to right, the last word wins.
      {"a,a.b", "1,2", true, true, R"({"a":{"b":2}})"},
      {"a,a.b", "1,", true, true, R"({"a":1})"},
      {"a.b,a", "2,", true, true, R"({"a":null})"},
      {"a.b,a", "2,", false, true, R"({"a":""})"},
      {"p.q.r,p.s", "1,2", true, true, R"({"p":{"q":{"r":1},"s":2}})"},
  };
  for (auto& c : cases) {
    d_nester n = d_newNester(split(c.header), c.infer, c.unflatten);
    EXPECT_EQ(compact(n.row(split(c.row))), c.want) << c.header << " / " << c.row;
  }
}

// The limit itself still nests; one part more and the name is kept whole as a flat key.
TEST(Nesting, TooManyPartsStayFlat) {
  std::string name = "a";
  for (int i = 0; i < 1000; ++i) name += ".b";  // 1,001 parts
  d_nester n = d_newNester({name}, true, true);
  EXPECT_FALSE(n.has);
  std::string ok = "a";
  for (int i = 0; i < 999; ++i) ok += ".b";  // 1,000 parts
  EXPECT_TRUE(d_newNester({ok}, true, true).has);
}

TEST(Nesting, DigitKeys) {
  EXPECT_TRUE(d_allDigits("012"));
  EXPECT_FALSE(d_allDigits(""));
  EXPECT_FALSE(d_allDigits("1a"));
}

// The digit keys sit one level down, in "o", because d_arrayify converts only the members of the
// object it is given. Nothing changes here since parsed objects lack the mark that row puts on
// those it builds.
TEST(Nesting, ReaderObjectsNeverBecomeLists) {
  dValue v = parse(R"({"o":{"0":"a","1":"b"}})");
  d_arrayify(*v.obj);
  EXPECT_EQ(compact(v), R"({"o":{"0":"a","1":"b"}})");
}

// A clash is not refused at this level: for {"a.b":1,"a":{"b":2}} the later 2 replaces the 1 under
// the same key. Only d_tableBuilder turns it into an error.
TEST(Flatten, Keys) {
  struct {
    const char* json;
    const char* want;  // key=value pairs
  } cases[] = {
      {R"({"a":[1,2],"b":{}})", "a.0=1;a.1=2;b=;"},
      {R"({"a":{"b":null,"c":true}})", "a.b=;a.c=true;"},
      {R"("s")", "value=s;"},
      {R"([])", ""},
      {R"({"a.b":1,"a":{"b":2}})", "a.b=2;"},
      {R"([[1],{"x":[]}])", "0.0=1;1.x=;"},
  };
  for (auto& c : cases) {
    d_flatRow r;
    d_flattenValue("", parse(c.json), r);
    std::string got;
    for (size_t i = 0; i < r.keys.size(); ++i) got += r.keys[i] + "=" + r.vals[i] + ";";
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(Flatten, DeepTreeWithoutRecursion) {
  std::string deep = std::string(1000, '[') + "1" + std::string(1000, ']');
  d_flatRow r;
  d_flattenValue("", parse(deep), r);
  ASSERT_EQ(r.keys.size(), 1u);
  // A thousand "0" parts joined by 999 dots make 1,999 characters.
  EXPECT_EQ(r.keys[0].size(), 1000u * 2 - 1);
}

TEST(Records, TableFromRecords) {
  dValue v = parse(R"([{"a":1},{"b":2}])");
  auto t = recordsToTable(d_recordsOf(v));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Header, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(t->Rows.size(), 2u);
  EXPECT_EQ(dTable::cell(t->Rows[0], 0), "1");
  // The first row was stored before column b existed and holds one cell; cell gives empty text
  // past its end.
  EXPECT_EQ(dTable::cell(t->Rows[0], 1), "");
  EXPECT_EQ(dTable::cell(t->Rows[1], 0), "");
  EXPECT_EQ(dTable::cell(t->Rows[1], 1), "2");

  dValue empty = parse("[]");
  t = recordsToTable(d_recordsOf(empty));
  ASSERT_TRUE(t.has_value());
  // Without records there is still a header, so the table is never without columns.
  EXPECT_EQ(t->Header, (std::vector<std::string>{"value"}));
  EXPECT_TRUE(t->Rows.empty());
}

// A wrapper is opened only if it has one member and that member is a list or object. The second
// case has two members, so it is itself the one record.
TEST(Records, RecordsOf) {
  struct {
    const char* json;
    size_t n;
  } cases[] = {
      {R"({"data":{"items":[{"a":1},{"a":2},{"a":3}]}})", 3},
      {R"({"data":[1,2],"more":1})", 1},
      {R"({"only":5})", 1},
      {R"(7)", 1},
      {R"([])", 0},
  };
  // The returned pointers refer to the temporary tree, which lives until the end of this
  // statement; only the count is used.
  for (auto& c : cases) EXPECT_EQ(d_recordsOf(parse(c.json)).size(), c.n) << c.json;
}

TEST(Sheets, OfATree) {
  dDoc doc;
  doc.IsTree = true;
  doc.Tree = parse(R"({"users":[{"name":"a"}],"orders":[{"id":1},{"id":2}]})");
  auto s = treeSheets(doc);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].Name, "users");
  EXPECT_EQ((*s)[1].Name, "orders");
  EXPECT_EQ((*s)[1].T.Rows.size(), 2u);

  // The empty list rules out one sheet per member, so the tree becomes a single record. Its lists
  // are flattened into numbered names, and the empty one keeps a column of its own.
  doc.Tree = parse(R"({"users":[{"name":"a"}],"orders":[]})");
  s = treeSheets(doc);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Name, "Sheet1");
  EXPECT_EQ((*s)[0].T.Header, (std::vector<std::string>{"users.0.name", "orders"}));

  doc.Tree = parse(R"("one string")");
  s = treeSheets(doc);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)[0].T.Header, (std::vector<std::string>{"value"}));
  ASSERT_EQ((*s)[0].T.Rows.size(), 1u);
  EXPECT_EQ((*s)[0].T.Rows[0][0], "one string");
}

TEST(Sheets, TooLargeIsRefused) {
  // Every record brings a key of its own: the padded table would be records x keys cells. The
  // first record that takes it past the limit refuses it: 32,769 squared is past 2^30.
  std::string json = "[";
  // After n records the table is n rows by n columns. At 32,768 it holds exactly 2^30 cells and
  // passes, so record 32,769 is the one refused and the rest are ignored.
  for (int i = 0; i < 40000; ++i) json += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":1}";
  json += "]";
  auto t = recordsToTable(d_recordsOf(parse(json)));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(),
            "the table is too large for this conversion (32769 rows of 32769 columns, limit 1073741824 cells)");
}

// Builds a table document from pairs of sheet name and text, where the first line is the header
// and each later line a row.
dDoc tableDoc(std::vector<std::pair<std::string, std::string>> sheets) {
  dDoc d;
  for (auto& [name, csv] : sheets) {
    dSheet s;
    s.Name = name;
    size_t b = 0;
    bool first = true;
    // Stops at the end of the text, so a final newline adds no empty row.
    while (b < csv.size()) {
      size_t e = csv.find('\n', b);
      // On a last line without a newline e is npos, and substr cuts the huge length down to what
      // is left.
      auto cells = split(csv.substr(b, e - b));
      if (first) s.T.Header = cells;
      else s.T.Rows.push_back(cells);
      first = false;
      b = e == std::string::npos ? csv.size() : e + 1;
    }
    d.Sheets.push_back(std::move(s));
  }
  return d;
}

TEST(DocTree, Shapes) {
  // The numbers expected below rely on a default context inferring types. The sectioned INI case
  // keeps "1" as text because that path does no inference, whereas the four-column table goes
  // through the ordinary rows and yields 1.
  convCtx ctx;
  struct {
    std::vector<std::pair<std::string, std::string>> sheets;
    const char* target;
    const char* want;
  } cases[] = {
      {{{"Sheet1", "a,b\n1,x\n"}}, "json", R"([{"a":1,"b":"x"}])"},
      {{{"S1", "a\n1\n"}, {"S2", "b\n2\n"}}, "json", R"({"S1":[{"a":1}],"S2":[{"b":2}]})"},
      {{{"Sheet1", "a\n1\n"}}, "xml", R"({"rows":{"row":[{"a":1}]}})"},
      {{{"S1", "a\n1\n"}, {"S2", "b\n2\n"}}, "xml", R"({"workbook":{"S1":{"row":[{"a":1}]},"S2":{"row":[{"b":2}]}}})"},
      {{{"Sheet1", "Section,KEY,value\ns,k,1\n,top,2\ns,k2,x\n"}}, "ini", R"({"s":{"k":"1","k2":"x"},"top":"2"})"},
      {{{"Sheet1", "section,key,value,extra\ns,k,1,e\n"}}, "ini", R"([{"section":"s","key":"k","value":1,"extra":"e"}])"},
  };
  for (auto& c : cases) {
    // Each case needs a document of its own, since docTree moves the contents out.
    dDoc d = tableDoc(c.sheets);
    auto v = docTree(ctx, d, c.target);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(compact(*v), c.want) << c.target;
  }
}

}  // namespace
}  // namespace mq
