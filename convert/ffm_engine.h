// The ffmpeg engine: where ffmpeg and ffprobe are found (and the cache of the answer), their install
// into the engines folder, probing media files, time texts and the machine's H.264 encoder.
// The recorder uses ffmPath, ffmAvailable, ffmEnsure, ffmProbe and ffmParseEncoders directly.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/ourtemp.h"
#include "base/error.h"
#include "convert/engine_store.h"

namespace mq {

// The two programs, by the names they have on this system.
struct ffmToolNames {
  const char* ffmpeg;
  const char* ffprobe;
};
inline constexpr ffmToolNames kFfmTools{"ffmpeg", "ffprobe"};

struct ffmInfo {
  double Duration = 0;  // seconds; 0 when unknown
  bool HasVideo = false;  // a real video stream (cover pictures do not count)
  bool HasAudio = false;
  std::string VCodec{};
  std::string ACodec{};
  std::vector<std::string> ACodecs{};  // every audio stream's codec, in the file's order
  std::vector<int> AChannels{};        // and its channels (0 when unknown)
  std::vector<std::string> SCodecs{};  // every subtitle stream's codec, in the file's order
  int Width = 0, Height = 0;
  int Bits = 0;  // bits per sample of the first audio stream; 0 when unknown
  int Channels = 0;  // channels of the first audio stream; 0 when unknown
};

// The folders searched before PATH, in order: the engines folder's ffmpeg/bin and ffmpeg; the
// companion program's tools folders under the user's data folder and under /opt; then, below the
// executable's folder (when known), tools/ffmpeg/bin, tools/ffmpeg, tools, ffmpeg/bin and the folder
// itself. getenv reads one variable of the environment to use.
std::vector<std::string> ffmSearchDirs(const std::function<std::string(const char*)>& getenv,
                                       const std::string& exeDir);
// The first dir/name that is an executable file, or "".
std::string ffmFindIn(std::string_view name, const std::vector<std::string>& dirs);
// The full path of a tool (kFfmTools.ffmpeg or .ffprobe), or "" when it is not on the machine.
// Successful lookups are cached while their file exists. Safe from any thread.
std::string ffmPath(std::string_view name);
// Forgets the cached paths and the H.264 choice (after an install).
void ffmResetCache();
// Both programs are found: the readiness check of the engine "ffmpeg".
bool ffmAvailable();

// engUnzip's selection for an FFmpeg archive: "<top>/bin/<rest>" becomes "bin/<rest>"; all else is
// skipped.
bool ffmZipKeep(std::string_view stored, std::string& name);
// Installs the engine when ffmAvailable is false: downloads the archive pinned by the build setting,
// checks its digest, unpacks its bin folder and swaps it into the engines folder. The installer of
// the engine "ffmpeg".
Status ffmEnsure(const Cancel& ctx, const engProgress& progress);

// Probes the file in its confinement (base/sandbox.h), which shows ffprobe that file alone.
Result<ffmInfo> ffmProbe(const Cancel& ctx, const std::string& path);
Result<ffmInfo> ffmParseProbe(std::string_view json);
// Seconds of "90", "1:30", "1:02:03.5"; -1 for an empty text or one that is not a time.
double ffmParseTime(std::string_view text);
// Encoder names of the listing of "ffmpeg -hide_banner -encoders".
std::set<std::string> ffmParseEncoders(std::string_view text);
// The encoders that ffmpeg program lists (asked once per version of it); empty when it cannot be asked.
std::set<std::string> ffmListEncoders(const std::string& prog);
// libx264 when listed (no trial), else the first listed hardware encoder that passes trial, else "".
std::string ffmPickH264(const std::set<std::string>& listing, const std::function<bool(const std::string&)>& trial);
// The H.264 encoder of this machine, chosen on the first call.
std::string ffmH264Encoder();

// The demuxer names of a "-demuxers" or "-devices" listing (each as listed, "mov,mp4,m4a,..." whole).
std::vector<std::string> ffmParseFormats(std::string_view listing);
// The demuxers an input may be read by: those listed, less the devices and those that open other
// files or addresses than the one named (playlists, concatenation lists, picture patterns, session
// descriptions, manifests, filter graphs), joined with ",".
std::string ffmSafeDemuxers(const std::vector<std::string>& demuxers, const std::vector<std::string>& devices);
// What goes in front of an input of that program: the file protocol alone and the safe demuxers,
// asked of the program once per version of it. When it cannot be asked (it fails, or does not
// answer in time), an error: the program is not to run without them.
Result<std::vector<std::string>> ffmInputGuard(const std::string& prog);
// Tests only: how long the program may take to answer what it can do (0 restores 20 seconds).
void ffmSetAskLimitForTest(std::chrono::milliseconds limit);

// The download the build pins: address, SHA-256 and the address of the build's sources.
struct ffmDownloadSetting {
  std::string url, sha256, source;
};
ffmDownloadSetting ffmDownload();
// Tests only: replaces the build setting.
void ffmSetDownloadForTest(ffmDownloadSetting s);

}  // namespace mq
