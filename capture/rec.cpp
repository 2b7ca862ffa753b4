/*
 * Builds the ffmpeg argument lists of a recording, without the program name, along with the file
 * names and small texts that go with them. A recording is made in segments; each can get the
 * computer's sound mixed in or be repaired by a copy, then a list file joins them and the result
 * may become a GIF. recUsesVP9 decides codec, sound format and segment extension together, so
 * these always agree. Nothing is kept between calls. Argument order matters throughout, because
 * ffmpeg applies options to the next input or output named.
 */
#include "capture/rec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/str.h"

namespace mq {
namespace {

// "-y" overwrites an existing output without a question, which nobody would be there to answer;
// the others keep the error output down to real messages.
const std::vector<std::string> kQuiet = {"-hide_banner", "-nostats", "-loglevel", "warning", "-y"};

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The sound follows the container: Opus for WebM, AAC for MP4. "+faststart" moves the MP4 index to
// the front of the file and means nothing for WebM, so it is dropped there.
std::vector<std::string> audioCodec(const recSpec& s, bool faststart) {
  if (recUsesVP9(s)) return {"-c:a", "libopus", "-b:a", "128k"};
  std::vector<std::string> a = {"-c:a", "aac", "-b:a", "160k"};
  if (faststart) append(a, {"-movflags", "+faststart"});
  return a;
}

std::string withoutExt(const std::string& path) {
  std::string ext = extWithDot(path);
  return path.substr(0, path.size() - ext.size());
}

}  // namespace

std::string recFormatOK(std::string_view format) {
  std::string f = toLowerAscii(trimSpace(format));
  return f == "gif" || f == "webm" ? f : "mp4";
}

// The bit is cleared before the floor is applied: 101 gives 100, while 15 gives 14 and then 16.
int recEven(int v) { return std::max(v & ~1, 16); }

// The range is tested on the wide type, so a huge number cannot wrap into a valid rate when
// narrowed.
int recFps(long long fps) { return fps < 5 || fps > 60 ? 30 : int(fps); }

int recCountdown(long long seconds) { return seconds < 0 || seconds > 10 ? 3 : int(seconds); }

Result<recRegion> parseRegion(std::string_view raw, const recRegion& desktop) {
  std::string_view t = trimSpace(raw);
  recRegion r;
  if (t.empty() || t == "null" || t == "\"full\"") {
    // The desktop still passes the size check at the end, so with no screen at all this fails as
    // well.
    r = desktop;
  } else {
    auto v = jsonDecode(t);
    if (!v || !v->is_object()) return fail("the recording area is not valid");
    int64_t f[4];
    const char* keys[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; i++) {
      auto n = jint(*v, keys[i]);
      // Beyond any screen: refused before the sums below could wrap.
      if (!n || *n < -(int64_t(1) << 30) || *n > (int64_t(1) << 30)) return fail("the recording area is not valid");
      f[i] = *n;
    }
    if (f[2] <= 0 || f[3] <= 0) return fail("the recording area is not valid");
    // Clips in 64 bits. The right edge comes from the unclipped x: x -50 and w 100 on a desktop at
    // 0 give left 0, right 50 and so w 50, not 100.
    int64_t left = std::max<int64_t>(f[0], desktop.x), top = std::max<int64_t>(f[1], desktop.y);
    int64_t w = std::min<int64_t>(f[0] + f[2], int64_t(desktop.x) + desktop.w) - left;
    int64_t h = std::min<int64_t>(f[1] + f[3], int64_t(desktop.y) + desktop.h) - top;
    // An area wholly off the desktop gives a negative size, made 0 here and refused just below as
    // outside the screen.
    r = {int(left), int(top), int(std::max<int64_t>(w, 0)), int(std::max<int64_t>(h, 0))};
  }
  if (r.w < 16 || r.h < 16) return fail("the recording area is outside the screen");
  return r;
}

recSize recOutSize(const recRegion& r) {
  if (r.w <= 4096 && r.h <= 2304) return {r.w, r.h, false};
  // One factor for both sides keeps the shape, and the smaller one makes both fit: 5120 x 1440
  // gives min(0.8, 1.6), so 4096 x 1152.
  double s = std::min(4096.0 / r.w, 2304.0 / r.h);
  // The floor of 16 wins over the shape: 100000 x 16 would come out 0 high and becomes 4096 x 16.
  auto side = [&](int v) { return std::max(int(std::trunc(v * s)) & ~1, 16); };
  return {side(r.w), side(r.h), true};
}

std::string recBitrate(const recSpec& s) {
  recSize o = recOutSize(s.Region);
  // A tenth of a bit per pixel and frame, on the encoded size: 1920 x 1080 at 30 gives 6220800.
  // The product is taken in doubles, so it cannot overflow an int before the clamp.
  double br = std::trunc(double(o.w) * double(o.h) * double(s.FPS) * 0.1);
  br = std::clamp(br, 1000000.0, 25000000.0);
  return std::to_string(int64_t(br));
}

// The comparison is exact, so Format has to be in the form recFormatOK returns. A GIF with an
// H.264 encoder is recorded as H.264 first.
bool recUsesVP9(const recSpec& s) { return s.Format == "webm" || s.Enc.empty(); }

// VP9 and libx264 are steered by quality ("-crf", with "-b:v 0" for VP9), so the bit rate is
// worked out only after them. An encoder without its own branch gets the plain bit rate form.
std::vector<std::string> recVideoArgs(const recSpec& s) {
  if (recUsesVP9(s))
    return {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
            "-b:v", "0", "-crf", "34", "-pix_fmt", "yuv420p"};
  if (s.Enc == "libx264") return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p"};
  std::string br = recBitrate(s);
  if (s.Enc == "h264_mf") return {"-c:v", "h264_mf", "-rate_control", "cbr", "-b:v", br, "-pix_fmt", "yuv420p"};
  if (s.Enc == "h264_qsv") return {"-c:v", "h264_qsv", "-preset", "veryfast", "-b:v", br, "-pix_fmt", "nv12"};
  if (s.Enc == "h264_nvenc")
    return {"-c:v", "h264_nvenc", "-preset", "p3", "-tune", "ll", "-b:v", br, "-pix_fmt", "yuv420p"};
  return {"-c:v", s.Enc, "-b:v", br, "-pix_fmt", "yuv420p"};
}

std::string recSegExt(const recSpec& s) { return recUsesVP9(s) ? ".webm" : ".mp4"; }

std::string recFinalExt(const recSpec& s) {
  std::string f = recFormatOK(s.Format);
  // Without an H.264 encoder the segments are VP9 in WebM and are joined by copying, so the file
  // takes that extension. A GIF is encoded anew and keeps its own.
  if (f == "mp4" && s.Enc.empty()) return ".webm";
  return "." + f;
}

std::vector<std::string> recSegmentArgs(const std::string& out, const recSpec& s) {
  std::vector<std::string> a = kQuiet;
  // Our frames come on descriptor 3, opened as a file: ffmpeg stops reading its standard input (and
  // so obeying "q") once an input is named "pipe:".
  append(a, {"-f", "rawvideo", "-pixel_format", "yuv420p", "-video_size", sfmt("%dx%d", s.Region.w, s.Region.h),
             "-framerate", std::to_string(s.FPS), "-i", "/dev/fd/3"});
  bool mic = !s.MicDevice.empty();
  // The microphone must stay the second input, since the mapping below names it as input 1.
  if (mic) append(a, {"-f", "pulse", "-thread_queue_size", "1024", "-i", s.MicDevice});
  append(a, {"-map", "0:v:0"});
  if (mic) append(a, {"-map", "1:a:0"});
  recSize o = recOutSize(s.Region);
  // The frames come in at the region's own size, given above as "-video_size"; the scaling is done
  // inside ffmpeg.
  if (o.scaled) append(a, {"-vf", sfmt("scale=%d:%d:flags=bilinear", o.w, o.h)});
  append(a, recVideoArgs(s));
  if (mic) {
    append(a, audioCodec(s, false));
    // Fills or trims the sound to follow its timestamps and pads the start, so it begins at zero
    // with the picture.
    append(a, {"-af", "aresample=async=1:first_pts=0"});
    // The end of our frames ends the segment, sound and all: ffmpeg finishes the file once it has
    // taken every frame, where "q" would drop the frames it had not yet read.
    a.push_back("-shortest");
  }
  a.push_back(out);
  return a;
}

std::vector<std::string> recSoundArgs(const std::string& segment, const std::string& wav, const std::string& out,
                                      const recSpec& s) {
  std::vector<std::string> a = kQuiet;
  // The capture's header may still say 0 bytes (it ended before its last write): read to the end.
  append(a, {"-i", segment, "-ignore_length", "1", "-i", wav});
  // The test must match the one in recSegmentArgs: only a segment recorded with a microphone has
  // the sound "[0:a]" names. The mix ends with the segment's own sound, and "normalize=0" keeps
  // both at their volume.
  if (!s.MicDevice.empty()) append(a, {"-filter_complex", "[0:a][1:a]amix=inputs=2:duration=first:normalize=0[a]",
                                       "-map", "0:v:0", "-map", "[a]"});
  else append(a, {"-map", "0:v:0", "-map", "1:a:0"});
  append(a, {"-c:v", "copy"});
  append(a, audioCodec(s, true));
  append(a, {"-shortest", out});
  return a;
}

std::string recWavName(const std::string& segment) { return withoutExt(segment) + "-sys.wav"; }

std::string recMergedName(const std::string& segment) {
  return withoutExt(segment) + "-av" + extWithDot(segment);
}

std::string recFixedName(const std::string& segment) {
  return withoutExt(segment) + "-fixed" + extWithDot(segment);
}

// "-map 0" takes every stream, where ffmpeg would otherwise pick one of each kind. recCopiedFrames
// reads the report.
std::vector<std::string> recRepairArgs(const std::string& segment, const std::string& out) {
  std::vector<std::string> a = kQuiet;
  // The count of what was copied comes on standard output: a file that held no frame gives a
  // file of headers only, which no join can read.
  append(a, {"-progress", "pipe:1", "-i", segment, "-map", "0", "-c", "copy", out});
  return a;
}

// The report repeats its block as the copy goes on, so the last count wins: 0 and then 12 gives
// 12. A result of 0 means a report without frames, -1 no usable count.
int64_t recCopiedFrames(std::string_view progress) {
  int64_t n = -1;
  for (auto& raw : split(progress, "\n")) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with("frame=")) continue;
    if (auto v = parseInt(line.substr(6)); v && *v >= 0) n = *v;
  }
  return n;
}

