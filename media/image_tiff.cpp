// TIFF through libtiff on memory buffers. Common layouts are read scanline by scanline so that
// alpha stays unassociated and 16-bit samples keep their high byte; anything else goes through
// libtiff's RGBA reader and is un-premultiplied.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "media/image_codecs.h"

namespace mq {

namespace {

struct memFile {
  std::string_view in;
  std::string out;
  bool writing = false;
  uint64_t pos = 0;
  std::string err;
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<memFile*>(h);
  const std::string_view src = f->writing ? std::string_view(f->out) : f->in;
  if (f->pos >= src.size() || n <= 0) return 0;
  size_t k = std::min<uint64_t>(uint64_t(n), src.size() - f->pos);
  std::memcpy(buf, src.data() + f->pos, k);
  f->pos += k;
  return tmsize_t(k);
}

tmsize_t writeProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<memFile*>(h);
  if (!f->writing || n < 0) return -1;
  if (f->out.size() < f->pos + uint64_t(n)) f->out.resize(f->pos + n);
  std::memcpy(f->out.data() + f->pos, buf, size_t(n));
  f->pos += n;
  return n;
}

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<memFile*>(h);
  uint64_t size = f->writing ? f->out.size() : f->in.size();
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : size;
  f->pos = base + off;
  return f->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) {
  auto* f = static_cast<memFile*>(h);
  return f->writing ? f->out.size() : f->in.size();
}
// The read side is mapped: libtiff then takes tiles and strips straight from the buffer, and
// accepts uncompressed tiles stored larger than they need, as writers do.
int mapProc(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<memFile*>(h);
  if (f->writing) return 0;
  *base = const_cast<char*>(f->in.data());
  *size = f->in.size();
  return 1;
}
void unmapProc(thandle_t, void*, toff_t) {}

bool fromJPEG(const char* module) { return module && std::string_view(module) == "JPEGLib"; }

// libjpeg's text after our words; libtiff's own as it is.
void note(memFile* f, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string m = buf;
  if (fromJPEG(module)) {
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] += 32;
    m = "damaged JPEG data: " + m;
  }
  f->err = m;
}

int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<memFile*>(user);
  if (f && f->err.empty()) note(f, module, fmt, ap);
  return 1;
}

// libjpeg reports damaged data in a tile or strip (a bad Huffman code, a marker inside the data, a
// premature end) as a warning and goes on with made-up pixels: for us it is an error.
int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<memFile*>(user);
  if (f && f->err.empty() && fromJPEG(module)) note(f, module, fmt, ap);
  return 1;
}

// Silences libtiff's process-wide handlers once; every open passes its own.
void quietGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

TIFF* openMem(memFile& f, const char* mode) {
  quietGlobalHandlers();
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, onError, &f);
  TIFFOpenOptionsSetWarningHandlerExtR(o, onWarning, &f);
  TIFF* t = TIFFClientOpenExt("memory", mode, &f, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                              unmapProc, o);
  TIFFOpenOptionsFree(o);
  return t;
}

struct tiffCloser {
  TIFF* t;
  ~tiffCloser() {
    if (t) TIFFClose(t);
  }
};

std::string errText(const memFile& f, std::string_view fallback) {
  return f.err.empty() ? std::string(fallback) : f.err;
}

// The most pixels one byte of a compression can give back, for pictures of bits bits a pixel:
// what a file's strips or tiles can honestly fill.
double pixelsPerByte(uint16_t compression, double bits, uint32_t width) {
  switch (compression) {
    case COMPRESSION_NONE: return 4 * 8 / bits;  // subsampled YCbCr stores less than a pixel's samples
    case COMPRESSION_PACKBITS: return 64 * 8 / bits;  // two bytes repeat one 128 times
    case COMPRESSION_LZW: return 2731 * 8 / bits;     // a 12-bit code gives at most 4096 bytes
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE: return 1032 * 8 / bits;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 512;  // a bit for the DC of an 8 x 8 block
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_JBIG: return 8.0 * width;  // a plain row in a bit
    default: return 32768 * 8 / bits;  // LZMA, Zstandard and the rest, at their most
  }
}

