/*
 * Runs both kinds of conversion function on real files in a temporary directory and checks the
 * output file or the returned error. A small writer that prints only the title and the block count
 * shows what the reader handed over.
 */
#include "docmodel/doc_runs.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "docmodel/markdown.h"

namespace mq {
namespace {

// A writer that shows what it was given.
Result<std::string> showWriter(const dxDoc& doc, const std::string& title) {
  return title + ":" + std::to_string(doc.Blocks.size());
}

TEST(DocRuns, RunWriter) {
  auto dir = makeTempDir("dxruns");
  ASSERT_TRUE(dir);
  convCtx ctx;
  convRun run = dxRunWriter(dxTXTSource, showWriter);
  // Blank lines give no blocks, so the run must fail and leave no output file.
  ASSERT_TRUE(writeFile(*dir + "/empty.txt", " \n\n"));
  auto st = run(ctx, *dir + "/empty.txt", *dir + "/o1.x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nothing to convert");
  EXPECT_FALSE(pathExists(*dir + "/o1.x"));

  ASSERT_TRUE(writeFile(*dir + "/notes.txt", "a\n\nb"));
  // The folder "sub" does not exist yet, so the write has to create it. The title is the base name
  // without its extension.
  ASSERT_TRUE(run(ctx, *dir + "/notes.txt", *dir + "/sub/o2.x"));
  EXPECT_EQ(*readFile(*dir + "/sub/o2.x"), "notes:2");

  // The title comes from the heading even though a paragraph stands before it.
  ASSERT_TRUE(writeFile(*dir + "/t.md", "text\n\n## Heading\n"));
  ASSERT_TRUE(dxRunWriter(dxMDSource, showWriter)(ctx, *dir + "/t.md", *dir + "/o3.x"));
  EXPECT_EQ(*readFile(*dir + "/o3.x"), "Heading:2");

  auto failing = [](const dxDoc&, const std::string&) -> Result<std::string> { return fail("writer broke"); };
  auto st2 = dxRunWriter(dxTXTSource, failing)(ctx, *dir + "/notes.txt", *dir + "/o4.x");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "writer broke");
  EXPECT_FALSE(pathExists(*dir + "/o4.x"));
  removeAll(*dir);
}

TEST(DocRuns, MarkdownRun) {
  auto dir = makeTempDir("dxruns");
  ASSERT_TRUE(dir);
  convCtx ctx;
  ASSERT_TRUE(writeFile(*dir + "/a.html", "<h1>T</h1><ul><li>x</li></ul><p>p <b>b</b></p>"));
  ASSERT_TRUE(dxMarkdownRun(dxHTMLSource)(ctx, *dir + "/a.html", *dir + "/a.md"));
  EXPECT_EQ(*readFile(*dir + "/a.md"), "# T\n\n- x\n\np **b**\n");
  // An empty document is not an error here: it becomes a single newline.
  ASSERT_TRUE(writeFile(*dir + "/e.txt", ""));
  ASSERT_TRUE(dxMarkdownRun(dxTXTSource)(ctx, *dir + "/e.txt", *dir + "/e.md"));
  EXPECT_EQ(*readFile(*dir + "/e.md"), "\n");
  EXPECT_FALSE(dxMarkdownRun(dxTXTSource)(ctx, *dir + "/missing.txt", *dir + "/m.md"));
  removeAll(*dir);
}

}  // namespace
}  // namespace mq