std::string recJoinList(const std::vector<std::string>& segs) {
  // A backslash is a file-name character here, so only the quote needs its escape.
  std::string out;
  // The quote is closed, an escaped one added and the quote opened again: it's becomes 'it'\''s'.
  for (auto& p : segs) out += "file '" + replaceAll(p, "'", "'\\''") + "'\n";
  return out;
}

std::vector<std::string> recConcatArgs(const std::string& list, const std::string& out, bool faststart) {
  std::vector<std::string> a = kQuiet;
  // "-safe 0" lets absolute paths through, which the concat reader refuses by default. Copying
  // needs segments with matching streams.
  append(a, {"-f", "concat", "-safe", "0", "-i", list, "-c", "copy"});
  if (faststart && iequalsAscii(extWithDot(out), ".mp4")) append(a, {"-movflags", "+faststart"});
  a.push_back(out);
  return a;
}

std::vector<std::string> recGifArgs(const std::string& joined, const std::string& out) {
  std::vector<std::string> a = kQuiet;
  // The frames are split so that one branch builds the palette the other is drawn with. Width is
  // capped at 960 and never enlarged, with an even height: 1920 x 1080 becomes 960 x 540. The
  // quotes keep the comma in min() from ending the filter.
  append(a, {"-i", joined, "-an", "-vf",
             "fps=12,scale='min(960,iw)':-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];"
             "[b][p]paletteuse=dither=bayer:bayer_scale=4",
             "-loop", "0", out});
  return a;
}

