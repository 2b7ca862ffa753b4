// The library-backed codecs: PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib), TIFF (libtiff),
// WebP (libwebp), and our BMP. Decoders give non-premultiplied 8-bit pixels (16-bit samples keep
// their high byte, no gamma or colour profile applied) and refuse pictures above the pixel bound
// before allocating. Encoders give the file's bytes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "media/image.h"

namespace mq {

// Grey without transparency comes back as grayPicture, everything else as picture.
Result<anyPicture> decodePNG(std::string_view data);
// Fastest is zlib level 1 (screenshots), Best level 9 (icons).
enum class pngLevel { Default, Best, Fastest };
Result<std::string> encodePNG(const picture& p, pngLevel level = pngLevel::Default);
Result<std::string> encodePNG(const grayPicture& g, pngLevel level = pngLevel::Default);

Result<std::string> encodePNG(const deepPicture& p);
// A 16-bit PNG with its samples as they are (grey, grey and alpha, RGB, RGBA; a tRNS colour becomes
// alpha); nothing for a PNG of fewer bits.
Result<std::optional<deepPicture>> decodePNGDeep(std::string_view data);
// An animated PNG (an acTL chunk before the first IDAT): decodePNG reads only its default image.
bool isAnimatedPNG(std::string_view data);
// An animated PNG's frames as shown (each composed on the canvas), their delays in hundredths of a
// second, and its number of plays (0: for ever). The frames together stay within the pixel bound
// and what the file's bytes can justify.
struct pngAnim {
  std::vector<picture> frames;
  std::vector<int> delay;
  int loops = 0;
};
Result<pngAnim> decodeAPNG(std::string_view data);

// A PNG file read a few rows at a time, with decodePNG's samples, so that a writer can take the
// rows as they come. Rows have 1 byte a pixel (grey without transparency), 3 (opaque colour) or 4
// (RGBA). Interlaced files are refused (their rows are whole only at the last pass), as is all
// decodePNG refuses; after an error every call fails.
class pngRowReader {
 public:
  pngRowReader();
  ~pngRowReader();
  pngRowReader(const pngRowReader&) = delete;
  pngRowReader& operator=(const pngRowReader&) = delete;
  // Reads the file up to its first row.
  Status open(const std::string& path);
  int width() const;
  int height() const;
  int channels() const;
  // The next n rows, each width() * channels() bytes.
  Status read(uint8_t* const* rows, int n);
  // Reads the chunks after the last row, to the end of the file's image.
  Status finish();

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// A truncated JPEG is an error. Grey JPEGs come back as grayPicture.
Result<anyPicture> decodeJPEG(std::string_view data);
// The frame header alone: size, components and colour model, nothing decoded.
struct jpegHeader {
  enum Model { Gray, YCbCr, RGB, CMYK, YCCK, Other } model = Other;
  int w = 0, h = 0, components = 0;
};
Result<jpegHeader> readJPEGHeader(std::string_view data);
// Baseline, 4:2:0 for colour, no JFIF segment (so an EXIF segment can follow SOI directly).
Result<std::string> encodeJPEG(const picture& p, int quality);
Result<std::string> encodeJPEG(const grayPicture& g, int quality);

// encodeJPEG's file written a few rows at a time into an open file: the same bytes. Rows have 1
// byte a pixel (grey), 3 (RGB) or 4 (RGBA, alpha ignored). The file is the caller's to close.
class jpegRowWriter {
 public:
  // path names the file in errors.
  jpegRowWriter(int fd, std::string path);
  ~jpegRowWriter();
  jpegRowWriter(const jpegRowWriter&) = delete;
  jpegRowWriter& operator=(const jpegRowWriter&) = delete;
  Status start(int w, int h, int channels, int quality);
  // The next n rows.
  Status write(const uint8_t* const* rows, int n);
  // After the last row: the end of the file.
  Status finish();

  struct state;

