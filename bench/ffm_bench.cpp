// Audio and video conversions, ours (the Convert screen's job through the bridge harness) against
// ffmpeg run bare with the same encoder arguments ours gives it, on the same input:
//   a WAV of some minutes to MP3;
//   a 720p H.264 clip to MKV with maxheight 480 (re-encoded);
//   a 2 s remux to MKV, where the difference is our cost per file (start, probe, progress).
// Usage: ffm_bench [--runs N] [--minutes M] [--seconds S]   (defaults 5 runs, 10 minutes, 60 s).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "bench/peer.h"
#include "convert/ffm_args.h"
#include "convert/ffm_engine.h"

namespace {

using namespace mq;
using bench::argAfter;
using bench::cmd;

bool ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {ffmPath(kFfmTools.ffmpeg), "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = bench::checkedRun({.argv = argv});
  if (!r.ok) std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
  return r.ok;
}

// The peer: ffmpeg with the arguments our builders give for this file, as a user would type them.
cmd bare(const std::string& in, const std::string& outDir, const std::string& target, const convOpts& o, bool video) {
  std::string out = outDir + "/bare." + target;
  auto probe = ffmProbe(nullptr, in);
  if (!probe) return {};
  ffmArgs args = video ? ffmVideoArgs(in, out, target, o, *probe, ffmH264Encoder())
                       : ffmAudioArgs(in, out, target, o, *probe);
  std::vector<std::string> argv = {ffmPath(kFfmTools.ffmpeg), "-hide_banner", "-y", "-nostdin", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  return {.name = "ffmpeg", .argv = argv, .fresh = outDir};
}

}  // namespace

int main(int argc, char** argv) {
  if (!ffmAvailable()) {
    std::printf("ffmpeg and ffprobe are not installed: nothing to measure\n");
    return 0;
  }
  const int runs = bench::runsArg(argc, argv, 5);
  const std::string minutes = argAfter(argc, argv, "--minutes", "10"), secs = argAfter(argc, argv, "--seconds", "60");
  bench::privateHome();
  const std::string dir = bench::tempName("ffm");
  (void)mkdirAll(dir);
  const std::string wav = dir + "/audio.wav", clip = dir + "/clip.mp4", remux = dir + "/two-seconds.mp4";
  std::printf("making the inputs (%s minutes of WAV, %s s of 720p H.264)...\n", minutes.c_str(), secs.c_str());
  bool ok = ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(std::atof(minutes.c_str()) * 60),
                    "-ac", "2", "-c:a", "pcm_s16le", wav}) &&
            ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=duration=" + secs, "-t",
                    secs, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip}) &&
            ffmpeg({"-i", clip, "-t", "2", "-c", "copy", remux});
  if (!ok) return 1;

  convOpts small;
  small.setNumber("maxheight", 480);
  bool all = true;
  all &= bench::compare("WAV (" + minutes + " minutes) to MP3", bench::oursConvert({wav}, "mp3", dir + "/ours-mp3"),
                        {bare(wav, dir + "/bare-mp3", "mp3", {}, false)}, {.runs = runs});
  all &= bench::compare("720p H.264 (" + secs + " s) to MKV at 480 lines",
                        bench::oursConvert({clip}, "mkv", dir + "/ours-mkv", {{"maxheight", 480}}),
                        {bare(clip, dir + "/bare-mkv", "mkv", small, true)}, {.runs = runs});
  all &= bench::compare("2 s remux to MKV (the difference is our cost per file)",
                        bench::oursConvert({remux}, "mkv", dir + "/ours-remux"),
                        {bare(remux, dir + "/bare-remux", "mkv", {}, true)}, {.runs = std::max(runs, 9), .warmup = 2});
  (void)removeAll(dir);
  return all ? 0 : 1;
}
