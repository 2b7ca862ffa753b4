// The real program, through the bridge harness: one SRT to every subtitle target, the formats list,
// checksums, base64 there and back, a hex dump, an address book, a calendar and a playlist chain;
// pictures that real tools made, and pictures whose result would be wrong.
#include <gtest/gtest.h>

#include <tuple>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

// Gives an empty string both when MQ_BIN_DIR is unset and when no regular file is there, so each
// test needs only one empty() check before it skips.
std::string kxcallPath() {
  const char* bin = getenv("MQ_BIN_DIR");
  std::string kxcall = bin ? std::string(bin) + "/kxcall" : "";
  return !kxcall.empty() && isRegular(kxcall) ? kxcall : "";
}

// The order of the members matters: the first test unpacks this as [stdOut, err].
struct callResult {
  std::string out, err;
};

// One run of the program's bridge with one call per line; it waits for the jobs the calls start.
callResult kxcall(const TempDir& t, const std::string& lines) {
  // The final "-" goes with the calls being fed through standard input. The process limit of 120 s
  // is well above the 30 given to --wait, so the program's own wait should end first.
  ProcSpec spec;
  spec.argv = {kxcallPath(), "--wait", "30", "-"};
  spec.input = lines;
  spec.timeout = std::chrono::milliseconds(120000);
  // Home, data, config and runtime directories all point into the test's temporary directory,
  // which keeps a run away from the user's own settings and from other tests.
  spec.env = {"HOME=" + t.path, "XDG_DATA_HOME=" + t.path + "/data", "XDG_CONFIG_HOME=" + t.path + "/cfg",
              "XDG_RUNTIME_DIR=" + t.path};
  callResult res;
  // Standard error arrives in pieces and is appended to res, which the callback holds by
  // reference, so res has to outlive runProcess. A failed launch is reported below and leaves out
  // empty.
  spec.onErr = [&](std::string_view b) { res.err += b; };
  auto r = runProcess(spec);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (r) {
    EXPECT_FALSE(r->timedOut);
    res.out = r->out;
  }
  return res;
}

// Only the file name is JSON-encoded. The target and opts are pasted in as they stand, so opts
// must already be a valid JSON object. The closing newline is what separates one call from the
// next.
std::string start(const std::string& file, const std::string& to, const std::string& opts = "{}") {
  return "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(file)) + "], \"to\": \"" + to + "\", \"opts\": " + opts + "}]\n";
}

// A launch that fails comes back as a default ProcResult with its error dropped; callers look at
// status, out and errTail.
ProcResult run(std::vector<std::string> argv, const std::string& cwd = "") {
  auto r = runProcess(ProcSpec{.argv = std::move(argv), .cwd = cwd});
  return r ? *r : ProcResult{};
}

