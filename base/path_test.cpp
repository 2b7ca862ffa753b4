/*
 * Checks the path functions against tables of inputs and expected results, and the page-text pair
 * also against generated byte strings. The URL and page-text conversions are run there and back,
 * since a file can only be found again under the exact bytes of its name. The functions work on
 * text alone, so the paths used here need not exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/str.h"

namespace mq {
namespace {

// The rows cover ".." at the root, where it vanishes, and past the start of a relative path, where
// it stays. A backslash is an ordinary character of a name.
TEST(Path, Clean) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/..", "/"},      {"/../a", "/a"},      {"a/../..", ".."},   {"a/b/../../c", "c"},
      {"./", "."},       {"a\\b", "a\\b"},     {"/a/b/..", "/a"},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanPath(r.in), r.want) << r.in;
}

TEST(Path, CleanAbs) {
  EXPECT_EQ(cleanAbs("  /home/a/../b/x.md  ").value(), "/home/b/x.md");
  EXPECT_EQ(cleanAbs("/a//b/").value(), "/a/b");
  EXPECT_EQ(cleanAbs("").error().text(), "empty path");
  EXPECT_EQ(cleanAbs("   ").error().text(), "empty path");
  EXPECT_EQ(cleanAbs("docs/a.md").error().text(), "not an absolute path: docs/a.md");
  EXPECT_EQ(cleanAbs("docs/../a.md").error().text(), "not an absolute path: a.md");
  EXPECT_EQ(cleanAbs("C:\\x").error().text(), "not an absolute path: C:\\x");
  // The length keeps the NUL in the string: 7 bytes before it, the NUL and 4 after make 12.
  // Without it the string would end at "/a/b.md" and be accepted.
  EXPECT_EQ(cleanAbs(std::string("/a/b.md\0.txt", 12)).error().text(), "\"/a/b.md\\x00.txt\": Invalid argument");
}

TEST(Path, Parts) {
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("b"), ".");
  EXPECT_EQ(baseName("/a/b.md"), "b.md");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(extWithDot("/a/b.tar.GZ"), ".GZ");
  EXPECT_EQ(extWithDot("/a.d/b"), "");
  // A name's leading dot counts as the start of an extension.
  EXPECT_EQ(extWithDot("/a/.bashrc"), ".bashrc");
  EXPECT_EQ(joinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(joinPath("/a", "/x"), "/x");
  EXPECT_EQ(joinPath("", "x"), "x");
}

TEST(Path, FileURL) {
  EXPECT_EQ(fileURL("/My docs/a.md"), "file:///My%20docs/a.md");
  // Left unescaped, "#" would start a fragment, "?" a query and "%" an escape, and the path would
  // not survive the way back.
  EXPECT_EQ(fileURL("/a#b%c?d"), "file:///a%23b%25c%3Fd");
  EXPECT_EQ(fileURL("/é"), "file:///%C3%A9");
  EXPECT_EQ(fileURL("/-_.~$&+,/:;=@"), "file:///-_.~$&+,/:;=@");
  EXPECT_EQ(fileURL("rel"), "file:///rel");
  EXPECT_EQ(fileURL("/a\\b"), "file:///a%5Cb");
}

TEST(Path, FileURLRoundTrip) {
  // These paths are already clean, as they must be here: fileURLToPath cleans its result, so
  // "/a//b" would come back as "/a/b".
  for (const char* p : {"/tmp/a b/#1 100%.md", "/home/ü/日本/x y?.txt", "/", "/a/+&=;@"}) {
    auto back = fileURLToPath(fileURL(p));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
  }
}

TEST(Path, FileURLToPath) {
  EXPECT_EQ(fileURLToPath("FILE:///a/b").value(), "/a/b");
  EXPECT_EQ(fileURLToPath("file://localhost/a/b").value(), "/a/b");
  EXPECT_EQ(fileURLToPath("file://LocalHost/a").value(), "/a");
  EXPECT_EQ(fileURLToPath("file:///a/b.html?x=1#frag").value(), "/a/b.html");
  EXPECT_EQ(fileURLToPath("file:///a/./c/../b").value(), "/a/b");
  EXPECT_EQ(fileURLToPath("file:/a%20b").value(), "/a b");
  EXPECT_EQ(fileURLToPath("http://x/a").error().text(), "not a file URL");
  EXPECT_EQ(fileURLToPath("/a/b").error().text(), "not a file URL");
  EXPECT_EQ(fileURLToPath("file://server/share/a").error().text(), "not a local file URL");
  EXPECT_EQ(fileURLToPath("file:///a%zzb").error().text(), "invalid URL escape \"%zz\"");
  // The message quotes up to three characters from the "%", here only the two that are left.
  EXPECT_EQ(fileURLToPath("file:///a%2").error().text(), "invalid URL escape \"%2\"");
  EXPECT_EQ(percentDecode("a%2Fb%2f").value(), "a/b/");
  // percentDecode itself lets a NUL through; fileURLToPath refuses it afterwards.
  EXPECT_EQ(fileURLToPath("file:///a%00b").error().text(), "invalid URL escape \"%00\"");
}

TEST(Path, TextForThePage) {
  // Valid UTF-8 travels unchanged; each byte that is not part of a character becomes U+10FE00 + byte.
  struct Row {
    std::string bytes, text;
  } rows[] = {
      {"/tmp/a b/x.md", "/tmp/a b/x.md"},
      {"/home/\xc3\xbc/\xe6\x97\xa5/\xef\xbf\xbd.md", "/home/\xc3\xbc/\xe6\x97\xa5/\xef\xbf\xbd.md"},
      {"/tmp/bad\xff.md", "/tmp/bad\xf4\x8f\xbb\xbf.md"},
      {"/\x80", "/\xf4\x8f\xba\x80"},
      // A character cut short, an overlong form and an encoded surrogate: byte by byte.
      {"/a\xc3", "/a\xf4\x8f\xbb\x83"},
      {"/\xc0\xaf", "/\xf4\x8f\xbb\x80\xf4\x8f\xba\xaf"},
      {"/\xed\xa0\x80", "/\xf4\x8f\xbb\xad\xf4\x8f\xba\xa0\xf4\x8f\xba\x80"},
      // A real character of the escape range is escaped too, so the way back cannot mistake it.
      {"/\xf4\x8f\xba\x80", "/\xf4\x8f\xbb\xb4\xf4\x8f\xba\x8f\xf4\x8f\xba\xba\xf4\x8f\xba\x80"},
      // Its neighbours are not escapes.
      {"/\xf4\x8f\xb9\xbf\xf4\x8f\xbc\x80", "/\xf4\x8f\xb9\xbf\xf4\x8f\xbc\x80"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pathToText(r.bytes), r.text) << r.bytes;
    EXPECT_EQ(pathFromText(r.text), r.bytes) << r.bytes;
  }
  // Escapes of ASCII bytes are no escapes: a "/" or NUL never comes out of the page's text.
  EXPECT_EQ(pathFromText("/a\xf4\x8f\xb8\xaf"), "/a\xf4\x8f\xb8\xaf");
  EXPECT_EQ(pathFromText("/a\xf4\x8f\xb8\x80"), "/a\xf4\x8f\xb8\x80");
}

TEST(Path, TextForThePageIsLossless) {
  // Every byte string of up to three bytes over a set that meets every rule, and random longer ones.
  const unsigned char pick[] = {0x00, '/', 'a', 0x7f, 0x80, 0x8f, 0xba, 0xbb, 0xbf, 0xc0, 0xc3, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  std::vector<std::string> cases{""};
  // Each round lengthens only the strings of the round before, and gathers them apart so that
  // cases does not grow while it is being walked. The 17 bytes give 17 + 289 + 4913 strings,
  // besides the empty one.
  for (int len = 1; len <= 3; len++) {
    std::vector<std::string> next;
    for (const auto& c : cases)
      if (c.size() == size_t(len - 1))
        for (unsigned char b : pick) next.push_back(c + char(b));
    cases.insert(cases.end(), next.begin(), next.end());
  }
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; n++) {
    std::string s;
    for (int k = 0; k < 12; k++) {
      seed = seed * 1103515245 + 12345;
      // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after a
      // few steps.
      s += char(seed >> 16);
    }
    cases.push_back(s);
  }
  for (const auto& c : cases) {
    std::string t = pathToText(c);
    ASSERT_TRUE(utf8Valid(t)) << c;
    ASSERT_EQ(pathFromText(t), c) << c;
    // Valid text must come out unchanged unless it holds a character of the escape range. In valid
    // UTF-8, F4 8F BA and F4 8F BB start exactly the characters U+10FE80 to U+10FEFF, so strings
    // with either are left out of this check.
    if (utf8Valid(c) && c.find("\xf4\x8f\xba") == std::string::npos && c.find("\xf4\x8f\xbb") == std::string::npos) {
      ASSERT_EQ(t, c);
    }
  }
}

}  // namespace
}  // namespace mq
