/*
 * Exercises the ffmpeg engine from its text parsers up to a whole install. The plain tests hand
 * literal listings, JSON and paths to the parsers and compare the results. The FfmFakes tests put
 * shell scripts in the place of ffmpeg and ffprobe inside a temporary home, so lookup, caching,
 * probing and the input guard run real processes without needing FFmpeg. They change state of the
 * whole process (environment variables, cached paths, test settings), which the fixture puts back,
 * so two of them must not run at once in one process. The installer test downloads archives built
 * in memory from a local HTTPS server.
 */
#include "convert/ffm_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "base/askonce.h"
#include "base/file.h"
#include "base/sandbox.h"
#include "base/str.h"
#include "base/zipwrite.h"
#include "convert/testdata/loopback_https.h"

namespace mq {
namespace {

// Fields count in base 60 from the right: "1:02:03.5" is 3600 + 120 + 3.5 = 3723.5, and a fourth
// field is worth 60 hours, so "1:0:0:0" is 216000. Spaces around a field are allowed. An empty
// field, a minus sign in any place and "inf", which a general number parser would take, all give
// -1.
TEST(FfmEngine, ParseTime) {
  struct row {
    const char* text;
    double want;
  } rows[] = {
      {"90", 90},     {"1:30", 90},         {" 2 : 3 ", 123}, {"1:02:03.5", 3723.5}, {"0", 0},   {"1.25", 1.25},
      {"1:0:0:0", 216000}, {"", -1},        {"   ", -1},      {"abc", -1},           {"-5", -1}, {"1:-5", -1},
      {"1::2", -1},   {"1:x", -1},          {"inf", -1},
  };
  for (auto& r : rows) EXPECT_DOUBLE_EQ(ffmParseTime(r.text), r.want) << r.text;
}

// An entry is a line with six flags, the first of them V, A or S, followed by a name. The last
// lines of the listing each break one part of that: an unknown kind, five flags, and flags with no
// name after them. The aac line ends in CR LF, and its name must come out without the CR.
TEST(FfmEngine, ParseEncoders) {
  std::string listing =
      "Encoders:\n"
      " V..... = Video\n"
      " A..... = Audio\n"
      " ------\n"
      " V....D libx264              libx264 H.264 / AVC (codec h264)\n"
      " V..... h264_qsv             H.264 (Intel Quick Sync Video acceleration) (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\r\n"
      " S..... srt                  SubRip subtitle\n"
      " X..... odd                  not a kind\n"
      " V.... short                 five flags\n"
      " V.....\n";
  // The legend lines " V..... = Video" and " A..... = Audio" have the shape of an entry, so "=" is
  // taken as a name; the set holds it once.
  std::set<std::string> want{"=", "libx264", "h264_qsv", "aac", "srt"};
  EXPECT_EQ(ffmParseEncoders(listing), want);
  EXPECT_TRUE(ffmParseEncoders("").empty());
}

TEST(FfmEngine, PickH264) {
  std::vector<std::string> tried;
  // Builds a trial that notes each encoder it is asked about. With only left empty, pass is the
  // answer for every name; otherwise just the named encoder can pass. The inner lambda copies pass
  // and only because it is called after trial has returned, when references to them would dangle.
  auto trial = [&](bool pass, std::string only = "") {
    return [&tried, pass, only](const std::string& e) {
      tried.push_back(e);
      return pass && (only.empty() || e == only);
    };
  };
  EXPECT_EQ(ffmPickH264({"libx264", "h264_nvenc"}, trial(true)), "libx264");
  EXPECT_TRUE(tried.empty());  // libx264 is taken without a trial
  // A listed encoder whose trial fails is not used as a last resort; the answer is then empty.
  EXPECT_EQ(ffmPickH264({"h264_mf"}, trial(false)), "");
  EXPECT_EQ(tried, std::vector<std::string>{"h264_mf"});
  tried.clear();
  // The order of trials is the picker's own preference: a std::set would hand out h264_amf first.
  // Here h264_nvenc is tried and fails, h264_qsv passes, and h264_amf is not tried at all.
  EXPECT_EQ(ffmPickH264({"h264_nvenc", "h264_qsv", "h264_amf"}, trial(true, "h264_qsv")), "h264_qsv");
  EXPECT_EQ(tried, (std::vector<std::string>{"h264_nvenc", "h264_qsv"}));
  // A listing with no known H.264 encoder gives nothing, even with a trial that would pass
  // anything.
  EXPECT_EQ(ffmPickH264({"mpeg4"}, trial(true)), "");
}

// Each text is a cut-down ffprobe answer. Between them they fix which stream supplies a value when
// several could, and which gaps are tolerated: a missing or "N/A" value reads as unknown, while a
// wrong JSON shape is an error.
TEST(FfmEngine, ParseProbe) {
  // A song with a cover picture: the picture is no video; the container's length is missing.
  auto song = ffmParseProbe(R"({"streams":[
      {"codec_type":"video","codec_name":"mjpeg","width":500,"height":500,"disposition":{"attached_pic":1}},
      {"codec_type":"audio","codec_name":"mp3","bits_per_sample":0,"duration":"185.5"},
      {"codec_type":"audio","codec_name":"aac","duration":"9"}],
    "format":{"format_name":"mp3"}})");
  ASSERT_TRUE(song) << song.error().text();
  EXPECT_FALSE(song->HasVideo);
  EXPECT_TRUE(song->HasAudio);
  EXPECT_EQ(song->ACodec, "mp3");
  EXPECT_EQ(song->Width, 0);
  // Without a length in "format" the streams are asked, and the first audio stream's 185.5 wins
  // over the second's 9.
  EXPECT_DOUBLE_EQ(song->Duration, 185.5);

