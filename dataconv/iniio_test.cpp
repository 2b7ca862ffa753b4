/*
 * Checks INI reading, writing and conversion by comparing whole texts. Trees are stated and
 * compared as JSON: one helper parses JSON and writes it as INI, the other turns a parsed tree
 * back into JSON text. The fixture test runs complete conversions and has Python's configparser
 * read one result.
 */
#include "dataconv/iniio.h"

#include <gtest/gtest.h>

#include "dataconv/jsonio.h"
#include "dataconv/testkit.h"

namespace mq {
namespace {

std::string json(const dValue& v) { return testkit::jsonOf(v); }

// Failures come back as text starting with "error: ", so refused trees can be checked with the
// same string comparison as written ones.
std::string iniOf(std::string_view jsonText) {
  textBuf tb(jsonText);
  auto v = parseJSONTree(tb);
  if (!v) return "error: " + v.error().text();
  strSink w;
  if (auto st = d_writeINI(w, *v); !st) return "error: " + st.error().text();
  return w.s;
}

// In the second case the expected "C:\temp" is JSON text, where \t stands for a tab: double quotes
// undo escapes. The single-quoted twin keeps its backslash, hence the doubled one. The case with a
// note after the closing quote shows that such a value is kept whole, quotes included.
TEST(INIRead, Cases) {
  struct {
    const char* in;
    bool infer;
    const char* out;
  } cases[] = {
      {"name = Ann\r\n[db]\nport: 5432\ndebug = TRUE ; on\n[db]\nhost = 'x ; y'\n", true,
       R"({"name":"Ann","db":{"port":5432,"debug":true,"host":"x ; y"}})"},
      {"a = \"C:\\temp\"\nb = 'C:\\temp'\nc = \"x\\\"y\\\\\"\n", true, R"({"a":"C:\temp","b":"C:\\temp","c":"x\"y\\"})"},
      {"a=b#c\nb = b #c\nflag\n= x\nt = b\t;c\n", true, R"({"a":"b#c","b":"b","flag":"","":"x","t":"b"})"},
      {"v = \"x\" ; note\n", true, R"({"v":"\"x\" ; note"})"},
      {"n = 5\nx = null\ny =\n", false, R"({"n":"5","x":"null","y":""})"},
      {"n = 5\nx = null\ny =\n", true, R"({"n":5,"x":null,"y":""})"},
      {"s = 1\n# c\n; c\n[s]\nk = v\n", true, R"({"s":{"k":"v"}})"},
      {"", true, "{}"},
  };
  for (auto& c : cases) EXPECT_EQ(json(d_parseINI(c.in, c.infer)), c.out) << c.in;
}

TEST(INIWrite, Layout) {
  EXPECT_EQ(iniOf(R"({"title":"My app","server":{"port":8080,"tags":["a","b"],"o":{"p":1},"e":{}}})"),
            "title = My app\n\n[server]\nport = 8080\ntags.0 = a\ntags.1 = b\no.p = 1\ne = \"\"\n");
  EXPECT_EQ(iniOf(R"({"a":" x","b":"a;b","c":"it's","d":"","e":"'q","f":"l1\nl2","g":"t\"\\","h":null})"),
            "a = \" x\"\nb = \"a;b\"\nc = it's\nd = \"\"\ne = \"'q\"\nf = \"l1\\nl2\"\ng = \"t\\\"\\\\\"\nh = \"\"\n");
  EXPECT_EQ(iniOf(R"([{"a":1},{"b":2}])"), "[1]\na = 1\n\n[2]\nb = 2\n");
  EXPECT_EQ(iniOf("5"), "value = 5\n");
  EXPECT_EQ(iniOf(R"({"s":{}})"), "[s]\n");
  // Keys that flatten alike keep one line, at the first one's place, with the last value; so do they
  // beside an empty key.
  EXPECT_EQ(iniOf(R"({"r":[1,{"y":2}],"s":{"a.c":1,"c":[],"a":{"b":2}},"t":{"":{"k":1},"j":2}})"),
            "r.0 = 1\nr.1.y = 2\n\n[s]\na.c = 1\nc = \"\"\na.b = 2\n\n[t]\nk = 1\nj = 2\n");
  // Two values that one key would have to hold are refused, not one of them kept.
  struct {
    const char* json;
    const char* key;
  } shared[] = {
      {R"({"s":{"a.b":1,"a":{"b":2}}})", "a.b"},
      {R"({"t":{"":{"k":1},"k":2}})", "k"},
      {R"({"a.0":1,"a":[2]})", "a.0"},
      {R"({"a":[1],"a.0":{"k":1}})", "a.0"},
      {R"([{"a.b":1,"a":{"b":2}}])", "a.b"},
  };
  // These pairs clash in different places: inside one section, through an empty key, between root
  // values, between a root value and a section name, and inside a list member.
  for (auto& c : shared)
    EXPECT_EQ(iniOf(c.json), std::string("error: two values would share the INI key \"") + c.key + "\"") << c.json;
  // Keys with a "." that meet no other are fine.
  EXPECT_EQ(iniOf(R"({"a.b":1,"a":{"b":2}})"), "a.b = 1\n\n[a]\nb = 2\n");
  // A key or section cannot start a line of its own.
  EXPECT_EQ(iniOf(R"({"a\n[x]":"1","s\nt":{"k\r\nz = 9":"v"}})"), "a [x] = 1\n\n[s t]\nk  z = 9 = v\n");
}

