#include "dataconv/yamlio.h"

#include <gtest/gtest.h>

#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

std::string json(const dValue& v) { return testkit::jsonOf(v); }

std::string readJSON(std::string_view yaml) {
  auto v = parseYAML(yaml);
  if (!v) return "error: " + v.error().text();
  return json(*v);
}

std::string yamlOf(std::string_view jsonText) {
  textBuf tb(jsonText);
  auto v = parseJSONTree(tb);
  if (!v) return "error: " + v.error().text();
  strSink w;
  if (auto st = writeYAML(w, *v); !st) return "error: " + st.error().text();
  return w.s;
}

TEST(YAMLRead, Cases) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"b: 1\na: [1, 2.50, yes, ~]\n", R"({"b":1,"a":[1,2.50,"yes",null]})"},
      // Keys before the merge key win; keys after it replace in the merged key's place.
      {"base: &b {x: 1, y: 2}\nm:\n  y: 3\n  <<: *b\n", R"({"base":{"x":1,"y":2},"m":{"y":3,"x":1}})"},
      {"base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n", R"({"base":{"x":1,"y":2},"m":{"x":1,"y":3}})"},
      {"a: &a {k: [1]}\nb: *a\nc: *a\n", R"({"a":{"k":[1]},"b":{"k":[1]},"c":{"k":[1]}})"},
      {"q: \"123\"\np: 123\n", R"({"q":"123","p":123})"},
      {"a: 1e3\nb: 1.0E+3\nc: +1.5\nd: .5\ne: .inf\nf: 0x1F\ng: 0o17\nh: -0\n",
       R"({"a":1e3,"b":1.0E+3,"c":1.5,"d":0.5,"e":".inf","f":31,"g":15,"h":0})"},
      {"a: TRUE\nb: False\nc: null\nd:\ne: !!str 12\nf: !!int 99999999999999999999\ng: 18446744073709551615\n",
       R"({"a":true,"b":false,"c":null,"d":null,"e":"12","f":99999999999999999999,"g":18446744073709551615})"},
      // Integers of any size stay integers, in every form the core schema has (a sign before 0x only
      // with the tag).
      {"a: 123456789012345678901234567890\nb: -000123456789012345678901\nc: 0x1234567890ABCDEF1234\n"
       "d: 0o7777777777777777777777777\ne: !!int -0x10000000000000000\nf: +0x0\n",
       R"({"a":123456789012345678901234567890,"b":-123456789012345678901,"c":85968058272638546416180,)"
       R"("d":37778931862957161709567,"e":-18446744073709551616,"f":"+0x0"})"},
      {"[a, 1]: v\n? {x: 1}\n: w\nnull: z\n", R"({"[a 1]":"v","{\"x\":1}":"w","null":"z"})"},
      {"one\n---\ntwo\n", "error: the file holds more than one YAML document"},
      {"one\n---\n", R"("one")"},
      {"2024-05-01 10:00", R"("2024-05-01 10:00")"},
      {"", "null"},
      {"# only a comment\n", "null"},
  };
  for (auto& c : cases) EXPECT_EQ(readJSON(c.in), c.out) << c.in;
}

TEST(YAMLRead, DepthAndAliasLimits) {
  // 200 levels read whole; one more is refused with the limit, not cut to null.
  auto nested = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
  auto v = parseYAML(nested(200));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const dValue* p = &*v;
  int levels = 1;
  while (p->kind == dValue::List && !p->items.empty()) p = &p->items[0], ++levels;
  EXPECT_EQ(levels, 200);
  EXPECT_EQ(p->kind, dValue::List);
  for (int n : {201, 250, 100000}) {
    auto deep = parseYAML(nested(n));
    ASSERT_FALSE(deep.has_value()) << n;
    EXPECT_EQ(deep.error().text(), "the YAML file nests deeper than the limit of 200") << n;
  }
  // A scalar one level too deep, and an alias that takes its node past the limit.
  std::string scalar = std::string(200, '[') + "x" + std::string(200, ']');
  EXPECT_EQ(parseYAML(scalar).error().text(), "the YAML file nests deeper than the limit of 200");
  std::string far = "a: &a " + std::string(198, '[') + std::string(198, ']') + "\nb: [*a]\n";
  ASSERT_TRUE(parseYAML("a: &a " + std::string(198, '[') + std::string(198, ']') + "\n").has_value());
  EXPECT_EQ(parseYAML(far).error().text(), "the YAML file nests deeper than the limit of 200");

  // Doubling at every level: refused with our message, quickly.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i < 40; ++i)
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  auto b = parseYAML(bomb);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().text().starts_with("the YAML file's aliases expand too far (")) << b.error().text();
  EXPECT_TRUE(b.error().text().ends_with(" nodes, limit 1000000)")) << b.error().text();

  // Four aliases a level: nine levels stay within the budget and expand whole, ten do not.
  auto laughs = [](int levels) {
    std::string y = "a0: &a0 [x]\n";
    for (int i = 1; i <= levels; ++i) {
      std::string prev = "*a" + std::to_string(i - 1);
      y += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
           prev + "]\n";
    }
    return y;
  };
  auto nine = parseYAML(laughs(9));
  ASSERT_TRUE(nine.has_value()) << nine.error().text();
  const dValue* deepest = nine->obj->find("a9");
  size_t lists = 1;  // nine levels of four, then a0 itself
  while (deepest->items[0].kind == dValue::List) {
    ASSERT_EQ(deepest->items.size(), 4u);
    deepest = &deepest->items[0], lists *= 4;
  }
  EXPECT_EQ(lists, size_t(1) << 18);
  EXPECT_EQ(deepest->items.size(), 1u);
  auto ten = parseYAML(laughs(10));
  ASSERT_FALSE(ten.has_value());
  EXPECT_EQ(ten.error().text(), "the YAML file's aliases expand too far (3262180 nodes, limit 1000000)");

  EXPECT_FALSE(parseYAML("a: [1\n").has_value());
}

