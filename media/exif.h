// The EXIF reader shared by picture loading and the picture pipeline: finds the EXIF block of a
// JPEG (APP1), PNG (eXIf) or WebP (EXIF chunk) and reads tags by their standard names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mq {

// Reads up to n bytes at an offset into out; fewer at the end; false on a read error.
using ExifByteSource = std::function<bool(uint64_t off, size_t n, std::string& out)>;

// The EXIF block (starting at its TIFF header) of a picture, searched without reading more of the
// file than its container structure needs. nullopt: the picture has none (or is not JPEG/PNG/WebP).
std::optional<std::string> findExifBlock(const ExifByteSource& src);

struct ExifDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class Exif {
 public:
  Exif(Exif&&) noexcept;
  Exif& operator=(Exif&&) noexcept;
  ~Exif();

  // nullopt when no block is found or the block cannot be decoded.
  static std::optional<Exif> fromFile(const std::string& path);
  static std::optional<Exif> fromBytes(std::string_view fileBytes);
  // From a block that starts at its TIFF header or with "Exif\0\0".
  static std::optional<Exif> fromBlock(std::string_view block);

  // Tags by standard name: Make, Model, Orientation, Software, DateTime, ExposureTime, FNumber,
  // ISOSpeedRatings, DateTimeOriginal, FocalLength, LensModel. Unknown names are missing tags.
  //
  // Text: a text tag with NULs then white space trimmed; another format as its printed form with
  // double quotes trimmed; "" when missing.
  std::string text(std::string_view tag) const;
  // The first value: integers as they are, rationals as a quotient (nullopt for a zero denominator),
  // floating point as it is; nullopt when missing, empty or of another format.
  std::optional<double> number(std::string_view tag) const;
  // DateTimeOriginal, else DateTime, when it reads as "YYYY:MM:DD HH:MM:SS".
  std::optional<ExifDateTime> taken() const;
  // Latitude and longitude in decimal degrees, south and west negative; nullopt when the GPS tags
  // are missing. A zero denominator gives a non-finite value, which callers must check.
  std::optional<std::pair<double, double>> position() const;

 private:
  struct Impl;
  explicit Exif(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> p_;
};

}  // namespace mq
