#include "convert/register_all.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/cancel.h"
#include "base/file.h"
#include "base/proc.h"
#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/archive.h"
#include "convert/edge_print.h"
#include "convert/ffm_run.h"
#include "convert/magick.h"
#include "convert/office.h"
#include "convert/run.h"
#include "dataconv/register.h"
#include "docmodel/register.h"
#include "media/bytes_convert.h"
#include "media/font.h"
#include "media/image_register.h"
#include "media/playlists.h"
#include "media/subtitles.h"
#include "media/textcodec.h"

namespace mq {
namespace {

TEST(RegisterAll, FillsTheTablesOnce) {
  registerAllConverters();  // another test of this binary may have run it already
  registry().clearForTest();
  registerAllConvertersForTest();
  size_t n = registry().size();
  registerAllConverters();  // a later call adds nothing
  EXPECT_EQ(registry().size(), n);

  EXPECT_EQ(engineChecks().count("edge"), 1u);
  // The archive step's aliases are in place for every later step.
  EXPECT_EQ(normExt("SSA"), "ass");
  EXPECT_EQ(normExt("dfxp"), "ttml");
  EXPECT_EQ(normExt(".tbz2"), "bz2");
  EXPECT_TRUE(isMediaExt("mp4"));
  EXPECT_TRUE(isMediaExt("mpg"));
  EXPECT_FALSE(isMediaExt("gif"));

  // The data tables register first: they lead every tie.
  if (n > 0)
    registry().withRecords([](const std::vector<converter>& r) {
      EXPECT_EQ(r.front().From.front(), "csv");
      return 0;
    });
  // Step 3: the 50 ffmpeg records, in their own order, right after the documents and before the pictures.
  std::vector<std::pair<std::string, std::string>> all;  // To and Engine of every record
  registry().withRecords([&](const std::vector<converter>& r) {
    for (const auto& c : r) all.emplace_back(c.To, c.Engine);
    return 0;
  });
  registry().clearForTest();
  registerDataConverters();
  registerDocConverters(htmlToPDF);
  const size_t before = registry().size();
  registerFfmpegConverters();
  std::vector<std::pair<std::string, std::string>> step3;
  registry().withRecords([&](const std::vector<converter>& r) {
    for (size_t i = before; i < r.size(); ++i) step3.emplace_back(r[i].To, r[i].Engine);
    return 0;
  });
  registry().clearForTest();
  registerImageConverters();
  const size_t pictures = registry().size();
  std::string firstPicture;
  registry().withRecords([&](const std::vector<converter>& r) {
    if (!r.empty()) firstPicture = r.front().To;
    return 0;
  });
  registry().clearForTest();
  ASSERT_EQ(step3.size(), 50u);
  ASSERT_GE(all.size(), before + 50 + pictures);
  EXPECT_TRUE(std::equal(step3.begin(), step3.end(), all.begin() + static_cast<long>(before)));
  if (before > 0) {
    EXPECT_NE(all[before - 1].second, "ffmpeg");
  }
  if (pictures > 0) {
    EXPECT_EQ(all[before + 50].first, firstPicture);
  }
}

// ImageMagick's 46 records come right after the pictures, LibreOffice's 15 right after the text
// and byte converters.
TEST(RegisterAll, EngineStepsInTheirPlaces) {
  registry().clearForTest();
  registerAllConvertersForTest();
  std::vector<std::string> engines;
  registry().withRecords([&](const std::vector<converter>& r) {
    for (const auto& c : r) engines.push_back(c.Engine);
    return 0;
  });
  registry().clearForTest();
  registerDataConverters();
  registerDocConverters(htmlToPDF);
  registerFfmpegConverters();
  registerImageConverters();
  const size_t afterPictures = registry().size();
  registerMagickConverters();
  registerArchiveConverters();
  registerFontConverters();
  registerListConverters();
  registerSubtitleConverters();
  registerTextConverters();
  registerByteConverters();
  const size_t afterBytes = registry().size();
  registry().clearForTest();
  auto span = [&](size_t from, size_t n, const char* engine) {
    ASSERT_LE(from + n, engines.size());
    for (size_t i = from; i < from + n; ++i) EXPECT_EQ(engines[i], engine) << i;
    EXPECT_EQ(static_cast<size_t>(std::count(engines.begin(), engines.end(), engine)), n) << engine;
    if (from + n < engines.size()) {
      EXPECT_NE(engines[from + n], engine);
    }
  };
  span(afterPictures, 46, "magick");
  span(afterBytes, 15, "office");
  EXPECT_EQ(engineChecks().count("office"), 1u);
  EXPECT_EQ(engineInstallers().count("magick"), 1u);
}

// An empty file says so in the program's own words, naming the file, for every target offered:
// no engine's message, no empty "ok" for some targets and a refusal for others, no output left.
TEST(RegisterAll, AnEmptyFileIsRefusedForEveryTarget) {
  registry().clearForTest();
  registerAllConvertersForTest();
  auto dir = makeTempDir("empty");
  ASSERT_TRUE(dir);
  size_t tried = 0;
  const std::set<std::string> bytes = {"md5", "sha1", "sha256", "sha512", "b64", "hex", "gz",
                                       "zip", "tar", "tar.gz", "bz2", "xz", "7z"};
  struct Empty {
    const char* ext;
    const char* bytes;
  } empties[] = {{"flac", ""}, {"zip", ""}, {"tar", ""},  {"7z", ""},  {"xspf", "\n"},        {"md", ""},
                 {"txt", ""},  {"html", ""}, {"rtf", ""}, {"png", ""}, {"jxl", ""},          {"csv", ""},
                 {"markdown", "\n \r\n\t\n"}, {"text", "\xEF\xBB\xBF\n"}};
  for (const auto& [ext, content] : empties) {
    const std::string name = std::string("e.") + ext;
    const std::string src = *dir + "/" + name;
    ASSERT_TRUE(writeFile(src, content));
    for (const auto& [to, plan] : plansFrom(fileExt(src))) {
      if ((bytes.contains(to) || to.starts_with("txt-")) && !std::string_view("zip tar 7z").contains(std::string_view(ext)))
        continue;
      convResult r = convertOne(newCancel(), nullptr, src, to, *dir + "/out", convOpts(), nullptr);
      EXPECT_FALSE(r.OK) << name << " -> " << to;
      EXPECT_EQ(r.Error, "the file " + name + " is empty: there is nothing to convert") << name << " -> " << to;
      ++tried;
    }
  }
  EXPECT_GT(tried, 50u);
  // Its bytes as they are still make a right file: an empty copy packed, encoded or summed, and its
  // text re-encoded.
  const std::string txt = *dir + "/e.txt";
  for (const char* to : {"sha256", "b64", "gz", "txt-utf8", "txt-crlf"}) {
    convResult r = convertOne(newCancel(), nullptr, txt, to, *dir + "/bytes", convOpts(), nullptr);
    EXPECT_TRUE(r.OK) << to << ": " << r.Error;
  }
  EXPECT_EQ(readFile(*dir + "/bytes/e.sha256").value_or("").substr(0, 64),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(*dir + "/out") || std::filesystem::is_empty(*dir + "/out", ec));
  (void)removeAll(*dir);
}

// A file of nothing is a document in TOML, YAML, INI and NDJSON: every target the program reaches on
// its own takes its empty value (JSON's as python3 reads it), or refuses in words of its own, never
// as an empty file.
TEST(RegisterAll, AnEmptyDocumentConvertsToItsValue) {
  registry().clearForTest();
  registerAllConvertersForTest();
  auto dir = makeTempDir("emptydoc");
  ASSERT_TRUE(dir);
  struct Kind {
    const char* ext;
    const char* json;  // as python3 prints it
  } kinds[] = {{"toml", "{}"}, {"yaml", "None"}, {"ini", "{}"}, {"ndjson", "[]"}};
  size_t converted = 0;
  for (const auto& [ext, json] : kinds) {
    for (const char* content : {"", "\n"}) {
      const std::string name = std::string("e.") + ext;
      const std::string src = *dir + "/" + name;
      ASSERT_TRUE(writeFile(src, content));
      for (const auto& [to, plan] : plansFrom(ext)) {
        if (!plan.Engine.empty()) continue;
        const std::string out = *dir + "/" + ext + "-" + std::to_string(std::string_view(content).size());
        convResult r = convertOne(newCancel(), nullptr, src, to, out, convOpts(), nullptr);
        EXPECT_NE(r.Error, "the file " + name + " is empty: there is nothing to convert") << name << " -> " << to;
        converted += r.OK;
        if (to != "json" || !r.OK) continue;
        ProcSpec py;
        py.argv = {"/usr/bin/python3", "-c", "import json,sys; print(json.load(open(sys.argv[1])))", r.Out};
        auto got = runProcess(py);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->out, std::string(json) + "\n") << name;
      }
    }
  }
  EXPECT_GT(converted, 100u);
  (void)removeAll(*dir);
}

}  // namespace
}  // namespace mq
