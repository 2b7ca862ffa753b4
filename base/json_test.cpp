#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/file.h"
#include "base/proc.h"

namespace mq {
namespace {

TEST(Json, EncodeEscapesMarkupAndKeepsUnicode) {
  Json v = {{"t", "<script>&é😀\n"}, {"k<", 1}};
  EXPECT_EQ(jsonEncode(v), "{\"t\":\"\\u003cscript\\u003e\\u0026é😀\\n\",\"k\\u003c\":1}");
  EXPECT_EQ(jsonEncode(Json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(jsonEncode(Json(std::string("\x01", 1))), "\"\\u0001\"");
  // One U+FFFD per maximal bad subsequence, as in decoding.
  const std::string R = "\xef\xbf\xbd";
  EXPECT_EQ(jsonEncode(Json("\xf0\x9f\x98x")), "\"" + R + "x\"");
  EXPECT_EQ(jsonEncode(Json("\xe2\x82\xe2\x82\xac")), "\"" + R + "€\"");
  EXPECT_EQ(jsonEncode(Json("\xed\xa0\x80")), "\"" + R + R + R + "\"");
}

TEST(Json, EncodeReadsBackWithPython) {
  if (findOnPath("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  auto dir = makeTempDir("mq-json-");
  ASSERT_TRUE(dir);
  std::string file = *dir + "/v.json";
  Json v = {{"a", "<b> & c"}, {"list", {1, 2.5, true, nullptr}}, {"u", "é\xe2\x80\xa8"}};
  ASSERT_TRUE(writeFile(file, jsonEncode(v)));
  std::string cmd = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                    "sys.exit(0 if d==dict(a=\"<b> & c\", list=[1,2.5,True,None], u=\"\\u00e9\\u2028\") else 1)' " +
                    file;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  removeAll(*dir);
}

TEST(Json, Decode) {
  auto v = jsonDecode(" {\"a\": [1, \"x\xff\"]} \n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["a"][1].get<std::string>(), "x\xef\xbf\xbd");
  for (const char* bad : {"", "{", "{} x", "[1,]", "nul", "{\"a\" 1}"}) {
    auto r = jsonDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
  }
  // Escaped lone surrogates become U+FFFD; a proper pair stays.
  auto sur = jsonDecode(R"(["\ud800", "a\udc00b", "\ud83d\ude00", "\\ud800"])");
  ASSERT_TRUE(sur) << sur.error().text();
  EXPECT_EQ((*sur)[0], "\xef\xbf\xbd");
  EXPECT_EQ((*sur)[1], "a\xef\xbf\xbd" "b");
  EXPECT_EQ((*sur)[2], "😀");
  EXPECT_EQ((*sur)[3], "\\ud800");
  std::string deep(100000, '[');
  auto r = jsonDecode(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("invalid JSON: "));
}

TEST(Json, CaseInsensitiveKeys) {
  Json o = Json::parse(R"({"Name":"a","name":"b","Count":3,"flag":true,"n":null,"f":2.0,"g":2.5})");
  EXPECT_EQ(jfind(o, "name")->get<std::string>(), "b");  // exact match wins
  EXPECT_EQ(jfind(o, "NAME")->get<std::string>(), "a");
  EXPECT_EQ(jfind(o, "missing"), nullptr);
  EXPECT_EQ(jfind(Json::array(), "x"), nullptr);
  EXPECT_EQ(jint(o, "count").value(), 3);
  EXPECT_EQ(jint(o, "F").value(), 2);
  EXPECT_EQ(jbool(o, "FLAG").value(), true);
  EXPECT_EQ(jstr(o, "n", "def").value(), "def");
  EXPECT_EQ(jstr(o, "absent", "def").value(), "def");
  EXPECT_EQ(jint(o, "absent", 9).value(), 9);
  EXPECT_EQ(jstr(o, "Count").error().text(), "json: cannot unmarshal number into field Count of type string");
  EXPECT_EQ(jint(o, "g").error().text(), "json: cannot unmarshal number into field g of type int64");
  EXPECT_EQ(jint(o, "name").error().text(), "json: cannot unmarshal string into field name of type int64");
  EXPECT_EQ(jbool(o, "name").error().text(), "json: cannot unmarshal string into field name of type bool");
  Json big = Json::parse("{\"u\":18446744073709551615}");
  EXPECT_FALSE(jint(big, "u"));
}

}  // namespace
}  // namespace mq
