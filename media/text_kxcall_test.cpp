// The real program, through the bridge harness: one SRT to every subtitle target, the formats list,
// a checksum, base64 and back.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

TEST(TextKxcall, OneSrtToEveryTargetAndTheFormatsList) {
  const char* bin = getenv("MQ_BIN_DIR");
  std::string kxcall = bin ? std::string(bin) + "/kxcall" : "";
  if (kxcall.empty() || !isRegular(kxcall)) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  TempDir t;
  std::string srt = t.put("a.srt",
                          "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>One</i> & two\r\n\r\n"
                          "2\r\n00:01:00,250 --> 00:01:03,000\r\nThree\r\nfour\r\n");
  std::string b64 = t.put("p.b64", "data:image/png;base64,iVBORw0KGgo=\n");
  std::string lines = "[\"kxConvFormats\"]\n";
  for (std::string to : {"vtt", "ass", "sbv", "lrc", "sub", "txt", "sha256"})
    lines += "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(srt)) + "], \"to\": \"" + to +
             "\", \"opts\": {\"shift\": 500, \"timestamps\": true, \"fps\": \"25\"}}]\n";
  lines += "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(b64)) + "], \"to\": \"png\"}]\n";
  lines += "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(b64)) + "], \"to\": \"jpg\"}]\n";
  ProcSpec spec;
  spec.argv = {kxcall, "--wait", "30", "-"};
  spec.input = lines;
  spec.timeout = std::chrono::milliseconds(120000);
  spec.env = {"HOME=" + t.path, "XDG_DATA_HOME=" + t.path + "/data", "XDG_CONFIG_HOME=" + t.path + "/cfg",
              "XDG_RUNTIME_DIR=" + t.path};
  std::string err;
  spec.onErr = [&](std::string_view b) { err += b; };
  auto r = runProcess(spec);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_FALSE(r->timedOut);
  auto out = split(r->out, "\n");
  ASSERT_GE(out.size(), 1u);
  auto formats = jsonDecode(out[0]);
  ASSERT_TRUE(formats && formats->is_object()) << out[0];
  // Every pair of the contact, playlist, subtitle, text and byte records is listed.
  auto has = [&](const std::string& from, const std::string& to) {
    if (!formats->contains(from)) return false;
    for (auto& x : (*formats)[from])
      if (x == to) return true;
    return false;
  };
  for (std::string s : {"srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml"})
    for (std::string to : {"srt", "vtt", "ass", "sbv", "lrc", "sub", "txt"})
      if (s != to) EXPECT_TRUE(has(s, to)) << s << ">" << to;
  for (std::string s : {"m3u", "m3u8", "pls", "xspf"})
    for (std::string to : {"m3u", "m3u8", "pls", "xspf"})
      if (s != to) EXPECT_TRUE(has(s, to)) << s << ">" << to;
  EXPECT_TRUE(has("vcf", "csv") && has("csv", "vcf") && has("ics", "csv") && has("csv", "ics"));
  for (std::string to : {"txt-utf8", "txt-utf16", "txt-ansi", "txt-crlf", "txt-lf"}) EXPECT_TRUE(has("ics", to)) << to;
  for (std::string to : {"md5", "sha1", "sha256", "sha512", "b64", "hex"}) EXPECT_TRUE(has("rar", to)) << to;
  EXPECT_TRUE(has("b64", "bin") && has("b64", "pdf"));

  EXPECT_EQ(t.get("a.vtt"), "WEBVTT\n\n00:00:01.500 --> 00:00:03.000\n<i>One</i> &amp; two\n\n"
                            "00:01:00.750 --> 00:01:03.500\nThree\nfour\n\n");
  std::string ass = t.get("a.ass");
  EXPECT_NE(ass.find("Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\i1}One{\\i0} & two\n"
                     "Dialogue: 0,0:01:00.75,0:01:03.50,Default,,0,0,0,,Three\\Nfour\n"),
            std::string::npos)
      << ass;
  EXPECT_EQ(t.get("a.sbv"), "0:00:01.500,0:00:03.000\nOne & two\n\n0:01:00.750,0:01:03.500\nThree\nfour\n\n");
  EXPECT_EQ(t.get("a.lrc"), "[00:01.50]One & two\n[00:03.00]\n[01:00.75]Three four\n[01:03.50]\n");
  EXPECT_EQ(t.get("a.sub"), "{1}{1}25\n{38}{75}One & two\n{1519}{1588}Three|four\n");
  EXPECT_EQ(t.get("a.txt"), "[00:00:01] One & two\n[00:01:00] Three\nfour\n");
  EXPECT_TRUE(t.get("a.sha256").ends_with(" *a.srt\n"));
  EXPECT_EQ(t.get("p.png"), "\x89PNG\r\n\x1A\n");
  EXPECT_NE(err.find("the decoded data is not a JPG file"), std::string::npos) << err;
  EXPECT_FALSE(pathExists(t.file("p.jpg")));
}

}  // namespace
}  // namespace mq
