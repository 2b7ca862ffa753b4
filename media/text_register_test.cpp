// The records of the contact, calendar, playlist, subtitle, text and byte converters: order, sources,
// costs and labels.
#include <gtest/gtest.h>

#include "convcore/converter.h"
#include "convcore/file_kinds.h"
#include "media/bytes_convert.h"
#include "media/playlists.h"
#include "media/subtitles.h"
#include "media/textcodec.h"

namespace mq {
namespace {

// One converter record flattened for comparison. Only the first source kind is kept by name, next
// to the number of sources, so 118 sources still fit on one expected line.
struct rec {
  std::string from, to;
  int cost;
  std::string label;
  size_t sources;
};

// Copies the fields out while the registry lends its records, so the result stays usable after the
// registry is cleared. Reading the front of From needs each record to have at least one source.
std::vector<rec> records() {
  return registry().withRecords([](const std::vector<converter>& r) {
    std::vector<rec> out;
    for (auto& c : r) out.push_back({c.From.front(), c.To, c.Cost, c.Label, c.From.size()});
    return out;
  });
}

TEST(TextRegistration, EightySevenRecordsInTheirOrder) {
  // The registry is shared by the whole program: clearing it first keeps other registrations out
  // of the count, and clearing it again below leaves nothing behind for later tests.
  registry().clearForTest();
  registerListConverters();
  registerSubtitleConverters();
  registerTextConverters();
  registerByteConverters();
  auto r = records();
  registry().clearForTest();
  // Lists give 4 table records and 4 x 3 playlist pairs, 16. Subtitles give 7 x 7 pairs less the 6
  // where source equals target, 43. Text gives 5, and bytes give 4 + 2 + 17, together 28.
  ASSERT_EQ(r.size(), 16u + 43u + 28u);

  std::vector<std::string> want;
  // Renders a record as "ics>csv 2 events only #1", so that one string comparison covers all five
  // fields.
  auto line = [](const rec& x) {
    return x.from + ">" + x.to + " " + std::to_string(x.cost) + " " + x.label + " #" + std::to_string(x.sources);
  };
  want = {"vcf>csv 2 first 3 phones and e-mails kept #1", "csv>vcf 3 needs a header row (Name, Phone, Email ...) #1",
          "ics>csv 2 events only #1", "csv>ics 3 needs Summary and Start columns #1"};
  for (std::string s : {"m3u", "m3u8", "pls", "xspf"})
    for (std::string t : {"m3u", "m3u8", "pls", "xspf"})
      if (s != t) want.push_back(s + ">" + t + " 1 lossless for path, title and length #1");
  const std::pair<std::string, std::string> subTargets[] = {{"srt", "lossless"},
                                                             {"vtt", "lossless"},
                                                             {"ass", "basic styling kept"},
                                                             {"sbv", "formatting dropped"},
                                                             {"lrc", "formatting dropped, timing to 10 ms lines"},
                                                             {"sub", "formatting dropped"},
                                                             {"txt", "text only"}};
  // ttml is a source without being a target, and txt a target without being a source, so neither
  // meets the s != t test.
  for (std::string s : {"srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml"})
    for (auto& [t, label] : subTargets)
      if (s != t) want.push_back(s + ">" + t + " 1 " + label + " #1");
  for (auto [t, label] : {std::pair{"txt-utf8", "re-encoded as UTF-8 (no BOM)"},
                          {"txt-utf16", "re-encoded as UTF-16 LE with BOM"},
                          {"txt-ansi", "Windows-1252; characters it cannot hold become ?"},
                          {"txt-crlf", "line endings changed to Windows (CRLF), encoding kept"},
                          {"txt-lf", "line endings changed to Unix (LF), encoding kept"}})
    want.push_back(std::string("txt>") + t + " 2 " + label + " #28");
  for (std::string d : {"md5", "sha1", "sha256", "sha512"}) want.push_back("txt>" + d + " 5 checksum text file #118");
  want.push_back("txt>b64 4 base64 text (original extension not stored) #118");
  want.push_back("txt>hex 5 hex dump, one way #118");
  for (std::string t : {"txt", "pdf", "png", "jpg", "gif", "zip", "docx", "xlsx", "pptx", "mp3", "mp4", "wav", "json",
                        "xml", "html", "csv", "bin"})
    want.push_back("b64>" + t + " 2 decoded from base64 #1");
  // Must hold before the loop, which indexes want by positions of r.
  ASSERT_EQ(want.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(line(r[i]), want[i]) << i;
}

TEST(TextRegistration, ByteConvertersTakeEveryEverydayAndArchiveKind) {
  registry().clearForTest();
  registerByteConverters();
  // The lambda returns the source list by value, so it outlives the clearing on the next line.
  auto from = registry().withRecords([](const std::vector<converter>& r) { return r.front().From; });
  registry().clearForTest();
  ASSERT_EQ(from.size(), 118u);
  // Fixed positions check the order of the sources, which the count alone would not.
  EXPECT_EQ(from[53], "ics");
  EXPECT_EQ(from[54], "zip");
  EXPECT_EQ(from[56], "tar.gz");
  EXPECT_EQ(from[61], "rar");
}

}  // namespace
}  // namespace mq
