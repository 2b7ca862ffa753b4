// The subtitle formats that carry more than timing: ASS/SSA, MicroDVD and TTML.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/str.h"
#include "base/xml.h"
#include "media/subtitles.h"

namespace mq {

namespace {

struct assPatterns {
  RE2 override{R"(\{[^}]*\})"};
  RE2 colour{R"(^\\(?:1c|c)&H([0-9A-Fa-f]{1,6})&?$)"};
  RE2 fontColour{R"((?i)<font[^>]*color\s*=\s*["']?#?([0-9a-f]{6})["']?[^>]*>)"};
  RE2 mdvdLine{R"(^\{(\d+)\}\{(\d+)\}(.*)$)"};
  RE2 mdvdCode{R"(\{[^}]*\})"};
};

const assPatterns& pat() {
  static const assPatterns* p = new assPatterns;
  return *p;
}

std::string_view sv(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

std::string assText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'N' || n == 'n') {
        out += '\n';
        ++i;
        continue;
      }
      if (n == 'h') {
        out += "\xC2\xA0";
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct assState {
  bool b = false, i = false, u = false;
  std::string colour;
  bool operator==(const assState&) const = default;
};

void closeTags(std::string& out, const assState& s) {
  if (!s.colour.empty()) out += "</font>";
  if (s.u) out += "</u>";
  if (s.i) out += "</i>";
  if (s.b) out += "</b>";
}

void openTags(std::string& out, const assState& s) {
  if (s.b) out += "<b>";
  if (s.i) out += "<i>";
  if (s.u) out += "<u>";
  if (!s.colour.empty()) out += "<font color=\"" + s.colour + "\">";
}

std::string pad6(std::string_view hex) {
  std::string h = toUpperAscii(hex);
  while (h.size() < 6) h.insert(h.begin(), '0');
  return h;
}

}  // namespace

int64_t assTime(std::string_view text) {
  static const RE2* re = new RE2(R"(^\s*(\d+):(\d{2}):(\d{2})[.:](\d{1,3})\s*$)");
  re2::StringPiece h, m, s, f;
  if (!RE2::FullMatch(text, *re, &h, &m, &s, &f)) return -1;
  std::string frac(sv(f));
  if (frac.size() == 2) frac += '0';
  return hmsms(digitsValue(sv(h)), digitsValue(sv(m)), digitsValue(sv(s)), frac);
}

std::string assToMarkup(std::string_view text) {
  std::string out;
  assState state, open;
  re2::StringPiece in(text.data(), text.size()), m;
  size_t from = 0;
  while (pat().override.Match(in, from, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    out += assText(text.substr(from, at - from));
    std::string_view body = sv(m).substr(1, m.size() - 2);
    auto pieces = split(body, "\\");
    for (size_t k = 1; k < pieces.size(); ++k) {
      std::string tag = "\\" + pieces[k];
      re2::StringPiece hex;
      if (tag == "\\i1") state.i = true;
      else if (tag == "\\i0") state.i = false;
      else if (tag == "\\b1" || tag.starts_with("\\b7")) state.b = true;
      else if (tag == "\\b0") state.b = false;
      else if (tag == "\\u1") state.u = true;
      else if (tag == "\\u0") state.u = false;
      else if (tag == "\\r") state = assState{};
      else if (RE2::FullMatch(tag, pat().colour, &hex)) {
        std::string bgr = pad6(sv(hex));
        state.colour = "#" + bgr.substr(4, 2) + bgr.substr(2, 2) + bgr.substr(0, 2);
      }
    }
    if (!(state == open)) {
      closeTags(out, open);
      openTags(out, state);
      open = state;
    }
    from = at + m.size();
  }
  out += assText(text.substr(from));
  closeTags(out, open);
  return std::string(trimSpace(out));
}

std::string markupToAss(std::string_view text) {
  std::string s = replaceAll(text, "\n", "\\N");
  // Colours first: their tags would otherwise be removed below with the other font tags.
  std::string withColour;
  {
    re2::StringPiece in(s), m[2];
    size_t from = 0;
    while (pat().fontColour.Match(in, from, s.size(), RE2::UNANCHORED, m, 2)) {
      size_t at = static_cast<size_t>(m[0].data() - s.data());
      withColour.append(s, from, at - from);
      std::string rgb = toUpperAscii(sv(m[1]));
      withColour += "{\\c&H" + rgb.substr(4, 2) + rgb.substr(2, 2) + rgb.substr(0, 2) + "&}";
      from = at + m[0].size();
    }
    withColour.append(s, from);
  }
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"<i>", "{\\i1}"}, {"</i>", "{\\i0}"}, {"<b>", "{\\b1}"}, {"</b>", "{\\b0}"},
      {"<u>", "{\\u1}"}, {"</u>", "{\\u0}"}, {"</font>", "{\\c}"},
  };
  std::string out;
  re2::StringPiece in(withColour), m;
  size_t from = 0;
  while (subTagRe().Match(in, from, withColour.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - withColour.data());
    out.append(withColour, from, at - from);
    for (auto [t, a] : kMap)
      if (sv(m) == t) out += a;
    from = at + m.size();
  }
  out.append(withColour, from);
  return out;
}