// What would read as null or cut the file is refused where it stands.
TEST(YAMLRead, FaultsAreRefused) {
  struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"a: 1\nb: *x\n", "YAML syntax error on line 2, column 4: undefined alias *x"},
      {"a: &a [*a]\n", "YAML syntax error on line 1, column 8: the alias *a stands inside the node it names"},
      {"a: &a {k: [1, {j: *a}]}\n", "YAML syntax error on line 1, column 19: the alias *a stands inside the node it names"},
      {std::string("a: 1\nb: x\0y\nc: 3\n", 17), "YAML syntax error on line 2, column 5: a NUL character, which YAML does not allow"},
      {std::string("\xC3\xA9: \0", 5), "YAML syntax error on line 1, column 4: a NUL character, which YAML does not allow"},
  };
  for (auto& c : cases) {
    auto v = parseYAML(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
  // An alias after its anchor's node has closed is fine, also inside a later sibling; an escaped NUL
  // is text.
  EXPECT_EQ(readJSON("a: &a [1]\nb: [*a, {c: *a}]\n"), R"({"a":[1],"b":[[1],{"c":[1]}]})");
  EXPECT_EQ(readJSON("a: \"x\\0y\"\n"), R"({"a":"x\u0000y"})");
}

// YAML 1.2 as written: forms other readers refuse are read, and broken files are refused with the
// line and column of the fault.
TEST(YAMLRead, ExactlyYAML12) {
  struct {
    const char* text;
    const char* json;
  } valid[] = {
      {"{ ?foo: bar }\n", R"({"?foo":"bar"})"},
      {"{\"key\"\n: value}\n", R"({"key":"value"})"},
      {"{a\n b: c}\n", R"({"a b":"c"})"},
      {"a: 1\n\t\nb: 2\n", R"({"a":1,"b":2})"},
      {"[a?string]\n", R"(["a?string"])"},
      {"x: !!str 12\ny: 0x1F\nz: ~\n", R"({"x":"12","y":31,"z":null})"},
      {"--- a\n...\n", R"("a")"},
  };
  for (auto& c : valid) {
    auto v = parseYAML(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(testkit::jsonOf(*v), c.json) << c.text;
  }
  struct {
    const char* text;
    const char* error;
  } invalid[] = {
      {"key: \"missing closing quote\n", "YAML syntax error on line 1, column 7: double-quoted scalar without closing quote"},
      {"a: 1\n- b\n", "YAML syntax error on line 2, column 1: did not find expected key"},
      {"--- a\n...\n--- b\n", "the file holds more than one YAML document"},
  };
  for (auto& c : invalid) {
    auto v = parseYAML(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(YAMLWrite, Layout) {
  EXPECT_EQ(yamlOf(R"({"a":[1,2]})"), "a:\n  - 1\n  - 2\n");
  EXPECT_EQ(yamlOf(R"({"s":"123","t":"true","n":null,"e":"","x":"yes","u":"é","f":1.50,"o":{},"l":[]})"),
            "s: \"123\"\nt: \"true\"\nn: null\ne: \"\"\nx: \"yes\"\nu: é\nf: 1.50\no: {}\nl: []\n");
  EXPECT_EQ(yamlOf(R"({"m":"line one\nline two\n","k":"a\nb"})"),
            "m: |\n  line one\n  line two\n\nk: \"a\\nb\"\n");
  EXPECT_EQ(yamlOf(R"("plain")"), "plain\n");
}

TEST(YAMLWrite, IntegersOfAnySizeArePlain) {
  EXPECT_EQ(yamlOf(R"({"a":12345678901234567890123,"b":-99999999999999999999,"c":-0,"d":1.2345678901234568e22})"),
            "a: 12345678901234567890123\nb: -99999999999999999999\nc: !!float -0\nd: 1.2345678901234568e22\n");
}

TEST(YAMLWrite, RoundTripKeepsOrderAndNumberText) {
  const char* src =
      R"({"z":1,"a":{"y":"2","b":[1.50,-0,1e3,true,null,"null","~","- x","a: b","#c"," lead","tab\there"]},)"
      R"("k e y":"v","123":"n","":"empty key","multi":"x\n  y\n"})";
  std::string y = yamlOf(src);
  textBuf tb(src);
  auto orig = parseJSONTree(tb);
  ASSERT_TRUE(orig.has_value());
  EXPECT_EQ(readJSON(y), json(*orig)) << y;
}

class YAMLPeer : public testkit::ConvTest {};

TEST_F(YAMLPeer, PyYAMLReadsOurs) {
  MQ_NEED_PYTHON();
  if (!testkit::havePyModule("yaml")) GTEST_SKIP() << "PyYAML (python3-yaml) is not installed";
  std::string in = put("in.json", R"({"name":"Ann","n":12,"f":2.5,"ok":true,"none":null,"s":"123",)"
                                   R"("lines":"a\nb","tags":["x","y"],"deep":{"k":[{"a":1}]},"é":"ü"})");
  std::string out = path("o.yaml");
  ASSERT_TRUE(dataConvert(ctx, "json", "yaml", in, out).has_value());
  std::string got = testkit::run(
      {testkit::python(), "-c",
       "import yaml,json,sys\nprint(json.dumps(yaml.safe_load(open(sys.argv[1],encoding='utf-8')),ensure_ascii=False))",
       out});
  EXPECT_EQ(got, R"({"name": "Ann", "n": 12, "f": 2.5, "ok": true, "none": null, "s": "123", "lines": "a\nb", )"
                 R"("tags": ["x", "y"], "deep": {"k": [{"a": 1}]}, "é": "ü"})"
                 "\n");
}

// A JSON integer past 64 bits is an integer to PyYAML too, digit for digit, and comes back the same.
TEST_F(YAMLPeer, BigIntegersStayIntegers) {
  MQ_NEED_PYTHON();
  if (!testkit::havePyModule("yaml")) GTEST_SKIP() << "PyYAML (python3-yaml) is not installed";
  const std::string src = R"({"big":12345678901234567890123,"neg":-98765432109876543210,"list":[18446744073709551616]})";
  std::string in = put("big.json", src);
  std::string out = path("big.yaml");
  ASSERT_TRUE(dataConvert(ctx, "json", "yaml", in, out).has_value());
  std::string got = testkit::run(
      {testkit::python(), "-c",
       "import yaml,sys\nd=yaml.safe_load(open(sys.argv[1],encoding='utf-8'))\n"
       "print(type(d['big']).__name__, d['big'], type(d['neg']).__name__, d['neg'], type(d['list'][0]).__name__, d['list'][0])",
       out});
  EXPECT_EQ(got, "int 12345678901234567890123 int -98765432109876543210 int 18446744073709551616\n");
  std::string back = path("back.json");
  ASSERT_TRUE(dataConvert(ctx, "yaml", "json", out, back).has_value());
  std::string again = testkit::run({testkit::python(), "-c", "import json,sys\nprint(json.load(open(sys.argv[1])))", back});
  EXPECT_EQ(again, "{'big': 12345678901234567890123, 'neg': -98765432109876543210, 'list': [18446744073709551616]}\n");
}

// Characters YAML does not allow printed are escaped wherever they stand: quoted or plain, in a key, in
// a multi-line text; the other characters of the same document stay as they are.
TEST_F(YAMLPeer, UnprintableCharactersLoadInPyYAML) {
  MQ_NEED_PYTHON();
  if (!testkit::havePyModule("yaml")) GTEST_SKIP() << "PyYAML (python3-yaml) is not installed";
  std::string in = put("u.json", "{\"del\":\"a\x7F b\",\"k\x7F\":\"\xC3\xA9\x7F\",\"lines\":\"one\\ntwo\x7F\\n\","
                                 "\"c0\":\"\\u0001\\u001b\",\"c1\":\"\xC2\x85\xC2\x9F\",\"ok\":\"\xC3\xA9\xE2\x82\xAC\"}");
  std::string out = path("u.yaml");
  ASSERT_TRUE(dataConvert(ctx, "json", "yaml", in, out).has_value());
  std::string y = get(out);
  EXPECT_NE(y.find("ok: \xC3\xA9\xE2\x82\xAC\n"), std::string::npos) << y;
  std::string got = testkit::run(
      {testkit::python(), "-c",
       "import yaml,json,sys\nprint(json.dumps(yaml.safe_load(open(sys.argv[1],encoding='utf-8'))))", out});
  EXPECT_EQ(got, R"({"del": "a\u007f b", "k\u007f": "\u00e9\u007f", "lines": "one\ntwo\u007f\n", )"
                 R"("c0": "\u0001\u001b", "c1": "\u0085\u009f", "ok": "\u00e9\u20ac"})"
                 "\n")
      << y;
}

// Every text the writer emits reads back as itself, as a value and as a key, in PyYAML (a YAML 1.1
// reader) and in ours: line breaks of every kind, blanks and tabs at either end, indicators, document
// markers, texts that look like other types to either YAML version, controls and noncharacters.
TEST_F(YAMLPeer, EveryTextReadsBack) {
  const std::vector<std::string> texts = {
      "cr\rx", "a\r\n", "\r", "nel\xC2\x85x", "ls\xE2\x80\xA8x", "ps\xE2\x80\xA9x", "a\xE2\x80\xA8  b",
      "a\xE2\x80\xA8--- b", "tab\there", "\tlead", "trail\t", " lead", "trail ", "  ", "a: b", "a:", "a #b", "#c",
      "- x", "-", "? x", ": x", "---", "--- x", "...", "... x", "", "123", "-1", "1.5", "1e3", ".inf", "0x1F", "0o17",
      "0b101", "1_000", "1:30", "190:20:30.15", "1.", "true", "True", "yes", "on", "No", "null", "~", "NULL", "=",
      "<<", "2001-12-14", "2001-12-14 21:59:43.10 -5", "\xEF\xBB\xBF", "bom\xEF\xBB\xBFx", std::string("nul\0x", 5),
      "\x01\x1b\x7f", "c1\xC2\x9F", "nb\xC2\xA0sp", "\xEF\xBF\xBE", "x\xEF\xBF\xBFy", "\xEF\xBF\xBD", "a'b",
      "\"q\"", "back\\slash", "line\n", "two\nlines\n", "\nlead", "x\n\n", "a\n \nb\n", "k: [v]", "{a}", "*a",
      "&a", "!t", "|", ">", "%", "@", "`", "plain", "\xC3\xA9\xF0\x9F\x98\x80", std::string(1100, 'k'),
      std::string(600, '"')};
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) list += ',';
    std::string q;
    d_jsonQuote(q, texts[i]);
    list += q;
  }
  list += "]";
  // The same texts as the keys of one mapping (at the document's left edge) and of a nested one.
  std::string keys = "{", nestedKeys = "{\"m\":{";
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string q;
    d_jsonQuote(q, texts[i]);
    std::string member = (i ? "," : "") + q + ":" + std::to_string(i);
    keys += member;
    nestedKeys += member;
  }
  keys += "}";
  nestedKeys += "}}";
  std::vector<std::pair<std::string, std::string>> written;  // source, output
  for (const std::string& doc : {list, keys, nestedKeys}) {
    std::string in = put("t" + std::to_string(written.size()) + ".json", doc);
    std::string out = path("t" + std::to_string(written.size()) + ".yaml");
    ASSERT_TRUE(dataConvert(ctx, "json", "yaml", in, out).has_value());
    std::string y = get(out);
    textBuf tb(doc);
    auto want = parseJSONTree(tb);
    ASSERT_TRUE(want.has_value());
    auto ours = parseYAML(y);
    ASSERT_TRUE(ours.has_value()) << ours.error().text() << "\n" << y;
    EXPECT_EQ(json(*ours), json(*want)) << y;
    written.push_back({in, out});
  }
  MQ_NEED_PYTHON();
  if (!testkit::havePyModule("yaml")) GTEST_SKIP() << "PyYAML (python3-yaml) is not installed";
  for (auto& [in, out] : written) {
    // PyYAML's texts as JSON, compared with the source's, both through Python's own JSON writer.
    std::string got = testkit::run(
        {testkit::python(), "-c",
         "import yaml,json,sys\nprint(json.dumps(yaml.safe_load(open(sys.argv[1],encoding='utf-8',newline=''))))", out});
    std::string src = testkit::run(
        {testkit::python(), "-c", "import json,sys\nprint(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))))",
         in});
    EXPECT_EQ(got, src) << get(out);
  }
  // The noncharacters are written as escapes, where the platform's writer turned them into U+FFFD.
  std::string y = conv("json", "yaml", "[\"\xEF\xBF\xBE\", \"x\xEF\xBF\xBFy\"]");
  EXPECT_EQ(y, "- \"\\uFFFE\"\n- \"x\\uFFFFy\"\n");
}

}  // namespace
}  // namespace mq