// The bytes of the file that the strips or tiles cover, each byte once however many share it:
// every strip and tile pointing at the same block fills the picture with one block's worth.
Result<uint64_t> distinctDataBytes(TIFF* t, uint64_t fileSize) {
  const uint32_t n = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  // Each needs an offset of two bytes at least in the file.
  if (n > fileSize / 2 + 1) return fail("TIFF is truncated");
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t off = TIFFGetStrileOffset(t, i), count = TIFFGetStrileByteCount(t, i);
    if (off >= fileSize || count == 0) continue;
    spans.push_back({off, off + std::min(count, fileSize - off)});
  }
  std::sort(spans.begin(), spans.end());
  uint64_t total = 0, reached = 0;
  for (const auto& [from, to] : spans) {
    const uint64_t start = std::max(from, reached);
    if (to > start) total += to - start;
    reached = std::max(reached, to);
  }
  return total;
}

inline uint8_t sample(const uint8_t* row, int bps, size_t i) {
  if (bps == 8) return row[i];
  uint16_t v;
  std::memcpy(&v, row + i * 2, 2);
  return uint8_t(v >> 8);
}

inline uint8_t lowDepth(const uint8_t* row, int bps, size_t i) {
  size_t bit = i * bps;
  unsigned v = (row[bit / 8] >> (8 - bps - bit % 8)) & ((1u << bps) - 1);
  return uint8_t(v * 255 / ((1u << bps) - 1));
}

// Fills row y of out (channels samples a pixel) from one scanline of 16-bit samples.
void deepRow(const uint8_t* line, uint32_t w, int spp, bool invert, bool assoc, deepPicture& out, uint32_t y) {
  uint16_t* o = &out.pix[size_t(y) * w * out.channels];
  const int ch = out.channels;
  const bool alpha = ch == 2 || ch == 4;
  for (uint32_t x = 0; x < w; ++x, o += ch) {
    for (int c = 0; c < ch; ++c) std::memcpy(&o[c], line + (size_t(x) * spp + c) * 2, 2);
    if (invert) o[0] = uint16_t(65535 - o[0]);
    if (assoc && alpha && o[ch - 1] != 65535) {
      const uint32_t a = o[ch - 1];
      for (int c = 0; c < ch - 1; ++c) o[c] = a ? uint16_t(std::min<uint32_t>(65535, (o[c] * 65535u + a / 2) / a)) : 0;
    }
  }
}

