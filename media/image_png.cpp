// PNG through libpng's classic interface, so that nothing is premultiplied, no gamma is applied and
// 16-bit samples keep their high byte.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/proc.h"
#include "media/image.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

struct pngIO {
  std::string_view data;
  size_t pos = 0;
  std::string out;
  char msg[256] = {0};
};

void onError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<pngIO*>(png_get_error_ptr(png));
  std::snprintf(io->msg, sizeof io->msg, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep buf, png_size_t n) {
  auto* io = static_cast<pngIO*>(png_get_io_ptr(png));
  if (io->data.size() - io->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(buf, io->data.data() + io->pos, n);
  io->pos += n;
}

void writeBytes(png_structp png, png_bytep buf, png_size_t n) {
  static_cast<pngIO*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(buf), n);
}
void flushNone(png_structp) {}

std::string lowerFirst(const char* m) {
  std::string s = m;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 32;
  return s;
}

enum class pngDir { Read, Write };

// One libpng session: makes the structs, runs body(png, info) under libpng's error jump and
// destroys the structs again. A libpng error leaves body by longjmp, so body must keep nothing
// with a destructor in its own frame (buffers live in the caller's). False with err set on failure.
template <class Body>
bool pngSession(pngDir dir, pngIO& io, std::string& err, Body&& body) {
  png_structp png = dir == pngDir::Read ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning)
                                        : png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, onError, onWarning);
  if (!png) {
    err = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (!info) err = "out of memory";
  else if (setjmp(png_jmpbuf(png))) err = lowerFirst(io.msg);
  else ok = body(png, info);
  if (dir == pngDir::Read) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  else png_destroy_write_struct(&png, info ? &info : nullptr);
  return ok;
}

// After png_read_info: refuses what no decoder here takes, asks libpng for 8-bit samples and
// updates the info. The bytes a pixel the rows then have (1 for grey without transparency, else 4,
// or 3 for opaque colour when fill is off), or 0 with err set. Runs under the session's error jump
// and keeps nothing with a destructor.
int setUpRows(png_structp png, png_infop info, uint64_t fileBytes, bool fill, std::string& err) {
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int bitDepth = png_get_bit_depth(png, info), colorType = png_get_color_type(png, info);
  const uint64_t rawBytes = uint64_t(h) * (1 + png_get_rowbytes(png, info));
  if (!checkPictureSize(w, h)) {
    err = "image is too large";
    return 0;
  }
  if (rawBytes / 1100 > fileBytes) {
    // Deflate cannot shrink data more than about 1032 to 1: the file cannot hold this picture.
    err = "not enough image data";
    return 0;
  }
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS);
  bool grey = colorType == PNG_COLOR_TYPE_GRAY && !trns;
  bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || trns;
  if (bitDepth == 16) png_set_strip_16(png);  // keeps the high byte
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (!grey) {
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!alpha && fill) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int bpp = grey ? 1 : alpha || fill ? 4 : 3;
  if (png_get_rowbytes(png, info) != size_t(w) * bpp) {
    err = "unsupported PNG layout";
    return 0;
  }
  return bpp;
}

// Decodes into out (either kind).
bool decodeInto(pngIO& io, anyPicture& out, std::string& err) {
  std::vector<png_bytep> rows;
  return pngSession(pngDir::Read, io, err, [&](png_structp png, png_infop info) {
    png_set_read_fn(png, &io, readBytes);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int bpp = setUpRows(png, info, io.data.size(), true, err);
    if (bpp == 0) return false;
    const bool grey = bpp == 1;
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    uint8_t* base;
    if (grey) {
      out = grayPicture::unset(int(w), int(h));
      base = std::get<grayPicture>(out).pix.data();
    } else {
      out = picture::unset(int(w), int(h));
      base = std::get<picture>(out).pix.data();
    }
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = base + size_t(y) * w * bpp;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
  });
}

// fourth: the rows hold RGB and a fourth byte that libpng drops (an opaque picture as RGB). depth
// 16: the rows hold native 16-bit samples, which libpng swaps into the file's byte order.
bool encodeRows(pngIO& io, int w, int h, int colorType, const uint8_t* pix, size_t stride, int level,
                std::string& err, bool fourth = false, int depth = 8) {
  std::vector<png_bytep> rows;
  return pngSession(pngDir::Write, io, err, [&](png_structp png, png_infop info) {
    png_set_write_fn(png, &io, writeBytes, flushNone);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, w, h, depth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    if (fourth) png_set_filler(png, 0, PNG_FILLER_AFTER);
    rows.resize(h);
    for (int y = 0; y < h; ++y) rows[y] = const_cast<uint8_t*>(pix) + size_t(y) * stride;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
  });
}

