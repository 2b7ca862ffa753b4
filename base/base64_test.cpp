/*
 * Checks the codec against fixed texts, by round trips, and by the exact offset reported for
 * unreadable input. The tables of rows also pin what out holds afterwards, which differs between
 * the raw decoder, which appends, and the padded one, which replaces.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(Base64, EncodesEveryTailLength) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& r : rows) EXPECT_EQ(base64Encode(r.in), r.want) << r.in;
}

TEST(Base64, RoundTripsAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on run through all
  // three tail sizes.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string in = all.substr(0, n), out;
    ASSERT_TRUE(base64Decode(base64Encode(in), true, out));
    EXPECT_EQ(out, in);
  }
}

TEST(Base64, RawDecodeNamesTheFirstBadCharacter) {
  struct Row {
    std::string in;
    size_t bad;
    std::string want;
  } rows[] = {
      {"YWJj", std::string::npos, "abc"},
      {"YWI", std::string::npos, "ab"},
      {"YQ", std::string::npos, "a"},
      {"", std::string::npos, ""},
      {"YWJj*A", 4, ""},
      {"Y*Jj", 1, ""},
      {"YWJjZ", 4, ""},  // a lone last character cannot be read
      {"YW=j", 2, ""},
      {"YWJjZA*", 6, ""},
  };
  for (const auto& r : rows) {
    // The earlier content must survive both success and failure, since the raw decoder appends.
    std::string out = "keep";
    EXPECT_EQ(base64DecodeRaw(r.in, out), r.bad) << r.in;
    EXPECT_EQ(out, "keep" + r.want) << r.in;
  }
}

TEST(Base64, PaddingIsRequiredOrRefused) {
  std::string out;
  EXPECT_TRUE(base64Decode("YWI=", true, out));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(base64Decode("YWI", true, out));
  EXPECT_FALSE(base64Decode("YWI=", false, out));
  EXPECT_TRUE(base64Decode("YWI", false, out));
  EXPECT_EQ(out, "ab");
  // Five characters fail the length check; "Y===" passes it, but losing two "=" leaves "Y=", which
  // cannot be read.
  EXPECT_FALSE(base64Decode("YQ===", true, out));
  EXPECT_FALSE(base64Decode("Y===", true, out));
}

TEST(Base64, PaddedDecodingNamesWhereItFails) {
  struct Row {
    std::string in;
    size_t bad;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"YWJj", std::string::npos, "abc"}, {"YWI=", std::string::npos, "ab"}, {"YQ==", std::string::npos, "a"},
      {"", std::string::npos, ""},        {"YWJjYQ", 4, ""},                 {"YWJjY", 4, ""},
      {"Y===", 1, ""},                    {"YW=j", 2, ""},                   {"YWJj*A==", 4, ""},
  };
  for (const auto& r : rows) {
    // Unlike in the raw test, the old content must be gone even when decoding fails.
    std::string out = "old";
    EXPECT_EQ(base64DecodePadded(r.in, out), r.bad) << r.in;
    EXPECT_EQ(out, r.want) << r.in;
  }
}

}  // namespace
}  // namespace mq
