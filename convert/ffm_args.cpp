#include "convert/ffm_args.h"

#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/str.h"

namespace mq {

namespace {

struct audioRow {
  const char* target;
  const char* codec;  // the codec that may be copied into this target; "" for none
  std::initializer_list<const char*> encode;
};

const audioRow kAudioTargets[] = {
    {"mp3", "mp3", {"-c:a", "libmp3lame"}},
    {"wav", "pcm_s16le", {"-c:a", "pcm_s16le"}},
    {"flac", "flac", {"-c:a", "flac"}},
    {"aac", "aac", {"-c:a", "aac"}},
    {"m4a", "aac", {"-c:a", "aac"}},
    {"ogg", "vorbis", {"-c:a", "libvorbis"}},
    {"opus", "opus", {"-c:a", "libopus"}},
    {"wma", "wmav2", {"-c:a", "wmav2"}},
    {"aiff", "pcm_s16be", {"-c:a", "pcm_s16be"}},
    {"ac3", "ac3", {"-c:a", "ac3"}},
    {"amr", "amr_nb", {"-c:a", "libopencore_amrnb", "-ar", "8000", "-ac", "1"}},
    {"mka", "", {}},
};

// Codecs an MKA output takes unchanged (Matroska holds PCM of each depth, little-endian floating
// point among it; ffmpeg 5.1 writes no big-endian floating point there).
constexpr const char* kMkaCopy[] = {"mp3",       "aac",       "vorbis",    "opus",      "ac3",       "flac",
                                    "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_s16be", "pcm_s24be", "pcm_s32be",
                                    "pcm_f32le", "pcm_f64le", "pcm_u8",    "eac3",      "dts",       "alac"};
// The codecs a WAV or AIFF output takes unchanged, and what it makes of sound of more than 16 and
// more than 24 bits, and of floating-point sound: each is kept whole (WAV and AIFF hold 32-bit
// integers and floating point both).
struct pcmRow {
  const char* target;
  std::initializer_list<const char*> keep;
  const char* over16;
  const char* over24;
  const char* float32;
  const char* float64;
};
const pcmRow kPcmTargets[] = {
    {"wav", {"pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le", "pcm_u8"}, "pcm_s24le", "pcm_s32le",
     "pcm_f32le", "pcm_f64le"},
    {"aiff", {"pcm_s16be", "pcm_s24be", "pcm_s32be", "pcm_f32be", "pcm_f64be"}, "pcm_s24be", "pcm_s32be", "pcm_f32be",
     "pcm_f64be"},
};
// Floating-point sound, which a FLAC output holds only as integers (of 24 bits at most).
bool floatSound(std::string_view codec) { return codec.starts_with("pcm_f"); }
bool doubleSound(std::string_view codec) { return codec.starts_with("pcm_f64"); }
// What an MKA output makes of a stream it does not take as it is.
const char* mkaMade(std::string_view codec) {
  return !floatSound(codec) ? "flac" : doubleSound(codec) ? "pcm_f64le" : "pcm_f32le";
}
// Encoders that take at most two channels: more are mixed down to stereo rather than refused.
constexpr const char* kStereoTargets[] = {"wma"};

struct copyRow {
  const char* container;
  std::initializer_list<const char*> video;  // empty: any
  std::initializer_list<const char*> audio;  // empty: any
};

const copyRow kCopyTable[] = {
    {"mkv", {}, {}},
    {"mp4", {"h264", "hevc", "av1", "mpeg4"}, {"aac", "mp3", "ac3", "alac"}},
    // The m4v muxer refuses MP3: such sound is re-encoded to AAC.
    {"m4v", {"h264", "hevc", "mpeg4"}, {"aac", "ac3"}},
    {"mov",
     {"h264", "hevc", "mpeg4", "prores", "mjpeg"},
     {"aac", "mp3", "ac3", "alac", "pcm_s16le", "pcm_s16be", "pcm_s24le"}},
    {"3gp", {"h264", "mpeg4", "h263"}, {"aac", "amr_nb"}},
    {"webm", {"vp8", "vp9", "av1"}, {"vorbis", "opus"}},
    {"avi", {"mpeg4", "h264", "mjpeg", "msmpeg4v3"}, {"mp3", "ac3", "pcm_s16le", "aac"}},
    {"wmv", {"wmv1", "wmv2", "wmv3", "vc1", "msmpeg4v3"}, {"wmav1", "wmav2", "wmapro"}},
    {"flv", {"h264", "flv1"}, {"aac", "mp3"}},
    {"ts", {"h264", "hevc", "mpeg2video", "mpeg4"}, {"aac", "mp3", "ac3", "mp2", "eac3"}},
};

// Where a container keeps subtitles: the streams it takes as they are, and the text form it makes
// of other text subtitles (pictures cannot be made text); the containers not listed keep none.
struct subtitleRow {
  const char* container;
  std::initializer_list<const char*> copy;
  const char* text;
};
const subtitleRow kSubtitleTargets[] = {
    {"mkv", {"ass", "ssa", "subrip", "webvtt", "hdmv_pgs_subtitle", "dvd_subtitle", "dvb_subtitle"}, "ass"},
    {"mp4", {"mov_text"}, "mov_text"},
    {"mov", {"mov_text"}, "mov_text"},
    {"m4v", {"mov_text"}, "mov_text"},
    {"3gp", {"mov_text"}, "mov_text"},
    {"webm", {"webvtt"}, "webvtt"},
};
// Subtitle codecs that are text.
constexpr const char* kTextSubtitles[] = {"ass",     "ssa",   "subrip",   "srt",      "webvtt", "mov_text",
                                          "text",    "microdvd", "mpl2",  "jacosub",  "pjs",    "realtext",
                                          "sami",    "stl",   "subviewer", "subviewer1", "vplayer", "ttml"};

const subtitleRow* subtitleRowOf(std::string_view target) {
  for (const auto& r : kSubtitleTargets)
    if (target == r.container) return &r;
  return nullptr;
}

template <class List>
bool holds(const List& list, std::string_view v) {
  for (const char* x : list)
    if (v == x) return true;
  return false;
}

// An empty set takes any codec.
bool fits(std::initializer_list<const char*> set, std::string_view codec) { return set.size() == 0 || holds(set, codec); }

const copyRow* copyRowOf(std::string_view target) {
  for (const auto& r : kCopyTable)
    if (target == r.container) return &r;
  return nullptr;
}

void add(ffmArgs& a, std::initializer_list<std::string> items) { a.insert(a.end(), items); }
void add(ffmArgs& a, const ffmArgs& more) { a.insert(a.end(), more.begin(), more.end()); }

std::string num(long long v) { return std::to_string(v); }

// Digits with at most one point: a bit rate in kb/s.
bool decimalNumber(std::string_view s) {
  bool digit = false, point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !point) point = true;
    else return false;
  }
  return digit;
}

