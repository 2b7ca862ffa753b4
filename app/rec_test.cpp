// The recorder's states with a fake ffmpeg and pictures of our own, then real recordings of an Xvfb
// screen of the test's own through the bridge harness, checked with ffprobe.
#include "app/rec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testchild.h"
#include "app/app.h"
#include "app/bridge.h"
#include "app/snip.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "capture/snipsave.h"
#include "capture/testdata/colour_blocks.h"
#include "platform/testdisplay.h"
#include "platform/testpulse.h"
#include "platform/uiloop.h"
#include "platform/x11capture.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>
#undef Status

namespace mq {
namespace {

using std::chrono::milliseconds;

// Logs its arguments; answers the encoder list; a segment drains its frames and, by the mode file,
// obeys "q", ignores it, ends at once with a message, or (late) reads no frame until its input
// ends or says "q", and then, like ffmpeg, ends at once on "q" or takes every frame to their end,
// counting them in "got"; a repair reports the frames it copied; a join writes its list as the output.
const char kFake[] = R"SH(#!/bin/bash
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/argv.log"
for a in "$@"; do last=$a; done
case " $* " in
  *" -encoders "*) [ -f "$dir/no264" ] || echo " V....D libx264              libx264 H.264 / AVC"; exit 0;;
esac
if [[ " $* " == *" /dev/fd/3 "* ]]; then
  mode=$(cat "$dir/mode" 2>/dev/null)
  echo $$ >> "$dir/pids"
  case "$mode" in
    die) echo "fake: the device is busy" >&2; exit 1;;
    mute) exit 1;;
    empty) cat <&3 >/dev/null & read -r -n1 c; wait; : > "$last"; exit 0;;
    ignore) cat <&3 >/dev/null & echo "frames" > "$last"; trap '' TERM; exec sleep 100000;;
    late)
      IFS= read -r -n1 c
      if [ "$c" = q ]; then echo "q" > "$dir/got"; echo "headers" > "$last"; exit 0; fi
      wc -c <&3 > "$dir/got"; echo "frames" > "$last"; exit 0;;
  esac
  cat <&3 > "$last.frames" &
  read -r -n1 c
  wait
  head -c 100 "$last.frames" > "$last"; rm -f "$last.frames"
  exit 0
fi
if [[ " $* " == *" -progress pipe:1 "* ]]; then
  [ -f "$dir/repairfail" ] && { echo "fake: nothing readable" >&2; exit 1; }
  echo "fixed" > "$last"; printf 'frame=5\nprogress=end\n'; exit 0
fi
prev=
for a in "$@"; do
  if [ "$prev" = "-i" ] && [[ " $* " == *" concat "* ]]; then
    [ -f "$dir/joinfail" ] && { echo "fake: the join broke" >&2; exit 1; }
    cat "$a" > "$last"; exit 0
  fi
  prev=$a
done
echo "made" > "$last"
)SH";

struct Hooks {
  std::mutex mu;
  std::vector<std::string> scripts;
  std::string all() {
    std::lock_guard g(mu);
    return join(scripts, "\n");
  }
};

Hooks& hooksSeen() {
  static Hooks h;
  return h;
}

void initUI() {
  static bool done = false;
  if (done) return;
  done = true;
  uiInit();
  setPageEvaluator([](const std::string& s) {
    std::lock_guard g(hooksSeen().mu);
    hooksSeen().scripts.push_back(s);
  });
}

// A source of one colour.
struct plainSource : recFrameSource {
  std::vector<uint8_t> px;
  plainSource(int w, int h) : px(size_t(w) * h * 4, 0x40) {}
  Result<const uint8_t*> grab() override { return px.data(); }
};

