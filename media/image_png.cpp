// PNG through libpng's classic interface, so that nothing is premultiplied, no gamma is applied and
// 16-bit samples keep their high byte.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "base/format.h"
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

// Decodes into out (either kind).
bool decodeInto(pngIO& io, anyPicture& out, std::string& err) {
  std::vector<png_bytep> rows;
  return pngSession(pngDir::Read, io, err, [&](png_structp png, png_infop info) {
    png_set_read_fn(png, &io, readBytes);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    int bitDepth = png_get_bit_depth(png, info), colorType = png_get_color_type(png, info);
    const uint64_t rawBytes = uint64_t(h) * (1 + png_get_rowbytes(png, info));
    if (!checkPictureSize(w, h)) {
      err = "image is too large";
      return false;
    }
    if (rawBytes / 1100 > io.data.size()) {
      // Deflate cannot shrink data more than about 1032 to 1: the file cannot hold this picture.
      err = "not enough image data";
      return false;
    }
    bool trns = png_get_valid(png, info, PNG_INFO_tRNS);
    bool grey = colorType == PNG_COLOR_TYPE_GRAY && !trns;
    if (bitDepth == 16) png_set_strip_16(png);  // keeps the high byte
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (trns) png_set_tRNS_to_alpha(png);
    if (!grey) {
      if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
      if (!(colorType & PNG_COLOR_MASK_ALPHA) && !trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(w) * (grey ? 1 : 4)) {
      err = "unsupported PNG layout";
      return false;
    }
    uint8_t* base;
    if (grey) {
      out = grayPicture::unset(int(w), int(h));
      base = std::get<grayPicture>(out).pix.data();
    } else {
      out = picture::unset(int(w), int(h));
      base = std::get<picture>(out).pix.data();
    }
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = base + size_t(y) * w * (grey ? 1 : 4);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
  });
}

bool encodeRows(pngIO& io, int w, int h, int colorType, const uint8_t* pix, size_t stride, int level,
                std::string& err) {
  std::vector<png_bytep> rows;
  return pngSession(pngDir::Write, io, err, [&](png_structp png, png_infop info) {
    png_set_write_fn(png, &io, writeBytes, flushNone);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, w, h, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    rows.resize(h);
    for (int y = 0; y < h; ++y) rows[y] = const_cast<uint8_t*>(pix) + size_t(y) * stride;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
  });
}

int zlevel(pngLevel l) { return l == pngLevel::Best ? 9 : l == pngLevel::Fastest ? 1 : 6; }

}  // namespace

Result<anyPicture> decodePNG(std::string_view data) {
  pngIO io;
  io.data = data;
  anyPicture out;
  std::string err;
  if (!decodeInto(io, out, err)) return fail(err.empty() ? "invalid PNG" : err);
  return out;
}

Result<std::string> encodePNG(const picture& p, pngLevel level) {
  if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as PNG");
  pngIO io;
  std::string err;
  bool ok;
  if (imgOpaque(p)) {
    // Opaque pictures are written as RGB: a quarter smaller before compression.
    std::vector<uint8_t> rgb(size_t(p.w) * p.h * 3);
    const size_t n = size_t(p.w) * p.h;
    for (size_t i = 0; i < n; ++i) std::memcpy(&rgb[i * 3], &p.pix[i * 4], 3);
    ok = encodeRows(io, p.w, p.h, PNG_COLOR_TYPE_RGB, rgb.data(), size_t(p.w) * 3, zlevel(level), err);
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

}  // namespace mq
