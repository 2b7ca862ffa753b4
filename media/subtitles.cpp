/*
 * Reads subtitle text into a list of cues, and writes such a list out in another format.
 * convertSubs drives it: it decodes the input file, has parseSubs pick the reader, refuses an
 * empty list or a reversed cue, applies the time shift, sorts by start and hands the list to
 * formatSubs. The readers share one set of compiled patterns and saturating time arithmetic, so
 * huge numbers in a file end at the 64-bit limits. Text is brought to a small common markup on
 * reading for SubRip and WebVTT, and each writer here keeps or strips those tags as its format
 * needs.
 */
#include "media/subtitles.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "base/str.h"
#include "convcore/converter.h"
#include "media/textcodec.h"

namespace mq {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kLrcTextLimit = int64_t(256) << 20;

struct subPatterns {
  // Groups 1 to 4 are the start and 5 to 8 the end, in the order timeOf expects. The hours may be
  // left out, and both "." and "," are taken before the fraction.
  RE2 srtTime{R"((?:(\d+):)?(\d{1,2}):(\d{2})[.,](\d{1,3})\s*-->\s*(?:(\d+):)?(\d{1,2}):(\d{2})[.,](\d{1,3}))"};
  RE2 tag{R"(</?[a-zA-Z][^>]*>)"};
  // After the name only a blank or ">" may follow, so "<br>" is not taken for a "b" tag.
  RE2 keepTag{R"((?i)</?(i|b|u|font)(\s[^>]*)?>)"};
  // Only braces that open with a backslash match, so ordinary text such as "{laughs}" stays.
  RE2 assBlock{R"(\{\\[^}]*\})"};
  RE2 vttTag{R"(</?(c|v|lang|ruby|rt)(\.[^ >]*)?(\s[^>]*)?>|<\d+:\d{2}(?::\d{2})?\.\d{3}>)"};
  RE2 sbvTime{R"(^(\d+):(\d{2}):(\d{2})\.(\d{1,3}),(\d+):(\d{2}):(\d{2})\.(\d{1,3})\s*$)"};
  RE2 lrcTime{R"(\[(\d{1,3}):(\d{2})(?:[.:](\d{1,3}))?\])"};
  RE2 lrcWord{R"(<\d{1,3}:\d{2}(?:[.:]\d{1,3})?>)"};
  // Takes two line feeds at a time. With three in a row the third is left at the head of the next
  // block, where trimLF removes it.
  RE2 blockSep{R"(\n[ \t]*\n)"};
  RE2 vttFont{R"((?i)</?font[^>]*>)"};
  RE2 lrcOffset{R"((?i)^\[offset:\s*([+-]?\d+)\])"};
};

const subPatterns& pat() {
  // Built once on first use and never destroyed, so the patterns stay valid even while the program
  // shuts down.
  static const subPatterns* p = new subPatterns;
  return *p;
}

std::string_view sv(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

std::string entityRepl(std::string_view s) {
  // One pass over the text, so nothing is decoded twice: "&amp;lt;" gives "&lt;" and not "<". An
  // entity that is not in the table is copied as it stands.
  static constexpr std::pair<std::string_view, std::string_view> kEnt[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", " "}, {"&lrm;", ""}, {"&rlm;", ""}, {"&quot;", "\""},
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&')
      for (auto [from, to] : kEnt)
        if (s.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
    if (!hit) out += s[i++];
  }
  return out;
}

// Splits at every match of re.
std::vector<std::string_view> splitAt(std::string_view s, const RE2& re) {
  std::vector<std::string_view> parts;
  re2::StringPiece in(s.data(), s.size()), m;
  size_t from = 0;
  while (from <= s.size() && re.Match(in, from, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - s.data());
    parts.push_back(s.substr(from, at - from));
    from = at + m.size();
    if (m.empty()) ++from;
  }
  // A separator at the very end leaves an empty last part, so callers must cope with empty blocks.
  if (from <= s.size()) parts.push_back(s.substr(from));
  return parts;
}

std::string_view trimLF(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Cue text for the block formats: lines that are empty or hold only blanks would end the block.
std::string blockSafe(std::string_view text) {
  std::string out;
  for (auto line : split(text, "\n")) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Reads four groups: hours, minutes, seconds and fraction. A group that took no part in the match
// is empty and counts as 0, which is how a time without hours works.
int64_t timeOf(const re2::StringPiece* g) {
  return hmsms(digitsValue(sv(g[0])), digitsValue(sv(g[1])), digitsValue(sv(g[2])), sv(g[3]));
}

}  // namespace

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both values have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  // Neither factor is 0 when the product overflows, so comparing the signs is enough to choose the
  // limit.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

int64_t digitsValue(std::string_view d) {
  int64_t v = 0;
  for (char c : d) {
    // One character that is not a digit makes the whole value 0: "12a" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    v = satAdd(satMul(v, 10), c - '0');
  }
  return v;
}

int64_t roundSat(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // As a double this constant is 2^63, one more than kMax, so the comparison must include
  // equality. Casting such a value to int64_t would be undefined.
  if (v >= 9223372036854775807.0) return kMax;
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

int64_t hmsms(int64_t h, int64_t m, int64_t s, std::string_view frac) {
  // "5" becomes "500", "0512" is cut to "051", and an empty fraction becomes "000". With 1, 2 and
  // 3 for hours, minutes and seconds, "5" gives 3723500.
  std::string f(frac.substr(0, 3));
  while (f.size() < 3) f += '0';
  int64_t t = satMul(h, 3600000);
  t = satAdd(t, satMul(m, 60000));
  t = satAdd(t, satMul(s, 1000));
  return satAdd(t, digitsValue(f));
}

std::string clockText(int64_t ms, std::string_view sep) {
  // Negative times are written as 0. The two digits for hours are a minimum, so 360000000 ms
  // starts with "100:".
  if (ms < 0) ms = 0;
  return sfmt("%02d:%02d:%02d%s%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

const RE2& subTagRe() { return pat().tag; }

std::string stripTags(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, pat().tag, "");
  return s;
}

std::string cleanMarkup(std::string_view text) {
  std::string s(text);
  // Override blocks and WebVTT's own tags go first. The loop below then sees the remaining tags:
  // i, b, u and font stay, a br becomes a line break and others vanish, so
  // "<I>Hi</I><br><span>x</span>" gives "<i>Hi</i>", a line break and "x".
  RE2::GlobalReplace(&s, pat().assBlock, "");
  RE2::GlobalReplace(&s, pat().vttTag, "");
  std::string out;
  re2::StringPiece in(s), m;
  size_t from = 0;
  while (pat().tag.Match(in, from, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - s.data());
    out.append(s, from, at - from);
    std::string_view t = sv(m);
    if (RE2::FullMatch(m, pat().keepTag)) {
      // Only the name is put in lower case, because the writers look for tags such as "<i>"
      // literally; a font tag's attribute values keep their case.
      size_t nameEnd = t.find_first_of(" >");
      out += toLowerAscii(t.substr(0, nameEnd));
      out += t.substr(nameEnd);
    } else if (iequalsAscii(t, "<br>") || iequalsAscii(t, "<br/>") || iequalsAscii(t, "<br />")) {
      out += '\n';
    }
    from = at + m.size();
  }
  out.append(s, from);
  return out;
}

namespace {

bool allDigits(std::string_view s) {
  s = trimSpace(s);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One cue's timing from its line; false when the line holds none.
bool cueTiming(std::string_view line, int64_t& start, int64_t& end) {
  re2::StringPiece g[8];
  // A partial match, so cue settings after the end time do no harm. On false, start and end keep
  // their old values.
  if (!RE2::PartialMatch(line, pat().srtTime, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7])) return false;
  start = timeOf(g);
  end = timeOf(g + 4);
  return true;
}

std::string cueText(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::vector<std::string> rest(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to));
  // Entities are decoded after the tags are handled; the other way round, "&lt;b&gt;" written as
  // text would be read here as a tag. The outer trim removes blanks that dropped tags leave at the
  // ends.
  return trimmed(entityRepl(cleanMarkup(trimSpace(join(rest, "\n")))));
}

// The cues of one block of WebVTT lines, as the WebVTT parser collects them: a line holding "-->"
// is a cue's timing when it is the block's first line, or its second after an identifier; anywhere
// else it ends the cue before it and begins the next one, blank line or not.
void vttBlock(const std::vector<std::string>& lines, size_t at, subCues& cues) {
  while (at < lines.size()) {
    bool timed = false, seenArrow = false;
    int64_t start = 0, end = 0;
    size_t textFrom = at, j = at;
    for (size_t count = 1; j < lines.size(); ++j, ++count) {
      if (lines[j].find("-->") == std::string::npos) continue;
      // count starts again at 1 for each cue. A second arrow line right after a first one
      // therefore ends that cue with no text.
      if (count == 1 || (count == 2 && !seenArrow)) {
        seenArrow = true;
        timed = cueTiming(lines[j], start, end);
        textFrom = j + 1;
        continue;
      }
      break;
    }
    // A line with an arrow but no readable time leaves timed false, and the text under it is
    // dropped with it.
    if (timed) cues.push_back({start, end, cueText(lines, textFrom, j)});
    // The first line of a pass never reaches the break, so j is past at and the loop always moves
    // on.
    at = j;
  }
}

// The cues of one block of SubRip lines: a second timing line inside a cue's text begins the next
// cue (a blank line left out between them), together with the cue number just above it.
void srtBlock(const std::vector<std::string>& lines, subCues& cues) {
  size_t at = 0;
  while (at < lines.size()) {
    int64_t start = 0, end = 0;
    size_t timing = at;
    if (!cueTiming(lines[at], start, end)) {
      // A block with no timing on its first or second line gives no cue at all.
      if (at + 1 >= lines.size() || !cueTiming(lines[at + 1], start, end)) return;
      timing = at + 1;
    }
    size_t j = timing + 1, next = lines.size();
    int64_t s2, e2;
    for (; j < lines.size(); ++j)
      if (cueTiming(lines[j], s2, e2)) {
        // For the lines "1", timing, "Hi", "2", timing, the second timing is at j = 4 and the
        // number at 3, so next is 3 and the first cue's text is just "Hi".
        next = j > timing + 1 && allDigits(lines[j - 1]) ? j - 1 : j;
        break;
      }
    cues.push_back({start, end, cueText(lines, timing + 1, next)});
    at = next;
  }
}

}  // namespace

Result<subCues> parseSrtVtt(std::string_view text, bool webvtt) {
  subCues cues;
  bool first = true;
  for (std::string_view block : splitAt(text, pat().blockSep)) {
    auto lines = split(trimLF(block), "\n");
    if (lines.empty() || (lines.size() == 1 && lines[0].empty())) continue;
    const bool header = first && webvtt && lines[0].starts_with("WEBVTT");
    // Cleared only after a block with content, so blank lines before "WEBVTT" do not hide the
    // header.
    first = false;
    if (lines[0].starts_with("NOTE") || lines[0].starts_with("STYLE") || lines[0].starts_with("REGION")) continue;
    if (!webvtt) {
      srtBlock(lines, cues);
      continue;
    }
    // The header runs to its blank line, or to the first timing line when none comes before it.
    size_t at = 0;
    if (header)
      while (at < lines.size() && lines[at].find("-->") == std::string::npos) ++at;
    vttBlock(lines, at, cues);
  }
  return cues;
}

Result<subCues> parseSbv(std::string_view text) {
  subCues cues;
  for (std::string_view block : splitAt(text, pat().blockSep)) {
    auto lines = split(trimLF(block), "\n");
    if (lines.empty()) continue;
    re2::StringPiece g[8];
    // The first line must be a timing line from end to end, otherwise the whole block is passed
    // over. The text is kept as written, with no tags or entities touched.
    if (!RE2::FullMatch(lines[0], pat().sbvTime, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7])) continue;
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    cues.push_back({timeOf(g), timeOf(g + 4), trimmed(join(rest, "\n"))});
  }
  return cues;
}

Result<subCues> parseLrc(std::string_view text) {
  struct ln {
    int64_t t;
    std::string text;
  };
  std::vector<ln> lines;
  int64_t offset = 0, copied = 0;
  for (const std::string& raw : split(text, "\n")) {
    std::string_view line = trimSpace(raw);
    re2::StringPiece off;
    if (RE2::PartialMatch(line, pat().lrcOffset, &off)) {
      std::string_view o = sv(off);
      bool neg = o.starts_with('-');
      if (o.starts_with('-') || o.starts_with('+')) o.remove_prefix(1);
      // Takes effect from here on: lines already read keep the times they were given.
      offset = neg ? -digitsValue(o) : digitsValue(o);
      continue;
    }
    re2::StringPiece in(line.data(), line.size()), g[4];
    size_t from = 0, lastEnd = 0;
    std::vector<int64_t> times;
    while (pat().lrcTime.Match(in, from, line.size(), RE2::UNANCHORED, g, 4)) {
      size_t at = static_cast<size_t>(g[0].data() - line.data());
      // Time tags count only when the line opens with one. Other lines, such as "[ti:Name]", end
      // up with no times and are skipped below.
      if (times.empty() && at != 0) break;
      times.push_back(hmsms(0, digitsValue(sv(g[1])), digitsValue(sv(g[2])), sv(g[3])));
      from = lastEnd = at + g[0].size();
    }
    if (times.empty()) continue;
    std::string t(line.substr(lastEnd));
    RE2::GlobalReplace(&t, pat().lrcWord, "");
    t = trimmed(t);
    // Every time tag copies its line's text: a long line behind many tags would grow without bound.
    copied = satAdd(copied, satMul(int64_t(times.size()), int64_t(t.size())));
    if (copied > kLrcTextLimit) return fail("the LRC file repeats its lines into more than 256 MiB of text");
    for (int64_t tm : times) {
      // A positive offset makes lines come earlier: with 500, a tag at 12000 becomes 11500. kMin
      // cannot be negated, hence its own case, and times below 0 become 0.
      int64_t v = satAdd(tm, offset == kMin ? kMax : -offset);
      lines.push_back({v <= 0 ? 0 : v, t});
    }
  }
  // Lines with several tags come out of order, and the steps below need them by time. A stable
  // sort keeps lines of equal time in file order.
  std::stable_sort(lines.begin(), lines.end(), [](const ln& a, const ln& b) { return a.t < b.t; });
  subCues cues;
  for (auto& l : lines) {
    // End is 0 while a cue is still open. A time tag without text closes the cue before it: "A" at
    // 1000 followed by an empty line at 3000 ends at 3000.
    if (!l.text.empty())
      cues.push_back({l.t, 0, l.text});
    else if (!cues.empty() && cues.back().End == 0)
      cues.back().End = l.t;
  }
  // Cues still open last until the next one begins, and the last one gets 4000 ms.
  for (size_t i = 0; i < cues.size(); ++i)
    if (cues[i].End == 0) cues[i].End = i + 1 < cues.size() ? cues[i + 1].Start : satAdd(cues[i].Start, 4000);
  return cues;
}

std::string fmtSrt(const subCues& cues) {
  std::string out;
  int n = 0;
  for (const auto& c : cues)
    out += sfmt("%d\r\n%s --> %s\r\n%s\r\n\r\n", ++n, clockText(c.Start, ","), clockText(c.End, ","),
                replaceAll(blockSafe(c.Text), "\n", "\r\n"));
  return out;
}

std::string fmtVtt(const subCues& cues) {
  std::string out = "WEBVTT\n\n";
  for (const auto& c : cues) {
    std::string t = c.Text;
    // The font tags go before blockSafe runs, because a line that held nothing else is blank
    // afterwards and would end the cue.
    RE2::GlobalReplace(&t, pat().vttFont, "");
    // Only "&" is escaped; escaping "<" as well would turn the kept i, b and u tags into visible
    // text.
    out += sfmt("%s --> %s\n%s\n\n", clockText(c.Start, "."), clockText(c.End, "."),
                replaceAll(blockSafe(t), "&", "&amp;"));
  }
  return out;
}

std::string fmtSbv(const subCues& cues) {
  auto t = [](int64_t ms) {
    if (ms < 0) ms = 0;
    return sfmt("%d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  };
  std::string out;
  for (const auto& c : cues)
    out += sfmt("%s,%s\n%s\n\n", t(c.Start), t(c.End), blockSafe(trimSpace(stripTags(c.Text))));
  return out;
}

std::string fmtLrc(const subCues& cues) {
  auto t = [](int64_t ms) {
    // Adding 5 before the time is split rounds to the nearest 10 ms and carries properly: 1995
    // becomes 2000 and is written "[00:02.00]". Minutes run on past 59, as there is no field for
    // hours.
    ms = satAdd(std::max<int64_t>(ms, 0), 5);
    return sfmt("[%02d:%02d.%02d]", ms / 60000, ms / 1000 % 60, ms % 1000 / 10);
  };
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    std::string text = replaceAll(stripTags(cues[i].Text), "\n", " "), flat;
    bool space = false;
    for (char ch : text) {
      // A run of blanks becomes one space, including those that stood for line breaks.
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\f' || ch == '\v') {
        if (!space) flat += ' ';
        space = true;
      } else {
        flat += ch;
        space = false;
      }
    }
    out += t(cues[i].Start) + flat + "\n";
    // An empty timed line marks the end where a gap follows or no cue is left; parseLrc reads it
    // back as that cue's end. Otherwise the next cue's own line ends this one.
    if (i + 1 == cues.size() || cues[i].End < cues[i + 1].Start) out += t(cues[i].End) + "\n";
  }
  return out;
}

std::string fmtTxt(const subCues& cues, bool timestamps) {
  std::string out;
  for (const auto& c : cues) {
    if (timestamps) out += "[" + clockText(c.Start, ".").substr(0, 8) + "] ";
    out += trimSpace(stripTags(c.Text));
    out += '\n';
  }
  return out;
}

double fpsOpt(const convOpts& o) {
  // 0 stands for "no usable rate given", and parseMicroDVD then takes the rate the file declares,
  // or its default. Rates of 1 or less and values that are not finite count as not given.
  if (!o.has("fps")) return 0;
  auto v = parseDouble(trimSpace(o.Str("fps", "")));
  if (!v || !std::isfinite(*v) || *v <= 1) return 0;
  return *v;
}

Result<subCues> parseSubs(std::string_view text, std::string_view source, double fps) {
  // A byte order mark would otherwise sit in front of the first line and hide "WEBVTT" or a first
  // timing line from the readers, which also split at "\n" alone.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string t = normalizeNewlines(text, false);
  if (source == "srt" || source == "vtt") return parseSrtVtt(t, source == "vtt");
  if (source == "sbv") return parseSbv(t);
  if (source == "lrc") return parseLrc(t);
  if (source == "ass") return parseAss(t);
  if (source == "sub") return parseMicroDVD(t, fps);
  if (source == "ttml") return parseTtml(t);
  return fail("unknown subtitle format " + std::string(source));
}

std::string formatSubs(const subCues& cues, std::string_view target, const convOpts& o) {
  if (target == "srt") return fmtSrt(cues);
  if (target == "vtt") return fmtVtt(cues);
  if (target == "ass") return fmtAss(cues);
  if (target == "sbv") return fmtSbv(cues);
  if (target == "lrc") return fmtLrc(cues);
  if (target == "sub") return fmtMicroDVD(cues, o.Str("fps", "23.976"));
  // Any target not named above is written as plain text.
  return fmtTxt(cues, o.Bool("timestamps", false));
}

Status convertSubs(convCtx& ctx, const std::string& in, const std::string& out, std::string_view source,
                   std::string_view target) {
  auto data = readFile(in);
  if (!data) return std::unexpected(data.error());
  auto cues = parseSubs(decodeText(*data).text, source, fpsOpt(ctx.Opts));
  if (!cues) return std::unexpected(cues.error());
  if (cues->empty()) return fail("no subtitle cues found in " + std::string(source) + " file");
  // A cue that ends before it begins is shown by no player: its text would be lost without a word.
  for (size_t i = 0; i < cues->size(); ++i)
    if (const subCue& c = (*cues)[i]; c.End < c.Start)
      return fail(sfmt("cue %d of the %s file ends at %s, before it begins at %s", i + 1, source, clockText(c.End, "."),
                       clockText(c.Start, ".")));
  // The shift must follow the check above, since stopping at 0 would hide a reversed cue: 2000 to
  // 1000 moved by -3000 becomes 0 to 0. A cue pushed wholly before the start stays in the list as
  // 0 to 0.
  if (int64_t shift = ctx.Opts.Int("shift", 0); shift != 0)
    for (auto& c : *cues) {
      c.Start = std::max<int64_t>(satAdd(c.Start, shift), 0);
      c.End = std::max<int64_t>(satAdd(c.End, shift), 0);
    }
  // fmtLrc compares each cue with the next one and fmtSrt numbers them in list order, so both need
  // them sorted by start. Cues that start together keep their order.
  std::stable_sort(cues->begin(), cues->end(), [](const subCue& a, const subCue& b) { return a.Start < b.Start; });
  return writeFile(out, formatSubs(*cues, target, ctx.Opts));
}

void registerSubtitleConverters() {
  (void)pat();  // the patterns are built at start, not by the first conversion
  static constexpr std::string_view kSources[] = {"srt", "vtt", "ass", "sbv", "lrc", "sub", "ttml"};
  static constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
      {"srt", "lossless"},
      {"vtt", "lossless"},
      {"ass", "basic styling kept"},
      {"sbv", "formatting dropped"},
      {"lrc", "formatting dropped, timing to 10 ms lines"},
      {"sub", "formatting dropped"},
      {"txt", "text only"},
  };
  // Pairs every source with every target but itself: 7 times 7 less 6 gives 43 converters. "ttml"
  // is only read and "txt" only written.
  for (std::string_view s : kSources)
    for (auto [t, label] : kTargets) {
      if (t == s) continue;
      registerConverter(converter{.From = {std::string(s)},
                                  .To = std::string(t),
                                  .Cost = 1,
                                  .Label = std::string(label),
                                  .Run = [s = std::string(s), t = std::string(t)](convCtx& ctx, const std::string& in,
                                                                                  const std::string& out) {
                                    return convertSubs(ctx, in, out, s, t);
                                  }});
    }
}

}  // namespace mq