int zlevel(pngLevel l) { return l == pngLevel::Best ? 9 : l == pngLevel::Fastest ? 1 : 6; }

// Big pictures at the fastest level (screenshots) are filtered and deflated in bands of rows on
// every core. Each band is a raw deflate stream that ends on a byte boundary (a sync flush; the
// last one finishes), so that the bands laid end to end, between one zlib header and the combined
// Adler-32, are one valid stream.
constexpr int64_t kBandedFrom = 1 << 20;  // pixels
constexpr int kBandRows = 64;

uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One filtered row into out (filter byte first): the filter whose bytes, read as signed, sum to the
// least, as libpng's own heuristic picks. One plain loop per filter, so that each vectorises.
void filterRow(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, std::vector<uint8_t> cand[5], uint8_t* out) {
  const size_t k = size_t(bpp);
  auto cost = [n](const uint8_t* o) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += uint8_t(std::abs(int(int8_t(o[i]))));
    return sum;
  };
  uint8_t* sub = cand[1].data();
  uint8_t* up = cand[2].data();
  uint8_t* avg = cand[3].data();
  uint8_t* pae = cand[4].data();
  for (size_t i = 0; i < k; ++i) {
    sub[i] = cur[i];
    up[i] = uint8_t(cur[i] - prev[i]);
    avg[i] = uint8_t(cur[i] - (prev[i] >> 1));
    pae[i] = uint8_t(cur[i] - prev[i]);  // paeth(0, b, 0) is b
  }
  for (size_t i = k; i < n; ++i) sub[i] = uint8_t(cur[i] - cur[i - k]);
  for (size_t i = k; i < n; ++i) up[i] = uint8_t(cur[i] - prev[i]);
  for (size_t i = k; i < n; ++i) avg[i] = uint8_t(cur[i] - ((cur[i - k] + prev[i]) >> 1));
  for (size_t i = k; i < n; ++i) pae[i] = uint8_t(cur[i] - paeth(cur[i - k], prev[i], prev[i - k]));
  const uint8_t* rows[5] = {cur, sub, up, avg, pae};
  uint64_t best = ~uint64_t(0);
  int pick = 0;
  for (int f = 0; f < 5; ++f)
    if (uint64_t c = cost(rows[f]); c < best) best = c, pick = f;
  out[0] = uint8_t(pick);
  std::memcpy(out + 1, rows[pick], n);
}

void putU32(uint8_t* d, uint32_t v) {
  d[0] = uint8_t(v >> 24), d[1] = uint8_t(v >> 16), d[2] = uint8_t(v >> 8), d[3] = uint8_t(v);
}

void putU32(std::string& s, uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  s.append(reinterpret_cast<char*>(b), 4);
}

void putChunk(std::string& s, const char* type, const char* data, size_t n) {
  putU32(s, uint32_t(n));
  size_t at = s.size();
  s.append(type, 4);
  s.append(data, n);
  putU32(s, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data() + at), uInt(n + 4))));
}

// One band as a whole IDAT chunk: length, type, deflated rows (the zlib header in front of the
// first), CRC; made and checked on the band's own thread.
struct band {
  pixBuf chunk;
  uLong adler = 1;
  size_t len = 0;  // bytes of filtered rows
  bool ok = true;
};