  auto wav = ffmParseProbe(R"({"format":{"duration":"2.000000"},"streams":[
      {"codec_type":"audio","codec_name":"pcm_s32le","bits_per_sample":32,"bits_per_raw_sample":"24"}]})");
  ASSERT_TRUE(wav);
  // The raw sample size wins over the stored one: 24-bit sound kept in 32-bit samples counts as
  // 24. ffmAudioRun compares Bits with 24 to decide on its note about FLAC, so 32 here would
  // announce a loss that does not happen.
  EXPECT_EQ(wav->Bits, 24);
  EXPECT_DOUBLE_EQ(wav->Duration, 2);

  auto film = ffmParseProbe(R"({"format":{"duration":"N/A"},"streams":[
      {"codec_type":"data"},
      {"codec_type":"video","codec_name":"hevc","width":1920,"height":1080,"duration":"12.5","disposition":{"attached_pic":0}},
      {"codec_type":"video","codec_name":"h264","width":640,"height":360},
      {"codec_type":"audio","codec_name":"aac","bits_per_sample":0,"bits_per_raw_sample":"N/A"}]})");
  ASSERT_TRUE(film);
  EXPECT_TRUE(film->HasVideo);
  // Codec and size come from the first real video stream; the later h264 stream of 640x360 must
  // not overwrite them.
  EXPECT_EQ(film->VCodec, "hevc");
  EXPECT_EQ(film->Width, 1920);
  EXPECT_EQ(film->Height, 1080);
  EXPECT_EQ(film->Bits, 0);
  // "N/A" as the container's length counts as missing, so the video stream's 12.5 is used.
  EXPECT_DOUBLE_EQ(film->Duration, 12.5);

  auto empty = ffmParseProbe("{}");
  // An object without streams is a valid answer about a file that holds none. The refused ones are
  // text that is not JSON, streams that are no array, and a width that is no number.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->HasAudio || empty->HasVideo);
  EXPECT_FALSE(ffmParseProbe("not json"));
  EXPECT_FALSE(ffmParseProbe(R"({"streams":{"a":1}})"));
  EXPECT_FALSE(ffmParseProbe(R"({"streams":[{"codec_type":"video","width":"wide"}]})"));
}

