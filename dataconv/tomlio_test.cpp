#include "dataconv/tomlio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

// The reader as the conversions call it, on a copy of the text.
Result<dValue> parseTOML(std::string_view text) { return parseTOMLReleasing(std::string(text)); }

std::string readJSON(std::string_view toml) {
  auto v = parseTOML(toml);
  if (!v) return "error: " + v.error().text();
  return testkit::jsonOf(*v);
}

std::string tomlOf(std::string_view jsonText) {
  textBuf tb(jsonText);
  auto v = parseJSONTree(tb);
  if (!v) return "error: " + v.error().text();
  strSink w;
  (void)writeTOML(w, *v);
  return w.s;
}

TEST(TOMLRead, KeyOrderOverTheWholeDocument) {
  EXPECT_EQ(readJSON("title = \"t\"\n[owner]\nname = \"n\"\n[[items]]\nid = 1\n[[items]]\nid = 2\n"),
            R"({"title":"t","owner":{"name":"n"},"items":[{"id":1},{"id":2}]})");
  // The second entry follows the order the first one set; its new key comes after.
  EXPECT_EQ(readJSON("[[p]]\nz = 1\nb = 2\n[[p]]\nc = 3\nb = 4\nz = 5\n"),
            R"({"p":[{"z":1,"b":2},{"z":5,"b":4,"c":3}]})");
  EXPECT_EQ(readJSON("z = 1\na.y = 2\na.b = 3\nm = {q = 1, c = 2}\n"), R"({"z":1,"a":{"y":2,"b":3},"m":{"q":1,"c":2}})");
  EXPECT_EQ(readJSON(""), "{}");
  EXPECT_EQ(readJSON("a = ").substr(0, 6), "error:");
}

// A time of day stays a time and a local date-time at midnight a date-time: each keeps its kind.
TEST(TOMLRead, ValuesAndDateTimesIgnoreTheZone) {
  const char* doc =
      "a = 1979-05-27T07:32:00-08:00\nb = 1979-05-27T07:32:00Z\nc = 1979-05-27\nd = 1979-05-27T07:32:00.500\n"
      "e = 07:32:00\nf = 1979-05-27T00:00:00\ng = 1e6\nh = inf\ni = -inf\nj = nan\nk = 0x1F\nl = 2.50\n"
      "m = 1979-05-27T07:32:00+05:30\n";
  const char* want =
      R"({"a":"1979-05-27T07:32:00-08:00","b":"1979-05-27T07:32:00Z","c":"1979-05-27","d":"1979-05-27T07:32:00.5",)"
      R"("e":"07:32:00","f":"1979-05-27T00:00:00","g":1e+06,"h":"+Inf","i":"-Inf","j":"NaN","k":31,"l":2.5,)"
      R"("m":"1979-05-27T07:32:00+05:30"})";
  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(readJSON(doc), want) << zone;
  }
  if (tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz.c_str(), 1);
  }
  tzset();
}

// How deep a tree nests, the root container counted; without recursion.
size_t treeDepth(const dValue& v) {
  size_t most = 0;
  std::vector<std::pair<const dValue*, size_t>> st = {{&v, 1}};
  while (!st.empty()) {
    auto [x, d] = st.back();
    st.pop_back();
    if (x->kind == dValue::List) {
      most = std::max(most, d);
      for (auto& e : x->items) st.push_back({&e, d + 1});
    } else if (x->kind == dValue::Object) {
      most = std::max(most, d);
      for (auto& [k, e] : x->obj->entries) st.push_back({&e, d + 1});
    }
  }
  return most;
}

