// ffmpeg command lines: one argument list per conversion, built from the source's probe, the target
// and the options. Streams are copied whenever the source fits the target and nothing asked for
// re-encoding. The global arguments (ffmGlobalArgs) go in front when the run starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convcore/converter.h"
#include "convert/ffm_engine.h"

namespace mq {

using ffmArgs = std::vector<std::string>;

// The encoders a target is written with when its streams cannot be copied, where no other stands in
// for them (video falls back to ffmpeg's own MPEG-4 encoder, sound to its own AAC).
std::vector<std::string> ffmTargetEncoders(std::string_view target);
std::string ffmBitrate(std::string_view option);
int ffmCRF(const convOpts& o);
double ffmDuration(const ffmInfo& probe, const convOpts& o);
ffmArgs ffmTrimIn(const convOpts& o);
ffmArgs ffmTrimOut(const convOpts& o);

ffmArgs ffmAudioArgs(const std::string& in, const std::string& out, std::string_view target, const convOpts& o,
                     const ffmInfo& probe);
ffmArgs ffmH264Args(const std::string& encoder, int crf, const std::string& bitrate);
ffmArgs ffmVideoArgs(const std::string& in, const std::string& out, std::string_view target, const convOpts& o,
                     const ffmInfo& probe, const std::string& h264);
ffmArgs ffmGifArgs(const std::string& in, const std::string& out, const convOpts& o);
// The frames go to outDir/frame_00001.png ...; a "%" in outDir is written "%%" so that it is no pattern.
ffmArgs ffmFramesArgs(const std::string& in, const std::string& outDir, const convOpts& o);
ffmArgs ffmThumbArgs(const std::string& in, const std::string& out, double seconds);

}  // namespace mq