TEST(FfmEngine, SearchOrderAndZipSelection) {
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // Reads from the map, so the real environment has no say here. An unset variable reads as an
  // empty string, as the getenv parameter of ffmSearchDirs expects.
  auto get = [&](const char* k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  // The order is the rule under test: the first folder holding a program wins, so an installed
  // engine comes before the companion's copy, and that before the executable's own folders.
  // XDG_DATA_HOME is not in the map, hence the default .local/share below HOME.
  std::vector<std::string> want{
      "/home/u/.local/share/Marrowquill/engines/ffmpeg/bin",
      "/home/u/.local/share/Marrowquill/engines/ffmpeg",
      "/home/u/.local/share/Corvanthrope/tools/ffmpeg/bin",
      "/home/u/.local/share/Corvanthrope/tools/ffmpeg",
      "/home/u/.local/share/Corvanthrope/tools",
      "/opt/Corvanthrope/tools/ffmpeg/bin",
      "/opt/Corvanthrope/tools/ffmpeg",
      "/opt/Corvanthrope/tools",
      "/app/bin/tools/ffmpeg/bin",
      "/app/bin/tools/ffmpeg",
      "/app/bin/tools",
      "/app/bin/ffmpeg/bin",
      "/app/bin",
  };
  EXPECT_EQ(ffmSearchDirs(get, "/app/bin"), want);
  // No home, no executable folder: only the companion's system-wide copy.
  env.clear();
  EXPECT_EQ(ffmSearchDirs(get, ""),
            (std::vector<std::string>{"/opt/Corvanthrope/tools/ffmpeg/bin", "/opt/Corvanthrope/tools/ffmpeg", "/opt/Corvanthrope/tools"}));

  // Exactly one folder must stand above "bin", and "bin" is matched by case. The entry of the bin
  // folder itself is skipped as well, since nothing is left after "bin/".
  struct row {
    const char* stored;
    const char* want;  // "" when skipped
  } rows[] = {
      {"ffmpeg-7-lgpl/bin/ffmpeg", "bin/ffmpeg"},
      {"ffmpeg-7-lgpl/bin/lib/avcodec.so", "bin/lib/avcodec.so"},
      {"ffmpeg-7-lgpl/bin/", ""},
      {"ffmpeg-7-lgpl/doc/ffmpeg.html", ""},
      {"ffmpeg-7-lgpl/BIN/ffmpeg", ""},
      {"bin/ffmpeg", ""},
      {"a/b/bin/ffmpeg", ""},
  };
  for (auto& r : rows) {
    std::string name;
    // The name is compared only when the entry is kept; its content after a refusal is left open.
    bool keep = ffmZipKeep(r.stored, name);
    EXPECT_EQ(keep ? name : "", r.want) << r.stored;
  }
}

// Fake programs in folders of a private home, with PATH and XDG_DATA_HOME pointed there.
class FfmFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("mq-ffm-");
    ASSERT_TRUE(d);
    home = *d;
    // PATH becomes a single folder of the temporary home, so an ffmpeg installed on the machine is
    // not found through it. The fake scripts must therefore use shell built-ins or full paths such
    // as /usr/bin/wc.
    for (const char* k : {"PATH", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(k);
      // An unset variable is remembered as nullopt, apart from one set to an empty text, so
      // TearDown can unset it again.
      saved[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("PATH", (home + "/path").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    // An H.264 choice or a path kept from an earlier test would otherwise answer in place of this
    // home's fakes.
    ffmResetCache();
  }
  // Also runs after a failed ASSERT in the test body. The environment goes back first and the
  // cache is cleared after that, so later lookups start from the real variables. An empty
  // download, a limit of 0 and an empty CA file restore the defaults.
  void TearDown() override {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    ffmResetCache();
    ffmSetDownloadForTest({});
    ffmSetAskLimitForTest(std::chrono::milliseconds(0));
    engSetCAFileForTest("");
    (void)removeAll(home);
  }
  // Writes a script that prints its own path and makes it executable, because the lookup passes
  // over files that cannot run. The ASSERT leaves only this helper, not the test that called it.
  void fake(const std::string& path) {
    ASSERT_TRUE(writeFile(path, "#!/bin/sh\necho " + path + "\n"));
    ::chmod(path.c_str(), 0755);
  }
  // Where the engine belongs, given the XDG_DATA_HOME that SetUp sets.
  std::string engines() const { return home + "/data/Marrowquill/engines/ffmpeg"; }
  std::string home;
  std::map<std::string, std::optional<std::string>> saved;
};

// The steps build on one another: each adds or removes one file and asks again, with or without a
// reset between, so their order cannot be changed freely.
TEST_F(FfmFakes, LookupAndCache) {
  EXPECT_EQ(ffmPath("ffmpeg"), "");
  EXPECT_FALSE(ffmAvailable());
  fake(home + "/path/ffmpeg");
  EXPECT_EQ(ffmPath("ffmpeg"), home + "/path/ffmpeg");  // a miss is not cached
  EXPECT_FALSE(ffmAvailable());                          // ffprobe is still missing
  fake(home + "/path/ffprobe");
  EXPECT_TRUE(ffmAvailable());

  // Installed meanwhile: the cache answers until it is reset, then the engines folder wins.
  fake(engines() + "/bin/ffmpeg");
  EXPECT_EQ(ffmPath("ffmpeg"), home + "/path/ffmpeg");
  ffmResetCache();
  EXPECT_EQ(ffmPath("ffmpeg"), engines() + "/bin/ffmpeg");
  // A cached file that is gone is not handed out: the next place answers.
  ASSERT_TRUE(removeAll(engines() + "/bin/ffmpeg"));
  EXPECT_EQ(ffmPath("ffmpeg"), home + "/path/ffmpeg");
  // The companion's copy comes before PATH; a file that cannot run is passed over.
  fake(home + "/data/Corvanthrope/tools/ffmpeg");
  ASSERT_TRUE(writeFile(engines() + "/ffmpeg", "not a program"));
  ffmResetCache();
  // The bin folder's program was removed above and the file in the engines folder lacks the
  // execute bit, so the search goes on to the companion's tools folder, still ahead of PATH.
  EXPECT_EQ(ffmPath("ffmpeg"), home + "/data/Corvanthrope/tools/ffmpeg");
  EXPECT_EQ(ffmFindIn("ffmpeg", {home + "/none", home + "/path"}), home + "/path/ffmpeg");
  EXPECT_EQ(ffmFindIn("ffmpeg", {home}), "");  // a folder is no program
}

TEST_F(FfmFakes, ChoiceIsMadeOnceUntilReset) {
  // A fake ffmpeg that lists only h264_mf, whose trial fails, and counts its runs.
  std::string count = home + "/runs";
  // The script looks at its second argument because the listing is asked for as "-hide_banner
  // -encoders". Any other command line counts as the trial and ends with status 1. Both kinds of
  // run first add a line to the count file.
  ASSERT_TRUE(writeFile(home + "/path/ffmpeg", "#!/bin/sh\necho run >> " + count +
                                                   "\nif [ \"$2\" = -encoders ]; then echo ' V....D h264_mf  MediaFoundation'; exit 0; fi\nexit 1\n"));
  ::chmod((home + "/path/ffmpeg").c_str(), 0755);
  EXPECT_EQ(ffmH264Encoder(), "");
  EXPECT_EQ(ffmH264Encoder(), "");
  EXPECT_EQ(split(std::string(trimSpace(readFile(count).value())), "\n").size(), 2u);  // listing and one trial
  ASSERT_TRUE(writeFile(home + "/path/ffmpeg", "#!/bin/sh\necho ' V....D libx264  x264'\n"));
  // An empty choice is kept just like a found one, unlike a missed path lookup. The new program
  // that lists libx264 is therefore not noticed until the reset below.
  EXPECT_EQ(ffmH264Encoder(), "");
  ffmResetCache();
  EXPECT_EQ(ffmH264Encoder(), "libx264");
}

// What a fake answers when asked for its demuxers and devices.
const std::string kListings =
    "case \"$2\" in -demuxers) printf ' D. = Demuxing\\n --\\n D  mov,mp4,m4a  QuickTime\\n D  concat  lists\\n"
    " D  image2  pictures\\n'; exit 0;; -devices) printf ' --\\n'; exit 0;; esac\n";

TEST_F(FfmFakes, ProbeFailures) {
  EXPECT_EQ(ffmProbe(nullptr, "/x/a.mp4").error().text(), "ffprobe is not available");
  // A prober that prints nothing, and one that fails: both read as no media, named by the file.
  ASSERT_TRUE(writeFile(home + "/path/ffprobe", "#!/bin/sh\n" + kListings +
                                                "for a; do last=$a; done\n[ -e \"$last\" ] || exit 1\necho '  '\n"));
  ::chmod((home + "/path/ffprobe").c_str(), 0755);
  // In a picture's name ffmpeg reads "%d" as a number pattern, so this name would not mean the
  // file itself if it were passed on unchanged.
  ASSERT_TRUE(writeFile(home + "/50%d -x.jpg", "x"));
  // The message has to carry the user's file name, percent sign included, and not the name the
  // prober was given.
  EXPECT_EQ(ffmProbe(nullptr, home + "/50%d -x.jpg").error().text(), "could not read 50%d -x.jpg as media");
  EXPECT_EQ(ffmProbe(nullptr, home + "/missing.mp4").error().text(), "could not read missing.mp4 as media");
  // A "%" path reaches the prober under a name of ours (the file shown in its sandbox, else a link),
  // which is gone afterwards; the duration here is the size of what it reads there.
  ASSERT_TRUE(writeFile(home + "/path/ffprobe", "#!/bin/sh\n" + kListings + "for a; do last=$a; done\n"
                                                "case \"$last\" in *%*) exit 1;; esac\n"
                                                "printf '{\"format\":{\"duration\":\"%s\"}}' \"$(/usr/bin/wc -c < \"$last\")\"\n"));
  // "picture" is 7 bytes long. The script refuses a path with "%" in it and reports the size of
  // what it reads, so a duration of 7 shows that the right content arrived under a changed name.
  ASSERT_TRUE(writeFile(home + "/50%d -x.jpg", "picture"));
  auto info = ffmProbe(nullptr, home + "/50%d -x.jpg");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_DOUBLE_EQ(info->Duration, 7);
}

// The demuxers are asked once per program file; a program that cannot say them (it fails, lists
// none, or does not answer in time) is not run at all: never without its allow-list.
TEST_F(FfmFakes, InputGuardFailsClosed) {
  const std::string prog = home + "/path/ffprobe", runs = home + "/runs";
  // The log line comes before the body, so a run that fails or hangs is recorded too. The second
  // argument is enough to tell the two questions from a real probe.
  auto write = [&](const std::string& body) {
    ASSERT_TRUE(writeFile(prog, "#!/bin/sh\necho \"$2\" >> " + runs + "\n" + body));
    ::chmod(prog.c_str(), 0755);
  };
  auto asked = [&] { return split(std::string(trimSpace(readFile(runs).value_or(""))), "\n"); };
  ASSERT_TRUE(writeFile(home + "/clip.mp4", "clip"));
  // Keeps the row that sleeps for 30 seconds short; with the default limit it would hold the test
  // up for 20 seconds each time it is asked.
  ffmSetAskLimitForTest(std::chrono::milliseconds(300));
  sandboxShowAlsoForTest({home});  // where the probe leaves its mark
  struct restore {
    // A destructor does this so that a failed ASSERT, which returns from the test at once, cannot
    // leave the extra folder visible to later tests.
    ~restore() { sandboxShowAlsoForTest({}); }
  } restoreAfter;
  // In the second row the demuxers are listed but the devices are not. That must fail too, since
  // the devices could then not be taken off the list. The last row uses exec so that the sleep
  // replaces the shell and stopping the program stops the sleep itself.
  struct row {
    const char* body;
    const char* why;
  } rows[] = {
      {"exit 1\n", "ffprobe -demuxers failed"},
      {"[ \"$2\" = -devices ] && exit 2\nprintf ' --\\n D  mp3  MP3\\n'\n", "ffprobe -devices failed"},
      {"printf 'File formats:\\n --\\n'\n", "ffprobe -demuxers listed none"},
      {"exec /bin/sleep 30\n", "ffprobe -demuxers did not answer"},
  };
  for (const auto& r : rows) {
    write(r.body);
    const std::string want = std::string("could not learn which formats ffprobe may read (") + r.why + "), so it is not run";
    auto guard = ffmInputGuard(prog);
    ASSERT_FALSE(guard) << r.body;
    EXPECT_EQ(guard.error().text(), want);
    // Probing asks again (nothing failed is kept) and is refused in the same words; no file is read.
    (void)removeAll(runs);
    EXPECT_EQ(ffmProbe(nullptr, home + "/clip.mp4").error().text(), want);
    // A real probe would log another second argument, so nothing but the two questions may be
    // found here.
    for (const std::string& a : asked()) EXPECT_TRUE(a == "-demuxers" || a == "-devices") << a;
  }
  // A program that answers is asked once, also across starts, until its file changes.
  write(kListings + "echo '{}'\n");
  (void)removeAll(runs);
  auto guard = ffmInputGuard(prog);
  ASSERT_TRUE(guard) << guard.error().text();
  // From the listing in kListings, concat and image2 are left out, and the empty device list is
  // accepted: having no devices is an answer, having no demuxers is not.
  EXPECT_EQ(*guard, (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist", "mov,mp4,m4a"}));
  // Drops what is remembered in memory, as a new start of the program would; the answer must then
  // come from what was kept beyond it.
  askOnceForgetForTest();
  EXPECT_TRUE(ffmProbe(nullptr, home + "/clip.mp4"));
  // "quiet" is the second argument of the probe itself. Three entries thus mean one run for each
  // question and one probe, with no question repeated.
  EXPECT_EQ(asked(), (std::vector<std::string>{"-demuxers", "-devices", "quiet"}));
}

// Names are compared whole, so image2 is dropped while image2pipe stays. The entry
// "mov,mp4,m4a,3gp,3g2,mj2" is one name with commas and passes through undivided. x11grab and
// libcdio go because the device listing has them too.
TEST(FfmEngine, InputGuard) {
  const std::string demuxers =
      "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n D  aac             raw ADTS AAC\n"
      " D  concat          Virtual concatenation script\n D  hls             Apple HTTP Live Streaming\n"
      " D  image2          image2 sequence\n D  image2pipe      piped image2 sequence\n D  libcdio\n"
      " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\n D  sdp             SDP\n D  x11grab         X11 screen capture\n"
      " D  webm_dash_manifest WebM DASH Manifest\n D  wav             WAV / WAVE\n";
  // xv carries only the E flag, so it can write but not read and is not taken as a demuxer.
  const std::string devices = "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n --\n D  x11grab  X11\n"
                              "  E xv  XV\n D  libcdio\n";
  auto names = ffmParseFormats(demuxers);
  EXPECT_EQ(names, (std::vector<std::string>{"aac", "concat", "hls", "image2", "image2pipe", "libcdio",
                                             "mov,mp4,m4a,3gp,3g2,mj2", "sdp", "x11grab", "webm_dash_manifest", "wav"}));
  EXPECT_EQ(ffmParseFormats(devices), (std::vector<std::string>{"x11grab", "libcdio"}));
  EXPECT_EQ(ffmSafeDemuxers(names, ffmParseFormats(devices)), "aac,image2pipe,mov,mp4,m4a,3gp,3g2,mj2,wav");
}

// Builds the archive in memory. The modes are Unix file modes in octal: 0100755 is a regular file
// that may run, 0100644 one that may not, 040755 a folder. The doc entry is there so that the test
// can see it left out of the install.
std::string engineZip(bool withFfmpeg, uint32_t ffmpegMode = 0100755) {
  dxZipW z;
  auto add = [&](const std::string& name, const std::string& bytes, uint32_t mode) {
    EXPECT_TRUE(z.addEntry({.name = name, .mode = mode}, bytes));
  };
  add("ffmpeg-x/", "", 040755);
  add("ffmpeg-x/bin/", "", 040755);
  if (withFfmpeg) add("ffmpeg-x/bin/ffmpeg", "#!/bin/sh\necho installed\n", ffmpegMode);
  add("ffmpeg-x/bin/ffprobe", "#!/bin/sh\necho installed\n", 0100755);
  add("ffmpeg-x/doc/readme.txt", "docs", 0100644);
  return z.bytes().value();
}

// Goes through the ways an install can fail and then one that works, each with its own archive on
// the local server. The order matters: the archive that cannot run leaves a folder in place, which
// the good one later has to replace.
TEST_F(FfmFakes, Installer) {
  EXPECT_EQ(ffmEnsure(nullptr, nullptr).error().text(),
            "no FFmpeg download is set up in this build; install the ffmpeg package");
  const std::string good = engineZip(true), noBin = engineZip(false), notRunnable = engineZip(true, 0100644);
  testing::loopbackHttps server(home, [&](const std::string& path) {
    testing::httpReply r;
    if (path == "/good.zip") r.body = good;
    else if (path == "/nobin.zip") r.body = noBin;
    else if (path == "/norun.zip") r.body = notRunnable;
    else r.status = 404;
    return r;
  });
  // Lets the download accept the local server's certificate; TearDown clears it.
  engSetCAFileForTest(server.caFile());
  const std::string root = home + "/data/Marrowquill/engines";
  // Names the working files and folders beside the engine's folder that are still there. The list
  // must be empty after every outcome, failed or not.
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const char* s : {".zip", ".zip.part", ".new", ".old"})
      if (pathExists(engines() + s)) found.push_back(s);
    return found;
  };

  // A digest of the right length that the archive does not have. The error quotes the digest that
  // was found, and nothing is unpacked.
  ffmSetDownloadForTest({server.url("/good.zip"), std::string(64, 'a'), ""});
  auto st = ffmEnsure(nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the FFmpeg download does not match the pinned checksum (got " + testing::sha256Hex(good) + ")");
  EXPECT_FALSE(pathExists(engines()));
  EXPECT_TRUE(leftovers().empty());

  // The digest is right this time, so the refusal comes from the content. It happens before the
  // swap, which is why the engine's folder still does not exist.
  ffmSetDownloadForTest({server.url("/nobin.zip"), testing::sha256Hex(noBin), ""});
  st = ffmEnsure(nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the FFmpeg download did not contain bin/ffmpeg");
  EXPECT_FALSE(pathExists(engines()));
  EXPECT_TRUE(leftovers().empty());

  // Unpacked and swapped in, but its ffmpeg cannot run: still not available.
  ffmSetDownloadForTest({server.url("/norun.zip"), testing::sha256Hex(notRunnable), ""});
  st = ffmEnsure(nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ffmpeg not found after the download");
  // The file did arrive, so the error above comes from the lookup, which passes over a program
  // without the execute bit.
  EXPECT_TRUE(isRegular(engines() + "/bin/ffmpeg"));
  EXPECT_TRUE(leftovers().empty());

  ffmSetDownloadForTest({server.url("/gone.zip"), testing::sha256Hex(good), ""});
  st = ffmEnsure(nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download failed: HTTP 404 from " + server.url("/gone.zip"));
  EXPECT_TRUE(leftovers().empty());

  // The pinned archive (its digest written in capitals) installs, and its programs are found there.
  ffmSetDownloadForTest({server.url("/good.zip"), toUpperAscii(testing::sha256Hex(good)), "https://example.invalid/src"});
  std::vector<double> seen;
  st = ffmEnsure(nullptr, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ffmPath("ffmpeg"), engines() + "/bin/ffmpeg");
  EXPECT_EQ(ffmPath("ffprobe"), engines() + "/bin/ffprobe");
  EXPECT_FALSE(pathExists(engines() + "/doc"));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_DOUBLE_EQ(seen.back(), 1.0);
  // Only the last report may pass 0.9: the final 1.0 is kept for a finished install. Writing i + 1
  // < size instead of subtracting from the size avoids unsigned wrap-around.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], 0.9);
  auto notice = readFile(engines() + "/MARROWQUILL-NOTICE.txt");
  ASSERT_TRUE(notice);
  auto lines = split(*notice, "\r\n");
  ASSERT_EQ(lines.size(), 4u) << *notice;  // three lines, each ended by CR LF
  EXPECT_TRUE(lines[0].starts_with("FFmpeg (LGPL 2.1 or later) is run as a separate program.")) << lines[0];
  EXPECT_NE(lines[0].find("Source for this build: https://example.invalid/src"), std::string::npos);
  EXPECT_EQ(lines[1], "Downloaded from " + server.url("/good.zip"));
  // The notice gives the digest in small letters although the setting had it in capitals.
  EXPECT_EQ(lines[2], "SHA-256 of the zip: " + testing::sha256Hex(good));

  // With both programs there, nothing is fetched again.
  int before = server.requests();
  // A download would now end in a 404, so success together with an unchanged request count shows
  // that the installed programs were enough.
  ffmSetDownloadForTest({server.url("/gone.zip"), testing::sha256Hex(good), ""});
  EXPECT_TRUE(ffmEnsure(nullptr, nullptr));
  EXPECT_EQ(server.requests(), before);
  (void)root;
}

// The fixture does not save HOME, so the test does it itself. HOME is put back before the first
// ASSERT, because a failing one returns at once and would leave it unset for later tests.
TEST_F(FfmFakes, NoHomeNoEnginesFolder) {
  ::unsetenv("XDG_DATA_HOME");
  const char* h = std::getenv("HOME");
  std::string savedHome = h ? h : "";
  ::unsetenv("HOME");
  // A well-formed setting gets past the check for a missing download. The address is not meant to
  // be reached, since the missing folder has to be reported first.
  ffmSetDownloadForTest({"https://127.0.0.1:1/x.zip", std::string(64, 'a'), ""});
  auto st = ffmEnsure(nullptr, nullptr);
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "there is no engines folder: the home folder is not known");
}

}  // namespace
}  // namespace mq
