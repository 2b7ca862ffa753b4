/*
 * Checks the JSON reader and writer from text to text. Most reader tests parse a literal into a
 * tree and write it back, so one expected string covers the values, number text and key order, but
 * a writer fault would show up in them too. The writer tests build trees by hand or quote raw
 * bytes instead, and the last test hands the written files to Python as an independent reader.
 */
#include "dataconv/jsonio.h"

#include "dataconv/testkit.h"

namespace mq {
namespace {

// The text buffer ends with this call, so callers use the returned tree after its input buffer and
// reader are gone.
Result<dValue> parseOne(std::string_view text) {
  textBuf tb(text);
  return parseJSONTree(tb);
}

std::string compact(const dValue& v) {
  strSink s;
  // EXPECT, not ASSERT: a gtest ASSERT returns from the function without a value, which does not
  // compile where a string is returned.
  EXPECT_TRUE(writeJSON(s, v, false).has_value());
  return s.s;
}

std::string pretty(const dValue& v) {
  strSink s;
  EXPECT_TRUE(writeJSON(s, v, true).has_value());
  return s.s;
}

TEST(JSONRead, KeepsNumberTextAndKeyOrder) {
  // A detour through double would change each of these: 1.50 would lose its zero, 1e3 its exponent
  // form, and 12345678901234567890 its last digits.
  auto v = parseOne(R"({"z": 1.50, "a": [1e3, -0, 12345678901234567890, 1E-2], "m": {"x": true, "y": null}})");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(compact(*v), R"({"z":1.50,"a":[1e3,-0,12345678901234567890,1E-2],"m":{"x":true,"y":null}})");
}

TEST(JSONRead, DuplicateKeyKeepsFirstPlaceLastValue) {
  // The second x replaces the value 1 with 2 but stays ahead of y, where the first x stood.
  auto v = parseOne(R"({"x": 1, "y": 0, "x": 2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), R"({"x":2,"y":0})");
}

TEST(JSONRead, StringsAndEscapes) {
  struct {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {"\"bad \xE9 byte\"", "bad \xEF\xBF\xBD byte"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
  };
  for (auto& c : cases) {
    auto v = parseOne(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
    EXPECT_EQ(v->s, c.want) << c.in;
  }
}

TEST(JSONRead, Errors) {
  // Lines and columns count from 1, and columns count bytes: in the row with \xC3\xA9 the two-byte
  // letter takes columns 10 and 11 and the backslash 12, so the end is at 13. A leading zero is a
  // whole number by itself, so 01 fails at the 1, where a comma or bracket was due.
  struct {
    const char* in;
    const char* want;  // the start of the message
  } cases[] = {
      {"", "the file has no data"},
      {" \n\t ", "the file has no data"},
      // A file cut short says where it stops.
      {"[1, 2", "invalid JSON at line 1, column 6: unexpected EOF"},
      {"{\"a\": ", "invalid JSON at line 1, column 7: unexpected EOF"},
      {"\"abc", "invalid JSON at line 1, column 5: unexpected EOF"},
      {"tru", "invalid JSON at line 1, column 4: unexpected EOF"},
      {"[\n  {\"k\": \"\xC3\xA9\\", "invalid JSON at line 2, column 13: unexpected EOF"},
      {"]", "unexpected ] in JSON"},
      {"[1,]", "unexpected ] in JSON"},
      {"{\"a\":}", "unexpected } in JSON"},
      {"{\"a\":1,}", "invalid JSON at line 1, column 8: expected a string as object key"},
      {"[1 2]", "invalid JSON at line 1, column 4: expected ',' or ']' after a list element"},
      {"{\"a\" 1}", "invalid JSON at line 1, column 6: expected ':' after object key"},
      {"[\n  01]", "invalid JSON at line 2, column 4: expected ',' or ']'"},
      {"[-]", "invalid JSON at line 1, column 3: invalid number"},
      {"[1.]", "invalid JSON at line 1, column 4: invalid number"},
      {"[1e]", "invalid JSON at line 1, column 4: invalid number"},
      {"[nul]", "invalid JSON at line 1, column 2: invalid literal"},
      {"[\"a\nb\"]", "invalid JSON at line 1, column 4: control character in string"},
      {"[\"\\x\"]", "invalid JSON at line 1, column 3: invalid escape in string"},
      {"@", "invalid JSON at line 1, column 1: unexpected character"},
  };
  for (auto& c : cases) {
    auto v = parseOne(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    // rfind with position 0 can match only at the very start, so this is a prefix test; the
    // message may go on after the wanted words.
    EXPECT_EQ(v.error().text().rfind(c.want, 0), 0u) << c.in << " gave: " << v.error().text();
  }
}

// A JSON file is one value: a second is refused, not dropped, and so is text after it.
TEST(JSONRead, AJSONFileHoldsOneValue) {
  auto v = parseOne("1 2 3");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), errMoreJSONValues());
  v = parseOne("{\"a\":1} this is not JSON");
  ASSERT_FALSE(v.has_value());
  // The object fills columns 1 to 7 and the space is 8, so the error points at the first letter of
  // the extra text.
  EXPECT_EQ(v.error().text(), "invalid JSON at line 1, column 9: text after the value");
  v = parseOne("{\"a\":1}\n \r\n");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), "{\"a\":1}");
}

TEST(JSONRead, NDJSONSequences) {
  // Values need no newline between them, and one may span lines. A list is opened only when it is
  // the sole value: with [3] after it, [1,2] becomes an element itself.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1 2 3", "[1,2,3]"},
      {"{\"a\":1}\n{\"a\":\n2}{\"b\":3}", "[{\"a\":1},{\"a\":2},{\"b\":3}]"},
      {"[1,2]", "[1,2]"},  // one list stands for its elements
      {"[1,2]\n[3]", "[[1,2],[3]]"},
      {"\"x\"", "[\"x\"]"},
  };
  for (auto& c : cases) {
    textBuf tb{std::string_view(c.in)};
    auto v = parseNDJSON(tb);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(compact(*v), c.want) << c.in;
  }
  // One good value before the broken one does not save the result: the whole parse fails.
  textBuf bad{std::string_view("1\n{")};
  EXPECT_FALSE(parseNDJSON(bad).has_value());
  // No line at all is a stream of no values.
  textBuf none{std::string_view("  ")};
  auto v = parseNDJSON(none);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), "[]");
}