// CIELab to 8-bit sRGB: L*a*b* to XYZ of the file's white point (its WhitePoint tag, D65 when it
// has none, as ImageMagick reads it too), adapted to sRGB's D65 white with Bradford's transform.
struct labWhite {
  double X = 0.95047, Y = 1, Z = 1.08883;
  double adapt[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};

labWhite labWhiteOf(TIFF* t) {
  labWhite w;
  float* xy = nullptr;
  if (!TIFFGetField(t, TIFFTAG_WHITEPOINT, &xy) || !xy || !(xy[1] > 0.01f) || !(xy[0] > 0) || xy[0] + xy[1] >= 1) return w;
  w.X = xy[0] / xy[1], w.Y = 1, w.Z = (1 - xy[0] - xy[1]) / xy[1];
  static constexpr double B[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
  static constexpr double Bi[3][3] = {
      {0.9869929, -0.1470543, 0.1599627}, {0.4323053, 0.5183603, 0.0492912}, {-0.0085287, 0.0400428, 0.9684867}};
  const double src[3] = {w.X, w.Y, w.Z}, dst[3] = {0.95047, 1, 1.08883};
  double s[3], d[3];
  for (int i = 0; i < 3; ++i) {
    s[i] = B[i][0] * src[0] + B[i][1] * src[1] + B[i][2] * src[2];
    d[i] = B[i][0] * dst[0] + B[i][1] * dst[1] + B[i][2] * dst[2];
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double v = 0;
      for (int k = 0; k < 3; ++k) v += Bi[i][k] * (d[k] / s[k]) * B[k][j];
      w.adapt[i][j] = v;
    }
  return w;
}

void labToRGB(double L, double a, double b, const labWhite& w, uint8_t* o) {
  auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double xyz[3] = {w.X * finv(fx), w.Y * finv(fy), w.Z * finv(fz)};
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = w.adapt[i][0] * xyz[0] + w.adapt[i][1] * xyz[1] + w.adapt[i][2] * xyz[2];
  const double lin[3] = {3.2404542 * v[0] - 1.5371385 * v[1] - 0.4985314 * v[2],
                         -0.9692660 * v[0] + 1.8760108 * v[1] + 0.0415560 * v[2],
                         0.0556434 * v[0] - 0.2040259 * v[1] + 1.0572252 * v[2]};
  for (int c = 0; c < 3; ++c) {
    const double x = std::clamp(lin[c], 0.0, 1.0);
    const double g = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    o[c] = uint8_t(std::lround(g * 255));
  }
}

// The image of the directory t is at, in its stored layout; its Orientation tag (1 to 8) in orient.
Result<tiffPage> decodeDir(TIFF* t, memFile& f, std::string_view data, bool deep, int* orient = nullptr) {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photo = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  if (orient) *orient = orientation;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo)) photo = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  if (!checkPictureSize(w, h)) return fail("image is too large");
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  {
    auto bytes = distinctDataBytes(t, data.size());
    if (!bytes) return std::unexpected(bytes.error());
    const double bits = std::max(1.0, double(bps) * spp);
    if (Status st = checkFillable(w, h, *bytes, pixelsPerByte(compression, bits, w), "TIFF image data"); !st)
      return std::unexpected(st.error());
  }
  uint16_t nExtra = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &nExtra, &extra);
  const bool assoc = nExtra > 0 && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  const bool hasAlpha = nExtra > 0 && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  const bool greyKind = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
  const bool simple =
      (planar == PLANARCONFIG_CONTIG || spp == 1) &&
      ((greyKind && (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16) && spp >= 1 && (spp == 1 || bps >= 8)) ||
       ((photo == PHOTOMETRIC_RGB || photo == PHOTOMETRIC_CIELAB) && (bps == 8 || bps == 16) && spp >= 3) ||
       (photo == PHOTOMETRIC_PALETTE && (bps == 8 || bps == 4 || bps == 2 || bps == 1) && spp == 1));
  if (simple) {
    const tmsize_t lineSize = TIFFScanlineSize(t);
    if (lineSize <= 0) return fail(errText(f, "TIFF has no pixels"));
    std::vector<uint8_t> line(size_t(lineSize) + 8);
    // Tiles are read a row of tiles at a time into whole scanlines, so both layouts share the
    // conversion below.
    const bool tiled = TIFFIsTiled(t);
    uint32_t tw = 0, th = 0;
    tmsize_t tileRow = 0;
    std::vector<uint8_t> band, tile;
    int64_t bandY = -1;
    if (tiled) {
      TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
      tileRow = TIFFTileRowSize(t);
      const tmsize_t tileSize = TIFFTileSize(t);
      const uint64_t across = tw ? (uint64_t(w) + tw - 1) / tw : 0;
      // Tiles start on whole bytes of a scanline; one far larger than its picture would be a large
      // allocation for nothing.
      const uint64_t bound = uint64_t(lineSize) * h * 4 + (uint64_t(16) << 20);
      if (tw == 0 || th == 0 || tileRow <= 0 || tileSize <= 0 || uint64_t(tw) * spp * bps % 8 != 0 ||
          uint64_t(tileSize) > bound || across * uint64_t(tileRow) * th > bound)
        return fail(errText(f, "unsupported TIFF tiles"));
      band.resize(size_t(across) * size_t(tileRow) * th);
      tile.resize(size_t(tileSize));
    }
    // A read counts only when libjpeg found nothing wrong either.
    f.err.clear();
    auto readRow = [&](uint32_t y) -> bool {
      if (!tiled) return TIFFReadScanline(t, line.data(), y, 0) >= 0 && f.err.empty();
      const uint32_t y0 = y / th * th;
      if (bandY != int64_t(y0)) {
        const size_t bandLine = band.size() / th;
        for (uint32_t x0 = 0, i = 0; x0 < w; x0 += tw, ++i) {
          if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0 || !f.err.empty()) return false;
          for (uint32_t r = 0; r < th; ++r)
            std::memcpy(&band[r * bandLine + i * size_t(tileRow)], &tile[r * size_t(tileRow)], size_t(tileRow));
        }
        bandY = y0;
      }
      std::memcpy(line.data(), &band[(y - y0) * (band.size() / th)], size_t(lineSize));
      return true;
    };
    uint16_t *cr = nullptr, *cg = nullptr, *cb = nullptr;
    if (photo == PHOTOMETRIC_PALETTE && !TIFFGetField(t, TIFFTAG_COLORMAP, &cr, &cg, &cb))
      return fail("TIFF palette is missing");
    const bool invert = photo == PHOTOMETRIC_MINISWHITE;
    const bool lab = photo == PHOTOMETRIC_CIELAB;
    const labWhite white = lab ? labWhiteOf(t) : labWhite{};
    if (deep && bps == 16 && photo != PHOTOMETRIC_PALETTE && !lab) {
      deepPicture d;
      d.w = int(w), d.h = int(h);
      d.channels = greyKind ? (hasAlpha && spp >= 2 ? 2 : 1) : (hasAlpha && spp >= 4 ? 4 : 3);
      d.pix.resize(size_t(w) * h * d.channels);
      for (uint32_t y = 0; y < h; ++y) {
        if (!readRow(y)) return fail(errText(f, "TIFF is truncated"));
        deepRow(line.data(), w, spp, invert, assoc, d, y);
      }
      return tiffPage(std::move(d));
    }
    if (greyKind && spp == 1) {
      grayPicture g = grayPicture::unset(int(w), int(h));
      for (uint32_t y = 0; y < h; ++y) {
        if (!readRow(y)) return fail(errText(f, "TIFF is truncated"));
        uint8_t* o = &g.pix[size_t(y) * w];
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t v = bps >= 8 ? sample(line.data(), bps, x) : lowDepth(line.data(), bps, x);
          o[x] = invert ? uint8_t(255 - v) : v;
        }
      }
      return tiffPage(anyPicture(std::move(g)));
    }
    picture p = picture::unset(int(w), int(h));
    const size_t paletteSize = size_t(1) << bps;
    for (uint32_t y = 0; y < h; ++y) {
      if (!readRow(y)) return fail(errText(f, "TIFF is truncated"));
      uint8_t* o = p.row(int(y));
      for (uint32_t x = 0; x < w; ++x, o += 4) {
        if (photo == PHOTOMETRIC_PALETTE) {
          size_t i = bps == 8 ? line[x] : (line[x * bps / 8] >> (8 - bps - (x * bps) % 8)) & (paletteSize - 1);
          o[0] = uint8_t(cr[i] >> 8), o[1] = uint8_t(cg[i] >> 8), o[2] = uint8_t(cb[i] >> 8), o[3] = 255;
        } else if (lab) {
          // L* unsigned, a* and b* signed: 8 bits, or 16 with a* and b* in 256ths.
          const size_t i = size_t(x) * spp;
          double L, A, B;
          if (bps == 8) {
            L = line[i] * 100.0 / 255, A = int8_t(line[i + 1]), B = int8_t(line[i + 2]);
          } else {
            uint16_t v[3];
            std::memcpy(v, line.data() + i * 2, 6);
            L = v[0] * 100.0 / 65535, A = int16_t(v[1]) / 256.0, B = int16_t(v[2]) / 256.0;
          }
          labToRGB(L, A, B, white, o);
          o[3] = hasAlpha && spp >= 4 ? sample(line.data(), bps, i + 3) : 255;
        } else if (greyKind) {
          uint8_t v = sample(line.data(), bps, size_t(x) * spp);
          if (invert) v = uint8_t(255 - v);
          o[0] = o[1] = o[2] = v;
          o[3] = hasAlpha ? sample(line.data(), bps, size_t(x) * spp + 1) : 255;
        } else {
          o[0] = sample(line.data(), bps, size_t(x) * spp);
          o[1] = sample(line.data(), bps, size_t(x) * spp + 1);
          o[2] = sample(line.data(), bps, size_t(x) * spp + 2);
          o[3] = hasAlpha && spp >= 4 ? sample(line.data(), bps, size_t(x) * spp + 3) : 255;
        }
        if (assoc && o[3] != 255) {
          unsigned a = o[3];
          for (int c = 0; c < 3; ++c) o[c] = a ? uint8_t(std::min(255u, (o[c] * 255u + a / 2) / a)) : 0;
        }
      }
    }
    return tiffPage(anyPicture(std::move(p)));
  }
  // libtiff's RGBA reader gives 8 bits a sample: a deeper page asked for as it is cannot be had here.
  if (deep && bps > 8)
    return fail(sfmt("its %d-bit samples (photometric %d, %d a pixel, %s) cannot be read as they are", int(bps),
                     int(photo), int(spp), planar == PLANARCONFIG_SEPARATE ? "in planes" : "interleaved"));
  // Tiles, planes, YCbCr, CMYK and the rest: libtiff's RGBA reader gives premultiplied pixels,
  // written in place into the picture and turned into its bytes there. It stops at the first
  // strip or tile it cannot read: a picture with pieces missing or repeated is no picture.
  picture p = picture::unset(int(w), int(h));
  auto* raster = reinterpret_cast<uint32_t*>(p.pix.data());
  f.err.clear();
  // Asked in the file's own orientation, the reader turns nothing: the page is oriented once, by
  // the caller, as every other layout is.
  if (!TIFFReadRGBAImageOriented(t, w, h, raster, orientation, 1) || !f.err.empty())
    return fail(errText(f, "unsupported TIFF layout"));
  const size_t n = size_t(w) * h;
  for (size_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, &p.pix[i * 4], 4);
    unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    if (a != 255) {
      r = a ? std::min(255u, (r * 255 + a / 2) / a) : 0;
      g = a ? std::min(255u, (g * 255 + a / 2) / a) : 0;
      b = a ? std::min(255u, (b * 255 + a / 2) / a) : 0;
    }
    uint8_t* o = &p.pix[i * 4];
    o[0] = uint8_t(r), o[1] = uint8_t(g), o[2] = uint8_t(b), o[3] = uint8_t(a);
  }
  return tiffPage(anyPicture(std::move(p)));
}

}  // namespace

