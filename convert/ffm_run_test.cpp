/*
 * Checks ffmpeg runs at three depths: progress parsing and the converter table with no program
 * started, then the run functions against shell scripts that stand in for ffmpeg and ffprobe, then
 * real conversions with the installed tools, the last of these through the bridge program. The
 * fixture of fakes swaps PATH and the cache folder, so scripts written into its folder are what a
 * run finds; the fixture of real tools shares one generated clip and gives a test its own output
 * folder. Registry, environment, cached ffmpeg findings and sandbox settings belong to the whole
 * process, so these tests must run one after another within it.
 */
#include "convert/ffm_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/sandbox.h"
#include "base/sockets_testutil.h"
#include "base/str.h"
#include "convert/chain.h"
#include "convert/ffm_engine.h"
#include "convert/run.h"
#include "convert/testdata/open_watch.h"

namespace mq {
namespace {

// Both out_time_us and out_time_ms count microseconds: 5000000 of a 10 second output is 5 s, so
// 0.5. Space and a carriage return around the line are ignored, and 99 s of 10 is held at 1.0. A
// negative time, trailing letters or an unknown length give nothing rather than a wrong fraction.
TEST(FfmRun, ParseProgress) {
  struct row {
    const char* line;
    // Length of the output in seconds; 0 means unknown, and then even a valid time yields no
    // fraction.
    double expected;
    std::optional<double> want;
  } rows[] = {
      {"out_time_us=N/A", 10, std::nullopt},
      {"out_time_ms=5000000", 10, 0.5},
      {"  out_time_us=2500000\r", 10, 0.25},
      {"out_time_us=99000000", 10, 1.0},
      {"out_time_us=-1", 10, std::nullopt},
      {"out_time_us=5000000", 0, std::nullopt},
      {"out_time=00:00:05.000000", 10, std::nullopt},
      {"progress=continue", 10, std::nullopt},
      {"out_time_us=12abc", 10, std::nullopt},
  };
  // Plain equality is enough because 0.25, 0.5 and 1.0 are exact in binary; a new row with a value
  // such as 0.1 could fail by rounding alone.
  for (auto& r : rows) EXPECT_EQ(ffmParseProgress(r.line, r.expected), r.want) << r.line;
}

// The table is compared by position, so it pins the order of registration as well as the contents:
// a converter added in the middle shifts the rows after it and must be added here at the same
// place.
TEST(FfmRun, Registrations) {
  // Starts from nothing, so that whatever is found below was put there by the one call to
  // registerFfmpegConverters.
  registry().clearForTest();
  engineChecks().erase("ffmpeg");
  engineInstallers().erase("ffmpeg");
  registerFfmpegConverters();
  EXPECT_EQ(engineChecks().count("ffmpeg"), 1u);
  EXPECT_EQ(engineInstallers().count("ffmpeg"), 1u);
  // to, the first source, the number of sources, cost, folder, label's start.
  struct row {
    const char* to;
    const char* first;
    // Only the first source and the count are pinned, so a change among the later sources that
    // keeps the count goes unnoticed here.
    size_t n;
    int cost;
    bool multi;
    // Compared as a prefix, which lets the video rows stop at "remuxed when" and leave out what
    // differs from container to container.
    const char* label;
  } want[] = {
      {"mp3", "wav", 3, 3, false, "re-encoded (lossy)"}, {"mp3", "aac", 8, 3, false, "re-encoded (lossy)"},
      {"wav", "flac", 2, 3, false, "lossless"}, {"wav", "mp3", 9, 3, false, "no further loss (the source was already lossy)"},
      {"flac", "wav", 2, 3, false, "lossless up to 24 bits a sample (deeper or floating-point sound is made 24-bit)"},
      {"flac", "mp3", 9, 3, false, "no further loss (the source was already lossy)"},
      {"aac", "wav", 3, 3, false, "re-encoded (lossy)"}, {"aac", "m4a", 1, 2, false, "remuxed, no quality loss"},
      {"aac", "mp3", 7, 3, false, "re-encoded (lossy)"}, {"m4a", "wav", 3, 3, false, "re-encoded (lossy)"},
      {"m4a", "aac", 1, 2, false, "remuxed, no quality loss"}, {"m4a", "mp3", 7, 3, false, "re-encoded (lossy)"},
      {"ogg", "wav", 3, 3, false, "re-encoded (lossy)"}, {"ogg", "mp3", 8, 3, false, "re-encoded (lossy)"},
      {"opus", "wav", 3, 3, false, "re-encoded (lossy)"}, {"opus", "mp3", 8, 3, false, "re-encoded (lossy)"},
      {"wma", "wav", 3, 3, false, "re-encoded (lossy)"}, {"wma", "mp3", 8, 3, false, "re-encoded (lossy)"},
      {"aiff", "wav", 2, 3, false, "lossless"}, {"aiff", "mp3", 9, 3, false, "no further loss (the source was already lossy)"},
      {"ac3", "wav", 3, 3, false, "re-encoded (lossy)"}, {"ac3", "mp3", 8, 3, false, "re-encoded (lossy)"},
      {"amr", "wav", 3, 3, false, "re-encoded (lossy)"}, {"amr", "mp3", 8, 3, false, "re-encoded (lossy)"},
      {"mka", "wav", 3, 3, false, "lossless"}, {"mka", "mp3", 4, 3, false, "remuxed, no quality loss"},
      {"mka", "m4a", 2, 3, false, "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC"},
      {"mka", "wma", 2, 3, false, "re-encoded as FLAC (no further loss)"},
      {"mp3", "mp4", 11, 3, false, "re-encoded (lossy)"}, {"wav", "mp4", 11, 3, false, "lossless (the decoded audio track)"},
      {"flac", "mp4", 11, 3, false, "lossless (the decoded audio track)"},
      {"aac", "mp4", 11, 3, false, "remuxed when the audio is AAC, else re-encoded (lossy)"},
      {"m4a", "mp4", 11, 3, false, "remuxed when the audio is AAC, else re-encoded (lossy)"},
      {"ogg", "mp4", 11, 3, false, "re-encoded (lossy)"}, {"opus", "mp4", 11, 3, false, "re-encoded (lossy)"},
      {"mka", "mp4", 11, 3, false, "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC"},
      {"mp4", "mkv", 11, 4, false, "remuxed when"}, {"mkv", "mp4", 11, 4, false, "remuxed when"},
      {"mov", "mp4", 11, 4, false, "remuxed when"}, {"avi", "mp4", 11, 4, false, "remuxed when"},
      {"webm", "mp4", 11, 4, false, "remuxed when"}, {"wmv", "mp4", 11, 4, false, "remuxed when"},
      {"flv", "mp4", 11, 4, false, "remuxed when"}, {"ts", "mp4", 11, 4, false, "remuxed when"},
      {"m4v", "mp4", 11, 4, false, "remuxed when"}, {"3gp", "mp4", 11, 4, false, "remuxed when"},
      {"gif", "mp4", 11, 5, false, "re-encoded (lossy, 256 colours)"}, {"png-frames", "mp4", 12, 5, true, "lossless frames"},
      {"jpg", "mp4", 11, 4, false, "single frame (lossy)"}, {"png", "mp4", 11, 4, false, "single frame (lossless)"},
  };
  registry().withRecords([&](const std::vector<converter>& r) {
    // A wrong count does not end the test, so the loop below stops at the shorter of the two lists
    // and still shows which rows differ.
    EXPECT_EQ(r.size(), 50u);
    for (size_t i = 0; i < std::min(r.size(), std::size(want)); ++i) {
      const auto& w = want[i];
      EXPECT_EQ(r[i].To, w.to) << i;
      EXPECT_EQ(r[i].From.front(), w.first) << i;
      EXPECT_EQ(r[i].From.size(), w.n) << i;
      EXPECT_EQ(r[i].Cost, w.cost) << i;
      EXPECT_EQ(r[i].Multi, w.multi) << i;
      EXPECT_EQ(r[i].Engine, "ffmpeg") << i;
      EXPECT_TRUE(r[i].Label.starts_with(w.label)) << i << " " << r[i].Label;
      // A container never lists itself; gif closes every video list.
      EXPECT_EQ(std::count(r[i].From.begin(), r[i].From.end(), r[i].To), 0) << i;
      // This longer prefix picks out the converters between video containers; the audio labels go
      // on with "when the audio is AAC" or "when Matroska takes" and do not match.
      if (r[i].Label.starts_with("remuxed when the streams")) {
        EXPECT_EQ(r[i].From.back(), "gif") << i;
      }
    }
    return 0;
  });
  // Leaves no converters behind for later tests; the engine's check and installer stay registered.
  registry().clearForTest();
}

// Fake ffmpeg and ffprobe scripts on a private PATH.
class FfmRunFakes : public ::testing::Test {
 protected:
  // The order matters: the old environment is copied before setenv, which may invalidate what
  // getenv returned, and the cache is reset after the switch, so that nothing learned about
  // another ffmpeg answers for the fakes.
  void SetUp() override {
    auto d = makeTempDir("mq-ffmrun-");
    ASSERT_TRUE(d);
    dir = *d;
    const char* p = std::getenv("PATH");
    savedPath = p ? p : "";
    const char* c = std::getenv("XDG_CACHE_HOME");
    // Keeps "not set" apart from "set but empty", so that TearDown can unset the variable again
    // instead of leaving an empty one.
    savedCache = c ? std::optional<std::string>(c) : std::nullopt;
    ::setenv("PATH", (dir + "/bin").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    ffmResetCache();
    // The fakes leave their marks here; the sandbox of a run shows it to them.
    sandboxShowAlsoForTest({dir});
    ctx.Ctx = newCancel();
    ctx.Tmp = dir;
    // Each reported fraction is kept in order, so a test can compare the whole sequence and also
    // see that a failed run reported none.
    ctx.Progress = [this](double f) { seen.push_back(f); };
  }
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    if (savedCache) ::setenv("XDG_CACHE_HOME", savedCache->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    // Forgets what was learned from the scripts, now that PATH leads to the real programs again.
    ffmResetCache();
    sandboxShowAlsoForTest({});
    (void)removeAll(dir);
  }
  // A fake that answers the listing of its demuxers as the real one would, then runs body.
  void script(const std::string& name, const std::string& body) {
    // The listing is recognised by the second argument. In a conversion the global arguments come
    // first and the second is "-y", so the case falls through to body. The list names concat
    // beside mov,mp4,m4a to show that a demuxer which opens other files is left out of the allowed
    // ones.
    std::string p = dir + "/bin/" + name;
    ASSERT_TRUE(writeFile(p, "#!/bin/sh\n"
                             "case \"$2\" in -demuxers) printf ' D. = Demuxing\\n --\\n D  mov,mp4,m4a  QuickTime\\n"
                             " D  concat  lists\\n'; exit 0;; -devices) printf ' --\\n'; exit 0;; esac\n" +
                                 body));
    ::chmod(p.c_str(), 0755);
  }
  // The files of a direct run: a source of its own in a fresh work folder.
  ffmRunFiles files() {
    // A new work folder for each call, while source.bin is shared and rewritten. The run is to see
    // the source as in.bin inside the work folder, the one writable place. EXPECT is used because
    // ASSERT cannot return from a function with a result; value_or keeps a failed folder from
    // being dereferenced.
    auto w = makeTempDir("w-", dir);
    EXPECT_TRUE(w);
    EXPECT_TRUE(writeFile(dir + "/source.bin", "clip"));
    return {.files = {.work = w.value_or(dir), .input = dir + "/source.bin", .inputAt = w.value_or(dir) + "/in.bin",
                      .writable = {w.value_or(dir)}}};
  }
  // A prober that reports a clip of the given streams and length.
  void prober(double duration, bool video, bool audio) {
    // The comma goes in only when a video stream precedes the audio, so one stream, two or none
    // all give valid JSON. The length is written as a string, as ffprobe does: 1.5 becomes
    // "1.500000". The quoted EOF keeps the shell from expanding anything in the text.
    std::string streams;
    if (video) streams += R"({"codec_type":"video","codec_name":"h264","width":320,"height":240})";
    if (audio) streams += std::string(video ? "," : "") + R"({"codec_type":"audio","codec_name":"aac"})";
    script("ffprobe", "/bin/cat <<'EOF'\n{\"format\":{\"duration\":\"" + std::to_string(duration) + "\"},\"streams\":[" + streams +
                          "]}\nEOF\n");
  }
  // One argument per line; the newline after the last one leaves an empty piece, which is dropped.
  // An empty result means that no recorder ran. An argument that itself holds a newline would come
  // back as two.
  std::vector<std::string> recordedArgs() {
    auto r = readFile(dir + "/args");
    if (!r) return {};
    auto v = split(*r, "\n");
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
  }
  std::string dir, savedPath;
  std::optional<std::string> savedCache;
  convCtx ctx;
  std::vector<double> seen;
};

// Records its arguments, then writes its last argument as the output.
const char* kRecorder = "case \"$2\" in -demuxers|-devices|-encoders) exit 0;; esac\n"
                        "for a; do printf '%s\\n' \"$a\"; done > \"${0%/*}/../args\"\n"
                        "for a; do last=$a; done\nprintf x > \"$last\"\n";

// Of the lines printed, 5 s of 10 gives 0.5, 10 s gives 1.0 and 20 s is held at 1.0; N/A and the
// progress= line in the middle give nothing. The fourth entry, another 1.0, is the final report of
// a run that succeeded.
TEST_F(FfmRunFakes, ProgressAndGlobalArgs) {
  // The recorder answers the question about encoders without leaving a mark, so the args file
  // holds the conversion's command line and not that of a query.
  script("ffmpeg", std::string(kRecorder) +
                       "printf 'frame=0\\nout_time_us=N/A\\nout_time_us=5000000\\nprogress=continue\\nout_time_ms=10000000\\n"
                       "out_time_us=20000000\\nprogress=end'\n");
  ASSERT_TRUE(ffmRun(ctx, {"-i", "/in", "/out.mp3"}, 10, files()));
  EXPECT_EQ(seen, (std::vector<double>{0.5, 1.0, 1.0, 1.0}));
  auto args = recordedArgs();
  std::vector<std::string> want = ffmGlobalArgs();
  // The input is read through the file protocol alone, by the demuxers that read one file alone.
  want.insert(want.end(), {"-protocol_whitelist", "file", "-format_whitelist", "mov,mp4,m4a", "-i", "/in", "/out.mp3"});
  // The whole command line is compared, since place counts in ffmpeg: the two whitelists are
  // options of the input and work only when they stand before its -i.
  EXPECT_EQ(args, want);
  EXPECT_EQ(join(ffmGlobalArgs(), " "), "-hide_banner -y -nostdin -nostats -progress pipe:1 -loglevel error");
}

TEST_F(FfmRunFakes, FailuresInFfmpegsWords) {
  // No script has been written yet, so PATH leads to nothing. That the next run finds ffmpeg shows
  // that its absence is not remembered.
  EXPECT_EQ(ffmRun(ctx, {}, 0, files()).error().text(), "ffmpeg is not available");
  // Blank lines around the complaint are trimmed while the line break inside it stays, and the
  // exit status is not mentioned once ffmpeg has said something.
  script("ffmpeg", "printf '\\n[mp3 @ 0x1] Header missing\\nError while decoding stream #0:0: Invalid data\\n\\n' >&2\nexit 1\n");
  EXPECT_EQ(ffmRun(ctx, {}, 0, files()).error().text(),
            "ffmpeg failed: [mp3 @ 0x1] Header missing\nError while decoding stream #0:0: Invalid data");
  // With nothing on stderr there are no words to quote, so the exit status takes their place.
  script("ffmpeg", "exit 3\n");
  EXPECT_EQ(ffmRun(ctx, {}, 0, files()).error().text(), "ffmpeg failed: exit status 3");
  // Only the last 4096 bytes of a long complaint are quoted.
  script("ffmpeg", "i=0; while [ $i -lt 500 ]; do printf 'line %04d of the error text\\n' $i >&2; i=$((i+1)); done; exit 1\n");
  // 500 lines of 28 bytes make 14000 bytes, well over the limit, so both the cut and the side it
  // is made on show.
  std::string e = ffmRun(ctx, {}, 0, files()).error().text();
  EXPECT_LE(e.size(), std::string("ffmpeg failed: ").size() + 4096);
  // The end of the text is what survives, because the reason ffmpeg gave up usually stands in its
  // last lines.
  EXPECT_TRUE(e.ends_with("line 0499 of the error text")) << e.substr(e.size() - 40);
  // None of these runs got as far as the final 1: a failure must not look like a finished bar.
  EXPECT_TRUE(seen.empty());
}

// ffmRun blocks the calling thread, so the stop has to come from a second one, through the same
// cancel object that the context carries.
TEST_F(FfmRunFakes, CancelKillsTheGroupAtOnce) {
  // ffmpeg would finish its file on SIGTERM; Stop must not wait for that. What it started is found
  // by its command line, which is the same inside its sandbox's namespaces.
  const std::string marker = "299." + std::to_string(::getpid());
  // An ignored signal stays ignored in the programs a shell starts, so neither the script nor its
  // sleep ends on SIGTERM. The sleep lasts about 299 s, longer than the waits here, so it is gone
  // in time only if it was killed. The process id in its argument keeps other runs of this test
  // from being mistaken for it.
  script("ffmpeg", "trap '' TERM\ntouch \"${0%/*}/../started\"\n/bin/sleep " + marker + " &\nwait\n");
  // Waits up to 10 s (1000 times 10 ms) for the script's mark, then 50 ms more so that the sleep
  // is running too. It cancels even when the mark never came, so that ffmRun returns and the check
  // below can report it.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !pathExists(dir + "/started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Ctx->cancel();
  });
  Status st = ffmRun(ctx, {"/out.webm"}, 120, files());
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable would end the whole program.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cancelled");
  ASSERT_TRUE(pathExists(dir + "/started"));
  bool gone = false;
  // A killed process can stay visible for a moment, so the search is repeated for up to 2 s before
  // it counts as a survivor.
  for (int i = 0; i < 200 && !(gone = !socktest::markedRuns(marker)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "what ffmpeg started outlived the stop";
}

// Drives the run functions directly, without registry or chain, with a prober that says what the
// source holds; the contents of in.mp4 and in.mp3 are mere text and play no part.
TEST_F(FfmRunFakes, RunFunctions) {
  script("ffmpeg", kRecorder);
  ASSERT_TRUE(writeFile(dir + "/in.mp4", "clip"));
  ASSERT_TRUE(writeFile(dir + "/in.mp3", "song"));
  // A clip of video only has no audio track, and nothing starts.
  prober(10, true, false);
  EXPECT_EQ(ffmAudioRun(ctx, dir + "/in.mp4", dir + "/out.mp3").error().text(), "the file has no audio track");
  // The recorder would have left this file, so its absence shows that the missing track was
  // noticed from the probe, before a conversion was started.
  EXPECT_FALSE(pathExists(dir + "/args"));
  prober(10, false, true);
  // The four functions that need pictures share one signature and one refusal, so a single loop
  // covers them.
  for (auto run : {ffmVideoRun, ffmGifRun, ffmFramesRun, ffmThumbRun})
    EXPECT_EQ(run(ctx, dir + "/in.mp3", dir + "/out").error().text(), "the file has no video track");

  // Stills: half of a clip under 2 s, else 1 s, else the "at" option.
  struct row {
    double duration;
    // Text of the "at" option, empty for not set. "0:04.25" is no minutes and 4.25 s, so 4.250;
    // "0" is a real choice of the first frame and not taken for unset; "soon" is no time and falls
    // back to the default.
    const char* at;
    const char* want;
  } rows[] = {{1.5, "", "0.750"}, {10, "", "1.000"}, {0, "", "1.000"}, {10, "0:04.25", "4.250"}, {10, "0", "0.000"}, {10, "soon", "1.000"}};
  for (auto& r : rows) {
    // The fake is rewritten for each row: 1.5 s is under 2 and gives 0.750, 10 s gives 1.000, and
    // 0, an unknown length, is treated like a long clip instead of being halved to 0.
    prober(r.duration, true, true);
    // Options are replaced as a whole, because an "at" set by one row would otherwise carry over
    // to a later row that leaves it empty.
    ctx.Opts = convOpts();
    if (*r.at) ctx.Opts.setText("at", r.at);
    auto st = ffmThumbRun(ctx, dir + "/in.mp4", dir + "/still.jpg");
    ASSERT_TRUE(st) << st.error().text();
    // The recorder truncates its file on each run, so these are the arguments of this row alone.
    auto a = recordedArgs();
    auto ss = std::find(a.begin(), a.end(), "-ss");
    ASSERT_NE(ss, a.end());
    EXPECT_EQ(*(ss + 1), r.want) << r.duration << " " << r.at;
    // A still has no length worth following, yet it goes out with the same global arguments as the
    // long runs.
    EXPECT_EQ(std::find(a.begin(), a.end(), "-progress") + 1, std::find(a.begin(), a.end(), "pipe:1"));
  }
  ctx.Opts = convOpts();
  // ffmpeg that ends without a picture, or without frames.
  script("ffmpeg", "exit 0\n");
  // Exit status 0 is not taken as proof of a picture: ffmpeg also ends well when the time asked
  // for lies past the last frame.
  EXPECT_EQ(ffmThumbRun(ctx, dir + "/in.mp4", dir + "/none.png").error().text(), "there is no frame at that time");
  ASSERT_TRUE(mkdirAll(dir + "/frames"));
  // The folder exists but stays empty, and that counts as a failure in spite of ffmpeg's good
  // exit.
  EXPECT_EQ(ffmFramesRun(ctx, dir + "/in.mp4", dir + "/frames").error().text(), "no frames were produced");
  // A source with "%" reaches ffmpeg as our own link in the temporary folder; errors name the file.
  script("ffprobe", "exit 1\n");
  // The probe's failure is told with the user's own file name, not with the name of the link.
  EXPECT_EQ(ffmAudioRun(ctx, dir + "/50%d -x.mp3", dir + "/o.wav").error().text(), "could not read 50%d -x.mp3 as media");
}

// --- with the real ffmpeg ---

std::string realTool(const char* name) {
  // The first answer, even an empty one for a missing tool, is kept for the life of the process.
  // The first call must therefore not come while the fixture of fakes has replaced PATH.
  static std::map<std::string, std::string> found;
  if (!found.contains(name)) found[name] = findOnPath(name);
  return found[name];
}

// Makes test media. A failure is already recorded here with ffmpeg's own message, so a caller
// needs the result only to decide whether to go on.
bool ff(std::vector<std::string> args) {
  ProcSpec s;
  s.argv = {realTool("ffmpeg"), "-v", "error", "-y"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  auto r = runProcess(s);
  EXPECT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  return r && r->status == 0;
}

// What ffmpeg's md5 muxer says of a stream: copied packets, or decoded samples.
std::string md5Of(const std::string& path, const std::string& map, bool copy) {
  // Equal sums of copied packets prove a remux, since re-encoding changes the packets. Equal sums
  // of decoded samples prove a lossless conversion even between formats whose packets differ, such
  // as WAV and FLAC.
  ProcSpec s;
  s.argv = {realTool("ffmpeg"), "-v", "error", "-i", path, "-map", map};
  if (copy) s.argv.insert(s.argv.end(), {"-c", "copy"});
  s.argv.insert(s.argv.end(), {"-f", "md5", "-"});
  auto r = runProcess(s);
  return r && r->status == 0 ? std::string(trimSpace(r->out)) : "failed: " + (r ? r->errTail : "");
}

// The same of a source that stays unchanged for the whole suite: worked out once.
std::string sourceMd5(const std::string& path, const std::string& map) {
  static std::map<std::string, std::string> known;
  std::string& v = known[path + "\n" + map];
  // A failed attempt is not kept: the next caller tries again instead of inheriting the message.
  if (v.empty() || v.starts_with("failed")) v = md5Of(path, map, true);
  return v;
}

// A null value means that ffprobe failed, an empty object that the link could not be set up;
// streamOf takes either and finds no stream.
Json probeOf(const std::string& path) {
  // ffprobe itself reads "50%d -x.png" as a pattern: look through a link.
  auto dir = makeTempDir("mq-probe-");
  if (!dir) return Json::object();
  // The extension is kept, as it helps ffprobe to guess the format, but without any "%", which
  // would make the link a pattern again. The link needs the absolute path, because a relative one
  // would be resolved from the temporary folder.
  const std::string link = *dir + "/media" + replaceAll(extWithDot(path), "%", "");
  if (::symlink(realPath(path).c_str(), link.c_str()) != 0) return Json::object();
  ProcSpec s;
  s.argv = {realTool("ffprobe"), "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", link};
  auto r = runProcess(s);
  (void)removeAll(*dir);
  if (!r || r->status != 0) return Json();
  auto j = jsonDecode(r->out);
  return j ? *j : Json();
}

// Gives the first stream of the type, or an empty object. On that value() returns its fallback, so
// a missing stream fails the comparison with "" or 0 instead of stopping the test.
Json streamOf(const Json& probe, const std::string& type) {
  if (probe.contains("streams"))
    for (const auto& s : probe["streams"])
      if (s.value("codec_type", "") == type) return s;
  return Json::object();
}

// The clip is encoded once for the suite and must only be read; whatever a test writes goes to its
// own out folder. Without the tools clips and out stay empty, which is why both clean-ups look
// before they remove.
class FfmReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (realTool("ffmpeg").empty() || realTool("ffprobe").empty()) return;
    auto d = makeTempDir("mq-ffmreal-");
    ASSERT_TRUE(d);
    clips = *d;
    ffmResetCache();  // the programs on PATH, and one H.264 choice for the whole suite
    // 2 s of 160x120 at 10 frames a second, H.264 with AAC sound. The tests rely on these facts:
    // the scaled size, the time past the end and the codecs that can be copied all follow from
    // them.
    ff({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
        "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
        clips + "/clip.mp4"});
  }
  static void TearDownTestSuite() {
    if (!clips.empty()) (void)removeAll(clips);
    clips.clear();
  }
  void SetUp() override {
    // Skips before out is created; TearDown still runs after a skip.
    if (realTool("ffmpeg").empty() || realTool("ffprobe").empty()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    // Cleared first, since registering on top of an earlier test's converters would list them
    // twice.
    registry().clearForTest();
    initMediaExts();
    registerFfmpegConverters();
    auto d = makeTempDir("mq-ffmout-");
    ASSERT_TRUE(d);
    out = *d;
  }
  void TearDown() override {
    registry().clearForTest();
    if (!out.empty()) (void)removeAll(out);
  }
  // Goes through convertOne, so choosing a converter and naming the output are tested together
  // with the run. The fractions are cleared first and describe the latest conversion alone.
  convResult convert(const std::string& src, const std::string& to, const convOpts& o = {}) {
    fractions.clear();
    return convertOne(newCancel(), nullptr, src, to, out, o, [this](double f) { fractions.push_back(f); });
  }
  static inline std::string clips;
  std::string out;
  std::vector<double> fractions;
};

TEST_F(FfmReal, RemuxIsACopy) {
  auto r = convert(clips + "/clip.mp4", "mkv");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Out, out + "/clip.mkv");
  // Same packets in another container: the picture was copied, not encoded again.
  EXPECT_EQ(md5Of(r.Out, "0:v", true), sourceMd5(clips + "/clip.mp4", "0:v"));
  EXPECT_EQ(md5Of(r.Out, "0:a", true), sourceMd5(clips + "/clip.mp4", "0:a"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  // Asking for a smaller picture re-encodes to that height.
  convOpts o;
  // The clip is 120 high, so a limit of 60 really has to shrink it.
  o.setNumber("maxheight", 60);
  auto small = convert(clips + "/clip.mp4", "mp4", o);  // mp4 to mp4 has no converter
  EXPECT_FALSE(small.OK);
  // H.264 and AAC would fit into mov as they are; the height limit is what rules out the copy
  // here.
  auto scaled = convert(clips + "/clip.mp4", "mov", o);
  ASSERT_TRUE(scaled.OK) << scaled.Error;
  Json v = streamOf(probeOf(scaled.Out), "video");
  EXPECT_EQ(v.value("height", 0), 60);
  // The shape is kept: 160 wide at 120 high becomes 80 at 60.
  EXPECT_EQ(v.value("width", 0), 80);
  EXPECT_EQ(v.value("codec_name", ""), "h264");
}

TEST_F(FfmReal, AudioOutputs) {
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=1", "-c:a", "pcm_s16le", out + "/tone.wav"}));
  auto flac = convert(out + "/tone.wav", "flac");
  ASSERT_TRUE(flac.OK) << flac.Error;
  EXPECT_EQ(streamOf(probeOf(flac.Out), "audio").value("codec_name", ""), "flac");
  // Decoded sums, because the packets of PCM and FLAC can never match.
  EXPECT_EQ(md5Of(flac.Out, "0:a", false), md5Of(out + "/tone.wav", "0:a", false));  // bit-exact

  // 24-bit FLAC becomes 24-bit WAV.
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=0.5", "-c:a", "flac", "-sample_fmt", "s32", out + "/deep.flac"}));
  auto wav = convert(out + "/deep.flac", "wav");
  ASSERT_TRUE(wav.OK) << wav.Error;
  // A 16-bit WAV would drop the lower 8 bits of each sample, so the sample format has to follow
  // the source's depth.
  EXPECT_EQ(streamOf(probeOf(wav.Out), "audio").value("codec_name", ""), "pcm_s24le");

  auto mp3 = convert(clips + "/clip.mp4", "mp3");
  ASSERT_TRUE(mp3.OK) << mp3.Error;
  Json p = probeOf(mp3.Out);
  EXPECT_EQ(streamOf(p, "audio").value("codec_name", ""), "mp3");
  // An empty object means no such stream: the picture track must not travel into the mp3.
  EXPECT_TRUE(streamOf(p, "video").empty());
  // The AAC track of a video is remuxed into m4a unchanged.
  auto m4a = convert(clips + "/clip.mp4", "m4a");
  ASSERT_TRUE(m4a.OK) << m4a.Error;
  EXPECT_EQ(md5Of(m4a.Out, "0:a", true), sourceMd5(clips + "/clip.mp4", "0:a"));
}

// Players store a cover as a video stream with one picture. Taken for a video, it would offer
// stills and clips from a song.
TEST_F(FfmReal, CoverArtIsNoVideo) {
  // Both inputs are mapped, the sound and a single red frame, and attached_pic marks that frame as
  // a cover; it is this mark that sets it apart from a real video track.
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i", "color=red:size=32x32:duration=1", "-map", "0",
                  "-map", "1", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                  out + "/song.mp3"}));
  auto info = ffmProbe(nullptr, out + "/song.mp3");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_FALSE(info->HasVideo);
  EXPECT_TRUE(info->HasAudio);
  EXPECT_GT(info->Duration, 0.5);
  // The cover must not get in the way of the sound either: the song still converts, to Vorbis in
  // Ogg.
  auto still = convert(out + "/song.mp3", "ogg");
  ASSERT_TRUE(still.OK) << still.Error;
  EXPECT_EQ(streamOf(probeOf(still.Out), "audio").value("codec_name", ""), "vorbis");
}

TEST_F(FfmReal, HevcToMp4IsTaggedHvc1) {
  // Needs an ffmpeg with libx265. When this fails, ff has already recorded it, and the return just
  // spares the checks that depend on the file.
  if (!ff({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=10", "-t", "0.5", "-c:v", "libx265", "-x265-params", "log-level=none",
           "-pix_fmt", "yuv420p", out + "/h.mkv"}))
    return;
  auto r = convert(out + "/h.mkv", "mp4");
  ASSERT_TRUE(r.OK) << r.Error;
  Json v = streamOf(probeOf(r.Out), "video");
  EXPECT_EQ(v.value("codec_name", ""), "hevc");
  // Apple's players expect HEVC in mp4 under the tag hvc1, while ffmpeg by itself writes hev1, so
  // the tag has to be asked for.
  EXPECT_EQ(v.value("codec_tag_string", ""), "hvc1");
  // Shows that only the tag differs and the video was not encoded again.
  EXPECT_EQ(md5Of(r.Out, "0:v", true), md5Of(out + "/h.mkv", "0:v", true));
}

TEST_F(FfmReal, PicturesFromVideo) {
  auto gif = convert(clips + "/clip.mp4", "gif");
  ASSERT_TRUE(gif.OK) << gif.Error;
  EXPECT_EQ(streamOf(probeOf(gif.Out), "video").value("codec_name", ""), "gif");

  auto still = convert(clips + "/clip.mp4", "jpg");
  ASSERT_TRUE(still.OK) << still.Error;
  // ffprobe's name for the codec of a JPEG picture.
  EXPECT_EQ(streamOf(probeOf(still.Out), "video").value("codec_name", ""), "mjpeg");
  convOpts late;
  // The clip lasts 2 s, so no frame exists at 30.
  late.setNumber("at", 30);
  auto none = convert(clips + "/clip.mp4", "png", late);
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "there is no frame at that time");
  // A failed still must leave nothing behind, not even an empty file under the user's name.
  EXPECT_FALSE(pathExists(out + "/clip.png"));

