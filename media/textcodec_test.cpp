/*
 * Checks the text codec from single functions up to whole files. The decoding, encoding and
 * newline tests work on strings in memory, while the last test sends files in a temporary folder
 * through recodeText. Expected values are written as raw bytes, so a changed mark, byte order or
 * replacement character shows up.
 */
#include "media/textcodec.h"

#include <gtest/gtest.h>

#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

// Rows containing zero bytes give an explicit length, because a plain literal would end at the
// first zero.
TEST(DecodeText, EncodingByMarkPatternAndValidity) {
  struct Row {
    std::string in, text, enc;
  } rows[] = {
      {"\xEF\xBB\xBF", "", "utf-8-bom"},
      {"\xEF\xBB\xBFok", "ok", "utf-8-bom"},
      {"\xFF\xFE", "", "utf-16le"},
      {std::string("\xFF\xFEH\0i\0", 6), "Hi", "utf-16le"},
      {std::string("\xFE\xFF\0H\0i", 6), "Hi", "utf-16be"},
      {std::string("H\0i\0", 4), "Hi", "utf-16le"},
      {std::string("\0H\0i", 4), "Hi", "utf-16be"},
      {std::string("H\0", 2), std::string("H\0", 2), "utf-8"},          // too short for the pattern
      {std::string("H\0i\0!", 5), std::string("H\0i\0!", 5), "utf-8"},  // odd length
      {std::string("\0\0\0\0", 4), std::string("\0\0\0\0", 4), "utf-8"}, // zeros on both sides
      {"caf\xE9", "caf\xC3\xA9", "windows-1252"},
      {"\x80\x81", "\xE2\x82\xAC\xEF\xBF\xBD", "windows-1252"},
      {std::string("\xFF\xFE\x00\xD8", 4), "\xEF\xBF\xBD", "utf-16le"},  // a lone surrogate
      {std::string("\xFF\xFE\xFF\xFE" "A\0", 6), "\xEF\xBB\xBF" "A", "utf-16le"},  // a second mark stays a character
      {std::string("\xFE\xFF\0A\0", 5), "A\xEF\xBF\xBD", "utf-16be"},  // a cut-off last unit
      {"plain", "plain", "utf-8"},
  };
  for (const auto& r : rows) {
    decodedText d = decodeText(r.in);
    // Each check prints the other expected field, which helps to find the failing row.
    EXPECT_EQ(d.text, r.text) << r.enc;
    EXPECT_EQ(d.encoding, r.enc) << r.text;
  }
}

TEST(EncodeText, EveryEncodingAndTheUnknownName) {
  EXPECT_EQ(*encodeText("\xE2\x82\xAC and \xE2\x9C\x93", "windows-1252"), "\x80 and ?");
  // U+0081 and U+FFFD both end as ?, the first through the C1 filter and the second in the
  // conversion; only é has a Windows-1252 byte.
  EXPECT_EQ(*encodeText("\xC2\x81\xEF\xBF\xBD\xC3\xA9", "windows-1252"), "??\xE9");
  EXPECT_EQ(*encodeText("\xF0\x9F\x98\x80", "utf-16le"), std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  EXPECT_EQ(*encodeText("A", "utf-16be"), std::string("\xFE\xFF\0A", 4));
  EXPECT_EQ(*encodeText("A", "utf-8-bom"), "\xEF\xBB\xBF" "A");
  auto bad = encodeText("A", "latin-9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unknown encoding latin-9");
}

TEST(NormalizeNewlines, OnePassThenCRLF) {
  // The CR before CR LF is a line end of its own, hence the empty line after a.
  EXPECT_EQ(normalizeNewlines("a\r\r\nb\rc\n", false), "a\n\nb\nc\n");
  EXPECT_EQ(normalizeNewlines("a\r\nb\n", true), "a\r\nb\r\n");
}

// Covers line-end changes on raw bytes and on UTF-16, where the row without a mark gains one.
TEST(RecodeText, TheFiveTargets) {
  TempDir t;
  struct Row {
    std::string in, target, want;
  } rows[] = {
      {"caf\xE9", "txt-utf8", "caf\xC3\xA9"},
      {"\xE2\x82\xAC and \xE2\x9C\x93", "txt-ansi", "\x80 and ?"},
      {"x", "txt-utf16", std::string("\xFF\xFEx\0", 4)},
      {"\xEF\xBB\xBF", "txt-crlf", "\xEF\xBB\xBF"},
      {"a\rb\r", "txt-lf", "a\nb\n"},
      // Windows-1252 keeps its unassigned bytes when only line ends change.
      {"\x81\x8D\xE9\n", "txt-crlf", "\x81\x8D\xE9\r\n"},
      {std::string("a\0\n\0", 4), "txt-crlf", std::string("\xFF\xFE" "a\0\r\0\n\0", 8)},
  };
  int n = 0;
  for (const auto& r : rows) {
    // The first name uses n before the second raises it, so the output just written is number n -
    // 1 below.
    std::string in = t.put("in" + std::to_string(n), r.in), out = t.file("out" + std::to_string(n++));
    ASSERT_TRUE(recodeText(in, out, r.target)) << r.target;
    EXPECT_EQ(t.get("out" + std::to_string(n - 1)), r.want) << r.target;
  }
  // An input that cannot be read is reported as a failure.
  EXPECT_FALSE(recodeText(t.file("missing"), t.file("x"), "txt-utf8"));
}

}  // namespace
}  // namespace mq