// A long array of tables is read a piece at a time, and gives what the whole read gives, its
// errors too: keys before it, tables of each entry, tables between and after its entries, each
// entry's keys in the order the ones before set. Wherever a piece could differ (a cut inside a
// string, the array before it or stated again, a table stated twice) the text is read whole.
TEST(TOMLRead, ALongArrayOfTablesReadInPiecesIsTheWholeRead) {
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "[[rows]]\nid = " + std::to_string(i) + "\nname = \"n" + std::to_string(i) + "\"\n";
    return s;
  }();
  struct Case {
    std::string doc;
    bool pieces;
  } cases[] = {
      {many, true},
      {"title = \"t\"\n[owner]\nname = \"o\"\n\n" + many, true},
      {"\xEF\xBB\xBF" + many, true},
      {"[[rows]]\nz = 1\nb = 2\n[[rows]]\nc = 3\nb = 4\nz = 5\n[[rows]]  \r\nq = 1\r\nb = 7\r\n", true},
      {"[[rows]]\na = 1\n[rows.sub]\nx = 1\n[[rows.list]]\ny = 2\n[[rows.list]]\ny = 3\n[[rows]]\na = 2\n[rows.sub]\nx = 2\n",
       true},
      {"top = 1\n[[rows]]\na = 1\n[meta]\nm = 1\n[meta.deep]\nd = 2\n[[rows]]\na = 2\n[after]\nz = [1, 2]\n", true},
      {"[[rows]]\nwhen = 1979-05-27T07:32:00Z\nt = 07:32:00\nl = [1, [2, 3]]\ni = { p = 1 }\n[[rows]]\n", true},
      {"[[rows]]\ns = \"\"\"\n[[rows]]\nnot = 1\n\"\"\"\n[[rows]]\na = 1\n", false},
      {"[[rows]]\nl = '''\n[[rows]]\n'''\n[[rows]]\na = 1\n", false},
      {"[[rows]]\nl = '''\n[[rows]]'''\n[[rows]]\na = 1\n", true},
      {"rows = 1\n[[rows]]\na = 1\n", false},
      {"[rows.x]\na = 1\n[[rows]]\nb = 1\n", false},
      {"[[rows]]\na = 1\n[meta]\nm = 1\n[[rows]]\na = 2\n[meta]\nm = 2\n", false},
      {"[[rows]]\na = 1\n[meta]\nm = 1\n[[rows]]\na = 2\n[meta.sub]\nm = 2\n", false},
      {"[[rows]]\na = 1\n[rows]\nb = 1\n", false},
      {"[[rows]]\na = 1\na = 2\n[[rows]]\n", false},
      {"[[rows]]\na = [\n[[rows]]\n]\n", false},
      {"[[rows]]\na = 1\n[[other]]\nb = 1\n[[rows]]\nc = 1\n[[other]]\nd = 1\n", false},
      {"[[first]]\nf = 1\n" + many, true},
  };
  auto text = [](const Result<dValue>& v) { return v ? testkit::jsonOf(*v) : "error: " + v.error().text(); };
  for (const auto& c : cases) {
    bool pieces = false;
    const std::string whole = text(d_parseTOMLPieces(c.doc, SIZE_MAX));
    EXPECT_EQ(text(d_parseTOMLPieces(c.doc, 1, &pieces)), whole) << c.doc;
    EXPECT_EQ(pieces, c.pieces) << c.doc;
    // Pieces of a few entries each read the same.
    EXPECT_EQ(text(d_parseTOMLPieces(c.doc, 100)), whole) << c.doc;
  }
  // A big one, read by the converters' own size of piece.
  std::string big;
  for (int i = 0; big.size() < 3 * kTOMLPieceBytes; ++i)
    big += "[[rows]]\nid = " + std::to_string(i) + "\nemail = \"p" + std::to_string(i) + "@example.org\"\n";
  bool pieces = false;
  auto v = d_parseTOMLPieces(big, kTOMLPieceBytes, &pieces);
  EXPECT_TRUE(pieces);
  EXPECT_EQ(text(v), text(d_parseTOMLPieces(big, SIZE_MAX)));
  EXPECT_EQ(text(parseTOML(big)), text(v));
}

// The depth is known before the document is read, from headers, dotted keys, arrays of tables and
// inline values, and it is the depth of the tree read.
TEST(TOMLRead, DepthFoundBeforeReading) {
  const char* docs[] = {
      "",
      "a = 1\n",
      "a.b.c = 1\n",
      "a.b.c = [1]\n",
      "[a.b]\nc.d = {e = [[1], {f = 2}]}\n",
      "[[a]]\n[a.b]\n[[a.b.c]]\nx = 1\n",
      "[[a]]\n[[a]]\n[a.b.c]\n",
      "[ a . \"b.c\" . 'd' ]\nk = \"\"\"x\n[y.y.y.y]\n\"\"\"\nl = '''\n[[z.z.z.z.z]]'''\n",
      "x = [ # a comment\n  [1, 2,],\n  [ [3] ],\n]\n# [q.q.q.q.q.q]\ny = 1979-05-27 07:32:00Z\n",
      "t = { a.b.c = 1, d = [ { e = 1 } ] }\n[s]\n\"k.k\".x = 'v'\n",
      "[a]\nb.c = 1\n[a.b.d]\ne = 1\n",
      "s = \"a\\\"[b.b.b.b]\"\nu = \"\"\"q\"\"\"\"\"\nv = 1\r\nw = 2 # [r.r.r]\n",
  };
  for (const char* d : docs) {
    auto v = parseTOML(d);
    ASSERT_TRUE(v.has_value()) << d << ": " << v.error().text();
    bool whole = false;
    EXPECT_EQ(d_tomlDepth(d, &whole), treeDepth(*v)) << d;
    EXPECT_TRUE(whole) << d;
  }
}