class RecFake : public ::testing::Test {
 protected:
  void SetUp() override {
    initUI();
    {
      std::lock_guard g(hooksSeen().mu);
      hooksSeen().scripts.clear();
    }
    auto d = makeTempDir("rectest");
    ASSERT_TRUE(d);
    dir_ = *d;
    bin_ = joinPath(dir_, "bin");
    ASSERT_TRUE(mkdirAll(bin_));
    fake_ = joinPath(bin_, "ffmpeg");
    ASSERT_TRUE(writeFile(fake_, kFake));
    ::chmod(fake_.c_str(), 0755);
    app_.localDir = joinPath(dir_, "local");
    app_.cfgDir = joinPath(dir_, "cfg");
    app_.dataDir = joinPath(dir_, "data");
    ASSERT_TRUE(mkdirAll(app_.localDir));
    ASSERT_TRUE(mkdirAll(app_.cfgDir));
    app_.uiTid = std::this_thread::get_id();
    out_ = joinPath(dir_, "out");
    recSetTestHooks(baseHooks(fake_));
  }
  static recTestHooks baseHooks(const std::string& ffmpeg) {
    recTestHooks h;
    h.ffmpeg = ffmpeg;
    h.source = [](const recRegion& r, bool) -> Result<std::unique_ptr<recFrameSource>> {
      return std::unique_ptr<recFrameSource>(new plainSource(r.w, r.h));
    };
    h.startCheck = milliseconds(300);
    // How long a fake may stand still at a stop: one that does not end is still stopped well inside
    // the waits below.
    h.quitWait = milliseconds(3000);
    h.tick = milliseconds(200);
    h.desktop = {0, 0, 640, 480};
    return h;
  }
  void TearDown() override {
    // Nothing of a test outlives it: a recording still busy is stopped.
    if (recBusy()) {
      kxRecStop(app_);
      waitState({"done", "error", "idle"}, 40000);
    }
    waitIdleWork();
    recShutdown();
    recSetTestHooks({});
    auto pids = readFile(joinPath(bin_, "pids"));
    if (pids)
      for (auto& l : split(*pids, "\n"))
        if (auto p = parseInt(trimSpace(l)); p)
          if (!uiWaitFor([&] { return ::kill(pid_t(*p), 0) != 0; }, milliseconds(3000)))
            ADD_FAILURE() << "ffmpeg " << *p << " survived";
    (void)removeAll(dir_);
  }
  void mode(const std::string& m) {
    ASSERT_TRUE(writeFile(joinPath(bin_, "mode"), m));
    // A fake that ends at once must be seen ending within the start check, and on a loaded machine
    // bash alone can take longer than the usual check to start; the wait ends when the process does.
    if (m == "die" || m == "mute") {
      recTestHooks h = baseHooks(fake_);
      h.startCheck = milliseconds(10000);
      recSetTestHooks(h);
    }
  }
  Result<Json> start(Json extra = Json::object()) {
    {
      std::lock_guard g(hooksSeen().mu);
      hooksSeen().scripts.clear();
    }
    Json o = {{"region", {{"x", 0}, {"y", 0}, {"w", 101}, {"h", 64}}}, {"fps", 10}, {"format", "mp4"},
              {"countdown", 0}, {"dir", out_}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return kxRecStart(app_, o);
  }
  Json status() { return kxRecStatus(app_); }
  // Runs the UI loop until the state is one of those; an end state also waits for its hook, the
  // last step of every end.
  bool waitState(const std::vector<std::string>& states, int ms = 30000) {
    return uiWaitFor(
        [&] {
          std::string s = status()["state"].get<std::string>();
          if (std::find(states.begin(), states.end(), s) == states.end()) return false;
          bool end = s == "done" || s == "error" || s == "idle";
          return !end || hooksSeen().all().find("recEnded()") != std::string::npos;
        },
        milliseconds(ms));
  }
  bool waitHook(const std::string& hook) {
    return uiWaitFor([&] { return hooksSeen().all().find(hook) != std::string::npos; }, milliseconds(30000));
  }
  void waitIdleWork() { uiWaitFor([] { return tasksRunning() == 0; }, milliseconds(20000)); }
  std::string argv() {
    auto t = readFile(joinPath(bin_, "argv.log"));
    return t ? *t : "";
  }
  std::vector<std::string> files(const std::string& d) {
    std::vector<std::string> out;
    auto r = runProcess({.argv = {"ls", "-A", d}});
    if (r && r->status == 0)
      for (auto& l : split(r->out, "\n"))
        if (!l.empty()) out.push_back(l);
    return out;
  }
  std::string recDir() { return joinPath(app_.localDir, "rec"); }
  // Until a segment of the work folder (a name or its start) has had frames: a loaded machine may
  // stop it before the first one otherwise, and an empty segment is rightly dropped.
  bool waitFrames(const std::string& seg, int ms = 30000) {
    return uiWaitFor(
        [&] {
          auto r = runProcess({.argv = {"sh", "-c", "cat \"$0\"/*/\"$1\"*.frames 2>/dev/null | head -c 1", recDir(), seg}});
          return r && !r->out.empty();
        },
        milliseconds(ms));
  }

  App app_;
  std::string dir_, bin_, fake_, out_;
};

TEST_F(RecFake, StatusBeforeAnyRecording) {
  // The first test of the binary sees the recorder unused.
  Json s = status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["seconds"], 0.0);
  EXPECT_EQ(s["audio"], false);
  for (const char* k : {"path", "error", "notes", "w", "h", "duration"}) EXPECT_FALSE(s.contains(k)) << k;
  EXPECT_FALSE(kxRecPause(app_));
  EXPECT_FALSE(kxRecResume(app_));
  EXPECT_FALSE(kxRecStop(app_));
  EXPECT_FALSE(recBusy());
  EXPECT_FALSE(recBarShown());
}