  auto frames = convert(clips + "/clip.mp4", "png-frames");
  ASSERT_TRUE(frames.OK) << frames.Error;
  // A converter with many outputs gets a folder named after the source and the target, and Out
  // names the folder, not a frame.
  EXPECT_EQ(frames.Out, out + "/clip (png-frames)");
  EXPECT_TRUE(isRegular(frames.Out + "/frame_00001.png"));
  EXPECT_TRUE(isRegular(frames.Out + "/frame_00002.png"));
  EXPECT_EQ(streamOf(probeOf(frames.Out + "/frame_00001.png"), "video").value("codec_name", ""), "png");

}

// Playlists, concatenation lists and picture patterns that name the user's other files: ffmpeg reads
// none of them, neither in its sandbox nor, where there is none, through the demuxers it is allowed.
TEST_F(FfmReal, ListsThatNameOtherFilesReadNothing) {
  const std::string home = out + "/home";
  ASSERT_TRUE(mkdirAll(home));
  // These are real, playable media: if a list were followed, the conversion would succeed and show
  // it.
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=frequency=1000:duration=1", home + "/secret.wav"}));
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=frequency=1000:duration=1", "-f", "mpegts", home + "/secret.ts"}));
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=frequency=1000:duration=1", home + "/s1.mp4"}));
  // Names the same clip twice, by an absolute file address and by a name relative to the list, as
  // the two could be resolved in different ways.
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://" + home + "/secret.ts\n#EXTINF:1,\nsecret.ts\n#EXT-X-ENDLIST\n";
  // The extensions are deliberately at odds with the contents: a playlist posing as mp4 and ts, a
  // concat list posing as mkv. ffmpeg looks at the contents, so the name alone would not keep its
  // list demuxers away.
  ASSERT_TRUE(writeFile(home + "/playlist.mp4", hls));
  ASSERT_TRUE(writeFile(home + "/playlist.ts", hls));
  ASSERT_TRUE(writeFile(home + "/list.mkv", "ffconcat version 1.0\nfile secret.wav\nfile '" + home + "/secret.wav'\n"));
  // Read as a numbered pattern, this name would lead to s1.mp4, the user's other file.
  ASSERT_TRUE(writeFile(home + "/s%d.mp4", "not a clip; s1.mp4 is"));
  struct row {
    const char *in, *to;
  } rows[] = {{"playlist.mp4", "mp3"}, {"playlist.ts", "wav"}, {"list.mkv", "flac"}, {"s%d.mp4", "wav"}};
  // No value leaves the sandbox as the machine provides it; None takes it away, so that the second
  // pass rests on the whitelists alone.
  for (std::optional<sandboxLevel> level : {std::optional<sandboxLevel>{}, std::optional<sandboxLevel>{sandboxLevel::None}}) {
    sandboxLimitForTest(level);
    // Placed after the files were written and before any conversion, so that an open it records
    // comes from a conversion. A failed conversion alone would not prove that nothing was read.
    testing::openWatch watch({home + "/secret.wav", home + "/secret.ts", home + "/s1.mp4"});
    ASSERT_TRUE(watch.ok());
    for (const auto& r : rows) {
      auto res = convert(home + "/" + r.in, r.to);
      EXPECT_FALSE(res.OK) << r.in << " " << (level ? "without a sandbox" : "");
      EXPECT_EQ(res.Out, "");
      std::string stem = r.in;
      EXPECT_FALSE(pathExists(out + "/" + stem.substr(0, stem.rfind('.')) + "." + r.to)) << r.in;
    }
    EXPECT_EQ(watch.opened(), std::vector<std::string>{}) << (level ? "without a sandbox" : "in the sandbox");
  }
  // The limit holds for the whole process; left at None, it would take the sandbox from the tests
  // that follow.
  sandboxLimitForTest(std::nullopt);
  // A clip of its own still converts, in the sandbox and out of it.
  auto ok = convert(home + "/s1.mp4", "wav");
  EXPECT_TRUE(ok.OK) << ok.Error;
}