// The frames' rate as ffmpeg's fps filter takes it: a positive number or fraction, else "1", so that
// no option text can add a filter of its own.
std::string framesRate(const convOpts& o) {
  std::string t(trimSpace(o.Str("fps", "1")));
  size_t slash = t.find('/');
  auto positive = [](std::string_view s) {
    if (!decimalNumber(s)) return false;
    for (char c : s)
      if (c >= '1' && c <= '9') return true;
    return false;
  };
  bool ok = slash == std::string::npos ? positive(t)
                                       : positive(std::string_view(t).substr(0, slash)) &&
                                             positive(std::string_view(t).substr(slash + 1));
  return ok ? t : "1";
}

}  // namespace

std::vector<std::string> ffmTargetEncoders(std::string_view target) {
  for (const auto& r : kAudioTargets)
    if (target == r.target) {
      for (auto it = r.encode.begin(); it != r.encode.end(); ++it)
        if (std::string_view(*it) == "-c:a" && it + 1 != r.encode.end()) return {*(it + 1)};
      return {};
    }
  if (target == "webm") return {"libvpx-vp9", "libopus"};
  if (target == "wmv") return {"wmv2", "wmav2"};
  return {};
}

std::string ffmBitrate(std::string_view option) {
  std::string t(trimSpace(option));
  if (t.empty()) return "";
  return decimalNumber(t) ? t + "k" : t;
}

int ffmCRF(const convOpts& o) {
  long long crf = o.Int("crf", -1);
  if (crf >= 0) return static_cast<int>(std::min<long long>(crf, 51));
  long long q = o.Int("quality", 0);
  if (q <= 0) return -1;
  return static_cast<int>(51 - static_cast<double>(std::min<long long>(q, 100)) * 0.35 + 0.5);
}

double ffmDuration(const ffmInfo& probe, const convOpts& o) {
  double d = probe.Duration;
  double s = ffmParseTime(o.Str("start", ""));
  if (s > 0 && d > 0) d -= s;
  double t = ffmParseTime(o.Str("duration", ""));
  if (t > 0 && (d <= 0 || d > t)) d = t;
  return d < 0 ? 0 : d;
}

