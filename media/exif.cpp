/*
 * Walks the container structure of a JPEG, PNG or WebP picture to its EXIF block, parses that with
 * libexif and answers tag queries from the result. Files and memory buffers differ only in the
 * callback that supplies byte ranges; both take the same path through signature check, container
 * walker and block parser. The parsed data and its byte order are kept together, because libexif
 * leaves entry values in the order the block used and the numeric decoders need it. Queries only
 * read that state and report missing or malformed tags as empty results.
 */
#include "media/exif.h"

#include <fcntl.h>
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "base/str.h"

namespace mq {
namespace {

// The EXIF block of a PNG or WebP chunk is bounded so a damaged length cannot make us read the file.
constexpr uint32_t kMaxBlock = 1u << 20;
// The length is spelled out because the literal contains NULs; built from the bare pointer, the
// view would end after "Exif".
constexpr std::string_view kExifHeader{"Exif\0\0", 6};

// The uint8_t casts stop a negative char from sign-extending: 0xFF would otherwise become
// 0xFFFFFFFF and swamp the other bytes. The caller must have i + 3 in range.
uint32_t be32(const std::string& s, size_t i) {
  return (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) |
         (uint32_t(uint8_t(s[i + 2])) << 8) | uint32_t(uint8_t(s[i + 3]));
}
uint32_t le32(const std::string& s, size_t i) {
  return (uint32_t(uint8_t(s[i + 3])) << 24) | (uint32_t(uint8_t(s[i + 2])) << 16) |
         (uint32_t(uint8_t(s[i + 1])) << 8) | uint32_t(uint8_t(s[i]));
}

// Turns a short read into a failure, so the walkers stop at a truncated end and may index the
// bytes they asked for without checking the size.
bool readExact(const ExifByteSource& src, uint64_t off, size_t n, std::string& out) {
  return src(off, n, out) && out.size() == n;
}

std::string stripHeader(std::string block) {
  if (block.starts_with(kExifHeader)) block.erase(0, kExifHeader.size());
  return block;
}

// Starts behind the two-byte start marker and keeps pos on the 0xFF of the next marker; any other
// byte there means the structure is lost and ends the search.
std::optional<std::string> jpegBlock(const ExifByteSource& src) {
  uint64_t pos = 2;
  std::string b;
  // Segments before the scan; a real file has a few dozen at most.
  for (int guard = 0; guard < 4096; guard++) {
    if (!readExact(src, pos, 4, b)) return std::nullopt;
    if (uint8_t(b[0]) != 0xFF) return std::nullopt;
    uint8_t m = uint8_t(b[1]);
    // Advances by one byte only, since the second 0xFF may itself begin the marker: FF FF E1 is
    // read again as FF E1.
    if (m == 0xFF) {  // fill byte
      pos++;
      continue;
    }
    // After the start of scan comes compressed data rather than segments with lengths, so the walk
    // cannot go on.
    if (m == 0xD9 || m == 0xDA) return std::nullopt;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker. With 16, the payload is 14 bytes at
    // pos + 4 and the next marker is at pos + 18.
    uint32_t len = (uint32_t(uint8_t(b[2])) << 8) | uint8_t(b[3]);
    if (len < 2) return std::nullopt;
    if (m == 0xE1 && len >= 2 + kExifHeader.size()) {
      std::string seg;
      if (!readExact(src, pos + 4, len - 2, seg)) return std::nullopt;
      // APP1 also carries other data such as XMP, so a segment without the header is passed over
      // and the search continues.
      if (seg.starts_with(kExifHeader)) return stripHeader(std::move(seg));
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<std::string> pngBlock(const ExifByteSource& src) {
  uint64_t pos = 8;
  std::string b;
  for (int guard = 0; guard < 1 << 20; guard++) {
    if (!readExact(src, pos, 8, b)) return std::nullopt;
    uint32_t len = be32(b, 0);
    std::string type = b.substr(4, 4);
    if (type == "IEND") return std::nullopt;
    if (type == "eXIf") {
      if (len > kMaxBlock) return std::nullopt;
      std::string data;
      if (!readExact(src, pos + 8, len, data)) return std::nullopt;
      return stripHeader(std::move(data));
    }
    // The length covers the data alone; 12 adds the length, type and CRC fields. A 13-byte IHDR at
    // 8 leads to 33. Adding in 64 bits keeps a huge length from wrapping pos backwards.
    pos += 12 + uint64_t(len);
  }
  return std::nullopt;
}

std::optional<std::string> webpBlock(const ExifByteSource& src) {
  uint64_t pos = 12;
  std::string b;
  for (int guard = 0; guard < 1 << 16; guard++) {
    if (!readExact(src, pos, 8, b)) return std::nullopt;
    // RIFF puts the name first and the length second, in little-endian order, the reverse of PNG
    // on both counts.
    uint32_t len = le32(b, 4);
    if (b.compare(0, 4, "EXIF") == 0) {
      if (len > kMaxBlock) return std::nullopt;
      std::string data;
      if (!readExact(src, pos + 8, len, data)) return std::nullopt;
      return stripHeader(std::move(data));
    }
    // RIFF pads odd chunks to an even size without counting the pad byte: length 5 advances by 8 +
    // 5 + 1 = 14.
    pos += 8 + uint64_t(len) + (len & 1);
  }
  return std::nullopt;
}

struct TagName {
  std::string_view name;
  ExifTag tag;
};
// Tags looked up in the main IFD, then the EXIF IFD.
constexpr TagName kTags[] = {
    {"Make", EXIF_TAG_MAKE},
    {"Model", EXIF_TAG_MODEL},
    {"Orientation", EXIF_TAG_ORIENTATION},
    {"Software", EXIF_TAG_SOFTWARE},
    {"DateTime", EXIF_TAG_DATE_TIME},
    {"ExposureTime", EXIF_TAG_EXPOSURE_TIME},
    {"FNumber", EXIF_TAG_FNUMBER},
    {"ISOSpeedRatings", EXIF_TAG_ISO_SPEED_RATINGS},
    {"DateTimeOriginal", EXIF_TAG_DATE_TIME_ORIGINAL},
    {"FocalLength", EXIF_TAG_FOCAL_LENGTH},
    {"LensModel", EXIF_TAG_LENS_MODEL},
};

// Drops the single reference obtained from exif_data_new, which also releases the entries, so
// entry pointers must not outlive the owner.
struct DataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

std::optional<double> firstNumber(ExifEntry* e, ExifByteOrder bo) {
  if (!e || e->components == 0 || !e->data) return std::nullopt;
  size_t need = exif_format_get_size(e->format);
  // Guarantees one whole component of the declared format, which is what lets the cases below read
  // from d without further checks. A format unknown to libexif has size 0 and ends here.
  if (need == 0 || e->size < need) return std::nullopt;
  const unsigned char* d = e->data;
  switch (e->format) {
    case EXIF_FORMAT_BYTE: return double(d[0]);
    case EXIF_FORMAT_SBYTE: return double(int8_t(d[0]));
    case EXIF_FORMAT_SHORT: return double(exif_get_short(d, bo));
    case EXIF_FORMAT_SSHORT: return double(exif_get_sshort(d, bo));
    case EXIF_FORMAT_LONG: return double(exif_get_long(d, bo));
    case EXIF_FORMAT_SLONG: return double(exif_get_slong(d, bo));
    case EXIF_FORMAT_RATIONAL: {
      ExifRational r = exif_get_rational(d, bo);
      if (r.denominator == 0) return std::nullopt;
      return double(r.numerator) / double(r.denominator);
    }
    case EXIF_FORMAT_SRATIONAL: {
      ExifSRational r = exif_get_srational(d, bo);
      if (r.denominator == 0) return std::nullopt;
      return double(r.numerator) / double(r.denominator);
    }
    case EXIF_FORMAT_FLOAT: {
      // Fetches the four bytes as an integer to apply the byte order, then copies the bits, as a
      // pointer cast would break aliasing rules.
      uint32_t bits = exif_get_long(d, bo);
      float f;
      std::memcpy(&f, &bits, 4);
      return double(f);
    }
    case EXIF_FORMAT_DOUBLE: {
      uint64_t bits = 0;
      for (int i = 0; i < 8; i++) {
        // Takes the most significant byte first: d[0] onwards for Motorola order, d[7] downwards
        // for Intel.
        int idx = bo == EXIF_BYTE_ORDER_MOTOROLA ? i : 7 - i;
        bits = (bits << 8) | d[idx];
      }
      double v;
      std::memcpy(&v, &bits, 8);
      return v;
    }
    default: return std::nullopt;
  }
}

// Degrees, minutes and seconds as rationals; a zero denominator makes the value NaN.
std::optional<double> gpsDegrees(ExifEntry* e, ExifByteOrder bo) {
  if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components == 0 || !e->data) return std::nullopt;
  size_t n = std::min<size_t>(e->components, 3);
  if (e->size < n * 8) return std::nullopt;
  double v = 0, scale = 1;
  for (size_t i = 0; i < n; i++) {
    ExifRational r = exif_get_rational(e->data + i * 8, bo);
    if (r.denominator == 0) return std::numeric_limits<double>::quiet_NaN();
    // Each further part weighs a sixtieth of the one before: 48/1, 51/1, 30/1 gives 48 + 51/60 +
    // 30/3600 = 48.8583. Absent minutes or seconds count as zero.
    v += double(r.numerator) / double(r.denominator) / scale;
    scale *= 60;
  }
  return v;
}

std::optional<ExifDateTime> parseDate(std::string_view s) {
  // "YYYY:MM:DD HH:MM:SS"
  if (s.size() < 19) return std::nullopt;
  // Returns -1 on a non-digit, which the range checks below reject along with the rest. A
  // placeholder of all zeros fails there too, on month 0.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  ExifDateTime t{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
  if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60)
    return std::nullopt;
  return t;
}

}  // namespace

struct Exif::Impl {
  std::unique_ptr<ExifData, DataFree> data;
  // Only a starting value; fromBlock replaces it with the order found in the block.
  ExifByteOrder order = EXIF_BYTE_ORDER_MOTOROLA;

