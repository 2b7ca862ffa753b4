#include "capture/rec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/str.h"
#include "capture/recframes.h"
#include "capture/recyuv.h"

namespace mq {
namespace {

const recRegion kDesk{0, 0, 1920, 1080};

TEST(Rec, Regions) {
  struct Row {
    const char* raw;
    recRegion want;
    const char* err;
  };
  const Row rows[] = {
      {"", kDesk, ""},
      {"null", kDesk, ""},
      {" \"full\" ", kDesk, ""},
      {R"({"x":10,"y":20,"w":641,"h":361})", {10, 20, 641, 361}, ""},
      {R"({"X":10,"Y":20,"W":100,"H":50})", {10, 20, 100, 50}, ""},  // keys in any case
      {R"({"x":-50,"y":-10,"w":100,"h":100})", {0, 0, 50, 90}, ""},  // clipped at the top left
      {R"({"x":1900,"y":0,"w":100,"h":100})", {1900, 0, 20, 100}, ""},
      {R"({"x":1905,"y":0,"w":100,"h":100})", {}, "the recording area is outside the screen"},  // 15 wide
      {R"({"x":3000,"y":3000,"w":100,"h":100})", {}, "the recording area is outside the screen"},
      {R"({"x":0,"y":0,"w":0,"h":100})", {}, "the recording area is not valid"},
      {R"({"x":0,"y":0,"w":100,"h":-4})", {}, "the recording area is not valid"},
      {R"({"x":0,"y":0,"w":"wide","h":100})", {}, "the recording area is not valid"},
      {R"("half")", {}, "the recording area is not valid"},
      {R"([1,2,3,4])", {}, "the recording area is not valid"},
      {R"({"x":2147483000,"y":0,"w":2147483000,"h":100})", {}, "the recording area is not valid"},
      {"{", {}, "the recording area is not valid"},
  };
  for (auto& r : rows) {
    auto got = parseRegion(r.raw, kDesk);
    if (*r.err) {
      ASSERT_FALSE(got) << r.raw;
      EXPECT_EQ(got.error().text(), r.err) << r.raw;
    } else {
      ASSERT_TRUE(got) << r.raw << ": " << got.error().text();
      EXPECT_EQ(*got, r.want) << r.raw;
    }
  }
  // No screen at all: every area is outside it.
  EXPECT_EQ(parseRegion("", {}).error().text(), "the recording area is outside the screen");
}

TEST(Rec, SettingsThatFallBack) {
  EXPECT_EQ(recEven(101), 100);
  EXPECT_EQ(recEven(641), 640);
  EXPECT_EQ(recEven(361), 360);
  EXPECT_EQ(recEven(17), 16);
  EXPECT_EQ(recEven(15), 16);
  for (auto [in, want] : std::vector<std::pair<long long, int>>{{4, 30}, {5, 5}, {60, 60}, {61, 30}, {-1, 30}})
    EXPECT_EQ(recFps(in), want) << in;
  for (auto [in, want] : std::vector<std::pair<long long, int>>{{-1, 3}, {0, 0}, {10, 10}, {11, 3}})
    EXPECT_EQ(recCountdown(in), want) << in;
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"gif", "gif"}, {" WebM ", "webm"}, {"mp4", "mp4"}, {"avi", "mp4"}, {"", "mp4"}})
    EXPECT_EQ(recFormatOK(in), want) << in;
}

TEST(Rec, SizesAndBitRates) {
  struct Row {
    recRegion r;
    int fps;
    int w, h;
    bool scaled;
    const char* br;
  };
  const Row rows[] = {
      {{0, 0, 5120, 1440}, 30, 4096, 1152, true, "14155776"},
      {{0, 0, 3840, 2160}, 60, 3840, 2160, false, "25000000"},  // the ceiling
      {{0, 0, 1920, 1080}, 30, 1920, 1080, false, "6220800"},
      {{0, 0, 640, 360}, 15, 640, 360, false, "1000000"},  // the floor
      {{0, 0, 8000, 100}, 30, 4096, 50, true, "1000000"},
      {{0, 0, 100000, 16}, 30, 4096, 16, true, "1000000"},  // never below 16
  };
  for (auto& r : rows) {
    recSize o = recOutSize(r.r);
    EXPECT_EQ(o.w, r.w) << r.r.w;
    EXPECT_EQ(o.h, r.h) << r.r.w;
    EXPECT_EQ(o.scaled, r.scaled) << r.r.w;
    recSpec s;
    s.Region = r.r;
    s.FPS = r.fps;
    s.Enc = "h264_mf";
    EXPECT_EQ(recBitrate(s), r.br) << r.r.w;
  }
}