 private:
  std::unique_ptr<state> s_;
};

// The first image of the file in its stored layout; its Orientation (1 to 8) in orient.
Result<anyPicture> decodeTIFF(std::string_view data, int* orient = nullptr);
// Every image (page) of the file in turn, as decodeTIFF gives the first; with deep, a 16-bit page
// of grey or RGB samples (alpha or not) comes as deepPicture with its samples as they are, and a
// deeper page of any other layout is an error. The pages together stay within the pixel bound.
// Each page comes in its stored layout with its Orientation (1 to 8). page's error stops the
// reading and is the result.
using tiffPage = std::variant<anyPicture, deepPicture>;
Status decodeTIFFPages(std::string_view data, bool deep, const std::function<Status(tiffPage, int orient)>& page);
// The first page with its 16-bit samples as they are, as decodeTIFFPages gives a deep page; nothing
// for a page of fewer bits.
Result<std::optional<deepPicture>> decodeTIFFDeep(std::string_view data, int* orient);
// Whether the file's first page is compressed as old-style JPEG (compression 6), read from its
// directory alone.
bool tiffOldJPEGFile(const std::string& path);
// Deflate with horizontal differencing; RGBA carries unassociated alpha.
Result<std::string> encodeTIFF(const picture& p);
// 16-bit samples as they are, alpha unassociated.
Result<std::string> encodeTIFF(const deepPicture& p);
// One page a picture.
Result<std::string> encodeTIFFPages(const std::vector<picture>& pages);
Result<std::string> encodeTIFF(const grayPicture& g);

// The first frame of an animation.
Result<picture> decodeWEBP(std::string_view data);
// Every frame as shown (composed on the canvas), one picture each, or the one picture of a still
// file; the frames together stay within the pixel bound and what the file's bytes can justify.
Status decodeWEBPFrames(std::string_view data, const std::function<Status(picture)>& frame);
// Lossless, default effort, RGB kept exactly under alpha 0.
Result<std::string> encodeWEBP(const picture& p);
// An animated WebP of the frames (all of one size), each lossless, shown for its delay in hundredths
// of a second, played loops times (0: for ever).
Result<std::string> encodeWEBPFrames(const std::vector<picture>& frames, const std::vector<int>& delay, int loops);

Result<picture> decodeBMP(std::string_view data);
// 24-bit for colour pictures (the encoder's callers flatten first), 8-bit with a grey palette for grey.
Result<std::string> encodeBMP(const picture& p);
Result<std::string> encodeBMP(const grayPicture& g);
// The 32-bit bottom-up bitmap for the clipboard (40-byte header, no resolution, no file header):
// blue, green, red and a 0 byte, composed over white.
std::string dibBytes(const picture& p);
// The BMP file of such a bitmap: the 14-byte file header in front of it.
std::string bmpFileOf(std::string_view dib);

// A decoded GIF animation: frames as stored (paletted, each with its own rectangle).
struct gifFrame {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> index;      // w * h palette indexes
  std::vector<rgbaColor> palette;  // the frame's colours, transparent slot with alpha 0
};
struct gifAnim {
  int width = 0, height = 0;  // logical screen
  std::vector<gifFrame> frames;
  std::vector<int> delay;     // hundredths of a second, one per frame
  std::vector<int> disposal;  // one per frame
  int loopCount = -1;         // -1: no loop extension, 0: for ever
  size_t fileBytes = 0;       // the size of the file it came from, which bounds its composition
};
// Frames whose stored pixels together pass the pixel bound are refused, as is a logical screen
// beyond it.
Result<gifAnim> decodeGIF(std::string_view data);

// A paletted picture for the GIF writer.
struct palettedPicture {
  int w = 0, h = 0;
  std::vector<uint8_t> index;
  std::vector<rgbaColor> palette;
};
struct gifOutFrame {
  palettedPicture pic;
  int delay = 10;
  int disposal = 2;
};
// The first frame's palette becomes the global one and its size the logical screen.
Result<std::string> encodeGIFFrames(const std::vector<gifOutFrame>& frames, int loopCount);

}  // namespace mq
