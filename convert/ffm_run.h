// ffmpeg runs: progress from its report, Stop kills it at once, failures in its own words; the five
// run functions and the registration of the engine "ffmpeg" with its converters.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/sandbox.h"
#include "convcore/converter.h"
#include "convert/ffm_args.h"

namespace mq {

// In front of every conversion's arguments.
const std::vector<std::string>& ffmGlobalArgs();

// The fraction done carried by one progress line, or nothing.
std::optional<double> ffmParseProgress(std::string_view line, double expected);

// How a run's ffmpeg sees its files (base/sandbox.h), and our names of them with the user's, for
// its error text.
struct ffmRunFiles {
  engineFiles files{};
  std::vector<std::pair<std::string, std::string>> names{};
  std::string create{};  // the output file, made empty before the run so it can be shown
};

// Runs ffmpeg with the global arguments and args, its input guarded (ffmInputGuard), in its
// confinement; expected is the output's length in seconds (0: unknown, only the final 1 is reported).
Status ffmRun(convCtx& ctx, const ffmArgs& args, double expected, const ffmRunFiles& files);

Status ffmAudioRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmVideoRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmGifRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmFramesRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmThumbRun(convCtx& ctx, const std::string& in, const std::string& out);

// Whether this machine's ffmpeg has the encoders the target needs (asked once per version of it);
// true while it is not installed, or cannot be asked.
bool ffmCan(std::string_view target);

// Registration step 3: the engine's check and installer, then its 50 converters.
void registerFfmpegConverters();

}  // namespace mq