  ExifEntry* entry(std::string_view name) const {
    for (const auto& t : kTags) {
      if (t.name != name) continue;
      // The first match wins, so a tag present in both directories is taken from the main one. The
      // pointer still belongs to data.
      for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_EXIF}) {
        if (ExifEntry* e = exif_content_get_entry(data->ifd[ifd], t.tag)) return e;
      }
      return nullptr;
    }
    return nullptr;
  }
  // GPS tag numbers are small and reused in other directories, so they have meaning only when
  // looked up in this one.
  ExifEntry* gps(int tag) const {
    return exif_content_get_entry(data->ifd[EXIF_IFD_GPS], ExifTag(tag));
  }
};

Exif::Exif(std::unique_ptr<Impl> p) : p_(std::move(p)) {}
Exif::Exif(Exif&&) noexcept = default;
Exif& Exif::operator=(Exif&&) noexcept = default;
// The moves and destructor are defaulted here, where Impl is complete, because unique_ptr needs
// the full type to delete it. A moved-from Exif has a null p_ and must not be queried.
Exif::~Exif() = default;

std::optional<std::string> findExifBlock(const ExifByteSource& src) {
  std::string head;
  // Calls src directly because a short read is acceptable here; 12 bytes cover the longest
  // signature, and each test below checks the size it needs.
  if (!src(0, 12, head) || head.size() < 4) return std::nullopt;
  if (uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8) return jpegBlock(src);
  if (head.size() >= 8 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return pngBlock(src);
  if (head.size() >= 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WEBP") == 0)
    return webpBlock(src);
  return std::nullopt;
}

std::optional<Exif> Exif::fromBlock(std::string_view block) {
  if (block.starts_with(kExifHeader)) block.remove_prefix(kExifHeader.size());
  // Eight bytes is the size of a TIFF header. The upper limit applies to blocks passed in directly
  // as well, and keeps the size within unsigned int for libexif.
  if (block.size() < 8 || block.size() > kMaxBlock) return std::nullopt;
  // libexif wants the block behind its "Exif\0\0" marker.
  std::string buf(kExifHeader);
  buf.append(block);
  std::unique_ptr<ExifData, DataFree> d(exif_data_new());
  if (!d) return std::nullopt;
  // Read what is there; do not add the entries the standard calls mandatory.
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(d.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(d.get(), reinterpret_cast<const unsigned char*>(buf.data()),
                      static_cast<unsigned int>(buf.size()));
  bool any = false;
  // exif_data_load_data returns no status, so a block that yields no entry in any directory is
  // what counts as undecodable.
  for (int i = 0; i < EXIF_IFD_COUNT; i++) any = any || (d->ifd[i] && d->ifd[i]->count > 0);
  if (!any) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  // Must come before the move, which leaves d empty.
  impl->order = exif_data_get_byte_order(d.get());
  impl->data = std::move(d);
  return Exif(std::move(impl));
}

std::optional<Exif> Exif::fromBytes(std::string_view bytes) {
  auto block = findExifBlock([&](uint64_t off, size_t n, std::string& out) {
    out.clear();
    // The test is needed because substr throws past the end, and offsets derive from lengths in
    // the picture. Out then stays empty, which callers see as a short read.
    if (off < bytes.size()) out.assign(bytes.substr(size_t(off), n));
    return true;
  });
  if (!block) return std::nullopt;
  return fromBlock(*block);
}

std::optional<Exif> Exif::fromFile(const std::string& path) {
  // Non-blocking, so a pipe under a picture's name cannot hold the caller; only files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // Checks the open descriptor rather than the path, so the answer concerns the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto block = findExifBlock([&](uint64_t off, size_t n, std::string& out) {
    out.assign(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, out.data() + got, n - got, off_t(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // End of file is not an error: the buffer is cut to what arrived and the caller judges the
      // size.
      if (r == 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return true;
  });
  ::close(fd);
  if (!block) return std::nullopt;
  return fromBlock(*block);
}

std::string Exif::text(std::string_view tag) const {
  ExifEntry* e = p_->entry(tag);
  if (!e || !e->data) return "";
  std::string_view s;
  std::string printed;
  // Text is copied straight from the entry, so its length is not limited by the fixed buffer used
  // for the other formats.
  if (e->format == EXIF_FORMAT_ASCII) {
    s = std::string_view(reinterpret_cast<const char*>(e->data), e->size);
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return std::string(trimSpace(s));
  }
  char buf[1024];
  const char* v = exif_entry_get_value(e, buf, sizeof buf);
  if (!v) return "";
  s = v;
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::optional<double> Exif::number(std::string_view tag) const {
  return firstNumber(p_->entry(tag), p_->order);
}

std::optional<ExifDateTime> Exif::taken() const {
  // The fallback also applies when the original date is present but does not parse.
  if (auto t = parseDate(text("DateTimeOriginal"))) return t;
  return parseDate(text("DateTime"));
}

std::optional<std::pair<double, double>> Exif::position() const {
  auto lat = gpsDegrees(p_->gps(EXIF_TAG_GPS_LATITUDE), p_->order);
  auto lon = gpsDegrees(p_->gps(EXIF_TAG_GPS_LONGITUDE), p_->order);
  if (!lat || !lon) return std::nullopt;
  auto ref = [&](int tag) -> char {
    ExifEntry* e = p_->gps(tag);
    // A missing reference yields 0, which leaves the coordinate positive, as north or east.
    if (!e || !e->data || e->size == 0) return 0;
    return char(e->data[0]);
  };
  char latRef = ref(EXIF_TAG_GPS_LATITUDE_REF), lonRef = ref(EXIF_TAG_GPS_LONGITUDE_REF);
  double la = *lat, lo = *lon;
  // The stored parts are unsigned, so the sign comes from the reference alone: 33 degrees 30
  // minutes with S becomes -33.5.
  if (latRef == 'S' || latRef == 's') la = -la;
  if (lonRef == 'W' || lonRef == 'w') lo = -lo;
  return std::pair{la, lo};
}

}  // namespace mq
