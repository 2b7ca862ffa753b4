// The screen recorder's own rules: the recorded area, the sizes and bit rates, every ffmpeg command
// line it runs, the join list and where the control bar goes. Pure functions, no state.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mq {

// A rectangle in screen pixels.
struct recRegion {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const recRegion&, const recRegion&) = default;
};

// The effective settings of one recording.
struct recSpec {
  recRegion Region;
  int FPS = 30;
  bool Cursor = false;
  std::string MicDevice;  // the sound server's source name; empty: no microphone
  std::string Format = "mp4";  // "mp4", "webm" or "gif"
  std::string Enc;        // the chosen H.264 encoder; empty: none
};

// "gif" and "webm" stay, anything else is "mp4" (trimmed, any case).
std::string recFormatOK(std::string_view format);
// Even, by clearing the lowest bit, and at least 16.
int recEven(int v);
// 5 to 60 stay, anything else is 30.
int recFps(long long fps);
// 0 to 10 stay, anything else is 3.
int recCountdown(long long seconds);

// The area of the page's request (raw JSON: absent, null, "full" or {x, y, w, h}) clipped to the
// desktop.
Result<recRegion> parseRegion(std::string_view raw, const recRegion& desktop);

struct recSize {
  int w = 0, h = 0;
  bool scaled = false;
};
// The encoded size: above 4096 x 2304 scaled down into it, keeping the shape.
recSize recOutSize(const recRegion& r);
// Bits per second for the encoders without a quality setting, in decimal digits.
std::string recBitrate(const recSpec& s);
std::vector<std::string> recVideoArgs(const recSpec& s);
// Whether the segments are WebM (VP9): asked for, or no H.264 encoder.
bool recUsesVP9(const recSpec& s);
// ".webm" or ".mp4".
std::string recSegExt(const recSpec& s);
// The saved file's extension: ".gif", ".webm" or ".mp4" (".webm" for mp4 without H.264).
std::string recFinalExt(const recSpec& s);

// One segment: our frames arrive as raw yuv420p on descriptor 3, the microphone (when set) from the
// sound server.
std::vector<std::string> recSegmentArgs(const std::string& out, const recSpec& s);
// The segment with the computer's sound: as its only sound, or mixed with the microphone's.
std::vector<std::string> recSoundArgs(const std::string& segment, const std::string& wav, const std::string& out,
                                      const recSpec& s);
// The file name of a segment's sound and of the segment with it: seg1.mp4 -> seg1-sys.wav, seg1-av.mp4.
std::string recWavName(const std::string& segment);
std::string recMergedName(const std::string& segment);

// A segment that ffmpeg did not finish, copied into a whole file: seg1.webm -> seg1-fixed.webm, and
// the command line of that copy, which reports on standard output what it copied.
std::string recFixedName(const std::string& segment);
std::vector<std::string> recRepairArgs(const std::string& segment, const std::string& out);
// The last frame count of ffmpeg's progress report; -1 when it gave none.
int64_t recCopiedFrames(std::string_view progress);

// The concat list of the segments, one "file '<path>'" line each.
std::string recJoinList(const std::vector<std::string>& segs);
std::vector<std::string> recConcatArgs(const std::string& list, const std::string& out, bool faststart);
std::vector<std::string> recGifArgs(const std::string& joined, const std::string& out);

// The last n lines of the text joined with " | ".
std::string lastLines(std::string_view text, int n);
// "YYYYMMDD-HHMMSS" in local time: the work folder's name.
std::string recStamp(std::time_t t);

struct recBarPlace {
  int x = 0, y = 0;
  bool clear = false;
  friend bool operator==(const recBarPlace&, const recBarPlace&) = default;
};
// Where the bar of bw x bh goes: the top or bottom centre of the first monitor where it misses the
// recorded region; else the first monitor's top (not clear).
recBarPlace recBarPos(const recRegion& region, const std::vector<recRegion>& monitors, int bw, int bh);

}  // namespace mq
