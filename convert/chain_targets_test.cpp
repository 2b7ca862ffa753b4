// The chain search over the program's whole registry: for everyday sources, the targets that are
// offered and the ones that could only fail.
#include <gtest/gtest.h>

#include <set>

#include "base/str.h"
#include "convert/chain.h"
#include "convcore/converter.h"
#include "convert/register_all.h"

namespace mq {
namespace {

using V = std::vector<std::string>;

class ChainTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    registry().clearForTest();
    registerAllConvertersForTest();
  }
  void TearDown() override { registry().clearForTest(); }
};

TEST_F(ChainTargets, EverydaySourcesReachOnlyWhatCanWork) {
  struct row {
    const char* source;
    V offered;
    V absent;
  } rows[] = {
      {"png", {"gif", "jpg", "webp", "pdf", "b64", "zip", "sha256"},
       {"mp3", "mp4", "wav", "aac", "webm", "txt", "ics", "vcf", "csv", "html", "docx", "md"}},
      {"jpg", {"png", "gif", "pdf", "datauri"}, {"mp3", "mp4", "mkv", "txt", "md", "html", "json"}},
      {"gif", {"mp4", "webm", "mkv", "png", "png-frames", "pdf"}, {"mp3", "aac", "wav", "flac", "txt", "html"}},
      {"mp4", {"mp3", "wav", "webm", "gif", "png", "jpg", "png-frames", "zip"}, {"pdf", "webp", "html", "docx"}},
      {"mp3", {"wav", "flac", "ogg", "zip", "sha256"}, {"mp4", "mkv", "png", "gif", "pdf", "txt"}},
      {"html", {"txt", "md", "pdf", "docx", "csv", "json", "xlsx"}, {"mp4", "mp3", "gif", "pptx"}},
      {"md", {"html", "txt", "docx", "pdf", "csv"}, {"mp4", "mp3", "gif", "pptx"}},
      {"docx", {"html", "txt", "md", "pdf", "csv"}, {"mp4", "mp3", "wav", "gif", "pptx"}},
      {"pptx", {"txt", "md", "docx", "pdf", "png"}, {"mp4", "mp3", "wav", "bin"}},
      {"pdf", {"txt", "md", "html", "docx", "png"}, {"mp4", "gif", "pptx", "mp3"}},
      {"csv", {"json", "xlsx", "txt", "ics", "vcf", "pdf"}, {"mp4", "mp3", "pptx", "gif"}},
      {"b64", {"png", "txt", "docx", "pptx", "gif", "json", "webp"}, {"b64", "mp4"}},
  };
  std::map<std::string, std::set<std::string>> targets;
  for (const row& r : rows) {
    auto plans = plansFrom(r.source);
    for (const std::string& t : r.offered) EXPECT_TRUE(plans.contains(t)) << r.source << " should reach " << t;
    for (const std::string& t : r.absent) EXPECT_FALSE(plans.contains(t)) << r.source << " should not reach " << t;
    for (const auto& [to, plan] : plans) {
      targets[r.source].insert(to);
      // No decode after the first step, no extract before the last.
      for (size_t i = 0; i < plan.Steps.size(); ++i) {
        EXPECT_FALSE(i > 0 && plan.Steps[i]->FirstStepOnly) << r.source << " to " << to << ": step " << i;
        EXPECT_FALSE(i + 1 < plan.Steps.size() && plan.Steps[i]->LastStepOnly) << r.source << " to " << to;
      }
    }
  }
  // The text of a page or a Markdown file is the document converter's, not the text of its tables.
  auto text = [](const char* src) {
    V out{src};
    auto plans = plansFrom(src);
    for (const converter* c : plans.at("txt").Steps) out.push_back(c->To);
    return out;
  };
  EXPECT_EQ(text("html"), (V{"html", "txt"}));
  EXPECT_EQ(text("md"), (V{"md", "txt"}));
  EXPECT_EQ(plansFrom("html").at("txt").Steps[0]->Label, "text only");
  // A presentation becomes a Word document by way of its text, never by renaming its bytes.
  auto pptxDocx = plansFrom("pptx").at("docx").Steps;
  ASSERT_EQ(pptxDocx.size(), 2u);
  EXPECT_EQ(pptxDocx[0]->To, "md");
  // A photo and a song have no audio or video kind in common.
  for (const std::string& t : targets["png"])
    if (targets["mp3"].contains(t)) {
      EXPECT_FALSE(isMediaExt(t)) << t;
    }
}

