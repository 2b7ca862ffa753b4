#include "convert/chain.h"
#include "convert/magick.h"

#include <gtest/gtest.h>

#include "convert/jobs.h"
#include "convert/run.h"

namespace mq {
namespace {

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().clearForTest();
    initMediaExts();
  }
  void TearDown() override {
    registry().clearForTest();
    engineChecks().erase("fake");
    engineChecks().erase("ready");
  }
  static void reg(std::vector<std::string> from, std::string to, int cost, std::string label = "",
                  std::string engine = "", bool multi = false) {
    registerConverter({.From = std::move(from), .To = std::move(to), .Engine = std::move(engine), .Cost = cost,
                       .Label = std::move(label), .Multi = multi});
  }
  // The formats of a plan: the source, then each step's target.
  static std::vector<std::string> path(const std::map<std::string, convPlan>& plans, const std::string& src,
                                       const std::string& to) {
    std::vector<std::string> out{src};
    auto it = plans.find(to);
    if (it == plans.end()) return {};
    for (const converter* r : it->second.Steps) out.push_back(r->To);
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(ChainTest, EqualCostsFollowTheHeapsOrder) {
  // Four intermediates of cost 1 leave the queue as x1, x4, x3, x2; the first one popped that leads
  // to t wins, whatever the registration order of the second steps.
  for (const char* x : {"x1", "x2", "x3", "x4"}) reg({"s"}, x, 1);
  reg({"x2"}, "t", 1, "via x2");
  reg({"x3"}, "t", 1, "via x3");
  reg({"x4"}, "t", 1, "via x4");
  auto plans = plansFrom("s");
  EXPECT_EQ(path(plans, "s", "t"), (V{"s", "x4", "t"}));
  EXPECT_EQ(plans.at("t").Cost, 2);

  // Three intermediates: x1, then x3, then x2.
  registry().clearForTest();
  for (const char* x : {"x1", "x2", "x3"}) reg({"s"}, x, 1);
  reg({"x2"}, "t", 1);
  reg({"x3"}, "t", 1);
  EXPECT_EQ(path(plansFrom("s"), "s", "t"), (V{"s", "x3", "t"}));
}

TEST_F(ChainTest, EqualCostRecordsKeepTheFirstRegistered) {
  reg({"html"}, "pdf", 2, "first");
  reg({"html"}, "pdf", 2, "second", "fake");
  auto plans = plansFrom("html");
  ASSERT_EQ(plans.at("pdf").Steps.size(), 1u);
  EXPECT_EQ(plans.at("pdf").Steps[0]->Label, "first");
  EXPECT_TRUE(plans.at("pdf").Engine.empty());
}

TEST_F(ChainTest, CheaperDuplicateWinsWithItsEngines) {
  reg({"html"}, "pdf", 3, "printed", "edge");
  reg({"html"}, "pdf", 2, "built in");
  reg({"md"}, "html", 1);
  auto plans = plansFrom("md");
  EXPECT_EQ(plans.at("pdf").Cost, 3);
  EXPECT_EQ(plans.at("pdf").Steps[1]->Label, "built in");
  EXPECT_TRUE(plans.at("pdf").Engine.empty());
}

TEST_F(ChainTest, AStrictlyCheaperChainReplacesAWaitingPlan) {
  reg({"s"}, "t", 5);
  reg({"s"}, "a", 1);
  reg({"a"}, "t", 1);
  auto plans = plansFrom("s");
  EXPECT_EQ(path(plans, "s", "t"), (V{"s", "a", "t"}));
  EXPECT_EQ(plans.at("t").Cost, 2);
}

// Of two chains of one cost the one with fewer lossy steps wins, whichever the queue hands out
// first: a layered picture reaches a bitmap through a lossless PNG, not a lossy WebP.
TEST_F(ChainTest, AtEqualCostTheChainWithoutALossyStepWins) {
  reg({"psd"}, "png", 5, "lossless");
  reg({"psd"}, "webp", 5, "re-encoded (lossy)");
  reg({"webp"}, "bmp", 2, "lossless, transparency flattened");
  reg({"png"}, "bmp", 2, "lossless, transparency flattened");
  reg({"webp"}, "tga", 2, "lossless");
  reg({"png"}, "tga", 2, "lossless");
  auto plans = plansFrom("psd");
  EXPECT_EQ(path(plans, "psd", "bmp"), (V{"psd", "png", "bmp"}));
  EXPECT_EQ(path(plans, "psd", "tga"), (V{"psd", "png", "tga"}));
  EXPECT_EQ(plans.at("tga").Cost, 7);
  // Where only the lossy way reaches a target, it is still taken; a cheaper lossy way still wins.
  reg({"webp"}, "avif", 1, "re-encoded (lossy)");
  reg({"psd"}, "gif", 1, "256 colours");
  reg({"gif"}, "qoi", 1, "lossless");
  reg({"png"}, "qoi", 1, "lossless");
  plans = plansFrom("psd");
  EXPECT_EQ(path(plans, "psd", "avif"), (V{"psd", "webp", "avif"}));
  EXPECT_EQ(path(plans, "psd", "qoi"), (V{"psd", "gif", "qoi"}));
  // The note of the chain taken claims what it keeps.
  for (auto r : convTargets("psd"))
    if (r.To == "tga") {
      EXPECT_EQ(r.Label, "lossless");
    }
  // A note that tells what a step makes is no loss: such ties keep the queue's order.
  registry().clearForTest();
  reg({"vcf"}, "csv", 1, "first 3 phones kept");
  reg({"csv"}, "pdf", 3, "exact page layout (LibreOffice)");
  reg({"csv"}, "html", 1, "");
  reg({"html"}, "pdf", 2, "");
  EXPECT_EQ(path(plansFrom("vcf"), "vcf", "pdf"), (V{"vcf", "csv", "pdf"}));
}

TEST_F(ChainTest, MultiEndsTheChain) {
  reg({"gif"}, "png-frames", 3, "lossless, one PNG per frame", "", true);
  reg({"png-frames"}, "zip", 1);
  reg({"gif"}, "png", 2);
  auto rows = convTargets("gif");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].To, "png");
  EXPECT_FALSE(rows[0].Multi);
  EXPECT_EQ(rows[1].To, "png-frames");
  EXPECT_TRUE(rows[1].Multi);
}