TEST_F(RecFake, StartPauseResumeStopJoinsTheSegments) {
  mode("obey");
  auto r = start();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json({{"started", true}}));
  EXPECT_TRUE(recBusy());
  ASSERT_TRUE(waitState({"recording"}));
  // Busy: a second start, a resume and the snip are refused.
  auto again = kxRecStart(app_, Json::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "A recording is already running.");
  EXPECT_FALSE(kxRecResume(app_));
  EXPECT_TRUE(recBarShown());
  ASSERT_TRUE(waitFrames("seg1.mp4"));
  EXPECT_TRUE(kxRecPause(app_));
  EXPECT_FALSE(kxRecPause(app_));  // pausing already
  ASSERT_TRUE(waitState({"paused"}));
  double paused = status()["seconds"].get<double>();
  EXPECT_GT(paused, 0.3);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(status()["seconds"].get<double>(), paused);  // the pause does not count
  EXPECT_TRUE(kxRecResume(app_));
  ASSERT_TRUE(waitState({"recording"}));
  ASSERT_TRUE(waitFrames("seg2.mp4"));
  EXPECT_TRUE(kxRecStop(app_));
  EXPECT_FALSE(kxRecStop(app_));  // stopping already
  ASSERT_TRUE(waitState({"done", "error"}));
  Json s = status();
  ASSERT_EQ(s["state"], "done") << s.dump();
  std::string path = s["path"].get<std::string>();
  EXPECT_EQ(dirName(path), out_);
  EXPECT_TRUE(baseName(path).starts_with("Recording ")) << path;
  EXPECT_TRUE(path.ends_with(".mp4")) << path;
  // The recording is the user's: its mode follows the umask, not the private work folder's.
  struct stat saved;
  ASSERT_EQ(::stat(path.c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 0777, userFileMode());
  // The fake join wrote its list: the two segments in order, in the work folder.
  auto joined = readFile(path);
  ASSERT_TRUE(joined);
  auto lines = split(trimSpace(*joined), "\n");
  ASSERT_EQ(lines.size(), 2u) << *joined;
  EXPECT_TRUE(lines[0].starts_with("file '" + recDir() + "/")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/seg1.mp4'")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("/seg2.mp4'")) << lines[1];
  EXPECT_FALSE(kxRecStop(app_));
  EXPECT_FALSE(kxRecPause(app_));
  ASSERT_TRUE(waitHook("recEnded()"));
  EXPECT_FALSE(recBarShown());
  // The work folder is gone, its parent stays private.
  EXPECT_TRUE(files(recDir()).empty());
  struct stat st;
  ASSERT_EQ(::stat(recDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Frames come on descriptor 3; the bar, the start and the end reach the page in that order.
  std::string a = argv();
  EXPECT_NE(a.find("-f rawvideo -pixel_format yuv420p -video_size 100x64 -framerate 10 -i /dev/fd/3"), std::string::npos) << a;
  EXPECT_NE(a.find("-f concat -safe 0 -i"), std::string::npos);
  EXPECT_NE(a.find("-movflags +faststart"), std::string::npos);
  std::string h = hooksSeen().all();
  size_t bar = h.find("recBar()"), started = h.find("recStarted()"), ended = h.find("recEnded()");
  EXPECT_NE(bar, std::string::npos) << h;
  EXPECT_LT(bar, started);
  EXPECT_LT(started, ended);
  EXPECT_NE(h.find("classList.add('rec-bar')"), std::string::npos);
  EXPECT_NE(h.find("classList.remove('rec-bar')"), std::string::npos);
}

TEST_F(RecFake, StopDuringTheCountdownCancels) {
  mode("obey");
  // Seconds of a minute each: a stop that waited for the second under way would show, however
  // slow the machine.
  recTestHooks h = baseHooks(fake_);
  h.tick = milliseconds(60000);
  recSetTestHooks(h);
  ASSERT_TRUE(start({{"countdown", 5}}));
  ASSERT_TRUE(waitState({"countdown"}));
  ASSERT_TRUE(uiWaitFor([&] { return status()["countdown"].get<int>() > 0; }, milliseconds(5000)));
  EXPECT_TRUE(kxRecStop(app_));
  ASSERT_TRUE(waitState({"idle"}, 40000)) << status().dump();
  // The second under way was cut short, and none came after it.
  EXPECT_GE(status()["countdown"].get<int>(), 4) << status().dump();
  EXPECT_TRUE(files(recDir()).empty());
  EXPECT_TRUE(files(out_).empty());
  EXPECT_EQ(argv().find("/dev/fd/3"), std::string::npos);  // no segment ran
  EXPECT_NE(hooksSeen().all().find("recEnded()"), std::string::npos);
}

TEST_F(RecFake, FfmpegThatEndsAtOnceFailsWithItsWords) {
  mode("die");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"error"}));
  Json s = status();
  EXPECT_EQ(s["error"], "FFmpeg could not record: fake: the device is busy");
  EXPECT_TRUE(files(recDir()).empty());  // nothing was kept, so nothing stays
  EXPECT_FALSE(recBusy());
  EXPECT_FALSE(recBarShown());
}

TEST_F(RecFake, FfmpegThatEndsAtOnceSilentlySaysSo) {
  mode("mute");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"error"}));
  EXPECT_EQ(status()["error"], "FFmpeg could not record: FFmpeg stopped right away");
  EXPECT_TRUE(files(recDir()).empty());
}

TEST_F(RecFake, EmptySegmentsAreNothingRecorded) {
  mode("empty");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  EXPECT_TRUE(kxRecStop(app_));
  ASSERT_TRUE(waitState({"done", "error"}, 40000));
  EXPECT_EQ(status()["error"], "nothing was recorded") << status().dump();
  EXPECT_TRUE(files(recDir()).empty());
  EXPECT_TRUE(files(out_).empty());
}

// The finish's failures after a kept segment: each in its words, and the parts stay.
TEST_F(RecFake, FinishFailuresKeepTheParts) {
  struct row {
    const char* name;
    std::function<void()> setup;
    std::string dir;
    std::string want;  // the message before the note about the kept parts
  };
  std::string blocked = joinPath(dir_, "plain");
  ASSERT_TRUE(writeFile(blocked, "x"));
  std::vector<row> rows = {
      {"join", [&] { ASSERT_TRUE(writeFile(joinPath(bin_, "joinfail"), "")); }, out_,
       "could not finish the video file: ffmpeg ended with status 1: fake: the join broke"},
      {"folder", [&] { (void)::unlink(joinPath(bin_, "joinfail").c_str()); }, joinPath(blocked, "sub"),
       "cannot use the folder " + joinPath(blocked, "sub") + ": "},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    (void)removeAll(recDir());
    mode("obey");
    r.setup();
    ASSERT_TRUE(start({{"dir", r.dir}}));
    ASSERT_TRUE(waitState({"recording"}));
    ASSERT_TRUE(waitFrames("seg1.mp4"));
    EXPECT_TRUE(kxRecStop(app_));
    ASSERT_TRUE(waitState({"done", "error"}, 40000));
    std::string err = status()["error"].get<std::string>();
    EXPECT_EQ(err.substr(0, r.want.size()), r.want) << err;
    auto work = files(recDir());
    ASSERT_EQ(work.size(), 1u);
    std::string folder = joinPath(recDir(), work[0]);
    std::string note = " (the recorded parts are kept in " + folder + ")";
    ASSERT_GE(err.size(), note.size());
    EXPECT_EQ(err.substr(err.size() - note.size()), note);
    EXPECT_TRUE(isRegular(joinPath(folder, "seg1.mp4")));
    waitIdleWork();
  }
}

TEST_F(RecFake, APictureSourceThatCannotOpenFailsTheSegment) {
  mode("obey");
  recTestHooks h = baseHooks(fake_);
  h.source = [](const recRegion&, bool) -> Result<std::unique_ptr<recFrameSource>> {
    return fail("could not reach the screen");
  };
  recSetTestHooks(h);
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"error"}));
  EXPECT_EQ(status()["error"], "could not reach the screen");
}