Result<anyPicture> decodeTIFF(std::string_view data, int* orient) {
  memFile f;
  f.in = data;
  TIFF* t = openMem(f, "r");
  if (!t) return fail(errText(f, "not a TIFF file"));
  tiffCloser closer{t};
  auto page = decodeDir(t, f, data, false, orient);
  if (!page) return std::unexpected(page.error());
  return std::move(std::get<anyPicture>(*page));
}

bool tiffOldJPEGFile(const std::string& path) {
  quietGlobalHandlers();
  TIFF* t = TIFFOpen(path.c_str(), "rm");
  if (!t) return false;
  tiffCloser closer{t};
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  return compression == COMPRESSION_OJPEG;
}

Result<std::optional<deepPicture>> decodeTIFFDeep(std::string_view data, int* orient) {
  memFile f;
  f.in = data;
  TIFF* t = openMem(f, "r");
  if (!t) return fail(errText(f, "not a TIFF file"));
  tiffCloser closer{t};
  uint16_t bps = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  if (bps != 16) return std::optional<deepPicture>();
  auto page = decodeDir(t, f, data, true, orient);
  if (!page) return std::unexpected(page.error());
  if (auto* d = std::get_if<deepPicture>(&*page)) return std::optional<deepPicture>(std::move(*d));
  return std::optional<deepPicture>();
}

