#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "base/str.h"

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

// The encoder against the library's writer followed by the markup escapes, on texts of random
// bytes (bad UTF-8, controls, quotes and < > & among them) inside lists and records.
TEST(Json, EncodeAgreesWithTheLibraryWriter) {
  auto reference = [](const Json& v) {
    std::string raw = v.dump(-1, ' ', false, Json::error_handler_t::replace), out;
    for (char c : raw) out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : std::string(1, c);
    return out;
  };
  const std::string alphabet = std::string("ab\"\\<>&\n\t\x01\x1f\x7f", 13) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80\xff\xc0\x80\xe2\x82";
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int round = 0; round < 2000; round++) {
    std::string s;
    for (int n = int(next() % 24); n > 0; n--) s += alphabet[next() % alphabet.size()];
    Json v = {{"k" + s, Json::array({s, 1, -2, 2.5, true, nullptr, Json::object()})}, {"n", 1e300}};
    ASSERT_EQ(jsonEncode(v), reference(v)) << round;
  }
}

// The reply form: the library's writer as it stands but for the two line separators, which
// JavaScript before 2019 did not take inside a string.
TEST(Json, ReplyFormKeepsMarkupAndEscapesLineSeparators) {
  Json v = {{"t", "<script>&</script>\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa6"}, {"k<", 1}};
  EXPECT_EQ(jsonEncodeReply(v), "{\"t\":\"<script>&</script>\\u2028\\u2029\xe2\x80\xa6\",\"k<\":1}");
  EXPECT_EQ(jsonEncodeReply(Json("a\xff\xe2\x80")), "\"a\xef\xbf\xbd\xef\xbf\xbd\"");
  auto reference = [](const Json& v) {
    std::string raw = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    raw = replaceAll(raw, "\xe2\x80\xa8", "\\u2028");
    return replaceAll(raw, "\xe2\x80\xa9", "\\u2029");
  };
  const std::string alphabet = std::string("ab\"\\<>&\n\x01\x7f", 11) + "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xff\xe2";
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int round = 0; round < 2000; round++) {
    std::string s;
    for (int n = int(next() % 70); n > 0; n--) s += alphabet[next() % alphabet.size()];
    Json v = {{"k" + s, Json::array({s, 1, nullptr})}};
    ASSERT_EQ(jsonEncodeReply(v), reference(v)) << round;
    ASSERT_EQ(*jsonDecode(jsonEncodeReply(v)), *jsonDecode(jsonEncode(v))) << round;
  }
}

// A reply handed on in pieces joins to the reply in one text, for long texts with every kind of
// escape and bad UTF-8 among them, inside lists and records; a long one comes in several pieces.
TEST(Json, ReplyInPiecesJoinsToTheWholeReply) {
  const std::string alphabet = std::string("ab<>&\"\\\n\x01", 10) + "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xff\xe2\x80";
  uint32_t seed = 4242;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  auto text = [&](size_t n, int plainRun) {
    std::string s;
    while (s.size() < n) {
      s.append(next() % plainRun, 'p');
      s += alphabet[next() % alphabet.size()];
    }
    return s;
  };
  const std::vector<Json> values = {
      Json(""), Json(42), Json(nullptr), Json(text(10, 3)), Json(text(300000, 4)), Json(text(300000, 70000)),
      Json(std::string(200000, '"')), Json::array({text(100000, 50), 1, text(70000, 100000), Json::object()}),
      Json({{"html", text(250000, 20)}, {text(20, 2), Json::array({true, 2.5})}})};
  for (size_t i = 0; i < values.size(); i++) {
    std::string joined;
    int pieces = 0;
    ASSERT_TRUE(jsonEncodeReplyTo(values[i], [&](std::string_view p) { joined += p, pieces++; })) << i;
    std::string whole = jsonEncodeReply(values[i]);
    ASSERT_EQ(joined, whole) << i;
    if (whole.size() > 200000) {
      EXPECT_GT(pieces, 1) << i;
    }
  }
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

// Decoding against the library parser where it accepts the text: same values, same number kinds,
// same key order (a repeated key keeps its first place and takes its last value).
TEST(Json, DecodeAgreesWithTheLibraryParser) {
  const char* rows[] = {
      R"("")", R"("abc")", R"("\"abc\"")", R"("\\")", R"("a\"b\\")", R"("\tX\t")", R"("\n\r\b\f\/")",
      R"("\u0041BC")", R"("x\u00e9\u20acy")", R"("\uD83D\uDE00")", R"("é😀 mixed \n runs €")", "\"x\\u0000y\"",
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-2.5e-3", "1E3", "1e-400", "123456789012345678901234567890",
      "true", "false", "null", " [ 1 , [ ] , { } , \"a\" ] ", R"({"a":1,"b":[true,null],"c":{"d":"e"}})",
      R"({"a":1,"b":2,"a":3})", "\xEF\xBB\xBF[1]", "\r\n\t{}\n"};
  for (const char* row : rows) {
    auto ours = jsonDecode(row);
    ASSERT_TRUE(ours) << row << ": " << ours.error().text();
    Json lib = Json::parse(row);
    EXPECT_EQ(ours->dump(), lib.dump()) << row;
    EXPECT_EQ(ours->type(), lib.type()) << row;
  }
}

