#include "docmodel/register.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "convert/core/converter.h"

namespace mq {
namespace {

class DocConverters : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().clearForTest();
    registerDocConverters();
    auto d = makeTempDir("dxreg");
    ASSERT_TRUE(d);
    dir = *d;
  }
  void TearDown() override {
    removeAll(dir);
    registry().clearForTest();
  }
  // Runs the registered converter from -> to on a source with these bytes.
  Result<std::string> convert(const std::string& from, const std::string& to, const std::string& name,
                              const std::string& bytes) {
    std::string in = dir + "/" + name, out = dir + "/out/result." + to;
    EXPECT_TRUE(writeFile(in, bytes));
    convRun run;
    registry().withRecords([&](const std::vector<converter>& recs) {
      for (const auto& c : recs)
        if (c.From[0] == from && c.To == to) run = c.Run;
      return 0;
    });
    if (!run) return fail("no such converter");
    convCtx ctx;
    auto st = run(ctx, in, out);
    if (!st) return fail(st.error());
    return readFile(out);
  }
  std::string dir;
};

TEST_F(DocConverters, RegisteredInOrder) {
  std::vector<std::string> got;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (const auto& c : recs)
      got.push_back(c.From[0] + ">" + c.To + " " + std::to_string(c.Cost) + " " + c.Label + " " + c.Engine);
    return 0;
  });
  std::vector<std::string> want = {
      "md>html 1 lossless builtin",  "html>md 3 formatting simplified builtin", "md>txt 4 text only builtin",
      "txt>md 1 lossless builtin",   "html>txt 5 text only builtin",           "txt>html 2 lossless builtin",
      "docx>html 3 formatting simplified builtin", "docx>txt 5 text only builtin",
      "html>docx 3 formatting simplified builtin", "md>docx 3 formatting simplified builtin",
      "txt>docx 3 lossless builtin",  "docx>md 4 formatting simplified builtin", "pdf>txt 5 text only builtin",
      "pdf>md 5 text only builtin",   "pdf>html 4 text only builtin"};
  EXPECT_EQ(got, want);
}

TEST_F(DocConverters, TextCases) {
  auto md = convert("txt", "md", "n.txt", "a *b*\r\nc\r\n\r\n\r\n");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "a *b*\nc\n");
  EXPECT_EQ(*convert("txt", "md", "empty.txt", ""), "\n");
  auto page = convert("txt", "html", "My notes.txt", "");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>My notes</title>"), std::string::npos);
  EXPECT_NE(page->find("<body>\n</body>"), std::string::npos);
  auto page2 = convert("txt", "html", "x.txt", "one\ntwo\n\nthree");
  EXPECT_NE(page2->find("<p>one<br/>two</p>\n<p>three</p>\n"), std::string::npos) << *page2;
}

TEST_F(DocConverters, MarkdownAndHTML) {
  auto page = convert("md", "html", "doc.md", "# Big *day*\n\n- [x] done\n\nNote[^1]\n\n[^1]: n\n");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Big day</title>"), std::string::npos);
  EXPECT_NE(page->find("<h1 id=\"big-day\">"), std::string::npos);
  EXPECT_NE(page->find("role=\"doc-endnotes\""), std::string::npos);
  EXPECT_NE(convert("md", "html", "plain.md", "text")->find("<title>plain</title>"), std::string::npos);

  EXPECT_EQ(*convert("md", "txt", "t.md", "# H\n\n1. a\n2. b\n\n> q\n"), "H\n\n1. a\n2. b\n\n> q\n");
  EXPECT_EQ(*convert("html", "txt", "p.html", "<title>x</title><p>a</p><ul><li>b</li></ul>"), "a\n\n- b\n");
  EXPECT_EQ(*convert("html", "md", "p.html", "<h2>T</h2><ul><li>a</li></ul><ol><li>b</li></ol>"),
            "## T\n\n- a\n\n1. b\n");
  // Windows-1252 sources are decoded.
  EXPECT_EQ(*convert("html", "txt", "w.html", "<p>caf\xE9</p>"), "caf\xC3\xA9\n");
}

TEST_F(DocConverters, MissingSourceFails) {
  convRun run;
  registry().withRecords([&](const std::vector<converter>& recs) {
    run = recs[1].Run;
    return 0;
  });
  convCtx ctx;
  EXPECT_FALSE(run(ctx, dir + "/missing.html", dir + "/out.md"));
  EXPECT_FALSE(pathExists(dir + "/out.md"));
}

}  // namespace
}  // namespace mq