// A header, a dotted key or an inline value deeper than the limit is refused with the limit before
// the reader builds anything; at the limit it reads. The limit counts the levels the file writes:
// the root table is none of them.
TEST(TOMLRead, DeepDocumentsRefusedWithTheLimit) {
  auto header = [](size_t keys) {
    std::string h = "[a";
    for (size_t i = 1; i < keys; ++i) h += ".a";
    return h + "]\nx = 1\n";
  };
  auto dotted = [](size_t parts) {
    std::string d = "a";
    for (size_t i = 1; i < parts; ++i) d += ".a";
    return d;
  };
  const std::string limit = "the TOML file nests tables and lists deeper than the limit of 1000";
  // Arrays of tables count twice: the list, and the table of its entry.
  auto throughArrays = [](size_t more) {
    std::string h = "[[a.b]]\n[[a.b.c]]\n[a.b.c";
    for (size_t i = 0; i < more; ++i) h += ".d";
    return h + "]\n";
  };
  // A dotted key of n parts makes n - 1 tables.
  struct Case {
    std::string doc;
    size_t depth;  // the tree's, the root counted
  } reads[] = {{header(999), 1000}, {header(1000), 1001}, {dotted(1001) + " = 1\n", 1001},
               {throughArrays(995), 1001}};
  for (const auto& c : reads) {
    auto v = parseTOML(c.doc);
    ASSERT_TRUE(v.has_value()) << c.doc.substr(0, 40) << ": " << v.error().text();
    EXPECT_EQ(treeDepth(*v), c.depth) << c.doc.substr(0, 40);
  }
  std::string inlineDeep = "x = " + std::string(600, '[') + std::string(600, ']') + "\n[t]\ny." + dotted(1000) + " = 1\n";
  for (const std::string& d : {header(1001), header(16000), header(200000), dotted(1002) + " = 1\n",
                               throughArrays(996), inlineDeep}) {
    auto v = parseTOML(d);
    ASSERT_FALSE(v.has_value()) << d.substr(0, 80);
    EXPECT_EQ(v.error().text(), limit) << d.substr(0, 80);
  }
  // Broken text is left to the reader, which says where.
  EXPECT_EQ(readJSON("[a.b\nx = 1\n").substr(0, 6), "error:");
}

// Arrays and inline tables have the same limit as headers, in the same words: the reader's own
// ceiling for nested values never speaks first.
TEST(TOMLRead, NestedValuesHaveTheOneLimit) {
  auto arrays = [](size_t n) { return "a = " + std::string(n, '[') + "1" + std::string(n, ']') + "\n"; };
  auto inlines = [](size_t n) {
    std::string s = "a = ";
    for (size_t i = 0; i < n; ++i) s += "{ b = ";
    s += "1";
    for (size_t i = 0; i < n; ++i) s += " }";
    return s + "\n";
  };
  const std::string limit = "the TOML file nests tables and lists deeper than the limit of 1000";
  // The root table, then one level a list or an inline table.
  struct Case {
    std::string doc;
    size_t depth;
  } reads[] = {{arrays(257), 258}, {arrays(1000), 1001}, {inlines(257), 258}, {inlines(1000), 1001}};
  for (const auto& c : reads) {
    auto v = parseTOML(c.doc);
    ASSERT_TRUE(v.has_value()) << c.doc.substr(0, 40) << ": " << v.error().text();
    EXPECT_EQ(treeDepth(*v), c.depth) << c.doc.substr(0, 40);
  }
  for (const std::string& d : {arrays(1001), arrays(5000), inlines(1001), inlines(5000)}) {
    auto v = parseTOML(d);
    ASSERT_FALSE(v.has_value()) << d.substr(0, 40);
    EXPECT_EQ(v.error().text(), limit) << d.substr(0, 40);
  }
}