ffmArgs ffmTrimIn(const convOpts& o) {
  std::string s = o.Str("start", "");
  if (ffmParseTime(s) > 0) return {"-ss", s};
  return {};
}

ffmArgs ffmTrimOut(const convOpts& o) {
  std::string s = o.Str("duration", "");
  if (ffmParseTime(s) > 0) return {"-t", s};
  return {};
}

ffmArgs ffmAudioArgs(const std::string& in, const std::string& out, std::string_view target, const convOpts& o,
                     const ffmInfo& probe) {
  ffmArgs a = ffmTrimIn(o);
  add(a, {"-i", in});
  add(a, ffmTrimOut(o));
  // Matroska holds every audio stream of the source; the other targets hold one.
  const bool mka = target == "mka";
  add(a, {"-vn", "-map", mka ? "0:a" : "0:a:0", "-map_metadata", "0"});

  std::string codec;
  ffmArgs encode;
  for (const auto& r : kAudioTargets)
    if (target == r.target) {
      codec = r.codec;
      encode.assign(r.encode.begin(), r.encode.end());
    }
  const std::string bitrate = ffmBitrate(o.Str("bitrate", ""));
  const long long samplerate = o.Int("samplerate", 0), channels = o.Int("channels", 0);
  const bool asked = !bitrate.empty() || samplerate > 0 || channels > 0;
  const std::string& src = probe.ACodec;
  const bool mkaCopy = target == "mka" && holds(kMkaCopy, src);

  if (target == "mka" && !mkaCopy) {
    // Floating-point sound Matroska does not take as it is stays floating point.
    codec = mkaMade(src);
    encode = {"-c:a", codec};
  }
  // PCM targets take the PCM they hold as it is, and deeper sound than 16 bits in a deeper form.
  for (const auto& r : kPcmTargets) {
    if (target != r.target) continue;
    const char* deeper = floatSound(src) ? (doubleSound(src) ? r.float64 : r.float32)
                         : probe.Bits > 24 ? r.over24
                         : probe.Bits > 16 ? r.over16
                                           : nullptr;
    if (holds(r.keep, src)) codec = src;
    else if (deeper) codec = deeper;
    else break;
    encode = {"-c:a", codec};
  }

  // Each stream of an MKA output is copied when Matroska takes its codec, else made FLAC.
  std::vector<std::string> streams = probe.ACodecs;
  if (streams.empty()) streams.push_back(src);
  const bool allCopy = std::all_of(streams.begin(), streams.end(), [](const std::string& c) { return holds(kMkaCopy, c); });
  if (mka && !asked && streams.size() > 1 && !allCopy) {
    for (size_t i = 0; i < streams.size(); ++i)
      add(a, {"-c:a:" + num(static_cast<long long>(i)), holds(kMkaCopy, streams[i]) ? "copy" : mkaMade(streams[i])});
  } else if (!asked && ((mka && allCopy) || (!codec.empty() && codec == src))) {
    add(a, {"-c:a", "copy"});
  } else {
    add(a, encode);
    const long long quality = o.Int("quality", 0);
    auto rateOr = [&](const char* def) { add(a, {"-b:a", bitrate.empty() ? std::string(def) : bitrate}); };
    if (target == "mp3") {
      if (!bitrate.empty()) {
        add(a, {"-b:a", bitrate});
      } else {
        long long q = quality < 1 ? 2 : static_cast<long long>(9 - static_cast<double>(std::min<long long>(quality, 100)) * 0.09 + 0.5);
        add(a, {"-q:a", num(std::clamp<long long>(q, 0, 9))});
      }
    } else if (target == "ogg") {
      if (!bitrate.empty()) {
        add(a, {"-b:a", bitrate});
      } else {
        long long q = quality < 1 ? 5 : static_cast<long long>(static_cast<double>(std::min<long long>(quality, 100)) / 10 + 0.5);
        add(a, {"-q:a", num(std::clamp<long long>(q, 0, 10))});
      }
    } else if (target == "aac" || target == "m4a" || target == "wma") {
      rateOr("192k");
    } else if (target == "opus") {
      rateOr("128k");
    } else if (target == "ac3") {
      rateOr("384k");
    } else if (target == "amr") {
      add(a, {"-b:a", "12.2k"});
    }
    if (target != "amr") {
      if (samplerate > 0) add(a, {"-ar", num(samplerate)});
      if (channels > 0) add(a, {"-ac", num(holds(kStereoTargets, target) ? std::min<long long>(channels, 2) : channels)});
      else if (holds(kStereoTargets, target) && probe.Channels > 2) add(a, {"-ac", "2"});
    }
  }
  a.push_back(out);
  return a;
}