// The PNG of 8-bit RGB (opaque, bpp 3, read from RGBA) or RGBA pixels.
Result<std::string> encodeBanded(const picture& p, bool rgb, int level) {
  const int bpp = rgb ? 3 : 4;
  const size_t rowBytes = size_t(p.w) * bpp;
  const int nb = (p.h + kBandRows - 1) / kBandRows;
  std::vector<band> bands(nb);
  parallelRanges(nb, int64_t(p.w) * kBandRows, [&](int from, int to) {
    std::vector<uint8_t> rowA(rowBytes), rowB(rowBytes), line(rowBytes + 1);
    std::vector<uint8_t> cand[5];
    for (auto& c : cand) c.resize(rowBytes);
    // A row as the PNG holds it: RGB drops alpha.
    auto rowAt = [&](int y, std::vector<uint8_t>& buf) -> const uint8_t* {
      const uint8_t* src = &p.pix[size_t(y) * p.w * 4];
      if (!rgb) return src;
      for (int x = 0; x < p.w; ++x) std::memcpy(&buf[size_t(x) * 3], src + size_t(x) * 4, 3);
      return buf.data();
    };
    const std::vector<uint8_t> zero(rowBytes, 0);
    for (int b = from; b < to; ++b) {
      band& out = bands[b];
      z_stream z{};
      if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        out.ok = false;
        continue;
      }
      const int y0 = b * kBandRows, y1 = std::min(p.h, y0 + kBandRows);
      const size_t head = b == 0 ? 10 : 8;  // length and type, and the zlib header in the first
      out.chunk.resize(head + deflateBound(&z, uLong((rowBytes + 1) * (y1 - y0))) + 16 + 4);
      std::memcpy(&out.chunk[4], "IDAT", 4);
      if (b == 0) out.chunk[8] = 0x78, out.chunk[9] = 0x01;
      z.next_out = &out.chunk[head];
      z.avail_out = uInt(out.chunk.size() - head - 4);
      const uint8_t* prev = y0 > 0 ? rowAt(y0 - 1, rowB) : zero.data();
      for (int y = y0; y < y1; ++y) {
        std::vector<uint8_t>& buf = (y - y0) % 2 ? rowB : rowA;
        const uint8_t* cur = rowAt(y, buf);
        filterRow(cur, prev, rowBytes, bpp, cand, line.data());
        out.adler = adler32(out.adler, line.data(), uInt(line.size()));
        out.len += line.size();
        z.next_in = line.data();
        z.avail_in = uInt(line.size());
        int flush = y + 1 < y1 ? Z_NO_FLUSH : b + 1 < nb ? Z_SYNC_FLUSH : Z_FINISH;
        int rc = deflate(&z, flush);
        if (z.avail_in != 0 || (rc != Z_OK && rc != Z_STREAM_END)) out.ok = false;
        prev = cur;
      }
      const size_t data = size_t(z.next_out - &out.chunk[8]);
      deflateEnd(&z);
      putU32(&out.chunk[0], uint32_t(data));
      putU32(&out.chunk[8 + data], uint32_t(crc32(0, &out.chunk[4], uInt(data + 4))));
      out.chunk.resize(8 + data + 4);
    }
  });
  uLong adler = 1;
  size_t total = 8 + 25 + 16 + 12;
  for (auto& b : bands) {
    if (!b.ok) return fail("png: the compressor failed");
    adler = adler32_combine(adler, b.adler, z_off_t(b.len));
    total += b.chunk.size();
  }
  std::string out;
  out.reserve(total);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putU32(ihdr, uint32_t(p.w));
  putU32(ihdr, uint32_t(p.h));
  ihdr += {char(8), char(rgb ? 2 : 6), 0, 0, 0};
  putChunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (auto& b : bands) {
    out.append(reinterpret_cast<const char*>(b.chunk.data()), b.chunk.size());
    pixBuf().swap(b.chunk);
  }
  std::string tail;
  putU32(tail, uint32_t(adler));  // the zlib stream's end, in a chunk of its own
  putChunk(out, "IDAT", tail.data(), tail.size());
  putChunk(out, "IEND", "", 0);
  return out;
}

}  // namespace

// The file is read through a buffer of our own, so that a short file ends in the same words as a
// short buffer does for decodePNG.
struct pngRowReader::state {
  pngIO io;  // its msg takes libpng's errors
  png_structp png = nullptr;
  png_infop info = nullptr;
  int fd = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(256 * 1024);
  size_t pos = 0, len = 0;
  int w = 0, h = 0, bpp = 0;
  std::string err;
};

namespace {

void readFromFile(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<pngRowReader::state*>(png_get_io_ptr(png));
  while (n > 0) {
    if (s->pos == s->len) {
      ssize_t r;
      do r = ::read(s->fd, s->buf.data(), s->buf.size());
      while (r < 0 && errno == EINTR);
      if (r <= 0) png_error(png, r < 0 ? "read error" : "unexpected end of data");
      s->pos = 0, s->len = size_t(r);
    }
    const size_t k = std::min(n, s->len - s->pos);
    std::memcpy(out, &s->buf[s->pos], k);
    s->pos += k, out += k, n -= k;
  }
}

// Runs f under libpng's error jump; f keeps nothing with a destructor in its frame.
template <class F>
Status guarded(pngRowReader::state& s, F&& f) {
  if (!s.png) return fail(s.err.empty() ? "invalid PNG" : s.err);
  if (setjmp(png_jmpbuf(s.png))) {
    s.err = lowerFirst(s.io.msg);
    png_destroy_read_struct(&s.png, &s.info, nullptr);  // no call after an error
    return fail(s.err.empty() ? "invalid PNG" : s.err);
  }
  if (!f()) {
    png_destroy_read_struct(&s.png, &s.info, nullptr);
    return fail(s.err.empty() ? "invalid PNG" : s.err);
  }
  return {};
}

}  // namespace