TEST(Rec, VideoArgsByEncoder) {
  recSpec s;
  s.Region = {0, 0, 1920, 1080};
  s.FPS = 30;
  using V = std::vector<std::string>;
  struct Row {
    const char* fmt;
    const char* enc;
    V want;
  };
  const Row rows[] = {
      {"webm", "libx264", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-b:v", "0",
                           "-crf", "34", "-pix_fmt", "yuv420p"}},
      {"mp4", "", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-b:v", "0", "-crf",
                   "34", "-pix_fmt", "yuv420p"}},
      {"mp4", "libx264", {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p"}},
      {"mp4", "h264_mf", {"-c:v", "h264_mf", "-rate_control", "cbr", "-b:v", "6220800", "-pix_fmt", "yuv420p"}},
      {"mp4", "h264_qsv", {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", "6220800", "-pix_fmt", "nv12"}},
      {"gif", "h264_nvenc",
       {"-c:v", "h264_nvenc", "-preset", "p3", "-tune", "ll", "-b:v", "6220800", "-pix_fmt", "yuv420p"}},
      {"mp4", "libopenh264", {"-c:v", "libopenh264", "-b:v", "6220800", "-pix_fmt", "yuv420p"}},
  };
  for (auto& r : rows) {
    s.Format = r.fmt;
    s.Enc = r.enc;
    EXPECT_EQ(recVideoArgs(s), r.want) << r.fmt << " " << r.enc;
  }
}

TEST(Rec, Extensions) {
  struct Row {
    const char* fmt;
    const char* enc;
    const char* seg;
    const char* fin;
  };
  const Row rows[] = {{"mp4", "libx264", ".mp4", ".mp4"},
                      {"mp4", "", ".webm", ".webm"},
                      {"webm", "libx264", ".webm", ".webm"},
                      {"gif", "libx264", ".mp4", ".gif"},
                      {"gif", "", ".webm", ".gif"}};
  for (auto& r : rows) {
    recSpec s;
    s.Format = r.fmt;
    s.Enc = r.enc;
    EXPECT_EQ(recSegExt(s), r.seg) << r.fmt << r.enc;
    EXPECT_EQ(recFinalExt(s), r.fin) << r.fmt << r.enc;
  }
  EXPECT_EQ(recWavName("/w/seg2.mp4"), "/w/seg2-sys.wav");
  EXPECT_EQ(recMergedName("/w/seg2.webm"), "/w/seg2-av.webm");
}

TEST(Rec, SegmentArgs) {
  recSpec s;
  s.Region = {10, 20, 640, 360};
  s.FPS = 25;
  s.Format = "mp4";
  s.Enc = "libx264";
  using V = std::vector<std::string>;
  V head = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y", "-f", "rawvideo", "-pixel_format", "yuv420p",
            "-video_size", "640x360", "-framerate", "25", "-i", "/dev/fd/3"};
  V x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p"};
  V want = head;
  want.insert(want.end(), {"-map", "0:v:0"});
  want.insert(want.end(), x264.begin(), x264.end());
  want.push_back("/w/seg1.mp4");
  EXPECT_EQ(recSegmentArgs("/w/seg1.mp4", s), want);

  // A source name with spaces and brackets stays one argument, unchanged.
  s.MicDevice = "alsa_input.usb-Mic [Front] (2).analog-stereo";
  want = head;
  want.insert(want.end(), {"-f", "pulse", "-thread_queue_size", "1024", "-i", s.MicDevice, "-map", "0:v:0", "-map",
                           "1:a:0"});
  want.insert(want.end(), x264.begin(), x264.end());
  want.insert(want.end(),
              {"-c:a", "aac", "-b:a", "160k", "-af", "aresample=async=1:first_pts=0", "-shortest", "/w/seg1.mp4"});
  EXPECT_EQ(recSegmentArgs("/w/seg1.mp4", s), want);

  // WebM takes Opus; a large area is scaled while it is recorded.
  s.Format = "webm";
  s.Region = {0, 0, 5120, 1440};
  auto a = recSegmentArgs("/w/seg1.webm", s);
  auto at = [&](const std::string& k) { return std::find(a.begin(), a.end(), k) - a.begin(); };
  ASSERT_LT(size_t(at("-vf")), a.size());
  EXPECT_EQ(a[at("-vf") + 1], "scale=4096:1152:flags=bilinear");
  EXPECT_EQ(a[at("-video_size") + 1], "5120x1440");
  EXPECT_EQ(a[at("-c:a") + 1], "libopus");
  EXPECT_EQ(a[at("-b:a") + 1], "128k");
}

TEST(Rec, SoundArgs) {
  recSpec s;
  s.Format = "mp4";
  s.Enc = "libx264";
  using V = std::vector<std::string>;
  V q = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y", "-i", "s.mp4", "-ignore_length", "1", "-i", "s.wav"};
  V want = q;
  want.insert(want.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k",
                           "-movflags", "+faststart", "-shortest", "o.mp4"});
  EXPECT_EQ(recSoundArgs("s.mp4", "s.wav", "o.mp4", s), want);
  s.MicDevice = "mic";
  s.Format = "webm";
  want = q;
  want.insert(want.end(), {"-filter_complex", "[0:a][1:a]amix=inputs=2:duration=first:normalize=0[a]", "-map",
                           "0:v:0", "-map", "[a]", "-c:v", "copy", "-c:a", "libopus", "-b:a", "128k", "-shortest",
                           "o.mp4"});
  EXPECT_EQ(recSoundArgs("s.mp4", "s.wav", "o.mp4", s), want);
}