// An FFmpeg that does not end is stopped; what it wrote is copied into a whole file, or the part
// is lost, and the user is told either way.
TEST_F(RecFake, FfmpegThatDoesNotEndIsStoppedAndItsFileRepairedOrLost) {
  struct row {
    bool repairs;
    const char* state;
    const char* note;
  };
  const row rows[] = {
      {true, "done", "FFmpeg did not finish part 1 of the recording; what it had written of it is kept."},
      {false, "error",
       "Part 1 of the recording was lost: FFmpeg did not finish it (ffmpeg ended with status 1: fake: nothing "
       "readable)."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.state);
    mode("ignore");
    if (!r.repairs) {
      ASSERT_TRUE(writeFile(joinPath(bin_, "repairfail"), ""));
    }
    size_t saved = files(out_).size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitState({"recording"}));
    EXPECT_TRUE(kxRecStop(app_));
    ASSERT_TRUE(waitState({"done", "error"}, 40000));
    Json s = status();
    EXPECT_EQ(s["state"], r.state) << s.dump();
    ASSERT_TRUE(s.contains("notes")) << s.dump();
    EXPECT_EQ(s["notes"].back(), r.note);
    if (r.repairs) {
      // The join took the whole copy, not the unfinished file.
      auto joined = readFile(s["path"].get<std::string>());
      ASSERT_TRUE(joined);
      EXPECT_TRUE(trimSpace(*joined).ends_with("/seg1-fixed.mp4'")) << *joined;
    } else {
      EXPECT_EQ(s["error"], "nothing was recorded");
      EXPECT_EQ(files(out_).size(), saved);
    }
    waitIdleWork();
  }
}

// An FFmpeg slower to start than the stop gets every frame handed over before the stop, and is
// never told "q", which would make it drop the frames it had not read.
TEST_F(RecFake, AStopWaitsForAnFfmpegThatHasReadNothingYet) {
  mode("late");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  EXPECT_TRUE(kxRecStop(app_));
  ASSERT_TRUE(waitState({"done", "error"}, 40000));
  EXPECT_EQ(status()["state"], "done") << status().dump();
  for (auto& n : status().value("notes", Json::array())) EXPECT_EQ(n.get<std::string>().find("part 1"), std::string::npos) << n;
  auto got = readFile(joinPath(bin_, "got"));
  ASSERT_TRUE(got);
  auto bytes = parseInt(trimSpace(*got));
  ASSERT_TRUE(bytes) << *got;  // "q" otherwise
  // Whole frames of 100 x 64 in yuv420p, and at least the one of the start.
  EXPECT_GT(*bytes, 0);
  EXPECT_EQ(*bytes % (100 * 64 * 3 / 2), 0);
}

TEST_F(RecFake, AFailureAfterAKeptSegmentKeepsTheParts) {
  mode("obey");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  ASSERT_TRUE(waitFrames("seg1.mp4"));
  ASSERT_TRUE(kxRecPause(app_));
  ASSERT_TRUE(waitState({"paused"}));
  mode("die");
  ASSERT_TRUE(kxRecResume(app_));
  ASSERT_TRUE(waitState({"error"}, 40000)) << status().dump();
  std::string err = status()["error"].get<std::string>();
  auto work = files(recDir());
  ASSERT_EQ(work.size(), 1u);
  std::string folder = joinPath(recDir(), work[0]);
  EXPECT_EQ(err, "FFmpeg could not record: fake: the device is busy (the recorded parts are kept in " + folder + ")");
  EXPECT_TRUE(isRegular(joinPath(folder, "seg1.mp4")));
}

TEST_F(RecFake, StopWhilePausingFinishesAfterThePause) {
  mode("obey");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  ASSERT_TRUE(waitFrames("seg1.mp4"));
  ASSERT_TRUE(kxRecPause(app_));
  EXPECT_TRUE(kxRecStop(app_));  // in "pausing": taken on, acted on after it
  ASSERT_TRUE(waitState({"done", "error"}));
  EXPECT_EQ(status()["state"], "done") << status().dump();
}

