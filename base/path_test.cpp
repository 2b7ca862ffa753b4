#include "base/path.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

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
  EXPECT_EQ(extWithDot("/a/.bashrc"), ".bashrc");
  EXPECT_EQ(joinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(joinPath("/a", "/x"), "/x");
  EXPECT_EQ(joinPath("", "x"), "x");
}

TEST(Path, FileURL) {
  EXPECT_EQ(fileURL("/My docs/a.md"), "file:///My%20docs/a.md");
  EXPECT_EQ(fileURL("/a#b%c?d"), "file:///a%23b%25c%3Fd");
  EXPECT_EQ(fileURL("/é"), "file:///%C3%A9");
  EXPECT_EQ(fileURL("/-_.~$&+,/:;=@"), "file:///-_.~$&+,/:;=@");
  EXPECT_EQ(fileURL("rel"), "file:///rel");
  EXPECT_EQ(fileURL("/a\\b"), "file:///a%5Cb");
}

TEST(Path, FileURLRoundTrip) {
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
  EXPECT_EQ(fileURLToPath("file:///a%2").error().text(), "invalid URL escape \"%2\"");
  EXPECT_EQ(percentDecode("a%2Fb%2f").value(), "a/b/");
  EXPECT_EQ(fileURLToPath("file:///a%00b").error().text(), "invalid URL escape \"%00\"");
}

}  // namespace
}  // namespace mq