std::string lastLines(std::string_view text, int n) {
  // Trimmed before the split, so blank lines at the end do not count among the last n.
  auto lines = split(trimSpace(text), "\n");
  if (n < 0) n = 0;
  // The size check keeps end() - n inside the list; with n at 0 all lines go and the result is
  // empty.
  if (lines.size() > size_t(n)) lines.erase(lines.begin(), lines.end() - n);
  return std::string(trimSpace(join(lines, " | ")));
}

std::string recStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

recBarPlace recBarPos(const recRegion& region, const std::vector<recRegion>& monitors, int bw, int bh) {
  auto clearOf = [&](int x, int y) {
    int64_t rr = int64_t(region.x) + region.w, rb = int64_t(region.y) + region.h;
    // Edges that touch count as clear: a bar from 12 to 72 misses a region that starts at 72. The
    // sums are 64-bit, so large coordinates cannot wrap.
    return rr <= x || region.x >= int64_t(x) + bw || y >= rb || region.y >= int64_t(y) + bh;
  };
  for (auto& m : monitors) {
    int x = m.x + (m.w - bw) / 2;
    // Top first, then bottom: on a 1080 high monitor a 60 high bar is tried at 12 and then at 1080
    // - 60 - 60 = 960.
    for (int y : {m.y + 12, m.y + m.h - bh - 60})
      if (clearOf(x, y)) return {x, y, true};
  }
  // Must come before front(), which needs a monitor in the list.
  if (monitors.empty()) return {region.x, region.y, false};
  auto& m = monitors.front();
  return {m.x + (m.w - bw) / 2, m.y + 12, false};
}

}  // namespace mq