ffmArgs ffmH264Args(const std::string& encoder, int crf, const std::string& bitrate) {
  if (crf < 0) crf = 23;
  const std::string c = num(crf);
  if (!bitrate.empty()) {
    ffmArgs a{"-c:v", encoder, "-b:v", bitrate};
    if (encoder != "mpeg4" && encoder != "flv1") add(a, {"-pix_fmt", "yuv420p"});
    return a;
  }
  if (encoder == "libx264") return {"-c:v", "libx264", "-crf", c, "-preset", "medium", "-pix_fmt", "yuv420p"};
  if (encoder == "h264_nvenc")
    return {"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", c, "-b:v", "0", "-pix_fmt", "yuv420p"};
  if (encoder == "h264_qsv") return {"-c:v", "h264_qsv", "-global_quality", c, "-preset", "medium"};
  if (encoder == "h264_amf") return {"-c:v", "h264_amf", "-rc", "cqp", "-qp_i", c, "-qp_p", c, "-pix_fmt", "yuv420p"};
  if (encoder == "h264_mf") {
    int q = std::max(30, std::min(100, 100 - 2 * crf));
    return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", num(q), "-pix_fmt", "yuv420p"};
  }
  int q = std::max(2, std::min(31, crf * 8 / 23));
  return {"-c:v", encoder, "-q:v", num(q)};
}

ffmArgs ffmVideoArgs(const std::string& in, const std::string& out, std::string_view target, const convOpts& o,
                     const ffmInfo& probe, const std::string& h264) {
  ffmArgs a = ffmTrimIn(o);
  add(a, {"-i", in});
  add(a, ffmTrimOut(o));
  const bool audio = !o.Bool("mute", false) && probe.HasAudio;
  // Every audio track the container can hold, and the subtitles it can hold in a form of its own.
  std::vector<std::string> tracks = probe.ACodecs;
  if (tracks.empty() && audio) tracks.push_back(probe.ACodec);
  if (!audio) tracks.clear();
  if (target == "flv" && tracks.size() > 1) tracks.resize(1);
  const subtitleRow* subs = subtitleRowOf(target);
  std::vector<std::pair<size_t, std::string>> keptSubs;  // the stream and its codec argument
  for (size_t i = 0; subs && i < probe.SCodecs.size(); ++i) {
    const std::string& c = probe.SCodecs[i];
    if (holds(subs->copy, c)) keptSubs.emplace_back(i, "copy");
    else if (holds(kTextSubtitles, c)) keptSubs.emplace_back(i, subs->text);
  }
  add(a, {"-map", "0:v:0"});
  if (tracks.size() == 1) add(a, {"-map", "0:a:0"});
  else if (tracks.size() > 1) add(a, {"-map", "0:a"});
  for (const auto& [i, codec] : keptSubs) add(a, {"-map", "0:s:" + num(static_cast<long long>(i))});
  add(a, {"-map_metadata", "0"});

  const copyRow* row = copyRowOf(target);
  const int crf = ffmCRF(o);
  const std::string vbitrate = ffmBitrate(o.Str("bitrate", ""));
  const long long maxheight = o.Int("maxheight", 0);
  const long long fps = o.Int("fps", 0);
  const bool scaleDown = maxheight >= 1 && (probe.Height == 0 || probe.Height > maxheight);
  const bool copyVideo = !scaleDown && fps <= 0 && vbitrate.empty() && crf < 0 && probe.VCodec != "gif" &&
                         (!row || fits(row->video, probe.VCodec));

  ffmArgs filters;
  if (!copyVideo) {
    filters.push_back(scaleDown ? sfmt("scale=-2:min(ih\\,%d)", maxheight) : "scale=trunc(iw/2)*2:trunc(ih/2)*2");
    if (fps > 0) filters.push_back("fps=" + num(fps));
  }

  if (copyVideo) {
    add(a, {"-c:v", "copy"});
    if ((target == "mp4" || target == "mov" || target == "m4v") && probe.VCodec == "hevc") add(a, {"-tag:v", "hvc1"});
    // AVI holds H.264 as a byte stream with start codes; MP4 and MKV keep it length-prefixed.
    if (target == "avi" && probe.VCodec == "h264") add(a, {"-bsf:v", "h264_mp4toannexb"});
  } else if (target == "webm") {
    if (!vbitrate.empty()) add(a, {"-c:v", "libvpx-vp9", "-b:v", vbitrate});
    else add(a, {"-c:v", "libvpx-vp9", "-crf", num(crf < 0 ? 31 : std::min(crf + 8, 63)), "-b:v", "0"});
    add(a, {"-row-mt", "1", "-deadline", "good", "-cpu-used", "4", "-pix_fmt", "yuv420p"});
  } else if (target == "wmv") {
    add(a, ffmH264Args("wmv2", crf, vbitrate));
  } else {
    std::string enc = !h264.empty() ? h264 : target == "flv" ? "flv1" : "mpeg4";
    add(a, ffmH264Args(enc, crf, vbitrate));
  }
  if (!filters.empty()) add(a, {"-vf", join(filters, ",")});

  if (tracks.empty()) {
    a.push_back("-an");
  } else {
    const std::string abitrate = ffmBitrate(o.Str("abitrate", ""));
    // Each track is copied when the container takes its codec, else made in the container's own.
    for (size_t i = 0; i < tracks.size(); ++i) {
      const std::string opt = tracks.size() == 1 ? "-c:a" : "-c:a:" + num(static_cast<long long>(i));
      const std::string bopt = tracks.size() == 1 ? "-b:a" : "-b:a:" + num(static_cast<long long>(i));
      if (abitrate.empty() && !tracks[i].empty() && (!row || fits(row->audio, tracks[i]))) {
        add(a, {opt, "copy"});
      } else if (target == "webm") {
        add(a, {opt, "libopus", bopt, abitrate.empty() ? "128k" : abitrate});
      } else if (target == "wmv") {
        add(a, {opt, "wmav2", bopt, abitrate.empty() ? "160k" : abitrate});
        // The WMA encoder takes at most two channels.
        const int ch = i < probe.AChannels.size() ? probe.AChannels[i] : i == 0 ? probe.Channels : 0;
        if (ch > 2) add(a, {"-ac:a:" + num(static_cast<long long>(i)), "2"});
      } else {
        add(a, {opt, "aac", bopt, abitrate.empty() ? "160k" : abitrate});
      }
    }
  }
  for (size_t k = 0; k < keptSubs.size(); ++k) add(a, {"-c:s:" + num(static_cast<long long>(k)), keptSubs[k].second});
  if (target == "mov" || target == "mp4" || target == "3gp" || target == "m4v") add(a, {"-movflags", "+faststart"});
  a.push_back(out);
  return a;
}

