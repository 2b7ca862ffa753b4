// The offers against this machine's engines: every target offered for a sample of a few kinds,
// whose last step is an engine's or the font converter's, converts; and what the engines here
// cannot do (asked of them directly, not through the program) is not offered.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/archive_testutil.h"
#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/ffm_engine.h"
#include "convert/magick.h"
#include "convert/register_all.h"
#include "convert/run.h"

namespace mq {
namespace {

using archtest::py;

struct tmpDir {
  std::string path;
  tmpDir() { path = makeTempDir("mq-offers-test-").value(); }
  ~tmpDir() { (void)removeAll(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

bool runs(std::vector<std::string> argv) {
  ProcSpec s;
  s.argv = std::move(argv);
  s.captureOut = false;
  s.timeout = std::chrono::seconds(120);
  auto r = runProcess(s);
  return r && r->status == 0;
}

std::string output(std::vector<std::string> argv) {
  ProcSpec s;
  s.argv = std::move(argv);
  s.timeout = std::chrono::seconds(60);
  auto r = runProcess(s);
  return r && r->status == 0 ? r->out : "";
}

class Offers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mgkPath().empty()) GTEST_SKIP() << "ImageMagick is not installed";
    if (!ffmAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
    registry().clearForTest();
    registerAllConvertersForTest();
  }
  void TearDown() override { registry().clearForTest(); }
  tmpDir d;
};

// One sample of each kind, made by the programs that users have.
TEST_F(Offers, EveryEngineTargetOfferedConverts) {
  const std::string magick = mgkPath(), ffmpeg = ffmPath(kFfmTools.ffmpeg);
  ASSERT_TRUE(runs({magick, "-size", "24x16", "gradient:#204080-#e0c060", "PNG24:" + d / "picture.png"}));
  ASSERT_TRUE(runs({magick, "PNG:" + d / "picture.png", "PSD:" + d / "layers.psd"}));
  ASSERT_TRUE(runs({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", d / "tone.wav"}));
  ASSERT_TRUE(runs({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=0.6", "-f", "lavfi",
                    "-i", "sine=frequency=440:duration=0.6", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", d / "clip.mp4"}));
  std::vector<std::string> samples = {d / "picture.png", d / "layers.psd", d / "tone.wav", d / "clip.mp4"};
  for (const char* font : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/opentype/urw-base35/P052-Roman.otf"})
    if (isRegular(font)) {
      const std::string copy = d / baseName(font);
      ASSERT_TRUE(copyFile(font, copy));
      samples.push_back(copy);
    }
  const std::set<std::string> engines = {"magick", "ffmpeg"};
  struct job {
    std::string sample, to;
    convResult r{};
  };
  std::vector<job> jobs;
  for (const std::string& sample : samples) {
    const std::string from = fileExt(sample);
    for (const auto& [to, plan] : plansFrom(from)) {
      const converter* last = plan.Steps.back();
      const bool font = from == "ttf" || from == "otf";
      if (!engines.contains(last->Engine) && !(font && last->Engine == "builtin" && plan.Steps.size() <= 2)) continue;
      if (font && to != "ttf" && to != "otf" && to != "woff" && to != "woff2") continue;
      jobs.push_back({sample, to});
    }
  }
  // A few at a time, as the Convert screen's jobs run.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size();) {
        job& j = jobs[i];
        const std::string out = d / ("out-" + fileExt(j.sample) + "-" + j.to);
        if (mkdirAll(out)) j.r = convertOne(newCancel(), nullptr, j.sample, j.to, out, {}, nullptr);
      }
    });
  for (auto& t : pool) t.join();
  for (const job& j : jobs) EXPECT_TRUE(j.r.OK) << fileExt(j.sample) << " -> " << j.to << ": " << j.r.Error;
  const size_t tried = jobs.size();
  EXPECT_GT(tried, 20u);
}

// What the engines here say they cannot do, asked of them directly, is not offered.
TEST_F(Offers, WhatTheEnginesCannotDoIsNotOffered) {
  const std::string magick = mgkPath(), ffmpeg = ffmPath(kFfmTools.ffmpeg);
  auto offered = [](const char* from, const char* to) { return plansFrom(from).contains(to); };
  // An encoder ffmpeg does not list.
  const std::string encoders = output({ffmpeg, "-hide_banner", "-encoders"});
  ASSERT_FALSE(encoders.empty());
  EXPECT_EQ(offered("wav", "amr"), encoders.find(" libopencore_amrnb ") != std::string::npos);
  EXPECT_EQ(offered("mp4", "amr"), encoders.find(" libopencore_amrnb ") != std::string::npos);
  EXPECT_EQ(offered("wav", "opus"), encoders.find(" libopus ") != std::string::npos);
  // A picture ImageMagick will not write: its coder is missing, or a policy refuses it.
  auto writes = [&](const char* coder, const char* ext) {
    const std::string out = d / (std::string("pixel.") + ext);
    return runs({magick, "-size", "1x1", "xc:white", std::string(coder) + ":" + out}) && fileSize(out).value_or(0) > 0;
  };
  EXPECT_EQ(offered("png", "jxl"), writes("JXL", "jxl"));
  EXPECT_EQ(offered("png", "avif"), writes("AVIF", "avif"));
  // A PDF of its making: where it will not write one, the PDF comes from our own writer, by way of
  // a picture ImageMagick does write.
  auto lastEngine = [](const char* from, const char* to) {
    auto plans = plansFrom(from);
    auto it = plans.find(to);
    return it == plans.end() ? std::string("none") : it->second.Steps.back()->Engine;
  };
  const bool pdf = writes("PDF", "pdf");
  for (const char* from : {"psd", "pcx", "tga", "jp2"}) EXPECT_EQ(lastEngine(from, "pdf") == "magick", pdf) << from;
  // A camera file whose coder hands it to a program that is not here.
  const std::string delegates = output({magick, "-list", "delegate"});
  if (delegates.find("ufraw-batch") != std::string::npos && findOnPath("ufraw-batch").empty()) {
    EXPECT_FALSE(offered("cr2", "png"));
    EXPECT_FALSE(offered("nef", "jpg"));
  }
  // The font converter keeps a font's outlines: TrueType never becomes OpenType (CFF), nor back.
  EXPECT_FALSE(offered("ttf", "otf"));
  EXPECT_FALSE(offered("otf", "ttf"));
  EXPECT_TRUE(offered("ttf", "woff2"));
  EXPECT_TRUE(offered("woff", "otf"));  // a web font may hold either
}

}  // namespace
}  // namespace mq