TEST(JSONRead, NestingIsBounded) {
  // Exactly kJSONMaxDepth levels still pass; one more, below, is refused.
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  auto v = parseOne(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), ok);
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  v = parseOne(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "the JSON is nested more than 1000 levels deep");
  // Far deeper input fails the same way without walking it.
  std::string huge(5000000, '{');
  v = parseOne(huge);
  ASSERT_FALSE(v.has_value());
}

TEST(JSONRead, StreamedRecordsOpenTopLevelLists) {
  // Only top-level lists are opened, so [2,3] inside the first one stays a single record, and the
  // empty list adds none: the 5 follows {"b":4} directly.
  textBuf tb{std::string_view("[{\"a\":1},[2,3]] {\"b\":4} [] 5")};
  jsonReader r(tb);
  std::vector<std::string> got;
  for (;;) {
    auto v = r.record();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    if (!*v) break;
    got.push_back(compact(**v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2,3]", "{\"b\":4}", "5"}));
  textBuf bad{std::string_view("[1,2")};
  jsonReader rb(bad);
  // The first record is handed out before the cut is noticed, so a caller may have used records by
  // the time an error arrives. The second call fails instead of returning the 2.
  ASSERT_TRUE(rb.record().has_value());
  auto e = rb.record();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "invalid JSON at line 1, column 5: unexpected EOF");
}