TEST(TOMLWrite, Layout) {
  EXPECT_EQ(tomlOf(R"({"a":1,"b":{"c":"x"},"d":[{"e":1},{"e":2}],"f":null})"),
            "a = 1\n\n[b]\nc = \"x\"\n\n[[d]]\ne = 1\n\n[[d]]\ne = 2\n");
  EXPECT_EQ(tomlOf(R"({"o":{"p":{}}})"), "\n[o]\n\n[o.p]\n");
  EXPECT_EQ(tomlOf(R"({"my key":1,"my-key_1":2,"":3})"), "\"my key\" = 1\nmy-key_1 = 2\n\"\" = 3\n");
  EXPECT_EQ(tomlOf(R"({"l":[1,null,3],"m":[1,{"a":null,"b":"c"},[]],"e":{}})"),
            "l = [1, 3]\nm = [1, { b = \"c\" }, []]\n\n[e]\n");
  EXPECT_EQ(tomlOf(R"([{"a":1},{"a":2}])"), "\n[[rows]]\na = 1\n\n[[rows]]\na = 2\n");
  EXPECT_EQ(tomlOf(R"([1,2])"), "rows = [1, 2]\n");
  EXPECT_EQ(tomlOf(R"(5)"), "value = 5\n");
  EXPECT_EQ(tomlOf(R"({"big":1e400,"wide":123456789012345678901,"neg":-9223372036854775808})"),
            "big = \"1e400\"\nwide = \"123456789012345678901\"\nneg = -9223372036854775808\n");
  EXPECT_EQ(tomlOf(R"({"s":"q\"b\\\n\r\t\u0001\u007f é"})"), "s = \"q\\\"b\\\\\\n\\r\\t\\u0001\\u007f é\"\n");
}

TEST(TOMLWrite, OurReaderReadsOurOutput) {
  const char* src = R"({"t":"x","n":{"deep":{"k":[1,2.50,"s"],"big":99999999999999999999}},"arr":[{"a":1},{"b":true}]})";
  std::string t = tomlOf(src);
  EXPECT_EQ(readJSON(t), R"({"t":"x","n":{"deep":{"k":[1,2.5,"s"],"big":"99999999999999999999"}},"arr":[{"a":1},{"b":true}]})")
      << t;
}

class TOMLPeer : public testkit::ConvTest {};

TEST_F(TOMLPeer, TomllibReadsOurs) {
  MQ_NEED_PYTHON();
  std::string in = put("in.json", R"({"title":"T","n":12,"f":2.5,"skip":null,"owner":{"name":"Ann","tags":["a","b"]},)"
                                   R"("items":[{"id":1},{"id":2,"x":{"y":"z"}}],"quote":"a\"b\n"})");
  std::string out = path("o.toml");
  ASSERT_TRUE(dataConvert(ctx, "json", "toml", in, out).has_value());
  std::string got = testkit::run(
      {testkit::python(), "-c",
       "import tomllib,json,sys\nprint(json.dumps(tomllib.load(open(sys.argv[1],'rb')),ensure_ascii=False))", out});
  EXPECT_EQ(got, R"({"title": "T", "n": 12, "f": 2.5, "quote": "a\"b\n", "owner": {"name": "Ann", "tags": ["a", "b"]}, )"
                 R"("items": [{"id": 1}, {"id": 2, "x": {"y": "z"}}]})"
                 "\n");
}

// Numbers TOML cannot hold are written as their digits in strings, and the result says how many,
// whichever way the document is written: as a tree, as a table's rows, as a list read a record at a
// time. tomllib reads what was written.
TEST_F(TOMLPeer, NumbersPastTomlAreToldWithTheResult) {
  struct row {
    const char* name;
    const char* from;
    const char* text;
    std::vector<std::string> notes;
  } rows[] = {
      {"tree.json", "json", R"({"big":12345678901234567890123,"neg":-98765432109876543210,"ok":9223372036854775807,"f":1e400})",
       {"3 numbers past what TOML holds (64-bit integers, doubles) are written as strings"}},
      // A table's cell past 64 bits is text already (numbers are inferred within them): no loss.
      {"rows.csv", "csv", "id,n\n1,18446744073709551616\n2,5\n", {}},
      {"one.json", "json", R"({"n":[1,99999999999999999999]})",
       {"1 number past what TOML holds (64-bit integers, doubles) is written as a string"}},
      {"list.ndjson", "ndjson", "{\"n\":99999999999999999999}\n{\"n\":1}\n{\"n\":-99999999999999999999}\n",
       {"2 numbers past what TOML holds (64-bit integers, doubles) are written as strings"}},
      {"fits.json", "json", R"({"a":-9223372036854775808,"b":1.5e300})", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string in = put(r.name, r.text), out = path(std::string(r.name) + ".toml");
    ctx.Notes.clear();
    ASSERT_TRUE(dataConvert(ctx, r.from, "toml", in, out).has_value());
    EXPECT_EQ(ctx.Notes, r.notes);
    if (!testkit::python().empty()) {
      EXPECT_EQ(testkit::run({testkit::python(), "-c", "import tomllib,sys; tomllib.load(open(sys.argv[1],'rb')); print('read')", out}),
                "read\n")
          << get(out);
    }
  }
}

}  // namespace
}  // namespace mq
