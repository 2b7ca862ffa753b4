// ffmpeg runs: progress from its report, Stop kills it at once, failures in its own words; the five
// run functions and the registration of the engine "ffmpeg" with its converters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/core/converter.h"
#include "convert/ffm_args.h"

namespace mq {

// In front of every conversion's arguments.
const std::vector<std::string>& ffmGlobalArgs();

// The fraction done carried by one progress line, or nothing.
std::optional<double> ffmParseProgress(std::string_view line, double expected);

// Runs ffmpeg with the global arguments and args; expected is the output's length in seconds (0:
// unknown, only the final 1 is reported).
Status ffmRun(convCtx& ctx, const ffmArgs& args, double expected);

Status ffmAudioRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmVideoRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmGifRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmFramesRun(convCtx& ctx, const std::string& in, const std::string& out);
Status ffmThumbRun(convCtx& ctx, const std::string& in, const std::string& out);

// Registration step 3: the engine's check and installer, then its 47 converters.
void registerFfmpegConverters();

}  // namespace mq