pngRowReader::pngRowReader() : s_(std::make_unique<state>()) {}

pngRowReader::~pngRowReader() {
  if (s_->png) png_destroy_read_struct(&s_->png, &s_->info, nullptr);
  if (s_->fd >= 0) ::close(s_->fd);
}

Status pngRowReader::open(const std::string& path) {
  state& s = *s_;
  s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) return fail(sysError("open " + path, errno));
  struct stat st;
  if (::fstat(s.fd, &st) != 0) return fail(sysError("stat " + path, errno));
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.io, onError, onWarning);
  if (s.png) s.info = png_create_info_struct(s.png);
  if (!s.info) {
    s.err = "out of memory";
    if (s.png) png_destroy_read_struct(&s.png, nullptr, nullptr);
  }
  const uint64_t size = uint64_t(st.st_size);
  return guarded(s, [&s, size] {
    png_set_read_fn(s.png, &s, readFromFile);
    png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
    png_read_info(s.png, s.info);
    if (png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE) {
      s.err = "interlaced rows come whole only at the last pass";
      return false;
    }
    s.bpp = setUpRows(s.png, s.info, size, false, s.err);
    s.w = int(png_get_image_width(s.png, s.info));
    s.h = int(png_get_image_height(s.png, s.info));
    return s.bpp != 0;
  });
}

int pngRowReader::width() const { return s_->w; }
int pngRowReader::height() const { return s_->h; }
int pngRowReader::channels() const { return s_->bpp; }

Status pngRowReader::read(uint8_t* const* rows, int n) {
  state& s = *s_;
  return guarded(s, [&s, rows, n] {
    png_read_rows(s.png, const_cast<png_bytepp>(rows), nullptr, png_uint_32(n));
    return true;
  });
}

Status pngRowReader::finish() {
  state& s = *s_;
  return guarded(s, [&s] {
    png_read_end(s.png, nullptr);
    return true;
  });
}

Result<anyPicture> decodePNG(std::string_view data) {
  pngIO io;
  io.data = data;
  anyPicture out;
  std::string err;
  if (!decodeInto(io, out, err)) return fail(err.empty() ? "invalid PNG" : err);
  return out;
}

Result<std::optional<deepPicture>> decodePNGDeep(std::string_view data) {
  pngIO io;
  io.data = data;
  deepPicture out;
  bool deep = false;
  std::string err;
  std::vector<png_bytep> rows;
  const bool ok = pngSession(pngDir::Read, io, err, [&](png_structp png, png_infop info) {
    png_set_read_fn(png, &io, readBytes);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    if (png_get_bit_depth(png, info) != 16) return true;
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    if (!checkPictureSize(w, h)) {
      err = "image is too large";
      return false;
    }
    if (uint64_t(h) * (1 + png_get_rowbytes(png, info)) / 1100 > data.size()) {
      err = "not enough image data";
      return false;
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (std::endian::native == std::endian::little) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int ch = png_get_channels(png, info);
    if (ch < 1 || ch > 4 || png_get_rowbytes(png, info) != size_t(w) * ch * 2 || colorType == PNG_COLOR_TYPE_PALETTE) {
      err = "unsupported PNG layout";
      return false;
    }
    out.w = int(w), out.h = int(h), out.channels = ch;
    out.pix.resize(size_t(w) * h * ch);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = reinterpret_cast<png_bytep>(out.pix.data() + size_t(y) * w * ch);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    deep = true;
    return true;
  });
  if (!ok) return fail(err.empty() ? "invalid PNG" : err);
  if (!deep) return std::optional<deepPicture>();
  return std::optional<deepPicture>(std::move(out));
}

Result<std::string> encodePNG(const picture& p, pngLevel level) {
  if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as PNG");
  if (level == pngLevel::Fastest && int64_t(p.w) * p.h >= kBandedFrom && usableCores() > 1)
    return encodeBanded(p, imgOpaque(p), zlevel(level));
  pngIO io;
  std::string err;
  bool ok;
  if (imgOpaque(p)) {
    // Opaque pictures are written as RGB: a quarter smaller before compression. libpng drops the
    // alpha row by row, so no RGB copy of the picture is made.
    ok = encodeRows(io, p.w, p.h, PNG_COLOR_TYPE_RGB, p.pix.data(), size_t(p.w) * 4, zlevel(level), err, true);
  } else {
    ok = encodeRows(io, p.w, p.h, PNG_COLOR_TYPE_RGBA, p.pix.data(), size_t(p.w) * 4, zlevel(level), err);
  }
  if (!ok) return fail(errorf("png: %s", err).text());
  return std::move(io.out);
}

Result<std::string> encodePNG(const grayPicture& g, pngLevel level) {
  if (g.w < 1 || g.h < 1) return fail("cannot encode an empty picture as PNG");
  pngIO io;
  std::string err;
  if (!encodeRows(io, g.w, g.h, PNG_COLOR_TYPE_GRAY, g.pix.data(), size_t(g.w), zlevel(level), err))
    return fail(errorf("png: %s", err).text());
  return std::move(io.out);
}

Result<std::string> encodePNG(const deepPicture& p) {
  if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as PNG");
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGBA};
  if (p.channels < 1 || p.channels > 4 || p.pix.size() != size_t(p.w) * p.h * p.channels)
    return fail("png: the samples do not fill the picture");
  pngIO io;
  std::string err;
  const size_t stride = size_t(p.w) * p.channels * 2;
  if (!encodeRows(io, p.w, p.h, kTypes[p.channels - 1], reinterpret_cast<const uint8_t*>(p.pix.data()), stride,
                  zlevel(pngLevel::Default), err, false, 16))
    return fail(errorf("png: %s", err).text());
  return std::move(io.out);
}