// Long strings, with escapes anywhere among runs of every length and backslashes before quotes,
// decode as the library parser reads them, also when more values follow them.
TEST(Json, DecodeLongStringsAgreesWithTheLibraryParser) {
  const std::vector<std::string> alphabet = {"a", "\"", "\\", "\n", "\t", std::string(1, '\x01'), "/", "é", "€", "😀"};
  uint32_t seed = 99;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
  for (int round = 0; round < 300; round++) {
    std::string s;
    const size_t n = next() % 3 == 0 ? next() % 40 : next() % 20000;
    const int plainRun = 1 + next() % 64;
    while (s.size() < n) {
      s.append(next() % plainRun, 'x');
      if (next() % 4 == 0) s.append(next() % 5, '\\');
      s += alphabet[next() % alphabet.size()];
    }
    const std::string text = Json::array({s, "after", {{"k", s}}}).dump();
    auto ours = jsonDecode(text);
    ASSERT_TRUE(ours) << round << ": " << ours.error().text();
    ASSERT_EQ(*ours, Json::parse(text)) << round;
  }
  EXPECT_FALSE(jsonDecode("[\"" + std::string(10000, 'x') + "\\\"]"));
}

// The cases the library refuses or that the program's rules decide: escaped surrogates alone and
// bad UTF-8 become U+FFFD (one per maximal bad subsequence, as for the whole text before), also
// where they meet an escape or the closing quote; malformed text is refused.
TEST(Json, DecodeEdgeCases) {
  const std::string R = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  };
  const Row rows[] = {
      {R"("\ud83d\u0041")", R + "A"},
      {R"("\ud83d")", R},
      {R"("a\ud83dz")", "a" + R + "z"},
      {R"("\ud83d\ud83d\ude00")", R + "😀"},
      {R"("\ude00\ud83d")", R + R},
      {R"("\ud83d\\ude00")", R + "\\ude00"},
      {"\"a\xff\"", "a" + R},
      {"\"\xe2\x82\\n\"", utf8Sanitize("\xe2\x82") + "\n"},
      {"\"\xe2\x82\"", utf8Sanitize("\xe2\x82")},
      {"\"\xc0\xaf\\u0041\xed\xa0\x80\"", utf8Sanitize("\xc0\xaf") + "A" + utf8Sanitize("\xed\xa0\x80")},
      {"\"\xf0\x9f\x98\x80\\t\xf0\x9f\x98\"", "😀\t" + utf8Sanitize("\xf0\x9f\x98")},
      {"\"abc", std::nullopt},
      {"\"a\\", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {R"("\x")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12G4")", std::nullopt},
      {"\"\\ud83d\\u12\"", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {"-", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"+1", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"[1 2]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"tru", std::nullopt},
      {"[\"a\xff]", std::nullopt},
      {"\xff", std::nullopt},
      {"\xEF\xBB", std::nullopt},
  };
  for (const Row& row : rows) {
    auto v = jsonDecode(row.in);
    if (!row.out) {
      ASSERT_FALSE(v) << row.in;
      EXPECT_TRUE(v.error().text().starts_with("invalid JSON: ")) << v.error().text();
      continue;
    }
    ASSERT_TRUE(v) << row.in << ": " << v.error().text();
    ASSERT_TRUE(v->is_string()) << row.in;
    EXPECT_EQ(v->get<std::string>(), *row.out) << row.in;
  }
  // Nesting: as deep as the cap, and one more.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(jsonDecode(ok));
  auto deep = jsonDecode("[" + ok + "]");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid JSON: nesting too deep");
  // A long text with escapes at the edges of its runs comes back whole.
  std::string big(1 << 20, 'w');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = "\"\\\n\x01"[i % 4];
  auto back = jsonDecode(jsonEncode(Json(big)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), big);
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
