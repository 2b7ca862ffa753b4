/*
 * Turns loosely typed converter options into a bounded imgOpts, composes the note shown for a
 * source and target pair, and guesses a picture's format from its first bytes. Option parsing is
 * forgiving: a value that cannot be understood falls back to a default and is never reported as an
 * error. Words are matched through lowerTrim, so case and surrounding spaces do not matter. The
 * labels and word lists are driven by constant tables, and a new format usually means checking
 * several of them.
 */
#include "media/image_opts.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/str.h"

namespace mq {

namespace {

struct noteRow {
  std::string_view target;
  std::string_view note;
};

// First note, by target; other targets say "lossless", or "no further loss" for a JPEG source.
constexpr noteRow kTargetNotes[] = {
    {"jpg", "lossy"},
    {"gif", "256 colours"},
    {"ico", "resized to icon sizes"},
    {"pbm", "black and white"},
    {"pgm", "grayscale"},
    {"datauri", "text encoding of the image"},
};

// A pair earns "transparency flattened" only when the source is in this list and the target in the
// next.
constexpr std::string_view kAlphaSources[] = {"gif", "ico", "png", "qoi", "svg", "tga", "tiff", "webp"};
constexpr std::string_view kOpaqueTargets[] = {"bmp", "jpg", "pbm", "pgm", "ppm"};
// Sources that may hold 16-bit samples, and the targets that would otherwise claim to keep all
// while they hold 8 bits (PNG and TIFF keep 16).
constexpr std::string_view kDeepSources[] = {"png", "tiff", "ppm", "pgm", "pnm"};
// JPEG is absent, as its first note already says "lossy".
constexpr std::string_view kShallowTargets[] = {"bmp", "webp", "qoi", "tga", "ppm", "pgm"};
// Targets that hold one picture.
constexpr std::string_view kStillTargets[] = {"bmp", "jpg", "ico", "qoi", "tga", "ppm", "pgm", "pbm"};

struct namedColor {
  std::string_view name;
  rgbaColor c;
};
// Names are compared after lowering, so entries must be lower case. Green is 0, 128, 0 as in CSS,
// not full green.
constexpr namedColor kColorNames[] = {
    {"red", {255, 0, 0, 255}},     {"blue", {0, 0, 255, 255}},       {"none", {0, 0, 0, 0}},
    {"gray", {128, 128, 128, 255}}, {"grey", {128, 128, 128, 255}},  {"black", {0, 0, 0, 255}},
    {"green", {0, 128, 0, 255}},   {"white", {255, 255, 255, 255}}, {"transparent", {0, 0, 0, 0}},
};

struct flipWord {
  std::string_view word;
  bool h, v;
};
// The word "true" is listed so that a plain boolean flip option mirrors horizontally. Words must
// match whole: "hx" matches nothing.
constexpr flipWord kFlipWords[] = {
    {"h", true, false},  {"x", true, false},  {"true", true, false}, {"horizontal", true, false},
    {"v", false, true},  {"y", false, true},  {"vertical", false, true},
    {"hv", true, true},  {"vh", true, true},  {"xy", true, true},   {"both", true, true},
};

template <class Range>
bool contains(const Range& r, std::string_view s) {
  return std::find(std::begin(r), std::end(r), s) != std::end(r);
}

// Saturates instead of truncating: 4294967297 becomes INT_MAX, where a bare cast would give 1.
int clampInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool startsWith(std::string_view d, std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; }

}  // namespace

bool imgOpts::resizes() const {
  // Zero and negative values count as not set, and 100 percent counts as no resize.
  return width >= 1 || height >= 1 || maxside >= 1 || (percent >= 1 && percent != 100);
}

// Covers only changes asked for explicitly. Quality, background and autoorient do not count,
// though autoorient is on by default.
bool imgOpts::hasOps() const { return resizes() || grayscale || rotate != 0 || flipH || flipV; }

// Notes are joined in the order they are added, and the tests compare the exact text, so
// reordering the steps changes visible labels.
std::string imgLabel(std::string_view source, std::string_view target) {
  if (target == "png-frames") {
    // The frames are the source's own pixels: what is said of them is what its PNG would be told.
    std::vector<std::string> notes = {source == "jpg" ? "no further loss" : "lossless"};
    if (source == "svg") notes.emplace_back("rasterised");
    if (source == "ico") notes.emplace_back("largest size used");
    notes.emplace_back(source == "tiff" ? "one PNG per page" : "one PNG per frame");
    return join(notes, ", ");
  }
  std::vector<std::string> notes;
  std::string_view first;
  for (const auto& row : kTargetNotes)
    if (row.target == target) first = row.note;
  if (first.empty()) first = source == "jpg" ? "no further loss" : "lossless";
  notes.emplace_back(first);
  if (contains(kAlphaSources, source) && contains(kOpaqueTargets, target)) notes.emplace_back("transparency flattened");
  // A source converted to itself gets no depth note, so ppm to ppm stays plain "lossless".
  if (source != target && contains(kDeepSources, source) && contains(kShallowTargets, target))
    notes.emplace_back("8 bits per channel");
  // A PNG or WebP may be animated too: the targets that hold one picture, and those a WebP's frames
  // do not reach, keep its first frame.
  if ((source == "png" && contains(kStillTargets, target)) ||
      (source == "webp" && (contains(kStillTargets, target) || target == "png" || target == "gif" || target == "tiff")))
    notes.emplace_back("first frame if animated");
  if (source == "gif" && target != "gif" && target != "datauri") {
    notes.emplace_back("animation lost");
    notes.emplace_back("first frame only");
  } else if (source == "ico" && target != "datauri") {
    notes.emplace_back("largest size used");
  } else if (source == "svg") {
    // librsvg draws text, so the note only says the drawing becomes pixels.
    notes.emplace_back("rasterised");
  } else if (source == "tiff") {
    notes.emplace_back("first page only");
  }
  return join(notes, ", ");
}

std::string lowerTrim(std::string_view text) { return toLowerAscii(trimSpace(text)); }

// A missing key, a value of another kind or an unknown word gives def, so "maybe" yields true or
// false depending on the caller.
bool optBool(const convOpts& opts, std::string_view key, bool def) {
  auto it = opts.values().find(key);
  if (it == opts.values().end()) return def;
  const optValue& v = it->second;
  switch (v.kind) {
    case optValue::Boolean: return v.boolean;
    case optValue::Number: return v.number != 0;
    case optValue::Text: {
      std::string s = lowerTrim(v.text);
      if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
      if (s == "0" || s == "no" || s == "off" || s == "false") return false;
      return def;
    }
    default: return def;
  }
}

rgbaColor parseColor(std::string_view text, rgbaColor def) {
  std::string s = lowerTrim(text);
  if (s.empty()) return def;
  for (const auto& n : kColorNames)
    if (n.name == s) return n.c;
  if (s[0] == '#') s.erase(0, 1);
  // Doubles each digit of the short form: "#ABC" has become "abc" here and turns into "aabbcc",
  // which is 170, 187, 204.
  if (s.size() == 3) s = std::string{s[0], s[0], s[1], s[1], s[2], s[2]};
  if (s.size() != 6 && s.size() != 8) return def;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    if (d < 0) return def;
    // At most 8 digits of 4 bits reach this loop, so v fills its 32 bits without overflow.
    v = (v << 4) | uint32_t(d);
  }
  if (s.size() == 6) return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
  // With eight digits alpha comes last: "FF000080" is 255, 0, 0 with alpha 128.
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

imgOpts parseImgOpts(const convOpts& opts) {
  imgOpts o;
  o.quality = clampInt(opts.Int("quality", 90));
  o.width = clampInt(opts.Int("width", 0));
  o.height = clampInt(opts.Int("height", 0));
  o.maxside = clampInt(opts.Int("maxside", 0));
  o.percent = clampInt(opts.Int("percent", 0));
  o.stretch = optBool(opts, "stretch", false);
  o.grayscale = optBool(opts, "grayscale", false);
  o.autoorient = optBool(opts, "autoorient", true);
  o.keepexif = optBool(opts, "keepexif", true);
  o.background = parseColor(opts.Str("background", ""), rgbaColor{255, 255, 255, 255});
  // Records that the key is present, even with a null value, so a caller can tell a chosen 90 from
  // the default 90.
  o.qualitySet = opts.has("quality");
  o.quality = std::clamp(o.quality, 1, 100);
  if (long long dpi = opts.Int("dpi", 0); dpi > 0) o.dpi = static_cast<double>(dpi);
  long long r = opts.Int("rotate", 0);
  // The remainder of a negative number is negative in C++, so 360 is added and the remainder taken
  // again: -90 gives 270, and 450 gives 90.
  long long n = ((r % 360) + 360) % 360;
  // Rounds down to a quarter turn: 100 becomes 90, and -45, which is 315 by now, becomes 270.
  o.rotate = static_cast<int>(n - n % 90);
  std::string flip = lowerTrim(opts.Str("flip", ""));
  for (const auto& f : kFlipWords)
    if (f.word == flip) o.flipH = f.h, o.flipV = f.v;
  std::string sizes = opts.Str("sizes", "");
  if (!sizes.empty()) {
    std::vector<int> kept;
    size_t i = 0;
    while (i < sizes.size()) {
      // "x" separates too, so "16x16" yields 16 twice. Duplicates and order are kept.
      size_t j = sizes.find_first_of(" ,;x", i);
      if (j == std::string::npos) j = sizes.size();
      if (j > i) {
        auto v = parseInt(std::string_view(sizes).substr(i, j - i));
        // Words that are not numbers and sizes outside 1 to 256 are skipped one by one without
        // dropping the rest.
        if (v && *v >= 1 && *v <= 256) kept.push_back(static_cast<int>(*v));
      }
      i = j + 1;
    }
    // If nothing usable remains, the default list stays rather than an empty one.
    if (!kept.empty()) o.sizes = std::move(kept);
  }
  return o;
}

// Content is tested before the hint, so a PNG named .jpg is still "png". The hint decides only
// where the bytes are inconclusive, and "" means unknown.
std::string sniffImage(std::string_view d, std::string_view hint) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 4 && startsWith(d, "\x89PNG")) return "png";
  if (d.size() >= 2 && b(0) == 0xFF && b(1) == 0xD8) return "jpg";
  if (startsWith(d, "GIF8")) return "gif";
  if (startsWith(d, "BM")) return "bmp";
  if (startsWith(d, std::string_view("II*\0", 4)) || startsWith(d, std::string_view("MM\0*", 4))) return "tiff";
  // Demands at least one byte after the 12-byte RIFF and WEBP header.
  if (d.size() >= 13 && startsWith(d, "RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  // The opening bytes of an icon can also begin a TGA file, which has no signature, so a tga hint
  // skips this test. The image count must be 1 to 255, and the reserved byte of the first entry
  // must be zero.
  if (hint != "tga" && d.size() >= 23 && b(0) == 0 && b(1) == 0 && b(2) == 1 && b(3) == 0 && b(4) != 0 &&
      b(5) == 0 && b(9) == 0)
    return "ico";
  if (startsWith(d, "qoif")) return "qoi";
  if (d.size() >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6' &&
      (d[2] == '\t' || d[2] == '\n' || d[2] == '\r' || d[2] == ' ' || d[2] == '#'))
    return "pnm";
  if (hint == "svg") return "svg";
  // A .tga is known by its name alone: text in it is refused by the TGA reader, never drawn as SVG.
  if (hint != "tga" && toLowerAscii(d.substr(0, 4096)).find("<svg") != std::string::npos) return "svg";
  if (hint == "tga") return "tga";
  return "";
}

}  // namespace mq