TEST(Rec, JoinListAndFinishArgs) {
  EXPECT_EQ(recJoinList({"/tmp/a b/seg1.mp4", "/tmp/it's/seg2.mp4", "/tmp/back\\slash/seg3.mp4"}),
            "file '/tmp/a b/seg1.mp4'\nfile '/tmp/it'\\''s/seg2.mp4'\nfile '/tmp/back\\slash/seg3.mp4'\n");
  using V = std::vector<std::string>;
  V base = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y", "-f", "concat", "-safe", "0", "-i", "l.txt",
            "-c", "copy"};
  V want = base;
  want.insert(want.end(), {"-movflags", "+faststart", "j.MP4"});
  EXPECT_EQ(recConcatArgs("l.txt", "j.MP4", true), want);
  want = base;
  want.push_back("j.webm");
  EXPECT_EQ(recConcatArgs("l.txt", "j.webm", true), want);
  want = base;
  want.push_back("j.mp4");
  EXPECT_EQ(recConcatArgs("l.txt", "j.mp4", false), want);
  auto g = recGifArgs("j.mp4", "o.gif");
  EXPECT_EQ(g.back(), "o.gif");
  EXPECT_EQ(g[g.size() - 3], "-loop");
  EXPECT_NE(std::find(g.begin(), g.end(), "-an"), g.end());
}

