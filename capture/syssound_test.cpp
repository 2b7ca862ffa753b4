#include "capture/syssound.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "convert/ffm_engine.h"
#include "media/image_testutil.h"
#include "platform/testpulse.h"

namespace mq {
namespace {

using imgtest::TempDir;
using namespace std::chrono_literals;
using testing::pulseClientEnv;
using testing::testPulse;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

TEST(SysSound, HeaderFromTheDeviceFormat) {
  struct row {
    pulseSpec spec;
    uint16_t tag, channels;
    uint32_t rate, avg;
    uint16_t align, bits;
  };
  const row rows[] = {
      {{pulseFormat::f32le, 48000, 2}, 3, 2, 48000, 384000, 8, 32},
      {{pulseFormat::s16le, 44100, 2}, 1, 2, 44100, 176400, 4, 16},
      {{pulseFormat::s32le, 48000, 1}, 1, 1, 48000, 192000, 4, 32},
      {{pulseFormat::f32le, 96000, 6}, 3, 6, 96000, 2304000, 24, 32},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(sfmt("%d Hz, %d channels", r.spec.rate, r.spec.channels));
    auto h = wavHeader(wavFormatOf(r.spec), wavTag(r.spec.format), 1000);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
    EXPECT_EQ(le32(&h[4]), 1036u);
    EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(&h[16]), 16u);
    EXPECT_EQ(le16(&h[20]), r.tag);
    EXPECT_EQ(le16(&h[22]), r.channels);
    EXPECT_EQ(le32(&h[24]), r.rate);
    EXPECT_EQ(le32(&h[28]), r.avg);
    EXPECT_EQ(le16(&h[32]), r.align);
    EXPECT_EQ(le16(&h[34]), r.bits);
    EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
    EXPECT_EQ(le32(&h[40]), 1000u);
  }
}

TEST(SysSound, HeaderSizesStopAtTheirLimit) {
  const struct {
    uint64_t size;
    uint32_t riff, data;
  } rows[] = {
      {0, 36, 0},
      {100, 136, 100},
      {0xFFFFFFFFull - 36, 0xFFFFFFFFu, 0xFFFFFFDBu},
      {0xFFFFFFFFull - 35, 0xFFFFFFFFu, 0xFFFFFFDCu},
      {0xFFFFFFFFull, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x100000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},  // would wrap to 0 and 36
      {5000000000ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  wavFormat f = wavFormatOf({pulseFormat::f32le, 48000, 2});
  for (auto& r : rows) {
    auto h = wavHeader(f, 3, r.size);
    EXPECT_EQ(le32(&h[4]), r.riff) << r.size;
    EXPECT_EQ(le32(&h[40]), r.data) << r.size;
  }
}

// ffprobe's view of a WAV file: codec, rate, channels, duration.
struct probed {
  std::string codec;
  int rate = 0, channels = 0;
  double duration = 0;
};
probed probe(const std::string& path) {
  probed p;
  auto r = runProcess({.argv = {"ffprobe", "-v", "error", "-show_streams", "-of", "json", path}});
  if (!r || r->status != 0) {
    ADD_FAILURE() << "ffprobe failed on " << path << (r ? ": " + r->errTail : "");
    return p;
  }
  auto j = jsonDecode(r->out);
  if (!j || !(*j)["streams"].is_array() || (*j)["streams"].empty()) {
    ADD_FAILURE() << "ffprobe gave no stream for " << path;
    return p;
  }
  auto& s = (*j)["streams"][0];
  p.codec = s.value("codec_name", "");
  p.rate = std::atoi(s.value("sample_rate", "0").c_str());
  p.channels = s.value("channels", 0);
  p.duration = std::atof(s.value("duration", "0").c_str());
  return p;
}

TEST(SysSound, FillKeepsTheFileWithTheClock) {
  if (findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffprobe is not installed (package ffmpeg)";
  TempDir dir;
  // 48 kHz stereo float: 8 bytes a frame, 7680 bytes are 20 ms.
  wavFormat f = wavFormatOf({pulseFormat::f32le, 48000, 2});
  const struct {
    uint64_t before;          // bytes of sound already written
    std::chrono::nanoseconds at;  // time since the start
    uint64_t after;           // bytes once the fill has run
  } rows[] = {
      {0, 0ms, 0},
      {0, 15ms, 0},             // less than 20 ms behind: the sound may still come
      {0, 1s, 384000},          // a whole second of silence, in whole frames
      {378000, 1s, 378000},     // 15 ms behind: nothing added
      {300000, 1s, 376800},     // the gap closed to within 20 ms, the sound kept
      {0, 10s, 3840000},        // a silent 10 s segment still has its length
      {0, 25020us, 9600},       // 1200.96 frames: cut toward zero
  };
  int i = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(i);
    std::string path = dir.file(sfmt("fill%d.wav", i++));
    auto w = wavWriter::create(path, f, 3);
    ASSERT_TRUE(w) << w.error().text();
    std::string sound(r.before, '\x11');
    ASSERT_TRUE(w->write(sound.data(), sound.size()));
    ASSERT_TRUE(w->fill(r.at));
    EXPECT_EQ(w->count(), r.after);
    ASSERT_TRUE(w->finish());
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 44 + r.after);
    EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(bytes->data()) + 40), r.after);
    EXPECT_EQ(bytes->find_first_not_of('\0', 44 + r.before), std::string::npos) << "the fill is silence";
    if (r.at == 10s) {
      EXPECT_NEAR(probe(path).duration, 10, 0.001);
    }
  }
  // Three channels of 16 bits: 6 bytes a frame, and the fill never splits one.
  auto w = wavWriter::create(dir.file("odd.wav"), wavFormatOf({pulseFormat::s16le, 44100, 3}), 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->fill(500ms + 10us));
  EXPECT_EQ(w->count(), 22050u * 6);
}