Result<subCues> parseAss(std::string_view text) {
  static const std::vector<std::string> kDefault = split("layer,start,end,style,name,marginl,marginr,marginv,effect,text", ",");
  std::vector<std::string> fields = kDefault;
  bool inEvents = false;
  subCues cues;
  size_t lineNo = 0;
  for (const std::string& raw : split(text, "\n")) {
    ++lineNo;
    std::string_view line = trimSpace(raw);
    if (line.starts_with('[') && line.ends_with(']')) {
      inEvents = iequalsAscii(line, "[Events]");
      continue;
    }
    if (!inEvents) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = toLowerAscii(trimSpace(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    if (key == "format") {
      fields.clear();
      for (auto& f : split(value, ",")) fields.push_back(toLowerAscii(trimSpace(f)));
      continue;
    }
    if (key != "dialogue") continue;
    if (value.starts_with(' ')) value.remove_prefix(1);
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < fields.size()) {
      size_t comma = value.find(',');
      if (comma == std::string_view::npos) break;
      parts.push_back(value.substr(0, comma));
      value.remove_prefix(comma + 1);
    }
    parts.push_back(value);
    if (parts.size() < fields.size()) continue;
    int64_t start = -1, end = -1;
    std::string_view body;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k] == "start") {
        start = assTime(parts[k]);
        // A start before the media's own is no time the other formats can hold: said, not dropped.
        std::string_view t = trimSpace(parts[k]);
        if (start < 0 && t.starts_with('-') && assTime(t.substr(1)) >= 0)
          return fail(sfmt("the ASS event on line %d starts at %s, before the media begins; no other subtitle format "
                           "can hold a time before 0:00:00.00",
                           lineNo, t));
      } else if (fields[k] == "end") {
        end = assTime(parts[k]);
      } else if (fields[k] == "text") {
        body = parts[k];
      }
    }
    if (start >= 0 && end >= 0) cues.push_back({start, end, assToMarkup(body)});
  }
  if (cues.empty() && text.find("[Events]") == std::string_view::npos)
    return fail("not an ASS/SSA file (no [Events] section)");
  return cues;
}