// A WebM segment whose writer was stopped before its end (cut short here, as a killed writer
// leaves it, its sizes unknown) is copied by the repair into a file the join reads, and the
// copy's report counts its frames; one that holds no frame is told apart.
TEST(Rec, RepairOfASegmentThatWasNotFinished) {
  for (const char* t : {"ffmpeg", "ffprobe"})
    if (findOnPath(t).empty()) GTEST_SKIP() << t << " is not installed";
  auto d = makeTempDir("recfix");
  ASSERT_TRUE(d);
  std::string seg = joinPath(*d, "seg1.webm");
  auto made = runProcess({.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t",
                                   "8", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "0",
                                   "-crf", "34", "-pix_fmt", "yuv420p", "-f", "webm", "-live", "1", seg}});
  ASSERT_TRUE(made && made->status == 0);
  auto size = fileSize(seg);
  ASSERT_TRUE(size);
  ASSERT_EQ(::truncate(seg.c_str(), off_t(*size * 2 / 3)), 0);
  EXPECT_EQ(recFixedName(seg), joinPath(*d, "seg1-fixed.webm"));
  auto r = runProcess({.argv = [&] {
    auto a = recRepairArgs(seg, recFixedName(seg));
    a.insert(a.begin(), "ffmpeg");
    return a;
  }()});
  ASSERT_TRUE(r && r->status == 0) << (r ? r->errTail : r.error().text());
  int64_t frames = recCopiedFrames(r->out);
  EXPECT_GT(frames, 25);
  EXPECT_LT(frames, 200);
  std::string list = joinPath(*d, "list.txt");
  ASSERT_TRUE(writeFile(list, recJoinList({recFixedName(seg)})));
  auto j = runProcess({.argv = [&] {
    auto a = recConcatArgs(list, joinPath(*d, "joined.webm"), true);
    a.insert(a.begin(), "ffmpeg");
    return a;
  }()});
  EXPECT_TRUE(j && j->status == 0) << (j ? j->errTail : j.error().text());
  auto p = runProcess({.argv = {"ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                                "-of", "csv=p=0", joinPath(*d, "joined.webm")}});
  ASSERT_TRUE(p && p->status == 0);
  EXPECT_EQ(parseInt(trimSpace(p->out)), frames);

  EXPECT_EQ(recCopiedFrames("frame=0\nfps=0.0\nprogress=continue\nframe=12\nprogress=end\n"), 12);
  EXPECT_EQ(recCopiedFrames("frame=0\nprogress=end\n"), 0);
  EXPECT_EQ(recCopiedFrames(""), -1);
  (void)removeAll(*d);
}

TEST(Rec, LastLines) {
  EXPECT_EQ(lastLines("  a\nb\nc\nd\n\n", 3), "b | c | d");
  EXPECT_EQ(lastLines("only", 3), "only");
  EXPECT_EQ(lastLines("", 2), "");
  EXPECT_EQ(lastLines("x\ny", 1), "y");
}

TEST(Rec, StampOfTheWorkFolder) {
  const char* old = getenv("TZ");
  std::string keep = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(recStamp(1715005805), "20240506-143005");
  if (old) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Rec, BarPlace) {
  const recRegion mon{0, 0, 1920, 1080};
  struct Row {
    recRegion region;
    std::vector<recRegion> mons;
    int bw, bh;
    recBarPlace want;
  };
  const Row rows[] = {
      // The whole only monitor: its top centre, not clear.
      {mon, {mon}, 440, 60, {740, 12, false}},
      // The top half: the bottom centre, 60 above the bottom edge.
      {{0, 0, 1920, 540}, {mon}, 440, 60, {740, 960, true}},
      // A small area elsewhere: the top.
      {{0, 500, 100, 100}, {mon}, 440, 60, {740, 12, true}},
      // Edges touching do not overlap.
      {{0, 72, 1920, 1008}, {mon}, 440, 60, {740, 12, true}},
      // The region covers the first monitor: the second one's top.
      {mon, {mon, {1920, 0, 1280, 1024}}, 440, 60, {2340, 12, true}},
      // Larger DPI: 660 x 90.
      {{0, 0, 1920, 540}, {mon}, 660, 90, {630, 930, true}},
      // A monitor left of the origin.
      {{0, 0, 1920, 1080}, {mon, {-1280, 0, 1280, 720}}, 440, 60, {-860, 12, true}},
      // No monitors: the region's corner.
      {{30, 40, 100, 100}, {}, 440, 60, {30, 40, false}},
  };
  for (auto& r : rows) EXPECT_EQ(recBarPos(r.region, r.mons, r.bw, r.bh), r.want) << r.region.w << "x" << r.region.h;
}

// A source of one colour, counting its grabs; slow when asked.
struct colourSource : recFrameSource {
  uint8_t b, g, r;
  std::chrono::milliseconds delay;
  std::atomic<int>* grabs;
  colourSource(uint8_t b, uint8_t g, uint8_t r, std::chrono::milliseconds d, std::atomic<int>* n = nullptr)
      : b(b), g(g), r(r), delay(d), grabs(n) {}
  std::vector<uint8_t> px = std::vector<uint8_t>(16 * 16 * 4);
  Result<const uint8_t*> grab() override {
    std::this_thread::sleep_for(delay);
    for (int i = 0; i < 16 * 16; i++) px[i * 4] = b, px[i * 4 + 1] = g, px[i * 4 + 2] = r, px[i * 4 + 3] = 0;
    if (grabs) ++*grabs;
    return px.data();
  }
};

// Reads the pipe to its end on a thread; the byte count comes back.
// Black frames as fast as they are asked for.
Result<std::unique_ptr<recFrameSource>> blackFrames(const recRegion&, bool) {
  return std::unique_ptr<recFrameSource>(new colourSource(0, 0, 0, std::chrono::milliseconds(0)));
}

struct drain {
  std::thread t;
  size_t bytes = 0;
  std::string first;
  explicit drain(int fd) {
    t = std::thread([this, fd] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        if (first.size() < 8) first.append(buf, size_t(std::min<ssize_t>(n, 8)));
        bytes += size_t(n);
      }
      ::close(fd);
    });
  }
  void join() { t.join(); }
};