TEST_F(RecFake, NeverReplacesAnExistingRecording) {
  mode("obey");
  ASSERT_TRUE(mkdirAll(out_));
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(writeFile(joinPath(out_, stampName("Recording", now + i, "mp4")), "old"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  ASSERT_TRUE(kxRecStop(app_));
  ASSERT_TRUE(waitState({"done", "error"}));
  std::string path = status()["path"].get<std::string>();
  EXPECT_TRUE(path.ends_with(" (2).mp4")) << path;
  for (int i = 0; i < 3; i++) EXPECT_EQ(*readFile(joinPath(out_, stampName("Recording", now + i, "mp4"))), "old");
}

TEST_F(RecFake, WithoutH264TheVideoIsWebMAndTheGifStaysGif) {
  mode("obey");
  // Another program path: the encoder is chosen anew for it.
  std::string other = joinPath(bin_, "ffmpeg-no264");
  ASSERT_TRUE(writeFile(other, kFake));
  ::chmod(other.c_str(), 0755);
  ASSERT_TRUE(writeFile(joinPath(bin_, "no264"), ""));
  recSetTestHooks(baseHooks(other));
  for (const char* fmt : {"mp4", "gif"}) {
    ASSERT_TRUE(start({{"format", fmt}, {"mic", true}, {"micDevice", "  "}}));
    ASSERT_TRUE(waitState({"recording"}));
    ASSERT_TRUE(waitFrames("seg1."));
    ASSERT_TRUE(kxRecStop(app_));
    ASSERT_TRUE(waitState({"done", "error"}));
    Json s = status();
    ASSERT_EQ(s["state"], "done") << s.dump();
    EXPECT_TRUE(s["path"].get<std::string>().ends_with(std::string(".") + (fmt == std::string("gif") ? "gif" : "webm")))
        << s.dump();
    ASSERT_TRUE(s.contains("notes"));
    EXPECT_EQ(s["notes"][0], "No H.264 encoder works on this PC, so the recording is saved as WebM.");
  }
  std::string a = argv();
  EXPECT_NE(a.find("-c:v libvpx-vp9"), std::string::npos);
  EXPECT_NE(a.find("seg1.webm"), std::string::npos);
  EXPECT_NE(a.find("paletteuse"), std::string::npos);
  EXPECT_EQ(a.find("-f pulse"), std::string::npos);  // a blank microphone name records none
}

// The 3 s the exit gives FFmpeg, with room for a busy machine to end its threads: far below the
// 20 s a segment's stop would wait.
constexpr milliseconds kExitWait{5000};

TEST_F(RecFake, QuittingWhileRecordingKeepsTheWork) {
  mode("obey");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  auto t0 = std::chrono::steady_clock::now();
  recShutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kExitWait);
  auto work = files(recDir());
  ASSERT_EQ(work.size(), 1u);
  EXPECT_TRUE(isRegular(joinPath(joinPath(recDir(), work[0]), "seg1.mp4")));
  // The test's end stops the recording; the folder was the quit's to keep.
}

TEST_F(RecFake, QuittingWhenFfmpegIgnoresQuitKillsItInThreeSeconds) {
  mode("ignore");
  ASSERT_TRUE(start());
  ASSERT_TRUE(waitState({"recording"}));
  auto t0 = std::chrono::steady_clock::now();
  recShutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kExitWait);
  auto pids = readFile(joinPath(bin_, "pids"));
  ASSERT_TRUE(pids);
  auto p = parseInt(trimSpace(*pids));
  ASSERT_TRUE(p);
  // Killed as a group: reaped a moment later.
  EXPECT_TRUE(uiWaitFor([&] { return ::kill(pid_t(*p), 0) != 0; }, milliseconds(3000)));
}

TEST_F(RecFake, RequestsThatAreRefused) {
  struct Row {
    Json opts;
    const char* err;
  };
  const Row rows[] = {
      {{{"region", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 10}}}}, "the recording area is not valid"},
      {{{"region", "half"}}, "the recording area is not valid"},
      {{{"region", {{"x", 700}, {"y", 0}, {"w", 100}, {"h", 100}}}}, "the recording area is outside the screen"},
      {{{"region", {{"x", 630}, {"y", 0}, {"w", 100}, {"h", 100}}}}, "the recording area is outside the screen"},
  };
  Json before = status();
  for (auto& r : rows) {
    auto got = kxRecStart(app_, r.opts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.err) << r.opts.dump();
  }
  EXPECT_EQ(status(), before);  // a refused start changes nothing
}

TEST_F(RecFake, TakesOverAnOpenSnipAndRefusesANewOne) {
  mode("obey");
  std::string frozen = joinPath(dir_, "frozen.png");
  ASSERT_TRUE(writeFile(frozen, "png"));
  {
    auto& sn = snipShared();
    std::lock_guard g(sn.mu);
    sn.sess = snipSession{"1-1", 0, 0, {}, frozen};
    sn.active = true;
    sn.saved.ok = false;
  }
  ASSERT_TRUE(start());
  // The cover is the recorder's now: the snip is over, its picture gone.
  EXPECT_FALSE(snipIsActive());
  EXPECT_FALSE(pathExists(frozen));
  EXPECT_TRUE(recBarShown());
  ASSERT_TRUE(waitState({"recording"}));
  auto snip = kxSnipBegin(app_, Json::object());
  ASSERT_FALSE(snip);
  EXPECT_EQ(snip.error().text(), "A recording is in progress. Stop it first.");
  ASSERT_TRUE(kxRecStop(app_));
  ASSERT_TRUE(waitState({"done", "error"}));
  EXPECT_FALSE(recBarShown());
}

TEST_F(RecFake, RefusedWhileASnipIsStarting) {
  {
    auto& sn = snipShared();
    std::lock_guard g(sn.mu);
    sn.busy = true;
  }
  auto r = start();
  {
    auto& sn = snipShared();
    std::lock_guard g(sn.mu);
    sn.busy = false;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "A snip is in progress.");
  EXPECT_FALSE(recBusy());
}

TEST(RecDevices, AnswersAtOnce) {
  App app;
  Json d = kxRecDevices(app);
  EXPECT_TRUE(d["audio"].is_array());
  EXPECT_TRUE(d["ffmpeg"].is_boolean());
  EXPECT_EQ(d["system"], true);
}

// ---- real recordings of a screen of our own

constexpr const char* kChildEnv = "MQ_REC_CHILD";

TEST(RecDesktop, UnderXvfb) {
  if (getenv(kChildEnv)) GTEST_SKIP() << "this is the child";
  if (!getenv("MQ_BIN_DIR")) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  for (const char* t : {"ffmpeg", "ffprobe", "xsetroot"})
    if (findOnPath(t).empty()) GTEST_SKIP() << t << " is not installed";
  testing::runOnOwnDisplay("800x600x24", false, "RecX.*", kChildEnv);
}

// The bridge harness fed one line at a time, its hooks watched as they come.
struct liveKxcall {
  pid_t pid = -1;
  int in = -1;
  std::mutex mu;
  std::string out, err;
  std::thread tOut, tErr;
  std::string home;