TEST_F(FfmReal, PercentInNames) {
  std::string src = out + "/50%d -x.mp4";
  ASSERT_TRUE(ff({"-i", clips + "/clip.mp4", "-c", "copy", "-f", "mp4", src}));
  ASSERT_TRUE(isRegular(src));
  // One target for each way of naming the output: a single picture, a numbered series, sound and a
  // container. Of these the pictures are the delicate ones, since ffmpeg's image writer treats
  // "%d" in a name as a frame number.
  for (const char* to : {"jpg", "png-frames", "mp3", "mkv"}) {
    auto r = convert(src, to);
    ASSERT_TRUE(r.OK) << to << ": " << r.Error;
    EXPECT_TRUE(r.Out.starts_with(out + "/50%d -x")) << r.Out;
  }
  EXPECT_TRUE(isRegular(out + "/50%d -x.jpg"));
  EXPECT_TRUE(isRegular(out + "/50%d -x (png-frames)/frame_00001.png"));
  // Nothing of our links is left beside the user's files.
  int entries = 0;
  // -A lists hidden entries too, so a leftover whose name starts with a dot would be counted.
  for (const auto& e : split(std::string(trimSpace(runProcess({.argv = {"ls", "-A", out}})->out)), "\n")) entries += !e.empty();
  // The source, the jpg, the folder of frames, the mp3 and the mkv.
  EXPECT_EQ(entries, 5);
}