TEST(RecFeeder, KeepsTheClockWithRepeatsOfSlowFrames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  drain d(fds[0]);
  recFeeder f;
  std::atomic<int> grabs{0};
  // Each grab takes about two and a half slots of 20 frames a second.
  auto maker = [&grabs](const recRegion&, bool) -> Result<std::unique_ptr<recFrameSource>> {
    return std::unique_ptr<recFrameSource>(new colourSource(1, 2, 3, std::chrono::milliseconds(125), &grabs));
  };
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.start(maker, {0, 0, 16, 16}, false, 20, fds[1]));
  while (grabs < 6) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.stop();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  d.join();
  EXPECT_EQ(d.bytes % recI420Size(16, 16), 0u);
  int64_t frames = int64_t(d.bytes / recI420Size(16, 16));
  EXPECT_EQ(frames, f.frames());
  // A grab takes more than two slots, so at least one slot between two fresh frames is gone by and
  // holds the earlier frame again; no frame is ahead of the clock; every grab but one under way at
  // the stop is in the pipe.
  int64_t fresh = frames - f.repeats();
  EXPECT_GE(f.repeats(), fresh - 1);
  EXPECT_LE(frames, int64_t(secs * 20) + 1);
  EXPECT_GE(fresh, grabs - 1);
  EXPECT_LE(fresh, grabs);
  // The frames go as yuv420p: this dark colour's Y is 18.
  EXPECT_EQ(d.first.substr(0, 4), std::string("\x12\x12\x12\x12", 4));
}

// Frames numbered by their grab: grab n is grey 4n all over, whose Y rises with n.
struct numberedSource : recFrameSource {
  static constexpr int kSide = 512;  // 384 KiB a frame in yuv420p: the pipe holds a few
  std::vector<uint8_t> px = std::vector<uint8_t>(kSide * kSide * 4);
  std::atomic<int>* grabs;
  explicit numberedSource(std::atomic<int>* n) : grabs(n) {}
  Result<const uint8_t*> grab() override {
    uint8_t n = uint8_t(std::min(++*grabs * 4, 252));
    std::fill(px.begin(), px.end(), n);
    return px.data();
  }
};

