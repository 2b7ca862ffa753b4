/*
 * Checks text input from the size limit through the encoding guess to the scanning window. The
 * fixture stores raw bytes in a file and compares what dataReadText returns, so each encoding case
 * covers the guess and the decoding together. The prefix check and the window are called directly
 * on literals, without a file.
 */
#include "dataconv/textin.h"

#include <fcntl.h>
#include <unistd.h>

#include "dataconv/testkit.h"

namespace mq {
namespace {

using testkit::DataTest;

class TextIn : public DataTest {
 protected:
  std::string decode(std::string_view bytes) {
    auto t = dataReadText(put("in.txt", bytes));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
    return t ? *t : std::string();
  }
  // ftruncate extends the file with zero bytes, so no 200 MB buffer is needed. The checks are
  // EXPECT because ASSERT does not compile in a function that returns a value.
  std::string sized(const std::string& name, off_t size) {
    std::string p = path(name);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }
};

TEST_F(TextIn, SizeLimit) {
  EXPECT_TRUE(dataCheckSize(sized("ok", 209715200)).has_value());
  auto st = dataCheckSize(sized("big", 209715201));
  ASSERT_FALSE(st.has_value());
  // One byte over the limit still rounds to 200 MB, hence the two equal figures.
  EXPECT_EQ(st.error().text(), "file is too large for this conversion (200 MB, limit 200 MB)");
  EXPECT_FALSE(dataCheckSize(path("missing")).has_value());
}

TEST_F(TextIn, Encodings) {
  struct {
    const char* name;
    // Inputs with zero bytes carry an explicit length, since a bare literal would end at the first
    // zero. In the surrogate pair case, 3D D8 00 DE is D83D DE00 in little-endian order, which
    // makes U+1F600, or F0 9F 98 80.
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"utf8 mark", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
      {"utf16le mark", std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\xC3\xA9"},
      {"utf16be mark", std::string("\xFE\xFF\0a\0b", 6), "ab"},
      {"utf16le pattern", std::string("a\0b\0", 4), "ab"},
      {"utf16be pattern", std::string("\0a\0b", 4), "ab"},
      {"too short for pattern", std::string("a\0", 2), std::string("a\0", 2)},
      {"odd byte dropped", std::string("\xFF\xFE" "a\0b", 5), "a"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {"lone surrogate", std::string("\xFF\xFE\x00\xDE" "a\0", 6), "\xEF\xBF\xBD" "a"},
      {"trailing high surrogate", std::string("\xFF\xFE" "a\0\x3D\xD8", 6), "a\xEF\xBF\xBD"},
      {"cp1252 near start", "caf\xE9 au lait", "caf\xC3\xA9 au lait"},
      {"cp1252 80 and 81", "\x80\x81xyz", "\xE2\x82\xAC\xC2\x81xyz"},
      {"cut of one byte is utf8", "caf\xE9", "caf\xE9"},
      {"cut of two bytes is utf8", "caf\xE9" "A", "caf\xE9" "A"},
      {"three bytes after is cp1252", "caf\xE9" "ABC", "caf\xC3\xA9" "ABC"},
  };
  for (auto& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << c.name;
}

TEST_F(TextIn, LateBadByteStaysUTF8) {
  std::string s(70000, 'a');
  // An 'a' follows, so this byte is invalid UTF-8, yet the text must come back unchanged, neither
  // decoded as Windows-1252 nor replaced.
  s[66000] = '\xE9';
  EXPECT_EQ(decode(s), s);
}

TEST_F(TextIn, SurrogatePairAcrossChunks) {
  // The mark plus 8,191 units fill the first 16,384-byte chunk but one byte: the pair straddles it.
  std::string s("\xFF\xFE", 2);
  for (int i = 0; i < 8191; ++i) s += std::string("x\0", 2);
  s += std::string("\x3D\xD8\x00\xDE", 4);
  s += std::string("y\0", 2);
  std::string want(8191, 'x');
  want += "\xF0\x9F\x98\x80y";
  EXPECT_EQ(decode(s), want);
}

TEST_F(TextIn, BigCp1252FileDecodesInChunks) {
  std::string s;
  for (int i = 0; i < 50000; ++i) s += "\xE9z";
  std::string want;
  for (int i = 0; i < 50000; ++i) want += "\xC3\xA9z";
  EXPECT_EQ(decode(s), want);
}

TEST(TextInPrefix, Cuts) {
  EXPECT_TRUE(d_validUTF8Prefix(""));
  EXPECT_TRUE(d_validUTF8Prefix("a\xE2\x82"));      // a character cut by the sample's end
  EXPECT_FALSE(d_validUTF8Prefix("\xE2\x82"));      // never cut to nothing
  EXPECT_FALSE(d_validUTF8Prefix("\xE9"));          // never cut to nothing
  // Four bytes follow E9, too many for it to be a character cut by the end.
  EXPECT_FALSE(d_validUTF8Prefix("ab\xE9" "cdef"));
  EXPECT_FALSE(d_validUTF8Prefix("\xED\xA0\x80z"));  // an encoded surrogate is not UTF-8
}

TEST(TextBuf, WindowAndPositions) {
  textBuf tb(std::string_view("ab\ncd"));
  ASSERT_TRUE(tb.avail(5));
  EXPECT_FALSE(tb.avail(6));
  // Offset 4 is 'd', second after the line feed at offset 2; the failed avail(6) must leave the
  // window in place.
  auto [line, col] = tb.where(tb.p + 4);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(col, 2);
}

}  // namespace
}  // namespace mq
