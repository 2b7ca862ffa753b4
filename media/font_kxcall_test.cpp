// The real program, through the bridge harness, on fonts that fontTools made: what a font file is
// offered follows its outlines, a web font becomes the other one in one step, and what cannot hold
// the outlines is refused in words that name them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "media/font_testutil.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

TEST(FontKxcall, OffersAndRefusalsFollowTheOutlines) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (fonttest::fontToolsPython().empty()) GTEST_SKIP() << "python3 with fontTools and brotli is not installed";
  ASSERT_EQ(fonttest::runPy(fonttest::kBuildFonts, {h.home}), "");
  const std::vector<std::string> names = {"cff.woff", "tt.woff2", "cff.otf", "tt.ttf"};
  std::string lines, err;
  for (const std::string& n : names) lines += "[\"kxConvTargets\", " + kxtest::quote(h.home + "/" + n) + "]\n";
  lines += "[\"kxConvTargets\", \"woff\"]\n";
  auto answers = split(h.run(lines, err), "\n");
  ASSERT_GE(answers.size(), names.size() + 1) << err;
  // The font targets of each answer, with the formats each goes through.
  auto fontRows = [](const std::string& answer) {
    std::map<std::string, std::string> rows;
    if (auto j = jsonDecode(answer); j && j->is_array())
      for (const Json& r : *j)
        if (std::set<std::string>{"ttf", "otf", "woff", "woff2"}.contains(r["to"].get<std::string>()))
          rows[r["to"].get<std::string>()] = r["steps"].dump();
    return rows;
  };
  using rows = std::map<std::string, std::string>;
  EXPECT_EQ(fontRows(answers[0]), (rows{{"otf", R"(["woff","otf"])"}, {"woff2", R"(["woff","woff2"])"}}));
  EXPECT_EQ(fontRows(answers[1]), (rows{{"ttf", R"(["woff2","ttf"])"}, {"woff", R"(["woff2","woff"])"}}));
  EXPECT_EQ(fontRows(answers[2]), (rows{{"woff", R"(["otf","woff"])"}, {"woff2", R"(["otf","woff2"])"}}));
  EXPECT_EQ(fontRows(answers[3]), (rows{{"woff", R"(["ttf","woff"])"}, {"woff2", R"(["ttf","woff2"])"}}));
  // By its format alone a web font may hold either kind.
  EXPECT_EQ(fontRows(answers[4]).size(), 3u) << answers[4];

  struct Job {
    std::string file, to, error;  // error empty: converted
  } jobs[] = {
      {"cff.woff", "woff2", ""},
      {"tt.woff2", "woff", ""},
      {"cff.woff", "ttf", "this font has PostScript (CFF) outlines; convert it to otf, not ttf"},
      {"tt.woff2", "otf", "this font has TrueType outlines; convert it to ttf, not otf"},
      {"cff.otf", "ttf", "this font has PostScript (CFF) outlines; convert it to woff or woff2, not ttf"},
      {"tt.ttf", "otf", "this font has TrueType outlines; convert it to woff or woff2, not otf"},
  };
  lines.clear();
  for (size_t i = 0; i < std::size(jobs); ++i)
    lines += kxtest::convStart({h.home + "/" + jobs[i].file}, jobs[i].to, h.home + "/out" + std::to_string(i));
  err.clear();
  (void)h.run(lines, err);
  auto results = kxtest::jobResults(err);
  ASSERT_EQ(results.size(), std::size(jobs)) << err.substr(0, 2000);
  size_t i = 0;
  for (auto& [job, byFile] : results) {
    const Job& j = jobs[i++];
    SCOPED_TRACE(j.file + " -> " + j.to);
    ASSERT_EQ(byFile.size(), 1u);
    const Json& r = byFile.begin()->second;
    if (!j.error.empty()) {
      EXPECT_FALSE(r["ok"].get<bool>());
      EXPECT_EQ(r.value("error", ""), j.error);
      const std::string out = h.home + "/out" + std::to_string(i - 1);
      EXPECT_TRUE(!isDir(out) || std::filesystem::is_empty(out));
      continue;
    }
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const std::string got = fonttest::runPy(fonttest::kOutlines, {r["out"].get<std::string>()});
    const std::string want = fonttest::runPy(fonttest::kOutlines, {h.home + "/" + (j.file.starts_with("cff") ? "cff.otf" : "tt.ttf")});
    EXPECT_TRUE(got.starts_with(std::string(j.file.starts_with("cff") ? "CFF " : "TrueType ") + j.to + " [")) << got;
    EXPECT_EQ(fonttest::drawing(got), fonttest::drawing(want));
  }
}

}  // namespace
}  // namespace mq
