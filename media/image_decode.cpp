/*
 * Turns the bytes of a picture file into decoded frames, and keeps beside them the raw bytes, the
 * format and what the file says about orientation and timing. A path is read into memory first,
 * then the format is sniffed and picks one of three routes: GIF frames composed on a shared
 * canvas, all frames of an animated PNG, or a single picture from TIFF or the decoder table.
 * Failures travel up as Result errors. Orientation is only reported, so a caller that shows the
 * pixels must still apply it.
 */
#include "media/image_decode.h"

#include <cmath>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/str.h"
#include "media/exif.h"
#include "media/ico.h"
#include "media/pnm.h"
#include "media/qoi.h"
#include "media/svg.h"
#include "media/tga.h"

namespace mq {

int imgExifOrientation(std::string_view data) {
  auto ex = Exif::fromBytes(data);
  if (!ex) return 1;
  // Any whole value counts (9 too): the copy rule re-encodes above 1, the decoder keeps only 1 to 8.
  auto v = ex->number("Orientation");
  // The range spans the signed and unsigned 16-bit values, and testing it first keeps the
  // conversion to int defined. 1.5 and 70000 both give 1, while 9 is returned as 9.
  if (!v || *v != std::floor(*v) || *v < -32768 || *v > 65535) return 1;
  return int(*v);
}

// Walks the JPEG's marker segments from the start and returns the first EXIF payload without its
// marker and length. Data that is not a JPEG, has no such segment or has a broken segment before
// it gives an empty string.
std::string jpegExifSegment(std::string_view d) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 4 || b(0) != 0xFF || b(1) != 0xD8) return "";
  size_t off = 2;
  // The length check below keeps off within d.size(), so this unsigned subtraction cannot wrap.
  while (d.size() - off >= 4) {
    if (b(off) != 0xFF) break;
    const unsigned marker = b(off + 1);
    // 0xDA starts the compressed scan and 0xD9 ends the image; what follows is no longer a list of
    // segments.
    if (marker == 0xDA || marker == 0xD9) break;
    // The length is big-endian and counts its own two bytes but not the marker: 00 10 is 16, so 14
    // payload bytes follow and the next marker is at off + 18.
    const size_t len = size_t(b(off + 2)) << 8 | b(off + 3);
    if (len < 2 || off + 2 + len > d.size()) break;
    // XMP also travels in 0xE1 segments, so the six-byte header decides. A length above 8 means at
    // least one byte follows that header.
    if (marker == 0xE1 && len > 8 && d.substr(off + 4, 6) == std::string_view("Exif\0\0", 6))
      return std::string(d.substr(off + 4, len - 2));
    off += 2 + len;
  }
  return "";
}

namespace {
constexpr int64_t kGifPixelsPerByte = 4096;
constexpr int64_t kGifFloorPixels = int64_t(1) << 24;
}  // namespace

// Paints the frames in order on one canvas and copies it out after each. It relies on decodeGIF
// having given transparent palette entries alpha 0. An animation with no frames gives an empty
// vector, not an error.
Result<std::vector<picture>> composeGIF(const gifAnim& gif, bool allFrames) {
  std::vector<picture> out;
  if (gif.frames.empty()) return out;
  int cw = gif.width, ch = gif.height;
  // Without a screen size the first frame's far corner sets it: a frame 10 wide at x 5 makes a
  // canvas 15 wide. Later frames are clipped to that.
  if (cw == 0 || ch == 0) {
    cw = gif.frames[0].x + gif.frames[0].w;
    ch = gif.frames[0].y + gif.frames[0].h;
  }
  const int64_t frames = allFrames ? int64_t(gif.frames.size()) : 1;
  if (!checkPictureSize(cw, ch))
    return fail(sfmt("gif: the %d by %d screen passes the limit of %d pixels", cw, ch, kMaxPicturePixels));
  const int64_t need = int64_t(cw) * ch * frames;
  const std::string what = frames == 1 ? sfmt("1 composed frame of %d by %d makes", cw, ch)
                                       : sfmt("%d composed frames of %d by %d make", frames, cw, ch);
  if (need > kMaxPicturePixels)
    return fail(sfmt("gif: %s %d pixels, more than the limit of %d", what, need, kMaxPicturePixels));
  // Every composed pixel must be paid for by the file: LZW gives at most about 2,700 pixels a
  // byte, so a screen far larger than what its frames could cover is refused, not painted.
  const int64_t justified = std::max(kGifFloorPixels, kGifPixelsPerByte * int64_t(gif.fileBytes));
  if (need > justified)
    return fail(sfmt("gif: %s %d pixels, more than the %d a file of %d bytes can justify", what, need, justified,
                     gif.fileBytes));
  picture canvas(cw, ch), saved;
  for (size_t i = 0; i < gif.frames.size(); ++i) {
    // A frame's disposal is applied only when the next one is about to be drawn, so the copy
    // already pushed still shows it.
    if (i > 0) {
      const gifFrame& pf = gif.frames[i - 1];
      const int pd = i - 1 < gif.disposal.size() ? gif.disposal[i - 1] : 0;
      if (pd == 2) {
        // Disposal 2 clears just the previous frame's rectangle to transparent, clipped because a
        // frame may reach outside the screen.
        for (int y = std::max(0, pf.y); y < std::min(ch, pf.y + pf.h); ++y) {
          int x0 = std::max(0, pf.x), x1 = std::min(cw, pf.x + pf.w);
          if (x1 > x0) std::memset(canvas.row(y) + size_t(x0) * 4, 0, size_t(x1 - x0) * 4);
        }
      } else if (pd == 3 && !saved.pix.empty()) {
        canvas = saved;
      }
    }
    const int d = i < gif.disposal.size() ? gif.disposal[i] : 0;
    // Disposal 3 needs the canvas from before this frame is painted but after the previous
    // disposal, so the copy must be taken exactly here.
    if (d == 3) saved = canvas;
    const gifFrame& f = gif.frames[i];
    for (int y = 0; y < f.h; ++y) {
      const int cy = f.y + y;
      if (cy < 0 || cy >= ch) continue;
      uint8_t* row = canvas.row(cy);
      for (int x = 0; x < f.w; ++x) {
        const int cx = f.x + x;
        if (cx < 0 || cx >= cw) continue;
        const uint8_t idx = f.index[size_t(y) * f.w + x];
        // An index past the palette, like a transparent one, leaves the canvas pixel as it was.
        if (idx >= f.palette.size()) continue;
        const rgbaColor c = f.palette[idx];
        if (c.a == 0) continue;
        uint8_t* o = row + size_t(cx) * 4;
        o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = 255;
      }
    }
    // The canvas is moved out here, so the loop must not go round again.
    if (!allFrames) {
      out.push_back(std::move(canvas));
      break;
    }
    out.push_back(canvas);
  }
  return out;
}

