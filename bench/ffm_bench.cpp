// ffmpeg conversions through our run against the very same ffmpeg argument list run bare:
//   a 10-minute WAV to MP3;
//   a 60 s 720p H.264 clip to MKV with maxheight 480 (re-encoded);
// two runs of each side, interleaved (they take seconds), then the per-file cost of ours (probe, start, progress reading)
// on a 2 s remux, nine interleaved runs of each side, median and spread in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/proc.h"
#include "bench/ratio.h"
#include "convert/ffm_run.h"

namespace {

using namespace mq;
using clock_ = std::chrono::steady_clock;

std::string g_dir;

double since(clock_::time_point t0) { return std::chrono::duration<double>(clock_::now() - t0).count(); }

bool ffmpeg(std::vector<std::string> args) {
  ProcSpec s;
  s.argv = {ffmPath(kFfmTools.ffmpeg), "-v", "error", "-y"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.captureOut = false;
  auto r = runProcess(s);
  if (!r || r->status != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->errTail.c_str() : r.error().text().c_str());
  return r && r->status == 0;
}

// The bare side: ffmpeg with the global arguments and the arguments our builders give.
bool bare(const ffmArgs& args) {
  ProcSpec s;
  s.argv = {ffmPath(kFfmTools.ffmpeg)};
  s.argv.insert(s.argv.end(), ffmGlobalArgs().begin(), ffmGlobalArgs().end());
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.captureOut = false;
  auto r = runProcess(s);
  return r && r->status == 0;
}

struct workload {
  std::string in, target;
  convOpts opts;
  Status (*run)(convCtx&, const std::string&, const std::string&);
};

// Our run into a fresh output, and the bare run of the argument list ours builds for it.
double timeOurs(const workload& w) {
  std::string out = g_dir + "/ours." + w.target;
  (void)removeAll(out);
  convCtx ctx;
  ctx.Ctx = newCancel();
  ctx.Opts = w.opts;
  ctx.Tmp = g_dir;
  auto t0 = clock_::now();
  Status st = w.run(ctx, w.in, out);
  double s = since(t0);
  if (!st) std::fprintf(stderr, "our run failed: %s\n", st.error().text().c_str());
  return st ? s : -1;
}

double timeBare(const workload& w) {
  std::string out = g_dir + "/bare." + w.target;
  (void)removeAll(out);
  auto probe = ffmProbe(nullptr, w.in);
  if (!probe) return -1;
  ffmArgs args = w.run == ffmAudioRun ? ffmAudioArgs(w.in, out, w.target, w.opts, *probe)
                                      : ffmVideoArgs(w.in, out, w.target, w.opts, *probe, ffmH264Encoder());
  auto t0 = clock_::now();
  bool ok = bare(args);
  return ok ? since(t0) : -1;
}

// Two runs of each side in the order ours, bare, bare, ours, so that a drifting machine load falls
// on both sides alike; each side's mean is kept.
void interleaved(benchmark::State& st, const char* ours, const char* peer, const workload& w) {
  double o = 0, b = 0;
  for (auto _ : st) {
    double o1 = timeOurs(w), b1 = timeBare(w), b2 = timeBare(w), o2 = timeOurs(w);
    if (o1 < 0 || o2 < 0 || b1 < 0 || b2 < 0) {
      st.SkipWithError("the run failed");
      return;
    }
    o = (o1 + o2) / 2, b = (b1 + b2) / 2;
    std::printf("%s: ours %.2f s and %.2f s, bare %.2f s and %.2f s\n", ours, o1, o2, b1, b2);
  }
  bench::seconds()[ours] = o;
  bench::seconds()[peer] = b;
  st.counters["ours_s"] = o;
  st.counters["bare_s"] = b;
}

workload wavToMp3() { return {g_dir + "/ten-minutes.wav", "mp3", {}, ffmAudioRun}; }
workload clipToMkv() {
  convOpts o;
  o.setNumber("maxheight", 480);
  return {g_dir + "/sixty-seconds.mp4", "mkv", o, ffmVideoRun};
}

void BM_WavToMp3(benchmark::State& st) { interleaved(st, "wav-ours", "wav-bare", wavToMp3()); }
void BM_H264ToMkv(benchmark::State& st) { interleaved(st, "mkv-ours", "mkv-bare", clipToMkv()); }
BENCHMARK(BM_WavToMp3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_H264ToMkv)->Iterations(1)->Unit(benchmark::kSecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PerFileCost(benchmark::State& st) {
  workload w{g_dir + "/two-seconds.mp4", "mkv", {}, ffmVideoRun};
  std::vector<double> ours, plain;
  for (auto _ : st) {
    for (int i = 0; i < 9; ++i) {
      ours.push_back(timeOurs(w) * 1000);
      plain.push_back(timeBare(w) * 1000);
    }
  }
  auto spread = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); };
  if (ours.empty() || std::find(ours.begin(), ours.end(), -1000.0) != ours.end()) {
    st.SkipWithError("the run failed");
    return;
  }
  std::printf("2 s remux: ours median %.1f ms (spread %.1f), bare ffmpeg median %.1f ms (spread %.1f), per-file cost %.1f ms\n",
              median(ours), spread(ours), median(plain), spread(plain), median(ours) - median(plain));
}
BENCHMARK(BM_PerFileCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!ffmAvailable()) {
    std::printf("ffmpeg and ffprobe are not installed: nothing to measure\n");
    return 0;
  }
  auto d = makeTempDir("mq-ffm-bench-");
  if (!d) return 1;
  g_dir = *d;
  std::printf("making the inputs...\n");
  bool ok = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=600", "-ac", "2", "-c:a", "pcm_s16le",
                    g_dir + "/ten-minutes.wav"}) &&
            ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=duration=60", "-t", "60",
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", g_dir + "/sixty-seconds.mp4"}) &&
            ffmpeg({"-i", g_dir + "/sixty-seconds.mp4", "-t", "2", "-c", "copy", g_dir + "/two-seconds.mp4"});
  if (!ok) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printRatio("10-minute WAV to MP3", "wav-ours", "wav-bare", "bare ffmpeg");
  bench::printRatio("60 s 720p H.264 to MKV at 480 lines", "mkv-ours", "mkv-bare", "bare ffmpeg");
  (void)removeAll(g_dir);
  return 0;
}