std::string fmtAss(const subCues& cues) {
  std::string out =
      "[Script Info]\nTitle: Converted by Marrowquill\nScriptType: v4.00+\nWrapStyle: 0\n"
      "ScaledBorderAndShadow: yes\nPlayResX: 1920\nPlayResY: 1080\n\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,Arial,64,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,3,1,2,40,40,50,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  auto t = [](int64_t ms) {
    int64_t cs = satAdd(std::max<int64_t>(ms, 0), 5) / 10;
    return sfmt("%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  };
  for (const auto& c : cues) out += sfmt("Dialogue: 0,%s,%s,Default,,0,0,0,,%s\n", t(c.Start), t(c.End), markupToAss(c.Text));
  return out;
}

Result<subCues> parseMicroDVD(std::string_view text, double fps) {
  struct raw {
    int64_t a, b;
    std::string t;
  };
  std::vector<raw> entries;
  double declared = 0;
  for (const std::string& l : split(text, "\n")) {
    re2::StringPiece a, b, t;
    if (!RE2::FullMatch(trimSpace(l), pat().mdvdLine, &a, &b, &t)) continue;
    int64_t fa = digitsValue(sv(a)), fb = digitsValue(sv(b));
    if (fa == 1 && fb == 1) {
      auto v = parseDouble(trimSpace(sv(t)));
      if (v && std::isfinite(*v) && *v > 1) {
        declared = *v;
        continue;
      }
    }
    entries.push_back({fa, fb, std::string(sv(t))});
  }
  if (entries.empty()) return fail("not a MicroDVD text subtitle (image-based VobSub .sub files are not supported)");
  double rate = fps > 0 ? fps : declared > 0 ? declared : 23.976;
  subCues cues;
  for (auto& e : entries) {
    bool italic = e.t.find("{y:i}") != std::string::npos || e.t.find("{Y:i}") != std::string::npos;
    std::string t = e.t;
    RE2::GlobalReplace(&t, pat().mdvdCode, "");
    t = replaceAll(t, "|", "\n");
    if (italic) t = "<i>" + t + "</i>";
    cues.push_back({roundSat(double(e.a) * 1000.0 / rate), roundSat(double(e.b) * 1000.0 / rate), std::move(t)});
  }
  return cues;
}

std::string fmtMicroDVD(const subCues& cues, std::string_view fps) {
  auto v = parseDouble(trimSpace(fps));
  double rate = v && std::isfinite(*v) && *v > 1 ? *v : 23.976;
  std::string out = "{1}{1}" + fmtNumber(rate) + "\n";
  for (const auto& c : cues) {
    std::string_view tt = trimSpace(c.Text);
    bool italic = tt.starts_with("<i>") && tt.ends_with("</i>");
    out += sfmt("{%d}{%d}%s%s\n", roundSat(double(c.Start) * rate / 1000.0), roundSat(double(c.End) * rate / 1000.0),
                italic ? "{y:i}" : "", replaceAll(stripTags(c.Text), "\n", "|"));
  }
  return out;
}

namespace {

// The latest time SRT's two-digit hours can write (WebVTT's writer here keeps to the same form).
constexpr int64_t kTtmlLatest = 99 * 3600000 + 59 * 60000 + 59 * 1000 + 999;
// Frames shorter than a millisecond, the unit SRT and WebVTT count in, would fall together.
constexpr double kTtmlMaxFrameRate = 1000;

}  // namespace

Result<int64_t> ttmlTime(std::string_view text, const ttmlRates& rates) {
  static const RE2* clock = new RE2(R"(^(\d+):(\d{2}):(\d{2})(?:[.,](\d+)|:(\d+)(?:\.(\d+))?)?$)");
  static const RE2* offset = new RE2(R"(^([\d.]+)(h|m|s|ms|f|t)$)");
  std::string_view t = trimSpace(text);
  // The value as the file writes it, cut short when it is long (the patterns let only digits through).
  auto shown = [&] { return t.size() <= 40 ? std::string(t) : std::string(t.substr(0, 40)) + "..."; };
  auto frameRate = [&](double fps) -> Status {
    if (fps <= kTtmlMaxFrameRate) return {};
    return fail(sfmt("the TTML time \"%s\" counts frames at %s a second: frames shorter than a millisecond cannot be "
                     "written in SRT or WebVTT",
                     shown(), fmtNumber(fps)));
  };
  auto within = [&](int64_t ms) -> Result<int64_t> {
    if (ms <= kTtmlLatest) return ms;
    return fail(sfmt("the TTML time \"%s\" is past 99:59:59.999, the latest time SRT and WebVTT can write", shown()));
  };
  re2::StringPiece h, m, s, frac, frames, sub;
  if (RE2::FullMatch(t, *clock, &h, &m, &s, &frac, &frames, &sub)) {
    int64_t base = hmsms(digitsValue(sv(h)), digitsValue(sv(m)), digitsValue(sv(s)), sv(frac));
    if (frames.empty()) return within(base);
    if (!rates.frameRateSet && sub.empty()) return within(satAdd(base, satMul(digitsValue(sv(frames)), 40)));
    const double fps = rates.frameRateSet ? rates.frameRate : 25;
    if (Status st = frameRate(fps); !st) return std::unexpected(st.error());
    const double f = double(digitsValue(sv(frames))) + (sub.empty() ? 0 : double(digitsValue(sv(sub))) / rates.subFrameRate);
    return within(satAdd(base, roundSat(f * 1000.0 / fps)));
  }
  re2::StringPiece num, unit;
  if (RE2::FullMatch(t, *offset, &num, &unit)) {
    auto v = parseDouble(sv(num));
    if (!v || !std::isfinite(*v)) return -1;
    if (unit == "f")
      if (Status st = frameRate(rates.frameRate); !st) return std::unexpected(st.error());
    double mul = unit == "h" ? 3600000.0 : unit == "m" ? 60000.0 : unit == "s" ? 1000.0 : unit == "ms" ? 1.0
               : unit == "f" ? 1000.0 / rates.frameRate : 1000.0 / rates.tickRate;
    return within(roundSat(*v * mul));
  }
  // Without a unit: seconds, or minutes and seconds, as lyrics and caption programs write them;
  // where the document counts frames or ticks of its own such a number could be either.
  static const RE2* bare = new RE2(R"(^(?:(\d+):)?(\d+(?:\.\d+)?)$)");
  re2::StringPiece mins, secs;
  if (RE2::FullMatch(t, *bare, &mins, &secs) && (mins.empty() || (secs.size() >= 2 && secs[1] != '.'))) {
    if (rates.frameRateSet || rates.tickRateSet)
      return fail(sfmt("the TTML time \"%s\" has no unit, and the document sets its own frame or tick rate: it could "
                       "count seconds, frames or ticks",
                       shown()));
    auto v = parseDouble(sv(secs));
    if (!v || !std::isfinite(*v)) return -1;
    const double m = mins.empty() ? 0 : double(digitsValue(sv(mins)));
    return within(roundSat(m * 60000.0 + *v * 1000.0));
  }
  return -1;
}

namespace {

// ttp:frameRate, ttp:subFrameRate, ttp:frameRateMultiplier and ttp:tickRate; a value that is
// not a positive number keeps its default.
ttmlRates ttmlRatesOf(const std::vector<XmlAttr>& attrs) {
  ttmlRates r;
  auto positive = [](std::string_view v) -> double {
    auto d = parseDouble(trimSpace(v));
    return d && std::isfinite(*d) && *d > 0 ? *d : 0;
  };
  double frame = 0, sub = 0, tick = 0, mul = 1;
  for (const auto& a : attrs) {
    const std::string_view n = xmlLocal(a.name);
    if (n == "frameRate") frame = positive(a.value);
    else if (n == "subFrameRate") sub = positive(a.value);
    else if (n == "tickRate") tick = positive(a.value);
    else if (n == "frameRateMultiplier") {
      auto parts = split(trimSpace(a.value), " ");
      if (parts.size() == 2 && positive(parts[0]) > 0 && positive(parts[1]) > 0) mul = positive(parts[0]) / positive(parts[1]);
    }
  }
  if (frame > 0) r.frameRate = frame, r.frameRateSet = true;
  r.frameRate *= mul;
  if (sub > 0) r.subFrameRate = sub;
  r.tickRateSet = tick > 0;
  // Without its own rate a tick is a sub-frame when the frame rate is given, else a second.
  r.tickRate = tick > 0 ? tick : r.frameRateSet ? r.frameRate * r.subFrameRate : 1;
  return r;
}

}  // namespace

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();  // the end of what never ends
constexpr int64_t kAbsent = -2;                                   // a timing attribute not given
constexpr size_t kTtmlDepth = 1000;
constexpr int64_t kTtmlTextLimit = int64_t(256) << 20;
constexpr std::string_view kAppleLyrics = "http://music.apple.com/lyric-ttml-internal";

// An open body, div, p or span: the interval it shows in, in milliseconds from the document's
// start, and where its next child begins.
struct ttmlScope {
  std::string local;
  int64_t begin = 0, end = kNever;
  bool seq = false;  // its children follow one another instead of starting with it
  int64_t next = 0;
  std::string closer;  // a span's closing tags
  bool dropped = false;  // a p whose timing cannot be read: no cue
};

// A piece of a cue's text (characters, a line break or a tag) and the interval it shows in.
struct ttmlPiece {
  std::string text;
  int64_t begin, end;
};

bool ttmlTimed(std::string_view local) { return local == "body" || local == "div" || local == "p" || local == "span"; }

// The cues of one p: one for the whole of it, or where its spans carry times of their own, one for
// each stretch in which what shows stays the same.
Status ttmlCues(const ttmlScope& p, const std::vector<ttmlPiece>& pieces, int64_t& budget, subCues& cues) {
  static const RE2* breaks = new RE2(R"([ \t\r\n]*\n[ \t\r\n]*)");
  auto clean = [&](std::string t) {
    RE2::GlobalReplace(&t, *breaks, "\n");
    return std::string(trimSpace(t));
  };
  auto within = [](int64_t b, int64_t e) -> Status {
    if (e <= kTtmlLatest) return {};
    return fail(sfmt("the TTML cue at %s lasts past 99:59:59.999, the latest time SRT and WebVTT can write",
                     clockText(b, ".")));
  };
  auto add = [&](int64_t b, int64_t e, std::string text) -> Status {
    if (Status st = within(b, e); !st) return st;
    cues.push_back({b, e, std::move(text)});
    return {};
  };
  const bool whole = std::all_of(pieces.begin(), pieces.end(),
                                 [&](const ttmlPiece& x) { return x.begin == p.begin && x.end == p.end; });
  if (whole) {
    if (p.end == kNever || p.begin > p.end) return {};  // never ends, or lies outside its container
    std::string text;
    for (const ttmlPiece& x : pieces) text += x.text;
    return add(p.begin, p.end, clean(std::move(text)));
  }
  // Each piece starts and stops showing at its own times; between two such moments the same
  // pieces show. Only what shows is joined, so the work follows the text written.
  std::vector<std::pair<int64_t, size_t>> starts, stops;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t b = std::max(pieces[i].begin, p.begin), e = std::min(pieces[i].end, p.end);
    if (b >= e) continue;
    starts.push_back({b, i});
    stops.push_back({e, i});
  }
  std::sort(starts.begin(), starts.end());
  std::sort(stops.begin(), stops.end());
  // Twice: first what the stretches add up to, against the budget, before any of it is made.
  for (const bool make : {false, true}) {
    std::set<size_t> showing;
    int64_t showingBytes = 0;
    size_t si = 0, ei = 0;
    const size_t first = cues.size();
    while (si < starts.size() || ei < stops.size()) {
      const int64_t at = std::min(si < starts.size() ? starts[si].first : kNever, ei < stops.size() ? stops[ei].first : kNever);
      for (; ei < stops.size() && stops[ei].first == at; ++ei) {
        showing.erase(stops[ei].second);
        showingBytes -= int64_t(pieces[stops[ei].second].text.size());
      }
      for (; si < starts.size() && starts[si].first == at; ++si) {
        showing.insert(starts[si].second);
        showingBytes += int64_t(pieces[starts[si].second].text.size());
      }
      const int64_t until = std::min(si < starts.size() ? starts[si].first : kNever, ei < stops.size() ? stops[ei].first : kNever);
      if (showing.empty() || until == kNever) continue;
      if (!make) {
        if ((budget -= showingBytes) < 0) return fail("the TTML file's timed spans repeat its text into more than 256 MiB");
        continue;
      }
      std::string text;
      for (size_t i : showing) text += pieces[i].text;
      text = clean(std::move(text));
      if (text.empty()) continue;
      if (cues.size() > first && cues.back().End == at && cues.back().Text == text) {
        if (Status st = within(cues.back().Start, until); !st) return st;
        cues.back().End = until;
        continue;
      }
      if (Status st = add(at, until, std::move(text)); !st) return st;
    }
  }
  return {};
}

}  // namespace