Status decodeTIFFPages(std::string_view data, bool deep, const std::function<Status(tiffPage, int)>& page) {
  memFile f;
  f.in = data;
  TIFF* t = openMem(f, "r");
  if (!t) return fail(errText(f, "not a TIFF file"));
  tiffCloser closer{t};
  // Pages may share their strips, so each page's own bound leaves their sum open: the sum is
  // bounded as a GIF's frames are.
  int64_t pixels = 0;
  for (int n = 1;; ++n) {
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    pixels += int64_t(w) * h;
    if (pixels > kMaxPicturePixels)
      return fail(sfmt("the first %d pages make %d pixels, more than the limit of %d", n, pixels, kMaxPicturePixels));
    int orient = 1;
    auto p = decodeDir(t, f, data, deep, &orient);
    if (!p) return n == 1 ? std::unexpected(p.error()) : fail(sfmt("page %d: %s", n, p.error().text()));
    if (Status st = page(std::move(*p), orient); !st) return st;
    f.err.clear();
    if (!TIFFReadDirectory(t)) {
      // The end of the chain, or a next page that cannot be read: the latter is no whole file.
      if (!f.err.empty()) return fail(sfmt("page %d: %s", n + 1, f.err));
      return {};
    }
  }
}

namespace {

// One page into t: bits 8 or 16; pix rows of srcSpp samples of that size, srcStride bytes apart.
Status writePage(TIFF* t, memFile& f, int w, int h, int spp, const uint8_t* pix, size_t srcStride, int srcSpp, int bits) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  if (spp == 4 || spp == 2) {
    uint16_t ex[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, ex);
  }
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  std::vector<uint8_t> line(size_t(w) * spp * (bits / 8));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = pix + size_t(y) * srcStride;
    if (spp == srcSpp || bits != 8) {
      std::memcpy(line.data(), s, line.size());
    } else {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < spp; ++c) line[size_t(x) * spp + c] = s[size_t(x) * srcSpp + c];
    }
    if (TIFFWriteScanline(t, line.data(), uint32_t(y), 0) < 0)
      return fail(errorf("tiff: %s", errText(f, "write failed")).text());
  }
  if (!TIFFWriteDirectory(t)) return fail(errorf("tiff: %s", errText(f, "write failed")).text());
  return {};
}

