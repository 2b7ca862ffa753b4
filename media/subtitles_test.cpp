/*
 * Checks the subtitle readers and writers by feeding small documents through them and comparing
 * the resulting cues, written text and error messages. Cues carry start and end in milliseconds
 * plus light HTML-like markup, and that list is the form readers produce and writers consume. The
 * direct tests call the readers, writers and time helpers in memory, while the conversion tests go
 * through convertSubs and files in a temporary directory. Some tests also compare against ffprobe,
 * ffmpeg or Chromium, and skip that part when the tool is missing, after their in-memory checks
 * have run.
 */
#include "media/subtitles.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "media/text_testutil.h"

namespace mq {
namespace {

using texttest::TempDir;

// A failed parse is recorded as a non-fatal failure and gives an empty list, so the error value is
// not dereferenced. Callers must still assert the size before they index into the result. An fps
// of 0 means no override: a MicroDVD file's own rate line then counts.
subCues parse(std::string_view text, std::string_view source, double fps = 0) {
  auto r = parseSubs(text, source, fps);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? *r : subCues{};
}

// ASSERT_LT guards the indexing, but it returns from this helper alone, not from the calling test.
// The index is streamed into each message because the same line here serves many cues.
void expectCue(const subCues& c, size_t i, int64_t start, int64_t end, std::string_view text) {
  ASSERT_LT(i, c.size());
  EXPECT_EQ(c[i].Start, start) << i;
  EXPECT_EQ(c[i].End, end) << i;
  EXPECT_EQ(c[i].Text, text) << i;
}

// Declared ahead of its body because SrtCuesWithoutBlankLines calls it before the definition near
// the end.
std::vector<std::pair<double, double>> probe(const std::string& path);

TEST(Subtitles, SrtAndVttReading) {
  // The byte order mark stands in a literal of its own because a hex escape takes in following hex
  // digits, so "\xBF1" would be one oversized character. Fractions are decimal, not a count of
  // milliseconds: ",5" is 500 ms and ",25" is 250 ms, which gives 1500 and 2250.
  auto c = parse("\xEF\xBB\xBF" "1\r\n00:00:01,5 --> 00:00:02,25\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\n"
                 "<I>Hi</I> <c.yellow>there</c><br>{\\i1}you\r\n",
                 "srt");
  ASSERT_EQ(c.size(), 2u);
  expectCue(c, 0, 1500, 2250, "Hello");
  // Tags are normalised to lowercase, the class tag goes while its text stays, and <br> becomes a
  // newline. The ASS override {\i1} is removed here rather than turned into italics.
  expectCue(c, 1, 3000, 4000, "<i>Hi</i> there\nyou");

  // The NOTE block holds a well-formed timing and must still give no cue. A time without hours is
  // read as minutes and seconds, so 01:02.003 is 62003 ms.
  c = parse("WEBVTT\n\nNOTE 00:00:01.000 --> 00:00:02.000\n\n01:02.003 --> 01:03.000 align:start\n&amp;lt; x &nbsp;\n",
            "vtt");
  ASSERT_EQ(c.size(), 1u);
  // Entities are decoded once: &amp;lt; becomes &lt; and must not go on to become <. The trailing
  // space and no-break space are trimmed. Writing the cue back escapes the ampersand again, so the
  // entity survives the round trip.
  expectCue(c, 0, 62003, 63000, "&lt; x");
  EXPECT_EQ(fmtVtt(c), "WEBVTT\n\n00:01:02.003 --> 00:01:03.000\n&amp;lt; x\n\n");
}

TEST(Subtitles, TimesInEveryWriter) {
  // 3723004 ms is 1 h 2 min 3.004 s. The empty line inside the text is deliberate: in SRT and SBV
  // a blank line ends the cue, so the writers must fold it away or the rest of the text would be
  // cut off.
  subCues c{{3723004, 3723500, "<b>Bold</b>\n\nline"}};
  EXPECT_EQ(fmtSrt(c), "1\r\n01:02:03,004 --> 01:02:03,500\r\n<b>Bold</b>\r\nline\r\n\r\n");
  EXPECT_EQ(fmtSbv(c), "1:02:03.004,1:02:03.500\nBold\nline\n\n");
  // LRC has no hours, so 1 h 2 min is written as minute 62, and its fraction counts hundredths, so
  // 3.004 s becomes 03.00. A cue is a single line there, hence the space where the line break was.
  EXPECT_EQ(fmtLrc(c), "[62:03.00]Bold line\n[62:03.50]\n");
  // Rounding carries into the seconds: 1999 ms becomes 02.00, not 01.100. The first cue ends where
  // the second starts, so no empty closing tag is written between them; the last cue gets one at
  // its end.
  EXPECT_EQ(fmtLrc({{1999, 3000, "a"}, {3000, 4000, "b"}}), "[00:02.00]a\n[00:03.00]b\n[00:04.00]\n");
  EXPECT_EQ(fmtTxt({{1000, 2000, " <i>Hello</i> "}}, true), "[00:00:01] Hello\n");
  EXPECT_EQ(fmtTxt({{1000, 2000, "Hello"}}, false), "Hello\n");
  // Times at the 64-bit limit neither wrap nor go negative.
  int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(hmsms(big, 59, 59, "999"), big);
  EXPECT_EQ(satAdd(big, 5), big);
  // This checks that a cue at the limit still yields output, with no claim about the digits.
  EXPECT_FALSE(fmtLrc({{big, big, "x"}}).empty());
}

TEST(Subtitles, SbvAndLrcReading) {
  // SBV text is taken as it stands: neither tags nor entities are interpreted. A block whose first
  // line is no timing is passed over.
  auto c = parse("0:00:01.000,0:00:02.500\n<i>raw</i> &amp;\n\nbad line\n", "sbv");
  ASSERT_EQ(c.size(), 1u);
  expectCue(c, 0, 1000, 2500, "<i>raw</i> &amp;");

  // A positive offset makes lines appear earlier, so 500 ms comes off each time: 10.00 becomes
  // 9500. A line with two time tags gives two cues, and the cues come out in time order rather
  // than file order.
  c = parse("[ar:Someone]\n[offset:+500]\n[00:10.00][00:20.00]Chorus\n[00:12.00]\n[00:15.00]Verse <00:15.50>two\n", "lrc");
  ASSERT_EQ(c.size(), 3u);
  // A cue lasts until the next time tag, even an empty one: the first Chorus stops at [00:12.00],
  // or 11500 after the offset. The last cue has no tag after it and gets 4000 ms, from 19500 to
  // 23500. The word time inside the verse is dropped from its text.
  expectCue(c, 0, 9500, 11500, "Chorus");
  expectCue(c, 1, 14500, 19500, "Verse two");
  expectCue(c, 2, 19500, 23500, "Chorus");

  // Each time tag copies its line's text: many tags before a long text stop with an error.
  std::string many;
  // 30000 tags times 10000 characters would make 300000000 bytes, above 256 MiB (268435456), from
  // an input of roughly 310 KB.
  for (int i = 0; i < 30000; ++i) many += "[00:01.00]";
  auto big = parseSubs(many + std::string(10000, 'x') + "\n", "lrc", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the LRC file repeats its lines into more than 256 MiB of text");
}

TEST(Subtitles, AssReadingAndMarkup) {
  // The Comment event sits before the Dialogue in the same section and must not become a cue.
  std::string ass =
      "[Script Info]\nTitle: x\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
      "Effect, Text\nComment: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,no\n"
      "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,{\\i1}Hello{\\i0}, world\n";
  auto c = parse(ass, "ass");
  ASSERT_EQ(c.size(), 1u);
  expectCue(c, 0, 1500, 3000, "<i>Hello</i>, world");
  // The section name matches in any case, and the Format line decides which field is which: here
  // just three, with the text third. \N becomes a newline and \h a no-break space.
  c = parse("[events]\nFormat: Start, End, Text\nDialogue: 0:00:01.00,0:00:02.00,Hi\\Nthere\\hx\n", "ass");
  expectCue(c, 0, 1000, 2000, "Hi\nthere\xC2\xA0x");
  auto none = parseSubs("just text", "ass", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not an ASS/SSA file (no [Events] section)");
  // An [Events] section without dialogue is a valid, empty file, unlike the missing section above,
  // which is an error.
  EXPECT_TRUE(parseSubs("[Events]\n", "ass", 0)->empty());
  // Fewer parts than fields: the line is no cue; the text keeps its further commas.
  c = parse("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default\nDialogue: 0,0:00:03.00,0:00:04.00,D,,0,0,0,,a,b\n", "ass");
  // Without a Format line the ten-field layout applies. The first dialogue has four parts and is
  // dropped; in the second the text is the tenth, so it keeps "a,b" whole.
  ASSERT_EQ(c.size(), 1u);
  expectCue(c, 0, 3000, 4000, "a,b");

  // ASS colours are written blue, green, red, and missing leading digits count as zero: &HFF0000&
  // gives #0000FF and &HFF& gives #FF0000. When a style changes, the open tags are closed and
  // reopened so that they stay nested, as in <b>A</b><b><i>B</i></b>. A weight of 700 counts as
  // bold, \r ends the styles, and overrides with no markup equivalent, such as \pos, vanish.
  struct Row {
    std::string in, want;
  } rows[] = {
      {"{\\c&HFF0000&}Blue", "<font color=\"#0000FF\">Blue</font>"},
      {"{\\c&HFF&}Red", "<font color=\"#FF0000\">Red</font>"},
      {"{\\1c&H00FF00&}G", "<font color=\"#00FF00\">G</font>"},
      {"{\\b1}A{\\i1}B", "<b>A</b><b><i>B</i></b>"},
      {"{\\b700\\pos(1,2)}W{\\r}x", "<b>W</b>x"},
      {"{comment only} y ", "y"},
  };
  for (const auto& r : rows) EXPECT_EQ(assToMarkup(r.in), r.want) << r.in;
  // The way back swaps the colour bytes again, so #ff8800 becomes &H0088FF&, and a bare \c returns
  // to the style's own colour. Strikethrough is not carried over; its text is.
  EXPECT_EQ(markupToAss("<font color=\"#ff8800\">Hi</font>"), "{\\c&H0088FF&}Hi{\\c}");
  EXPECT_EQ(markupToAss("<i>a</i>\n<b>b</b><u>c</u><s>d</s>"), "{\\i1}a{\\i0}\\N{\\b1}b{\\b0}{\\u1}c{\\u0}d");
  // Digits after the seconds are a decimal fraction, so .4 is 400 ms, and surrounding spaces are
  // ignored. A colon may stand before the fraction, but one-digit minutes are rejected with -1.
  EXPECT_EQ(assTime(" 1:02:03.4 "), 3723400);
  EXPECT_EQ(assTime("0:00:01.25"), 1250);
  EXPECT_EQ(assTime("0:00:01:250"), 1250);
  EXPECT_EQ(assTime("0:0:01.25"), -1);
  // ASS counts hundredths, so 59995 ms rounds up to 60.00 s and must carry into the minute:
  // 0:01:00.00, not 0:00:60.00.
  std::string out = fmtAss({{59995, 61000, "a"}});
  EXPECT_NE(out.find("\nDialogue: 0,0:01:00.00,0:01:01.00,Default,,0,0,0,,a\n"), std::string::npos);
  EXPECT_TRUE(out.starts_with("[Script Info]\nTitle: Converted by Marrowquill\n"));
}

TEST(Subtitles, MicroDVD) {
  // {1}{1}25 is a rate line, not a cue. At 25 frames a second frame 50 is 2000 ms and frame 100 is
  // 4000 ms. The bar is a line break, and {y:i} sets the cue in italics across it.
  auto c = parse("{1}{1}25\n{50}{100}{y:i}Hi|there\n", "sub");
  ASSERT_EQ(c.size(), 1u);
  expectCue(c, 0, 2000, 4000, "<i>Hi\nthere</i>");
  // A rate given by the caller wins over the one in the file: at 50 frames a second the same
  // frames fall at 1000 and 2000 ms.
  c = parse("{1}{1}25\n{50}{100}{y:i}Hi|there\n", "sub", 50);
  expectCue(c, 0, 1000, 2000, "<i>Hi\nthere</i>");
  auto only = parseSubs("{1}{1}25\n", "sub", 0);
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().text(), "not a MicroDVD text subtitle (image-based VobSub .sub files are not supported)");
  EXPECT_EQ(fmtMicroDVD({{1000, 2000, "<i>Hi\nyou</i>"}}, "25"), "{1}{1}25\n{25}{50}{y:i}Hi|you\n");
  // A rate that is no finite number falls back to 23.976, so 1000 ms rounds to frame 24 and 2000
  // ms (47.952 frames) to 48. "inf" needs its own check because it can parse as a number.
  EXPECT_EQ(fmtMicroDVD({{1000, 2000, "a"}}, "nonsense"), "{1}{1}23.976\n{24}{48}a\n");
  EXPECT_EQ(fmtMicroDVD({{1000, 2000, "a"}}, "inf"), "{1}{1}23.976\n{24}{48}a\n");
  // Frame numbers past the 64-bit range saturate instead of wrapping.
  c = parse("{99999999999999999999999}{99999999999999999999999}x\n", "sub", 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GT(c[0].Start, 0);
}

TEST(Subtitles, Ttml) {
  auto c = parse(
      "<?xml version=\"1.0\"?><tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:tts=\"http://www.w3.org/ns/ttml#styling\">"
      "<body><div><p begin=\"1.5s\" dur=\"2s\">A<br/>B</p>"
      "<p begin=\"00:00:01:12\" end=\"00:00:02.5\"><span tts:fontStyle=\"italic\" tts:fontWeight=\"bold\">x</span>\n y</p>"
      "<p begin=\"10f\" end=\"2s\">frames</p>"
      "<p begin=\"2q\" end=\"3s\">skipped</p>"
      "<tt:p begin=\"3s\" end=\"4s\">cut",
      "ttml");
  // Five paragraphs give three cues: the one with the unknown unit "2q" and the last, which the
  // document breaks off in, are left out without failing the file.
  ASSERT_EQ(c.size(), 3u);
  expectCue(c, 0, 1500, 3500, "A\nB");
  expectCue(c, 1, 1480, 2500, "<i><b>x</b></i>  y");
  expectCue(c, 2, 333, 2000, "frames");  // 30 frames a second when the document gives none
  // Without a document the default rates apply, so 10t is ten seconds. Results round to the
  // nearest millisecond, with 0.0005 s going up to 1, and an unknown unit gives -1.
  EXPECT_EQ(ttmlTime("1.5h"), 5400000);
  EXPECT_EQ(ttmlTime("250ms"), 250);
  EXPECT_EQ(ttmlTime("0.0005s"), 1);
  EXPECT_EQ(ttmlTime("10t"), 10000);
  EXPECT_EQ(ttmlTime("10x"), -1);
  // A paragraph with no times of its own or from a container is no cue, and a file with no cues at
  // all is an error.
  auto none = parseSubs("<tt><p>x</p></tt>", "ttml", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no <p> cues with begin/end found in the TTML file");
}

// Frame and tick times follow the document's frame rate, its multiplier, sub-frames and tick rate.
TEST(Subtitles, TtmlFramesAndTicks) {
  // Each row gives the root element's parameters and one cue. At 30 × 1000/1001 frames a second,
  // 30 frames last 1001 ms. With 25 frames of 4 sub-frames, ":10.2" is 10.5 frames or 420 ms.
  // Without a tick rate, ticks count sub-frames: 25 × 4 = 100 a second, so 200t is 2000 ms. A rate
  // of 0 or "x" is ignored, leaving 30 frames a second and one tick a second.
  struct row {
    const char* params;
    const char *begin, *end;
    int64_t start, stop;
  } rows[] = {
      {"", "25f", "60f", 833, 2000},
      {"", "3000t", "4500t", 3000000, 4500000},  // a tick is a second
      {"ttp:tickRate=\"10000000\"", "30000000t", "45000000t", 3000, 4500},
      {"ttp:frameRate=\"25\"", "25f", "00:00:03:12", 1000, 3480},
      {"ttp:frameRate=\"30\" ttp:frameRateMultiplier=\"1000 1001\"", "30f", "00:00:01:15", 1001, 1501},
      {"ttp:frameRate=\"25\" ttp:subFrameRate=\"4\"", "00:00:01:10.2", "200t", 1420, 2000},
      {"ttp:frameRate=\"24\"", "48t", "4.5s", 2000, 4500},
      {"ttp:frameRate=\"0\" ttp:tickRate=\"x\"", "15f", "2t", 500, 2000},
  };
  for (const row& r : rows) {
    std::string doc = std::string("<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\" ") +
                      r.params + "><body><div><p begin=\"" + r.begin + "\" end=\"" + r.end + "\">x</p></div></body></tt>";
    auto c = parse(doc, "ttml");
    ASSERT_EQ(c.size(), 1u) << r.params;
    EXPECT_EQ(c[0].Start, r.start) << r.params << " " << r.begin;
    EXPECT_EQ(c[0].End, r.stop) << r.params << " " << r.end;
  }
}

// Times SRT and WebVTT cannot write, and frames shorter than the milliseconds they count in, refuse
// the file with the value named; the latest time they write is read.
TEST(Subtitles, TtmlTimesBeyondTheWritersAreRefused) {
  // The limit is 359999999 ms, so 360000000ms is the first value past it. The shared tail starts
  // with the quote that closes the quoted time in each message.
  const std::string past = "\" is past 99:59:59.999, the latest time SRT and WebVTT can write";
  // The huge values would overflow a 64-bit millisecond count or the integer parse itself, so they
  // show that the range is checked before any wrap. The message quotes the time as written, cut to
  // 40 characters and "..." in the row of 60 nines.
  struct row {
    const char* params;
    std::string begin, end;
    std::string error;  // empty: read, ending at 99:59:59.999 or, at 25 frames a second, 99:59:59.960
  } rows[] = {
      {"", "0s", "99:59:59.999", ""},
      {"", "0s", "359999999ms", ""},
      {"ttp:frameRate=\"25\"", "0s", "99:59:59:24", ""},
      {"", "0s", "100:00:00.000", "the TTML time \"100:00:00.000" + past},
      {"", "0s", "360000000ms", "the TTML time \"360000000ms" + past},
      {"ttp:tickRate=\"10000000\"", "0t", "9223372036854775807t", "the TTML time \"9223372036854775807t" + past},
      {"ttp:tickRate=\"10000000\"", "0t", "9223372036854775808000t", "the TTML time \"9223372036854775808000t" + past},
      {"ttp:frameRate=\"25\"", "0f", "9223372036854775807f", "the TTML time \"9223372036854775807f" + past},
      {"ttp:frameRate=\"25\"", "0s", "00:00:00:9223372036854775807", "the TTML time \"00:00:00:9223372036854775807" + past},
      {"", "0s", "00:00:00:9223372036854775807", "the TTML time \"00:00:00:9223372036854775807" + past},
      {"", "0s", "111111111111:06:40", "the TTML time \"111111111111:06:40" + past},
      {"ttp:tickRate=\"1e-300\"", "0s", "1t", "the TTML time \"1t" + past},
      {"", "0s", std::string(60, '9') + "s",
       "the TTML time \"" + std::string(40, '9') + "..." + past},
      {"ttp:frameRate=\"1e20\"", "10f", "20f",
       "the TTML time \"10f\" counts frames at 100000000000000000000 a second: frames shorter than a millisecond cannot be written in "
       "SRT or WebVTT"},
      {"ttp:frameRate=\"1e20\"", "0s", "00:00:01:12", "the TTML time \"00:00:01:12\" counts frames at 100000000000000000000 a second"},
      {"ttp:frameRate=\"30\" ttp:frameRateMultiplier=\"1000000 1\"", "0s", "5f", "the TTML time \"5f\" counts frames at "},
  };
  for (const row& r : rows) {
    std::string doc = std::string("<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\" ") +
                      r.params + "><body><div><p begin=\"" + r.begin + "\" end=\"" + r.end + "\">x</p></div></body></tt>";
    auto c = parseSubs(doc, "ttml", 0);
    if (r.error.empty()) {
      ASSERT_TRUE(c) << r.end << ": " << c.error().text();
      ASSERT_EQ(c->size(), 1u) << r.end;
      // The row ending in ":24" is the one that counts frames: 24 of 25 frames are 960 ms, so its
      // end is 359999960.
      const bool frames = r.end.ends_with(":24");
      EXPECT_EQ(c->front().End, frames ? 359999960 : 359999999) << r.end;
      // Offset 20 is where the end time begins in the first SRT cue: 3 characters for "1\r\n", 12
      // for the start time and 5 for the arrow with its spaces.
      EXPECT_EQ(fmtSrt(*c).find(frames ? "99:59:59,960" : "99:59:59,999"), 20u) << fmtSrt(*c);
      continue;
    }
    ASSERT_FALSE(c) << r.params << " " << r.end;
    // Searches rather than compares, because some rows give just the beginning of the message.
    EXPECT_NE(c.error().text().find(r.error), std::string::npos) << c.error().text();
  }
  // A duration that carries the cue past the latest time.
  auto d = parseSubs("<tt><body><p begin=\"99:00:00.000\" dur=\"2h\">x</p></body></tt>", "ttml", 0);
  // 99 h plus 2 h is 101 h. Each value is in range by itself, so the check has to cover the sum,
  // and the message names the cue's start because the end is not written in the file.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "the TTML cue at 99:00:00.000 lasts past 99:59:59.999, the latest time SRT and WebVTT can write");
}

// WebVTT blocks as the WebVTT parser collects them: a timing line where no blank line came before
// it begins a new cue, and the line above it stays in the cue before (it is that cue's text, as a
// browser shows it). Chromium, whose parser that is, reads each file the same where it is here.
TEST(Subtitles, WebVttBlocksAsItsParserReadsThem) {
  struct cue {
    int64_t start, end;
    std::string text;
  };
  struct Case {
    std::string vtt;
    std::vector<cue> want;
  } cases[] = {
      {"WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nHello\n2\n00:00:03.000 --> 00:00:04.000\nWorld\n"
       "00:00:05.000 --> 00:00:06.000\nThird\n",
       {{1000, 2000, "Hello\n2"}, {3000, 4000, "World"}, {5000, 6000, "Third"}}},
      {"WEBVTT - a title\nKind: captions\n00:01.000 --> 00:02.000 align:start line:0\nA\nB\n00:02.500 --> 00:03.000\nC\n",
       {{1000, 2000, "A\nB"}, {2500, 3000, "C"}}},
      // A line with an arrow that is no timing ends the cue, and what follows it up to a blank line
      // belongs to no cue.
      {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\nnot --> a time\nlost\n\n00:00:04.000 --> 00:00:05.000\nD\n",
       {{1000, 2000, "A"}, {4000, 5000, "D"}}},
      // An identifier, then two timing lines: the first cue is empty.
      {"WEBVTT\n\nx\n00:00:01.000 --> 00:00:02.000\n00:00:03.000 --> 00:00:04.000\nB\n",
       {{1000, 2000, ""}, {3000, 4000, "B"}}},
      {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n\n\n00:00:03.000 --> 00:00:04.000\nB\n", {{1000, 2000, "A"}, {3000, 4000, "B"}}},
  };
  for (const Case& c : cases) {
    auto got = parse(c.vtt, "vtt");
    ASSERT_EQ(got.size(), c.want.size()) << c.vtt;
    for (size_t i = 0; i < got.size(); ++i) expectCue(got, i, c.want[i].start, c.want[i].end, c.want[i].text);
  }

  // The comparison with the browser needs the source tree for its npm package. Skipping comes
  // after the expected cues were checked, so a failure above still fails the test.
  const char* src = std::getenv("MQ_SOURCE_DIR");
  if (!src || !isRegular(std::string(src) + "/node_modules/playwright-core/package.json") || !isRunnable("/usr/bin/chromium") ||
      findOnPath("node").empty())
    GTEST_SKIP() << "Chromium with Node.js and playwright-core (npm) is needed to compare with the browser's WebVTT parser";
  // Each file as a track of a video element: the cues Chromium's parser made of it, as JSON.
  const char* kBrowser = R"(
const { chromium } = require(process.argv[1] + '/node_modules/playwright-core');
(async () => {
  const files = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium' });
  try {
    const page = await browser.newPage();
    const out = [];
    for (const text of files) {
      out.push(await page.evaluate(async (text) => {
        const v = document.createElement('video'), t = document.createElement('track');
        t.src = 'data:text/vtt;charset=utf-8,' + encodeURIComponent(text);
        v.appendChild(t);
        document.body.appendChild(v);
        t.track.mode = 'hidden';
        await new Promise((ok, bad) => { t.onload = ok; t.onerror = () => bad(new Error('the track did not load')); });
        return Array.from(t.track.cues).map((c) => [Math.round(c.startTime * 1000), Math.round(c.endTime * 1000), c.text.trim()]);
      }, text));
    }
    console.log(JSON.stringify(out));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
)";
  TempDir t;
  Json files = Json::array();
  for (const Case& c : cases) files.push_back(c.vtt);
  t.put("files.json", jsonEncode(files));
  // The file texts travel in files.json, not on the command line. Three minutes leave room for a
  // slow browser start.
  auto r = runProcess(ProcSpec{.argv = {"node", "-e", kBrowser, src, t.file("files.json")},
                               .timeout = std::chrono::milliseconds(180000)});
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  auto browser = jsonDecode(r->out);
  // The count has to match before the loop, which pairs results with cases by position.
  ASSERT_TRUE(browser && browser->is_array() && browser->size() == std::size(cases)) << r->out;
  for (size_t k = 0; k < std::size(cases); ++k) {
    Json ours = Json::array();
    // Each cue becomes [start, end, text], the shape the script prints. The text can be compared
    // directly because these cases contain no tags or entities, which our reader would normalise
    // and the browser's raw text would not.
    for (const subCue& c : parse(cases[k].vtt, "vtt")) ours.push_back(Json::array({c.Start, c.End, c.Text}));
    EXPECT_EQ(jsonEncode(ours), jsonEncode((*browser)[k])) << cases[k].vtt;
  }
}

// SubRip cues that no blank line parts: a timing line inside a cue's text begins the next one, and
// the number above it is that cue's number, as ffmpeg's reader has it too.
TEST(Subtitles, SrtCuesWithoutBlankLines) {
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:02,000\nHello\nthere\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n"
      "00:00:05,000 --> 00:00:06,000\n42\n\n4\n00:00:07,000 --> 00:00:08,000\nLast\n";
  auto c = parse(srt, "srt");
  ASSERT_EQ(c.size(), 4u);
  // The "2" right above a timing line is taken as a number and removed from the text. "World" has
  // no number after it and loses nothing, and "42" stays as text because a blank line follows it,
  // not a timing.
  expectCue(c, 0, 1000, 2000, "Hello\nthere");
  expectCue(c, 1, 3000, 4000, "World");
  expectCue(c, 2, 5000, 6000, "42");
  expectCue(c, 3, 7000, 8000, "Last");
  if (findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffprobe is missing";
  TempDir t;
  t.put("in.srt", srt);
  auto p = probe(t.file("in.srt"));
  // probe returns an empty list when ffprobe fails, so this assertion also catches that and
  // protects the indexing below.
  ASSERT_EQ(p.size(), c.size());
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(p[i].first * 1000, double(c[i].Start), 1) << i;
}

// Times no subtitle can hold are refused, naming the event or cue, and nothing is written: a start
// before the media's start (ASS writes one as a negative time), and a cue that ends before it
// begins, in every format that can write one.
TEST(Subtitles, NegativeAndInvertedTimesAreRefusedInWords) {
  const std::string ass = "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // The file name's extension is also the source format handed to convertSubs. Times in the
  // messages are the computed ones: frames 100 and 50 at 25 a second are 4 s and 2 s, and a
  // paragraph from 5s to 3s in a container starting at 10s runs from 15 s to 13 s.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"neg.ass", ass + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,ok\nDialogue: 0,-0:00:01.50,0:00:02.00,Default,,0,0,0,,early\n",
       "the ASS event on line 4 starts at -0:00:01.50, before the media begins; no other subtitle format can hold a time before "
       "0:00:00.00"},
      {"inv.ass", ass + "Dialogue: 0,0:00:05.00,0:00:03.00,Default,,0,0,0,,back\n",
       "cue 1 of the ass file ends at 00:00:03.000, before it begins at 00:00:05.000"},
      {"inv.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:09,000 --> 00:00:04,500\nB\n",
       "cue 2 of the srt file ends at 00:00:04.500, before it begins at 00:00:09.000"},
      {"inv.vtt", "WEBVTT\n\n00:10.000 --> 00:09.000\nA\n", "cue 1 of the vtt file ends at 00:00:09.000, before it begins at 00:00:10.000"},
      {"inv.sbv", "0:00:03.000,0:00:01.000\nA\n", "cue 1 of the sbv file ends at 00:00:01.000, before it begins at 00:00:03.000"},
      {"inv.sub", "{1}{1}25\n{100}{50}A\n", "cue 1 of the sub file ends at 00:00:02.000, before it begins at 00:00:04.000"},
      {"inv.ttml", "<tt><body><div begin=\"10s\"><p begin=\"5s\" end=\"3s\">A</p></div></body></tt>",
       "a TTML <p> ends at 00:00:13.000, before it begins at 00:00:15.000"},
      {"span.ttml", "<tt><body><p begin=\"1s\" end=\"9s\">A <span begin=\"4s\" end=\"2s\">B</span></p></body></tt>",
       "a TTML <span> ends at 00:00:03.000, before it begins at 00:00:05.000"},
  };
  TempDir t;
  convCtx ctx;
  for (const Case& c : cases) {
    t.put(c.name, c.text);
    const std::string source = c.name.substr(c.name.find('.') + 1);
    // The target differs from the source format, so the SRT case is written as WebVTT. The output
    // path ends in .srt either way, which keeps the existence check below uniform.
    Status st = convertSubs(ctx, t.file(c.name), t.file(c.name + ".srt"), source, source == "srt" ? "vtt" : "srt");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_FALSE(pathExists(t.file(c.name + ".srt"))) << c.name;
  }
  // A negative time elsewhere in a line is no time: the line is not a dialogue, as before.
  EXPECT_EQ(assTime("-0:00:01.00"), -1);
}

// TTML's time containers: a body, div, p and span begin and end relative to their parent (or, in
// a "seq" parent, to the previous child's end) and show only within it. Numbers without a unit
// count seconds unless the document sets a rate of its own. Lyrics as Apple writes them time each
// line from the song's start.
TEST(Subtitles, TtmlTimesFollowTheirContainers) {
  struct cue {
    int64_t start, end;
    std::string text;
  };
  // Cues come in document order, not sorted, as the "end from the container" row shows: A starts
  // at 2 + 1 = 3 s and B, with no begin, at its container's 2 s. In the "seq" row C starts one
  // second after B's end at 3 s. A paragraph that starts after its container has ended gives no
  // cue.
  struct Case {
    const char* what;
    std::string body;
    std::vector<cue> want;
    // Last in the struct with a default, so rows can leave it out. The lyrics row replaces it,
    // because its timing attribute makes nested times count from the song's start: 9.137 stays
    // 9137 instead of being added to the div's begin.
    std::string tt = "<tt xmlns=\"http://www.w3.org/ns/ttml\">";
  } cases[] = {
      {"div offset", "<div begin=\"10s\"><p begin=\"1s\" end=\"2s\">A</p></div>", {{11000, 12000, "A"}}},
      {"body and div", "<body begin=\"5s\"><div begin=\"10s\"><p begin=\"1s\" dur=\"1s\">A</p></div></body>", {{16000, 17000, "A"}}},
      {"clipped by its div", "<div dur=\"3s\"><p begin=\"1s\" end=\"5s\">A</p><p begin=\"4s\" end=\"5s\">never</p></div>",
       {{1000, 3000, "A"}}},
      {"end from the container", "<div begin=\"2s\" end=\"9s\"><p begin=\"1s\">A</p><p end=\"3s\">B</p></div>",
       {{3000, 9000, "A"}, {2000, 5000, "B"}}},
      {"timed spans", "<p begin=\"0s\" end=\"6s\"><span begin=\"0s\" end=\"2s\">A</span> <span begin=\"2s\" end=\"4s\">B</span></p>",
       {{0, 2000, "A"}, {2000, 4000, "B"}}},
      {"painted on", "<p begin=\"1s\" end=\"5s\">Hello <span begin=\"2s\"><span tts:fontStyle=\"italic\">world</span></span></p>",
       {{1000, 3000, "Hello"}, {3000, 5000, "Hello <i>world</i>"}}},
      {"seq", "<div timeContainer=\"seq\"><p dur=\"1s\">A</p><p dur=\"2s\">B</p><p begin=\"1s\" dur=\"1s\">C</p></div>",
       {{0, 1000, "A"}, {1000, 3000, "B"}, {4000, 5000, "C"}}},
      {"no unit", "<div begin=\"10\"><p begin=\"1.5\" end=\"3\">A</p><p begin=\"1:05.210\" end=\"1:06\">B</p></div>",
       {{11500, 13000, "A"}, {75210, 76000, "B"}}},
      {"Apple lyrics",
       "<body dur=\"1:10.000\"><div begin=\"9.137\" end=\"1:05.210\"><p begin=\"9.137\" end=\"12.5\">First <span begin=\"9.137\" "
       "end=\"10.0\">line</span></p><p begin=\"59.900\" end=\"1:05.210\">Second</p></div></body>",
       {{9137, 12500, "First line"}, {59900, 65210, "Second"}},
       "<tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:itunes=\"http://music.apple.com/lyric-ttml-internal\" itunes:timing=\"Word\">"},
  };
  for (const Case& c : cases) {
    // expectCue reports positions within one list, so the trace is what tells which case failed.
    SCOPED_TRACE(c.what);
    auto got = parse(c.tt + c.body + "</tt>", "ttml");
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) expectCue(got, i, c.want[i].start, c.want[i].end, c.want[i].text);
  }
  // In a document without its own rate the same "1.5" would be read as 1.5 s; setting frameRate is
  // what makes it ambiguous.
  auto ambiguous = parseSubs("<tt ttp:frameRate=\"25\"><p begin=\"1.5\" end=\"3s\">A</p></tt>", "ttml", 0);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "the TTML time \"1.5\" has no unit, and the document sets its own frame or tick rate: it could count seconds, "
            "frames or ticks");
  // Spans that each add to what shows repeat the text before them: counted before it is made.
  std::string many = "<tt><p begin=\"0s\" end=\"99:00:00.000\">";
  // Each span starts 1 ms after the one before, so each makes a new cue repeating the text so far.
  // That sums to 10 × (1 + 2 + ... + 30000), about 4.5 GB, from a small file, which is why the
  // size must be worked out before the text is built.
  for (int i = 0; i < 30000; ++i) many += "<span begin=\"" + std::to_string(i) + "ms\">" + std::string(10, 'x') + "</span>";
  auto big = parseSubs(many + "</p></tt>", "ttml", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the TTML file's timed spans repeat its text into more than 256 MiB");
  // Elements nested past any document's need are refused, not followed.
  std::string deep = "<tt><body>";
  for (int i = 0; i < 1200; ++i) deep += "<div>";
  auto d = parseSubs(deep + "<p begin=\"1s\" end=\"2s\">x</p></tt>", "ttml", 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "the TTML file nests its elements more than 1000 deep");
}

TEST(Subtitles, DriverShiftSortAndOptions) {
  TempDir t;
  t.put("in.srt",
        "1\n00:00:05,000 --> 00:00:06,000\nlater\n\n2\n00:00:01,000 --> 00:00:03,000\nfirst\n\n"
        "3\n00:00:01,000 --> 00:00:02,000\nsecond\n");
  convCtx ctx;
  // The shift moves starts and ends alike and stops at zero: 1000 to 3000 ms becomes 0 to 1500.
  // Cues are sorted by start, and equal starts keep their file order, so "first" stays ahead of
  // "second" although it ends later.
  ctx.Opts.setNumber("shift", -1500);
  ASSERT_TRUE(convertSubs(ctx, t.file("in.srt"), t.file("out.sbv"), "srt", "sbv"));
  EXPECT_EQ(t.get("out.sbv"), "0:00:00.000,0:00:01.500\nfirst\n\n0:00:00.000,0:00:00.500\nsecond\n\n"
                              "0:00:03.500,0:00:04.500\nlater\n\n");
  // A fresh context, because ctx still carries the shift and would change the timestamps expected
  // below.
  convCtx ts;
  ts.Opts.setText("timestamps", "true");  // text, not a boolean: no timestamps
  ASSERT_TRUE(convertSubs(ts, t.file("in.srt"), t.file("out.txt"), "srt", "txt"));
  EXPECT_EQ(t.get("out.txt"), "first\nsecond\nlater\n");
  ts.Opts.setBool("timestamps", true);
  ASSERT_TRUE(convertSubs(ts, t.file("in.srt"), t.file("out.txt"), "srt", "txt"));
  EXPECT_TRUE(t.get("out.txt").starts_with("[00:00:01] first\n"));

  t.put("empty.srt", "nothing here\n");
  auto e = convertSubs(ctx, t.file("empty.srt"), t.file("x.vtt"), "srt", "vtt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "no subtitle cues found in srt file");
  EXPECT_FALSE(pathExists(t.file("x.vtt")));
  EXPECT_EQ(parseSubs("x", "idx", 0).error().text(), "unknown subtitle format idx");

  // fpsOpt returns 0 for "no override", the value parseSubs takes as such. A missing option gives
  // 0 and so does a rate of 1, while text is trimmed and parsed as a number.
  convOpts o;
  EXPECT_EQ(fpsOpt(o), 0);
  o.setText("fps", " 29.97 ");
  EXPECT_DOUBLE_EQ(fpsOpt(o), 29.97);
  o.setNumber("fps", 1);
  EXPECT_EQ(fpsOpt(o), 0);
}

// ffprobe counts the packets (cues) and their times in what we write.
std::vector<std::pair<double, double>> probe(const std::string& path) {
  // csv=p=0 leaves out the section name, so each output line is just the start and the duration in
  // seconds.
  auto r = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,duration_time",
                                        "-of", "csv=p=0", path}});
  std::vector<std::pair<double, double>> out;
  // A failed run gives an empty list instead of a test failure here, so callers must assert the
  // number of cues.
  if (!r || r->status != 0) return out;
  for (auto& line : split(r->out, "\n")) {
    auto f = split(line, ",");
    // Skips lines without both values, such as the empty piece after the last newline. A field
    // that is no number becomes -1, which the callers' comparisons then reject.
    if (f.size() < 2) continue;
    out.push_back({parseDouble(f[0]).value_or(-1), parseDouble(f[1]).value_or(-1)});
  }
  return out;
}

TEST(Subtitles, FfprobeReadsOurSrtAssAndVtt) {
  if (findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffprobe is missing";
  TempDir t;
  t.put("in.srt", "1\n00:00:01,000 --> 00:00:02,500\n<i>One</i> & two\n\n2\n00:01:00,250 --> 00:01:03,000\nThree\nfour\n");
  convCtx ctx;
  for (std::string target : {"srt", "ass", "vtt"}) {
    std::string out = t.file("out." + target);
    ASSERT_TRUE(convertSubs(ctx, t.file("in.srt"), out, "srt", target));
    auto p = probe(out);
    ASSERT_EQ(p.size(), 2u) << target;
    // The tolerance is just over 10 ms because ASS stores hundredths of a second. The second value
    // is a duration, not an end: 2.5 - 1.0 = 1.5.
    EXPECT_NEAR(p[0].first, 1.0, 0.011) << target;
    EXPECT_NEAR(p[0].second, 1.5, 0.011) << target;
    EXPECT_NEAR(p[1].first, 60.25, 0.011) << target;
    EXPECT_NEAR(p[1].second, 2.75, 0.011) << target;
  }
  // ffmpeg turns our ASS back into SRT with the same text.
  auto r = runProcess(ProcSpec{.argv = {"ffmpeg", "-v", "error", "-i", t.file("out.ass"), "-f", "srt", "-"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find("<i>One</i> & two"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Three\r\nfour"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace mq