// Times are those of TTML's time containers: a body, div, p or span begins and ends relative to
// its parent (to its previous sibling's end in a "seq" parent), and shows only within its parent.
Result<subCues> parseTtml(std::string_view text) {
  XmlReader rd(text);
  XmlToken tok;
  subCues cues;
  ttmlRates rates;
  std::vector<ttmlScope> scopes(1);  // the document itself: from 0, without end
  std::vector<ttmlPiece> pieces;
  int64_t budget = kTtmlTextLimit;
  size_t cueAt = 0;  // the open p's place in scopes; 0 when none is open
  bool lineTimes = false;
  auto attr = [&](std::string_view name) -> const std::string* {
    for (auto& a : tok.attrs)
      if (xmlLocal(a.name) == name) return &a.value;
    return nullptr;
  };
  auto attrTime = [&](std::string_view name) -> Result<int64_t> {
    const std::string* v = attr(name);
    return v ? ttmlTime(*v, rates) : Result<int64_t>(kAbsent);
  };
  // Closes scopes down to and with the one at i; a p closed so gives its cues.
  auto closeTo = [&](size_t i) -> Status {
    while (scopes.size() > i) {
      ttmlScope& s = scopes.back();
      if (cueAt && s.local == "span" && !s.closer.empty()) pieces.push_back({s.closer, s.begin, s.end});
      if (cueAt == scopes.size() - 1) {
        cueAt = 0;
        if (!s.dropped)
          if (Status st = ttmlCues(s, pieces, budget, cues); !st) return st;
      }
      scopes.pop_back();
    }
    return {};
  };
  for (;;) {
    auto more = rd.next(tok);
    if (!more || !*more) break;  // the cues read before an XML error stand
    std::string_view local = xmlLocal(tok.name);
    if (tok.kind == XmlToken::Kind::Start) {
      if (local == "tt") {
        rates = ttmlRatesOf(tok.attrs);
        for (const auto& a : tok.attrs)
          if (a.value == kAppleLyrics) lineTimes = true;
        continue;
      }
      if (cueAt && local == "br") {
        pieces.push_back({"\n", scopes.back().begin, scopes.back().end});
        continue;
      }
      if (!ttmlTimed(local)) continue;
      // Lyrics as Apple writes them time each line from the song's start, whatever its div says,
      // and the times of its words say when each is sung, not when it shows.
      const bool untimed = lineTimes && local != "p";
      // A p inside a p: the open one is left, without a cue.
      if (local == "p" && cueAt) {
        scopes[cueAt].dropped = true;
        if (Status st = closeTo(cueAt); !st) return std::unexpected(st.error());
      }
      if (scopes.size() > kTtmlDepth) return fail("the TTML file nests its elements more than 1000 deep");
      Result<int64_t> b = kAbsent, e = kAbsent, d = kAbsent;
      if (!untimed) b = attrTime("begin"), e = attrTime("end"), d = attrTime("dur");
      for (const auto* r : {&b, &e, &d})
        if (!*r) return std::unexpected(r->error());
      ttmlScope& parent = scopes.back();
      ttmlScope s{.local = std::string(local)};
      const int64_t ref = parent.seq ? parent.next : parent.begin;
      // A time that cannot be read: the p gives no cue; a container's own timing is left unread.
      s.dropped = local == "p" && (*b == -1 || *e == -1 || *d == -1);
      const int64_t B = *b >= 0 ? *b : 0, E = *e >= 0 ? *e : kAbsent, D = *d >= 0 ? *d : kAbsent;
      if (E != kAbsent && E < B && ref != kNever && !s.dropped)
        return fail(sfmt("a TTML <%s> ends at %s, before it begins at %s", local, clockText(satAdd(ref, E), "."),
                         clockText(satAdd(ref, B), ".")));
      s.begin = ref == kNever ? kNever : satAdd(ref, B);
      s.end = parent.end;
      if (E != kAbsent || D != kAbsent) {
        s.end = kNever;
        if (E != kAbsent && ref != kNever) s.end = satAdd(ref, E);
        if (D != kAbsent && s.begin != kNever) s.end = std::min(s.end, satAdd(s.begin, D));
        s.end = std::min(s.end, parent.end);
      }
      if (const std::string* c = attr("timeContainer")) s.seq = trimSpace(*c) == "seq";
      s.next = s.begin;
      if (parent.seq) parent.next = s.end;
      if (local == "p") {
        pieces.clear();
        cueAt = scopes.size();
      } else if (cueAt && local == "span") {
        std::string opens;
        for (auto& a : tok.attrs) {
          std::string_view n = xmlLocal(a.name);
          if (n == "fontStyle" && a.value == "italic") opens += "<i>", s.closer.insert(0, "</i>");
          else if (n == "fontWeight" && a.value == "bold") opens += "<b>", s.closer.insert(0, "</b>");
          else if (n == "textDecoration" && a.value == "underline") opens += "<u>", s.closer.insert(0, "</u>");
        }
        if (!opens.empty()) pieces.push_back({opens, s.begin, s.end});
      }
      scopes.push_back(std::move(s));
    } else if (tok.kind == XmlToken::Kind::End) {
      if (!ttmlTimed(local)) continue;
      size_t i = scopes.size();
      while (i > 1 && scopes[i - 1].local != local) --i;
      if (i > 1)
        if (Status st = closeTo(i - 1); !st) return std::unexpected(st.error());
    } else if (tok.kind == XmlToken::Kind::Text && cueAt) {
      std::string t;
      for (char c : tok.text) {
        if (c == '\r') continue;
        t += c == '\n' || c == '\t' ? ' ' : c;
      }
      if (!t.empty()) pieces.push_back({std::move(t), scopes.back().begin, scopes.back().end});
    }
  }
  if (cues.empty()) return fail("no <p> cues with begin/end found in the TTML file");
  return cues;
}

}  // namespace mq