TEST_F(ChainTest, AtMostThreeStepsCountedOnTheCheapestPlan) {
  reg({"s"}, "a", 1);
  reg({"a"}, "b", 1);
  reg({"b"}, "c", 1);
  reg({"c"}, "d", 1);
  reg({"s"}, "c", 5);  // dearer but shorter: it never becomes c's plan, so d stays out of reach
  auto plans = plansFrom("s");
  EXPECT_EQ(path(plans, "s", "c"), (V{"s", "a", "b", "c"}));
  EXPECT_EQ(plans.count("d"), 0u);

  registry().clearForTest();
  reg({"s"}, "a", 1);
  reg({"a"}, "b", 1);
  reg({"b"}, "c", 1);
  reg({"c"}, "d", 1);
  reg({"s"}, "c", 2);  // now the cheapest plan to c has one step
  plans = plansFrom("s");
  EXPECT_EQ(path(plans, "s", "d"), (V{"s", "c", "d"}));
}

TEST_F(ChainTest, SourceIsNeverATarget) {
  reg({"txt"}, "md", 1);
  reg({"md"}, "txt", 1);
  reg({"md"}, "html", 1);
  auto plans = plansFrom("TXT");
  EXPECT_EQ(plans.count("txt"), 0u);
  EXPECT_EQ(plans.size(), 2u);
  EXPECT_TRUE(plansFrom("nothing-reads-this").empty());
  EXPECT_TRUE(convTargets("nothing-reads-this").empty());
}

TEST_F(ChainTest, SourceGoesThroughNormExt) {
  reg({"jpg"}, "png", 2);
  EXPECT_EQ(plansFrom(" .JPEG").count("png"), 1u);
  auto rows = convTargets(".Jpe");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Steps, (V{"jpg", "png"}));
}