TEST(SysSound, NoServerIsNoPlaybackDevice) {
  TempDir dir;
  pulseClientEnv env("unix:" + dir.file("no-server"));
  auto s = startLoopback(dir.file("a.wav"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "there is no sound playback device");
  EXPECT_FALSE(pathExists(dir.file("a.wav")));
  Json d = recDevices();
  EXPECT_EQ(d["audio"], Json::array());
  EXPECT_EQ(d["ffmpeg"], ffmAvailable());
  EXPECT_EQ(d["system"], true);
  EXPECT_EQ(jsonEncode(d).find("\"audio\""), 1u) << "audio, ffmpeg, system in that order";
  EXPECT_EQ(recMicSource("Built-in Audio"), "Built-in Audio");
}

// When a capture surely ran: its clock starts between the call and the start's return, and its
// last fill comes between the stop's call and its return. A file that follows the clock is as long
// as the inner span and no longer than the outer, each within tol, however slow the machine.
struct span {
  using clk = std::chrono::steady_clock;
  clk::time_point begin = clk::now(), up, asked, done;
  void ready() { up = clk::now(); }
  void stopping() { asked = clk::now(); }
  void stopped() { done = clk::now(); }
  double inner() const { return std::chrono::duration<double>(asked - up).count(); }
  double outer() const { return std::chrono::duration<double>(done - begin).count(); }
};
void expectFollows(double duration, const span& ran, double tol) {
  EXPECT_GE(duration, ran.inner() - 0.02 - tol) << "the file falls behind the clock";
  EXPECT_LE(duration, ran.outer() + tol) << "the file runs ahead of the clock";
}

// One server for the real runs: sinks of several formats (the test picks the default one) and two
// sine sources as microphones.
class SysSoundReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!(why_ = testPulse::missing()).empty()) return;
    if (findOnPath("ffprobe").empty()) {
      why_ = "ffprobe is not installed (package ffmpeg)";
      return;
    }
    dir_ = new TempDir;
    server_ = new testPulse;
    std::string err = server_->start(dir_->path, {
        "module-null-sink sink_name=mqnull",
        "module-null-sink sink_name=mqf32 format=float32le rate=48000 channels=2",
        "module-null-sink sink_name=mqs32 format=s32le rate=48000 channels=1",
        "module-null-sink sink_name=mqs24 format=s24le rate=22050 channels=2",
        "module-sine-source source_name=mqmic1 frequency=440",
        "module-sine-source source_name=mqmic2 frequency=880",
    });
    if (!err.empty()) fail_ = err;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    ASSERT_TRUE(fail_.empty()) << fail_;
    env_.emplace(server_->server());
  }
  void TearDown() override { env_.reset(); }

  static void pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto r = server_->run(args);
    ASSERT_TRUE(r && r->status == 0) << join(args, " ") << ": " << (r ? r->errTail : r.error().text());
  }
  // A null sink renders ahead by the latency it had before the capture asked for 10 ms pieces (up
  // to 2 s, and its monitor gets them at once); a suspend and resume restarts its clock, so the
  // sound comes in our pieces from here on.
  static void restartClock(const std::string& sink) {
    pactl({"suspend-sink", sink, "1"});
    pactl({"suspend-sink", sink, "0"});
  }
  // Captures the default sink's monitor (sink) for that long; the times it surely ran within. A
  // suspended sink stays suspended.
  static span capture(const std::string& path, std::chrono::milliseconds len, const std::string& sink = "") {
    span ran;
    auto stop = startLoopback(path);
    ran.ready();
    EXPECT_TRUE(stop) << stop.error().text();
    if (!stop) return ran;
    if (!sink.empty()) restartClock(sink);
    std::this_thread::sleep_for(len);
    ran.stopping();
    auto res = (*stop)();
    ran.stopped();
    EXPECT_TRUE(res) << res.error().text();
    // A second stop does no more and says the same: it returns at once, where the first waited for
    // the capture's thread (a margin for a busy machine).
    auto t1 = std::chrono::steady_clock::now();
    auto again = (*stop)();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1000ms);
    EXPECT_EQ(bool(again), bool(res));
    return ran;
  }
  // A capture of the default sink with a moment of trouble in its middle.
  static span captureAcross(const std::string& path, const std::function<void()>& trouble) {
    pactl({"set-default-sink", "mqnull"});
    span ran;
    auto stop = startLoopback(path);
    ran.ready();
    EXPECT_TRUE(stop) << stop.error().text();
    if (!stop) return ran;
    restartClock("mqnull");
    std::this_thread::sleep_for(300ms);
    trouble();
    std::this_thread::sleep_for(500ms);
    ran.stopping();
    auto res = (*stop)();
    ran.stopped();
    EXPECT_TRUE(res) << res.error().text();
    return ran;
  }
  // python's wave module on a 16-bit file: "<frames> <peak> <rms> <crossings per second>" of the
  // first channel between from and to seconds.
  static std::vector<double> analyse(const std::string& path, double from, double to) {
    const char* py = R"(
import sys, wave, struct, math
w = wave.open(sys.argv[1])
assert w.getsampwidth() == 2, w.getsampwidth()
n, r, ch = w.getnframes(), w.getframerate(), w.getnchannels()
data = struct.unpack('<%dh' % (n * ch), w.readframes(n))
x = data[0::ch][int(float(sys.argv[2]) * r):int(float(sys.argv[3]) * r)]
peak = max((abs(v) for v in data), default=0)
rms = math.sqrt(sum(v * v for v in x) / len(x)) / 32768 if x else 0
cross = sum(1 for a, b in zip(x, x[1:]) if (a < 0) != (b < 0))
print(n, peak, rms, cross * r / max(len(x), 1))
)";
    auto res = runProcess({.argv = {"/usr/bin/python3", "-c", py, path, sfmt("%v", from), sfmt("%v", to)}});
    std::vector<double> out;
    if (!res || res->status != 0) {
      ADD_FAILURE() << "python could not read " << path << (res ? ": " + res->errTail : "");
      return {0, 0, 0, 0};
    }
    for (auto& f : split(trimSpace(res->out), " ")) out.push_back(std::atof(std::string(f).c_str()));
    if (out.size() != 4) out.assign(4, 0);
    return out;
  }

  static inline std::string why_, fail_;
  static inline TempDir* dir_ = nullptr;
  static inline testPulse* server_ = nullptr;
  std::optional<pulseClientEnv> env_;
};