ffmArgs ffmGifArgs(const std::string& in, const std::string& out, const convOpts& o) {
  long long fps = o.Int("fps", 12), width = o.Int("width", 480);
  // A rate or width of 0 or less would only make ffmpeg refuse the filter.
  if (fps <= 0) fps = 12;
  if (width <= 0) width = 480;
  ffmArgs a = ffmTrimIn(o);
  add(a, {"-i", in});
  add(a, ffmTrimOut(o));
  add(a, {"-an", "-vf",
          sfmt("fps=%d,scale=min(%d\\,iw):-1:flags=lanczos,split[s0][s1];[s0]palettegen=stats_mode=diff[p];[s1][p]"
               "paletteuse=dither=bayer:bayer_scale=5",
               fps, width),
          "-loop", "0", out});
  return a;
}

ffmArgs ffmFramesArgs(const std::string& in, const std::string& outDir, const convOpts& o) {
  ffmArgs a = ffmTrimIn(o);
  add(a, {"-i", in});
  add(a, ffmTrimOut(o));
  std::string dir = replaceAll(outDir, "%", "%%");
  if (!dir.ends_with('/')) dir += '/';
  add(a, {"-an", "-vf", "fps=" + framesRate(o), "-start_number", "1", dir + "frame_%05d.png"});
  return a;
}

ffmArgs ffmThumbArgs(const std::string& in, const std::string& out, double seconds) {
  ffmArgs a{"-ss", sfmt("%.3f", seconds < 0 ? 0.0 : seconds), "-i", in, "-an", "-frames:v", "1", "-update", "1"};
  if (iendsWith(out, ".jpg")) add(a, {"-q:v", "2"});
  a.push_back(out);
  return a;
}

}  // namespace mq