TEST_F(ChainTest, MediaStaysApartFromTheRest) {
  reg({"mp4"}, "png", 2, "", "ffmpeg");
  reg({"mp4"}, "mp3", 2, "", "ffmpeg");
  reg({"mp4"}, "pdf", 2);       // not an exception: refused straight from video
  reg({"mp4"}, "wav-frames", 2);  // "-frames" of seven characters or more
  reg({"mp4"}, "txt-utf8", 2);
  reg({"png"}, "pdf", 1);
  reg({"png"}, "webp", 1);
  reg({"png"}, "zip", 1);
  reg({"png"}, "mp4", 1);  // a media target from a still picture: never
  reg({"gif"}, "mp4", 2);  // but from gif it is allowed
  reg({"png"}, "gif", 1);
  auto fromMp4 = plansFrom("mp4");
  EXPECT_EQ(fromMp4.count("png"), 1u);
  EXPECT_EQ(fromMp4.count("mp3"), 1u);
  EXPECT_EQ(fromMp4.count("zip"), 1u);
  EXPECT_EQ(fromMp4.count("gif"), 1u);
  EXPECT_EQ(fromMp4.count("wav-frames"), 1u);
  EXPECT_EQ(fromMp4.count("txt-utf8"), 1u);
  EXPECT_EQ(fromMp4.count("pdf"), 0u);
  EXPECT_EQ(fromMp4.count("webp"), 0u);

  // A still picture reaches no audio or video kind, not even through gif; a gif does.
  reg({"mp4"}, "mp3", 2);
  auto fromPng = plansFrom("png");
  EXPECT_EQ(fromPng.count("pdf"), 1u);
  EXPECT_EQ(path(fromPng, "png", "gif"), (V{"png", "gif"}));
  EXPECT_EQ(fromPng.count("mp4"), 0u);
  EXPECT_EQ(fromPng.count("mp3"), 0u);
  auto fromGif = plansFrom("gif");
  EXPECT_EQ(path(fromGif, "gif", "mp4"), (V{"gif", "mp4"}));
  // The video made of a picture has no sound.
  EXPECT_EQ(fromGif.count("mp3"), 0u);
}

TEST_F(ChainTest, ADecodeStepOnlyStartsAChain) {
  converter decode{.From = {"b64"}, .To = "png", .Cost = 2, .FirstStepOnly = true};
  registerConverter(decode);
  decode.To = "txt";
  registerConverter(decode);
  decode.To = "pptx";
  registerConverter(decode);
  reg({"png", "pptx", "txt"}, "b64", 4);
  reg({"png"}, "webp", 2);
  reg({"pptx"}, "md", 4);
  reg({"md"}, "docx", 3);
  // Encoded text decodes, and what it decodes to converts on.
  auto fromB64 = plansFrom("b64");
  EXPECT_EQ(path(fromB64, "b64", "txt"), (V{"b64", "txt"}));
  EXPECT_EQ(path(fromB64, "b64", "webp"), (V{"b64", "png", "webp"}));
  // A file's own bytes encoded by a step are never decoded as another kind.
  auto fromPng = plansFrom("png");
  EXPECT_EQ(fromPng.count("b64"), 1u);
  EXPECT_EQ(fromPng.count("txt"), 0u);
  EXPECT_EQ(fromPng.count("pptx"), 0u);
  auto fromPptx = plansFrom("pptx");
  EXPECT_EQ(path(fromPptx, "pptx", "docx"), (V{"pptx", "md", "docx"}));
  EXPECT_EQ(fromPptx.count("png"), 0u);
}

TEST_F(ChainTest, AStepThatExtractsPartOfADocumentEndsItsChain) {
  converter tables{.From = {"html"}, .To = "csv", .Cost = 2, .LastStepOnly = true};
  registerConverter(tables);
  reg({"csv"}, "txt", 2);
  reg({"csv"}, "json", 2);
  reg({"html"}, "txt", 5, "text only");
  reg({"md"}, "html", 1);
  auto fromHtml = plansFrom("html");
  EXPECT_EQ(path(fromHtml, "html", "csv"), (V{"html", "csv"}));
  EXPECT_EQ(path(fromHtml, "html", "txt"), (V{"html", "txt"}));  // the document, not its tables
  EXPECT_EQ(fromHtml.at("txt").Cost, 5);
  EXPECT_EQ(fromHtml.count("json"), 0u);
  // As a last step it still serves a chain that reaches it.
  auto fromMd = plansFrom("md");
  EXPECT_EQ(path(fromMd, "md", "csv"), (V{"md", "html", "csv"}));
  EXPECT_EQ(fromMd.count("json"), 0u);
  // From the table itself everything goes on.
  EXPECT_EQ(path(plansFrom("csv"), "csv", "json"), (V{"csv", "json"}));
}

