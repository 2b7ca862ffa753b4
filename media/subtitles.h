// Subtitles: one cue list between every reader and writer, the converters' driver with its time
// shift, and the shared time and markup helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace mq {

class convOpts;
struct convCtx;

// Times in whole milliseconds; Text breaks lines with "\n" and carries the tags i, b, u and font.
struct subCue {
  int64_t Start = 0;
  int64_t End = 0;
  std::string Text;
};
using subCues = std::vector<subCue>;

Status convertSubs(convCtx& ctx, const std::string& in, const std::string& out, std::string_view source,
                   std::string_view target);
Result<subCues> parseSubs(std::string_view text, std::string_view source, double fps);
std::string formatSubs(const subCues& cues, std::string_view target, const convOpts& options);
double fpsOpt(const convOpts& options);

// Saturating arithmetic on times: no input can overflow them.
int64_t satAdd(int64_t a, int64_t b);
int64_t satMul(int64_t a, int64_t b);
// A digit string as a number, the 64-bit limit when too long; 0 when empty.
int64_t digitsValue(std::string_view digits);
// The fraction is read as milliseconds from its first three digits, padded on the right with "0".
int64_t hmsms(int64_t h, int64_t m, int64_t s, std::string_view frac);
std::string clockText(int64_t ms, std::string_view sep);
std::string cleanMarkup(std::string_view text);
std::string stripTags(std::string_view text);
// Any tag of the cue markup: `</?[a-zA-Z][^>]*>`.
const re2::RE2& subTagRe();
// A number of milliseconds (or frames) from a double, halves away from zero, saturating.
int64_t roundSat(double v);

// WebVTT's blocks are read as its parser reads them; SubRip's leniently, in the same blocks.
Result<subCues> parseSrtVtt(std::string_view text, bool webvtt = false);
Result<subCues> parseSbv(std::string_view text);
Result<subCues> parseLrc(std::string_view text);
std::string fmtSrt(const subCues& cues);
std::string fmtVtt(const subCues& cues);
std::string fmtSbv(const subCues& cues);
std::string fmtLrc(const subCues& cues);
std::string fmtTxt(const subCues& cues, bool timestamps);

// ASS/SSA, MicroDVD and TTML.
int64_t assTime(std::string_view text);
std::string assToMarkup(std::string_view text);
std::string markupToAss(std::string_view text);
Result<subCues> parseAss(std::string_view text);
std::string fmtAss(const subCues& cues);
Result<subCues> parseMicroDVD(std::string_view text, double fps);
std::string fmtMicroDVD(const subCues& cues, std::string_view fps);
Result<subCues> parseTtml(std::string_view text);
// The timing parameters of a TTML document, from its root element.
struct ttmlRates {
  double frameRate = 30;  // frames a second, its multiplier applied
  bool frameRateSet = false;
  double subFrameRate = 1;
  double tickRate = 1;
  bool tickRateSet = false;
};
// Clock-time frames count 25 a second unless the document gives its frame rate. A number without
// a unit (and minutes:seconds), as some programs write, counts seconds when the document sets no
// frame or tick rate. -1 when malformed; an error for a time past what SRT and WebVTT can write, one
// in frames shorter than a millisecond, or one without a unit where a rate makes it ambiguous.
Result<int64_t> ttmlTime(std::string_view text, const ttmlRates& rates = {});

void registerSubtitleConverters();

}  // namespace mq