TEST_F(FfmReal, BrokenInputInFfmpegsWords) {
  // A WAV header that promises what its data cannot give: ffprobe reads it, ffmpeg cannot decode it.
  std::string bad = out + "/bad.wav";
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "pcm_s16le", bad}));
  auto bytes = readFile(bad).value();
  // Claim a codec id ffmpeg has no decoder for (format tag 0x7777).
  bytes[20] = 0x77;
  bytes[21] = 0x77;
  ASSERT_TRUE(writeFile(bad, bytes));
  auto r = convert(bad, "flac");
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("ffmpeg failed: ")) << r.Error;
  // Something must follow the prefix, otherwise the user would learn nothing of the reason.
  EXPECT_GT(r.Error.size(), std::string("ffmpeg failed: ").size());
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// Every convProgress hook the harness printed, decoded.
std::vector<Json> hookEvents(const std::string& err) {
  // Lines of another shape, or whose JSON does not decode, are passed over, since stderr carries
  // other text as well.
  std::vector<Json> events;
  const std::string mark = "window.kx.convProgress(";
  for (const auto& line : split(err, "\n")) {
    size_t at = line.find(mark);
    if (!line.starts_with("hook: ") || at == std::string::npos || !line.ends_with(")")) continue;
    auto j = jsonDecode(std::string_view(line).substr(at + mark.size(), line.size() - at - mark.size() - 1));
    if (j) events.push_back(*j);
  }
  return events;
}