  explicit liveKxcall(const std::string& home, const std::vector<std::string>& more = {}) : home(home) {
    std::string bin = getenv("MQ_BIN_DIR");
    std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/cfg",
                                    "XDG_RUNTIME_DIR=" + home};
    env.insert(env.end(), more.begin(), more.end());
    auto c = spawnChild({.argv = {bin + "/kxcall", "--wait", "60", "-"},
                         .env = env,
                         .pipeIn = true,
                         .pipeOut = true,
                         .pipeErr = true});
    if (!c) {
      ADD_FAILURE() << c.error().text();
      return;
    }
    pid = c->pid;
    in = c->in;
    auto reader = [this](int fd, std::string* to) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard g(mu);
        to->append(buf, size_t(n));
      }
      ::close(fd);
    };
    tOut = std::thread(reader, c->out, &out);
    tErr = std::thread(reader, c->err, &err);
  }
  void call(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in, l.data(), l.size()), ssize_t(l.size()));
  }
  bool waitErr(const std::string& text, int ms) { return waitIn(err, text, ms); }
  bool waitOut(const std::string& text, int ms) { return waitIn(out, text, ms); }
  bool waitIn(const std::string& where, const std::string& text, int ms) {
    auto until = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard g(mu);
        if (where.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // The last answer on standard output as JSON.
  Json lastOut() {
    std::lock_guard g(mu);
    auto lines = split(trimSpace(out), "\n");
    if (lines.empty()) return Json();
    auto v = jsonDecode(lines.back());
    return v ? *v : Json();
  }
  // Stops the recording, waits for its end and gives the final status.
  Json stopAndStatus() {
    call(R"(["kxRecStop"])");
    // Bounds against a hang: a loaded machine may take a minute to end ffmpeg and join the parts.
    if (!waitErr("recEnded()", 180000)) return Json();
    call(R"(["kxRecStatus"])");
    for (int i = 0; i < 100; i++)
      if (waitIn(out, "\"state\":\"done\"", 150) || waitIn(out, "\"state\":\"error\"", 150)) break;
    EXPECT_EQ(finish(), 0) << err;
    return lastOut();
  }
  int finish() {
    if (in >= 0) ::close(in);
    in = -1;
    int st = pid > 0 ? waitChild(pid) : -1;
    if (tOut.joinable()) tOut.join();
    if (tErr.joinable()) tErr.join();
    return st;
  }
  ~liveKxcall() {
    if (pid > 0 && in >= 0) {
      killGroup(pid, SIGKILL);
      finish();
    }
  }
};

void rootColour(const char* c) { ASSERT_EQ(runProcess({.argv = {"xsetroot", "-solid", c}})->status, 0); }

// The colour of the frame at t seconds, scaled to one pixel.
std::vector<int> colourAt(const std::string& file, double t) {
  auto r = runProcess({.argv = {"ffmpeg", "-v", "error", "-ss", sfmt("%v", t), "-i", file, "-frames:v", "1", "-vf",
                                "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}});
  if (!r || r->status != 0 || r->out.size() < 3) return {};
  return {uint8_t(r->out[0]), uint8_t(r->out[1]), uint8_t(r->out[2])};
}

void expectColour(const std::vector<int>& got, int r, int g, int b, const std::string& what) {
  ASSERT_EQ(got.size(), 3u) << what;
  EXPECT_NEAR(got[0], r, 40) << what;
  EXPECT_NEAR(got[1], g, 40) << what;
  EXPECT_NEAR(got[2], b, 40) << what;
}

Json probe(const std::string& file) {
  auto r = runProcess({.argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", file}});
  if (!r || r->status != 0) return Json();
  auto v = jsonDecode(r->out);
  return v ? *v : Json();
}

class RecX : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("recx");
    ASSERT_TRUE(d);
    home_ = *d;
    // Held open: a server whose last client leaves starts afresh, with the root's colour gone.
    ASSERT_TRUE(haveScreen());
  }
  void TearDown() override {
    if (!home_.empty()) (void)removeAll(home_);
  }
  std::string startLine(const std::string& format, const std::string& more = "") {
    return R"(["kxRecStart", {"region":{"x":30,"y":20,"w":321,"h":181},"fps":25,"format":")" + format +
           R"(","countdown":0,"dir":")" + home_ + R"(/out")" + more + "}]";
  }
  // Until FFmpeg has begun writing an MP4 segment of the work folder: its encoder has had a frame,
  // so what follows is recorded even on a machine slow to start it.
  bool waitSegment(const std::string& name, int ms = 90000) {
    std::string work = home_ + "/data/Marrowquill/rec";
    return uiWaitFor(
        [&] {
          auto r = runProcess({.argv = {"sh", "-c", "cat \"$0\"/*/\"$1\" 2>/dev/null | head -c 1", work, name}});
          return r && !r->out.empty();
        },
        milliseconds(ms));
  }
  std::string home_;
};