namespace {

uint32_t be32at(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
         uint8_t(d[at + 3]);
}

void putChunk(std::string& out, std::string_view type, std::string_view body) {
  const uint32_t n = uint32_t(body.size());
  out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
  std::string tb = std::string(type) + std::string(body);
  out += tb;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(tb.data()), uInt(tb.size())));
  out += char(crc >> 24), out += char(crc >> 16), out += char(crc >> 8), out += char(crc);
}

// Composed pixels an animation's bytes may ask for: a frame's deflated data gives at most about a
// thousand pixels a byte, so a canvas repainted far past what the frames could cover is refused.
constexpr int64_t kApngPixelsPerByte = 4096;
constexpr int64_t kApngFloorPixels = int64_t(1) << 24;

}  // namespace

Result<pngAnim> decodeAPNG(std::string_view d) {
  if (d.size() < 8 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return fail("not a PNG file");
  struct frameCtl {
    uint32_t w, h, x, y;
    int delay, dispose, blend;
    std::string data;
  };
  std::string ihdr, pre;  // IHDR's body, and the chunks every frame's picture needs (palette, transparency, colour)
  std::vector<frameCtl> frames;
  int loops = 0;
  bool sawIDAT = false, defaultIsFrame = false, sawAcTL = false;
  for (size_t at = 8; d.size() >= at + 12;) {
    const uint32_t len = be32at(d, at);
    if (len > d.size() - at - 12) return fail("PNG is truncated");
    const std::string_view type = d.substr(at + 4, 4), body = d.substr(at + 8, len);
    at += size_t(len) + 12;
    if (type == "IHDR") {
      if (len != 13) return fail("invalid IHDR data");
      ihdr = body;
    } else if (type == "acTL") {
      if (len != 8) return fail("invalid acTL data");
      sawAcTL = true;
      loops = int(std::min<uint32_t>(be32at(body, 4), 65535));
    } else if (type == "fcTL") {
      if (len != 26 || ihdr.empty()) return fail("invalid fcTL data");
      frameCtl f{be32at(body, 4), be32at(body, 8), be32at(body, 12), be32at(body, 16), 0, uint8_t(body[24]),
                 uint8_t(body[25]), {}};
      const uint32_t num = uint32_t(uint8_t(body[20])) << 8 | uint8_t(body[21]);
      uint32_t den = uint32_t(uint8_t(body[22])) << 8 | uint8_t(body[23]);
      if (den == 0) den = 100;
      f.delay = int(std::min<uint64_t>(uint64_t(num) * 100 / den, 65535));
      const uint32_t W = be32at(ihdr, 0), H = be32at(ihdr, 4);
      if (f.w == 0 || f.h == 0 || f.x > W || f.y > H || f.w > W - f.x || f.h > H - f.y || f.dispose > 2 || f.blend > 1)
        return fail("an APNG frame lies outside the picture");
      if (!sawIDAT) defaultIsFrame = true;
      frames.push_back(std::move(f));
    } else if (type == "IDAT") {
      sawIDAT = true;
      if (defaultIsFrame && !frames.empty()) frames.back().data += body;
    } else if (type == "fdAT") {
      if (len < 4 || frames.empty()) return fail("invalid fdAT data");
      frames.back().data += body.substr(4);
    } else if (type == "IEND") {
      break;
    } else if (!sawIDAT && (type == "PLTE" || type == "tRNS" || type == "gAMA" || type == "sRGB" || type == "cHRM" ||
                            type == "iCCP" || type == "sBIT")) {
      pre += std::string(d.substr(at - len - 12, len + 12));
    }
  }
  if (ihdr.empty() || !sawAcTL) return fail("not an animated PNG");
  // Without frame controls the file is its default image, as a reader of still PNGs shows it.
  if (frames.empty()) {
    auto still = decodePNG(d);
    if (!still) return std::unexpected(still.error());
    pngAnim one;
    one.frames.push_back(toNRGBA(std::move(*still)));
    one.delay.push_back(10);
    return one;
  }
  const int W = int(be32at(ihdr, 0)), H = int(be32at(ihdr, 4));
  if (!checkPictureSize(W, H)) return fail("image is too large");
  const int64_t need = int64_t(W) * H * int64_t(frames.size());
  if (need > kMaxPicturePixels)
    return fail(sfmt("%d composed frames of %d by %d make %d pixels, more than the limit of %d", frames.size(), W, H, need,
                     kMaxPicturePixels));
  const int64_t justified = std::max(kApngFloorPixels, kApngPixelsPerByte * int64_t(d.size()));
  if (need > justified)
    return fail(sfmt("%d composed frames of %d by %d make %d pixels, more than the %d a file of %d bytes can justify",
                     frames.size(), W, H, need, justified, d.size()));
  pngAnim out;
  out.loops = loops;
  picture canvas(W, H), saved;
  for (size_t i = 0; i < frames.size(); ++i) {
    frameCtl& f = frames[i];
    std::string one("\x89PNG\r\n\x1a\n", 8), head = ihdr;
    for (int k = 0; k < 4; ++k) head[k] = char(f.w >> (24 - 8 * k)), head[4 + k] = char(f.h >> (24 - 8 * k));
    putChunk(one, "IHDR", head);
    one += pre;
    putChunk(one, "IDAT", f.data);
    putChunk(one, "IEND", "");
    f.data.clear();
    auto pic = decodePNG(one);
    if (!pic) return fail(sfmt("frame %d: %s", i + 1, pic.error().text()));
    const picture p = toNRGBA(std::move(*pic));
    // The first frame's "previous" is the empty canvas.
    const int dispose = i == 0 && f.dispose == 2 ? 1 : f.dispose;
    if (dispose == 2) saved = canvas;
    for (uint32_t y = 0; y < f.h; ++y) {
      uint8_t* o = canvas.row(int(f.y + y)) + size_t(f.x) * 4;
      const uint8_t* s = p.row(int(y));
      for (uint32_t x = 0; x < f.w; ++x, o += 4, s += 4) {
        if (f.blend == 0 || s[3] == 255) {
          std::memcpy(o, s, 4);
        } else if (s[3] != 0) {
          // Source over, in non-premultiplied terms.
          const unsigned sa = s[3], da = o[3] * (255 - sa) / 255, a = sa + da;
          for (int c = 0; c < 3; ++c) o[c] = uint8_t((s[c] * sa + o[c] * da + a / 2) / a);
          o[3] = uint8_t(a);
        }
      }
    }
    out.frames.push_back(canvas);
    out.delay.push_back(f.delay);
    if (dispose == 1) {
      for (uint32_t y = 0; y < f.h; ++y) std::memset(canvas.row(int(f.y + y)) + size_t(f.x) * 4, 0, size_t(f.w) * 4);
    } else if (dispose == 2) {
      canvas = saved;
    }
  }
  return out;
}

bool isAnimatedPNG(std::string_view d) {
  size_t at = 8;
  while (d.size() >= at + 8) {
    const uint32_t len = uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
                         uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
    const std::string_view type = d.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    if (len > d.size() - at - 8) return false;
    at += size_t(len) + 12;
  }
  return false;
}

}  // namespace mq