struct pageRows {
  int w, h, spp;
  const uint8_t* pix;
  size_t stride;
  int srcSpp, bits;
};

Result<std::string> encodePagesOf(const std::vector<pageRows>& pages) {
  memFile f;
  f.writing = true;
  TIFF* t = openMem(f, "w");
  if (!t) return fail(errorf("tiff: %s", errText(f, "cannot start the TIFF writer")).text());
  {
    tiffCloser closer{t};
    for (const pageRows& p : pages)
      if (Status st = writePage(t, f, p.w, p.h, p.spp, p.pix, p.stride, p.srcSpp, p.bits); !st) return fail(st.error());
  }
  return std::move(f.out);
}

Result<std::string> encodeRows(int w, int h, int spp, const uint8_t* pix, size_t srcStride, int srcSpp, int bits = 8) {
  return encodePagesOf({pageRows{w, h, spp, pix, srcStride, srcSpp, bits}});
}

}  // namespace

Result<std::string> encodeTIFF(const picture& p) {
  if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as TIFF");
  return encodeRows(p.w, p.h, imgOpaque(p) ? 3 : 4, p.pix.data(), size_t(p.w) * 4, 4);
}

Result<std::string> encodeTIFF(const deepPicture& p) {
  if (p.w < 1 || p.h < 1 || p.channels < 1 || p.channels > 4) return fail("cannot encode an empty picture as TIFF");
  if (p.channels == 2) {
    // Few readers take 16-bit grey with alpha (PIL refuses it); as RGBA its samples stay the same.
    deepPicture rgba{p.w, p.h, 4, {}};
    rgba.pix.resize(p.pix.size() * 2);
    for (size_t i = 0, o = 0; i + 1 < p.pix.size(); i += 2, o += 4)
      rgba.pix[o] = rgba.pix[o + 1] = rgba.pix[o + 2] = p.pix[i], rgba.pix[o + 3] = p.pix[i + 1];
    return encodeTIFF(rgba);
  }
  const size_t stride = size_t(p.w) * p.channels * 2;
  return encodeRows(p.w, p.h, p.channels, reinterpret_cast<const uint8_t*>(p.pix.data()), stride, p.channels, 16);
}

Result<std::string> encodeTIFFPages(const std::vector<picture>& pages) {
  std::vector<pageRows> rows;
  for (const picture& p : pages) {
    if (p.w < 1 || p.h < 1) return fail("cannot encode an empty picture as TIFF");
    rows.push_back({p.w, p.h, imgOpaque(p) ? 3 : 4, p.pix.data(), size_t(p.w) * 4, 4, 8});
  }
  return encodePagesOf(rows);
}

Result<std::string> encodeTIFF(const grayPicture& g) {
  if (g.w < 1 || g.h < 1) return fail("cannot encode an empty picture as TIFF");
  return encodeRows(g.w, g.h, 1, g.pix.data(), size_t(g.w), 1);
}

}  // namespace mq