TEST(RecFeeder, FramesWaitInTheirSlotsForAReaderThatIsBehind) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> grabs{0};
  std::atomic<bool> reading{false};
  // The reader takes nothing until the feeder has grabbed more frames than the pipe holds, then
  // checks each frame whole: a slot written again while its frame was still in the pipe would show.
  std::vector<uint8_t> seen;
  bool whole = true;
  std::thread reader([&] {
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int side = numberedSource::kSide;
    const size_t luma = size_t(side) * side, size = recI420Size(side, side);
    std::vector<uint8_t> frame(size);
    while (true) {
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fds[0], frame.data() + got, size - got);
        if (n <= 0) break;
        got += size_t(n);
      }
      if (got < size) {
        if (got) whole = false;
        break;
      }
      // One grey all over: one Y, and chroma 128.
      if (std::count(frame.begin(), frame.begin() + std::ptrdiff_t(luma), frame[0]) != std::ptrdiff_t(luma) ||
          std::count(frame.begin() + std::ptrdiff_t(luma), frame.end(), 128) != std::ptrdiff_t(size - luma))
        whole = false;
      seen.push_back(frame[0]);
    }
    ::close(fds[0]);
  });
  recFeeder f;
  auto maker = [&grabs](const recRegion&, bool) -> Result<std::unique_ptr<recFrameSource>> {
    return std::unique_ptr<recFrameSource>(new numberedSource(&grabs));
  };
  ASSERT_TRUE(f.start(maker, {0, 0, numberedSource::kSide, numberedSource::kSide}, false, 30, fds[1]));
  // Grabs go on while nothing is read: the frames wait in the free slots.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (grabs < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(grabs, 6);
  // Ten slots more with every slot taken: they are repeats, never a grab over a waiting frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(330));
  reading = true;
  while (grabs < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  f.stop(std::chrono::milliseconds(5000));
  reader.join();
  EXPECT_TRUE(whole) << "a frame changed on its way";
  ASSERT_EQ(int64_t(seen.size()), f.frames());
  // In the order grabbed; a repeat is the frame before it again, and counted as one.
  int64_t repeats = 0;
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_GE(seen[i], seen[i - 1]);
    if (seen[i] == seen[i - 1]) repeats++;
  }
  EXPECT_EQ(repeats, f.repeats());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], 19);  // the first grab's grey 4
}

// The stop's drain waits for a reader slow to start for as long as it says it is working, however
// long that is beside the stall time; one that takes nothing and does nothing is given up on.
TEST(RecFeeder, TheStopWaitsForAReaderAtWorkAndGivesUpOnOneThatIsNot) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "at work" : "idle");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    recFeeder f;
    ASSERT_TRUE(f.start(blackFrames, {0, 0, 16, 16}, false, 30, fds[1]));
    while (f.frames() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reader starts only after it has been asked whether it works several stall times over.
    std::atomic<int> asked{0};
    std::atomic<bool> go{false}, reading{false};
    std::unique_ptr<drain> d;
    std::thread starter([&] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (busy) d = std::make_unique<drain>(fds[0]);
      reading = busy;
    });
    f.stop(std::chrono::milliseconds(100), [&] {
      if (++asked >= 5) go = true;
      return busy && !reading;
    });
    go = true;
    starter.join();
    if (busy) {
      d->join();
      EXPECT_FALSE(f.gaveUp());
      EXPECT_EQ(int64_t(d->bytes), f.frames() * int64_t(recI420Size(16, 16)));
      EXPECT_GE(asked, 5);
    } else {
      EXPECT_TRUE(f.gaveUp());
      ::close(fds[0]);
    }
  }
}

TEST(RecFeeder, SourceThatCannotOpenFailsWithItsMessage) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  recFeeder f;
  auto maker = [](const recRegion&, bool) -> Result<std::unique_ptr<recFrameSource>> {
    return fail("could not reach the screen");
  };
  auto st = f.start(maker, {0, 0, 16, 16}, false, 30, fds[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not reach the screen");
  // Our end went with it: the reader sees the end at once.
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

TEST(RecFeeder, AnAreaOfOddSizeIsRefused) {
  for (recRegion r : {recRegion{0, 0, 17, 16}, recRegion{0, 0, 16, 15}, recRegion{0, 0, 0, 0}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    recFeeder f;
    bool made = false;
    auto maker = [&made](const recRegion&, bool) -> Result<std::unique_ptr<recFrameSource>> {
      made = true;
      return std::unique_ptr<recFrameSource>(new colourSource(0, 0, 0, std::chrono::milliseconds(0)));
    };
    auto st = f.start(maker, r, false, 30, fds[1]);
    ASSERT_FALSE(st) << r.w << "x" << r.h;
    EXPECT_EQ(st.error().text(), "the recording area is not valid");
    EXPECT_FALSE(made);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
    ::close(fds[0]);
  }
}

TEST(RecFeeder, AReaderThatGoesEndsTheFeeding) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  recFeeder f;
  ASSERT_TRUE(f.start(blackFrames, {0, 0, 16, 16}, false, 60, fds[1]));
  ::close(fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  f.stop();  // returns: no write blocks and no SIGPIPE ends us
  SUCCEED();
}

}  // namespace
}  // namespace mq