TEST_F(SysSoundReal, ToneIsRecordedWithItsLength) {
  pactl({"set-default-sink", "mqnull"});
  // Three seconds of 1 kHz at half scale.
  std::string tone = dir_->file("tone.wav");
  auto made = runProcess({.argv = {"/usr/bin/python3", "-c", R"(
import sys, wave, struct, math
w = wave.open(sys.argv[1], 'wb')
w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(b''.join(struct.pack('<h', int(16384 * math.sin(2 * math.pi * 1000 * i / 44100))) for i in range(3 * 44100)))
)", tone}});
  ASSERT_TRUE(made && made->status == 0);
  // As in a recording, the capture runs first and the sound comes while it runs.
  std::string path = dir_->file("tone-rec.wav");
  span ran;
  auto stop = startLoopback(path);
  ran.ready();
  ASSERT_TRUE(stop) << stop.error().text();
  restartClock("mqnull");
  auto play = server_->spawn({"paplay", "--device=mqnull", tone});
  ASSERT_TRUE(play) << play.error().text();
  bool playing = false;
  for (int i = 0; i < 500 && !playing; i++) {
    auto r = server_->run({"pactl", "list", "short", "sink-inputs"});
    playing = r && !trimSpace(r->out).empty();
    if (!playing) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(playing) << "paplay did not start playing";
  std::this_thread::sleep_for(1500ms);
  ran.stopping();
  auto res = (*stop)();
  ran.stopped();
  ASSERT_TRUE(res) << res.error().text();
  kill(play->pid, SIGTERM);
  waitChild(play->pid);

  auto p = probe(path);
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.rate, 44100);
  EXPECT_EQ(p.channels, 2);
  expectFollows(p.duration, ran, 0.08);
  // The file's end is the stop; the tone is there from well after it began playing to well before
  // the stop (on a busy machine the last pieces may not have come by then).
  auto a = analyse(path, p.duration - 1.1, p.duration - 0.4);
  EXPECT_GT(a[2], 0.25) << "the tone is loud (rms of a half-scale sine is 0.35)";
  EXPECT_NEAR(a[3], 2000, 60) << "two zero crossings per cycle of 1 kHz";
}

TEST_F(SysSoundReal, SuspendedSinkGivesFullLengthOfSilence) {
  pactl({"set-default-sink", "mqnull"});
  // A suspended sink delivers nothing at all: the whole file is the fill.
  pactl({"suspend-sink", "mqnull", "1"});
  std::string path = dir_->file("quiet.wav");
  span ran = capture(path, 1000ms);
  pactl({"suspend-sink", "mqnull", "0"});
  auto p = probe(path);
  expectFollows(p.duration, ran, 0.08);
  auto a = analyse(path, 0, 1);
  EXPECT_GT(a[0], 0.9 * 44100);
  EXPECT_EQ(a[1], 0) << "nothing but silence";
}

TEST_F(SysSoundReal, LateSoundDoesNotFallBehind) {
  // The server stops for a moment; what it delivers afterwards is what was played meanwhile, and
  // no silence must have been put in its place.
  span ran = captureAcross(dir_->file("late.wav"), [] {
    kill(server_->pid(), SIGSTOP);
    std::this_thread::sleep_for(120ms);
    kill(server_->pid(), SIGCONT);
  });
  // Silence put in place of the late sound would make the file longer than the clock.
  expectFollows(probe(dir_->file("late.wav")).duration, ran, 0.06);
}

TEST_F(SysSoundReal, SoundThatCameWhileTheCaptureSleptIsNotPushedLater) {
  // This whole program stops for a moment, as on a busy machine, while the server goes on: what
  // waits for the capture afterwards was played meanwhile, so no silence may go before it.
  span ran = captureAcross(dir_->file("slept.wav"), [] {
    auto sleeper = spawnChild({.argv = {"/bin/sh", "-c", "kill -STOP $0; sleep 0.5; kill -CONT $0", std::to_string(getpid())}});
    ASSERT_TRUE(sleeper) << sleeper.error().text();
    waitChild(sleeper->pid);
  });
  expectFollows(probe(dir_->file("slept.wav")).duration, ran, 0.06);
}

TEST_F(SysSoundReal, HeaderFollowsTheSinkFormat) {
  const struct {
    const char* sink;
    const char* codec;  // ffprobe's name for what the header says
    int rate, channels;
  } rows[] = {
      {"mqnull", "pcm_s16le", 44100, 2},
      {"mqf32", "pcm_f32le", 48000, 2},
      {"mqs32", "pcm_s32le", 48000, 1},
      {"mqs24", "pcm_f32le", 22050, 2},  // 24-bit is asked for as float
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.sink);
    pactl({"set-default-sink", r.sink});
    std::string path = dir_->file(std::string(r.sink) + ".wav");
    span ran = capture(path, 300ms, r.sink);
    auto p = probe(path);
    EXPECT_EQ(p.codec, r.codec);
    EXPECT_EQ(p.rate, r.rate);
    EXPECT_EQ(p.channels, r.channels);
    expectFollows(p.duration, ran, 0.08);
  }
  pactl({"set-default-sink", "mqnull"});
}

TEST_F(SysSoundReal, MicrophonesByDescriptionDefaultFirst) {
  pactl({"set-default-source", "mqmic2"});
  auto r = server_->run({"pactl", "-f", "json", "list", "sources"});
  ASSERT_TRUE(r && r->status == 0);
  auto j = jsonDecode(r->out);
  ASSERT_TRUE(j && j->is_array());
  std::map<std::string, std::string> desc;
  for (auto& s : *j) desc[s.value("name", "")] = s.value("description", "");
  ASSERT_FALSE(desc["mqmic1"].empty());
  ASSERT_NE(desc["mqmic1"], desc["mqmic2"]);

  Json d = recDevices();
  EXPECT_EQ(d["audio"], Json::array({desc["mqmic2"], desc["mqmic1"]})) << d.dump();
  EXPECT_EQ(d["system"], true);
  EXPECT_EQ(recMicSource(desc["mqmic1"]), "mqmic1");
  EXPECT_EQ(recMicSource(desc["mqmic2"]), "mqmic2");
  EXPECT_EQ(recMicSource("mqmic1"), "mqmic1");
  EXPECT_EQ(recMicSource("Microphone [USB] (2)"), "Microphone [USB] (2)");
}

TEST(SysSound, NoDefaultSinkIsNoPlaybackDevice) {
  if (auto why = testPulse::missing(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  testPulse server;
  ASSERT_EQ(server.start(dir.path, {}), "");
  pulseClientEnv env(server.server());
  auto s = startLoopback(dir.file("a.wav"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "there is no sound playback device");
  EXPECT_FALSE(pathExists(dir.file("a.wav")));
}

TEST(SysSound, ServerGoneKeepsFillingToTheStop) {
  if (auto why = testPulse::missing(); !why.empty()) GTEST_SKIP() << why;
  if (findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffprobe is not installed (package ffmpeg)";
  TempDir dir;
  testPulse server;
  ASSERT_EQ(server.start(dir.path, {"module-null-sink sink_name=gone"}), "");
  pulseClientEnv env(server.server());
  span ran;
  auto stop = startLoopback(dir.file("a.wav"));
  ran.ready();
  ASSERT_TRUE(stop) << stop.error().text();
  std::this_thread::sleep_for(200ms);
  server.stop();
  std::this_thread::sleep_for(400ms);
  ran.stopping();
  auto res = (*stop)();
  ran.stopped();
  EXPECT_TRUE(res) << res.error().text();
  // The video it is merged with is cut to the sound: the sound has the whole length.
  expectFollows(probe(dir.file("a.wav")).duration, ran, 0.08);
}

}  // namespace
}  // namespace mq