MQ_CHILD_TEST_F(RecX, Mp4WithAPauseHasBothSegmentsAndTheirColours, kChildEnv) {
  rootColour("#ff0000");
  liveKxcall k(home_);
  auto t0 = std::chrono::steady_clock::now();
  k.call(startLine("mp4"));
  ASSERT_TRUE(k.waitErr("recStarted()", 60000)) << k.err;
  // Each segment runs 3 s once FFmpeg writes it: on a loaded machine it may take seconds to
  // read its first frame.
  ASSERT_TRUE(waitSegment("seg1.mp4")) << k.err;
  std::this_thread::sleep_for(milliseconds(3000));
  k.call(R"(["kxRecPause"])");
  k.call(R"(["kxRecStatus"])");
  std::this_thread::sleep_for(milliseconds(1500));
  rootColour("#0000ff");
  k.call(R"(["kxRecResume"])");
  ASSERT_TRUE(waitSegment("seg2.mp4")) << k.err;
  std::this_thread::sleep_for(milliseconds(3000));
  Json s = k.stopAndStatus();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(s["state"], "done") << k.out << k.err;
  EXPECT_EQ(s["w"], 320);
  EXPECT_EQ(s["h"], 180);
  EXPECT_EQ(s["audio"], false);
  std::string file = s["path"].get<std::string>();
  Json p = probe(file);
  ASSERT_TRUE(p.is_object()) << file;
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_EQ(p["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(p["streams"][0]["width"], 320);
  EXPECT_EQ(p["streams"][0]["height"], 180);
  double dur = std::stod(p["format"]["duration"].get<std::string>());
  // The video is as long as the program says it recorded (a loaded machine may take fewer frames
  // than the clock would give, so no fixed length is asked); the 1.5 s pause is not in it.
  double secs = s["seconds"].get<double>();
  EXPECT_NEAR(dur, secs, 0.5) << k.out;
  EXPECT_GT(dur, 0.6);
  EXPECT_LT(dur, wall - 1.2) << "the pause";
  expectColour(colourAt(file, 0.3), 255, 0, 0, "the first segment");
  expectColour(colourAt(file, dur - 0.3), 0, 0, 255, "the second segment");
  EXPECT_TRUE(isDir(home_ + "/data/Marrowquill/rec"));
  auto r = runProcess({.argv = {"ls", "-A", home_ + "/data/Marrowquill/rec"}});
  EXPECT_EQ(trimSpace(r->out), "");
}

MQ_CHILD_TEST_F(RecX, WebmAndGif, kChildEnv) {
  rootColour("#00ff00");
  for (std::string fmt : {"webm", "gif"}) {
    liveKxcall k(home_);
    k.call(startLine(fmt));
    ASSERT_TRUE(k.waitErr("recStarted()", 60000)) << k.err;
    // The WebM writer keeps its start in memory, so there is no file to wait for; a stop lets
    // FFmpeg take the frames already handed over, however slow its start.
    std::this_thread::sleep_for(milliseconds(2000));
    Json s = k.stopAndStatus();
    ASSERT_EQ(s["state"], "done") << k.out << k.err;
    std::string file = s["path"].get<std::string>();
    EXPECT_TRUE(file.ends_with("." + fmt)) << file;
    Json p = probe(file);
    ASSERT_TRUE(p.is_object()) << file;
    EXPECT_EQ(p["streams"][0]["codec_name"], fmt == "gif" ? "gif" : "vp9");
    EXPECT_EQ(p["streams"][0]["width"], 320);
    EXPECT_EQ(p["streams"][0]["height"], 180);
    expectColour(colourAt(file, 0.5), 0, 255, 0, fmt);
  }
}

using testing::kBlock;
using testing::kBlockColours;
using testing::kBlocksX;
using testing::kBlocksY;

// Paints the blocks on the root window at (0, 0); nothing covers it on the test's display.
bool paintBlocks() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int i = 0; i < kBlocksX * kBlocksY; i++) {
    const uint8_t* c = kBlockColours[i];
    XSetForeground(d, gc, (unsigned long)c[0] << 16 | (unsigned long)c[1] << 8 | c[2]);
    XFillRectangle(d, root, gc, (i % kBlocksX) * kBlock, (i / kBlocksX) * kBlock, kBlock, kBlock);
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The mean colour inside each block (four pixels in from its edges) of the frame at t seconds,
// decoded to RGB by ffmpeg.
std::vector<std::array<double, 3>> blockColours(const std::string& file, double t) {
  const int w = kBlock * kBlocksX, h = kBlock * kBlocksY;
  auto r = runProcess({.argv = {"ffmpeg", "-v", "error", "-ss", sfmt("%v", t), "-i", file, "-frames:v", "1", "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "-"}});
  if (!r || r->status != 0 || r->out.size() != size_t(w) * h * 3) return {};
  std::vector<std::array<double, 3>> out(kBlocksX * kBlocksY);
  for (int i = 0; i < kBlocksX * kBlocksY; i++) {
    int n = 0;
    for (int y = 4; y < kBlock - 4; y++)
      for (int x = 4; x < kBlock - 4; x++, n++) {
        size_t at = (size_t((i / kBlocksX) * kBlock + y) * w + size_t((i % kBlocksX) * kBlock + x)) * 3;
        for (int k = 0; k < 3; k++) out[size_t(i)][size_t(k)] += uint8_t(r->out[at + size_t(k)]);
      }
    for (auto& v : out[size_t(i)]) v /= n;
  }
  return out;
}

// The colours of a recorded pattern come back as drawn, and as ffmpeg's own screen grab with the
// same encoder records them: same matrix, same range, same colour tags.
MQ_CHILD_TEST_F(RecX, TheColoursOfAPatternSurvive, kChildEnv) {
  ASSERT_TRUE(paintBlocks());
  liveKxcall k(home_);
  const int w = kBlock * kBlocksX, h = kBlock * kBlocksY;
  k.call(sfmt(R"(["kxRecStart", {"region":{"x":0,"y":0,"w":%d,"h":%d},"fps":25,"format":"mp4","countdown":0,)", w, h) +
         R"("dir":")" + home_ + R"(/out"}])");
  ASSERT_TRUE(k.waitErr("recStarted()", 60000)) << k.err;
  ASSERT_TRUE(waitSegment("seg1.mp4")) << k.err;
  std::this_thread::sleep_for(milliseconds(1500));
  Json s = k.stopAndStatus();
  ASSERT_EQ(s["state"], "done") << k.out << k.err;
  std::string ours = s["path"].get<std::string>();
  std::string peer = home_ + "/peer.mp4";
  auto g = runProcess({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", "25", "-draw_mouse", "0",
                                "-video_size", sfmt("%dx%d", w, h), "-i", std::string(getenv("DISPLAY")) + "+0,0",
                                "-frames:v", "10", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt",
                                "yuv420p", peer},
                       .captureOut = false});
  ASSERT_TRUE(g && g->status == 0) << (g ? g->errTail : g.error().text());
  auto a = blockColours(ours, 0.2), b = blockColours(peer, 0.2);
  ASSERT_EQ(a.size(), size_t(kBlocksX * kBlocksY));
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); i++)
    for (size_t c = 0; c < 3; c++) {
      // The encoder's rounding of flat blocks moves them a little; another matrix or range would
      // move the strong colours by ten steps or more.
      EXPECT_NEAR(a[i][c], kBlockColours[i][c], 4) << "block " << i << " channel " << c;
      EXPECT_NEAR(a[i][c], b[i][c], 3) << "block " << i << " channel " << c;
    }
  Json pa = probe(ours), pb = probe(peer);
  for (const char* key : {"pix_fmt", "color_range", "color_space", "color_transfer", "color_primaries"})
    EXPECT_EQ(pa["streams"][0].value(key, "absent"), pb["streams"][0].value(key, "absent")) << key;
}

// The loudness of a file's sound between two times: ffmpeg's volumedetect mean, in dB.
double meanVolume(const std::string& file, double from, double to) {
  auto r = runProcess({.argv = {"ffmpeg", "-v", "info", "-nostats", "-ss", sfmt("%v", from), "-to", sfmt("%v", to), "-i",
                                file, "-vn", "-af", "volumedetect", "-f", "null", "-"},
                       .captureOut = false});
  if (!r) return -999;
  size_t at = r->errTail.rfind("mean_volume:");
  if (at == std::string::npos) return -999;
  return std::atof(r->errTail.c_str() + at + 12);
}

MQ_CHILD_TEST_F(RecX, MicrophoneAndTheComputersSound, kChildEnv) {
  if (auto why = testing::testPulse::missing(); !why.empty()) GTEST_SKIP() << why;
  testing::testPulse pulse;
  std::string pdir = home_ + "/pulse";
  ASSERT_TRUE(mkdirAll(pdir));
  ASSERT_EQ(pulse.start(pdir, {"module-null-sink sink_name=mqspeakers", "module-sine-source source_name=mqmic frequency=440"}),
            "");
  ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "mqspeakers"})->status, 0);
  std::vector<std::string> env = {"PULSE_SERVER=" + pulse.server()};
  rootColour("#ffffff");

  // Nothing plays and there is no microphone: the sound is silence as long as the video.
  {
    liveKxcall k(home_, env);
    k.call(startLine("mp4", R"(,"system":true)"));
    ASSERT_TRUE(k.waitErr("recStarted()", 60000)) << k.err;
    ASSERT_TRUE(waitSegment("seg1.mp4")) << k.err;
    std::this_thread::sleep_for(milliseconds(1000));
    Json s = k.stopAndStatus();
    ASSERT_EQ(s["state"], "done") << k.out << k.err;
    EXPECT_EQ(s["audio"], true) << s.dump();
    EXPECT_FALSE(s.contains("notes")) << s.dump();
    Json p = probe(s["path"].get<std::string>());
    ASSERT_EQ(p["streams"].size(), 2u) << p.dump();
    double v = std::stod(p["streams"][0]["duration"].get<std::string>());
    double a = std::stod(p["streams"][1]["duration"].get<std::string>());
    EXPECT_EQ(p["streams"][1]["codec_name"], "aac");
    EXPECT_NEAR(a, v, 0.3);
    EXPECT_LT(meanVolume(s["path"].get<std::string>(), 0, 10), -60);
  }

  // The microphone (by the description the device list gives) mixed with a tone that plays.
  std::string tone = home_ + "/tone.wav";
  auto made = runProcess({.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=20",
                                   "-ac", "2", tone}});
  ASSERT_TRUE(made && made->status == 0);
  auto play = pulse.spawn({"paplay", "--device=mqspeakers", tone});
  ASSERT_TRUE(play);
  liveKxcall k(home_, env);
  k.call(R"(["kxRecDevices"])");
  ASSERT_TRUE(k.waitOut("\"system\"", 20000)) << k.err;
  Json devs = k.lastOut();
  ASSERT_TRUE(devs.is_object() && devs["audio"].size() == 1) << k.out << k.err;
  std::string mic = devs["audio"][0].get<std::string>();
  k.call(startLine("mp4", R"(,"system":true,"mic":true,"micDevice":)" + jsonEncode(Json(mic))));
  ASSERT_TRUE(k.waitErr("recStarted()", 60000)) << k.err;
  // The test server's sine source hands out its sound in blocks of about 2 s, and ffmpeg starts
  // writing once the first has come.
  ASSERT_TRUE(waitSegment("seg1.mp4")) << k.err;
  std::this_thread::sleep_for(milliseconds(2000));
  Json s = k.stopAndStatus();
  ::kill(play->pid, SIGTERM);
  waitChild(play->pid);
  ASSERT_EQ(s["state"], "done") << k.out << k.err;
  EXPECT_EQ(s["audio"], true);
  EXPECT_FALSE(s.contains("notes")) << s.dump();
  std::string file = s["path"].get<std::string>();
  auto log = readFile(home_ + "/data/Marrowquill/logs/marrowquill.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("-f pulse -thread_queue_size 1024 -i mqmic -map 0:v:0 -map 1:a:0"), std::string::npos) << *log;
  // Both sounds are in the one track: the 440 Hz microphone and the 1 kHz tone.
  auto band = [&](const char* filter) {
    auto r = runProcess({.argv = {"ffmpeg", "-v", "info", "-nostats", "-ss", "0.5", "-i", file, "-vn", "-af",
                                  std::string(filter) + ",volumedetect", "-f", "null", "-"},
                         .captureOut = false});
    size_t at = r ? r->errTail.rfind("mean_volume:") : std::string::npos;
    return at == std::string::npos ? -999.0 : std::atof(r->errTail.c_str() + at + 12);
  };
  EXPECT_GT(band("bandpass=f=440:width_type=q:w=8"), -40) << "the microphone";
  EXPECT_GT(band("bandpass=f=1000:width_type=q:w=8"), -40) << "the tone";
  expectColour(colourAt(file, 0.5), 255, 255, 255, "the screen");
}

}  // namespace
}  // namespace mq