TEST(TextKxcall, OneSrtToEveryTargetAndTheFormatsList) {
  if (kxcallPath().empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  TempDir t;
  // CRLF line ends, a tag, an ampersand and a two-line cue each need different treatment per
  // target. The shift of 500 ms moves the cues to 1.5-3.0 s and 60.75-63.5 s, the times expected
  // below.
  std::string srt = t.put("a.srt",
                          "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>One</i> & two\r\n\r\n"
                          "2\r\n00:01:00,250 --> 00:01:03,000\r\nThree\r\nfour\r\n");
  // The payload is just the eight-byte PNG signature behind a data: prefix. That is enough for the
  // png target to accept it and for the jpg target to refuse it.
  std::string b64 = t.put("p.b64", "data:image/png;base64,iVBORw0KGgo=\n");
  // The formats call goes first so that its reply is the first line of output, which out[0] relies
  // on.
  std::string lines = "[\"kxConvFormats\"]\n";
  for (std::string to : {"vtt", "ass", "sbv", "lrc", "sub", "txt", "sha256"})
    lines += start(srt, to, "{\"shift\": 500, \"timestamps\": true, \"fps\": \"25\"}");
  lines += start(b64, "png") + start(b64, "jpg");
  auto [stdOut, err] = kxcall(t, lines);
  auto out = split(stdOut, "\n");
  ASSERT_GE(out.size(), 1u);
  auto formats = jsonDecode(out[0]);
  // Has to be an ASSERT, because the lambda below dereferences formats without checking again.
  ASSERT_TRUE(formats && formats->is_object()) << out[0];
  // Every pair of the contact, playlist, subtitle, text and byte records is listed.
  auto has = [&](const std::string& from, const std::string& to) {
    if (!formats->contains(from)) return false;
    for (auto& x : (*formats)[from])
      if (x == to) return true;
    return false;
  };
  // ttml appears only as a source and txt only as a target; the s != to test leaves out a format
  // paired with itself.
  for (std::string s : {"srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml"})
    for (std::string to : {"srt", "vtt", "ass", "sbv", "lrc", "sub", "txt"})
      if (s != to) { EXPECT_TRUE(has(s, to)) << s << ">" << to; }
  for (std::string s : {"m3u", "m3u8", "pls", "xspf"})
    for (std::string to : {"m3u", "m3u8", "pls", "xspf"})
      if (s != to) { EXPECT_TRUE(has(s, to)) << s << ">" << to; }
  EXPECT_TRUE(has("vcf", "csv") && has("csv", "vcf") && has("ics", "csv") && has("csv", "ics"));
  for (std::string to : {"txt-utf8", "txt-utf16", "txt-ansi", "txt-crlf", "txt-lf"}) EXPECT_TRUE(has("ics", to)) << to;
  for (std::string to : {"md5", "sha1", "sha256", "sha512", "b64", "hex"}) EXPECT_TRUE(has("rar", to)) << to;
  EXPECT_TRUE(has("b64", "bin") && has("b64", "pdf"));

  EXPECT_EQ(t.get("a.vtt"), "WEBVTT\n\n00:00:01.500 --> 00:00:03.000\n<i>One</i> &amp; two\n\n"
                            "00:01:00.750 --> 00:01:03.500\nThree\nfour\n\n");
  // ASS times have two decimals, italics become override tags, and a line break inside a cue
  // becomes \N. The ampersand stays bare, unlike in WebVTT.
  std::string ass = t.get("a.ass");
  EXPECT_NE(ass.find("Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\i1}One{\\i0} & two\n"
                     "Dialogue: 0,0:01:00.75,0:01:03.50,Default,,0,0,0,,Three\\Nfour\n"),
            std::string::npos)
      << ass;
  EXPECT_EQ(t.get("a.sbv"), "0:00:01.500,0:00:03.000\nOne & two\n\n0:01:00.750,0:01:03.500\nThree\nfour\n\n");
  // LRC lines carry only a start time, so each cue's end is written as an empty stamped line, and
  // the two lines of the second cue are joined with a space.
  EXPECT_EQ(t.get("a.lrc"), "[00:01.50]One & two\n[00:03.00]\n[01:00.75]Three four\n[01:03.50]\n");
  // Times become frame numbers at the 25 fps given in the options and named in the first line: 1.5
  // s is 37.5, rounded to 38; 60.75 s is 1518.75, rounded to 1519; 63.5 s is 1587.5, rounded to
  // 1588.
  EXPECT_EQ(t.get("a.sub"), "{1}{1}25\n{38}{75}One & two\n{1519}{1588}Three|four\n");
  // The stamps drop the fraction, so 1.5 s shows as 00:00:01, and only the first line of a cue
  // gets one.
  EXPECT_EQ(t.get("a.txt"), "[00:00:01] One & two\n[00:01:00] Three\nfour\n");
  EXPECT_TRUE(t.get("a.sha256").ends_with(" *a.srt\n"));
  EXPECT_EQ(t.get("p.png"), "\x89PNG\r\n\x1A\n");
  EXPECT_NE(err.find("the decoded data is not a JPG file"), std::string::npos) << err;
  EXPECT_FALSE(pathExists(t.file("p.jpg")));

  // ffprobe reads the WebVTT and ASS the program wrote with the shifted cues.
  if (findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffprobe is missing";
  for (std::string f : {"a.vtt", "a.ass"}) {
    auto p = run({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", t.file(f)});
    // Two cues with a start and a duration each make four numbers. Text that does not parse is
    // kept as -1, so it fails the comparison instead of shifting the later values.
    std::vector<double> times;
    for (auto& line : split(p.out, "\n"))
      for (auto& v : split(line, ","))
        if (!v.empty()) times.push_back(parseDouble(v).value_or(-1));
    ASSERT_EQ(times.size(), 4u) << f << p.out << p.errTail;
    // Start and duration by turns: 63.5 - 60.75 gives the last 2.75. The tolerance is just over
    // the hundredth of a second that ASS can express.
    const double want[] = {1.5, 1.5, 60.75, 2.75};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(times[i], want[i], 0.011) << f << " " << i;
  }
}

TEST(TextKxcall, ChecksumsBase64ContactsAndPlaylistsThroughTheProgram) {
  if (kxcallPath().empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  TempDir t;
  std::string bytes;
  // 131 is odd, so the low byte runs through all 256 values before it repeats; 5000 steps
  // therefore put every byte value, NUL and line ends included, through the encoders.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
  std::string photo = t.put("photo.png", "\x89PNG\r\n\x1A\n" + bytes);
  // The title has characters that XML must escape, the first path has a space, and the second
  // entry has neither length nor title. That second #EXTINF line is gone after the trip through
  // XSPF and PLS.
  std::string m3u = t.put("list.m3u", "#EXTM3U\n#EXTINF:61,Tom & <Jerry>\n/music/a b.mp3\n#EXTINF:-1,\nrel/c.ogg\n");
  std::string people = t.put("people.csv", "Name,Phone,Email,Note\n\"Doe, John\",111,j@x.org,\"two\nlines\"\n");
  // A calendar's all-day DTEND is exclusive, so the trip ending on 3 May is expected as 4 May in
  // the .ics file. The call has a time of day and no end, which must stay absent.
  std::string events = t.put("events.csv", "Summary,Start,End\nTrip,2024-05-01,2024-05-03\nCall,2024-06-01 09:30,\n");
  std::string lines;
  for (std::string to : {"md5", "sha1", "sha256", "sha512", "b64", "hex"}) lines += start(photo, to);
  lines += start(m3u, "xspf") + start(people, "vcf") + start(events, "ics");
  auto first = kxcall(t, lines);

  // The common tools check the checksum files and decode the base64 text.
  for (std::string tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum"}) {
    // The extension is the tool's name without its last three letters: md5sum checks photo.md5.
    std::string sum = "photo." + tool.substr(0, tool.size() - 3);
    ASSERT_TRUE(pathExists(t.file(sum))) << sum << first.err;
    // Runs in the temporary directory because the checksum line names the file without its
    // directory.
    auto p = run({tool, "-c", sum}, t.path);
    EXPECT_EQ(p.status, 0) << tool << ": " << p.out << p.errTail;
  }
  auto dec = run({"base64", "-d", t.file("photo.b64")});
  EXPECT_EQ(dec.status, 0);
  EXPECT_TRUE(dec.out == t.get("photo.png"));
  EXPECT_TRUE(t.get("photo.hex.txt").starts_with("00000000  89 50 4e 47 0d 0a 1a 0a  "));

  // Base64 back to a picture, and the playlist on through PLS to M3U8.
  std::string back = t.path + "/back";
  ASSERT_TRUE(mkdirAll(back));
  // Written out by hand because start() has no place for outDir, which sits beside opts rather
  // than inside it.
  auto second = kxcall(t, "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(t.file("photo.b64"))) +
                              "], \"to\": \"png\", \"outDir\": " + jsonEncode(Json(back)) + "}]\n" +
                              start(t.file("list.xspf"), "pls"));
  EXPECT_TRUE(t.get("back/photo.png") == t.get("photo.png")) << second.err;
  // Needs a run of its own: list.pls exists only once the previous run has finished its jobs.
  kxcall(t, start(t.file("list.pls"), "m3u8"));
  EXPECT_EQ(t.get("list.m3u8"), "#EXTM3U\n#EXTINF:61,Tom & <Jerry>\n/music/a b.mp3\nrel/c.ogg\n");

  // python's readers take the address book and the calendar.
  for (auto [module, script, file, want] :
       {std::tuple<std::string, std::string, std::string, std::string>{
            "vobject",
            "import sys, vobject\nc = vobject.readOne(open(sys.argv[1]).read())\n"
            "print(repr(c.fn.value), c.tel.value, c.email.value, repr(c.note.value))\n",
            "people.vcf", "'Doe, John' 111 j@x.org 'two\\nlines'\n"},
        {"icalendar",
         "import sys, icalendar\nfor e in icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read()).walk('VEVENT'):\n"
         "  print(str(e['SUMMARY']), e.decoded('DTSTART'), e.decoded('DTEND') if 'DTEND' in e else None)\n",
         "events.ics", "Trip 2024-05-01 2024-05-04\nCall 2024-06-01 09:30:00 None\n"}}) {
    // Importing the module alone first tells a missing module from a wrong conversion; it counts
    // as a failure here, not a skip.
    if (run({"/usr/bin/python3", "-c", "import " + module}).status != 0) {
      ADD_FAILURE() << "python3-" << module << " is missing";
      continue;
    }
    auto p = run({"/usr/bin/python3", "-c", script, t.file(file)});
    EXPECT_EQ(p.out, want) << file << p.errTail << first.err;
  }
}

TEST(TextKxcall, PicturesFromRealToolsAndWrongResults) {
  if (kxcallPath().empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  const std::string convert = "/usr/bin/convert", compare = "/usr/bin/compare", tiffcp = "/usr/bin/tiffcp";
  if (!isRegular(convert) || !isRegular(compare) || !isRegular(tiffcp))
    GTEST_SKIP() << "ImageMagick or tiffcp (libtiff-tools) is not installed";
  TempDir t;
  // An ASSERT inside a lambda leaves only the lambda, so after a failed tool the test is marked
  // failed but carries on.
  auto made = [&](std::vector<std::string> argv) {
    auto p = run(std::move(argv));
    ASSERT_EQ(p.status, 0) << p.errTail;
  };
  made({convert, "-size", "40x30", "gradient:red-blue", "-colors", "50", "-type", "Palette", "-compress", "RLE",
        "BMP3:" + t.file("rle.bmp")});
  made({convert, "-size", "40x30", "gradient:red-blue", "-depth", "8", "TIFF:" + t.file("strip.tif")});
  // 40 x 30 is not a multiple of 16, so the tiles in the last column and row reach past the
  // picture and must be cropped when read.
  made({tiffcp, "-t", "-w", "16", "-l", "16", "-c", "none", t.file("strip.tif"), t.file("tiled.tif")});
  // GIF stores its width in 16 bits, at most 65535, so 70000 columns cannot be written.
  made({"/usr/bin/python3", "-c", "import sys, PIL.Image as I\nI.new('RGB', (70000, 1), 'red').save(sys.argv[1])",
        t.file("wide.png")});
  // The explicit length is needed because the data contains NUL bytes, which would otherwise end
  // the string early. It must also match the 35 bytes quoted in the expected message.
  t.put("screen.gif", std::string("GIF89a\x20\x4E\x20\x4E\x80\0\0" "\0\0\0\xFF\xFF\xFF"
                                  ",\0\0\0\0\x01\0\x01\0\0" "\x02\x02\x44\x01\0" ";", 35));
  t.put("bare.qoi", std::string("qoif\0\0\x4E\x20\0\0\x4E\x20\4\0" "\0\0\0\0\0\0\0\1", 22));
  // Run-length data that ends the bitmap at once, under a header of 20000 x 20000.
  std::string claim("BM\0\0\0\0\0\0\0\0\x3A\0\0\0" "\x28\0\0\0\x20\x4E\0\0\x20\x4E\0\0\1\0\x08\0\1\0\0\0", 34);
  // The last two bytes are the run-length data, the "2 bytes" of the expected message; everything
  // before them is header and palette.
  claim += std::string(20, '\0') + std::string("\x10\x20\x30\0\0\1", 6);
  t.put("claim.bmp", claim);
  // A tiled JPEG TIFF whose shared tables name a quantisation table no frame has.
  made({tiffcp, "-t", "-w", "16", "-l", "16", "-c", "jpeg", t.file("strip.tif"), t.file("jpeg.tif")});
  std::string jpeg = readFile(t.file("jpeg.tif")).value_or("");
  // The pattern is the two-byte DQT marker, a two-byte length and table number 0, so offset 4 is
  // the table number. An unreadable file gives an empty string and stops at the assertion below.
  const size_t dqt = jpeg.find(std::string("\xFF\xDB\x00\x43\x00", 5));
  ASSERT_NE(dqt, std::string::npos);
  jpeg[dqt + 4] = '\x05';
  t.put("damaged.tif", jpeg);
  std::string lines = start(t.file("rle.bmp"), "png") + start(t.file("tiled.tif"), "png");
  for (auto [file, to] : {std::pair{"screen.gif", "bmp"}, {"bare.qoi", "bmp"}, {"wide.png", "gif"}, {"claim.bmp", "png"},
                          {"damaged.tif", "png"}})
    lines += start(t.file(file), to);
  auto res = kxcall(t, lines);
  // Both streams are joined so that the checks for messages do not depend on which one carries
  // them.
  const std::string said = res.out + res.err;
  // The pictures read as ImageMagick reads their sources: no pixel differs.
  for (auto [in, out] : {std::pair{"rle.bmp", "rle.png"}, {"tiled.tif", "tiled.png"}}) {
    ASSERT_TRUE(isRegular(t.file(out))) << out << ": " << said;
    // compare prints its count of differing pixels on standard error, hence errTail; "null:"
    // discards the difference image.
    auto p = run({compare, "-metric", "AE", t.file(in), t.file(out), "null:"});
    EXPECT_EQ(trimSpace(p.errTail), "0") << in << ": " << p.out << p.errTail;
  }
  for (auto [out, words] :
       {std::pair{"screen.bmp", "gif: 1 composed frame of 20000 by 20000 makes 400000000 pixels, more than the 16777216 a "
                                "file of 35 bytes can justify"},
        {"bare.bmp", "could not read the QOI image: QOI is truncated"},
        {"wide.gif", "image too large for GIF"},
        {"claim.png", "could not read the BMP image: 20000 by 20000 pixels is more than the 16777216 that 2 bytes of "
                      "run-length data can fill"},
        {"damaged.png", "could not read the TIFF image: damaged JPEG data: bogus DQT index 5"}}) {
    // A refused conversion must leave no output file behind as well as give its reason.
    EXPECT_FALSE(pathExists(t.file(out))) << out;
    EXPECT_NE(said.find(words), std::string::npos) << words << " not in: " << said;
  }
}

}  // namespace
}  // namespace mq