// Every source kind the registry reads, against what its targets promise: a re-encoding is of the
// user's text or of a plain-text step, a byte target is of the user's file as it is, a table comes only
// from a kind that can hold one, and a calendar never becomes an address book.
TEST_F(ChainTargets, TargetsActOnWhatTheUserNamed) {
  const std::set<std::string> bytes = {"gz", "zip", "tar", "tar.gz", "b64", "hex", "folder", "md5", "sha1", "sha256", "sha512"};
  const std::set<std::string> tables = {"csv", "tsv", "xlsx", "ods", "sql", "json", "yaml", "toml", "xml", "ini", "ndjson", "csvs"};
  const std::set<std::string> tableless = {"txt", "srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml", "svg", "pdf"};
  std::set<std::string> sources;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (const converter& c : recs) sources.insert(c.From.begin(), c.From.end());
  });
  for (const std::string& s : sources) {
    for (const auto& [to, plan] : plansFrom(s)) {
      const size_t n = plan.Steps.size();
      if (to.starts_with("txt-")) {
        EXPECT_TRUE(n == 1 || plan.Steps[n - 2]->To == "txt") << s << " to " << to << " re-encodes a step's markup";
      }
      if (bytes.contains(to)) {
        EXPECT_EQ(n, 1u) << s << " to " << to << " acts on a converted file";
      }
      if (tableless.contains(s)) {
        EXPECT_FALSE(tables.contains(to)) << s << " has no table for " << to;
      }
    }
  }
  struct row {
    const char* source;
    const char* to;
    V steps;  // empty: not offered
  } rows[] = {
      {"docx", "txt-utf8", {"docx", "txt", "txt-utf8"}},
      {"ndjson", "txt-utf8", {"ndjson", "txt-utf8"}},
      {"toml", "txt-lf", {"toml", "txt-lf"}},
      {"ttml", "txt-utf16", {"ttml", "txt-utf16"}},
      {"pbm", "gz", {"pbm", "gz"}},
      {"qoi", "zip", {"qoi", "zip"}},
      {"ass", "b64", {"ass", "b64"}},
      {"tar.gz", "zip", {"tar.gz", "zip"}},
      {"docx", "csv", {"docx", "html", "csv"}},
      {"srt", "csv", {}},
      {"txt", "json", {}},
      {"svg", "xlsx", {}},
      {"pdf", "csv", {}},
      {"ics", "vcf", {}},
      {"vcf", "ics", {}},
      {"csv", "vcf", {"csv", "vcf"}},
  };
  for (const row& r : rows) {
    auto plans = plansFrom(r.source);
    auto it = plans.find(r.to);
    if (r.steps.empty()) {
      EXPECT_EQ(it, plans.end()) << r.source << " should not reach " << r.to;
      continue;
    }
    ASSERT_NE(it, plans.end()) << r.source << " should reach " << r.to;
    V got{r.source};
    for (const converter* c : it->second.Steps) got.push_back(c->To);
    EXPECT_EQ(got, r.steps) << r.source << " to " << r.to;
  }
}

// The text of the word-processor files the program reads itself is its own reading (tracked changes
// made, hidden text out, notes kept), whatever LibreOffice could make of them; the older kinds it
// cannot read go through LibreOffice.
TEST_F(ChainTargets, TextOfDocumentsWeReadIsOurs) {
  for (const char* s : {"docx", "odt", "rtf"}) {
    auto plans = plansFrom(s);
    ASSERT_TRUE(plans.count("txt")) << s;
    const convPlan& p = plans.at("txt");
    ASSERT_EQ(p.Steps.size(), 1u) << s;
    EXPECT_EQ(p.Steps[0]->Engine, "builtin") << s;
    EXPECT_TRUE(p.Engine.empty()) << s;
  }
  for (const char* s : {"doc", "wps"}) EXPECT_EQ(plansFrom(s).at("txt").Engine, V{"office"}) << s;
  // An e-book of Rich Text is made of its page, not of its text.
  auto rtfEpub = plansFrom("rtf").at("epub").Steps;
  ASSERT_EQ(rtfEpub.size(), 2u);
  EXPECT_EQ(rtfEpub[0]->To, "html");
}