TEST(JSONWrite, PrettyLayout) {
  dValue o = dValue::object();
  o.obj->set("b", dValue::number("1"));
  dValue l = dValue::list();
  l.items.push_back(dValue::number("1.50"));
  l.items.push_back(dValue::boolean(true));
  // A default dValue is null.
  l.items.push_back(dValue());
  o.obj->set("a", std::move(l));
  EXPECT_EQ(pretty(o), "{\n  \"b\": 1,\n  \"a\": [\n    1.50,\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(compact(o), "{\"b\":1,\"a\":[1.50,true,null]}");
  // Empty containers stay on one line even in the pretty layout.
  dValue e = dValue::object();
  e.obj->set("o", dValue::object());
  e.obj->set("l", dValue::list());
  EXPECT_EQ(pretty(e), "{\n  \"o\": {},\n  \"l\": []\n}");
}

TEST(JSONWrite, Quote) {
  // Broken UTF-8 gives one U+FFFD per bad byte, so a sequence cut after two bytes gives two. The
  // rows of 4095 letters put the first byte of a sequence last in a chunk of kQuoteChunk (4096)
  // bytes, so that chunk has to read past its stop to finish it.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"tab\tlf\nu1\x01" "\xC3\xA9", "\"tab\\tlf\\nu1\\u0001\xC3\xA9\""},
      {"\x1B", "\"\\u001b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"</a>&\x7F", "\"</a>&\x7F\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\r", "\"\\r\""},
      {"bad\xE9\xFF", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Long texts are quoted a few thousand bytes at a time: characters and escapes across the edges.
      {std::string(4095, 'a') + "\xE2\x82\xAC\x01\xFF", "\"" + std::string(4095, 'a') + "\xE2\x82\xAC\\u0001\xEF\xBF\xBD\""},
      {std::string(4095, 'a') + "\xE2\x82", "\"" + std::string(4095, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string(9000, '\x01'), "\"" + [] {
         std::string e;
         // The worst case for room: every input byte grows to six, so a full chunk writes 24576
         // bytes of the 24584 that d_quoteRoom(4096) asks for.
         for (int i = 0; i < 9000; ++i) e += "\\u0001";
         return e;
       }() + "\""},
      {[] {
         std::string t;
         // Three bytes a turn do not divide 4096, so the first chunk edge falls between the two
         // bytes of a letter.
         for (int i = 0; i < 3000; ++i) t += "\xC3\xA9\"";
         return t;
       }(),
       "\"" + [] {
         std::string e;
         for (int i = 0; i < 3000; ++i) e += "\xC3\xA9\\\"";
         return e;
       }() + "\""},
  };
  for (auto& c : cases) {
    std::string out;
    d_jsonQuote(out, c.in);
    EXPECT_EQ(out, c.want) << c.in.substr(0, 40);
    // The same bytes straight into a piece buffer.
    pieceSink piece;
    d_jsonQuoteInto(piece, c.in);
    EXPECT_EQ(piece.view(), c.want) << c.in.substr(0, 40);
  }
}

class JSONPeers : public testkit::DataTest {};

TEST_F(JSONPeers, PythonReadsWhatWeWrite) {
  MQ_NEED_PYTHON();
  // 1e400 is beyond the range of a double and -0 would lose its sign as an integer, so both show
  // whether the number text survived.
  auto v = parseOne("{\"k\":[1.50,-0,1e400,\"\\u0000\\u001f\\t\",\"\xF0\x9F\x98\x80\",{}],\"k2\":{\"x\":null,\"x\":false}}");
  ASSERT_TRUE(v.has_value());
  for (bool p : {false, true}) {
    outFile f;
    std::string out = path(p ? "p.json" : "c.json");
    ASSERT_TRUE(f.open(out, nullptr).has_value());
    ASSERT_TRUE(writeJSON(f, *v, p).has_value());
    // The file is closed before Python opens it, so that everything written is there to read.
    ASSERT_TRUE(f.close().has_value());
    // The expected text shows objects as lists of key and value pairs and numbers as strings,
    // which makes member order and exact number text comparable; the empty object thus appears as
    // []. Both layouts must give the same result.
    EXPECT_EQ(testkit::pyJSON(out),
              "[[\"k\", [\"1.50\", \"-0\", \"1e400\", \"\\u0000\\u001f\\t\", \"\xF0\x9F\x98\x80\", []]], "
              "[\"k2\", [[\"x\", false]]]]\n");
  }
}

}  // namespace
}  // namespace mq