namespace {

// Lets decoders that return a plain picture share the table's return type; an error passes through
// unchanged.
Result<anyPicture> colour(Result<picture> r) {
  if (!r) return std::unexpected(r.error());
  return anyPicture(std::move(*r));
}

struct stillDecoder {
  std::string_view format;
  Result<anyPicture> (*decode)(std::string_view data, const imgOpts& opts);
};

// Every format but GIF decodes to one picture.
const stillDecoder kStillDecoders[] = {
    {"png", [](std::string_view d, const imgOpts&) { return decodePNG(d); }},
    {"jpg", [](std::string_view d, const imgOpts&) { return decodeJPEG(d); }},
    {"bmp", [](std::string_view d, const imgOpts&) { return colour(decodeBMP(d)); }},
    {"webp", [](std::string_view d, const imgOpts&) { return colour(decodeWEBP(d)); }},
    {"ico", [](std::string_view d, const imgOpts&) { return colour(decodeICO(d)); }},
    {"tga", [](std::string_view d, const imgOpts&) { return colour(decodeTGA(d)); }},
    {"qoi", [](std::string_view d, const imgOpts&) { return colour(decodeQOI(d)); }},
    {"pnm", [](std::string_view d, const imgOpts&) { return colour(decodePNM(d)); }},
    {"svg", [](std::string_view d, const imgOpts& o) { return colour(rasteriseSVG(d, o.width, o.height, o.dpi)); }},
};

}  // namespace

Result<imgSource> decodeImageFile(const std::string& path, bool allFrames, const imgOpts& opts) {
  auto bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeImageBytes(std::move(*bytes), baseName(path), allFrames, opts);
}

Result<imgSource> decodeImageBytes(std::string bytes, const std::string& name, bool allFrames, const imgOpts& opts,
                                   bool keepGrey) {
  imgSource src;
  src.raw = std::move(bytes);
  src.format = sniffImage(src.raw, fileExt(name));
  // This view points into src.raw, so raw must stay untouched until decoding is finished.
  const std::string_view data = src.raw;
  const std::string& fmt = src.format;
  if (fmt.empty()) return fail("not a recognised image: " + name);
  if (fmt == "gif") {
    auto gif = decodeGIF(data);
    if (!gif) return std::unexpected(gif.error());
    if (gif->frames.empty()) return fail("the GIF has no frames");
    auto frames = composeGIF(*gif, allFrames);
    if (!frames) return std::unexpected(frames.error());
    src.frames = std::move(*frames);
    // Moved only after composing, which still reads the frames and palettes.
    src.gif = std::move(*gif);
    return src;
  }
  // When only the first frame is wanted, an animated PNG takes the ordinary PNG decoder further
  // down.
  if (fmt == "png" && allFrames && isAnimatedPNG(data)) {
    auto anim = decodeAPNG(data);
    if (!anim) return std::unexpected(errorf("could not read the PNG image: %w", anim.error()));
    src.frames = std::move(anim->frames);
    src.delay = std::move(anim->delay);
    src.loops = anim->loops;
    return src;
  }
  // Stays an error when the sniffed format matches no decoder below.
  Result<anyPicture> pic = fail("no decoder");
  int tiffOrient = 1;
  if (fmt == "tiff") pic = decodeTIFF(data, &tiffOrient);
  else
    for (const auto& d : kStillDecoders)
      if (d.format == fmt) pic = d.decode(data, opts);
  if (!pic) return std::unexpected(errorf("could not read the %s image: %w", toUpperAscii(fmt), pic.error()));
  // The pixels come as stored; the orientation the file asks for is applied once, by the transform.
  if (fmt == "jpg") src.exif = jpegExifSegment(data);
  if (fmt == "jpg" || fmt == "webp") {
    int o = imgExifOrientation(data);
    if (o >= 1 && o <= 8) src.orient = o;
  }
  if (fmt == "tiff") src.orient = tiffOrient;
  // The type must be read before the picture is moved out. Unless the caller keeps it grey, the
  // raster is widened to a four-byte-per-pixel frame.
  src.gray = std::holds_alternative<grayPicture>(*pic);
  if (src.gray && keepGrey) src.grey = std::move(std::get<grayPicture>(*pic));
  else src.frames.push_back(toNRGBA(std::move(*pic)));
  return src;
}

}  // namespace mq