TEST_F(ChainTest, SensibleStepRules) {
  converter toMp3{.From = {"x"}, .To = "mp3"}, toPdf{.From = {"x"}, .To = "pdf"}, toZip{.From = {"x"}, .To = "zip"},
      toFrames{.From = {"x"}, .To = "-frames"}, toSix{.From = {"x"}, .To = "frames"}, toTxtX{.From = {"x"}, .To = "txt-lf"},
      decoded{.From = {"b64"}, .To = "txt", .FirstStepOnly = true};
  struct {
    const char* input;
    const char* source;
    const converter* r;
    bool want;
  } cases[] = {
      {"png", "png", &toMp3, false}, {"gif", "png", &toMp3, false}, {"gif", "gif", &toMp3, true},
      {"gif", "mp4", &toMp3, true},  {"wav", "png", &toMp3, false}, {"wav", "gif", &toMp3, false},
      {"wav", "wav", &toMp3, true},  {"b64", "b64", &decoded, true},   {"txt", "png", &decoded, false},
      {"mp4", "mp4", &toPdf, false}, {"mp4", "mp4", &toZip, true},  {"png", "mp4", &toPdf, false},
      {"mp4", "mp4", &toFrames, true},  // seven characters: just long enough
      {"mp4", "mp4", &toSix, false},
      {"mp4", "mp4", &toTxtX, true}, {"doc", "doc", &toPdf, true},
  };
  for (auto& c : cases)
    EXPECT_EQ(sensibleStep(c.input, c.source, *c.r), c.want) << c.input << " " << c.source << " " << c.r->To;
}

TEST_F(ChainTest, ChecksumsOnlyAsTheFirstStep) {
  reg({"sbv"}, "srt", 1);
  reg({"srt"}, "sha256", 5);
  reg({"srt"}, "b64", 4);
  auto plans = plansFrom("sbv");
  EXPECT_FALSE(plans.contains("sha256"));
  EXPECT_EQ(path(plans, "sbv", "b64"), (V{"sbv", "srt", "b64"}));
  EXPECT_EQ(path(plansFrom("srt"), "srt", "sha256"), (V{"srt", "sha256"}));
}

TEST_F(ChainTest, LabelRule) {
  converter simplified{.Label = "formatting simplified"}, lossless{.Label = "lossless"}, none{},
      textOnly{.Label = "text only"}, other{.Label = "other"}, lossy{.Label = "re-encoded (lossy)"},
      remuxed{.Label = "remuxed, no quality loss"}, toGif{.Label = "256 colours, transparency flattened"},
      frames{.Label = "lossless, one PNG per frame"}, firstPage{.Label = "lossless, first page only"},
      numbers{.Label = "lossless, numbers detected"}, decoded{.Label = "no further loss (the source was already lossy)"},
      flattened{.Label = "lossless (flattened, no layers)"}, largest{.Label = "lossless, largest size used"};
  struct row {
    std::vector<const converter*> steps;
    const char* want;
  } cases[] = {
      {{&simplified, &lossless}, "formatting simplified"},
      {{&none, &textOnly}, "text only"},
      {{&lossless, &none}, "lossless"},
      {{&lossless, &textOnly, &lossless}, "text only"},
      {{&none}, ""},
      // A later note never hides an earlier loss: both are named.
      {{&simplified, &other}, "formatting simplified, other"},
      {{&lossy, &remuxed}, "re-encoded (lossy)"},
      {{&toGif, &frames}, "256 colours, transparency flattened, one PNG per frame"},
      {{&firstPage, &lossless}, "first page only"},
      {{&lossy, &decoded, &lossy}, "re-encoded (lossy)"},
      {{&firstPage, &toGif}, "first page only, 256 colours, transparency flattened"},
      // While nothing is lost, the last claim stands.
      {{&lossless, &numbers}, "lossless, numbers detected"},
      {{&remuxed, &decoded}, "no further loss (the source was already lossy)"},
      // A comma inside parentheses parts nothing.
      {{&largest, &flattened}, "largest size used"},
      {{&lossless, &flattened}, "lossless (flattened, no layers)"},
  };
  for (const row& r : cases) EXPECT_EQ(chainLabel(r.steps), r.want) << r.want;

  reg({"docx"}, "html", 2, "formatting simplified");
  reg({"html"}, "epub", 2, "lossless");
  auto rows = convTargets("docx");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].To, "epub");
  EXPECT_EQ(rows[1].Label, "formatting simplified");
  // The offers carry the same note.
  reg({"mp4"}, "mp3", 3, "re-encoded (lossy)");
  reg({"mp3"}, "mka", 3, "remuxed, no quality loss");
  auto media = convTargets("mp4");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[1].To, "mka");
  EXPECT_EQ(media[1].Label, "re-encoded (lossy)");
}