// The real program through the bridge harness: the targets of mp4, then one job per kind of output,
// and a long encode that is stopped at once.
TEST_F(FfmReal, ThroughTheBridge) {
  const char* bin = getenv("MQ_BIN_DIR");
  std::string kxcall = bin ? std::string(bin) + "/kxcall" : "";
  if (kxcall.empty() || !isRegular(kxcall)) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // The sources lie in the output folder itself, because through the bridge the results are looked
  // for beside their sources.
  const std::string home = out;
  const std::string clip = home + "/clip.mp4", pct = home + "/50%d -x.mp4", silent = home + "/silent.mp4",
                    longer = home + "/long.mp4";
  ASSERT_TRUE(ff({"-i", clips + "/clip.mp4", "-c", "copy", clip}));
  ASSERT_TRUE(ff({"-i", clips + "/clip.mp4", "-c", "copy", "-f", "mp4", pct}));
  // -an drops the sound, which gives job 7 a file with no audio track.
  ASSERT_TRUE(ff({"-i", clips + "/clip.mp4", "-an", "-c", "copy", silent}));
  // Two minutes of video, so that the encode to webm is still under way when the cancel arrives.
  ASSERT_TRUE(ff({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "120", "-c:v", "libx264", "-preset",
                  "ultrafast", longer}));
  // The file name is encoded as JSON, so any character in it survives; to and opts are pasted in
  // as they are and must already be valid.
  auto start = [](const std::string& file, const char* to, const std::string& opts = "{}") {
    return "[\"kxConvStart\", {\"files\": [" + jsonEncode(Json(file)) + "], \"to\": \"" + to + "\", \"opts\": " + opts + "}]\n";
  };
  // Jobs are numbered from 1 in the order they are started, so the long encode is job 8, the
  // number the last line cancels. A job added before it means changing that number and the checks
  // below.
  std::string lines = "[\"kxConvTargets\", \"mp4\"]\n" + start(clip, "mkv") + start(clip, "webm", R"({"crf": 40})") +
                      start(clip, "gif") + start(clip, "png-frames") + start(clip, "jpg") + start(pct, "png") +
                      start(silent, "mp3") + start(longer, "webm") + "[\"kxConvCancel\", 8]\n";
  ProcSpec spec;
  spec.argv = {kxcall, "--wait", "120", "-"};
  spec.input = lines;
  spec.timeout = std::chrono::milliseconds(300000);
  spec.env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/cfg", "XDG_RUNTIME_DIR=" + home};
  std::string err;
  // The replies come on stdout and the progress hooks on stderr; they are kept apart, because the
  // replies are matched by line.
  spec.onErr = [&](std::string_view b) { err += b; };
  auto r = runProcess(spec);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_FALSE(r->timedOut) << err;
  auto outLines = split(std::string(trimSpace(r->out)), "\n");
  // One reply to a line: the targets, eight job numbers and the cancel. An ASSERT, as the lines
  // are indexed below.
  ASSERT_EQ(outLines.size(), 10u) << r->out << err;

  // The 21 direct targets of mp4, each with its note and cost.
  std::map<std::string, std::pair<int, std::string>> want{
      {"mp3", {3, "re-encoded (lossy), more than two channels mixed down to stereo"}},
      {"wav", {3, "lossless (the decoded audio track)"}},
      {"flac", {3, "lossless (the decoded audio track)"}},
      {"aac", {3, "remuxed when the audio is AAC, else re-encoded (lossy)"}},
      {"m4a", {3, "remuxed when the audio is AAC, else re-encoded (lossy)"}},
      {"ogg", {3, "re-encoded (lossy)"}},
      {"opus", {3, "re-encoded (lossy)"}},
      {"mka", {3, "remuxed when Matroska takes the audio codec (no quality loss), else re-encoded as FLAC (no further loss)"}},
      {"gif", {5, "re-encoded (lossy, 256 colours)"}},
      {"png-frames", {5, "lossless frames"}},
      {"jpg", {4, "single frame (lossy)"}},
      {"png", {4, "single frame (lossless)"}},
  };
  // What each container keeps of the tracks and subtitles.
  const std::string fits = "remuxed when the streams fit (no quality loss), else re-encoded (lossy)";
  want["mkv"] = {4, fits};
  for (const char* v : {"mov", "m4v", "3gp"}) want[v] = {4, fits + ", text subtitles as timed text, picture subtitles dropped"};
  want["webm"] = {4, fits + ", text subtitles as WebVTT, picture subtitles dropped"};
  for (const char* v : {"avi", "ts"}) want[v] = {4, fits + ", subtitles dropped"};
  want["flv"] = {4, fits + ", first audio track only, subtitles dropped"};
  want["wmv"] = {4, "remuxed when the streams fit (no quality loss), else re-encoded (lossy, more than two channels mixed down "
                    "to stereo), subtitles dropped"};
  auto targets = jsonDecode(outLines[0]);
  ASSERT_TRUE(targets && targets->is_array()) << outLines[0];
  // Two steps mean source and target with nothing between, so chains through a third format are
  // left out, as are targets of other engines. Comparing whole maps then catches a missing target
  // as well as an extra one.
  std::map<std::string, std::pair<int, std::string>> direct;
  for (const auto& t : *targets)
    if (t["steps"].size() == 2 && t["engines"] == Json::array({"ffmpeg"}))
      direct[t["to"].get<std::string>()] = {t["cost"].get<int>(), t["label"].get<std::string>()};
  EXPECT_EQ(direct, want);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(outLines[i], std::to_string(i));
  EXPECT_EQ(outLines[9], "true");

  // Each job had one file, so its first result is its whole outcome.
  std::map<int, Json> results;  // job to its one result
  bool progressed = false;
  for (const auto& e : hookEvents(err)) {
    if (e["done"] == true && e.contains("results")) results[e["job"].get<int>()] = e["results"][0];
    // Strictly between 0 and 1: a bar that merely jumps from start to end does not count as
    // progress.
    if (e["done"] == false && e["fraction"].get<double>() > 0 && e["fraction"].get<double>() < 1) progressed = true;
  }
  EXPECT_TRUE(progressed);
  ASSERT_EQ(results.size(), 8u) << err;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(results[i]["ok"], true) << i << " " << results[i].dump();
  EXPECT_EQ(md5Of(home + "/clip.mkv", "0:v", true), sourceMd5(clips + "/clip.mp4", "0:v"));  // clip is its copy
  // WebM holds neither H.264 nor AAC, so both tracks have to be encoded again, here to VP9 and
  // Opus.
  EXPECT_EQ(streamOf(probeOf(home + "/clip.webm"), "video").value("codec_name", ""), "vp9");
  EXPECT_EQ(streamOf(probeOf(home + "/clip.webm"), "audio").value("codec_name", ""), "opus");
  EXPECT_EQ(streamOf(probeOf(home + "/clip.gif"), "video").value("codec_name", ""), "gif");
  EXPECT_TRUE(isRegular(home + "/clip (png-frames)/frame_00001.png"));
  EXPECT_EQ(streamOf(probeOf(home + "/clip.jpg"), "video").value("codec_name", ""), "mjpeg");
  EXPECT_EQ(streamOf(probeOf(home + "/50%d -x.png"), "video").value("codec_name", ""), "png");
  EXPECT_EQ(results[7]["error"], "the file has no audio track");
  EXPECT_EQ(results[8]["ok"], false);
  EXPECT_EQ(results[8]["error"], "cancelled");
  // The stopped encode had begun its output, and the part already written must not stay beside the
  // user's clip.
  EXPECT_FALSE(pathExists(home + "/long.webm"));
}

}  // namespace
}  // namespace mq