// The values are picked to need quoting, for a leading blank, a comment mark, control characters
// and a quote. infer is off because all of them are strings.
TEST(INIWrite, ReadsBack) {
  std::string text = iniOf(R"({"r":"x","s":{"a":" lead","b":"semi;colon","c":"tab\tnl\n","d":"q\"uote"}})");
  EXPECT_EQ(json(d_parseINI(text, false)), R"({"r":"x","s":{"a":" lead","b":"semi;colon","c":"tab\tnl\n","d":"q\"uote"}})");
}

// The root key has an empty section cell, and the section without keys keeps a row of its own.
TEST(INITable, Rows) {
  auto t = d_iniTable(d_parseINI("a = 1\n[s]\nk = v\n[e]\n", false));
  EXPECT_EQ(t.Header, (std::vector<std::string>{"section", "key", "value"}));
  EXPECT_EQ(t.Rows, (std::vector<std::vector<std::string>>{{"", "a", "1"}, {"s", "k", "v"}, {"e", "", ""}}));
}

class INIConv : public testkit::ConvTest {};

TEST_F(INIConv, TablesAndPeers) {
  EXPECT_EQ(conv("ini", "csv", "a = 1\n[s]\nk = v\n"), "section,key,value\n,a,1\ns,k,v\n");
  // The header is matched whatever its case, and a row with an empty section cell becomes a root
  // line.
  EXPECT_EQ(conv("csv", "ini", "Section,KEY,value\n,top,1\ndb,host,x\ndb,port,5432\n"),
            "top = 1\n\n[db]\nhost = x\nport = 5432\n");
  MQ_NEED_PYTHON();
  std::string in = put("p.json", R"({"server":{"host":"h","path":"C:\\x","note":" sp","n":1}})");
  std::string out = path("p.ini");
  // The note value starts with a blank and so is written in quotes, which is why the script does
  // not print it. The path holds one backslash and is written bare.
  ASSERT_TRUE(dataConvert(ctx, "json", "ini", in, out).has_value());
  // configparser keeps quotes as text: the plain values must read the same.
  std::string got = testkit::run({testkit::python(), "-c",
                                  "import configparser,sys\nc=configparser.ConfigParser()\nc.read(sys.argv[1])\n"
                                  "print(c['server']['host'], c['server']['path'], c['server']['n'])",
                                  out});
  EXPECT_EQ(got, "h C:\\x 1\n");
}

}  // namespace
}  // namespace mq