TEST_F(ChainTest, RowsSortByCostThenName) {
  reg({"md"}, "odt", 2);
  reg({"md"}, "docx", 2);
  reg({"md"}, "zip", 1);
  reg({"md"}, "DOC", 3);
  auto rows = convTargets("md");
  V order;
  for (auto& r : rows) order.push_back(r.To);
  EXPECT_EQ(order, (V{"zip", "docx", "odt", "doc"}));
}

TEST_F(ChainTest, EnginesAndMissing) {
  engineChecks()["fake"] = [] { return false; };
  engineChecks()["ready"] = [] { return true; };
  reg({"a"}, "b", 1, "", "fake");
  reg({"b"}, "c", 1, "", "ready");
  reg({"c"}, "d", 1, "", "fake");
  reg({"a"}, "e", 1);
  auto rows = convTargets("a");
  ASSERT_EQ(rows.size(), 4u);
  const convTarget& d = rows[3];
  EXPECT_EQ(d.To, "d");
  EXPECT_EQ(d.Steps, (V{"a", "b", "c", "d"}));
  EXPECT_EQ(d.Engines, (V{"fake", "ready"}));
  EXPECT_EQ(d.Missing, (V{"fake"}));
  EXPECT_EQ(d.Cost, 3);

  Json j = convTargetsJson(rows);
  EXPECT_EQ(jsonEncode(j[3]),
            R"({"to":"d","steps":["a","b","c","d"],"engines":["fake","ready"],"missing":["fake"],"downloads":null,"label":"","multi":false,"cost":3})");
  EXPECT_TRUE(j[1]["engines"].is_null());  // "e": nothing but builtin
  EXPECT_TRUE(j[1]["missing"].is_null());
  // A missing engine is one the first use downloads only where the build pins its download.
  convTarget m;
  m.To = "avif";
  m.Steps = {"png", "avif"};
  m.Engines = m.Missing = {"magick", "office"};
  const mgkDownloadSetting pinned = mgkDownload();
  mgkSetDownloadForTest({});
  EXPECT_TRUE(convTargetsJson({m})[0]["downloads"].is_null());
  mgkSetDownloadForTest({"https://example.invalid/im.7z", std::string(64, 'a'), "7"});
  EXPECT_EQ(convTargetsJson({m})[0]["downloads"], Json::array({"magick"}));
  mgkSetDownloadForTest(pinned);
  EXPECT_TRUE(convTargetsJson({}).is_null());
}

TEST_F(ChainTest, EngineReadiness) {
  engineChecks()["fake"] = [] { return false; };
  engineChecks()["ready"] = [] { return true; };
  EXPECT_TRUE(engineReady(""));
  EXPECT_TRUE(engineReady("builtin"));
  EXPECT_TRUE(engineReady("ready"));
  EXPECT_FALSE(engineReady("fake"));
  EXPECT_FALSE(engineReady("unknown-engine"));
}

TEST_F(ChainTest, TargetsOfATextTakeFormatsAndPaths) {
  reg({"pdf"}, "png", 2);
  reg({"pdf"}, "txt", 2);
  reg({"tar.gz"}, "zip", 2);
  struct {
    const char* text;
    const char* first;
  } cases[] = {
      {"pdf", "png"}, {".PDF", "png"}, {"tar.gz", "zip"}, {"/home/u/site.tgz", "zip"},
      {"/home/u/Report.PDF", "png"}, {"PDF", "png"},
  };
  for (auto& c : cases) {
    Json rows = convTargetsFor(c.text);
    ASSERT_TRUE(rows.is_array()) << c.text;
    EXPECT_EQ(rows[0]["to"], c.first) << c.text;
  }
  EXPECT_TRUE(convTargetsFor("xyz").is_null());
  EXPECT_TRUE(convTargetsFor("").is_null());
  // No dot in the last element but longer than 12 characters: a path without an extension.
  EXPECT_TRUE(convTargetsFor("/home/user1/pdf").is_null());
}

}  // namespace
}  // namespace mq
