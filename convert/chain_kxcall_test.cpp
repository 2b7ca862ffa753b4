// The real program, through the bridge harness: what the Convert screen offers for real files, and
// that the chains it offers write right files (read back by pandoc and LibreOffice where installed).
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

// Runs the program once on a batch of requests and checks what it offers and what it writes. The
// test puts its inputs in the harness's home folder, sends target queries and conversion starts
// together, then decodes one JSON reply per output line and takes the job results from the error
// text. Replies are found by request order and results by job number, so a request added or moved
// shifts the indexes used below. This helper searches the rows of a target reply and can hand back
// the chain of the row it finds.
bool offers(const Json& rows, const std::string& to, std::vector<std::string>* steps = nullptr) {
  if (!rows.is_array()) return false;
  for (auto& r : rows)
    if (r["to"] == to) {
      // The chain is appended to what the vector holds, so callers pass an empty one; without a
      // matching row it stays untouched.
      if (steps)
        for (auto& s : r["steps"]) steps->push_back(s.get<std::string>());
      return true;
    }
  return false;
}

// A 1×1 PNG.
constexpr unsigned char kPNG[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
    0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(ChainKxcall, OfferedChainsWriteRightFiles) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  std::string page = h.home + "/page.html", photo = h.home + "/photo.png", deck = h.home + "/deck.pptx";
  ASSERT_TRUE(writeFile(page,
                        "<!doctype html><html><head><title>Notes</title></head><body>"
                        "<h1>Harbour report</h1><p>The boats came in early.</p>"
                        "<h2>Weather</h2><p>Fog until noon, then <b>clear</b>.</p></body></html>")
                  .has_value());
  // The length is passed because the picture holds zero bytes, at which a plain C string would
  // end.
  ASSERT_TRUE(writeFile(photo, std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG)).has_value());
  // A real presentation, when pandoc can write one.
  bool haveDeck = false;
  // Without pandoc, or when it fails, haveDeck stays false and the deck's job is left out of the
  // batch.
  if (!findOnPath("pandoc").empty()) {
    ASSERT_TRUE(writeFile(h.home + "/deck.md", "# Quarterly figures\n\nSales rose in the north.\n").has_value());
    auto r = runProcess(ProcSpec{.argv = {"pandoc", "-o", deck, h.home + "/deck.md"}});
    haveDeck = r && r->status == 0 && isRegular(deck);
  }
  // Five queries come first and fill replies 0 to 4: png by name, the photo by path, gif, html,
  // pptx. The starts follow as jobs 1 (page to txt), 2 (photo to txt) and 3 (photo to mp4).
  std::string lines = "[\"kxConvTargets\", \"png\"]\n[\"kxConvTargets\", " + jsonEncode(Json(photo)) +
                      "]\n[\"kxConvTargets\", \"gif\"]\n[\"kxConvTargets\", \"html\"]\n[\"kxConvTargets\", \"pptx\"]\n" +
                      kxtest::convStart({page}, "txt", h.home) + kxtest::convStart({photo}, "txt", h.home) +
                      kxtest::convStart({photo}, "mp4", h.home);
  // The deck goes last, as job 4, so the numbers of the other jobs are the same with or without
  // it.
  if (haveDeck) lines += kxtest::convStart({deck}, "docx", h.home);
  std::string err;
  std::vector<Json> replies;
  for (auto& l : split(h.run(lines, err), "\n"))
    if (!l.empty()) {
      auto j = jsonDecode(l);
      ASSERT_TRUE(j.has_value()) << l;
      replies.push_back(*j);
    }
  auto jobs = kxtest::jobResults(err);
  // Five queries and three starts give 8 replies, and the deck makes 9. Stopping here on a wrong
  // count keeps the fixed indexes below in range.
  ASSERT_EQ(replies.size(), haveDeck ? 9u : 8u) << err;
  ASSERT_EQ(jobs.size(), haveDeck ? 4u : 3u) << err;
  // The one result of each job, by job id.
  auto result = [&](int job) { return jobs[job].empty() ? Json() : jobs[job].begin()->second; };

  // Asking by format name and by the path of a real file must give the same answers here.
  for (int i : {0, 1}) {
    const Json& png = replies[i];
    EXPECT_TRUE(offers(png, "gif"));
    EXPECT_TRUE(offers(png, "pdf"));
    for (std::string t : {"mp3", "mp4", "wav", "txt", "ics", "vcf"}) EXPECT_FALSE(offers(png, t)) << t;
  }
  EXPECT_TRUE(offers(replies[2], "mp4"));
  std::vector<std::string> htmlText;
  EXPECT_TRUE(offers(replies[3], "txt", &htmlText));
  // The list opens with the source format, so two entries mean a single direct step.
  EXPECT_EQ(htmlText, (std::vector<std::string>{"html", "txt"}));
  std::vector<std::string> pptxDocx;
  // The docx row is optional here; only when it is offered is its chain checked.
  if (offers(replies[4], "docx", &pptxDocx)) {
    // Starts at 1 to pass over the source format. The slides must not reach Word as base64 text.
    for (size_t i = 1; i < pptxDocx.size(); ++i) EXPECT_NE(pptxDocx[i], "b64");
  }

  // A page without a table keeps its headings and paragraphs as text.
  const Json text = result(1);
  EXPECT_EQ(text["ok"], true) << text.dump();
  auto got = readFile(h.home + "/page.txt");
  ASSERT_TRUE(got.has_value());
  for (std::string want : {"Harbour report", "The boats came in early.", "Weather", "Fog until noon, then clear."})
    EXPECT_NE(got->find(want), std::string::npos) << want << " in " << *got;

  // A picture to text or video is refused before anything is written.
  for (int i : {1, 2}) {
    // Jobs 2 and 3 are the photo's: i = 1 reads job 2, to txt, and i = 2 reads job 3, to mp4.
    const Json res = result(i + 1);
    EXPECT_EQ(res["ok"], false);
    EXPECT_EQ(res["error"], std::string("Marrowquill cannot convert png to ") + (i == 1 ? "txt" : "mp4"));
  }
  EXPECT_FALSE(pathExists(h.home + "/photo.txt"));
  EXPECT_FALSE(pathExists(h.home + "/photo.mp4"));

  // The skip comes this late so that every check above has already run without pandoc.
  if (!haveDeck) GTEST_SKIP() << "pandoc is not installed: no presentation to convert";
  // The presentation becomes a Word document that other programs read.
  const Json doc = result(4);
  EXPECT_EQ(doc["ok"], true) << doc.dump();
  std::string docx = h.home + "/deck.docx";
  auto plain = runProcess(ProcSpec{.argv = {"pandoc", "-f", "docx", "-t", "plain", docx}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 0) << plain->errTail;
  EXPECT_NE(plain->out.find("Sales rose in the north."), std::string::npos) << plain->out;
  EXPECT_NE(plain->out.find("Quarterly figures"), std::string::npos) << plain->out;
  if (!findOnPath("soffice").empty()) {
    std::string outDir = h.home + "/office";
    // A profile folder of its own under the test's home keeps this run apart from the user's
    // LibreOffice settings and any open instance.
    auto r = runProcess(ProcSpec{.argv = {"soffice", "-env:UserInstallation=file://" + h.home + "/lo", "--headless",
                                          "--convert-to", "txt", "--outdir", outDir, docx},
                                 .timeout = std::chrono::milliseconds(180000)});
    ASSERT_TRUE(r.has_value());
    auto txt = readFile(outDir + "/deck.txt");
    ASSERT_TRUE(txt.has_value()) << r->errTail;
    EXPECT_NE(txt->find("Sales rose in the north."), std::string::npos) << *txt;
  }
}

}  // namespace
}  // namespace mq
