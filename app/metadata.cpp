/*
 * Turns the decoded tags of a picture into caption and value rows plus a latitude and longitude
 * pair. readExif decodes a file and hands the result to exifRows, which asks for one tag after
 * another and appends a row when its text is not empty. An empty string is therefore the shared
 * sign for "no row", and the order of the calls in exifRows is the order of the rows.
 */
#include "app/metadata.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "app/filetypes.h"
#include "base/str.h"
#include "media/exif.h"

namespace mq {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::string_view kOrientation[] = {
    "",                          // 1: normal, no row
    "mirrored",                  // 2
    "rotated 180°",              // 3
    "flipped",                   // 4
    "rotated 90° and mirrored",  // 5
    "rotated 90° clockwise",     // 6
    "rotated 90° and flipped",   // 7
    "rotated 90° anticlockwise", // 8
};

// Written as !(v > 0) so that NaN, which fails every ordered comparison, is dropped with zero and
// negatives; infinity needs its own check. exposureText relies on this when it divides by t.
std::string positive(const std::optional<double>& v, std::string (*fmtv)(double)) {
  if (!v || !(*v > 0) || !std::isfinite(*v)) return "";
  return fmtv(*v);
}

std::string exposureText(double t) {
  // Formatted as floating point: a tiny time from a damaged file must not overflow an integer.
  if (t < 1) return "1/" + fmt::format("{:.0f}", std::round(1 / t)) + " s";
  return oneDecimal(t) + " s";
}
std::string apertureText(double f) { return "f/" + oneDecimal(f); }
std::string isoText(double v) { return fmt::format("{:.0f}", std::trunc(v)); }
std::string focalText(double v) { return oneDecimal(v) + " mm"; }

}  // namespace

std::string oneDecimal(double v) {
  // Rounding comes before the cut, so 7.96 becomes "8.0" and then "8".
  std::string s = fmt::format("{:.1f}", v);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string cameraName(const std::string& make, const std::string& model) {
  if (make.empty()) return model;
  std::string_view m = trimSpace(make);
  size_t sp = m.find_first_of(" \t");
  // Only the first word of the make is compared, ignoring case: "NIKON CORPORATION" gives "nikon",
  // which "NIKON D750" starts with, so the model stands alone. Without a blank, sp is npos and the
  // whole make is taken.
  std::string first = lowerText(m.substr(0, sp));
  if (model.empty() || !lowerText(model).starts_with(first))
    return std::string(trimSpace(make + " " + model));
  return model;
}

PictureMeta exifRows(const Exif& ex) {
  PictureMeta out;
  auto add = [&](std::string_view k, std::string v) {
    if (!v.empty()) out.rows.push_back({std::string(k), std::move(v)});
  };
  add("Camera", cameraName(ex.text("Make"), ex.text("Model")));
  add("Lens", ex.text("LensModel"));
  if (auto t = ex.taken())
    add("Taken", fmt::format("{} {} {:04}, {:02}:{:02}:{:02}", t->day, kMonths[t->month - 1], t->year,
                             t->hour, t->minute, t->second));
  add("Exposure", positive(ex.number("ExposureTime"), exposureText));
  add("Aperture", positive(ex.number("FNumber"), apertureText));
  add("ISO", positive(ex.number("ISOSpeedRatings"), isoText));
  add("Focal length", positive(ex.number("FocalLength"), focalText));
  // Fractions and values outside the table are refused before the cast; 6 reads index 5.
  if (auto o = ex.number("Orientation"); o && *o >= 2 && *o <= 8 && *o == std::floor(*o))
    add("Orientation", std::string(kOrientation[int(*o) - 1]));
  add("Software", ex.text("Software"));
  // A position that is not a finite number is left out rather than sent to the page.
  if (auto p = ex.position(); p && std::isfinite(p->first) && std::isfinite(p->second) &&
                              !(p->first == 0 && p->second == 0)) {
    // Filled together with the Location row, but at full precision, while the row's text stops at
    // six decimals.
    out.gps = {p->first, p->second};
    add("Location", fmt::format("{:.6f}, {:.6f}", p->first, p->second));
  }
  return out;
}

PictureMeta readExif(const std::string& path) {
  auto ex = Exif::fromFile(path);
  if (!ex) return {};
  return exifRows(*ex);
}

}  // namespace mq