// A deck's text and Markdown come of one reading, its slides' (by way of pptx), never of the PDF
// LibreOffice prints, which holds the words where the slides draw them; the PDF is still offered.
TEST_F(ChainTargets, TextOfDecksComesFromTheirSlides) {
  for (const char* s : {"ppt", "odp"}) {
    auto plans = plansFrom(s);
    for (const char* to : {"txt", "md", "html", "docx"}) {
      ASSERT_TRUE(plans.count(to)) << s << " " << to;
      const auto& steps = plans.at(to).Steps;
      ASSERT_GE(steps.size(), 2u) << s << " " << to;
      EXPECT_EQ(steps[0]->To, "pptx") << s << " " << to;
    }
    ASSERT_TRUE(plans.count("pdf")) << s;
    EXPECT_EQ(plans.at("pdf").Steps.size(), 1u) << s;
  }
}

// No offer says less was lost than its steps lose: a note that claims no loss is shown only for a
// chain whose every step claims none; frames and Matroska audio are made in one step.
TEST_F(ChainTargets, TheNoteOfAnOfferNamesTheLossOfEveryStep) {
  auto keepsAll = [](const std::string& label) {
    // What parentheses hold explains the part before them.
    std::string plain;
    int depth = 0;
    for (char c : label) {
      depth += c == '(' ? 1 : 0;
      if (depth == 0) plain += c;
      depth -= c == ')' && depth > 0 ? 1 : 0;
    }
    for (const std::string& part : split(plain, ", ")) {
      bool keeps = part == "remuxed";
      for (std::string_view p : {"lossless", "no further loss", "no quality loss", "numbers detected", "one PNG per "})
        keeps = keeps || part.starts_with(p);
      if (!keeps) return false;
    }
    return true;
  };
  std::set<std::string> sources;
  registry().withRecords([&](const std::vector<converter>& recs) {
    for (const converter& c : recs) sources.insert(c.From.begin(), c.From.end());
  });
  int checked = 0;
  for (const std::string& s : sources) {
    const auto plans = plansFrom(s);
    for (const convTarget& row : convTargets(s)) {
      const convPlan& plan = plans.at(row.To);
      if (plan.Steps.size() < 2 || !keepsAll(row.Label)) continue;
      ++checked;
      for (const converter* c : plan.Steps)
        EXPECT_TRUE(c->Label.empty() || keepsAll(c->Label))
            << s << " to " << row.To << " says \"" << row.Label << "\" over a step that says \"" << c->Label << "\"";
    }
  }
  EXPECT_GT(checked, 0);
  struct row {
    const char* from;
    const char* to;
    const char* label;
  } direct[] = {
      {"jpg", "png-frames", "no further loss, one PNG per frame"},
      {"png", "png-frames", "lossless, one PNG per frame"},
      {"tiff", "png-frames", "lossless, one PNG per page"},
      {"webp", "png-frames", "lossless, one PNG per frame"},
      {"gif", "png-frames", "lossless, one PNG per frame"},
      {"mp4", "mka", "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC (no further loss)"},
      {"webm", "mka", "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC (no further loss)"},
      {"aac", "mka", "remuxed, no quality loss"},
      {"wma", "mka", "re-encoded as FLAC (no further loss)"},
  };
  for (const row& r : direct) {
    auto plans = plansFrom(r.from);
    ASSERT_TRUE(plans.contains(r.to)) << r.from << " to " << r.to;
    EXPECT_EQ(plans.at(r.to).Steps.size(), 1u) << r.from << " to " << r.to;
    for (const convTarget& t : convTargets(r.from))
      if (t.To == r.to) {
        EXPECT_EQ(t.Label, r.label) << r.from << " to " << r.to;
      }
  }
}

}  // namespace
}  // namespace mq
